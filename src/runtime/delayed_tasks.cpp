/*
 * Runs delayed closures one at a time on a single timer thread that sleeps until the nearest
 * deadline. Scheduling puts a task into an ordered queue and a handle index, both under one mutex,
 * and wakes the thread when the new task comes before the rest. The thread takes due tasks out
 * under the mutex and runs them with it released, so a task may schedule or cancel others.
 * Stopping empties the queue, interrupts the sleep and joins the thread.
 */
#include "runtime/delayed_tasks.h"

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <map>
#include <mutex>
#include <stop_token>
#include <thread>
#include <unordered_map>
#include <utility>

#include "util/thread_annotations.h"
#include "util/thread_name.h"

namespace quillmorne::runtime {

struct DelayedTasks::Impl {
    std::shared_ptr<platform::Clock> clock;
    std::string thread_name;
    TaskErrorSink on_error;

    mutable util::Mutex mutex;
    // Keyed by (deadline in uptime nanoseconds, handle): handles grow, so ties
    // run in the order scheduled.
    std::map<std::pair<std::uint64_t, Handle>, std::function<void()>> queue QM_GUARDED_BY(mutex);
    // Gives take() the deadline half of a queue key from the handle alone; entries come and go in
    // step with the queue's, under the same lock.
    std::unordered_map<Handle, std::uint64_t> deadlines QM_GUARDED_BY(mutex);
    Handle next_handle QM_GUARDED_BY(mutex) = 1;
    bool stopping QM_GUARDED_BY(mutex) = false;
    bool started QM_GUARDED_BY(mutex) = false;
    std::stop_source interrupt QM_GUARDED_BY(mutex);  // ends the timer thread's present sleep
    std::jthread thread QM_GUARDED_BY(mutex);

    void run() {
        util::set_current_thread_name(thread_name);
        util::UniqueLock lock(mutex);
        while (!stopping) {
            if (queue.empty()) {
                // A stop source stays stopped once asked, so each sleep gets a fresh one. It is
                // installed before the mutex is released: a schedule() or stop() that comes in
                // before the sleep begins still marks this token.
                interrupt = std::stop_source();
                std::stop_token token = interrupt.get_token();
                lock.unlock();
                clock->sleep_for(std::chrono::hours(24), token);
                lock.lock();
                continue;
            }
            const auto first = queue.begin();
            const std::uint64_t now = clock->uptime_raw_ns();
            if (first->first.first > now) {
                interrupt = std::stop_source();
                std::stop_token token = interrupt.get_token();
                const auto wait = std::chrono::nanoseconds(first->first.first - now);
                lock.unlock();
                clock->sleep_for(wait, token);
                lock.lock();
                continue;
            }
            // Out of both maps before it runs, so from here cancel() answers false for it and
            // take() hands back an empty function.
            std::function<void()> task = std::move(first->second);
            deadlines.erase(first->first.second);
            queue.erase(first);
            lock.unlock();
            try {
                task();
            } catch (const std::exception& e) {
                if (on_error) on_error(e.what());
            } catch (...) {
                if (on_error) on_error("unknown exception");
            }
            task = nullptr;  // its captures go before the next task runs
            lock.lock();
        }
    }
};

DelayedTasks::DelayedTasks(std::shared_ptr<platform::Clock> clock, std::string thread_name,
                           TaskErrorSink on_error)
    : impl_(std::make_shared<Impl>()) {
    impl_->clock = std::move(clock);
    impl_->thread_name = std::move(thread_name);
    impl_->on_error = std::move(on_error);
}

DelayedTasks::~DelayedTasks() { stop(); }

DelayedTasks::Handle DelayedTasks::schedule(std::chrono::nanoseconds delay,
                                            std::function<void()> task) {
    const std::uint64_t now = impl_->clock->uptime_raw_ns();
    const std::uint64_t step = delay.count() > 0 ? static_cast<std::uint64_t>(delay.count()) : 0;
    // Saturates instead of wrapping: with now 5 below UINT64_MAX and a step of 10, 10 > 5 gives
    // UINT64_MAX, not a small deadline that would be due at once.
    const std::uint64_t deadline = step > UINT64_MAX - now ? UINT64_MAX : now + step;
    util::MutexLock lock(impl_->mutex);
    if (impl_->stopping) return 0;
    const Handle handle = impl_->next_handle++;
    // Read before the insert. With the head at 500, a deadline of 300 cuts the sleep short; 500 or
    // 600 does not, as the thread wakes for the head anyway.
    const bool earliest = impl_->queue.empty() || deadline < impl_->queue.begin()->first.first;
    impl_->queue.emplace(std::make_pair(deadline, handle), std::move(task));
    impl_->deadlines.emplace(handle, deadline);
    if (!impl_->started) {
        impl_->started = true;
        impl_->thread = std::jthread([impl = impl_.get()] { impl->run(); });
    } else if (earliest) {
        impl_->interrupt.request_stop();
    }
    return handle;
}

std::function<void()> DelayedTasks::take(Handle handle) {
    util::MutexLock lock(impl_->mutex);
    auto it = impl_->deadlines.find(handle);
    if (it == impl_->deadlines.end()) return {};
    auto node = impl_->queue.find(std::make_pair(it->second, handle));
    std::function<void()> task = std::move(node->second);
    impl_->queue.erase(node);
    impl_->deadlines.erase(it);
    return task;
}

bool DelayedTasks::cancel(Handle handle) {
    std::function<void()> task = take(handle);
    const bool pending = static_cast<bool>(task);
    task = nullptr;  // captures released outside the lock
    return pending;
}

std::size_t DelayedTasks::pending() const {
    util::MutexLock lock(impl_->mutex);
    return impl_->queue.size();
}

void DelayedTasks::stop() {
    // Filled under the lock but destroyed on return, after the join, so the dropped tasks'
    // captures are released without the mutex held.
    std::map<std::pair<std::uint64_t, Handle>, std::function<void()>> dropped;
    std::jthread thread;
    {
        util::MutexLock lock(impl_->mutex);
        if (impl_->thread.joinable() && impl_->thread.get_id() == std::this_thread::get_id()) {
            // The timer thread cannot join itself, and a detached one would
            // outlive its owner: a task never stops (or destroys) its timer.
            std::fprintf(stderr, "DelayedTasks '%s': stop() called from one of its own tasks\n",
                         impl_->thread_name.c_str());
            std::abort();
        }
        impl_->stopping = true;
        impl_->interrupt.request_stop();
        dropped.swap(impl_->queue);
        impl_->deadlines.clear();
        thread = std::move(impl_->thread);
    }
    // Joined with the mutex released, because run() must lock it again to see stopping. A later
    // call finds no joinable thread and returns.
    if (thread.joinable()) thread.join();
}

}  // namespace quillmorne::runtime
