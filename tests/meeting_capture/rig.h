#pragma once
// A simulated Mac set up for capture: scripted devices, granted
// permissions, the process-tap functions present, and a clock that moves in
// 10 ms steps whenever every capture thread sleeps.

#include <unistd.h>

#include <chrono>
#include <cmath>
#include <functional>
#include <memory>
#include <mutex>
#include <numbers>
#include <thread>
#include <vector>

#include "macos/late_bound.h"
#include "macos/permissions.h"
#include "meeting/capture/mac_audio.h"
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

    // Moves the clock in `step`s while `sleepers` threads sleep on it, until
    // `done` answers true or `limit` of simulated time has passed. Answers done().
    bool drive(int sleepers, std::chrono::milliseconds limit, const std::function<bool()>& done,
               std::chrono::milliseconds step = std::chrono::milliseconds(10)) {
        const auto real_deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
        for (auto t = std::chrono::milliseconds(0); t < limit; t += step) {
            if (done()) return true;
            // Threads that end instead of sleeping again leave done() to say so.
            while (!sim.clock->wait_for_sleepers(sleepers, std::chrono::milliseconds(5))) {
                if (done()) return true;
                if (std::chrono::steady_clock::now() > real_deadline) return done();
            }
            // The woken threads run until they sleep again or end.
            if (!sim.clock->advance_and_settle(step)) return done();
        }
        return done();
    }
};

}  // namespace quillmorne::meeting::capture::testing
