// The detector's sound check: what its window sees of the level's course,
// and that it holds frames of music the speech network alone passes while
// leaving a voice's frames alone.
#include "vad/sound_check.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <numbers>
#include <random>
#include <string>
#include <vector>

#include "vad/features.h"
#include "vad/speech_detector.h"

namespace quillmorne::vad::sound_check_test {
namespace {

using Samples = std::vector<std::int16_t>;
constexpr double kPi = std::numbers::pi;

// Where the level's course sits among the window's inputs.
constexpr std::size_t kSlope = 4 * kSoundMeasures, kOffLine = kSlope + 1, kRange = kSlope + 2,
                      kUnderLoudest = kSlope + 3, kMeanStep = kSlope + 4;

std::span<const std::int16_t, kVadFrameSamples> frame_at(const Samples& s, std::size_t f) {
    return std::span<const std::int16_t, kVadFrameSamples>(s.data() + f * kVadFrameSamples,
                                                           kVadFrameSamples);
}

// A 1 kHz sine whose level changes by `db_per_frame` every frame (whole
// periods per frame, so every frame's level is its own).
Samples sine_stepping(std::size_t frames, double start_db, double db_per_frame) {
    Samples s(frames * kVadFrameSamples);
    for (std::size_t i = 0; i < s.size(); ++i) {
        const double db = start_db + db_per_frame * double(i / kVadFrameSamples);
        const double a = std::sqrt(2.0) * std::pow(10.0, db / 20.0) * 32768.0;
        s[i] = static_cast<std::int16_t>(
            std::lround(a * std::sin(2 * kPi * 1000.0 * double(i) / 16000.0)));
    }
    return s;
}

std::array<float, kSoundInputs> window_after(const Samples& s, std::size_t frames) {
    FeatureExtractor fx;
    SoundWindow window;
    std::array<float, kSoundInputs> in{};
    for (std::size_t f = 0; f < frames; ++f) in = window.next(fx.next(frame_at(s, f)));
    return in;
}

// The level's course over the last twelve frames, oldest first: a steady
// fall reads as a falling line with nothing off it, a rise as a rising one,
// and a stream's first frame stands for the frames before it.
TEST(SoundCheck, TheWindowReadsTheLevelsCourseOldestFirst) {
    const struct {
        const char* name;
        Samples samples;
        std::size_t frames;
        float slope, range, under_loudest;
    } cases[] = {
        {"falling 0.5 dB a frame", sine_stepping(40, -20.0, -0.5), 40, -0.5f, 5.5f, -5.5f},
        {"rising 1 dB a frame", sine_stepping(40, -50.0, 1.0), 40, 1.0f, 11.0f, 0.0f},
        {"steady", sine_stepping(40, -30.0, 0.0), 40, 0.0f, 0.0f, 0.0f},
        {"the first frame of a stream", sine_stepping(1, -30.0, -2.0), 1, 0.0f, 0.0f, 0.0f},
    };
    for (const auto& c : cases) {
        const auto in = window_after(c.samples, c.frames);
        EXPECT_NEAR(in[kSlope], c.slope, 0.05f) << c.name;
        EXPECT_NEAR(in[kOffLine], 0.0f, 0.1f) << c.name;
        EXPECT_NEAR(in[kRange], c.range, 0.3f) << c.name;
        EXPECT_NEAR(in[kUnderLoudest], c.under_loudest, 0.3f) << c.name;
        EXPECT_NEAR(in[kMeanStep], std::abs(c.slope), 0.1f) << c.name;
    }
}

// Frames at the opening level, and segments as the meeting segmenter keeps
// them (open on two frames at 0.5, kept with 250 ms at 0.35 or more, closed
// after 700 ms under 0.35), with the sound check on or off.
struct Rated {
    std::size_t open_frames = 0, segments = 0;
};
Rated rated(const Samples& s, SoundCheck check) {
    auto detector = make_speech_detector(shipped_speech_model(), check);
    Rated r;
    bool open = false;
    std::size_t run = 0, voiced = 0, quiet = 0;
    for (std::size_t f = 0; (f + 1) * kVadFrameSamples <= s.size(); ++f) {
        const float p = detector->speech_probability(frame_at(s, f));
        r.open_frames += p >= 0.5f;
        if (!open) {
            run = p >= 0.5f ? run + 1 : 0;
            if (run >= 2) open = true, voiced = run, quiet = 0, run = 0;
            continue;
        }
        if (p >= 0.35f)
            ++voiced, quiet = 0;
        else if (++quiet * 16 >= 700)
            open = false, r.segments += voiced * 16 >= 250;
    }
    r.segments += open && voiced * 16 >= 250;
    return r;
}

// A melody of rich notes (eight harmonics, one to three at once, struck and
// ringing down, sometimes with a vibrato) over a quiet room.
Samples melody(unsigned seed, bool vibrato, double peak_dbfs) {
    const std::size_t n = 16000 * 4;
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> u(0, 1);
    std::vector<double> x(n, 0.0);
    const int scale[] = {0, 2, 4, 5, 7, 9, 11, 12};
    const double base = 110.0 * std::pow(2.0, int(u(rng) * 12) / 12.0);
    for (std::size_t at = 0; at < n;) {
        const std::size_t len = std::size_t((0.25 + 0.35 * u(rng)) * 16000);
        const int voices = 1 + int(u(rng) * 3);
        for (int v = 0; v < voices; ++v) {
            const double f0 = base * std::pow(2.0, scale[int(u(rng) * 8)] / 12.0 + v);
            const std::size_t m = std::min(len + 1600, n - at);
            for (int k = 1; k <= 8 && f0 * k < 7500; ++k)
                for (std::size_t i = 0; i < m; ++i) {
                    const double t = double(i) / 16000.0;
                    const double swing =
                        vibrato ? 0.015 * (1 - std::cos(2 * kPi * 5.5 * t)) / (2 * kPi * 5.5) : 0;
                    x[at + i] += std::pow(double(k), -0.8) / voices * std::min(1.0, t / 0.02) *
                                 std::exp(-2.0 * t) * std::sin(2 * kPi * f0 * k * (t + swing));
                }
        }
        at += len;
    }
    double peak = 1e-9;
    for (double v : x) peak = std::max(peak, std::abs(v));
    std::normal_distribution<double> room(0.0, 32768.0 * std::pow(10.0, -75.0 / 20.0));
    Samples s(n);
    const double g = 32768.0 * std::pow(10.0, peak_dbfs / 20.0) / peak;
    for (std::size_t i = 0; i < n; ++i)
        s[i] = static_cast<std::int16_t>(std::clamp(x[i] * g + room(rng), -32768.0, 32767.0));
    return s;
}

// Rich music is where the speech network errs most: its notes look voiced
// frame by frame. The check holds a good part of the frames the network
// passes and keeps fewer segments (such music still opens some).
TEST(SoundCheck, HoldsMuchOfAMelodyTheNetworkAlonePasses) {
    Rated on, off;
    for (unsigned seed = 1; seed <= 8; ++seed)
        for (const bool vibrato : {false, true}) {
            const auto s = melody(seed, vibrato, -25.0);
            const auto a = rated(s, SoundCheck::on), b = rated(s, SoundCheck::off);
            on.open_frames += a.open_frames, on.segments += a.segments;
            off.open_frames += b.open_frames, off.segments += b.segments;
        }
    EXPECT_LT(double(on.open_frames), 0.8 * double(off.open_frames))
        << on.open_frames << " against " << off.open_frames;
    EXPECT_LT(on.segments, off.segments);
}

// Speech as espeak-ng says it, 16 kHz PCM at the given peak over white noise
// `snr_db` under it (99: none); empty when espeak-ng or sox is missing.
Samples spoken(const char* text, double peak_dbfs, double snr_db, unsigned seed) {
    const std::string command =
        std::string("espeak-ng -v en-us --stdout '") + text +
        "' 2>/dev/null | sox -t wav - -t raw -r 16000 -c 1 -b 16 -e signed-integer - 2>/dev/null";
    FILE* pipe = popen(command.c_str(), "r");
    std::vector<double> x(8000, 0.0);
    if (!pipe) return {};
    std::int16_t buf[1024];
    std::size_t got, read = 0;
    while ((got = fread(buf, 2, 1024, pipe)) > 0)
        for (std::size_t i = 0; i < got; ++i) x.push_back(buf[i] / 32768.0), ++read;
    pclose(pipe);
    if (read < 16000) return {};
    x.resize(x.size() + 8000, 0.0);
    double peak = 1e-9, power = 0;
    for (double v : x) peak = std::max(peak, std::abs(v)), power += v * v;
    power /= double(x.size());
    std::mt19937 rng(seed);
    std::normal_distribution<double> noise(0.0, std::sqrt(power / std::pow(10.0, snr_db / 10.0)));
    const double g = 32768.0 * std::pow(10.0, peak_dbfs / 20.0) / peak;
    Samples s(x.size());
    for (std::size_t i = 0; i < x.size(); ++i)
        s[i] = static_cast<std::int16_t>(
            std::clamp((x[i] + (snr_db < 99 ? noise(rng) : 0.0)) * g, -32768.0, 32767.0));
    return s;
}

// A voice keeps its frames: near or far, in a quiet room or in noise, the
// check takes back hardly any frame the network passes.
TEST(SoundCheck, LeavesASpokenSentencesFramesAlone) {
    const char* texts[] = {"Please remember to send the report before the meeting.",
                           "Seven silver fish swam slowly past the ship, so she followed them.",
                           "Could you read the last figures again, slowly please?"};
    std::size_t on = 0, off = 0;
    unsigned seed = 0;
    for (const char* text : texts)
        for (const double peak : {-20.0, -45.0})
            for (const double snr : {99.0, 10.0}) {
                const auto s = spoken(text, peak, snr, ++seed);
                if (s.empty()) GTEST_SKIP() << "espeak-ng and sox are needed to make speech";
                on += rated(s, SoundCheck::on).open_frames;
                off += rated(s, SoundCheck::off).open_frames;
            }
    EXPECT_GE(double(on), 0.99 * double(off)) << on << " against " << off;
}

}  // namespace
}  // namespace quillmorne::vad::sound_check_test
