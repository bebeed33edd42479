// Scoring of candidate microphones and the installed-applications scan.
#include <benchmark/benchmark.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <random>

#include "macos/installed_apps.h"
#include "macos/microphone.h"
#include "platform/ports.h"
#include "platform/sim/sim_platform.h"
#include "platform/sim/sim_system_services.h"
#include "runtime/runtime.h"
#include "util/thread_name.h"

namespace {

using namespace quillmorne;
namespace fs = std::filesystem;

// 3 s of something voice-like: a 140 Hz harmonic tone in bursts, with noise.
macos::SampleBuffer voice_like(unsigned seed) {
    // A fixed seed gives the same clip on every run, so figures from different runs compare;
    // different seeds give different noise.
    std::mt19937 rng(seed);
    std::normal_distribution<double> noise(0, 300);
    macos::SampleBuffer s(48'000);
    for (std::size_t i = 0; i < s.size(); ++i) {
        const double t = double(i) / 16000.0;
        // Each 0.6 s period has 0.4 s of tone and 0.2 s of noise alone, which makes five bursts in
        // the 3 s clip.
        const bool talking = std::fmod(t, 0.6) < 0.4;
        double v = noise(rng);
        if (talking)
            for (int h = 1; h <= 4; ++h) v += 4000.0 / h * std::sin(2 * M_PI * 140 * h * t);
        // Converting a double outside the int16 range is undefined, and the noise has no upper
        // bound, so the clamp must come first. The four harmonics alone stay below 4000 + 2000 +
        // 1333 + 1000, about 8333.
        s[i] = static_cast<std::int16_t>(std::clamp(v, -32768.0, 32767.0));
    }
    return s;
}

struct World {
    World() {
        // Runs on whichever thread calls world() first, so that has to be the thread that later
        // runs the scan.
        util::mark_main_thread();
        platform = platform::sim::make_sim_platform();
        sys = platform.services;
    }
    platform::sim::SimPlatform platform;
    platform::sim::SimSystemServices sys;
    runtime::MainQueue main_queue;  // icons draw inline: this is the main thread
};

World& world() {
    static World w;
    return w;
}

void BM_ScoreMicrophones(benchmark::State& state) {
    macos::Microphones mics(*world().platform.ports);
    std::vector<macos::SampleBuffer> candidates;
    // The clips are made before the loop, so only the scoring is timed.
    for (unsigned i = 0; i < 8; ++i) candidates.push_back(voice_like(i));
    for (auto _ : state) {
        auto scores = mics.score_microphones(candidates);
        benchmark::DoNotOptimize(scores);
    }
}
BENCHMARK(BM_ScoreMicrophones)->Unit(benchmark::kMillisecond);

// The worst case of the scoring: every frame rated as speech, nothing periodic.
class AlwaysSpeech : public macos::VoiceActivityDetector {
  public:
    float speech_probability(std::span<const std::int16_t, macos::kVadFrameSamples>) override {
        return 1.0f;
    }
};

void BM_ScoreMicrophonesWorstCase(benchmark::State& state) {
    // The second argument is a factory that supplies this detector in place of the default one.
    macos::Microphones mics(*world().platform.ports,
                            [] { return std::make_unique<AlwaysSpeech>(); });
    std::mt19937 rng(1);
    // Evenly spread random samples have no pitch to find, and the detector lets every frame
    // through to the periodicity test.
    std::uniform_int_distribution<int> d(-8000, 8000);
    std::vector<macos::SampleBuffer> candidates(8, macos::SampleBuffer(48'000));
    // One generator runs on through all eight clips, so no two are filled from the same stretch of
    // numbers.
    for (auto& c : candidates)
        for (auto& x : c) x = static_cast<std::int16_t>(d(rng));
    for (auto _ : state) benchmark::DoNotOptimize(mics.score_microphones(candidates));
}
BENCHMARK(BM_ScoreMicrophonesWorstCase)->Unit(benchmark::kMillisecond);

void BM_InstalledAppsScan(benchmark::State& state) {
    auto& w = world();
    const fs::path root = "/Applications";  // inside the simulated world
    // The same folder under two names: files are created and removed through the host path, while
    // the scan and the bundle records use the simulated one.
    const fs::path host = w.sys.files->host_path(root);
    const auto& table = macos::known_apps();
    // 500 bundles: the known applications among many others, each with an icon.
    for (int i = 0; i < 500; ++i) {
        const bool known = i < 64;
        const auto& row = table[static_cast<std::size_t>(i) % table.size()];
        // The modulo reuses rows when the table has fewer than 64, and the appended number keeps
        // the folder names distinct even then.
        std::string name = known ? std::string(row.name) + " " + std::to_string(i) + ".app"
                                 : "Tool" + std::to_string(i) + ".app";
        // Every fifth bundle goes one level down: 65 becomes /Applications/Utilities/Tool65.app
        // and 66 becomes /Applications/Tool66.app, as joining an empty part adds no folder.
        fs::path dir = root / (i % 5 == 0 ? "Utilities" : "") / name;
        fs::create_directories(w.sys.files->host_path(dir) / "Contents");
        // A known application whose row lists no bundle id gets a made-up one like the rest.
        std::string id = known && !row.bundle_ids.empty() ? row.bundle_ids.front()
                                                          : "org.example.tool" + std::to_string(i);
        // Each byte of the id becomes one UTF-16 unit, which is exact for ASCII. The icon's first
        // colour value wraps at 256, so bundle 300 gets 44.
        w.sys.workspace->set_bundle(
            dir.string(), platform::CfValue::of_string(std::u16string(id.begin(), id.end())),
            platform::sim::solid_icon(static_cast<std::uint8_t>(i), 90, 200, 230));
    }
    macos::InstalledApps apps(*w.platform.ports);
    for (auto _ : state) {
        auto list = apps.scan_installed_apps_in(w.main_queue, {root});
        benchmark::DoNotOptimize(list);
    }
    // World outlives this function, and the library may call it several times, so each call has to
    // leave the folder tree as it found it.
    fs::remove_all(host);
}
BENCHMARK(BM_InstalledAppsScan)->Unit(benchmark::kMillisecond);

}  // namespace

namespace {
// The detector alone (no frame passes it): what the scoring costs besides
// the periodicity test.
class NeverSpeech : public quillmorne::macos::VoiceActivityDetector {
  public:
    float speech_probability(
        std::span<const std::int16_t, quillmorne::macos::kVadFrameSamples>) override {
        return 0;
    }
};
void BM_ScoreMicrophonesNoSpeech(benchmark::State& state) {
    quillmorne::macos::Microphones mics(*world().platform.ports,
                                        [] { return std::make_unique<NeverSpeech>(); });
    std::vector<quillmorne::macos::SampleBuffer> candidates;
    // The same seeds as BM_ScoreMicrophones, so both score identical clips and differ only in the
    // detector.
    for (unsigned i = 0; i < 8; ++i) candidates.push_back(voice_like(i));
    for (auto _ : state) benchmark::DoNotOptimize(mics.score_microphones(candidates));
}
BENCHMARK(BM_ScoreMicrophonesNoSpeech)->Unit(benchmark::kMillisecond);
}  // namespace
