// The idle cost of an open meeting window: the click-through poller (30 ms)
// and the call detector (4 s) running on real time, the main thread serving
// the poller's geometry requests, nobody in a call. Reported as the share of
// one core the whole process used (CPU time of every thread over wall time).

#include <benchmark/benchmark.h>
#include <dirent.h>
#include <time.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <map>
#include <mutex>
#include <stop_token>
#include <string>

#include "app/meeting_wiring.h"
#include "meeting/meeting_config.h"
#include "meeting/meeting_window.h"
#include "meeting/surfaces.h"
#include "platform/sim/sim_platform.h"
#include "shell/headless/headless.h"
#include "util/thread_name.h"

namespace {

using namespace quillmorne;

double process_cpu_seconds() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// The host's own clock: the threads sleep as they would on a Mac, without
// the simulated clock's bookkeeping (which wakes every sleeper when one
// starts to sleep).
class HostClock : public platform::Clock {
  public:
    std::uint64_t uptime_raw_ns() override {
        return static_cast<std::uint64_t>(
            std::chrono::steady_clock::now().time_since_epoch().count());
    }
    double system_uptime_seconds() override { return static_cast<double>(uptime_raw_ns()) / 1e9; }
    std::int64_t unix_ms() override {
        return std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::system_clock::now().time_since_epoch())
            .count();
    }
    std::int64_t local_utc_offset_seconds(std::int64_t) override { return 0; }
    std::uint64_t continuous_ns() override { return uptime_raw_ns(); }
    bool sleep_for(std::chrono::nanoseconds duration, std::stop_token stop) override {
        std::mutex m;
        std::condition_variable_any cv;
        std::unique_lock lock(m);
        return !cv.wait_for(lock, stop, duration, [] { return false; }) && !stop.stop_requested();
    }
};

// CPU seconds per thread name: the run time of each task in nanoseconds
// (/proc/self/task/*/schedstat), by the name in its stat line.
std::map<std::string, double> thread_cpu_seconds() {
    std::map<std::string, double> out;
    DIR* dir = opendir("/proc/self/task");
    if (dir == nullptr) return out;
    while (dirent* e = readdir(dir)) {
        if (e->d_name[0] == '.') continue;
        const std::string task = std::string("/proc/self/task/") + e->d_name;
        std::ifstream stat(task + "/stat");
        std::string line;
        if (!std::getline(stat, line)) continue;
        const auto open = line.find('('), close = line.rfind(')');
        if (open == std::string::npos || close == std::string::npos) continue;
        std::ifstream sched(task + "/schedstat");
        unsigned long long run_ns = 0;
        if (!(sched >> run_ns)) continue;
        out[line.substr(open + 1, close - open - 1)] += static_cast<double>(run_ns) / 1e9;
    }
    closedir(dir);
    return out;
}

void BM_OpenMeetingWindowIdle(benchmark::State& bench) {
    util::mark_main_thread();
    auto sim = platform::sim::make_sim_platform();
    platform::Ports ports = *sim.ports;
    ports.clock = std::make_shared<HostClock>();
    shell::AppContext context;
    context.package.name = "quillmorne";
    auto app = shell::headless::build(shell::Builder{}, context, {"quillmorne"});
    auto parts = app::make_meeting_parts(sim.services.files->host_path("/m.db"), ports);
    parts.each([&](auto owner) { app->manage(std::move(owner)); });
    meeting::apply_meeting_config(*app, {*parts.core, *parts.window, *parts.calls, *parts.hot_keys},
                                  true, true, true, std::nullopt, true);
    if (!meeting::open_meeting_window(*app, *parts.window))
        bench.SkipWithError("window not opened");
    (void)meeting::meeting_layout(*app, parts.window->surfaces(), "meeting", {{100, 100, 300, 80}},
                                  std::nullopt);
    app->main_queue().run_pending();

    const auto wall = std::chrono::milliseconds(static_cast<long>(bench.range(0)));
    double share = 0;
    for (auto _ : bench) {
        const auto threads0 = thread_cpu_seconds();
        const double cpu0 = process_cpu_seconds();
        const auto t0 = std::chrono::steady_clock::now();
        const auto end = t0 + wall;
        for (auto now = t0; now < end; now = std::chrono::steady_clock::now()) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - now);
            if (app->main_queue().wait_for_work(left + std::chrono::milliseconds(1)))
                app->main_queue().run_pending();
        }
        const double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        share = (process_cpu_seconds() - cpu0) / seconds;
        // Per thread.
        for (const auto& [name, cpu] : thread_cpu_seconds()) {
            auto before = threads0.find(name);
            const double used = cpu - (before == threads0.end() ? 0.0 : before->second);
            bench.counters["pct_" + name] = used / seconds * 100.0;
        }
    }
    bench.counters["core_percent"] = share * 100.0;
    app::shut_down_meeting(*app);
    app->main_queue().run_pending();
}
// Two detector polls and about 270 poller cycles.
BENCHMARK(BM_OpenMeetingWindowIdle)->Arg(8200)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
