// Capture start to the first "meeting://levels" event: the meeting page's
// meeting_capture_start through the command table on the simulated Mac,
// timed from the call until the event leaves for the meeting window. The
// capture's threads and the simulated devices run on the host's clock, so
// the figure is real time (the pump sends levels every 100 ms from its
// start).

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <stop_token>
#include <thread>

#include "app/meeting_wiring.h"
#include "commands/commands.h"
#include "meeting_capture/rig.h"
#include "platform/sim/sim_platform.h"
#include "runtime/runtime.h"
#include "support/fake_app.h"
#include "support/headless_app.h"
#include "support/temp_dir.h"

namespace {

using namespace quillmorne;
using Steady = std::chrono::steady_clock;

// The host's own clock: threads sleep as they would on a Mac.
class HostClock : public platform::Clock {
  public:
    // Takes the steady clock's ticks as nanoseconds, which holds for the usual standard libraries.
    std::uint64_t uptime_raw_ns() override {
        return static_cast<std::uint64_t>(Steady::now().time_since_epoch().count());
    }
    double system_uptime_seconds() override { return static_cast<double>(uptime_raw_ns()) / 1e9; }
    std::int64_t unix_ms() override {
        return std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::system_clock::now().time_since_epoch())
            .count();
    }
    // Local time is UTC here, so results do not depend on the host's time zone.
    std::int64_t local_utc_offset_seconds(std::int64_t) override { return 0; }
    std::uint64_t continuous_ns() override { return uptime_raw_ns(); }
    bool sleep_for(std::chrono::nanoseconds duration, std::stop_token stop) override {
        // Nobody notifies this local condition variable and the predicate stays false, so the wait
        // ends by timeout or by a stop request. A full sleep returns true, a stop returns false,
        // and a stop requested beforehand returns at once. The _any variant is needed because it
        // accepts a stop token.
        std::mutex m;
        std::condition_variable_any cv;
        std::unique_lock lock(m);
        return !cv.wait_for(lock, stop, duration, [] { return false; }) && !stop.stop_requested();
    }
};

runtime::AsyncRuntime& command_runtime() {
    // Started at the first command and shared by the later ones. Being static, it outlives the
    // World in the bench function.
    static runtime::AsyncRuntime rt(runtime::AsyncRuntime::kCommandWorkers,
                                    runtime::AsyncRuntime::kBlockingThreads);
    return rt;
}

struct World {
    World() {
        using namespace meeting::capture::testing;
        // The ports and the simulated audio must share one clock, or the capture threads and the
        // devices would run on different times. It is set before the meeting parts are built from
        // these ports.
        sim.ports->clock = host;
        sim.services.audio->set_clock(host);
        // These are the Core Audio calls that create and destroy a process tap, the macOS way to
        // capture other processes' sound.
        sim.services.privacy->set_process_symbols(
            {"AudioHardwareCreateProcessTap", "AudioHardwareDestroyProcessTap"});
        sim.system_info->set_process_id(4242);
        // The microphone runs at 48 kHz and the system audio at 44.1 kHz, so the tracks start from
        // different device rates.
        sim.services.audio->set_input_signal(
            kMic, signal(48000, {2}, pattern(48000, 2, {{1.0, true}, {2.0, false}})));
        sim.services.audio->set_system_audio(
            signal(44100, {2}, pattern(44100, 2, {{1.0, false}, {1.0, true}, {1.0, false}})));
        app = quillmorne::testing::make_headless_app();
        // Zero means no event yet, so only the first one after a reset is stamped. The stamp is
        // taken as the event is emitted, so the polling in serve_until adds no delay of its own to
        // it.
        app->set_event_observer([this](const shell::EmittedEvent& e) {
            if (e.event == "meeting://levels" && first_levels_ns.load() == 0)
                first_levels_ns = Steady::now().time_since_epoch().count();
        });
        // Each part has its own type, hence the generic lambda; ownership moves to the app.
        app::make_meeting_parts(dir.path() / "meetings.db", *sim.ports).each([&](auto owner) {
            app->manage(std::move(owner));
        });
        table = commands::build_command_table();
    }
    ~World() {
        // Shutdown comes first, then the queue is run, so work it posted to the main thread is
        // done while the app still exists.
        app::shut_down_meeting(*app);
        app->main_queue().run_pending();
    }

    // One page call from the meeting window, serving the main queue until
    // it is answered.
    bool call(const std::string& command, util::Json args = util::Json::object()) {
        auto responder = std::make_shared<quillmorne::testing::RecordingResponder>();
        if (!commands::invoke_handler(
                *app, table, command_runtime(),
                quillmorne::testing::make_call(command, std::move(args), responder, "meeting")))
            return false;
        // The && reads the answer only once there is one; a timeout or an error answer both give
        // false.
        return serve_until([&] { return responder->answers() > 0; }) && *responder->ok();
    }
    template <typename Done>
    bool serve_until(Done done) {
        // Ten seconds at most, so a hung capture becomes a failed bench instead of an endless
        // wait.
        const auto deadline = Steady::now() + std::chrono::seconds(10);
        while (!done()) {
            // This thread plays the app's main thread: work posted to the main queue moves on only
            // when it is run here.
            app->main_queue().run_pending();
            if (Steady::now() > deadline) return false;
            std::this_thread::sleep_for(std::chrono::microseconds(100));
        }
        // One more run picks up work posted just before the condition came true.
        app->main_queue().run_pending();
        return true;
    }

    // Declared first and so destroyed last, after the app whose parts use the database in it.
    quillmorne::testing::TempDir dir{"qm-bench-levels"};
    platform::sim::SimPlatform sim = platform::sim::make_sim_platform();
    std::shared_ptr<HostClock> host = std::make_shared<HostClock>();
    std::unique_ptr<shell::headless::HeadlessApp> app;
    commands::CommandTable table;
    std::atomic<std::int64_t> first_levels_ns{0};
};

void BM_CaptureStartToFirstLevels(benchmark::State& bench) {
    // One World serves the whole run, so building it is not timed and later starts happen in an
    // app that has captured before.
    World w;
    for (auto _ : bench) {
        // Arms the observer again; it must happen before the start call, or the old stamp would
        // end the wait at once.
        w.first_levels_ns = 0;
        const auto start = Steady::now();
        if (!w.call("meeting_capture_start", {{"screen", false}, {"record", false}})) {
            bench.SkipWithError("start failed");
            return;
        }
        // The event may already have come while the call was being answered; then this returns at
        // once and the stamp still holds the true moment.
        if (!w.serve_until([&] { return w.first_levels_ns.load() != 0; })) {
            bench.SkipWithError("no levels");
            return;
        }
        // Both times come from the steady clock, so they can be subtracted: a start at 5.000 s and
        // a stamp at 5.103 s give 103 ms.
        const auto took =
            std::chrono::nanoseconds(w.first_levels_ns.load() - start.time_since_epoch().count());
        // Manual time counts this span alone, so the stop below, needed before the next start,
        // stays out of the figure.
        bench.SetIterationTime(std::chrono::duration<double>(took).count());
        if (!w.call("meeting_capture_stop")) {
            bench.SkipWithError("stop failed");
            return;
        }
    }
}
BENCHMARK(BM_CaptureStartToFirstLevels)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(10)
    ->Repetitions(3)
    ->ReportAggregatesOnly(true);

}  // namespace
