// Trains the speech detector's network on the training split and writes
// the weights file the detector compiles in:
//   vad_train OUTPUT [SEED]        (e.g. src/vad/model/weights.inc)
// VAD_CACHE=FILE keeps the labelled clips in FILE for the next run of the
// same seed; VAD_W_FIRST, VAD_W_ONSET, VAD_W_ONSET_REST and VAD_EPOCHS set
// the weights of hard cases and the length of training (defaults below),
// VAD_W_FAR and VAD_W_CLEAN the noise away from speech and clean speech,
// VAD_INIT_SEED the network's starting point apart from the material's seed,
// VAD_CLEAN_COPIES adds that many copies of each clean clip at other levels,
// VAD_EXTRA_ONSETS that many more sounds of each first-frame class
// (VAD_EXTRA_ONSET_CLASSES=tone,chord,... only those), VAD_RECORDED_MUSIC
// that many excerpts of recorded music, VAD_SUDDEN that many beeps and
// two-tone chimes of each that switch on with no fade (their first frames
// weighed VAD_W_SUDDEN).
// Deterministic for a given seed and machine. CI does not run it; the
// weights it wrote are committed.

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <iomanip>
#include <iostream>
#include <numeric>
#include <random>
#include <string>

#include "corpus.h"
#include "fitting.h"
#include "vad/speech_detector.h"

namespace vb = quillmorne::vad::bench;
namespace vad = quillmorne::vad;

namespace {

constexpr std::size_t F = vad::kVadFeatureCount, H1 = vad::kVadHidden1, H2 = vad::kVadHidden2;

struct Net {
    std::vector<float> w1 = std::vector<float>(H1 * F), b1 = std::vector<float>(H1);
    std::vector<float> w2 = std::vector<float>(H2 * H1), b2 = std::vector<float>(H2);
    std::vector<float> w3 = std::vector<float>(H2), b3 = std::vector<float>(1);
    std::vector<std::vector<float>*> params() { return {&w1, &b1, &w2, &b2, &w3, &b3}; }
};

struct Example {
    std::array<float, F> x;
    float y, weight;
};

float forward(const Net& n, const float* x, float* h1, float* h2) {
    for (std::size_t j = 0; j < H1; ++j) {
        float s = n.b1[j];
        for (std::size_t i = 0; i < F; ++i) s += n.w1[j * F + i] * x[i];
        h1[j] = vad::fast_tanh(s);
    }
    float out = n.b3[0];
    for (std::size_t j = 0; j < H2; ++j) {
        float s = n.b2[j];
        for (std::size_t i = 0; i < H1; ++i) s += n.w2[j * H1 + i] * h1[i];
        h2[j] = vad::fast_tanh(s);
        out += n.w3[j] * h2[j];
    }
    return out;
}

bool far_from_speech(const std::vector<std::uint8_t>& labels, std::size_t f) {
    constexpr std::size_t kReach = 8;
    for (std::size_t g = f > kReach ? f - kReach : 0; g < std::min(labels.size(), f + kReach + 1);
         ++g)
        if (labels[g]) return false;
    return true;
}

// Within the first eight frames of a labelled run that follows eight
// frames without speech.
bool word_onset(const std::vector<std::uint8_t>& labels, std::size_t f) {
    std::size_t start = f;
    while (start > 0 && labels[start - 1]) --start;
    if (f - start >= 8 || start < 8) return false;
    for (std::size_t g = start - 8; g < start; ++g)
        if (labels[g]) return false;
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::cerr << "usage: vad_train OUTPUT [SEED]\n";
        return 2;
    }
    const unsigned seed = argc > 2 ? unsigned(std::stoul(argv[2])) : 1;
    const char* cache = std::getenv("VAD_CACHE");
    auto clips = vb::cached_corpus({vb::Split::train, seed}, cache ? cache : "", std::cerr);
    if (clips.empty()) return 1;
    // Voices held from the first sample, made here (no programs run): the
    // cached material need not be built again to add them.
    const std::size_t vowels = std::size_t(vb::knob("VAD_FIRST_VOWELS", 800));
    for (auto& c : vb::first_sample_vowels(seed, vowels)) clips.push_back(std::move(c));

