#include "runtime/runtime.h"

#include <asio/post.hpp>
#include <asio/thread_pool.hpp>
#include <atomic>
#include <exception>
#include <memory>
#include <mutex>
#include <string>

#include "util/thread_annotations.h"

namespace quillmorne::runtime {

bool MainQueue::post(std::function<void()> task) {
    std::function<void()> waker;
    {
        // The closed test and the push are one step: a post can never land
        // behind the last drain of close().
        util::MutexLock lock(mutex_);
        if (closed_) return false;
        tasks_.push_back(std::move(task));
        waker = waker_;
    }
    cv_.notify_all();
    if (waker) waker();
    return true;
}

bool MainQueue::run_pending() {
    // One task at a time: a task may drain the queue itself (a join that
    // serves the main thread while it waits), and must then see every task
    // queued behind it.
    bool ran = false;
    for (;;) {
        std::function<void()> task;
        {
            util::MutexLock lock(mutex_);
            if (tasks_.empty()) break;
            task = std::move(tasks_.front());
            tasks_.pop_front();
        }
        task();
        ran = true;
    }
    return ran;
}

bool MainQueue::wait_for_work(std::chrono::milliseconds timeout) {
    util::UniqueLock lock(mutex_);
    return cv_.wait_for(lock.native(), timeout,
                        [&]() QM_REQUIRES(mutex_) { return !tasks_.empty(); });
}

void MainQueue::serve_until(const std::function<bool()>& done) {
    while (!done()) {
        run_pending();
        if (done()) break;
        // The bound only covers a waited-for thing that ends without a wake.
        wait_for_work(std::chrono::milliseconds(50));
    }
    run_pending();
}

void MainQueue::set_waker(std::function<void()> waker) {
    util::MutexLock lock(mutex_);
    waker_ = std::move(waker);
}

void MainQueue::close() {
    {
        util::MutexLock lock(mutex_);
        closed_ = true;
    }
    // Work that was queued before the close still runs.
    while (run_pending()) {
    }
}

bool MainQueue::closed() const {
    util::MutexLock lock(mutex_);
    return closed_;
}

// A pool whose threads start with its first task: a start that needs none
// of them pays for none.
class LazyPool {
  public:
    explicit LazyPool(std::size_t size) : size_(size) {}
    // False once joined: the task is dropped, as a joined pool drops it.
    template <class F>
    bool post(F&& f) {
        asio::thread_pool* pool = nullptr;
        {
            util::MutexLock lock(mutex_);
            if (joined_) return false;
            if (!pool_) pool_ = std::make_unique<asio::thread_pool>(size_);
            pool = pool_.get();
        }
        asio::post(*pool, std::forward<F>(f));
        return true;
    }
    void join() {
        asio::thread_pool* pool = nullptr;
        {
            util::MutexLock lock(mutex_);
            joined_ = true;  // from here on pool_ no longer changes
            pool = pool_.get();
        }
        if (pool != nullptr) pool->join();
    }

  private:
    std::size_t size_;
    // Never held across a task or a join.
    util::Mutex mutex_;
    std::unique_ptr<asio::thread_pool> pool_ QM_GUARDED_BY(mutex_);  // fixed once joined_
    bool joined_ QM_GUARDED_BY(mutex_) = false;
};

struct AsyncRuntime::Impl {
    LazyPool workers;
    LazyPool blocking;
    TaskErrorSink on_error;
    std::atomic<std::size_t> outstanding{0};
    std::atomic<bool> stopped{false};
    MainQueue* waiting_main = nullptr;        // set by shutdown while it serves
    AsyncRuntime::TaskWrapper wrap_blocking;  // set before blocking work, then only read

    Impl(std::size_t w, std::size_t b, TaskErrorSink sink)
        : workers(w), blocking(b), on_error(std::move(sink)) {}

    void report(std::string_view what) {
        if (!on_error) return;
        try {
            on_error(what);
        } catch (...) {
        }
    }

    void submit(LazyPool& pool, std::function<void()> task) {
        outstanding.fetch_add(1);
        const bool posted = pool.post([this, task = std::move(task)] {
            // A task's own failure must never take the pool down, but it is said.
            try {
                task();
            } catch (const std::exception& e) {
                report(e.what());
            } catch (...) {
                report("unknown exception");
            }
            if (outstanding.fetch_sub(1) == 1) {
                if (auto* main = std::atomic_ref(waiting_main).load()) main->post([] {});
            }
        });
        if (!posted) outstanding.fetch_sub(1);
    }
};

AsyncRuntime::AsyncRuntime(std::size_t workers, std::size_t blocking_threads,
                           TaskErrorSink on_error)
    : impl_(std::make_unique<Impl>(workers, blocking_threads, std::move(on_error))) {}

AsyncRuntime::~AsyncRuntime() { shutdown(); }

void AsyncRuntime::spawn(std::function<void()> task) {
    impl_->submit(impl_->workers, std::move(task));
}

void AsyncRuntime::spawn_blocking(std::function<void()> task) {
    if (impl_->wrap_blocking) task = impl_->wrap_blocking(std::move(task));
    impl_->submit(impl_->blocking, std::move(task));
}

void AsyncRuntime::wrap_blocking(TaskWrapper wrapper) { impl_->wrap_blocking = std::move(wrapper); }

void AsyncRuntime::shutdown(MainQueue* serve_while_waiting) {
    if (impl_->stopped.exchange(true)) return;
    if (serve_while_waiting != nullptr && util::is_main_thread() &&
        !serve_while_waiting->closed()) {
        std::atomic_ref(impl_->waiting_main).store(serve_while_waiting);
        serve_while_waiting->serve_until([&] { return impl_->outstanding.load() == 0; });
        std::atomic_ref(impl_->waiting_main).store(nullptr);
    }
    impl_->workers.join();
    impl_->blocking.join();
}

}  // namespace quillmorne::runtime
