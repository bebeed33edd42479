#pragma once
// Timed work of the whole process (a delayed hide, a restore after 500 ms, a
// watchdog step, a scheduler tick) on one owned thread with a deadline heap,
// driven by the Clock port, so the simulated clock drives every timer in
// tests and no timer costs a thread of its own.
//
// Threads: every member may be called from any thread, tasks included, except
// stop() (and so the destructor), which a task never calls: that aborts. Tasks
// run on the timer thread one at a time, in deadline order (ties in the order
// scheduled); a task is short: longer work goes to the async runtime.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "platform/clock.h"
#include "runtime/runtime.h"

namespace quillmorne::runtime {

class DelayedTasks {
  public:
    // 0 is never a handle: a holder can keep 0 for "nothing scheduled".
    using Handle = std::uint64_t;

    // The thread starts with the first scheduled task.
    explicit DelayedTasks(std::shared_ptr<platform::Clock> clock,
                          std::string thread_name = "delayed-tasks", TaskErrorSink on_error = {});
    // stop().
    ~DelayedTasks();
    DelayedTasks(const DelayedTasks&) = delete;
    DelayedTasks& operator=(const DelayedTasks&) = delete;

    // Runs `task` once `delay` has passed on the clock (at once for zero or
    // less). Answers 0 (and drops the task) after stop().
    Handle schedule(std::chrono::nanoseconds delay, std::function<void()> task);
    // Removes a task that has not started; true when it was still pending.
    // A task that is running right now runs to its end.
    bool cancel(Handle handle);
    // Removes a pending task and hands it back, so its owner can run it now
    // (a restore that must happen before the app quits); empty when the task
    // is no longer pending.
    std::function<void()> take(Handle handle);
    // Tasks still pending.
    std::size_t pending() const;
    // Drops every pending task, waits for a running one and joins the thread.
    // Idempotent. From inside a task it aborts: the timer thread cannot join
    // itself.
    void stop();

  private:
    struct Impl;
    std::shared_ptr<Impl> impl_;
};

}  // namespace quillmorne::runtime
