#pragma once
// The simulated Mac for tests, and the helpers that move its clock: time in
// tests only moves when a test moves it.

#include <chrono>
#include <future>
#include <stop_token>
#include <thread>
#include <utility>

#include "platform/ports.h"
#include "platform/sim/sim_platform.h"

namespace quillmorne::testing {

// A fresh simulated Mac.
inline platform::sim::SimPlatform make_sim() { return platform::sim::make_sim_platform(); }

// Runs fn on a thread; whenever that thread sleeps on the clock, time moves
// on by `step` and the threads it wakes settle. Returns fn's result. (Time
// stands still while fn works or waits for anything else, so a timer that fn
// arms keeps its whole delay.)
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
        if (clock.wait_until_asleep(thread, done)) (void)clock.advance_and_settle(step);
    }
    return future.get();
}

}  // namespace quillmorne::testing
