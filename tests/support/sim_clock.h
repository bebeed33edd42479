#pragma once
// The simulated Mac for tests, and the helpers that move its clock: time in
// tests only moves when a test moves it.

#include <chrono>
#include <future>
#include <thread>
#include <utility>

#include "platform/ports.h"
#include "platform/sim/sim_platform.h"

namespace quillmorne::testing {

// A fresh simulated Mac.
inline platform::sim::SimPlatform make_sim() { return platform::sim::make_sim_platform(); }

// Runs fn on a thread; whenever it sleeps on the clock, time moves on by
// `step`. Returns fn's result.
template <class F>
auto drive_clock(platform::sim::SimClock& clock, F&& fn,
                 std::chrono::milliseconds step = std::chrono::milliseconds(20)) {
    auto future = std::async(std::launch::async, std::forward<F>(fn));
    auto ready = [&] {
        return future.wait_for(std::chrono::milliseconds(0)) == std::future_status::ready;
    };
    while (!ready()) {
        const int sleeping = clock.sleepers();
        if (sleeping == 0) {
            std::this_thread::sleep_for(std::chrono::microseconds(200));
            continue;
        }
        clock.advance(step);
        // Let the woken sleeper run before time moves on again.
        for (int spin = 0; spin < 40 && !ready() && clock.sleepers() >= sleeping; ++spin)
            std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
    return future.get();
}

}  // namespace quillmorne::testing
