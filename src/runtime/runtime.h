#pragma once
// The async runtime (command workers and a separate blocking pool) and the
// main-thread queue.
//
// Threads: MainQueue::post may be called from any thread; the shell backend's
// event loop drains the queue on the main thread. run_sync runs inline when the
// caller already is the main thread, so it never waits on itself.

#include <chrono>
#include <cstddef>
#include <functional>
#include <future>
#include <memory>
#include <type_traits>

#include "util/thread_name.h"

namespace quillmorne::runtime {

class MainQueue {
public:
    // Any thread. Queues the closure for the main thread and wakes the loop.
    static void post(std::function<void()> task);
    // Main thread. Runs every queued closure; true when at least one ran.
    static bool run_pending();
    // Main thread. Waits up to `timeout` for queued work (the headless loop).
    static bool wait_for_work(std::chrono::milliseconds timeout);
    // The GTK backend installs a waker that nudges its own loop after a post.
    static void set_waker(std::function<void()> waker);
    // After close(), the loop is gone: posted work and run_sync run inline on
    // the calling thread, so that late callers during shutdown do not hang.
    static void close();
    static void reopen();  // tests
    static bool closed();

    template <class F>
    static auto run_sync(F&& fn) -> std::invoke_result_t<F&> {
        using R = std::invoke_result_t<F&>;
        if (util::is_main_thread() || closed()) return fn();
        auto task = std::make_shared<std::packaged_task<R()>>(std::forward<F>(fn));
        auto result = task->get_future();
        post([task] { (*task)(); });
        return result.get();
    }
};

class AsyncRuntime {
public:
    AsyncRuntime(std::size_t workers, std::size_t blocking_threads);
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

    // Stops taking work and joins every thread. On the main thread it keeps
    // draining the main queue while it waits, so a worker blocked in
    // MainQueue::run_sync can finish.
    void shutdown();

    // The process-wide runtime (created on first use: 4 workers, 8 blocking).
    static AsyncRuntime& global();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace quillmorne::runtime
