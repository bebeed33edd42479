// Trains the detector's sound check (src/vad/sound_check.h) on the training
// split and writes the weights file it compiles in:
//   vad_train_sound OUTPUT [SEED]       (e.g. src/vad/model/sound_weights.inc)
// Voices: the labelled speech of the training material, the held vowels from
// the stream's first sample and the clean clips again at other levels
// (VAD_SOUND_CLEAN_COPIES). Sounds: the non-speech clips and the sounds
// judged from their first frame (VAD_SOUND_SETS sets of VAD_SOUND_CLIPS clips
// per class, made here) and VAD_SOUND_RECORDED_MUSIC excerpts of recorded
// music (recorded_music_clips). Only tonal frames the detector without the check
// rates 0.35 or more are seen: the check only ever lowers a frame, and only
// a tonal one. The bound is set so that VAD_SOUND_VOICE_SHARE of the voice
// frames the detector rates 0.5 or more reach it, of all and of those in a
// quiet room apart. VAD_CACHE as for vad_train (the same file serves both).
// Deterministic for a given seed and machine. CI does not run it; the
// weights it wrote are committed.

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <iomanip>
#include <iostream>
#include <map>
#include <numeric>
#include <random>
#include <string>

#include "corpus.h"
#include "fitting.h"
#include "vad/sound_check.h"
#include "vad/speech_detector.h"

namespace vb = quillmorne::vad::bench;
namespace vad = quillmorne::vad;

namespace {

constexpr std::size_t N = vad::kSoundInputs, H = vad::kSoundHidden;
constexpr float kSeenFrom = 0.35f;

struct Example {
    std::array<float, N> x;
    float y, weight;
    float p;                // the detector's rating without the check
    std::uint8_t kind = 0;  // index into the kind names, for the report
    bool clean = false;     // a voice in a quiet room
};

struct Net {
    std::vector<float> w1 = std::vector<float>(H * N), b1 = std::vector<float>(H);
    std::vector<float> w2 = std::vector<float>(H), b2 = std::vector<float>(1);
    std::vector<std::vector<float>*> params() { return {&w1, &b1, &w2, &b2}; }
};

float forward(const Net& n, const float* x, float* h) {
    float out = n.b2[0];
    for (std::size_t j = 0; j < H; ++j) {
        float s = n.b1[j];
        for (std::size_t i = 0; i < N; ++i) s += n.w1[j * N + i] * x[i];
        h[j] = vad::fast_tanh(s);
        out += n.w2[j] * h[j];
    }
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::cerr << "usage: vad_train_sound OUTPUT [SEED]\n";
        return 2;
    }
    const unsigned seed = argc > 2 ? unsigned(std::stoul(argv[2])) : 5;
    const char* cache = std::getenv("VAD_CACHE");
    auto clips = vb::cached_corpus({vb::Split::train, seed}, cache ? cache : "", std::cerr);
    if (clips.empty()) return 1;
    for (auto& c : vb::first_sample_vowels(seed, 800)) clips.push_back(std::move(c));
    for (auto& c : vb::clean_copies_at_other_levels(
             clips, seed, std::size_t(vb::knob("VAD_SOUND_CLEAN_COPIES", 3))))
        clips.push_back(std::move(c));
    const std::size_t sets = std::size_t(vb::knob("VAD_SOUND_SETS", 3));
    const std::size_t per_class = std::size_t(vb::knob("VAD_SOUND_CLIPS", 60));
    for (std::size_t k = 0; k < sets; ++k)
        for (auto& c : vb::onset_clips(vb::Split::train, seed + 2000 + unsigned(k), per_class))
            clips.push_back(std::move(c));
    // Recorded music (when its packages are here): the generated notes alone
    // teach little of what a band's mix looks like.
    for (auto& c : vb::recorded_music_clips(vb::Split::train, seed,
                                            std::size_t(vb::knob("VAD_SOUND_RECORDED_MUSIC", 0))))
        clips.push_back(std::move(c));

