// The app's speech detector: what its probability must mean to the meeting
// segmenter (open at 0.5, voiced at 0.35) and to microphone scoring (0.65).
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <numbers>
#include <random>
#include <string>
#include <vector>

#include "macos/microphone.h"
#include "meeting/capture/segmenter.h"
#include "vad/features.h"
#include "vad/sinusoids.h"
#include "vad/speech_detector.h"
#include "vad/voice_activity.h"

namespace quillmorne::vad {
namespace {

using Samples = std::vector<std::int16_t>;
constexpr double kPi = std::numbers::pi;
constexpr std::size_t kSecond = 63;  // frames in just over a second

// A note: frequency, harmonics (each half the one below), start and length
// in seconds, decay per second.
struct Note {
    double f;
    int harmonics;
    double start_s, length_s, decay;
};

// The notes played into `samples` samples at 16 kHz, each harmonic at a
// random phase.
std::vector<double> play_notes(const std::vector<Note>& notes, unsigned seed, std::size_t samples) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> phase(0, 2 * kPi);
    std::vector<double> x(samples, 0.0);
    for (const auto& n : notes)
        for (int h = 1; h <= n.harmonics; ++h) {
            const double ph = phase(rng);
            const std::size_t from = std::size_t(n.start_s * 16000);
            const std::size_t to =
                std::min(x.size(), std::size_t((n.start_s + n.length_s) * 16000));
            for (std::size_t i = from; i < to; ++i) {
                const double t = double(i - from) / 16000.0;
                x[i] += std::pow(0.5, h - 1) * std::exp(-n.decay * t) *
                        std::sin(2 * kPi * n.f * h * t + ph);
            }
        }
    return x;
}

std::vector<float> rate(VoiceActivityDetector& d, const Samples& s) {
    std::vector<float> p;
    for (std::size_t at = 0; at + kVadFrameSamples <= s.size(); at += kVadFrameSamples)
        p.push_back(d.speech_probability(
            std::span<const std::int16_t, kVadFrameSamples>(s.data() + at, kVadFrameSamples)));
    return p;
}

std::vector<float> rate_fresh(const Samples& s) { return rate(*make_default_detector(), s); }

// Segments the meeting segmenter keeps of the samples with the default detector.
std::size_t segments(const Samples& s) {
    meeting::capture::TrackSegmenter segmenter(make_default_detector());
    std::vector<meeting::capture::Segment> out;
    segmenter.push(s, out);
    segmenter.close_open(out);
    return out.size();
}

// Each frame's probability as the meeting segmenter's thresholds weigh it:
// the default detector's, through the segmenter's hysteresis (a fresh one).
std::vector<float> weighed(const Samples& s, meeting::capture::SpeechHysteresis hysteresis = {}) {
    meeting::capture::TrackSegmenter segmenter(make_default_detector(), hysteresis);
    std::vector<meeting::capture::Segment> out;
    std::vector<float> p;
    for (std::size_t at = 0; at + kVadFrameSamples <= s.size(); at += kVadFrameSamples) {
        segmenter.push(std::span<const std::int16_t>(s.data() + at, kVadFrameSamples), out);
        p.push_back(segmenter.last_probability());
    }
    return p;
}

Samples to_pcm(const std::vector<double>& x, double peak_dbfs) {
    double peak = 1e-12;
    for (double v : x) peak = std::max(peak, std::abs(v));
    const double g = 32767.0 * std::pow(10.0, peak_dbfs / 20.0) / peak;
    Samples out(x.size());
    for (std::size_t i = 0; i < x.size(); ++i)
        out[i] = static_cast<std::int16_t>(std::lround(x[i] * g));
    return out;
}

std::vector<double> white(std::size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    std::normal_distribution<double> d(0, 1);
    std::vector<double> x(n);
    for (auto& v : x) v = d(rng);
    return x;
}

// `x` scaled to peak at `peak_dbfs`, over white hiss at -90 dBFS (a
// microphone's self-noise), as 16-bit samples.
Samples at_peak_over_hiss(const std::vector<double>& x, double peak_dbfs, unsigned hiss_seed) {
    double peak = 1e-9;
    for (double v : x) peak = std::max(peak, std::abs(v));
    const auto hiss = white(x.size(), hiss_seed);
    const double g = std::pow(10.0, peak_dbfs / 20.0) / peak, h = std::pow(10.0, -90.0 / 20.0);
    Samples pcm(x.size());
    for (std::size_t i = 0; i < x.size(); ++i)
        pcm[i] = static_cast<std::int16_t>(std::lround((x[i] * g + hiss[i] * h) * 32768.0));
    return pcm;
}

// The mean power of each whole 256-sample frame of `x`.
std::vector<double> frame_powers(const std::vector<double>& x) {
    std::vector<double> power;
    for (std::size_t f = 0; f + 256 <= x.size(); f += 256) {
        double e = 0;
        for (std::size_t i = f; i < f + 256; ++i) e += x[i] * x[i];
        power.push_back(e / 256);
    }
    return power;
}

std::vector<double> sines(std::size_t n, std::vector<std::pair<double, double>> partials) {
    std::vector<double> x(n, 0.0);
    for (auto [f, a] : partials)
        for (std::size_t i = 0; i < n; ++i) x[i] += a * std::sin(2 * kPi * f * double(i) / 16000.0);
    return x;
}

// A vowel as a voice holds it: a glottal pulse train with a little vibrato
// and the cycle-to-cycle jitter and shimmer of a human voice, through two
// formant resonators.
std::vector<double> vowel(double f0, double f1, double f2, std::size_t n) {
    std::mt19937 rng{static_cast<unsigned>(f0)};
    std::normal_distribution<double> wobble(0.0, 0.01);
    double period_scale = 1, pulse_height = 1;
    auto resonator = [](double f, double bw, double& a1, double& a2) {
        const double r = std::exp(-kPi * bw / 16000.0);
        a1 = 2 * r * std::cos(2 * kPi * f / 16000.0);
        a2 = -r * r;
    };
    double a1, a2, b1, b2;
    resonator(f1, 80, a1, a2);
    resonator(f2, 120, b1, b2);
    std::vector<double> x(n);
    double phase = 0, y1 = 0, y2 = 0, z1 = 0, z2 = 0;
    for (std::size_t i = 0; i < n; ++i) {
        phase += f0 * period_scale * (1 + 0.03 * std::sin(2 * kPi * 4.0 * double(i) / 16000.0)) /
                 16000.0;
        double pulse = 0;
        if (phase >= 1) {
            phase -= 1, pulse = pulse_height;
            period_scale = 1 + wobble(rng), pulse_height = 1 + 2 * wobble(rng);
        }
        const double y = pulse + a1 * y1 + a2 * y2;
        y2 = y1, y1 = y;
        const double z = y + b1 * z1 + b2 * z2;
        z2 = z1, z1 = z;
        x[i] = y + 0.5 * z;
    }
    return x;
}

double share_at_least(const std::vector<float>& p, std::size_t from, float threshold) {
    std::size_t n = 0;
    for (std::size_t f = from; f < p.size(); ++f) n += p[f] >= threshold;
    return double(n) / double(p.size() - from);
}

TEST(SpeechDetector, ProbabilitiesStayBetweenZeroAndOneWhateverTheInput) {
    Samples extremes(kVadFrameSamples * 40);
    for (std::size_t i = 0; i < extremes.size(); ++i)
        extremes[i] =
            (i / 7) % 2 ? std::int16_t(-32768) : std::int16_t(32767);  // full-scale square
    for (const Samples& s :
         {extremes, Samples(kVadFrameSamples * 40, -32768), to_pcm(white(256 * 40, 3), 0.0)}) {
        for (float p : rate_fresh(s)) {
            EXPECT_TRUE(std::isfinite(p));
            EXPECT_GE(p, 0.0f);
            EXPECT_LE(p, 1.0f);
        }
    }
    // Digital silence, and a line far below hearing, are not speech at all.
    for (float p : rate_fresh(Samples(kVadFrameSamples * 20, 0))) EXPECT_EQ(p, 0.0f);
    for (float p : rate_fresh(to_pcm(white(256 * 20, 4), -80.0))) EXPECT_EQ(p, 0.0f);
}

// Steady sounds from the first sample: after a second none may open a
// segment or keep one open.
TEST(SpeechDetector, SteadyNoiseHumAndTonesRateLowAfterOneSecond) {
    const std::size_t n = 16000 * 4;
    std::vector<double> hum50, hum60;
    for (int k = 1; k <= 9; ++k) {
        auto h = sines(n, {{50.0 * k, 1.0 / k}});
        auto g = sines(n, {{60.0 * k, k % 2 ? 1.0 : 0.3}});
        if (hum50.empty()) hum50.assign(n, 0), hum60.assign(n, 0);
        for (std::size_t i = 0; i < n; ++i) hum50[i] += h[i], hum60[i] += g[i];
    }
    // A rough pink noise: white noise through three leaky integrators.
    std::vector<double> pink(n), w = white(n, 9);
    double s0 = 0, s1 = 0, s2 = 0;
    for (std::size_t i = 0; i < n; ++i) {
        s0 = 0.997 * s0 + 0.03 * w[i], s1 = 0.96 * s1 + 0.1 * w[i], s2 = 0.6 * s2 + 0.3 * w[i];
        pink[i] = s0 + s1 + s2 + 0.1 * w[i];
    }
    const struct {
        const char* name;
        Samples samples;
    } cases[] = {
        {"white noise peaking at -20 dBFS", to_pcm(white(n, 1), -20.0)},
        {"white noise peaking at -40 dBFS", to_pcm(white(n, 2), -40.0)},
        {"pink noise", to_pcm(pink, -20.0)},
        {"50 Hz hum with harmonics", to_pcm(hum50, -15.0)},
        {"60 Hz buzz", to_pcm(hum60, -25.0)},
        {"1 kHz tone", to_pcm(sines(n, {{1000, 1}}), -10.0)},
        {"440 Hz tone", to_pcm(sines(n, {{440, 1}}), -30.0)},
        {"C major chord",
         to_pcm(sines(n, {{261.6, 1}, {329.6, 0.8}, {392.0, 0.7}, {523.3, 0.3}}), -12.0)},
    };
    for (const auto& c : cases) {
        const auto p = rate_fresh(c.samples);
        EXPECT_LT(share_at_least(p, kSecond, 0.35f), 0.02) << c.name;
        // Never two frames at 0.5 in a row: no segment opens.
        for (std::size_t f = kSecond; f + 1 < p.size(); ++f)
            EXPECT_FALSE(p[f] >= 0.5f && p[f + 1] >= 0.5f) << c.name << ", frame " << f;
    }
}

// Microphone scoring needs a voiced sound that starts with the recording to
// count from its second frame on: the detector must not take the sound for
// its own background.
TEST(SpeechDetector, SustainedVoicedSoundIsSpeechFromTheSecondFrame) {
    const struct {
        double f0, f1, f2;
    } vowels[] = {{120, 750, 1200}, {220, 300, 2300}, {160, 500, 1500}};
    for (const auto& v : vowels) {
        const auto p = rate_fresh(to_pcm(vowel(v.f0, v.f1, v.f2, 16000 / 2), -6.0));
        // From the second frame through the first half second.
        for (std::size_t f = 1; f < 31; ++f) EXPECT_GE(p[f], 0.65f) << v.f0 << " Hz, frame " << f;
    }
}

// Microphone scoring with the app's detector: a recording that starts in
// the middle of a voice counts from its second frame; hiss never counts.
TEST(SpeechDetector, MicrophoneScoringCountsAVoiceFromItsSecondFrame) {
    const Samples voice = to_pcm(vowel(160, 500, 1500, 256 * 31), -6.0);
    EXPECT_EQ(macos::score_candidate(voice, *make_default_detector()).voiced_frames, 30u);
    const Samples hiss = to_pcm(white(256 * 31, 8), -10.0);
    EXPECT_EQ(macos::score_candidate(hiss, *make_default_detector()).voiced_frames, 0u);
}

// A single frame that looks like speech after a quiet stretch (a noise
// burst): the detector answers the model's own probability for it (holding
// it is the segmenter's hysteresis, tested with the segmenter), and the
// segmenter opens no segment for it.
TEST(SpeechDetector, ALoneFrameAfterAQuietStretchIsTheModelsAndOpensNoSegment) {
    // The burst: one frame of a voice, the first of a few candidates that the
    // model alone rates above the voiced level.
    const std::size_t lone = 40;
    Samples s;
    std::vector<float> raw;
    for (std::size_t pick = 0; pick < 96 && (raw.empty() || raw[lone] < 0.35f); ++pick) {
        s = to_pcm(white(256 * 40, 11), -50.0);
        const double f0 = 110.0 + 25.0 * double(pick % 8), f1 = 400.0 + 100.0 * double(pick % 5);
        const Samples burst = to_pcm(vowel(f0, f1, 1500, 256 * 4), -6.0 - 6.0 * double(pick / 24));
        s.insert(s.end(), burst.begin() + 256 * 2, burst.begin() + 256 * 3);
        const Samples after = to_pcm(white(256 * 10, 12), -50.0);
        s.insert(s.end(), after.begin(), after.end());
        FeatureExtractor features;
        const SpeechModel model = shipped_speech_model();
        raw.clear();
        for (std::size_t at = 0; at + kVadFrameSamples <= s.size(); at += kVadFrameSamples)
            raw.push_back(speech_probability(
                model, features.next(std::span<const std::int16_t, kVadFrameSamples>(
                           s.data() + at, kVadFrameSamples))));
    }
    const auto p = rate_fresh(s);
    ASSERT_EQ(p.size(), raw.size());
    ASSERT_GE(raw[lone], 0.35f) << "the burst must look like speech to the model";
    EXPECT_EQ(p[lone], raw[lone]);
    // The frame after it still holds the burst in its window and falls from
    // it: held as a burst dying away. Every other frame is the model's own.
    EXPECT_LE(p[lone + 1], 0.3f);
    for (std::size_t f = 0; f < p.size(); ++f)
        if (f != lone + 1) {
            EXPECT_EQ(p[f], raw[f]) << f;
        }
    EXPECT_EQ(segments(s), 0u);
}

TEST(SpeechDetector, EachDetectorKeepsItsOwnState) {
    const Samples a = to_pcm(white(256 * 100, 5), -20.0);
    const Samples b = to_pcm(vowel(150, 600, 1700, 256 * 100), -10.0);
    const auto alone_a = rate_fresh(a), alone_b = rate_fresh(b);
    auto da = make_default_detector(), db = make_default_detector();
    for (std::size_t f = 0; f < 100; ++f) {
        auto frame = [&](const Samples& s) {
            return std::span<const std::int16_t, kVadFrameSamples>(s.data() + f * 256, 256);
        };
        ASSERT_EQ(da->speech_probability(frame(a)), alone_a[f]) << f;
        ASSERT_EQ(db->speech_probability(frame(b)), alone_b[f]) << f;
    }
}

// Real speech (espeak-ng, which the build machines have) in steady noise at
// 10 dB: its loud frames are speech, the noise before and after is not, and
// a segment closes well within a second of the speech ending.
TEST(SpeechDetector, SpokenSentenceInNoise) {
    FILE* pipe = popen(
        "espeak-ng -v en-us --stdout 'Please remember to send the report before the meeting.' "
        "2>/dev/null | sox -t wav - -t raw -r 16000 -c 1 -b 16 -e signed-integer - 2>/dev/null",
        "r");
    ASSERT_NE(pipe, nullptr);
    std::vector<double> speech;
    std::int16_t buf[1024];
    std::size_t got;
    while ((got = fread(buf, 2, 1024, pipe)) > 0)
        for (std::size_t i = 0; i < got; ++i) speech.push_back(buf[i] / 32768.0);
    pclose(pipe);
    if (speech.size() < 16000) GTEST_SKIP() << "espeak-ng and sox are needed to make speech";

    const std::size_t lead = 16000 * 2, tail = 16000 * 2;
    std::vector<double> mix(lead, 0.0);
    mix.insert(mix.end(), speech.begin(), speech.end());
    mix.resize(mix.size() + tail, 0.0);
    double speech_power = 0, loud_frames = 0;
    for (std::size_t f = 0; f + 256 <= speech.size(); f += 256) {
        double e = 0;
        for (std::size_t i = f; i < f + 256; ++i) e += speech[i] * speech[i];
        if (e / 256 > 1e-4) speech_power += e / 256, ++loud_frames;
    }
    speech_power /= loud_frames;
    const auto noise = white(mix.size(), 12);
    const double g = std::sqrt(speech_power / 10.0);  // 10 dB below the speech
    for (std::size_t i = 0; i < mix.size(); ++i) mix[i] = (mix[i] + g * noise[i]) * 0.3;
    Samples pcm(mix.size());
    for (std::size_t i = 0; i < mix.size(); ++i)
        pcm[i] = static_cast<std::int16_t>(std::clamp(mix[i] * 32768.0, -32768.0, 32767.0));
    const auto p = weighed(pcm);

    std::size_t hits = 0, loud = 0;
    for (std::size_t f = 0; f + 256 <= speech.size(); f += 256) {
        double e = 0;
        for (std::size_t i = f; i < f + 256; ++i) e += speech[i] * speech[i];
        if (e / 256 > speech_power * 0.1) ++loud, hits += p[(lead + f) / 256 + 1] >= 0.5f;
    }
    EXPECT_GT(double(hits) / double(loud), 0.9);
    // The noise alone, after its first second and before the speech.
    for (std::size_t f = kSecond; f < lead / 256 - 2; ++f) EXPECT_LT(p[f], 0.35f) << f;
    // After the speech: a segment closes after 44 frames under 0.35, and must
    // be closed within a second, so at most 18 more frames may wait.
    const std::size_t end = (lead + speech.size()) / 256 + 1;
    std::size_t quiet = 0, closed_at = 0;
    for (std::size_t f = end; f < p.size() && !closed_at; ++f) {
        quiet = p[f] < 0.35f ? quiet + 1 : 0;
        if (quiet == 44) closed_at = f;
    }
    ASSERT_NE(closed_at, 0u);
    EXPECT_LE((closed_at - end) * 16, 1000u);
}

// Speech as espeak-ng says it, 16 kHz; empty when espeak-ng or sox is missing.
std::vector<double> spoken(const char* text) {
    const std::string command =
        std::string("espeak-ng -v en-us --stdout '") + text +
        "' 2>/dev/null | sox -t wav - -t raw -r 16000 -c 1 -b 16 -e signed-integer - 2>/dev/null";
    FILE* pipe = popen(command.c_str(), "r");
    std::vector<double> speech;
    if (!pipe) return speech;
    std::int16_t buf[1024];
    std::size_t got;
    while ((got = fread(buf, 2, 1024, pipe)) > 0)
        for (std::size_t i = 0; i < got; ++i) speech.push_back(buf[i] / 32768.0);
    pclose(pipe);
    return speech;
}

// A quiet or far voice: speech peaking at -45 dBFS over the self-noise of a
// quiet input is still speech.
TEST(SpeechDetector, QuietVoiceIsSpeech) {
    const auto speech = spoken("Please remember to send the report before the meeting.");
    if (speech.size() < 16000) GTEST_SKIP() << "espeak-ng and sox are needed to make speech";
    std::vector<double> mix(16000, 0.0);
    mix.insert(mix.end(), speech.begin(), speech.end());
    mix.resize(mix.size() + 16000, 0.0);
    const auto p = rate_fresh(at_peak_over_hiss(mix, -45.0, 21));
    // Frames within 20 dB of the speech's loudest: nearly all are speech.
    const auto power = frame_powers(speech);
    const double loudest = *std::max_element(power.begin(), power.end());
    std::size_t loud = 0, hits = 0;
    for (std::size_t f = 0; f < power.size(); ++f)
        if (power[f] > loudest * 0.01) ++loud, hits += p[(16000 + f * 256) / 256 + 1] >= 0.5f;
    EXPECT_GT(double(hits) / double(loud), 0.85) << hits << " of " << loud;
    // The quiet input alone before it is not.
    for (std::size_t f = 0; f < 16000 / 256 - 2; ++f) EXPECT_LT(p[f], 0.35f) << f;
}

// Partials with random phases, each decaying from its own start.
struct Partial {
    double start_s, f, amplitude, decay_per_s;
};
std::vector<double> struck(std::size_t n, const std::vector<Partial>& partials, unsigned seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> phase(0, 2 * kPi);
    std::vector<double> x(n, 0.0);
    for (const auto& p : partials) {
        const double ph = phase(rng);
        for (std::size_t i = std::size_t(p.start_s * 16000); i < n; ++i) {
            const double t = double(i) / 16000.0 - p.start_s;
            x[i] += p.amplitude * std::min(1.0, t / 0.002) * std::exp(-p.decay_per_s * t) *
                    std::sin(2 * kPi * p.f * t + ph);
        }
    }
    return x;
}

// Sounds that start with the stream or after a quiet room, and are no
// speech however they begin: the meeting segmenter keeps no segment of them,
// and hardly a frame reaches the opening level, counted from the first.
TEST(SpeechDetector, ChordsBeepsAndChimesFromTheirFirstFrameOpenNoSegment) {
    const std::size_t n = 16000 * 4;
    std::vector<Partial> chord, chimes;
    for (double f : {261.6, 329.6, 392.0, 523.3})
        for (int h = 1; h <= 3; ++h) chord.push_back({0, f * h, 1.0 / (h * h), 0});
    const double notes[] = {659.3, 784.0, 1046.5};
    for (double at = 0; at < 4; at += 1.3)
        for (int k = 0; k < 3; ++k)
            for (int h = 1; h <= 4; ++h)
                chimes.push_back({at + 0.12 * k, notes[k] * h, std::pow(0.5, h), 6.0 + 3.0 * h});
    auto on_off = [&](double f, double on, double period) {
        std::vector<double> x(n, 0.0);
        for (std::size_t i = 0; i < n; ++i) {
            const double t = double(i) / 16000.0;
            if (std::fmod(t, period) < on) x[i] = std::sin(2 * kPi * f * t);
        }
        return x;
    };
    auto after_quiet = [&](std::vector<double> x, double quiet_s) {
        std::vector<double> out(std::size_t(quiet_s * 16000), 0.0);
        out.insert(out.end(), x.begin(), x.end());
        return out;
    };
    auto over_room = [](std::vector<double> x, double peak_dbfs, unsigned seed) {
        Samples sound = to_pcm(x, peak_dbfs);
        const Samples room = to_pcm(white(x.size(), seed), -75.0);
        for (std::size_t i = 0; i < sound.size(); ++i)
            sound[i] =
                static_cast<std::int16_t>(std::clamp(int(sound[i]) + room[i], -32768, 32767));
        return sound;
    };
    const struct {
        const char* name;
        Samples samples;
    } cases[] = {
        {"a chord from the first sample", over_room(struck(n, chord, 1), -15.0, 1)},
        {"a chord after a quiet second",
         over_room(after_quiet(struck(n, chord, 2), 1.0), -25.0, 2)},
        {"1 kHz beeps from the first sample", over_room(on_off(1000, 0.15, 0.4), -20.0, 3)},
        {"600 Hz beeps after a quiet second",
         over_room(after_quiet(on_off(600, 0.3, 0.8), 1.0), -30.0, 4)},
        {"a three-note chime, repeated", over_room(struck(n, chimes, 5), -15.0, 5)},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(segments(c.samples), 0u) << c.name;
        EXPECT_LT(share_at_least(rate_fresh(c.samples), 0, 0.5f), 0.02) << c.name;
    }
}

// A steady tone (a sine, or a few harmonics of one, as test tones, hold music
// and organ notes are) after a quiet room, or from the first sample: its
// first second opens no segment however voiced its harmonics look, and
// hardly a frame reaches the opening level.
TEST(SpeechDetector, SteadyTonesFromTheirFirstFrameOpenNoSegment) {
    const std::size_t n = 16000 * 3;
    std::size_t seed = 40;
    for (const double f0 : {150.0, 220.0, 330.0, 500.0, 800.0})
        for (const int partials : {1, 3, 5})
            for (const double quiet_s : {0.0, 1.0}) {
                std::vector<std::pair<double, double>> tone;
                for (int k = 1; k <= partials; ++k) tone.push_back({f0 * k, 1.0 / k});
                std::vector<double> x(std::size_t(quiet_s * 16000), 0.0);
                const auto body = sines(n, tone);
                x.insert(x.end(), body.begin(), body.end());
                Samples sound = to_pcm(x, -25.0);
                const Samples room = to_pcm(white(x.size(), unsigned(++seed)), -75.0);
                for (std::size_t i = 0; i < sound.size(); ++i)
                    sound[i] = static_cast<std::int16_t>(
                        std::clamp(int(sound[i]) + room[i], -32768, 32767));
                const std::string name = std::to_string(int(f0)) + " Hz, " +
                                         std::to_string(partials) + " partials, after " +
                                         std::to_string(int(quiet_s)) + " s of a quiet room";
                EXPECT_EQ(segments(sound), 0u) << name;
                const auto p = rate_fresh(sound);
                const std::size_t from = std::size_t(quiet_s * 16000 / 256);
                EXPECT_LT(share_at_least(p, from, 0.5f), 0.02) << name;
                // Held under the voiced level from its sixth frame at the latest.
                for (std::size_t f = from + 5; f < p.size(); ++f)
                    EXPECT_LT(p[f], 0.35f) << name << ", frame " << f - from;
            }
}

// Harmonic notes, each a chord of `voices` notes with `partials` harmonics
// each, equal-tempered (so partials of neighbouring notes a few Hz apart
// beat), struck and ringing down at `decay_per_s`, one every `step_s`.
std::vector<double> played(std::size_t n, const std::vector<std::vector<double>>& chords,
                           double step_s, int partials, double decay_per_s, unsigned seed) {
    std::vector<Partial> notes;
    double at = 0;
    for (std::size_t k = 0; at * 16000 < double(n); ++k, at += step_s)
        for (double f0 : chords[k % chords.size()])
            for (int h = 1; h <= partials && f0 * h < 7500; ++h)
                notes.push_back({at, f0 * h, std::pow(double(h), -1.2), decay_per_s});
    return struck(n, notes, seed);
}

// `x` after `quiet_s` of nothing, over a quiet room (white noise at -75 dBFS),
// peaking at `peak_dbfs`.
Samples over_quiet_room(const std::vector<double>& x, double quiet_s, double peak_dbfs,
                        unsigned seed) {
    std::vector<double> padded(std::size_t(quiet_s * 16000), 0.0);
    padded.insert(padded.end(), x.begin(), x.end());
    Samples sound = to_pcm(padded, peak_dbfs);
    const Samples room = to_pcm(white(padded.size(), seed), -75.0);
    for (std::size_t i = 0; i < sound.size(); ++i)
        sound[i] = static_cast<std::int16_t>(std::clamp(int(sound[i]) + room[i], -32768, 32767));
    return sound;
}

// Chords that beat or ring down and a short phrase of notes, from the first
// sample or after a quiet room: instruments, not voices, however much their
// harmonics look voiced. No segment, and hardly a frame at the opening level
// counted from the sound's first frame.
TEST(SpeechDetector, BeatingAndRingingChordsAndAPhraseOfNotesOpenNoSegment) {
    const std::size_t n = 16000 * 4;
    const auto note = [](int semitones) { return 220.0 * std::pow(2.0, semitones / 12.0); };
    const std::vector<double> c_major{note(3), note(7), note(10), note(15)};
    const std::vector<double> a_minor{note(0), note(3), note(7), note(12)};
    std::vector<std::vector<double>> scale;
    for (int s : {0, 2, 4, 5, 7, 9, 7, 5, 4, 2}) scale.push_back({note(s)});
    std::vector<std::vector<double>> two_voices;
    for (int s : {0, 4, 7, 12, 7, 4}) two_voices.push_back({note(s), note(s + 12)});
    // Rich notes around E4 (eight harmonics each), held or ringing slowly:
    // neighbouring notes' harmonics a few Hz apart beat, and the level
    // wobbles as a voice's does.
    const auto e4 = [&](std::vector<int> shape) {
        std::vector<double> chord;
        for (int s : shape) chord.push_back(note(7 + s));
        return chord;
    };
    const struct {
        const char* name;
        Samples samples;
    } cases[] = {
        {"a rich E major chord held, from the first sample",
         over_quiet_room(played(n, {e4({0, 4, 7, 12})}, 10.0, 8, 0.0, 6), 0.0, -20.0, 6)},
        {"a rich E major chord struck every 1.5 s",
         over_quiet_room(played(n, {e4({0, 4, 7, 12})}, 1.5, 8, 1.0, 7), 0.0, -20.0, 7)},
        {"a rich E sus4 chord held, from the first sample",
         over_quiet_room(played(n, {e4({0, 5, 7, 12})}, 10.0, 8, 0.0, 8), 0.0, -20.0, 8)},
        {"a held chord whose partials beat, from the first sample",
         over_quiet_room(played(n, {c_major}, 10.0, 5, 0.0, 1), 0.0, -15.0, 1)},
        {"a held chord whose partials beat, after a quiet second",
         over_quiet_room(played(n, {a_minor}, 10.0, 6, 0.0, 2), 1.0, -25.0, 2)},
        {"a chord struck every 1.5 s, ringing down",
         over_quiet_room(played(n, {c_major, a_minor}, 1.5, 5, 2.0, 3), 0.0, -15.0, 3)},
        {"a phrase of single notes, 300 ms each",
         over_quiet_room(played(n, scale, 0.3, 6, 2.0, 4), 0.5, -20.0, 4)},
        {"a phrase in octaves, 400 ms a note",
         over_quiet_room(played(n, two_voices, 0.4, 5, 2.0, 5), 0.0, -20.0, 5)},
    };
    for (std::size_t k = 0; k < std::size(cases); ++k) {
        EXPECT_EQ(segments(cases[k].samples), 0u) << cases[k].name;
        // The rich chords still reach the opening level in 3 to 5% of their
        // frames, scattered; the others hardly ever.
        EXPECT_LT(share_at_least(rate_fresh(cases[k].samples), 0, 0.5f), k < 3 ? 0.06 : 0.02)
            << cases[k].name;
    }
}

// A new steady noise (a fan switched on, the room after a loud sound stops)
// is a new background, not a voice: the segmenter keeps no segment of it.
// A word's hiss before its vowel is short and still counts (bench_vad's
// hiss figure); this is about noise that stays.
TEST(SpeechDetector, ANoiseThatStartsAndStaysOpensNoSegment) {
    const std::size_t n = 16000 * 2;
    // A rough pink noise: white noise through three leaky integrators.
    const auto pink = [](std::size_t length, unsigned seed) {
        const auto w = white(length, seed);
        std::vector<double> x(length);
        double s0 = 0, s1 = 0, s2 = 0;
        for (std::size_t i = 0; i < length; ++i) {
            s0 = 0.997 * s0 + 0.03 * w[i], s1 = 0.96 * s1 + 0.1 * w[i], s2 = 0.6 * s2 + 0.3 * w[i];
            x[i] = s0 + s1 + s2 + 0.1 * w[i];
        }
        return x;
    };
    const auto at_dbfs = [](std::vector<double> x, double dbfs) {  // mean power
        double power = 0;
        for (double v : x) power += v * v;
        const double g = std::sqrt(std::pow(10.0, dbfs / 10.0) / (power / double(x.size())));
        for (double& v : x) v *= g;
        return x;
    };
    const auto tone = sines(n / 2, {{440, 0.03}, {880, 0.015}, {1320, 0.01}});
    const struct {
        const char* name;
        double before_dbfs;
        bool tone_between;
        double after_dbfs;
    } cases[] = {
        {"a quiet room, then a white noise 6 dB over it", -80.0, false, -74.0},
        {"a room, then a white noise 10 dB over it", -70.0, false, -60.0},
        {"a quiet room, a tone, then a white noise 25 dB over the room", -90.0, true, -65.0},
        {"a room, a tone, then a white noise 15 dB over the room", -80.0, true, -65.0},
    };
    unsigned seed = 60;
    for (const auto& c : cases) {
        auto x = at_dbfs(pink(n, ++seed), c.before_dbfs);
        if (c.tone_between)
            for (std::size_t i = 0; i < tone.size(); ++i) x[n / 2 + i] += tone[i];
        const auto after = at_dbfs(white(n, ++seed), c.after_dbfs);
        x.insert(x.end(), after.begin(), after.end());
        Samples pcm(x.size());
        for (std::size_t i = 0; i < x.size(); ++i)
            pcm[i] = static_cast<std::int16_t>(std::lround(x[i] * 32768.0));
        EXPECT_EQ(segments(pcm), 0u) << c.name;
    }
}

// Knocks on a door or a desk: a few low, damped thuds, each starting at its
// loudest and dying away within 50 to 150 ms, from the stream's first sample
// or after a quiet room. No segment, and hardly a frame at the opening level;
// a word said right after them still opens a segment promptly.
TEST(SpeechDetector, KnocksOpenNoSegmentAndAWordAfterThemStillDoes) {
    // White noise through a resonator at `f` Hz, `bandwidth` Hz wide.
    const auto thud = [](std::size_t n, double f, double bandwidth, unsigned seed) {
        const auto w = white(n, seed);
        const double r = std::exp(-kPi * bandwidth / 16000.0);
        const double a1 = 2 * r * std::cos(2 * kPi * f / 16000.0), a2 = -r * r;
        std::vector<double> x(n);
        double y1 = 0, y2 = 0, peak = 1e-9;
        for (std::size_t i = 0; i < n; ++i) {
            x[i] = w[i] + a1 * y1 + a2 * y2, y2 = y1, y1 = x[i];
            peak = std::max(peak, std::abs(x[i]));
        }
        for (std::size_t i = 0; i < n; ++i) x[i] *= std::exp(-5.0 * double(i) / double(n)) / peak;
        // The knuckle's click on the surface: 10 ms of broadband noise dying away.
        const auto c = white(480, seed + 1000);
        for (std::size_t i = 0; i < std::min<std::size_t>(480, n); ++i)
            x[i] += 0.15 * c[i] * std::exp(-double(i) / 160.0 * 3.0);
        return x;
    };
    const struct {
        double f_hz, bandwidth_hz, thud_s, spacing_s;
        int count;
        double quiet_before_s;
    } cases[] = {
        {90, 30, 0.12, 0.2, 3, 0.0},   {150, 60, 0.08, 0.15, 4, 0.5}, {250, 40, 0.1, 0.25, 2, 0.0},
        {380, 80, 0.06, 0.13, 5, 0.7}, {120, 20, 0.15, 0.3, 3, 0.3},
    };
    unsigned seed = 80;
    std::vector<double> all;
    for (const auto& c : cases) {
        std::vector<double> x(std::size_t(c.quiet_before_s * 16000), 0.0);
        for (int round = 0; round < 3; ++round) {
            for (int k = 0; k < c.count; ++k) {
                const std::size_t start = x.size();
                x.resize(start + std::size_t(c.spacing_s * 16000), 0.0);
                const auto t = thud(std::size_t(c.thud_s * 16000), c.f_hz, c.bandwidth_hz, ++seed);
                for (std::size_t i = 0; i < t.size() && start + i < x.size(); ++i)
                    x[start + i] += t[i];
            }
            x.resize(x.size() + 16000, 0.0);
        }
        for (const double peak_dbfs : {-3.0, -20.0}) {
            const Samples pcm = at_peak_over_hiss(x, peak_dbfs, ++seed);
            EXPECT_EQ(segments(pcm), 0u) << c.f_hz << " Hz at " << peak_dbfs << " dBFS";
            const double share = share_at_least(rate_fresh(pcm), 0, 0.5f);
            EXPECT_LT(share, 0.02) << c.f_hz << " Hz at " << peak_dbfs << " dBFS";
        }
        all.insert(all.end(), x.begin(), x.end());
    }
    EXPECT_EQ(segments(at_peak_over_hiss(all, -3.0, 99)), 0u) << "all knocks in one stream";

    // A word right after a knock opens at most two frames later than after a
    // quiet room (a plosive's burst falling into its vowel is held like a
    // knock's fall for a frame or so).
    const auto speech = spoken("Please come in, the door is open.");
    if (speech.size() < 16000) GTEST_SKIP() << "espeak-ng and sox are needed to make speech";
    auto first_speech_frame = [&](bool knock_before) {
        std::vector<double> x(8000, 0.0);
        if (knock_before) {
            const auto t = thud(2400, 150, 60, 98);
            std::copy(t.begin(), t.end(), x.begin() + 2000);
        }
        x.insert(x.end(), speech.begin(), speech.end());
        x.resize(x.size() + 16000, 0.0);
        const auto p = rate_fresh(at_peak_over_hiss(x, -20.0, 97));
        std::size_t f = 8000 / kVadFrameSamples;
        while (f < p.size() && p[f] < 0.5f) ++f;
        return f;
    };
    EXPECT_LE(first_speech_frame(true), first_speech_frame(false) + 2);
}

// A sentence right after a chord or a phrase of notes stops: the segmenter
// opens promptly on the voice, which the rules for instruments must not
// hold back.
TEST(SpeechDetector, SpeechRightAfterMusicOpensASegmentPromptly) {
    const auto speech = spoken("Thank you all for joining, let us begin with the budget.");
    if (speech.size() < 16000) GTEST_SKIP() << "espeak-ng and sox are needed to make speech";
    const auto note = [](int semitones) { return 220.0 * std::pow(2.0, semitones / 12.0); };
    std::vector<std::vector<double>> scale;
    for (int s : {0, 4, 7, 12, 7, 4}) scale.push_back({note(s), note(s + 7)});
    const std::size_t music_n = 16000 * 2;
    const struct {
        const char* name;
        std::vector<double> music;
    } cases[] = {
        {"a held chord", played(music_n, {{note(3), note(7), note(10)}}, 10.0, 5, 0.0, 7)},
        {"a phrase of notes", played(music_n, scale, 0.3, 5, 2.0, 8)},
    };
    // Where the speech first rises within 20 dB of its loudest frame.
    const auto power = frame_powers(speech);
    const double loudest = *std::max_element(power.begin(), power.end());
    std::size_t first_loud = 0;
    while (power[first_loud] < loudest * 0.01) ++first_loud;
    for (const auto& c : cases) {
        double music_peak = 1e-9, speech_peak = 1e-9;
        for (double v : c.music) music_peak = std::max(music_peak, std::abs(v));
        for (double v : speech) speech_peak = std::max(speech_peak, std::abs(v));
        std::vector<double> mix;
        for (double v : c.music) mix.push_back(v / music_peak * 0.3);
        for (double v : speech) mix.push_back(v / speech_peak * 0.3);
        mix.resize(mix.size() + 16000, 0.0);
        const Samples pcm = over_quiet_room(mix, 0.0, -15.0, 9);

        meeting::capture::TrackSegmenter segmenter(make_default_detector());
        std::vector<meeting::capture::Segment> out;
        segmenter.push(pcm, out);
        segmenter.close_open(out);
        ASSERT_EQ(out.size(), 1u) << c.name;
        // The segment's start (pre-roll included) lies before the voice, and it
        // opened within 100 ms of the voice's first loud frame: its pre-roll
        // of 19 frames reaches back no further than 19 frames before that.
        const std::uint64_t voice_ms = (music_n / 256 + first_loud) * 16;
        EXPECT_LE(out[0].start_ms, voice_ms) << c.name;
        EXPECT_GE(out[0].start_ms + 19 * 16 + 100, voice_ms) << c.name;
    }
}

// A quiet or far voice is heard nearly as well as a loud one: the same
// sentence peaking at -20 and at -35 to -50 dBFS, over the self-noise of a
// quiet input.
TEST(SpeechDetector, QuietVoiceIsHeardAsWellAsALoudOne) {
    const auto speech =
        spoken("Seven silver fish swam slowly past the ship, so she followed them.");
    if (speech.size() < 16000) GTEST_SKIP() << "espeak-ng and sox are needed to make speech";
    std::vector<double> mix(8000, 0.0);
    mix.insert(mix.end(), speech.begin(), speech.end());
    mix.resize(mix.size() + 16000, 0.0);
    // Frames within 30 dB of the loudest.
    const auto power = frame_powers(mix);
    auto recall = [&](double peak_dbfs) {
        const auto p = weighed(at_peak_over_hiss(mix, peak_dbfs, 23));
        const double loudest = *std::max_element(power.begin(), power.end());
        std::size_t loud = 0, hits = 0;
        for (std::size_t f = 0; f < power.size(); ++f)
            if (power[f] > loudest * 1e-3) ++loud, hits += p[f] >= 0.5f;
        return double(hits) / double(loud);
    };
    const double loud = recall(-20.0);
    EXPECT_GT(loud, 0.9);
    for (const double peak : {-35.0, -45.0, -50.0})
        EXPECT_GE(recall(peak), loud - 0.02) << "peak " << peak << " dBFS, at -20 dBFS " << loud;
}

// The fading end of a word is still speech to the segmenter: sentences in a
// quiet room, scored on their frames within 30 dB of the loudest (the tails
// included), are heard about as well as a word's middle.
TEST(SpeechDetector, FadingEndsOfWordsInAQuietRoomAreSpeech) {
    for (const char* text : {"Seven silver fish swam slowly past the ship, so she followed them.",
                             "Please remember to send the report before the meeting."}) {
        const auto speech = spoken(text);
        if (speech.size() < 16000) GTEST_SKIP() << "espeak-ng and sox are needed to make speech";
        std::vector<double> mix(8000, 0.0);
        mix.insert(mix.end(), speech.begin(), speech.end());
        mix.resize(mix.size() + 16000, 0.0);
        const auto power = frame_powers(mix);
        const double loudest = *std::max_element(power.begin(), power.end());
        const auto p = weighed(at_peak_over_hiss(mix, -20.0, 31));
        std::size_t speech_frames = 0, hits = 0;
        for (std::size_t f = 0; f < power.size(); ++f)
            if (power[f] > loudest * 1e-3) ++speech_frames, hits += p[f] >= 0.5f;
        EXPECT_GE(double(hits) / double(speech_frames), 0.93) << text;
    }
}

// A voice over a held note (an organ, a test tone left on) moves where the
// note holds still: its frames are speech, and the note alone, after its
// first second, is not.
TEST(SpeechDetector, SpeechOverAHeldNoteIsSpeech) {
    const auto speech = spoken("Could you read the last figures again, slowly please?");
    if (speech.size() < 16000) GTEST_SKIP() << "espeak-ng and sox are needed to make speech";
    const std::size_t lead = 16000 * 2, n = lead + speech.size() + 16000;
    double speech_power = 0, loud_frames = 0;
    const auto frame_power = frame_powers(speech);
    for (double e : frame_power)
        if (e > 1e-4) speech_power += e, ++loud_frames;
    speech_power /= loud_frames;
    auto note = sines(n, {{220, 1}, {440, 0.5}, {660, 0.33}, {880, 0.25}});
    double note_power = 0;
    for (double v : note) note_power += v * v;
    note_power /= double(n);
    const double g = std::sqrt(speech_power / 10.0 / note_power);  // 10 dB under the speech
    std::vector<double> mix(n);
    for (std::size_t i = 0; i < n; ++i)
        mix[i] = g * note[i] + (i >= lead && i - lead < speech.size() ? speech[i - lead] : 0.0);
    const auto p = rate_fresh(to_pcm(mix, -10.0));
    std::size_t hits = 0, loud = 0;
    for (std::size_t f = 0; f < frame_power.size(); ++f)
        if (frame_power[f] > speech_power * 0.1) ++loud, hits += p[lead / 256 + f] >= 0.5f;
    EXPECT_GT(double(hits) / double(loud), 0.9);
    for (std::size_t f = kSecond; f < lead / 256 - 2; ++f) EXPECT_LT(p[f], 0.35f) << f;
}

// How peaky the sample steps are: a sine is smooth, noise
// Gaussian, a voice's pulse train peaky, whatever the level.
// Coloured noise: white (0), pink (1, three leaky integrators) or brown (2,
// one), at `dbfs` mean power.
std::vector<double> noise(std::size_t n, int colour, double dbfs, unsigned seed) {
    const auto w = white(n, seed);
    std::vector<double> x(n);
    double s0 = 0, s1 = 0, s2 = 0;
    for (std::size_t i = 0; i < n; ++i) {
        if (colour == 0) {
            x[i] = w[i];
        } else if (colour == 1) {
            s0 = 0.997 * s0 + 0.03 * w[i], s1 = 0.96 * s1 + 0.1 * w[i], s2 = 0.6 * s2 + 0.3 * w[i];
            x[i] = s0 + s1 + s2 + 0.1 * w[i];
        } else {
            s0 = 0.995 * s0 + 0.1 * w[i];
            x[i] = s0;
        }
    }
    double power = 0;
    for (double v : x) power += v * v;
    const double g = std::sqrt(std::pow(10.0, dbfs / 10.0) / (power / double(n)));
    for (double& v : x) v *= g;
    return x;
}

Samples to_samples(const std::vector<double>& x) {
    Samples pcm(x.size());
    for (std::size_t i = 0; i < x.size(); ++i)
        pcm[i] =
            static_cast<std::int16_t>(std::lround(std::clamp(x[i] * 32768.0, -32768.0, 32767.0)));
    return pcm;
}

// A noise gate or a suppressor lets go after speech: the input turns from
// the speech's background (a quiet input, or pink or brown noise at -45 to
// -60 dBFS) into a quiet room's noise (-70 dBFS), at once or after 300 ms
// of digital zero. The room is no speech from its first frame.
TEST(SpeechDetector, AQuietRoomAfterSpeechIsNotSpeech) {
    const auto speech = spoken("Please remember to send the report before the meeting.");
    if (speech.size() < 16000) GTEST_SKIP() << "espeak-ng and sox are needed to make speech";
    const struct {
        const char* name;
        int colour;  // -1: the speech over a quiet input's self-noise
        double dbfs;
        bool zero_first;
    } cases[] = {
        {"clean speech, then the room", -1, -90, false},
        {"clean speech, digital zero, then the room", -1, -90, true},
        {"speech in pink noise at -45 dBFS, then the room", 1, -45, false},
        {"speech in pink noise at -60 dBFS, then the room", 1, -60, false},
        {"speech in brown noise at -45 dBFS, then the room", 2, -45, false},
        {"speech in brown noise at -60 dBFS, then the room", 2, -60, false},
        {"speech in brown noise at -60 dBFS, digital zero, then the room", 2, -60, true},
        {"speech in pink noise at -55 dBFS, digital zero, then the room", 1, -55, true},
    };
    unsigned seed = 70;
    for (const auto& c : cases) {
        std::vector<double> x(8000, 0.0);
        x.insert(x.end(), speech.begin(), speech.end());
        x.resize(x.size() + 1600, 0.0);  // the gate closes 100 ms after the last word
        double peak = 1e-9;
        for (double v : x) peak = std::max(peak, std::abs(v));
        for (double& v : x) v *= std::pow(10.0, -12.0 / 20.0) / peak;
        const auto under = noise(x.size(), c.colour < 0 ? 0 : c.colour, c.dbfs, ++seed);
        for (std::size_t i = 0; i < x.size(); ++i) x[i] += under[i];
        const std::size_t switched = x.size() / kVadFrameSamples;
        if (c.zero_first) x.resize(x.size() + 4800, 0.0);
        const auto room = noise(16000 * 3, 0, -70.0, ++seed);
        x.insert(x.end(), room.begin(), room.end());
        const auto p = weighed(to_samples(x));
        std::size_t heard = 0;
        for (std::size_t f = switched; f < p.size(); ++f) heard += p[f] >= 0.5f;
        EXPECT_EQ(heard, 0u) << c.name;
    }
}

// A fan or a noisy line switched on after a quiet room, running 1.5 s before
// anyone speaks: the noise is no speech, and the words after it are.
TEST(SpeechDetector, ANoiseThatStartsBeforeTheFirstWordIsNotSpeech) {
    const auto speech =
        spoken("Seven silver fish swam slowly past the ship, so she followed them.");
    if (speech.size() < 16000) GTEST_SKIP() << "espeak-ng and sox are needed to make speech";
    const auto power = frame_powers(speech);
    const double loudest = *std::max_element(power.begin(), power.end());
    unsigned seed = 90;
    std::size_t noise_frames = 0, noise_heard = 0;
    for (const int colour : {0, 1, 2})
        for (const double room_dbfs : {-80.0, -70.0})
            for (const double snr : {10.0, 20.0}) {
                const std::size_t room_n = 16000, lead = 24000;
                std::vector<double> s(lead, 0.0);
                s.insert(s.end(), speech.begin(), speech.end());
                s.resize(s.size() + 8000, 0.0);
                double peak = 1e-9, speech_power = 0;
                for (double v : s) peak = std::max(peak, std::abs(v));
                for (double& v : s) v *= std::pow(10.0, -15.0 / 20.0) / peak;
                for (std::size_t i = lead; i < lead + speech.size(); ++i)
                    speech_power += s[i] * s[i];
                speech_power /= double(speech.size());
                const auto bed =
                    noise(s.size(), colour, 10 * std::log10(speech_power) - snr, ++seed);
                auto x = noise(room_n, 0, room_dbfs, ++seed);
                for (std::size_t i = 0; i < s.size(); ++i) x.push_back(s[i] + bed[i]);
                const auto p = weighed(to_samples(x));
                const std::size_t from = room_n / 256, to = (room_n + lead) / 256 - 1;
                std::size_t heard = 0;
                for (std::size_t f = from; f < to; ++f) heard += p[f] >= 0.5f;
                EXPECT_LE(heard, 2u) << "colour " << colour << ", room " << room_dbfs << " dBFS, "
                                     << snr << " dB under the speech";
                noise_heard += heard, noise_frames += to - from;
                // The words themselves: their frames within 20 dB of the loudest.
                std::size_t loud = 0, hits = 0;
                for (std::size_t f = 0; f < power.size(); ++f)
                    if (power[f] > loudest * 0.01)
                        ++loud, hits += p[(room_n + lead) / 256 + f + 1] >= 0.5f;
                EXPECT_GT(double(hits) / double(loud), 0.8) << "colour " << colour;
            }
    EXPECT_LE(double(noise_heard) / double(noise_frames), 0.01)
        << noise_heard << " of " << noise_frames;
}

// A plucked string (Karplus-Strong: a burst of noise ringing down in a delay
// line at the note's period).
std::vector<double> plucked(std::size_t n, double f0, double damping, double every_s,
                            unsigned seed) {
    std::mt19937 rng(seed);
    std::normal_distribution<double> d(0.0, 1.0);
    std::vector<double> x(n, 0.0);
    const std::size_t period = std::size_t(16000.0 / f0), step = std::size_t(every_s * 16000);
    for (std::size_t at = 0; at < n; at += step) {
        std::vector<double> line(period);
        for (auto& v : line) v = d(rng);
        for (std::size_t i = 0; at + i < n && i < step; ++i) {
            const std::size_t k = i % period;
            x[at + i] = line[k];
            line[k] = damping * 0.5 * (line[k] + line[(k + 1) % period]);
        }
    }
    return x;
}

// Tones, chords, chimes and plucked strings over a quiet room, from their
// first frame: under one frame in ten reaches the opening level.
TEST(SpeechDetector, FirstFramesOfTonesChordsChimesAndPlucksAreNotSpeech) {
    const std::size_t n = 16000 * 3;
    std::vector<Partial> chord, chime;
    for (double f : {196.0, 246.9, 293.7})
        for (int h = 1; h <= 5; ++h) chord.push_back({0, f * h, 1.0 / h, 1.5});
    for (double at = 0; at < 3; at += 1.0)
        for (int h = 0; h < 5; ++h)
            chime.push_back({at, 880.0 * std::array{1.0, 2.0, 2.4, 3.0, 4.5}[std::size_t(h)],
                             std::pow(0.6, h), 4.0 + 2.0 * h});
    const struct {
        const char* name;
        std::vector<double> sound;
    } cases[] = {
        {"a tone of three harmonics", sines(n, {{311, 1.0}, {622, 0.5}, {933, 0.3}})},
        {"a ringing chord", struck(n, chord, 7)},
        {"a bell-like chime each second", struck(n, chime, 8)},
        {"a low string plucked every 700 ms", plucked(n, 110.0, 0.996, 0.7, 9)},
        {"a high string plucked every 400 ms", plucked(n, 392.0, 0.994, 0.4, 10)},
    };
    unsigned seed = 110;
    for (const auto& c : cases)
        for (const double quiet_s : {0.0, 0.8}) {
            std::vector<double> x(std::size_t(quiet_s * 16000), 0.0);
            x.insert(x.end(), c.sound.begin(), c.sound.end());
            Samples s = to_pcm(x, -20.0);
            const Samples room = to_pcm(white(s.size(), ++seed), -75.0);
            for (std::size_t i = 0; i < s.size(); ++i)
                s[i] = static_cast<std::int16_t>(std::clamp(int(s[i]) + room[i], -32768, 32767));
            const auto p = weighed(s);
            EXPECT_LT(share_at_least(p, std::size_t(quiet_s * 16000) / 256, 0.5f), 0.1)
                << c.name << (quiet_s > 0 ? ", after a quiet room" : ", from the first sample");
        }
}

// Signals that switch on with no fade: plain beeps (a sine, or a note of
// three harmonics, cut on and off at whatever phase it stands) and two-tone
// notification chimes, loud and quiet, over a quiet room or over a room's
// rumble 30 dB under them. The frame holding each start and the five after
// it are where a sudden start looks like a voice's; at most one in ten of
// them reaches the opening level, and none opens a segment.
TEST(SpeechDetector, FirstFramesOfBeepsAndChimesThatStartSuddenlyAreNotSpeech) {
    const auto play = [](const std::vector<Note>& notes, unsigned seed) {
        return play_notes(notes, seed, 32000);  // 2 s
    };
    const struct {
        const char* name;
        std::vector<Note> notes;
    } sounds[] = {
        {"a 1 kHz beep, three times",
         {{1000, 1, 0.31, 0.2, 0}, {1000, 1, 0.84, 0.2, 0}, {1000, 1, 1.37, 0.2, 0}}},
        {"a 440 Hz beep held", {{440, 1, 0.52, 1.0, 0}}},
        {"a 2.5 kHz beep, short", {{2500, 1, 0.41, 0.08, 0}, {2500, 1, 1.13, 0.08, 0}}},
        {"a 700 Hz beep, twice", {{700, 1, 0.27, 0.3, 0}, {700, 1, 1.06, 0.3, 0}}},
        {"a 350 Hz note of three harmonics, twice",
         {{350, 3, 0.45, 0.4, 0}, {350, 3, 1.21, 0.4, 0}}},
        {"a chime falling a third", {{880, 1, 0.3, 1.5, 3}, {698.5, 1, 0.45, 1.3, 3}}},
        {"a chime rising a fifth, held", {{523.3, 1, 0.5, 0.15, 0}, {784, 1, 0.65, 0.6, 0}}},
        {"a chime of two low notes", {{392, 3, 0.2, 0.3, 6}, {523.3, 3, 0.5, 0.8, 6}}},
        {"a chime of two high notes", {{1174.7, 3, 0.33, 0.12, 4}, {880, 3, 0.45, 1.0, 4}}},
        {"a chime an octave up", {{659.3, 2, 0.38, 0.2, 0}, {1318.5, 2, 0.58, 0.7, 5}}},
    };
    std::size_t hits = 0, frames = 0;
    std::string where;
    unsigned seed = 300;
    for (const auto& sound : sounds)
        for (const double peak_dbfs : {-15.0, -40.0})
            for (const bool rumble : {false, true}) {
                ++seed;
                Samples s = to_pcm(play(sound.notes, seed), peak_dbfs);
                const auto room =
                    noise(s.size(), rumble ? 2 : 0, rumble ? peak_dbfs - 30 : -75, seed);
                for (std::size_t i = 0; i < s.size(); ++i)
                    s[i] = static_cast<std::int16_t>(
                        std::clamp(s[i] + std::lround(room[i] * 32768.0), -32768L, 32767L));
                const auto p = rate_fresh(s);
                std::size_t here = 0;
                for (const auto& n : sound.notes) {
                    const std::size_t first = std::size_t(n.start_s * 16000) / 256;
                    for (std::size_t f = first; f < first + 6; ++f) here += p[f] >= 0.5f;
                    frames += 6;
                }
                hits += here;
                const std::string name = std::string(sound.name) + " at " +
                                         std::to_string(int(peak_dbfs)) + " dBFS" +
                                         (rumble ? " over a rumble" : " over a quiet room");
                EXPECT_EQ(segments(s), 0u) << name;
                if (here > 0) where += "; " + name + ": " + std::to_string(here);
            }
    EXPECT_LE(double(hits), 0.1 * double(frames))
        << hits << " of " << frames << " first frames at 0.5" << where;
}

// The switch-on rule's measure (sinusoids.h) where it found few or none:
// beeps and chime notes over a pink or brown room's noise 20 dB under their
// peak (the predictor's gain stops at their own SNR there; what it leaves
// is the room's), and a chime's second note struck while the first still
// rings (no step to find: the first is followed). Of their first six
// frames, nearly half and one in six are found (a third and none were); of
// a voice's that starts as suddenly over the same rooms or over a quiet one
// (-15 to -55 dBFS over -75 dBFS), a frame or two of 864 at most.
TEST(SwitchOn, FindsAFewSinusoidsOverARoomsNoiseAndANoteStruckOverTheLast) {
    const auto play = [](const std::vector<Note>& notes, unsigned seed) {
        return play_notes(notes, seed, 24000);  // 1.5 s
    };
    // The frames of each start (the frame holding it and the five after it)
    // that the rule finds a few sinusoids.
    const auto found = [](const Samples& s, const std::vector<double>& starts_s) {
        SwitchOn rule;
        std::vector<bool> judged;
        for (std::size_t at = 0; at + kVadFrameSamples <= s.size(); at += kVadFrameSamples)
            judged.push_back(rule.next(
                std::span<const std::int16_t, kVadFrameSamples>(s.data() + at, kVadFrameSamples)));
        std::size_t n = 0;
        for (double start : starts_s) {
            const std::size_t first = std::size_t(start * 16000) / 256;
            for (std::size_t f = first; f < first + 6 && f < judged.size(); ++f) n += judged[f];
        }
        return n;
    };
    const auto over = [](Samples s, const std::vector<double>& room) {
        for (std::size_t i = 0; i < s.size(); ++i)
            s[i] = static_cast<std::int16_t>(
                std::clamp(s[i] + std::lround(room[i] * 32768.0), -32768L, 32767L));
        return s;
    };
    const struct {
        const char* name;
        std::vector<Note> notes;
    } sounds[] = {
        {"a 1 kHz beep", {{1000, 1, 0.31, 0.3, 0}}},
        {"a 440 Hz beep", {{440, 1, 0.52, 0.6, 0}}},
        {"a 2.5 kHz beep", {{2500, 1, 0.41, 0.2, 0}}},
        {"a 350 Hz note of three harmonics", {{350, 3, 0.45, 0.4, 0}}},
        {"a chime rising a fifth", {{523.3, 1, 0.5, 0.15, 0}, {784, 1, 0.65, 0.6, 0}}},
        {"a chime of two high notes", {{1174.7, 3, 0.33, 0.12, 4}, {880, 3, 0.45, 1.0, 4}}},
    };
    std::size_t hits = 0, frames = 0;
    unsigned seed = 500;
    for (const auto& sound : sounds)
        for (const int colour : {1, 2})
            for (const double peak_dbfs : {-15.0, -35.0}) {
                ++seed;
                const auto x = play(sound.notes, seed);
                std::vector<double> starts;
                for (const auto& n : sound.notes) starts.push_back(n.start_s);
                const std::size_t n =
                    found(over(to_pcm(x, peak_dbfs), noise(x.size(), colour, peak_dbfs - 20, seed)),
                          starts);
                hits += n;
                frames += 6 * starts.size();
            }
    EXPECT_GE(double(hits), 0.45 * double(frames)) << hits << " of " << frames;
    // A chime's second note struck while the first rings on, over a quiet room.
    std::size_t second = 0, second_frames = 0;
    const struct {
        const char* name;
        std::vector<Note> notes;
    } rung[] = {
        {"a chime falling a third", {{880, 1, 0.3, 1.2, 3}, {698.5, 1, 0.45, 1.0, 3}}},
        {"a chime rising a fourth", {{659.3, 1, 0.3, 1.2, 2}, {880, 1, 0.5, 0.9, 2}}},
        {"a bell chime an octave down", {{1046.5, 2, 0.3, 1.2, 4}, {523.3, 2, 0.42, 1.0, 4}}},
    };
    for (const auto& sound : rung)
        for (const double peak_dbfs : {-15.0, -35.0}) {
            ++seed;
            const auto x = play(sound.notes, seed);
            const std::size_t n = found(over(to_pcm(x, peak_dbfs), noise(x.size(), 0, -75, seed)),
                                        {sound.notes[1].start_s});
            second += n;
            second_frames += 6;
        }
    // Voices that start as suddenly, over the same rooms and a quiet one.
    std::size_t voiced = 0;
    for (const auto& v : {std::array<double, 3>{120, 700, 1200},
                          {220, 300, 2300},
                          {90, 350, 800},
                          {180, 500, 1500}})
        for (const int colour : {0, 1, 2})
            for (const double peak_dbfs : {-15.0, -35.0, -45.0, -55.0}) {
                ++seed;
                std::vector<double> x(24000, 0.0);
                const auto voice = vowel(v[0], v[1], v[2], 16000);
                std::copy(voice.begin(), voice.end(), x.begin() + 4800);
                const std::size_t n =
                    found(over(to_pcm(x, peak_dbfs),
                               noise(x.size(), colour, colour == 0 ? -75 : peak_dbfs - 20, seed)),
                          {0.3, 0.4, 0.5});
                EXPECT_LE(n, 1u) << "a vowel at " << v[0] << " Hz, " << peak_dbfs << " dBFS, room "
                                 << colour;
                voiced += n;
            }
    EXPECT_GE(6 * second, second_frames) << second << " of " << second_frames;
    EXPECT_LE(voiced, 2u);
}

TEST(SpeechDetectorFeatures, PeakinessOfTheStepsTellsPulsesFromTonesAtAnyLevel) {
    const std::size_t n = 256 * 12;
    std::vector<double> pulses(n, 0.0);
    for (std::size_t i = 0; i < n; i += 160) pulses[i] = 1.0;  // 100 Hz clicks
    const struct {
        const char* name;
        std::vector<double> x;
        float low, high;
    } cases[] = {
        {"a 440 Hz sine", sines(n, {{440, 1}}), -0.8f, -0.6f},
        {"white noise", white(n, 31), -0.2f, 0.2f},
        {"a glottal pulse train through formants", vowel(100, 400, 900, n), 0.35f, 2.5f},
        {"bare 100 Hz pulses", pulses, 2.4f, 2.5f},
    };
    for (const auto& c : cases)
        for (const double level : {-10.0, -45.0}) {
            FeatureExtractor features;
            const Samples s = to_pcm(c.x, level);
            for (std::size_t f = 0; f + 1 < n / 256; ++f) {
                const float v = features
                                    .next(std::span<const std::int16_t, kVadFrameSamples>(
                                        s.data() + f * 256, kVadFrameSamples))
                                    .values[kVadPeakinessFeature];
                if (f < 2) continue;  // the first frames see the step up from nothing
                EXPECT_GE(v, c.low) << c.name << " at " << level << " dBFS, frame " << f;
                EXPECT_LE(v, c.high) << c.name << " at " << level << " dBFS, frame " << f;
            }
        }
    // Digital silence has no steps: neutral, not peaky.
    FeatureExtractor silent;
    const Samples zero(256, 0);
    EXPECT_EQ(silent.next(std::span<const std::int16_t, kVadFrameSamples>(zero.data(), 256))
                  .values[kVadPeakinessFeature],
              0.0f);
}

// The fine flux: a beep or a held chord repeats itself to the bin, a voice's
// harmonics slide (its pitch and loudness never hold still), noise is new
// every frame; whatever the level. Its average follows it.
TEST(SpeechDetectorFeatures, FineFluxTellsAVoiceFromAToneHeldAsSteadily) {
    const std::size_t n = 256 * 40;
    const struct {
        const char* name;
        std::vector<double> x;
        float low, high;
    } cases[] = {
        {"a 440 Hz sine", sines(n, {{440, 1}}), 0.0f, 0.02f},
        {"a chord of three harmonic notes",
         sines(n, {{261.6, 1}, {523.2, 0.5}, {329.6, 1}, {659.2, 0.5}, {392, 1}, {784, 0.5}}), 0.0f,
         0.02f},
        {"a held vowel with a voice's jitter", vowel(120, 700, 1200, n), 0.03f, 0.3f},
        {"white noise", white(n, 37), 0.2f, 0.5f},
    };
    for (const auto& c : cases)
        for (const double level : {-10.0, -45.0}) {
            FeatureExtractor features;
            const Samples s = to_pcm(c.x, level);
            std::vector<float> flux, average;
            for (std::size_t f = 0; f + 1 < n / 256; ++f) {
                const auto v = features.next(std::span<const std::int16_t, kVadFrameSamples>(
                    s.data() + f * 256, kVadFrameSamples));
                if (f < 8) continue;  // the first frames see the rise from nothing
                flux.push_back(v.fine_flux);
                average.push_back(v.fine_flux_average);
            }
            for (auto* v : {&flux, &average}) {
                std::sort(v->begin(), v->end());
                const float median = (*v)[v->size() / 2];
                EXPECT_GE(median, c.low) << c.name << " at " << level << " dBFS";
                EXPECT_LE(median, c.high) << c.name << " at " << level << " dBFS";
            }
        }
    // The first frame rises from nothing: everything moved.
    FeatureExtractor first;
    const Samples tone = to_pcm(sines(256, {{440, 1}}), -20.0);
    EXPECT_FLOAT_EQ(
        first.next(std::span<const std::int16_t, kVadFrameSamples>(tone.data(), 256)).fine_flux,
        1.0f);
}

// The held-spectrum flux: a chord whose partials beat, or that rings down,
// stays where it was apart from its level (low); a voice's pitch and formants
// move (higher); noise is new every frame (high). Whatever the level.
TEST(SpeechDetectorFeatures, HeldSpectrumFluxTellsAChordThatBeatsOrRingsFromAVoice) {
    const std::size_t n = 256 * 60;
    const auto note = [](int semitones) { return 220.0 * std::pow(2.0, semitones / 12.0); };
    const struct {
        const char* name;
        std::vector<double> x;
        float low, high;
    } cases[] = {
        {"a chord whose partials beat", played(n, {{note(3), note(7), note(10)}}, 10.0, 5, 0.0, 11),
         0.0f, 0.09f},
        {"a chord ringing down", played(n, {{note(0), note(4), note(7)}}, 10.0, 4, 3.0, 12), 0.0f,
         0.09f},
        {"a held vowel with a voice's jitter and vibrato", vowel(150, 500, 1500, n), 0.12f, 0.5f},
        {"white noise", white(n, 13), 0.15f, 0.6f},
    };
    for (const auto& c : cases)
        for (const double level : {-10.0, -45.0}) {
            FeatureExtractor features;
            const Samples s = to_pcm(c.x, level);
            std::vector<float> held;
            for (std::size_t f = 0; f + 1 < n / 256; ++f) {
                const auto v = features.next(std::span<const std::int16_t, kVadFrameSamples>(
                    s.data() + f * 256, kVadFrameSamples));
                if (f < 16) continue;  // the running spectrum settles
                held.push_back(v.held_spectrum_flux);
            }
            std::sort(held.begin(), held.end());
            EXPECT_GE(held[held.size() / 2], c.low) << c.name << " at " << level << " dBFS";
            EXPECT_LE(held[held.size() / 2], c.high) << c.name << " at " << level << " dBFS";
        }
}

}  // namespace
}  // namespace quillmorne::vad
