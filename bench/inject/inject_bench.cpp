// The native cost of one text delivery, without its own waits: the clock
// here passes every sleep at once (activation settle, key pauses, pick-up
// polls, the 500 ms restore), and the simulated field reads the pasteboard
// the moment Command-V arrives. What remains is the capture, the pasteboard
// snapshot and writes, the provider, the key events and the restore thread.

#include <benchmark/benchmark.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "context/focus_capture.h"
#include "inject/text_insertion.h"
#include "platform/sim/sim_platform.h"

namespace {

using namespace quillmorne;

// Sleeps take no time: they only move the readings on.
class InstantClock : public platform::Clock {
  public:
    std::uint64_t uptime_raw_ns() override { return now_.load(); }
    double system_uptime_seconds() override { return static_cast<double>(now_.load()) / 1e9; }
    std::int64_t unix_ms() override {
        return 1'767'225'600'000 + static_cast<std::int64_t>(now_.load() / 1'000'000);
    }
    std::uint64_t continuous_ns() override { return now_.load(); }
    std::int64_t local_utc_offset_seconds(std::int64_t) override { return 0; }
    bool sleep_for(std::chrono::nanoseconds d, std::stop_token stop) override {
        if (stop.stop_requested()) return false;
        // An idle timer's long wait lasts until it is interrupted, as on a
        // real clock; only the short waits of a delivery take no time.
        if (d >= std::chrono::hours(1)) {
            std::mutex mutex;
            std::condition_variable_any idle;
            std::unique_lock lock(mutex);
            idle.wait(lock, stop, [] { return false; });
            return false;
        }
        if (d.count() > 0) now_ += static_cast<std::uint64_t>(d.count());
        return true;
    }

  private:
    std::atomic<std::uint64_t> now_{1'000'000'000'000};
};

void deliver(benchmark::State& state, bool restore) {
    auto sim = platform::sim::make_sim_platform();
    sim.text_apps->add({.pid = 50, .name = "Notes"});
    sim.services.workspace->set_frontmost(50);
    sim.pasteboard->set_items({{{"public.utf8-plain-text", std::string(4096, 'p')}},
                               {{"public.png", std::string(256 * 1024, 'i')}}});
    auto ports = *sim.ports;
    ports.clock = std::make_shared<InstantClock>();
    auto capture = std::make_shared<context::FocusCapture>(ports);
    inject::TextInserter inserter(ports, capture, {}, nullptr);
    const std::string text(static_cast<std::size_t>(state.range(0)), 'x');
    for (auto _ : state) {
        auto outcome = inserter.deliver_text(text, 50, restore);
        if (!outcome.ok) {
            state.SkipWithError("delivery failed");
            break;
        }
        benchmark::DoNotOptimize(outcome);
        // The restore belongs to this delivery's cost.
        inserter.pasteboard_guard().restore_now();
        state.PauseTiming();
        sim.text_apps->clear_field(50);
        state.ResumeTiming();
    }
}

void BM_DeliverRestoreOn(benchmark::State& state) { deliver(state, true); }
void BM_DeliverRestoreOff(benchmark::State& state) { deliver(state, false); }
BENCHMARK(BM_DeliverRestoreOn)->Arg(64)->Arg(1 << 20)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DeliverRestoreOff)->Arg(64)->Arg(1 << 20)->Unit(benchmark::kMillisecond);

}  // namespace