    // More sounds judged from their first frame (made here, no programs run):
    // tones, chords, knocks and music over a quiet room open segments when
    // too few of them are seen beside the clean speech.
    const std::size_t extra_onsets = std::size_t(vb::knob("VAD_EXTRA_ONSETS", 0));
    // VAD_EXTRA_ONSET_CLASSES=tone,chord,... keeps only those classes.
    std::string extra_kinds = ",";
    if (const char* kinds = std::getenv("VAD_EXTRA_ONSET_CLASSES"))
        extra_kinds.append(kinds).push_back(',');
    // (Classes named there need not be the split's own: "pluck" is made too.)
    std::vector<std::string> kinds;
    for (std::size_t at = 1; at < extra_kinds.size();) {
        const std::size_t comma = extra_kinds.find(',', at);
        kinds.push_back(extra_kinds.substr(at, comma - at));
        at = comma + 1;
    }
    if (extra_onsets > 0)
        for (auto& c : vb::onset_clips(vb::Split::train, seed + 1000, extra_onsets, kinds))
            clips.push_back(std::move(c));
    // Beeps and two-tone chimes that switch on with no fade (VAD_SUDDEN of
    // each), judged by the first frames of each start.
    for (auto& c :
         vb::sudden_onset_clips(vb::Split::train, seed, std::size_t(vb::knob("VAD_SUDDEN", 0))))
        clips.push_back(std::move(c));
    // Speech followed by a quiet room (a noise gate letting go) and a noise
    // that starts a while before the first word (transition_clips).
    const std::size_t transitions = std::size_t(vb::knob("VAD_TRANSITIONS", 0));
    for (auto& c : vb::transition_clips(clips, vb::Split::train, seed, transitions))
        clips.push_back(std::move(c));
    // Recorded music (VAD_RECORDED_MUSIC excerpts, when its packages are
    // here), judged from its first frame like the generated sounds.
    for (auto& c : vb::recorded_music_clips(vb::Split::train, seed,
                                            std::size_t(vb::knob("VAD_RECORDED_MUSIC", 0))))
        clips.push_back(std::move(c));
    // Clean speech again at other levels: a voice in a quiet room, near or
    // far, is dictation's usual case, but only one clip in forty of the
    // material is clean. Each clean clip is scaled so its loudest sample
    // peaks between -55 and -15 dBFS, over a quiet input's self-noise.
    const std::size_t clean_copies = std::size_t(vb::knob("VAD_CLEAN_COPIES", 0));
    for (auto& c : vb::clean_copies_at_other_levels(clips, seed, clean_copies))
        clips.push_back(std::move(c));

    const float first_voice_weight = vb::knob("VAD_W_FIRST", 10.0f);
    const float onset_weight = vb::knob("VAD_W_ONSET", 1.5f);
    const float onset_rest_weight = vb::knob("VAD_W_ONSET_REST", 1.0f);
    const std::size_t epochs = std::size_t(vb::knob("VAD_EPOCHS", 30));
    // A new steady noise's first second: hard to judge, once weighed 0.1.
    const float new_noise_weight = vb::knob("VAD_W_NEW_NOISE", 0.1f);
    // The noise away from any speech, and the frames of clean speech.
    const float far_noise_weight = vb::knob("VAD_W_FAR", 4.0f);
    const float clean_speech_weight = vb::knob("VAD_W_CLEAN", 2.0f);
    // The first frames of a sound that switches on with no fade.
    const float sudden_weight = vb::knob("VAD_W_SUDDEN", 3.0f);

