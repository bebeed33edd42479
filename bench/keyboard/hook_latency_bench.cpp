// From a key event entering the tap callback to "studio-mode-ptt" leaving
// "ptt-dispatcher": the real hook thread and dispatcher on the simulated
// keyboard. Reports the mean (manual time) and the 50th/99th percentiles.

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>
#include <vector>

#include "keyboard/hook_manager.h"
#include "keyboard/hook_thread.h"
#include "platform/sim/sim_platform.h"
#include "support/fake_app.h"

namespace {

using namespace quillmorne;
using Clock = std::chrono::steady_clock;

constexpr std::uint16_t kFnCode = 63;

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
    static std::int64_t now_ns() {
        return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
            .count();
    }
    std::atomic<std::int64_t> last_emit_ns{0};
    std::atomic<int> emits{0};
};

void wait_for(const std::atomic<int>& counter, int value) {
    while (counter.load() < value) std::this_thread::yield();
}

void BM_TapToStudioEvent(benchmark::State& state) {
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
            if (e.keycode == kFnCode) entered_ns.store(StampingApp::now_ns());
        });
        std::vector<double> samples;
        int expected = 0;
        for (auto _ : state) {
            keyboard.press(kFnCode);  // "down"
            wait_for(app.emits, ++expected);
            const auto latency = app.last_emit_ns.load() - entered_ns.load();
            samples.push_back(static_cast<double>(latency));
            state.SetIterationTime(static_cast<double>(latency) / 1e9);
            keyboard.release(kFnCode);  // "up", "released"
            expected += 2;
            wait_for(app.emits, expected);
        }
        manager.stop();
        if (!samples.empty()) {
            std::sort(samples.begin(), samples.end());
            auto at = [&](double q) {
                return samples[std::min(
                    samples.size() - 1,
                    static_cast<std::size_t>(q * static_cast<double>(samples.size())))];
            };
            state.counters["p50_us"] = at(0.50) / 1e3;
            state.counters["p99_us"] = at(0.99) / 1e3;
            state.counters["max_us"] = samples.back() / 1e3;
        }
    }
    std::error_code ec;
    std::filesystem::remove_all(home, ec);
}
BENCHMARK(BM_TapToStudioEvent)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(2000);

}  // namespace
