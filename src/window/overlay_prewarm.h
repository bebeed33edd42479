#pragma once
// The overlay's idle prewarm: one delayed task 1.5 s after the set-up step.
//
// Threads: start and stop may be called from any thread. The task holds the
// App: whoever owns the prewarm stops it before the App goes away.

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>

#include "platform/clock.h"
#include "runtime/delayed_tasks.h"
#include "runtime/task_gate.h"
#include "shell/shell.h"
#include "util/thread_annotations.h"

namespace quillmorne::window {

inline constexpr auto kOverlayPrewarmDelay = std::chrono::milliseconds(1500);

class OverlayPrewarm {
  public:
    // `tasks`: the app's timer.
    explicit OverlayPrewarm(std::shared_ptr<runtime::DelayedTasks> tasks);
    // A timer of its own, driven by `clock`.
    explicit OverlayPrewarm(std::shared_ptr<platform::Clock> clock);
    ~OverlayPrewarm();  // stops
    OverlayPrewarm(const OverlayPrewarm&) = delete;
    OverlayPrewarm& operator=(const OverlayPrewarm&) = delete;

    // Schedules the prewarm once: after 1.5 s on the platform clock it has
    // the managed Overlay create the hidden overlay window when no
    // presentation has begun and none exists. False when already started,
    // stopped, or the timer refused it (the overlay is then created at its
    // first show).
    bool start(shell::App& app);
    // The prewarm will not run after this (a running one is waited for);
    // later starts do nothing.
    void stop();
    // True once the prewarm has done its work.
    bool done() const;

  private:
    std::shared_ptr<runtime::DelayedTasks> own_tasks_;
    std::shared_ptr<runtime::DelayedTasks> tasks_;
    runtime::TaskGate gate_;
    mutable util::Mutex mutex_;
    bool started_ QM_GUARDED_BY(mutex_) = false;
    std::shared_ptr<std::atomic<bool>> done_ = std::make_shared<std::atomic<bool>>(false);
};

}  // namespace quillmorne::window
