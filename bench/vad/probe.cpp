// Prints what the detector sees in the first frames of sounds that start at
// the stream's first sample: held vowels against tones, chords, beeps and
// the other onset classes. A diagnostic for training: vad_probe [FRAMES].
// vad_probe sudden [COUNT [v]] rates the first frames of beeps and chimes that
// switch on with no fade (tuning split); vad_probe why [COUNT [SEED [v]]]
// splits the same share by the sound's SNR over its room and whether the
// note before still sounds; vad_probe held [clean] [v] counts the speech
// frames of the tuning split (in noise, or clean) the switch-on rule holds
// (VAD_CACHE as bench_vad's); vad_probe errors tuning|locked places the
// detector's own errors on a split's speech clips by their distance to the
// nearest change of label; vad_probe speed [SECONDS] times the detector
// alone on one core instead, beside the plain level detector as an anchor.
#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <map>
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
    if (argc > 1 && std::string(argv[1]) == "held") {
        // Speech frames of the tuning split the switch-on rule holds, in
        // noise or (vad_probe held clean [v]) clean; VAD_CACHE as bench_vad's.
        const bool clean = argc > 2 && std::string(argv[2]) == "clean";
        const bool verbose = argc > 3 || (argc > 2 && !clean);
        const char* cache = std::getenv("VAD_CACHE");
        const auto clips = vb::cached_corpus({vb::Split::eval, 1}, cache ? cache : "", std::cerr);
        std::size_t held = 0, speech = 0, held_speech_hi = 0;
        for (const auto& c : clips) {
            if (c.kind != "speech" || (c.background == "none") != clean) continue;
            vad::SwitchOn sw;
            auto det = vad::make_speech_detector(model, vad::SoundCheck::on,
                                                 vad::kAllVadRules & ~vad::kRuleSwitchOn);
            for (std::size_t f = 0; (f + 1) * 256 <= c.samples.size(); ++f) {
                std::span<const std::int16_t, vad::kVadFrameSamples> frame(
                    c.samples.data() + f * 256, 256);
                const bool h = sw.next(frame);
                const float p = det->speech_probability(frame);
                if (f < c.labels.size() && c.labels[f]) {
                    ++speech;
                    held += h;
                    if (h && p >= 0.5f) {
                        ++held_speech_hi;
                        if (verbose)
                            std::printf("  %s %s frame %zu: gain %.1f, %zu frames since, p %.2f\n",
                                        c.background.c_str(), c.sources.substr(0, 40).c_str(), f,
                                        sw.last_gain_db(), sw.frames_since(), p);
                    }
                }
            }
        }
        std::printf("%s speech frames %zu, held %zu, of them read 0.5 without the rule %zu\n",
                    clean ? "clean" : "noisy", speech, held, held_speech_hi);
        return 0;
    }
    if (argc > 1 && std::string(argv[1]) == "errors") {
        // Where the detector's own errors on a split's speech clips lie: the
        // frames said (or missed) by their distance to the nearest frame
        // labelled the other way; vad_probe errors tuning|locked (VAD_CACHE,
        // VAD_SEED as bench_vad's).
        const bool locked = argc > 2 && std::string(argv[2]) == "locked";
        const char* cache = std::getenv("VAD_CACHE");
        const char* seed_text = std::getenv("VAD_SEED");
        const auto clips = vb::cached_corpus({locked ? vb::Split::locked : vb::Split::eval,
                                              seed_text ? unsigned(std::stoul(seed_text)) : 1},
                                             cache ? cache : "", std::cerr);
        const std::size_t edges[] = {1, 2, 3, 5, 10, 25};
        std::array<std::size_t, 7> fp{}, fn{};
        // Per background: said and missed over 10 frames from the other
        // label; frames; true, said wrongly, missed.
        std::map<std::string, std::array<std::size_t, 6>> far;
        std::size_t tp = 0;
        for (const auto& c : clips) {
            if (c.kind != "speech") continue;
            auto det = vad::make_speech_detector(model);
            const std::size_t n = std::min(c.labels.size(), c.samples.size() / 256);
            far[c.background][2] += n;
            for (std::size_t f = 0; f < n; ++f) {
                const bool said =
                    det->speech_probability(std::span<const std::int16_t, vad::kVadFrameSamples>(
                        c.samples.data() + f * 256, 256)) >= 0.5f;
                const bool is = c.labels[f] != 0;
                auto& bg = far[c.background];
                bg[3] += said && is, bg[4] += said && !is, bg[5] += !said && is;
                if (said == is) {
                    tp += said;
                    continue;
                }
                std::size_t d = 1;
                while (d < 26 && !((f >= d && (c.labels[f - d] != 0) != is) ||
                                   (f + d < n && (c.labels[f + d] != 0) != is)))
                    ++d;
                std::size_t b = 0;
                while (b < 6 && d > edges[b]) ++b;
                (said ? fp : fn)[b]++;
                if (b >= 5) far[c.background][said ? 0 : 1]++;
            }
        }
        std::size_t all_fp = 0, all_fn = 0;
        for (std::size_t b = 0; b < 7; ++b) all_fp += fp[b], all_fn += fn[b];
        std::printf("true %zu, said wrongly %zu, missed %zu; F1 %.3f\n", tp, all_fp, all_fn,
                    2.0 * double(tp) / double(2 * tp + all_fp + all_fn));
        const char* names[] = {"1", "2", "3", "4-5", "6-10", "11-25", ">25"};
        for (std::size_t b = 0; b < 7; ++b)
            std::printf("  %5s frames from the other label: said %6zu, missed %6zu\n", names[b],
                        fp[b], fn[b]);
        std::size_t near_fp = fp[0] + fp[1], near_fn = fn[0] + fn[1];
        for (const auto& [background, counts] : far)
            std::printf(
                "  %-14s F1 %.3f; over 10 frames from the other label: said %6zu, missed "
                "%6zu of %zu frames\n",
                background.c_str(),
                2.0 * double(counts[3]) / double(2 * counts[3] + counts[4] + counts[5]), counts[0],
                counts[1], counts[2]);
        std::printf("F1 not counting errors within 2 frames of a label change: %.3f\n",
                    2.0 * double(tp) / double(2 * tp + all_fp - near_fp + all_fn - near_fn));
        return 0;
    }
    if (argc > 1 && std::string(argv[1]) == "why") {
        // The first frames of the sudden clips at 0.5, by the sound's SNR
        // over the room (the frame after its start against the room's mean)
        // and whether the sound before it is within 6 dB ("ringing"): the
        // starts with any frame at 0.5 are printed with v.
        const std::size_t count = argc > 2 ? std::stoul(argv[2]) : 300;
        const unsigned seed = argc > 3 ? unsigned(std::stoul(argv[3])) : 1;
        const bool verbose = argc > 4;
        for (const auto& kind : vb::sudden_classes()) {
            std::map<std::string, std::pair<std::size_t, std::size_t>> by;  // hits, frames
            std::size_t hits = 0, all = 0;
            for (const auto& c : vb::sudden_onset_clips(vb::Split::eval, seed, count)) {
                if (c.kind != kind) continue;
                auto det = vad::make_speech_detector(model);
                std::vector<float> p, gains;
                std::vector<std::size_t> since;
                vad::SwitchOn switch_on;
                for (std::size_t at = 0; at + 256 <= c.samples.size(); at += 256) {
                    std::span<const std::int16_t, vad::kVadFrameSamples> frame(
                        c.samples.data() + at, 256);
                    p.push_back(det->speech_probability(frame));
                    switch_on.next(frame);
                    gains.push_back(switch_on.last_gain_db());
                    since.push_back(switch_on.frames_since());
                }
                auto power = [&](const std::vector<std::int16_t>& v, std::size_t a, std::size_t b) {
                    double s = 0;
                    for (std::size_t i = a; i < b && i < v.size(); ++i) s += double(v[i]) * v[i];
                    return 10 * std::log10(s / double(std::max<std::size_t>(1, b - a)) + 1e-3);
                };
                for (std::size_t first : c.sudden_frames) {
                    // the exact start: first nonzero change of the sound in the frame
                    std::size_t start = first * 256;
                    const double before = power(c.sound, start >= 256 ? start - 256 : 0, start);
                    const double after = power(c.sound, start + 256, start + 512);
                    const double room = power(
                        [&] {
                            std::vector<std::int16_t> r(c.samples.size());
                            for (std::size_t i = 0; i < r.size(); ++i)
                                r[i] = std::int16_t(c.samples[i] - c.sound[i]);
                            return r;
                        }(),
                        0, c.samples.size());
                    std::string cat;
                    const double snr = after - room;
                    cat += snr < 10   ? "snr<10"
                           : snr < 15 ? "snr10-15"
                           : snr < 20 ? "snr15-20"
                           : snr < 25 ? "snr20-25"
                           : snr < 35 ? "snr25-35"
                                      : "clean";
                    if (before > after - 6) cat += "+ringing";
                    std::size_t h = 0;
                    for (std::size_t f = first; f < first + vb::kSuddenFirstFrames && f < p.size();
                         ++f)
                        h += p[f] >= 0.5f;
                    hits += h, all += vb::kSuddenFirstFrames;
                    by[cat].first += h, by[cat].second += vb::kSuddenFirstFrames;
                    if (verbose && h) {
                        std::printf("%-7s at %3zu snr %.0f before %.0f after %.0f:", kind.c_str(),
                                    first, after - room, before, after);
                        for (std::size_t f = first;
                             f < first + vb::kSuddenFirstFrames && f < p.size(); ++f)
                            std::printf(" %.2f(g%.0f s%zu)", p[f], gains[f], since[f]);
                        std::printf("\n");
                    }
                }
            }
            std::printf("%s: %zu of %zu (%.1f%%)\n", kind.c_str(), hits, all,
                        100.0 * double(hits) / double(std::max<std::size_t>(all, 1)));
            for (const auto& [cat, hv] : by)
                std::printf("  %-16s %4zu of %5zu (%.1f%% of its own; %.1f points)\n", cat.c_str(),
                            hv.first, hv.second, 100.0 * double(hv.first) / double(hv.second),
                            100.0 * double(hv.first) / double(all));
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
