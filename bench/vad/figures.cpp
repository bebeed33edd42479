// A few fixed figures of the detector on one split (bench_vad --figures
// SPLIT), and the check CI runs on them (bench_vad --gate FILE): each figure
// of the shipped detector against the value FILE states, failing when one
// falls past it by more than its margin. Models, rules and constants are
// chosen on the tuning split; the locked split is read once per candidate
// meant to ship (src/vad/model/README.md).
//
// The figures: frame precision / recall / F1 at 0.5 over the split's speech
// clips (clean and in noise), of the probability the meeting segmenter's
// thresholds weigh (the detector's, through the segmenter's hysteresis); F1 of the clean clips with
// their loudest sample at -20 dBFS and at -46 to -36 dBFS; the share of frames at 0.5 or more of
// tones, chords, chimes and plucked strings from their first frame; frames at
// 0.5 after speech once the input turns into a quiet room, and in a noise that
// starts after a quiet room and runs 1.5 s before the first word; the median
// time to the first frame at 0.5 after a word starts and to the first frame
// under 0.5 after it ends (clean clips); and the speed on one core.
//
// VAD_WEIGHTS=FILE rates other weights, VAD_RULES_OFF=MASK switches rules off
// (speech_detector.h), VAD_HYSTERESIS_OFF=MASK the segmenter's (segmenter.h;
// 3 leaves the detector's own probability), VAD_CACHE=FILE keeps the split's clips in FILE,
// VAD_SEED=N draws the split's material anew (seed 1 otherwise).

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "corpus.h"
#include "vad/speech_detector.h"
#include "weighed.h"

namespace vb = quillmorne::vad::bench;
namespace vad = quillmorne::vad;

