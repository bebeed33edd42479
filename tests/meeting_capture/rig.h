#pragma once
// A simulated Mac set up for capture: scripted devices, granted
// permissions, the process-tap functions present, and a clock that moves in
// 10 ms steps whenever every capture thread sleeps.

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <functional>
#include <memory>
#include <mutex>
#include <numbers>
#include <string>
#include <thread>
#include <vector>

#include "macos/late_bound.h"
#include "macos/permissions.h"
#include "meeting/capture/mac_audio.h"
#include "runtime/owned_thread.h"
#include "support/sim_clock.h"

namespace quillmorne::meeting::capture::testing {

using platform::sim::SimAudioHardware;

inline constexpr platform::AudioObjectId kMic = 50;
inline constexpr platform::AudioObjectId kOutput = 40;

// Interleaved frames: `channels` copies of a 220 Hz tone (amplitude a) while
// speaking, zeros otherwise; pattern of (seconds, speaking) pieces.
inline std::vector<float> pattern(double rate, std::uint32_t channels,
                                  const std::vector<std::pair<double, bool>>& pieces,
                                  float amplitude = 0.6f) {
    std::vector<float> out;
    std::size_t n = 0;
    for (auto [seconds, speaking] : pieces) {
        const auto frames = static_cast<std::size_t>(seconds * rate);
        for (std::size_t f = 0; f < frames; ++f, ++n) {
            const float v =
                speaking ? amplitude *
                               static_cast<float>(std::sin(2 * std::numbers::pi * 220.0 * n / rate))
                         : 0.0f;
            for (std::uint32_t c = 0; c < channels; ++c) out.push_back(v);
        }
    }
    return out;
}

inline SimAudioHardware::Signal signal(double rate, std::vector<std::uint32_t> buffers,
                                       std::vector<float> samples) {
    SimAudioHardware::Signal s;
    s.rate = rate;
    s.buffers = std::move(buffers);
    s.samples = std::move(samples);
    return s;
}

struct Rig {
    platform::sim::SimPlatform sim = quillmorne::testing::make_sim();
    std::shared_ptr<SimAudioHardware> audio = sim.services.audio;
    CaptureDevices devices;

    Rig() {
        // The pump woken by a message: settle() waits for it.
        sim.clock->follow_stop_wakeups();
        sim.services.privacy->set_process_symbols(
            {"AudioHardwareCreateProcessTap", "AudioHardwareDestroyProcessTap"});
        auto late = std::make_shared<macos::LateBound>(*sim.ports);
        devices.clock = sim.clock;
        devices.audio = audio;
        devices.late_bound = late;
        devices.permissions = std::make_shared<macos::Permissions>(*sim.ports, late);
        devices.own_pid = static_cast<std::int32_t>(::getpid());
        audio->set_input_signal(kMic, signal(48000, {2}, pattern(48000, 2, {{1.0, false}})));
        audio->set_system_audio(signal(48000, {2}, pattern(48000, 2, {{1.0, false}})));
    }

    // A thread start for the capture: the clock's settle() waits for the new
    // thread until it first sleeps on the clock or ends.
    std::function<runtime::OwnedThread(const std::string&, std::function<void(std::stop_token)>)>
    thread_starts() {
        return [clock = sim.clock](const std::string& name,
                                   std::function<void(std::stop_token)> body) {
            clock->hold();
            return runtime::OwnedThread::spawn(
                name, [clock, body = std::move(body)](std::stop_token stop) {
                    clock->hold_taken();
                    body(stop);
                });
        };
    }

    // Moves the clock in `step`s, each once every thread that runs (one
    // started through thread_starts, the devices' thread, one that a step or
    // a message woke) sleeps on the clock again or has ended, until `done`
    // answers true or `limit` of simulated time has passed. Answers done().
    bool drive(std::chrono::milliseconds limit, const std::function<bool()>& done,
               std::chrono::milliseconds step = std::chrono::milliseconds(10)) {
        auto settled = [&] {
            if (sim.clock->settle()) return true;
            ADD_FAILURE() << "the capture threads did not settle";
            return false;
        };
        for (auto t = std::chrono::milliseconds(0); t < limit; t += step) {
            if (!settled()) return done();
            if (done()) return true;
            if (!settled()) return done();  // what done() set going
            sim.clock->advance(step);
        }
        (void)settled();
        return done();
    }
};

}  // namespace quillmorne::meeting::capture::testing