    std::vector<std::string> kinds;
    auto kind_index = [&](const std::string& name) {
        const auto it = std::find(kinds.begin(), kinds.end(), name);
        if (it != kinds.end()) return std::uint8_t(it - kinds.begin());
        kinds.push_back(name);
        return std::uint8_t(kinds.size() - 1);
    };
    // Voices in a quiet room are few in the material (a clip in forty) but
    // dictation's usual case: they weigh more.
    const float clean_weight = vb::knob("VAD_SOUND_CLEAN_WEIGHT", 4.0f);
    const float recorded_weight = vb::knob("VAD_SOUND_RECORDED_WEIGHT", 1.0f);
    const auto model = vad::shipped_speech_model();
    std::vector<Example> data;
    for (const auto& clip : clips) {
        const bool speech = clip.kind == "speech";
        auto detector = vad::make_speech_detector(model, vad::SoundCheck::off);
        vad::FeatureExtractor fx;
        vad::SoundWindow window;
        const std::uint8_t kind = kind_index(speech ? "voice" : clip.kind);
        for (std::size_t f = 0; f < clip.labels.size(); ++f) {
            const std::span<const std::int16_t, vad::kVadFrameSamples> frame(
                clip.samples.data() + f * vb::kFrame, vb::kFrame);
            const float p = detector->speech_probability(frame);
            const auto features = fx.next(frame);
            const auto in = window.next(features);
            if (p < kSeenFrom || features.fine_flux_average >= vad::kSoundTonalFlux) continue;
            if (speech ? !clip.labels[f] : f < clip.onset_frame) continue;
            Example e;
            e.x = in;
            e.y = speech ? 0.0f : 1.0f;
            e.p = p;
            e.kind = kind;
            e.clean = speech && clip.background == "none";
            e.weight = e.clean ? clean_weight : 1.0f;
            // Recorded voices are fewer than synthetic ones and vary more.
            if (speech && f < clip.origin.size() && clip.origin[f] >= 2)
                e.weight *= recorded_weight;
            data.push_back(e);
        }
    }
    // Recorded music, when there, weighs as much in all as the generated
    // sounds together: it outnumbers them many times over.
    {
        double recorded = 0, generated = 0;
        for (const auto& e : data)
            if (e.y > 0.5f)
                (kinds[e.kind] == vb::kRecordedMusic ? recorded : generated) += e.weight;
        if (recorded > 0 && generated > 0)
            for (auto& e : data)
                if (e.y > 0.5f && kinds[e.kind] == vb::kRecordedMusic)
                    e.weight *= float(generated / recorded);
    }
    // Both sides weigh the same in all.
    double voices = 0, sounds = 0;
    for (const auto& e : data) (e.y > 0.5f ? sounds : voices) += e.weight;
    for (auto& e : data)
        e.weight *= float(e.y > 0.5f ? 0.5 * double(data.size()) / sounds
                                     : 0.5 * double(data.size()) / voices);
    std::cerr << "frames: " << data.size() << ", voices " << voices << ", sounds " << sounds
              << "\n";

    std::vector<float> mean, scale;
    std::vector<Example> standard = data;
    vb::standardise(standard, N, mean, scale);

