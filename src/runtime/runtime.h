#pragma once
// The async runtime (command workers and a separate blocking pool) and the
// main-thread queue. Both are instances: the shell backend owns the main
// queue of its loop, the composition root owns the runtime and hands it down.
//
// Threads: MainQueue::post may be called from any thread; the shell backend's
// event loop drains the queue on the main thread. run_sync runs inline when the
// caller already is the main thread, so it never waits on itself.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string_view>
#include <type_traits>

#include "util/thread_annotations.h"
#include "util/thread_name.h"

namespace quillmorne::runtime {

class MainQueue {
  public:
    MainQueue() = default;
    MainQueue(const MainQueue&) = delete;
    MainQueue& operator=(const MainQueue&) = delete;

    // Any thread. Queues the closure for the main thread and wakes the loop.
    // False once the queue is closed: the closure is dropped unrun, so a
    // caller that must see it run (run_sync) runs it itself.
    bool post(std::function<void()> task);
    // Main thread. Runs every queued closure; true when at least one ran.
    bool run_pending();
    // Main thread. Waits up to `timeout` for queued work; true when some is queued.
    bool wait_for_work(std::chrono::milliseconds timeout);
    // Main thread. Keeps running queued work until `done` answers true; the
    // thing waited for wakes the queue (post of an empty closure) when it ends.
    void serve_until(const std::function<bool()>& done);
    // The GTK backend installs a waker that nudges its own loop after a post.
    void set_waker(std::function<void()> waker);
    // Main thread, when the loop is gone: runs what was queued and refuses
    // every later post. run_sync then runs inline on the calling thread, so
    // late callers during shutdown do not hang.
    void close();
    bool closed() const;

    template <class F>
    auto run_sync(F&& fn) -> std::invoke_result_t<F&> {
        using R = std::invoke_result_t<F&>;
        if (util::is_main_thread() || closed()) return fn();
        auto task = std::make_shared<std::packaged_task<R()>>(std::forward<F>(fn));
        auto result = task->get_future();
        if (!post([task] { (*task)(); })) (*task)();  // closed meanwhile
        return result.get();
    }

  private:
    mutable util::Mutex mutex_;
    std::condition_variable cv_;
    std::deque<std::function<void()>> tasks_ QM_GUARDED_BY(mutex_);
    std::function<void()> waker_ QM_GUARDED_BY(mutex_);
    bool closed_ QM_GUARDED_BY(mutex_) = false;
};

// Where a task's escaped exception is reported (the log); tasks never take a
// pool down.
using TaskErrorSink = std::function<void(std::string_view what)>;

class AsyncRuntime {
  public:
    AsyncRuntime(std::size_t workers, std::size_t blocking_threads, TaskErrorSink on_error = {});
    ~AsyncRuntime();
    AsyncRuntime(const AsyncRuntime&) = delete;
    AsyncRuntime& operator=(const AsyncRuntime&) = delete;

    // Async command tasks and the update scheduler.
    void spawn(std::function<void()> task);
    // Long or blocking work (keychain, FLAC, folder scans, scoring, long waits).
    void spawn_blocking(std::function<void()> task);

    template <class F>
    auto run_blocking(F&& fn) -> std::future<std::invoke_result_t<F&>> {
        using R = std::invoke_result_t<F&>;
        auto task = std::make_shared<std::packaged_task<R()>>(std::forward<F>(fn));
        auto result = task->get_future();
        spawn_blocking([task] { (*task)(); });
        return result;
    }

    // Wraps each blocking task as it is spawned, on the spawning thread, so a
    // test can follow the pool's work from queued to idle again (its clock
    // then waits for that work too). Set before any blocking work is spawned.
    using TaskWrapper = std::function<std::function<void()>(std::function<void()>)>;
    void wrap_blocking(TaskWrapper wrapper);

    // Stops taking work and joins every thread. Called on the main thread with
    // its queue, it keeps serving that queue while it waits, so a worker
    // blocked in MainQueue::run_sync can finish.
    void shutdown(MainQueue* serve_while_waiting = nullptr);

    // Sizes of the application's runtime.
    static constexpr std::size_t kCommandWorkers = 4;
    static constexpr std::size_t kBlockingThreads = 8;

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace quillmorne::runtime
