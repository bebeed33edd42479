// From a key event entering the tap callback to "studio-mode-ptt" leaving
// "ptt-dispatcher" (the real hook thread and dispatcher on the simulated
// keyboard), side by side with its anchor: one message handed from one
// thread to another that sleeps in the same channel's receive, the least a
// hop between two threads costs. The two are sampled alternately in the same
// run, so a loaded machine weighs on both alike. Reports the key path as the
// manual time, and p50/p99 of both with their ratios.

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>
#include <vector>

#include "keyboard/hook_manager.h"
#include "keyboard/hook_shared.h"
#include "keyboard/hook_thread.h"
#include "platform/sim/sim_platform.h"
#include "support/fake_app.h"

namespace {

using namespace quillmorne;
using Clock = std::chrono::steady_clock;

constexpr std::uint16_t kFnCode = 63;

std::int64_t now_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
        .count();
}

// Stamps the moment each "studio-mode-ptt" leaves the dispatcher.
class StampingApp : public testing::FakeApp {
  public:
    shell::Status emit(const std::string& event, const shell::Json& payload) override {
        if (event == "studio-mode-ptt") {
            last_emit_ns.store(now_ns());
            emits.fetch_add(1);
        }
        benchmark::DoNotOptimize(payload);
        return {};
    }
    std::atomic<std::int64_t> last_emit_ns{0};
    std::atomic<int> emits{0};
};

void wait_for(const std::atomic<int>& counter, int value) {
    while (counter.load() < value) std::this_thread::yield();
}

// The anchor: a receiver asleep in the hook's own channel kind; each message
// is stamped when sent and when received.
class HandOff {
  public:
    HandOff() {
        auto channel = keyboard::make_message_channel();
        sender_.emplace(std::move(channel.sender));
        receiver_ = std::jthread([this, rx = std::move(channel.receiver)]() mutable {
            while (auto m = rx.receive()) {
                if (m->kind == keyboard::HookMessage::Kind::Stop) return;
                received_ns_.store(now_ns());
                received_.fetch_add(1);
            }
        });
    }
    ~HandOff() {
        sender_->send(keyboard::HookMessage::of(keyboard::HookMessage::Kind::Stop));
        receiver_.join();
    }
    // One hop; the receiver sleeps again before the next one.
    double sample() {
        const int expected = received_.load() + 1;
        const auto sent = now_ns();
        sender_->send(keyboard::HookMessage::studio(256, "flow", "down"));
        wait_for(received_, expected);
        return static_cast<double>(received_ns_.load() - sent);
    }

  private:
    std::optional<keyboard::MessageSender> sender_;
    std::atomic<std::int64_t> received_ns_{0};
    std::atomic<int> received_{0};
    std::jthread receiver_;
};

double quantile(std::vector<double> samples, double q) {
    std::sort(samples.begin(), samples.end());
    return samples[std::min(samples.size() - 1,
                            static_cast<std::size_t>(q * static_cast<double>(samples.size())))];
}

void BM_TapToStudioEventVsHandOff(benchmark::State& state) {
    std::string pattern = (std::filesystem::temp_directory_path() / "qm-bench-XXXXXX").string();
    const std::filesystem::path home = mkdtemp(pattern.data());
    setenv("HOME", home.c_str(), 1);  // the dispatcher's log lines go here
    {
        auto sim = platform::sim::make_sim_platform();
        StampingApp app;
        keyboard::KeyboardHookManager manager(
            sim.ports->clock,
            keyboard::make_hook_thread_body(keyboard::hook_ports_from(*sim.ports)),
            sim.ports->input_synth);
        manager.start(app, "", "", {{"flow", "Fn"}, {"true", "ControlLeft+MetaLeft"}});
        auto& keyboard = *sim.services.keyboard;
        while (!keyboard.tap_installed()) std::this_thread::yield();

        std::atomic<std::int64_t> entered_ns{0};
        keyboard.set_tap_observer([&](const platform::TapEvent& e) {
            if (e.keycode == kFnCode) entered_ns.store(now_ns());
        });
        HandOff hand_off;
        std::vector<double> key_samples, hop_samples;
        int expected = 0;
        for (auto _ : state) {
            keyboard.press(kFnCode);  // "down"
            wait_for(app.emits, ++expected);
            const auto latency = app.last_emit_ns.load() - entered_ns.load();
            key_samples.push_back(static_cast<double>(latency));
            state.SetIterationTime(static_cast<double>(latency) / 1e9);
            keyboard.release(kFnCode);  // "up", "released"
            expected += 2;
            wait_for(app.emits, expected);
            hop_samples.push_back(hand_off.sample());
        }
        manager.stop();
        if (!key_samples.empty()) {
            const double key50 = quantile(key_samples, 0.50), key99 = quantile(key_samples, 0.99);
            const double hop50 = quantile(hop_samples, 0.50), hop99 = quantile(hop_samples, 0.99);
            state.counters["key_p50_us"] = key50 / 1e3;
            state.counters["key_p99_us"] = key99 / 1e3;
            state.counters["hop_p50_us"] = hop50 / 1e3;
            state.counters["hop_p99_us"] = hop99 / 1e3;
            state.counters["ratio_p50"] = key50 / hop50;
            state.counters["ratio_p99"] = key99 / hop99;
        }
    }
    std::error_code ec;
    std::filesystem::remove_all(home, ec);
}
BENCHMARK(BM_TapToStudioEventVsHandOff)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond)
    ->Iterations(2000);

}  // namespace
