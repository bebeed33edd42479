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

// Runs fn on a thread; whenever a thread sleeps on the clock, time moves on
// by `step` and the threads it wakes settle. Returns fn's result.
template <class F>
auto drive_clock(platform::sim::SimClock& clock, F&& fn,
                 std::chrono::milliseconds step = std::chrono::milliseconds(20)) {
    std::stop_source finished;
    auto future = std::async(std::launch::async, [&finished, &fn]() -> decltype(auto) {
        struct Finish {
            std::stop_source& finished;
            ~Finish() { finished.request_stop(); }
        } finish{finished};
        return fn();
    });
    const std::stop_token done = finished.get_token();
    while (!done.stop_requested()) {
        if (!clock.wait_for_sleepers(1, done)) continue;
        clock.advance(step);
        const int woken = clock.sleepers_due();
        (void)clock.settle();
        // Only far sleepers (fn busy elsewhere): time moves on no faster than
        // a new sleeper or fn's end answers, within a millisecond.
        if (woken == 0)
            (void)clock.wait_for_sleepers(clock.sleepers() + 1, done, std::chrono::milliseconds(1));
    }
    return future.get();
}

}  // namespace quillmorne::testing