namespace {

using Samples = std::vector<std::int16_t>;

std::vector<float> rate(vad::VoiceActivityDetector& d, const Samples& s) {
    std::vector<float> p;
    p.reserve(s.size() / vb::kFrame);
    for (std::size_t at = 0; at + vb::kFrame <= s.size(); at += vb::kFrame)
        p.push_back(d.speech_probability(
            std::span<const std::int16_t, vad::kVadFrameSamples>(s.data() + at, vb::kFrame)));
    return p;
}

struct Counts {
    double tp = 0, fp = 0, fn = 0;
    void add(const std::vector<float>& p, const std::vector<std::uint8_t>& labels) {
        for (std::size_t f = 0; f < std::min(p.size(), labels.size()); ++f) {
            const bool said = p[f] >= 0.5f, is = labels[f] != 0;
            tp += said && is;
            fp += said && !is;
            fn += !said && is;
        }
    }
    double precision() const { return tp / std::max(1.0, tp + fp); }
    double recall() const { return tp / std::max(1.0, tp + fn); }
    double f1() const {
        const double p = precision(), r = recall();
        return p + r > 0 ? 2 * p * r / (p + r) : 0;
    }
};

// The clip rescaled so its loudest sample peaks at `peak_dbfs`, over white
// self-noise at -90 dBFS.
Samples at_peak(const Samples& s, double peak_dbfs, unsigned seed) {
    int peak = 1;
    for (auto v : s) peak = std::max(peak, std::abs(int(v)));
    const double g = 32768.0 * std::pow(10.0, peak_dbfs / 20.0) / peak;
    std::mt19937 rng(seed);
    std::normal_distribution<double> hiss(0.0, 32768.0 * std::pow(10.0, -90.0 / 20.0));
    Samples out(s.size());
    for (std::size_t i = 0; i < s.size(); ++i)
        out[i] = static_cast<std::int16_t>(
            std::clamp(std::lround(s[i] * g + hiss(rng)), -32768L, 32767L));
    return out;
}

double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

struct Figure {
    std::string name;
    double value;
};

std::vector<Figure> measure(vb::Split split, unsigned seed, const std::vector<vb::Clip>& clips,
                            const vad::VoiceActivityFactory& make,
                            const vad::VoiceActivityFactory& make_own) {
    std::vector<Figure> out;
    Counts main, clean;
    double seconds = 0;
    std::size_t frames = 0;
    std::vector<double> onsets, ends;
    std::size_t missed_onsets = 0;
    for (const auto& c : clips) {
        if (c.kind != "speech") continue;
        auto d = make();
        const auto t0 = std::chrono::steady_clock::now();
        const auto p = rate(*d, c.samples);
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        frames += p.size();
        main.add(p, c.labels);
        if (c.background != "none") continue;
        clean.add(p, c.labels);
        // Onsets after 8 frames without speech, ends before 8 frames without.
        std::size_t quiet = 8;
        for (std::size_t f = 0; f < c.labels.size(); ++f) {
            if (c.labels[f] && quiet >= 8 && f > 0) {
                std::size_t k = 0;
                while (k < 20 && f + k < p.size() && p[f + k] < 0.5f) ++k;
                if (k == 20)
                    ++missed_onsets;
                else
                    onsets.push_back(double(k) * 16);
            }
            quiet = c.labels[f] ? 0 : quiet + 1;
            if (c.labels[f] && f + 8 < c.labels.size()) {
                bool end = true;
                for (std::size_t g = f + 1; g <= f + 8; ++g) end = end && !c.labels[g];
                if (end) {
                    std::size_t k = 0;
                    while (k < 60 && f + 1 + k < p.size() && p[f + 1 + k] >= 0.5f) ++k;
                    ends.push_back(double(k) * 16);
                }
            }
        }
    }
    out.push_back({"main_precision", main.precision()});
    out.push_back({"main_recall", main.recall()});
    out.push_back({"main_f1", main.f1()});
    out.push_back({"clean_f1", clean.f1()});

    // Quiet voices against the same clips loud.
    Counts loud, quiet;
    std::mt19937 rng(91);
    std::uniform_real_distribution<double> level(-46.0, -36.0);
    unsigned n = 0;
    for (const auto& c : clips) {
        if (c.kind != "speech" || c.background != "none") continue;
        auto d1 = make(), d2 = make();
        loud.add(rate(*d1, at_peak(c.samples, -20.0, ++n)), c.labels);
        quiet.add(rate(*d2, at_peak(c.samples, level(rng), ++n)), c.labels);
    }
    out.push_back({"loud_f1", loud.f1()});
    out.push_back({"quiet_f1", quiet.f1()});
    out.push_back({"quiet_under_loud_f1", loud.f1() - quiet.f1()});

    // Sounds from their first frame.
    const std::vector<std::string> kinds = {"tone", "chord", "notify", "pluck"};
    const auto sounds = vb::onset_clips(split, seed, 20, kinds);
    double worst = 0;
    for (const auto& kind : kinds) {
        double hits = 0, all = 0;
        for (const auto& c : sounds) {
            if (c.kind != kind) continue;
            auto d = make();
            const auto p = rate(*d, c.samples);
            for (std::size_t f = c.onset_frame; f < p.size(); ++f) hits += p[f] >= 0.5f, ++all;
        }
        const double share = 100 * hits / std::max(1.0, all);
        worst = std::max(worst, share);
        out.push_back({"first_frames_" + kind + "_pct", share});
    }
    out.push_back({"first_frames_worst_pct", worst});

    // Beeps and two-tone chimes that switch on with no fade: the frame
    // holding each start and the five after it, as the segmenter weighs them
    // and as the detector itself reads them.
    const auto sudden = vb::sudden_onset_clips(split, seed, 60);
    for (const auto& kind : vb::sudden_classes()) {
        double hits = 0, own_hits = 0, all = 0;
        for (const auto& c : sudden) {
            if (c.kind != kind) continue;
            auto d = make();
            auto own = make_own();
            const auto p = rate(*d, c.samples), q = rate(*own, c.samples);
            for (std::size_t first : c.sudden_frames)
                for (std::size_t f = first; f < first + vb::kSuddenFirstFrames && f < p.size(); ++f)
                    hits += p[f] >= 0.5f, own_hits += q[f] >= 0.5f, ++all;
        }
        out.push_back({"sudden_" + kind + "_first_pct", 100 * hits / std::max(1.0, all)});
        out.push_back({"sudden_" + kind + "_first_own_pct", 100 * own_hits / std::max(1.0, all)});
    }

    // A quiet room after speech; a noise before the first word.
    const auto transitions = vb::transition_clips(clips, split, seed, 80);
    std::vector<double> after_frames;
    double before_hits = 0, before_all = 0;
    for (const auto& c : transitions) {
        auto d = make();
        const auto p = rate(*d, c.samples);
        if (c.background == "room-after") {
            double hits = 0;
            for (std::size_t f = c.onset_frame; f < p.size(); ++f) hits += p[f] >= 0.5f;
            after_frames.push_back(hits);
        } else {
            std::size_t first = c.onset_frame;
            while (first < c.labels.size() && !c.labels[first]) ++first;
            for (std::size_t f = c.onset_frame; f < first; ++f)
                before_hits += p[f] >= 0.5f, ++before_all;
        }
    }
    double after_sum = 0, after_worst = 0;
    for (double v : after_frames) after_sum += v, after_worst = std::max(after_worst, v);
    out.push_back(
        {"room_after_frames_mean", after_sum / std::max<double>(1.0, double(after_frames.size()))});
    out.push_back({"room_after_frames_worst", after_worst});
    out.push_back({"noise_before_pct", 100 * before_hits / std::max(1.0, before_all)});

    out.push_back({"onset_median_ms", median(onsets)});
    out.push_back(
        {"onsets_missed_pct", 100 * double(missed_onsets) /
                                  std::max<double>(1.0, double(onsets.size() + missed_onsets))});
    out.push_back({"end_median_ms", median(ends)});
    out.push_back(
        {"speed_x_real_time", double(frames) * vb::kFrame / vb::kRate / std::max(seconds, 1e-9)});
    return out;
}

// Lines "NAME VALUE MARGIN min|max": the figure must stay at or over VALUE
// minus MARGIN (min), or at or under VALUE plus MARGIN (max).
struct Bound {
    double value = 0, margin = 0;
    bool at_least = true;
};

std::optional<std::map<std::string, Bound>> read_bounds(const std::string& path) {
    std::ifstream in(path);
    if (!in) return std::nullopt;
    std::map<std::string, Bound> bounds;
    for (std::string line; std::getline(in, line);) {
        if (line.empty() || line[0] == '#') continue;
        std::istringstream fields(line);
        std::string name, kind;
        Bound b;
        if (!(fields >> name >> b.value >> b.margin >> kind) || (kind != "min" && kind != "max"))
            return std::nullopt;
        b.at_least = kind == "min";
        bounds[name] = b;
    }
    return bounds;
}

}  // namespace