    std::vector<Example> data;
    for (const auto& clip : clips) {
        vad::FeatureExtractor fx;
        for (std::size_t f = 0; f < clip.labels.size(); ++f) {
            auto feats = fx.next(std::span<const std::int16_t, vad::kVadFrameSamples>(
                clip.samples.data() + f * vb::kFrame, vb::kFrame));
            if (feats.level_db < vad::kVadSilenceDb)
                continue;  // the detector answers 0 there itself
            Example e;
            e.x = feats.values;
            e.y = clip.labels[f];
            e.weight = e.y > 0.5f ? 1.5f : 1.0f;
            // A new steady noise's first second is hard to judge and not held
            // to the false-positive goal: it weighs less. Tones, chords, beeps,
            // knocks, typing and music are judged from their first frame: a
            // few frames there open a meeting segment, so they weigh more.
            if (clip.kind != "speech" && f >= clip.onset_frame &&
                f < clip.onset_frame + vb::kOneSecondFrames) {
                const auto& onset = vb::onset_classes();
                const bool judged_from_first =
                    clip.kind == vb::kRecordedMusic ||
                    std::find(onset.begin(), onset.end(), clip.kind) != onset.end();
                e.weight = !judged_from_first           ? new_noise_weight
                           : clip.background == "onset" ? onset_weight
                                                        : 1.0f;
            } else if (clip.background == "onset" && f >= clip.onset_frame) {
                e.weight = onset_rest_weight;
            }
            if (clip.background == "sudden")
                e.weight = std::any_of(clip.sudden_frames.begin(), clip.sudden_frames.end(),
                                       [&](std::size_t first) {
                                           return f >= first && f < first + vb::kSuddenFirstFrames;
                                       })
                               ? sudden_weight
                               : 1.0f;
            // The noise between and after utterances, away from any speech: one
            // stray frame there keeps a segment open, so it weighs more.
            if (clip.kind == "speech" && e.y < 0.5f && far_from_speech(clip.labels, f))
                e.weight = far_noise_weight;
            // Speech from the very first sample (a recording cut out of a
            // longer one) must count from its second frame: rare, so it weighs
            // more. Its first frame sees half a window and a jump from nothing,
            // as every sound from the first sample does, so it is not pressed.
            if (clip.kind == "speech" && e.y > 0.5f && f == 0 && clip.labels[0])
                e.weight = 1.0f;
            else if (clip.kind == "speech" && e.y > 0.5f && f < 8 && clip.labels[0])
                e.weight = first_voice_weight;
            // The first frames of a word after a pause (weak consonants, a
            // hiss before the vowel), and clean speech, whose quiet stretches
            // the noise hides elsewhere: both are missed easily, so both weigh more.
            else if (clip.kind == "speech" && e.y > 0.5f && f >= 8 && word_onset(clip.labels, f))
                e.weight = 3.0f;
            else if (clip.kind == "speech" && e.y > 0.5f && clip.background == "none")
                e.weight = clean_speech_weight;
            data.push_back(e);
        }
    }
    std::size_t positives = 0;
    for (const auto& e : data) positives += e.y > 0.5f;
    std::cerr << "frames: " << data.size() << ", speech " << positives << "\n";

    std::vector<float> mean, scale;
    vb::standardise(data, F, mean, scale);

    std::mt19937_64 rng(std::size_t(vb::knob("VAD_INIT_SEED", float(seed))));
    Net net;
    auto init = [&](std::vector<float>& w, std::size_t fan_in) {
        std::normal_distribution<float> d(0.0f, 1.0f / std::sqrt(float(fan_in)));
        for (auto& x : w) x = d(rng);
    };
    init(net.w1, F);
    init(net.w2, H1);
    init(net.w3, H2);

    std::shuffle(data.begin(), data.end(), rng);
    const std::size_t held = data.size() / 10;
    const std::size_t n_train = data.size() - held;

