// Prints what the detector sees in the first frames of sounds that start at
// the stream's first sample: held vowels against tones, chords, beeps and
// the other onset classes. A diagnostic for training: vad_probe [FRAMES].
// vad_probe sudden [COUNT [v]] rates the first frames of beeps and chimes that
// switch on with no fade (tuning split); vad_probe speed [SECONDS] times the
// detector alone on one core instead,
// beside the plain level detector as an anchor.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <numbers>
#include <string>
#include <vector>

#include "corpus.h"
#include "vad/sinusoids.h"
#include "vad/speech_detector.h"

namespace vb = quillmorne::vad::bench;
namespace vad = quillmorne::vad;

namespace {

double seconds_to_rate(vad::VoiceActivityDetector& d, const std::vector<std::int16_t>& s) {
    const auto start = std::chrono::steady_clock::now();
    float sum = 0;
    for (std::size_t at = 0; at + 256 <= s.size(); at += 256)
        sum += d.speech_probability(
            std::span<const std::int16_t, vad::kVadFrameSamples>(s.data() + at, 256));
    const double spent =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (sum < 0) std::printf("?");  // keeps the work
    return spent;
}

int speed(double audio_seconds, const vad::SpeechModel& model) {
    // Held vowels between stretches of a quiet room, as a meeting track has.
    std::vector<std::int16_t> s;
    const auto room = vb::onset_clips(vb::Split::eval, 1, 1);
    while (double(s.size()) < audio_seconds * 16000) {
        const auto v = vb::test_vowel(90 + double(s.size() % 7) * 20, 500, 1500, 16000, 8000);
        s.insert(s.end(), v.begin(), v.end());
        for (const auto& c : room) s.insert(s.end(), c.samples.begin(), c.samples.end());
    }
    auto ours = vad::make_speech_detector(model);
    auto energy = vad::make_energy_detector();
    const double a = seconds_to_rate(*ours, s), b = seconds_to_rate(*energy, s);
    const double audio = double(s.size()) / 16000.0;
    std::printf("detector %.0fx real time (%.2f us per frame); level detector %.0fx\n", audio / a,
                1e6 * a / double(s.size() / 256), audio / b);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    std::optional<vb::LoadedWeights> w;
    if (const char* path = std::getenv("VAD_WEIGHTS")) w = vb::load_weights(path);
    const auto model =
        w ? vad::SpeechModel{w->mean, w->scale, w->w1, w->b1, w->w2, w->b2, w->w3, w->b3}
          : vad::shipped_speech_model();
    if (argc > 1 && std::string(argv[1]) == "speed")
        return speed(argc > 2 ? std::stod(argv[2]) : 60.0, model);
    if (argc > 1 && std::string(argv[1]) == "sudden") {
        // Beeps and two-tone chimes that switch on with no fade (tuning
        // split): the detector's probability over the first frames of each
        // start, and the share of them at 0.5.
        const std::size_t count = argc > 2 ? std::stoul(argv[2]) : 60;
        const bool verbose = argc > 3;
        for (const auto& kind : vb::sudden_classes()) {
            std::size_t hits = 0, all = 0;
            for (const auto& c : vb::sudden_onset_clips(vb::Split::eval, 1, count)) {
                if (c.kind != kind) continue;
                auto det = vad::make_speech_detector(model);
                vad::FeatureExtractor fx;
                std::vector<float> p;
                std::vector<vad::FrameFeatures> feats;
                std::vector<float> gains;
                vad::SwitchOn switch_on;
                for (std::size_t at = 0; at + 256 <= c.samples.size(); at += 256) {
                    std::span<const std::int16_t, vad::kVadFrameSamples> frame(
                        c.samples.data() + at, 256);
                    p.push_back(det->speech_probability(frame));
                    feats.push_back(fx.next(frame));
                    switch_on.next(frame);
                    gains.push_back(switch_on.last_gain_db());
                }
                for (std::size_t first : c.sudden_frames) {
                    if (verbose) std::printf("%-7s at %3zu:", kind.c_str(), first);
                    for (std::size_t f = first; f < first + vb::kSuddenFirstFrames && f < p.size();
                         ++f) {
                        hits += p[f] >= 0.5f, ++all;
                        if (verbose)
                            std::printf(" %.2f(%.0fdB k%.1f s%.2f g%.0f)", p[f], feats[f].level_db,
                                        feats[f].values[vad::kVadPeakinessFeature],
                                        feats[f].values[vad::kVadStrongestBinsFeature], gains[f]);
                    }
                    if (verbose) std::printf("\n");
                }
            }
            std::printf("%s: %zu of %zu first frames at 0.5 (%.1f%%)\n", kind.c_str(), hits, all,
                        100.0 * double(hits) / double(std::max<std::size_t>(all, 1)));
        }
        return 0;
    }
    if (argc > 1 && std::string(argv[1]) == "flux") {
        // The fine flux of held vowels against the
        // sounds judged from their first frame, over the sound's first second.
        std::vector<std::pair<std::string, std::vector<std::int16_t>>> sounds = {
            {"vowel/a/120", vb::test_vowel(120, 750, 1200, 16000, 9000)},
            {"vowel/i/220", vb::test_vowel(220, 300, 2300, 16000, 6000)},
            {"vowel/u/90", vb::test_vowel(90, 350, 800, 16000, 12000)}};
        for (auto& c : vb::onset_clips(vb::Split::eval, 1, 12))
            sounds.push_back(
                {c.kind, {c.samples.begin() + long(c.onset_frame * 256), c.samples.end()}});
        for (const auto& [name, samples] : sounds) {
            vad::FeatureExtractor fx;
            std::vector<float> a, b, c;
            for (std::size_t f = 0; f < 63 && (f + 1) * 256 <= samples.size(); ++f) {
                const auto feats = fx.next(std::span<const std::int16_t, vad::kVadFrameSamples>(
                    samples.data() + f * 256, 256));
                if (f < 2) continue;
                a.push_back(feats.fine_flux);
                b.push_back(feats.fine_flux_average);
                c.push_back(feats.held_spectrum_flux);
            }
            std::sort(c.begin(), c.end());
            std::sort(a.begin(), a.end());
            std::sort(b.begin(), b.end());
            std::printf(
                "%-12s fine flux p10 %.3f median %.3f p90 %.3f; average median %.3f; held-spectrum "
                "flux min %.3f p10 %.3f median %.3f\n",
                name.c_str(), a[a.size() / 10], a[a.size() / 2], a[a.size() * 9 / 10],
                b[b.size() / 2], c[0], c[c.size() / 10], c[c.size() / 2]);
        }
        return 0;
    }
    const std::size_t frames = argc > 1 ? std::stoul(argv[1]) : 4;
    struct Sound {
        std::string name;
        std::vector<std::int16_t> samples;
    };
    std::vector<Sound> sounds = {{"vowel/a/120", vb::test_vowel(120, 750, 1200, 16000, 9000)},
                                 {"vowel/i/220", vb::test_vowel(220, 300, 2300, 16000, 6000)},
                                 {"vowel/u/90", vb::test_vowel(90, 350, 800, 16000, 12000)}};
    std::size_t n = 0;
    for (auto& c : vb::onset_clips(vb::Split::eval, 1, 12))
        if (c.onset_frame == 0 && n++ % 2 == 0) sounds.push_back({c.kind, c.samples});
    for (const auto& s : sounds) {
        vad::FeatureExtractor fx;
        auto det = vad::make_speech_detector(model);
        for (std::size_t f = 0; f < frames; ++f) {
            std::span<const std::int16_t, vad::kVadFrameSamples> frame(s.samples.data() + f * 256,
                                                                       256);
            const auto feats = fx.next(frame);
            const float p = det->speech_probability(frame);
            // Peakiness of the differenced window (this frame and the one before).
            double s2 = 0, s4 = 0;
            std::size_t m = 0;
            for (std::size_t i = f == 0 ? 1 : f * 256 - 255; i < (f + 1) * 256; ++i, ++m) {
                const double d = double(s.samples[i]) - s.samples[i - 1];
                s2 += d * d, s4 += d * d * d * d;
            }
            const double kurt = s2 > 0 ? double(m) * s4 / (s2 * s2) : 0;
            std::printf("%-12s %zu p=%.2f lvl=%5.1f kurt=%5.1f |", s.name.c_str(), f, p,
                        feats.level_db, kurt);
            for (std::size_t i = 16; i < vad::kVadFeatureCount; ++i) {
                if (i == 44) break;
                std::printf(" %5.2f", feats.values[i]);
            }
            std::printf("\n");
        }
    }
}