    std::mt19937_64 rng(seed);
    Net net, grad;
    vb::Adam adam;
    {
        std::normal_distribution<float> d1(0.0f, 1.0f / std::sqrt(float(N)));
        for (auto& w : net.w1) w = d1(rng);
        std::normal_distribution<float> d2(0.0f, 1.0f / std::sqrt(float(H)));
        for (auto& w : net.w2) w = d2(rng);
    }
    const std::size_t epochs = std::size_t(vb::knob("VAD_EPOCHS", 40));
    const std::size_t batch = 128;
    std::vector<std::size_t> idx(standard.size());
    std::iota(idx.begin(), idx.end(), 0);
    std::array<float, H> h;
    for (std::size_t epoch = 0; epoch < epochs; ++epoch) {
        const float lr = vb::learning_rate(epoch, epochs);
        std::shuffle(idx.begin(), idx.end(), rng);
        double loss = 0, wsum = 0;
        for (std::size_t start = 0; start + batch <= idx.size(); start += batch) {
            for (auto* p : grad.params()) std::fill(p->begin(), p->end(), 0.0f);
            for (std::size_t b = 0; b < batch; ++b) {
                const Example& e = standard[idx[start + b]];
                const float q = 1.0f / (1.0f + std::exp(-forward(net, e.x.data(), h.data())));
                loss +=
                    -e.weight * (e.y * std::log(q + 1e-7f) + (1 - e.y) * std::log(1 - q + 1e-7f));
                wsum += e.weight;
                const float dz = e.weight * (q - e.y);
                grad.b2[0] += dz;
                for (std::size_t j = 0; j < H; ++j) {
                    grad.w2[j] += dz * h[j];
                    const float dj = dz * net.w2[j] * (1 - h[j] * h[j]);
                    grad.b1[j] += dj;
                    for (std::size_t i = 0; i < N; ++i) grad.w1[j * N + i] += dj * e.x[i];
                }
            }
            adam.step(net.params(), grad.params(), lr, batch);
        }
        std::cerr << "epoch " << epoch << ": loss " << loss / wsum << "\n";
    }

    // The bound: of the voice frames rated 0.5 or more, and of those in a
    // quiet room apart, no more than the given share reach it.
    const double share = vb::knob("VAD_SOUND_VOICE_SHARE", 0.001f);
    std::vector<float> voice_scores, clean_scores;
    std::vector<float> score(standard.size());
    for (std::size_t k = 0; k < standard.size(); ++k) {
        score[k] = 1.0f / (1.0f + std::exp(-forward(net, standard[k].x.data(), h.data())));
        if (standard[k].y > 0.5f || standard[k].p < 0.5f) continue;
        voice_scores.push_back(score[k]);
        if (standard[k].clean) clean_scores.push_back(score[k]);
    }
    auto bound_of = [share](std::vector<float>& scores) {
        if (scores.empty()) return 0.0f;
        std::sort(scores.begin(), scores.end(), std::greater<>());
        return scores[std::min(scores.size() - 1, std::size_t(share * double(scores.size())))];
    };
    const float bound = std::max(bound_of(voice_scores), bound_of(clean_scores));
    std::map<std::string, std::pair<std::size_t, std::size_t>> caught;  // held, all (rated 0.5+)
    for (std::size_t k = 0; k < standard.size(); ++k) {
        if (standard[k].p < 0.5f) continue;
        auto& c = caught[kinds[standard[k].kind]];
        ++c.second;
        c.first += score[k] >= bound;
    }
    std::cerr << "bound " << bound << "; frames rated 0.5 or more that it holds:\n";
    for (const auto& [name, c] : caught)
        std::cerr << "  " << name << " " << c.first << " of " << c.second << "\n";

    std::ofstream out(argv[1]);
    out << "// The speech detector's sound check, written by bench/vad/train_sound.cpp\n"
           "// (vad_train_sound, seed "
        << seed << ") from the training split of bench/vad/corpus.cpp. Do not edit by hand.\n";
    vb::write_weights(out, "kSoundMean", mean);
    vb::write_weights(out, "kSoundScale", scale);
    vb::write_weights(out, "kSoundW1", net.w1);
    vb::write_weights(out, "kSoundB1", net.b1);
    vb::write_weights(out, "kSoundW2", net.w2);
    out << "constexpr float kSoundB2 = " << std::setprecision(9) << net.b2[0] << ";\n";
    out << "constexpr float kSoundBound = " << std::setprecision(9) << bound << ";\n";
    if (!out) {
        std::cerr << "cannot write " << argv[1] << "\n";
        return 1;
    }
    return 0;
}
