#pragma once
// The simulated Mac for tests, and the helpers that move its clock: time in
// tests only moves when a test moves it.

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <stop_token>
#include <thread>
#include <utility>

#include "platform/ports.h"
#include "platform/sim/sim_platform.h"
#include "runtime/runtime.h"

namespace quillmorne::testing {

// A fresh simulated Mac.
inline platform::sim::SimPlatform make_sim() { return platform::sim::make_sim_platform(); }

// Runs fn on a thread; whenever that thread sleeps on the clock, and the
// threads it set going settle (see SimClock::settle), time moves on by `step`
// and the threads it wakes settle. Returns fn's result. (Time stands still
// while fn works or waits for anything else, so a timer that fn arms keeps
// its whole delay.)
template <class F>
auto drive_clock(platform::sim::SimClock& clock, F&& fn,
                 std::chrono::milliseconds step = std::chrono::milliseconds(20)) {
    std::stop_source finished;
    std::promise<std::thread::id> runner;
    auto future = std::async(std::launch::async, [&finished, &runner, &fn]() -> decltype(auto) {
        struct Finish {
            std::stop_source& finished;
            ~Finish() { finished.request_stop(); }
        } finish{finished};
        runner.set_value(std::this_thread::get_id());
        return fn();
    });
    const std::thread::id thread = runner.get_future().get();
    const std::stop_token done = finished.get_token();
    while (!done.stop_requested()) {
        if (clock.wait_until_asleep(thread, done) && clock.settle())
            (void)clock.advance_and_settle(step);
    }
    return future.get();
}

// From now on the clock's settle() also waits for the blocking work of
// `runtime`: a queued task, and a running one until it sleeps on the clock or
// is done (the pool thread then idles where the clock cannot see it).
inline void settle_blocking_work(runtime::AsyncRuntime& runtime,
                                 std::shared_ptr<platform::sim::SimClock> clock) {
    runtime.wrap_blocking([clock](std::function<void()> task) -> std::function<void()> {
        clock->hold();
        return [clock, task = std::move(task)] {
            clock->hold_taken();
            struct Idle {
                platform::sim::SimClock& clock;
                ~Idle() { clock.idle(); }
            } idle{*clock};
            task();
        };
    });
}

// Runs `wait` (a blocking wait for the code's threads) on a thread of its own
// while this thread, the main thread of the test, serves `queue`, so threads
// that wait for the main thread meanwhile go on. Answers what `wait` answers.
template <class Wait>
auto serving(runtime::MainQueue& queue, Wait&& wait) {
    std::atomic<bool> over{false};
    auto waited = std::async(std::launch::async, [&] {
        struct Over {
            std::atomic<bool>& over;
            runtime::MainQueue& queue;
            ~Over() {
                over.store(true);
                queue.post([] {});  // wakes the serving thread
            }
        } end{over, queue};
        return wait();
    });
    queue.serve_until([&] { return over.load(); });
    return waited.get();
}

// settle() while serving the main queue.
inline bool settle_serving(platform::sim::SimClock& clock, runtime::MainQueue& queue,
                           std::chrono::milliseconds patience = std::chrono::seconds(10)) {
    return serving(queue, [&] { return clock.settle(patience); });
}

}  // namespace quillmorne::testing