    Net grad;
    vb::Adam adam;
    const std::size_t batch = 128;
    std::vector<std::size_t> idx(n_train);
    std::iota(idx.begin(), idx.end(), 0);
    std::array<float, H1> h1, d1;
    std::array<float, H2> h2, d2;
    for (std::size_t epoch = 0; epoch < epochs; ++epoch) {
        const float lr = vb::learning_rate(epoch, epochs);
        std::shuffle(idx.begin(), idx.end(), rng);
        double loss = 0, wsum = 0;
        for (std::size_t start = 0; start + batch <= n_train; start += batch) {
            for (auto* p : grad.params()) std::fill(p->begin(), p->end(), 0.0f);
            for (std::size_t b = 0; b < batch; ++b) {
                const Example& e = data[idx[start + b]];
                const float z = forward(net, e.x.data(), h1.data(), h2.data());
                const float p = 1.0f / (1.0f + std::exp(-z));
                loss +=
                    -e.weight * (e.y * std::log(p + 1e-7f) + (1 - e.y) * std::log(1 - p + 1e-7f));
                wsum += e.weight;
                const float dz = e.weight * (p - e.y);
                grad.b3[0] += dz;
                for (std::size_t j = 0; j < H2; ++j) {
                    grad.w3[j] += dz * h2[j];
                    d2[j] = dz * net.w3[j] * (1 - h2[j] * h2[j]);
                    grad.b2[j] += d2[j];
                }
                for (std::size_t i = 0; i < H1; ++i) {
                    float s = 0;
                    for (std::size_t j = 0; j < H2; ++j) {
                        grad.w2[j * H1 + i] += d2[j] * h1[i];
                        s += d2[j] * net.w2[j * H1 + i];
                    }
                    d1[i] = s * (1 - h1[i] * h1[i]);
                    grad.b1[i] += d1[i];
                    for (std::size_t k = 0; k < F; ++k) grad.w1[i * F + k] += d1[i] * e.x[k];
                }
            }
            adam.step(net.params(), grad.params(), lr, batch);
        }
        double held_loss = 0, held_w = 0;
        std::size_t correct = 0;
        for (std::size_t k = n_train; k < data.size(); ++k) {
            const Example& e = data[k];
            const float p =
                1.0f / (1.0f + std::exp(-forward(net, e.x.data(), h1.data(), h2.data())));
            held_loss +=
                -e.weight * (e.y * std::log(p + 1e-7f) + (1 - e.y) * std::log(1 - p + 1e-7f));
            held_w += e.weight;
            correct += (p >= 0.5f) == (e.y > 0.5f);
        }
        std::cerr << "epoch " << epoch << ": loss " << loss / wsum << ", held-out "
                  << held_loss / held_w << ", accuracy " << double(correct) / double(held) << "\n";
    }

    std::ofstream out(argv[1]);
    out << "// The speech detector's network, written by bench/vad/train.cpp (vad_train, seed "
        << seed << ")\n// from the training split of bench/vad/corpus.cpp. Do not edit by hand.\n";
    // The settings it ran with, so the file says how to make it again.
    std::string settings;
    for (const char* name :
         {"VAD_FIRST_VOWELS", "VAD_SUDDEN", "VAD_W_SUDDEN", "VAD_EXTRA_ONSETS",
          "VAD_EXTRA_ONSET_CLASSES", "VAD_RECORDED_MUSIC", "VAD_CLEAN_COPIES", "VAD_TRANSITIONS",
          "VAD_W_FIRST", "VAD_W_ONSET", "VAD_W_ONSET_REST", "VAD_W_NEW_NOISE", "VAD_W_FAR",
          "VAD_W_CLEAN", "VAD_EPOCHS", "VAD_INIT_SEED"})
        if (const char* v = std::getenv(name)) settings += std::string(" ") + name + "=" + v;
    if (!settings.empty()) out << "// Settings:" << settings << "\n";
    vb::write_weights(out, "kMean", mean);
    vb::write_weights(out, "kScale", scale);
    vb::write_weights(out, "kW1", net.w1);
    vb::write_weights(out, "kB1", net.b1);
    vb::write_weights(out, "kW2", net.w2);
    vb::write_weights(out, "kB2", net.b2);
    vb::write_weights(out, "kW3", net.w3);
    out << "constexpr float kB3 = " << std::setprecision(9) << net.b3[0] << ";\n";
    if (!out) {
        std::cerr << "cannot write " << argv[1] << "\n";
        return 1;
    }
    return 0;
}