unsigned vb::hysteresis_rules() {
    unsigned rules = quillmorne::meeting::capture::SpeechHysteresis::kStrayFrame |
                     quillmorne::meeting::capture::SpeechHysteresis::kCarriedTail;
    if (const char* off = std::getenv("VAD_HYSTERESIS_OFF"))
        rules &= ~unsigned(std::stoul(off, nullptr, 0));
    return rules;
}

int figures_main(int argc, char** argv) {
    const std::string mode = argv[1];
    std::string split_name = mode == "--gate" ? "tuning" : (argc > 2 ? argv[2] : "tuning");
    std::optional<std::map<std::string, Bound>> bounds;
    if (mode == "--gate") {
        if (argc < 3) {
            std::cerr << "usage: bench_vad --gate FILE\n";
            return 2;
        }
        bounds = read_bounds(argv[2]);
        if (!bounds) {
            std::cerr << "cannot read the figures in " << argv[2] << "\n";
            return 2;
        }
    } else if (mode != "--figures" || (split_name != "tuning" && split_name != "locked")) {
        std::cerr << "usage: bench_vad --figures tuning|locked, or bench_vad --gate FILE\n";
        return 2;
    }
    const vb::Split split = split_name == "locked" ? vb::Split::locked : vb::Split::eval;
    const char* cache = std::getenv("VAD_CACHE");
    // Other draws of the same split (its noises, levels, mixes and sounds; CI
    // and the shipped figures use seed 1).
    const char* seed_text = std::getenv("VAD_SEED");
    const unsigned seed = seed_text ? unsigned(std::stoul(seed_text)) : 1;
    if (bounds && seed != 1) {
        std::cerr << "the shipped figures are of seed 1\n";
        return 2;
    }
    const auto clips = vb::cached_corpus({split, seed}, cache ? cache : "", std::cerr);
    if (clips.empty()) return 1;

    std::optional<vb::LoadedWeights> weights;
    if (const char* path = std::getenv("VAD_WEIGHTS")) {
        weights = vb::load_weights(path);
        if (!weights || weights->mean.size() != vad::kVadFeatureCount ||
            weights->w1.size() != vad::kVadFeatureCount * vad::kVadHidden1) {
            std::cerr << "cannot read the weights in " << path << "\n";
            return 1;
        }
    }
    const auto model =
        weights ? vad::SpeechModel{weights->mean, weights->scale, weights->w1, weights->b1,
                                   weights->w2,   weights->b2,    weights->w3, weights->b3}
                : vad::shipped_speech_model();
    unsigned rules = vad::kAllVadRules;
    if (const char* off = std::getenv("VAD_RULES_OFF"))
        rules &= ~unsigned(std::stoul(off, nullptr, 0));
    const vad::VoiceActivityFactory own = [&] {
        return vad::make_speech_detector(model, vad::SoundCheck::on, rules);
    };
    const auto figures = measure(split, seed, clips, vb::weighed(own), own);

    std::printf("The speech detector on the %s split%s\n", split_name.c_str(),
                seed == 1 ? "" : (", seed " + std::to_string(seed)).c_str());
    int failed = 0;
    for (const auto& f : figures) {
        std::printf("  %-28s %10.3f", f.name.c_str(), f.value);
        if (bounds) {
            const auto it = bounds->find(f.name);
            if (it != bounds->end()) {
                const Bound& b = it->second;
                const bool ok =
                    b.at_least ? f.value >= b.value - b.margin : f.value <= b.value + b.margin;
                std::printf(
                    "   shipped %.3f, %s %.3f: %s", b.value, b.at_least ? "at least" : "at most",
                    b.at_least ? b.value - b.margin : b.value + b.margin, ok ? "ok" : "FALLEN");
                failed += !ok;
            }
        }
        std::printf("\n");
    }
    if (bounds) {
        for (const auto& [name, b] : *bounds)
            if (std::none_of(figures.begin(), figures.end(),
                             [&](const Figure& f) { return f.name == name; })) {
                std::printf("  %s: no such figure\n", name.c_str());
                ++failed;
            }
        if (failed) {
            std::printf("%d figure(s) of the speech detector fell past their margin\n", failed);
            return 1;
        }
        std::printf("every figure of the speech detector holds\n");
    }
    return 0;
}
