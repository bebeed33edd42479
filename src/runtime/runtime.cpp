#include "runtime/runtime.h"

#include <asio/post.hpp>
#include <asio/thread_pool.hpp>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

namespace quillmorne::runtime {
namespace {

struct MainState {
    std::mutex mutex;
    std::condition_variable cv;
    std::deque<std::function<void()>> tasks;
    std::function<void()> waker;
    std::atomic<bool> closed{false};
};

MainState& main_state() {
    static MainState state;
    return state;
}

}  // namespace

void MainQueue::post(std::function<void()> task) {
    auto& s = main_state();
    if (s.closed.load()) {
        task();
        return;
    }
    std::function<void()> waker;
    {
        std::lock_guard lock(s.mutex);
        s.tasks.push_back(std::move(task));
        waker = s.waker;
    }
    s.cv.notify_all();
    if (waker) waker();
}

bool MainQueue::run_pending() {
    // One task at a time: a task may drain the queue itself (a join that
    // serves the main thread while it waits), and must then see every task
    // queued behind it.
    auto& s = main_state();
    bool ran = false;
    for (;;) {
        std::function<void()> task;
        {
            std::lock_guard lock(s.mutex);
            if (s.tasks.empty()) break;
            task = std::move(s.tasks.front());
            s.tasks.pop_front();
        }
        task();
        ran = true;
    }
    return ran;
}

bool MainQueue::wait_for_work(std::chrono::milliseconds timeout) {
    auto& s = main_state();
    std::unique_lock lock(s.mutex);
    return s.cv.wait_for(lock, timeout, [&] { return !s.tasks.empty(); });
}

void MainQueue::set_waker(std::function<void()> waker) {
    auto& s = main_state();
    std::lock_guard lock(s.mutex);
    s.waker = std::move(waker);
}

void MainQueue::close() {
    auto& s = main_state();
    s.closed.store(true);
    // Work that was queued but never reached the loop still runs.
    while (run_pending()) {
    }
}

void MainQueue::reopen() { main_state().closed.store(false); }

bool MainQueue::closed() { return main_state().closed.load(); }

struct AsyncRuntime::Impl {
    asio::thread_pool workers;
    asio::thread_pool blocking;
    std::atomic<std::size_t> outstanding{0};
    std::atomic<bool> stopped{false};

    Impl(std::size_t w, std::size_t b) : workers(w), blocking(b) {}

    void submit(asio::thread_pool& pool, std::function<void()> task) {
        outstanding.fetch_add(1);
        asio::post(pool, [this, task = std::move(task)] {
            try {
                task();
            } catch (...) {
                // A task's own failure must never take the pool down.
            }
            outstanding.fetch_sub(1);
        });
    }
};

AsyncRuntime::AsyncRuntime(std::size_t workers, std::size_t blocking_threads)
    : impl_(std::make_unique<Impl>(workers, blocking_threads)) {}

AsyncRuntime::~AsyncRuntime() { shutdown(); }

void AsyncRuntime::spawn(std::function<void()> task) { impl_->submit(impl_->workers, std::move(task)); }

void AsyncRuntime::spawn_blocking(std::function<void()> task) {
    impl_->submit(impl_->blocking, std::move(task));
}

void AsyncRuntime::shutdown() {
    if (impl_->stopped.exchange(true)) return;
    if (util::is_main_thread()) {
        while (impl_->outstanding.load() > 0) {
            MainQueue::run_pending();
            MainQueue::wait_for_work(std::chrono::milliseconds(5));
        }
    }
    impl_->workers.join();
    impl_->blocking.join();
}

AsyncRuntime& AsyncRuntime::global() {
    static AsyncRuntime runtime(4, 8);
    return runtime;
}

}  // namespace quillmorne::runtime
