// The detector's evaluation: builds the evaluation split (voices, languages
// and recordings the trainer never saw), runs the app's detector and
// speexdsp's on the same frames, and prints frame-level precision, recall
// and F1 per background and SNR, the false-positive rate of each non-speech
// class after its first second, how long segments stay open after speech
// under steady noise, the first frames of sustained voiced sounds, and the
// real-time factor. Run it by hand: bench_vad [SEED] (bench_vad --figures and
// --gate: figures.cpp); VAD_DIAG=1 adds where
// our detector errs and the recall a causal detector can reach at all;
// VAD_HANG=0.8 tries a decaying hold on its output, VAD_HOLD=3 a hold of
// that many frames at 0.5 after four frames of 0.8, VAD_SHIFT=1 moves its
// logit (a threshold other than 0.5), VAD_SPLIT=train gives the figures on
// the training split instead, VAD_WEIGHTS=FILE evaluates the weights
// vad_train wrote there in place of the built-in ones, VAD_CACHE=FILE keeps
// the labelled clips in FILE for the next run, VAD_RULES_OFF=MASK switches
// rules off (speech_detector.h), VAD_HYSTERESIS_OFF=MASK the segmenter's
// (segmenter.h). Every detector is judged as the meeting segmenter weighs it
// (weighed.h). With VAD_DIAG also: recall by
// depth under the clip's loud speech and by material, clean against 20 dB,
// the clips that open segments from their first frame, and VAD_DUMP=BACKGROUND
// prints every frame of those clips; VAD_FLUX=1 the fine flux where the
// detector says speech; VAD_MOTION_DUMP=FILE writes every frame's output
// and flux measures of the speech and first-frame clips to FILE.

#include <fcntl.h>
#include <speex/speex_preprocess.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <numbers>
#include <random>

#include "corpus.h"
#include "meeting/capture/segmenter.h"
#include "vad/speech_detector.h"
#include "vad/voice_activity.h"
#include "weighed.h"

namespace vb = quillmorne::vad::bench;
namespace vad = quillmorne::vad;

namespace {

// Adapts speexdsp's preprocessor to the detector interface, so the same evaluation code can run
// both. The preprocessor state carries over from frame to frame, which is why one object must see
// one stream in order. The destructor destroys that state, and copying is deleted because two
// objects holding one state would destroy it twice.
class SpeexDetector final : public vad::VoiceActivityDetector {
  public:
    SpeexDetector() : state_(speex_preprocess_state_init(int(vad::kVadFrameSamples), 16000)) {
        int on = 1;
        // speexdsp warns on stderr each time its detector is switched on.
        std::fflush(stderr);
        // Keeps a second descriptor for the real stderr while descriptor 2 points at /dev/null.
        // The flush before it sends out text already waiting, which would otherwise vanish with
        // the warning.
        const int saved = dup(2);
        const int null = open("/dev/null", O_WRONLY);
        if (null >= 0) dup2(null, 2);
        speex_preprocess_ctl(state_, SPEEX_PREPROCESS_SET_VAD, &on);
        // Flushed while descriptor 2 still points at /dev/null. A warning left in the buffer would
        // otherwise come out after the real stderr is back.
        std::fflush(stderr);
        if (saved >= 0) dup2(saved, 2), close(saved);
        if (null >= 0) close(null);
    }
    ~SpeexDetector() override { speex_preprocess_state_destroy(state_); }
    SpeexDetector(const SpeexDetector&) = delete;
    SpeexDetector& operator=(const SpeexDetector&) = delete;

    float speech_probability(std::span<const std::int16_t, vad::kVadFrameSamples> frame) override {
        // speex_preprocess_run writes its processed audio back into the buffer it is given, so it
        // gets a copy. The caller's frame is const and the other detectors must hear the same
        // samples.
        std::array<spx_int16_t, vad::kVadFrameSamples> copy;
        std::copy(frame.begin(), frame.end(), copy.begin());
        speex_preprocess_run(state_, copy.data());
        int prob = 0;
        speex_preprocess_ctl(state_, SPEEX_PREPROCESS_GET_PROB, &prob);
        // speexdsp gives the probability as a whole percentage, so 73 becomes 0.73 and the result
        // moves in steps of 0.01.
        return float(prob) / 100.0f;
    }

  private:
    SpeexPreprocessState* state_;
};

// Frame counts of truth against verdict, from which the printed rates come. Counts are added up
// before a rate is taken, so a long clip weighs more than a short one. The rates are defined for
// empty counts too: precision and recall are then 1, the false-positive rate 0.
struct Counts {
    std::size_t tp = 0, fp = 0, fn = 0, tn = 0;
    void add(bool truth, bool said) {
        if (truth)
            (said ? tp : fn)++;
        else
            (said ? fp : tn)++;
    }
    Counts& operator+=(const Counts& o) {
        tp += o.tp, fp += o.fp, fn += o.fn, tn += o.tn;
        return *this;
    }
    // With nothing reported as speech there are no false alarms, so precision is 1 and not 0/0. A
    // detector that never speaks therefore shows precision 1 and recall 0.
    double precision() const { return tp + fp ? double(tp) / double(tp + fp) : 1.0; }
    double recall() const { return tp + fn ? double(tp) / double(tp + fn) : 1.0; }
    // The harmonic mean, which the weaker of the two pulls down: precision 0.9 and recall 0.6 give
    // 2 * 0.54 / 1.5 = 0.72, below their plain mean of 0.75. If both are 0 the answer is 0, which
    // avoids dividing by zero.
    double f1() const {
        const double p = precision(), r = recall();
        return p + r > 0 ? 2 * p * r / (p + r) : 0.0;
    }
    // The share of non-speech frames taken for speech. It is the figure for clips without speech,
    // where recall has nothing to count.
    double fp_rate() const { return fp + tn ? double(fp) / double(fp + tn) : 0.0; }
};

using Probabilities = std::vector<std::vector<float>>;

// Runs a detector over the whole set and answers probabilities indexed by clip, then frame, in
// step with clips and their labels. The sections below rely on that shared indexing.
Probabilities run(const std::vector<vb::Clip>& clips, const vad::VoiceActivityFactory& make,
                  double& seconds) {
    Probabilities out;
    // The measured time covers making each detector and storing its results as well as the frames
    // themselves. The speed figures at the end come from it.
    const auto start = std::chrono::steady_clock::now();
    for (const auto& clip : clips) {
        // A new detector for each clip, so the noise estimate or history from one clip cannot
        // colour the next and the order of the clips does not matter.
        auto d = make();
        // One probability per label, so the clip must hold at least labels.size() whole frames of
        // samples. Samples beyond the last label are not run.
        std::vector<float> p(clip.labels.size());
        for (std::size_t f = 0; f < p.size(); ++f)
            p[f] = d->speech_probability(std::span<const std::int16_t, vad::kVadFrameSamples>(
                clip.samples.data() + f * vb::kFrame, vb::kFrame));
        out.push_back(std::move(p));
    }
    seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return out;
}

// The meeting segmenter's rule for closing: 44 frames under 0.35 after a
// segment opened on two frames of 0.5 or more. Answers, per clip, how many
// frames after the last speech frame the segment closes (SIZE_MAX: never).
std::size_t close_delay(const std::vector<float>& p, const std::vector<std::uint8_t>& labels) {
    // Stays 0 when no frame is labelled. The callers pass clips of the speech kind.
    std::size_t last_speech = 0;
    for (std::size_t f = 0; f < labels.size(); ++f)
        if (labels[f]) last_speech = f;
    bool open = false;
    std::size_t run = 0, silence = 0, closed_at = SIZE_MAX;
    for (std::size_t f = 0; f < p.size(); ++f) {
        if (!open) {
            // The two opening frames must be adjacent: 0.6, 0.4, 0.6 does not open a segment, 0.6,
            // 0.6 does.
            run = p[f] >= 0.5f ? run + 1 : 0;
            // Opening again forgets the earlier closing, so a pause inside the speech that closed
            // a segment is not taken for the end. The last closing is the one that counts.
            if (run >= 2) open = true, silence = 0, closed_at = SIZE_MAX;
            continue;
        }
        // The closing bound is lower than the opening one. A frame at 0.4 cannot help open a
        // segment, but it does keep an open one alive by setting the silence back to 0.
        silence = p[f] >= 0.35f ? 0 : silence + 1;
        // With the last speech at frame 100 and everything after it under 0.35, the count reaches
        // 44 at frame 144. The delay is then 44 frames, or 704 ms, the shortest possible when the
        // silence starts right after the speech.
        if (silence >= 44) open = false, run = 0, closed_at = f;
    }
    // Still open when the clip ends. SIZE_MAX sorts behind every real delay and exceeds the
    // one-second bound, so such clips count among the late ones.
    if (open) return SIZE_MAX;
    // A delay of 0 stands for a segment that never opened and for one that closed for the last
    // time before the last speech frame. Missed speech thus looks prompt here and has to be read
    // from the recall.
    return closed_at == SIZE_MAX || closed_at < last_speech ? 0 : closed_at - last_speech;
}

std::string ms(std::size_t frames) {
    if (frames == SIZE_MAX) return "never";
    // A frame lasts 16 ms at 16 kHz, so 44 frames print as 704 ms. SIZE_MAX is handled first
    // because the multiplication would wrap around.
    return std::to_string(frames * 16) + " ms";
}

std::vector<float> rate(vad::VoiceActivityDetector& d, const std::vector<std::int16_t>& s) {
    std::vector<float> p;
    // Steps through whole frames and drops an incomplete one at the end. The detector keeps its
    // state after the call, so callers pass a newly made one for each stream.
    for (std::size_t at = 0; at + vb::kFrame <= s.size(); at += vb::kFrame)
        p.push_back(d.speech_probability(
            std::span<const std::int16_t, vad::kVadFrameSamples>(s.data() + at, vb::kFrame)));
    return p;
}

// Segments the app's meeting segmenter makes of the samples with this detector.
std::size_t segments(const vad::VoiceActivityFactory& make, const std::vector<std::int16_t>& s) {
    // (The detectors here are weighed already: no second hysteresis.)
    quillmorne::meeting::capture::TrackSegmenter segmenter(
        make(), quillmorne::meeting::capture::SpeechHysteresis(0));
    std::vector<quillmorne::meeting::capture::Segment> out;
    segmenter.push(s, out);
    // Ends a segment that is still open at the last sample. Without this call, sound that runs to
    // the end of the clip would be missing from the count.
    segmenter.close_open(out);
    return out.size();
}

// A clean clip at another level: scaled so its loudest sample peaks at
// peak_dbfs, over the self-noise of a quiet input (white, -90 dBFS).
std::vector<std::int16_t> at_peak(const std::vector<std::int16_t>& s, double peak_dbfs,
                                  unsigned seed) {
    // Starting at 1 keeps the gain below finite for a clip of zeros. The samples are widened to
    // int first because 32768, the magnitude of the lowest sample, does not fit in 16 bits.
    int peak = 1;
    for (auto v : s) peak = std::max(peak, std::abs(int(v)));
    // The gain brings the loudest sample to the wanted peak. For -20 dBFS the target is 3276.8, so
    // a clip peaking at 16384 gets a gain of 0.2.
    const double g = 32768.0 * std::pow(10.0, peak_dbfs / 20.0) / peak;
    std::mt19937 rng(seed);
    // At -90 dBFS the standard deviation is about 1.04, roughly one step of a 16-bit sample.
    std::normal_distribution<double> hiss(0.0, 32768.0 * std::pow(10.0, -90.0 / 20.0));
    std::vector<std::int16_t> out(s.size());
    // The hiss is added before rounding, so speech and hiss are quantised together, once. The
    // clamp catches sums beyond the 16-bit range, and its bounds are long because std::lround
    // returns long and std::clamp needs a single type.
    for (std::size_t i = 0; i < s.size(); ++i)
        out[i] = static_cast<std::int16_t>(
            std::clamp(std::lround(s[i] * g + hiss(rng)), -32768L, 32767L));
    return out;
}

// Per frame of a clean clip scaled as at_peak scales it: whether its own sound
// lies 6 dB or more over the -90 dBFS self-noise added there.
std::vector<bool> over_self_noise(const std::vector<std::int16_t>& s, double peak_dbfs) {
    // Peak and gain must be worked out exactly as in at_peak. If the two drift apart, the frames
    // marked here no longer match the copies the detectors hear.
    int peak = 1;
    for (auto v : s) peak = std::max(peak, std::abs(int(v)));
    const double g = 32768.0 * std::pow(10.0, peak_dbfs / 20.0) / peak;
    // The hiss as a power, the square of its standard deviation, because the frames are compared
    // by mean power.
    const double hiss = std::pow(32768.0 * std::pow(10.0, -90.0 / 20.0), 2.0);
    std::vector<bool> out(s.size() / vb::kFrame);
    for (std::size_t f = 0; f < out.size(); ++f) {
        double pw = 0;
        for (std::size_t i = 0; i < vb::kFrame; ++i)
            pw += double(s[f * vb::kFrame + i]) * s[f * vb::kFrame + i];
        // Four times the power is 6 dB. The gain is squared because it acts on a power, and the
        // samples here are the unscaled ones without hiss, so the hiss cannot lift a silent frame
        // over the bound.
        out[f] = pw / vb::kFrame * g * g >= 4.0 * hiss;
    }
    return out;
}

// A word that starts with a hiss: 112 ms of /s/ (noise around 5.5 kHz) 13
// to 17 dB under the vowel that follows, after half a second of a quiet room.
std::vector<std::int16_t> fricative_word(unsigned seed, std::size_t& hiss_begin,
                                         std::size_t& hiss_frames) {
    // All the random choices come from this one generator in a fixed order, so a seed gives the
    // same word each time. A draw added or moved changes every value drawn after it.
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> u(0, 1);
    const double f0 = 90 + 150 * u(rng), f1 = 300 + 450 * u(rng), f2 = 900 + 1400 * u(rng);
    const auto v =
        vb::test_vowel(f0, f1, f2, 8000, 9000 * std::pow(10.0, -(10 + 15 * u(rng)) / 20.0));
    // Mean power of the vowel, the reference against which the hiss is levelled.
    double vp = 0;
    for (auto x : v) vp += double(x) * x;
    vp /= double(v.size());
    const double hiss_db = -(13 + 4 * u(rng));
    const std::size_t n_hiss = 1792;  // 112 ms
    std::normal_distribution<double> d(0, 1);
    // White noise through a two-pole resonator makes the hiss. The centre lies between 4950 and
    // 6050 Hz, and the pole radius follows from a 2500 Hz bandwidth: exp(-pi * 2500 / 16000) is
    // about 0.61, well inside the unit circle, so the filter is stable.
    const double fc = 5500 * (0.9 + 0.2 * u(rng)), r = std::exp(-std::numbers::pi * 2500 / 16000.0);
    const double a1 = 2 * r * std::cos(2 * std::numbers::pi * fc / 16000.0), a2 = -r * r;
    std::vector<double> h(n_hiss);
    double y1 = 0, y2 = 0, hp = 0;
    // The filter runs in place over h while hp gathers the power. The gain can only be worked out
    // afterwards, since the filter changes the level of the noise.
    for (auto& x : h) {
        const double y = d(rng) + a1 * y1 + a2 * y2;
        y2 = y1, y1 = y, x = y, hp += y * y;
    }
    hp /= double(n_hiss);
    // Scales the hiss to its level under the vowel. At -13 dB its mean power becomes about a
    // twentieth of the vowel's. The square root turns the power ratio into a factor for samples.
    const double hg = std::sqrt(vp * std::pow(10.0, hiss_db / 10.0) / hp);
    std::vector<std::int16_t> out(8192, 0);
    std::normal_distribution<double> room(0.0, 32768.0 * std::pow(10.0, -85.0 / 20.0));
    // The lead-in of 8192 samples is 32 whole frames of 256, so the hiss starts exactly on a frame
    // boundary at frame 32 and fills 7 frames. A lead-in that is no multiple of a frame would put
    // room and hiss into one frame.
    hiss_begin = out.size() / vb::kFrame;
    hiss_frames = n_hiss / vb::kFrame;
    // The first 160 samples fade in over 10 ms, so the hiss does not begin with a click that a
    // detector could react to in its place.
    for (std::size_t i = 0; i < n_hiss; ++i)
        out.push_back(static_cast<std::int16_t>(h[i] * hg * std::min(1.0, double(i) / 160.0)));
    out.insert(out.end(), v.begin(), v.end());
    out.resize(out.size() + 8192, 0);
    // The room noise goes over the whole word, pauses included, at a standard deviation of about
    // 1.8. The quiet parts are thus not digital zeros and the background does not change when the
    // word begins.
    for (auto& x : out)
        x = static_cast<std::int16_t>(std::clamp(std::lround(x + room(rng)), -32768L, 32767L));
    return out;
}

}  // namespace

int figures_main(int argc, char** argv);  // figures.cpp

int main(int argc, char** argv) {
    // An argument starting with a dash hands the whole run to the other entry point, so a seed
    // cannot carry a minus sign.
    if (argc > 1 && argv[1][0] == '-') return figures_main(argc, argv);
    const unsigned seed = argc > 1 ? unsigned(std::stoul(argv[1])) : 1;
    std::cerr << "building the evaluation set...\n";
    // On the training split the figures say how much of the gap is unseen audio.
    const bool on_train =
        std::getenv("VAD_SPLIT") && std::string(std::getenv("VAD_SPLIT")) == "train";
    const char* cache = std::getenv("VAD_CACHE");
    const auto clips = vb::cached_corpus({on_train ? vb::Split::train : vb::Split::eval, seed},
                                         cache ? cache : "", std::cerr);
    // Without clips there is nothing to divide by or take a median of in the sections below, so
    // the run ends here with a failure status.
    if (clips.empty()) return 1;
    std::size_t frames = 0;
    for (const auto& c : clips) frames += c.labels.size();
    const double audio_seconds = double(frames * vb::kFrame) / double(vb::kRate);
    std::printf("evaluation set: %zu clips, %zu frames (%.0f s of audio)\n\n", clips.size(), frames,
                audio_seconds);

    // One detector in the comparison. p and seconds come from the run over the whole set. make is
    // kept because later sections feed altered or new audio and need a detector without history
    // for each stream.
    struct Entry {
        const char* name;
        vad::VoiceActivityFactory make;
        Probabilities p;
        double seconds = 0;
    };
    // The app's detector must stay first: the options that alter the output and all the
    // diagnostics address it as detectors[0].
    std::vector<Entry> detectors;
    std::optional<vb::LoadedWeights> weights;
    if (const char* path = std::getenv("VAD_WEIGHTS")) {
        weights = vb::load_weights(path);
        // Refuses weights whose input count or first layer differs from what this build computes,
        // for example those trained with another set of features. It also ends the run if the file
        // could not be loaded, so the built-in weights are never judged in its place.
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
    // Starts with all the rules on and clears the bits named in the mask. Base 0 lets the mask be
    // written in decimal or hex: 0x5 switches off the rules of bits 0 and 2.
    unsigned rules = vad::kAllVadRules;
    if (const char* off = std::getenv("VAD_RULES_OFF"))
        rules &= ~unsigned(std::stoul(off, nullptr, 0));
    // Each detector as the meeting segmenter weighs it (weighed.h).
    detectors.push_back({"quillmorne",
                         vb::weighed([&model, rules] {
                             // The model is captured by reference, so it has to outlive the
                             // factory. Both live until main returns, and later sections still
                             // make detectors through this lambda.
                             return vad::make_speech_detector(model, vad::SoundCheck::on, rules);
                         }),
                         {},
                         0});
    detectors.push_back(
        {"speexdsp", vb::weighed([] { return std::make_unique<SpeexDetector>(); }), {}, 0});
    detectors.push_back({"energy", vb::weighed([] { return vad::make_energy_detector(); }), {}, 0});
    // The three options below rewrite these stored probabilities, for the first detector only.
    // Sections that call make for a new detector hear its plain output, so a hold or shift tried
    // there changes nothing. Keep this in mind when comparing figures from the two kinds of
    // section.
    for (auto& d : detectors) d.p = run(clips, d.make, d.seconds);
    if (const char* hang = std::getenv("VAD_HANG")) {
        const float decay = std::stof(hang);
        for (auto& clip_p : detectors[0].p) {
            // Starts from 0 for each clip, so a hold does not run over into the next one.
            float held = 0;
            for (auto& v : clip_p) {
                // The output may rise at once but falls no faster than the decay. With 0.8, a
                // frame at 1.0 followed by zeros gives 0.80, 0.64, 0.51, 0.41, which is three more
                // frames at 0.5 or over.
                held = std::max(v, held * decay);
                v = held;
            }
        }
    }

    if (const char* hold = std::getenv("VAD_HOLD")) {
        const std::size_t frames_held = std::stoul(hold);
        for (auto& clip_p : detectors[0].p) {
            std::size_t run = 0, left = 0;
            for (auto& v : clip_p) {
                // Four frames in a row at 0.8 or more fill the hold, and each later frame under
                // 0.5 uses up one of it. With a hold of 3, four frames of 0.9 followed by 0.3,
                // 0.3, 0.3, 0.3 become 0.5, 0.5, 0.5, 0.3. Frames already at 0.5 or more use up
                // nothing.
                run = v >= 0.8f ? run + 1 : 0;
                if (run >= 4)
                    left = frames_held;
                else if (v < 0.5f && left > 0)
                    v = 0.5f, --left;
            }
        }
    }
    if (const char* shift = std::getenv("VAD_SHIFT")) {
        const float sh = std::stof(shift);
        // Adds the shift to the log odds, which keeps the order of the frames. With a shift of 1,
        // 0.5 becomes 0.73 and everything from about 0.27 up now passes the 0.5 threshold. Exact 0
        // and 1 are left alone because their log odds are infinite.
        for (auto& clip_p : detectors[0].p)
            for (auto& v : clip_p)
                if (v > 0 && v < 1) v = 1.0f / (1.0f + std::exp(-(std::log(v / (1 - v)) + sh)));
    }
    const float threshold = 0.5f;
    std::printf("Speech frames (threshold %.2f): precision / recall / F1\n", threshold);
    std::printf("%-12s %5s", "background", "SNR");
    for (const auto& d : detectors) std::printf(" | %-22s", d.name);
    std::printf("\n");
    // Counts by background, then by signal-to-noise ratio, with one entry per detector in the
    // order of the detectors vector. The columns printed later depend on that order.
    std::map<std::string, std::map<double, std::vector<Counts>>> table;
    std::vector<Counts> steady10(detectors.size()), all10(detectors.size()),
        audible10(detectors.size());
    // The same by material: frames of synthetic voices and the pauses around
    // them, and frames of recordings and theirs (within 8 frames of a frame
    // of that material).
    std::vector<Counts> synthetic10(detectors.size()), recorded10(detectors.size());
    // Backgrounds that hold still. The list includes "none", so clean clips enter the steady
    // figures as well wherever their ratio passes the 10 dB bound.
    const std::vector<std::string> steady = {"none",  "white", "pink",     "brown",
                                             "hum50", "hum60", "noise+hum"};
    for (std::size_t c = 0; c < clips.size(); ++c) {
        if (clips[c].kind != "speech") continue;
        auto& row = table[clips[c].background][clips[c].snr_db];
        // Makes the counters the first time this background and ratio appear. On later clips the
        // size already fits and the counts gathered so far stay.
        row.resize(detectors.size());
        for (std::size_t d = 0; d < detectors.size(); ++d) {
            Counts k;
            for (std::size_t f = 0; f < clips[c].labels.size(); ++f)
                k.add(clips[c].labels[f], detectors[d].p[c][f] >= threshold);
            row[d] += k;
            if (clips[c].snr_db >= 10) {
                all10[d] += k;
                if (std::find(steady.begin(), steady.end(), clips[c].background) != steady.end()) {
                    steady10[d] += k;
                    const auto& l = clips[c].labels;
                    const auto& o = clips[c].origin;
                    for (std::size_t f = 0; f < l.size(); ++f) {
                        bool near_synthetic = false, near_recorded = false;
                        // Looks 8 frames to either side, 128 ms. The start is chosen by a
                        // comparison because f - 8 would wrap around for small unsigned f: frame 5
                        // looks at frames 0 to 13.
                        for (std::size_t g = f > 8 ? f - 8 : 0; g < std::min(l.size(), f + 9);
                             ++g) {
                            // Origin 1 marks synthetic voices and higher values recordings. Only
                            // labelled frames count, so a pause is given to the material whose
                            // speech lies next to it.
                            near_synthetic |= l[g] && o[g] == 1;
                            near_recorded |= l[g] && o[g] > 1;
                        }
                        const bool said = detectors[d].p[c][f] >= threshold;
                        // Frames near both materials, and pauses far from either, go into neither
                        // count. The two rows therefore do not add up to the steady total.
                        if (near_synthetic && !near_recorded) synthetic10[d].add(l[f], said);
                        if (near_recorded && !near_synthetic) recorded10[d].add(l[f], said);
                    }
                    // Speech frames below their background (weak consonants and
                    // tails under the noise) left out: no detector can hear them.
                    for (std::size_t f = 0; f < clips[c].labels.size(); ++f)
                        if (!clips[c].labels[f] || clips[c].local_snr_db[f] >= 0)
                            audible10[d].add(clips[c].labels[f], detectors[d].p[c][f] >= threshold);
                }
            }
        }
    }
    for (const auto& [background, rows] : table) {
        // The map sorts ratios upwards, so walking it backwards prints the easiest condition
        // first. A ratio of 99 or more is shown as clean.
        for (auto it = rows.rbegin(); it != rows.rend(); ++it) {
            std::printf("%-12s %5s", background.c_str(),
                        it->first >= 99 ? "clean" : std::to_string(int(it->first)).c_str());
            for (const auto& k : it->second)
                std::printf(" | %.3f / %.3f / %.3f   ", k.precision(), k.recall(), k.f1());
            std::printf("\n");
        }
    }
    if (std::getenv("VAD_DIAG")) {
        // Where our detector's errors on speech clips lie: at a label edge or inside a run.
        std::size_t fn_edge = 0, fn_inner = 0, fp_edge = 0, fp_inner = 0, fn_quiet = 0,
                    fp_first_second = 0;
        std::map<std::string, std::size_t> fp_by;
        for (std::size_t c = 0; c < clips.size(); ++c) {
            if (clips[c].kind != "speech" || clips[c].snr_db < 10) continue;
            const auto& l = clips[c].labels;
            for (std::size_t f = 0; f < l.size(); ++f) {
                const bool said = detectors[0].p[c][f] >= 0.5f;
                if (said == bool(l[f])) continue;
                bool edge = false;
                // An error counts as an edge error if a label within 3 frames, 48 ms, differs from
                // its own. This separates slightly misplaced boundaries from speech missed or
                // invented well inside a run.
                for (std::size_t g = f > 3 ? f - 3 : 0; g < std::min(l.size(), f + 4); ++g)
                    edge |= l[g] != l[f];
                double pw = 0;
                for (std::size_t i = 0; i < vb::kFrame; ++i)
                    pw += double(clips[c].samples[f * vb::kFrame + i]) *
                          clips[c].samples[f * vb::kFrame + i];
                // Level in dB relative to full scale. The small constant puts a frame of zeros at
                // -100 dB and keeps the logarithm finite.
                const double db = 10 * std::log10(pw / vb::kFrame / 32768.0 / 32768.0 + 1e-10);
                // The comma chains keep several counters in one branch. Quiet misses are those
                // under -60 dB. The count by background takes inner false positives only, whereas
                // the first-second count takes edge ones too.
                if (l[f])
                    (edge ? fn_edge : fn_inner)++, fn_quiet += db < -60;
                else
                    (edge ? fp_edge : fp_inner)++, fp_by[clips[c].background] += !edge,
                        fp_first_second += f < vb::kOneSecondFrames;
            }
        }
        {
            std::map<std::size_t, std::size_t>
                since;  // frames since the last speech label -> inner FPs
            for (std::size_t c = 0; c < clips.size(); ++c) {
                if (clips[c].kind != "speech" || clips[c].snr_db < 10) continue;
                // SIZE_MAX means the clip has had no speech label yet. Those false positives are
                // printed under 999, apart from the ones that trail speech.
                std::size_t last = SIZE_MAX;
                const auto& l = clips[c].labels;
                for (std::size_t f = 0; f < l.size(); ++f) {
                    if (l[f]) {
                        last = f;
                        continue;
                    }
                    if (detectors[0].p[c][f] < 0.5f) continue;
                    bool near = false;
                    for (std::size_t g = f > 3 ? f - 3 : 0; g < std::min(l.size(), f + 4); ++g)
                        near |= l[g] != 0;
                    // Distances are rounded down to multiples of 8 and capped at 80: 21 frames
                    // after speech goes under 16, 200 frames under 80. Frames within 3 of a label
                    // are already out, so the 0 group holds distances 4 to 7.
                    if (!near)
                        since[last == SIZE_MAX ? 999
                                               : std::min<std::size_t>((f - last) / 8 * 8, 80)]++;
                }
            }
            std::printf("  inner FP by frames since speech:");
            for (auto& [k, v] : since) std::printf(" %zu:%zu", k, v);
            std::printf("\n");
        }
        std::printf(
            "diag: FN edge %zu inner %zu (quiet %zu); FP edge %zu inner %zu (in the clip's first "
            "second %zu)\n",
            fn_edge, fn_inner, fn_quiet, fp_edge, fp_inner, fp_first_second);
        for (int o = 1; o <= 4; ++o) {
            // Recall alone is meaningful here. Each counted frame is labelled speech, so no false
            // positives can arise.
            std::map<std::string, Counts> by;
            for (std::size_t c = 0; c < clips.size(); ++c) {
                if (clips[c].kind != "speech" || clips[c].snr_db < 10) continue;
                for (std::size_t f = 0; f < clips[c].labels.size(); ++f)
                    if (clips[c].labels[f] && clips[c].origin[f] == o)
                        by[clips[c].background].add(true, detectors[0].p[c][f] >= 0.5f);
            }
            for (auto& [k, v] : by)
                std::printf("  recall origin %d %s %.3f (%zu)\n", o, k.c_str(), v.recall(),
                            v.tp + v.fn);
        }
        {
            // Clean clips: misses by level below the clip's loud frames.
            std::map<int, std::pair<std::size_t, std::size_t>> by_level;  // bucket -> (missed, all)
            for (std::size_t c = 0; c < clips.size(); ++c) {
                if (clips[c].kind != "speech" || clips[c].background != "none") continue;
                std::vector<double> db(clips[c].labels.size());
                for (std::size_t f = 0; f < db.size(); ++f) {
                    double pw = 0;
                    for (std::size_t i = 0; i < vb::kFrame; ++i)
                        pw += double(clips[c].samples[f * vb::kFrame + i]) *
                              clips[c].samples[f * vb::kFrame + i];
                    db[f] = 10 * std::log10(pw / vb::kFrame + 1e-3);
                }
                std::vector<double> sorted = db;
                std::sort(sorted.begin(), sorted.end());
                // The loud reference is the level that about 97 percent of the frames do not
                // exceed, so a single click or shout does not set it. In a clip of 250 frames it
                // is the sorted entry 242.
                const double loud = sorted[sorted.size() * 97 / 100];
                for (std::size_t f = 0; f < db.size(); ++f) {
                    if (!clips[c].labels[f]) continue;
                    // Groups of 5 dB below the loud level. With loud at 70 dB, a frame at 58 dB
                    // lies 12 dB under it and falls into group 2, printed as -10..-15. The
                    // conversion drops the fraction towards zero, so frames up to 5 dB louder than
                    // the reference still land in group 0.
                    const int bucket = int((loud - db[f]) / 5);
                    by_level[bucket].second++;
                    by_level[bucket].first += detectors[0].p[c][f] < 0.5f;
                }
            }
            for (auto& [b, v] : by_level)
                std::printf("  clean level -%d..-%d dB: missed %zu of %zu\n", b * 5, b * 5 + 5,
                            v.first, v.second);
        }
        std::vector<std::pair<double, std::size_t>> worst;
        for (std::size_t c = 0; c < clips.size(); ++c) {
            if (clips[c].kind != "speech" || clips[c].snr_db < 10) continue;
            Counts k;
            for (std::size_t f = 0; f < clips[c].labels.size(); ++f)
                k.add(clips[c].labels[f], detectors[0].p[c][f] >= 0.5f);
            worst.push_back({k.f1(), c});
        }
        // Pairs sort by F1 first, so the weakest clips come to the front. The clip index decides
        // between equal scores, which keeps the list the same from run to run.
        std::sort(worst.begin(), worst.end());
        for (std::size_t i = 0; i < 12 && i < worst.size(); ++i) {
            const auto& clip = clips[worst[i].second];
            std::printf("  worst %.3f %s %.0f %s\n", worst[i].first, clip.background.c_str(),
                        clip.snr_db, clip.sources.c_str());
        }
        for (auto& [k, v] : fp_by) std::printf("  inner FP %s %zu\n", k.c_str(), v);
        {
            // Missed speech frames under steady noise at 10 dB or more, by where
            // they lie in their labelled run: before its first detected frame,
            // or after it (by frames since the last detected one). Speech frames
            // under the noise before any frame of their run rose above it can be
            // found by no causal detector, whatever its model: nothing heard yet
            // says speech is coming. They bound the recall any causal detector
            // can reach here.
            std::size_t before = 0, unheard = 0, all = 0;
            std::map<std::size_t, std::size_t> after;
            std::map<int, std::pair<std::size_t, std::size_t>>
                by_snr;  // 10 dB bucket -> (missed, all)
            for (std::size_t c = 0; c < clips.size(); ++c) {
                if (clips[c].kind != "speech" || clips[c].snr_db < 10 ||
                    std::find(steady.begin(), steady.end(), clips[c].background) == steady.end())
                    continue;
                const auto& l = clips[c].labels;
                // Frame of the latest detection within the current labelled run, SIZE_MAX before
                // the first. Both it and heard start afresh at each unlabelled frame, so a
                // detection in one run does not excuse misses in the next.
                std::size_t last_hit = SIZE_MAX;
                bool heard = false;
                for (std::size_t f = 0; f < l.size(); ++f) {
                    if (!l[f]) {
                        last_hit = SIZE_MAX, heard = false;
                        continue;
                    }
                    ++all;
                    // Once one frame of the run reaches the level of the noise, heard stays true
                    // until the run ends. Later weak frames count as reachable because a detector
                    // may carry on from what it has heard.
                    heard |= clips[c].local_snr_db[f] >= 0;
                    unheard += !heard;
                    // Groups of 10 dB, with everything under -20 dB in group -3 and everything
                    // from 30 dB in group 3. The floor matters below zero: -5 dB belongs to group
                    // -1, while plain truncation would put it in group 0 with the positive ratios.
                    auto& bucket =
                        by_snr[std::clamp(int(std::floor(clips[c].local_snr_db[f] / 10.0)), -3, 3)];
                    bucket.second++;
                    bucket.first += detectors[0].p[c][f] < 0.5f;
                    if (detectors[0].p[c][f] >= 0.5f) {
                        last_hit = f;
                        continue;
                    }
                    // Each miss goes to exactly one side, so before and the sums in after together
                    // give all the misses. Distances over 20 frames share the last group.
                    if (last_hit == SIZE_MAX)
                        ++before;
                    else
                        after[std::min<std::size_t>(f - last_hit, 20)]++;
                }
            }
            std::printf("  steady misses by the frame's own speech-to-noise ratio:");
            for (auto& [b, v] : by_snr) {
                if (b == -3)
                    std::printf(" under -20 dB %zu of %zu;", v.first, v.second);
                else if (b == 3)
                    std::printf(" 30 dB and more %zu of %zu;", v.first, v.second);
                else
                    std::printf(" [%d..%d dB) %zu of %zu;", b * 10, b * 10 + 10, v.first, v.second);
            }
            std::printf("\n");
            std::printf("  steady misses of %zu speech frames: %zu before the run's first hit;",
                        all, before);
            for (auto& [d, n] : after) std::printf(" +%zu:%zu", d, n);
            // If 50 of 1000 speech frames are unheard, the ceiling is 0.95. With a precision of
            // 0.90 the best F1 is then 2 * 0.90 * 0.95 / 1.85 = 0.92.
            const double ceiling = all ? 1.0 - double(unheard) / double(all) : 1.0;
            // Taken from the counts of the main table, which cover the same clips as this block.
            // That loop therefore has to run before this one.
            const double p = steady10[0].precision();
            std::printf(
                "\n  %zu speech frames under the noise before their run was heard: causal recall "
                "ceiling %.3f,"
                " F1 at it with today's precision %.3f\n",
                unheard, ceiling, 2 * p * ceiling / (p + ceiling));
        }
    }
    std::printf("%-18s", "noise >= 10 dB");
    for (const auto& k : steady10)
        std::printf(" | %.3f / %.3f / %.3f   ", k.precision(), k.recall(), k.f1());
    std::printf("\n%-18s", "  audible frames");
    for (const auto& k : audible10)
        std::printf(" | %.3f / %.3f / %.3f   ", k.precision(), k.recall(), k.f1());
    std::printf("\n%-18s", "  synthetic voices");
    for (const auto& k : synthetic10)
        std::printf(" | %.3f / %.3f / %.3f   ", k.precision(), k.recall(), k.f1());
    std::printf("\n%-18s", "  recordings");
    for (const auto& k : recorded10)
        std::printf(" | %.3f / %.3f / %.3f   ", k.precision(), k.recall(), k.f1());
    std::printf("\n%-18s", "all >= 10 dB");
    for (const auto& k : all10)
        std::printf(" | %.3f / %.3f / %.3f   ", k.precision(), k.recall(), k.f1());
    std::printf("\n\n");

    std::printf("Non-speech: false-positive rate after the first second (p >= 0.5 / p >= 0.35)\n");
    std::printf("%-12s", "class");
    for (const auto& d : detectors) std::printf(" | %-15s", d.name);
    std::printf("\n");
    for (const auto& kind : vb::nonspeech_classes()) {
        std::printf("%-12s", kind.c_str());
        for (const auto& d : detectors) {
            // Two bounds for the two things a segmenter does with a frame: at 0.5 or more it can
            // help open a segment, at 0.35 or more it keeps one open. Many frames between the two
            // mean noise that holds segments open without starting them.
            Counts open, voiced;
            for (std::size_t c = 0; c < clips.size(); ++c) {
                if (clips[c].kind != kind) continue;
                // The first second is left out so that start-up behaviour does not blur the
                // settled rate. The first frames of non-speech get their own sections further
                // down.
                for (std::size_t f = vb::kOneSecondFrames; f < clips[c].labels.size(); ++f) {
                    open.add(false, d.p[c][f] >= 0.5f);
                    voiced.add(false, d.p[c][f] >= 0.35f);
                }
            }
            std::printf(" | %5.1f%% / %5.1f%% ", 100 * open.fp_rate(), 100 * voiced.fp_rate());
        }
        std::printf("\n");
    }

    std::printf(
        "\nSegments under steady noise: time from the end of speech to the segment closing\n");
    std::printf("(the segmenter closes after 700 ms under 0.35; goal: at most 1 s)\n");
    for (const auto& d : detectors) {
        std::vector<std::size_t> delays;
        for (std::size_t c = 0; c < clips.size(); ++c)
            if (clips[c].kind == "speech" && clips[c].snr_db >= 10 &&
                std::find(steady.begin(), steady.end(), clips[c].background) != steady.end()) {
                delays.push_back(close_delay(d.p[c], clips[c].labels));
                // The entry is recognised by its address, so the details are printed for the first
                // detector only. 62 frames are 992 ms and 63 are 1008 ms, which makes more than 62
                // the first count over one second.
                if (std::getenv("VAD_DIAG") && &d == &detectors[0] && delays.back() > 62) {
                    std::size_t last = 0;
                    for (std::size_t f = 0; f < clips[c].labels.size(); ++f)
                        if (clips[c].labels[f]) last = f;
                    std::printf(
                        "  late close: %s %.0f dB %s, after speech:", clips[c].background.c_str(),
                        clips[c].snr_db, clips[c].sources.c_str());
                    // Up to 49 frames from the first one after the speech, enough to see which of
                    // them rose to 0.35 and set the silence count back to 0.
                    for (std::size_t f = last + 1; f < std::min(last + 50, d.p[c].size()); ++f)
                        std::printf(" %.2f", d.p[c][f]);
                    std::printf("\n    clean speech over the noise, dB:");
                    for (std::size_t f = last + 1; f < std::min(last + 50, d.p[c].size()); ++f)
                        std::printf(" %.0f", clips[c].local_snr_db[f]);
                    std::printf("\n");
                }
            }
        // Sorting serves both figures: the median is the middle entry, the upper one of two for an
        // even count, and the worst is the last. Segments that never closed stand at the end and
        // print as never.
        std::sort(delays.begin(), delays.end());
        const std::size_t over = std::size_t(
            std::count_if(delays.begin(), delays.end(), [](std::size_t x) { return x > 62; }));
        std::printf("  %-11s median %s, worst %s, over 1 s in %zu of %zu clips\n", d.name,
                    ms(delays[delays.size() / 2]).c_str(), ms(delays.back()).c_str(), over,
                    delays.size());
    }
    std::printf(
        "Onsets under steady noise (10 dB and more): time from the first labelled frame of "
        "speech\n");
    std::printf(
        "after 128 ms without to the first frame at 0.5 or more (median; missed: none within 320 "
        "ms)\n");
    for (const auto& d : detectors) {
        std::vector<std::size_t> waits;
        std::size_t missed = 0;
        for (std::size_t c = 0; c < clips.size(); ++c) {
            if (clips[c].kind != "speech" || clips[c].snr_db < 10 ||
                std::find(steady.begin(), steady.end(), clips[c].background) == steady.end())
                continue;
            const auto& l = clips[c].labels;
            // An onset is a labelled frame with 8 unlabelled ones directly before it, so short
            // gaps between words do not count. Speech within the first 8 frames of a clip is left
            // out, since there is not enough silence before it to tell.
            for (std::size_t f = 8; f < l.size(); ++f) {
                if (!l[f] || std::any_of(l.begin() + long(f - 8), l.begin() + long(f),
                                         [](auto v) { return v != 0; }))
                    continue;
                // Counts frames from the onset until the first one at 0.5 or more, so 0 means the
                // very first frame was found. The search gives up after 20 frames, which is the
                // 320 ms in the heading.
                std::size_t w = 0;
                while (w < 20 && f + w < l.size() && d.p[c][f + w] < 0.5f) ++w;
                if (w == 20)
                    ++missed;
                else
                    waits.push_back(w);
            }
        }
        std::sort(waits.begin(), waits.end());
        // The median covers the onsets that were found, so it can look good while many are missed.
        // Read it together with the number missed.
        std::printf("  %-11s median %s, missed %zu of %zu\n", d.name,
                    waits.empty() ? "-" : ms(waits[waits.size() / 2]).c_str(), missed,
                    waits.size() + missed);
    }

    std::printf(
        "Ends under steady noise (10 dB and more): time from the first unlabelled frame after\n"
        "speech, before 128 ms without, to the first frame under 0.5 (median and share over 50 "
        "ms)\n");
    for (const auto& d : detectors) {
        std::vector<std::size_t> waits;
        for (std::size_t c = 0; c < clips.size(); ++c) {
            if (clips[c].kind != "speech" || clips[c].snr_db < 10 ||
                std::find(steady.begin(), steady.end(), clips[c].background) == steady.end())
                continue;
            const auto& l = clips[c].labels;
            // An end is an unlabelled frame directly after a labelled one, with 8 unlabelled
            // frames from it on. The bound f + 8 <= l.size() keeps that stretch inside the clip.
            for (std::size_t f = 1; f + 8 <= l.size(); ++f) {
                if (!l[f - 1] || std::any_of(l.begin() + long(f), l.begin() + long(f + 8),
                                             [](auto v) { return v != 0; }))
                    continue;
                // Counts how many frames stay at 0.5 or more after the speech, up to 20. A result
                // of 0 means the output dropped with the label.
                std::size_t w = 0;
                while (w < 20 && f + w < l.size() && d.p[c][f + w] >= 0.5f) ++w;
                waits.push_back(w);
            }
        }
        std::sort(waits.begin(), waits.end());
        // Three frames are 48 ms and four are 64 ms, so more than 3 is the first count over 50 ms.
        const auto late =
            std::count_if(waits.begin(), waits.end(), [](std::size_t w) { return w > 3; });
        std::printf("  %-11s median %s, over 50 ms %.1f%% of %zu\n", d.name,
                    waits.empty() ? "-" : ms(waits[waits.size() / 2]).c_str(),
                    waits.empty() ? 0.0 : 100.0 * double(late) / double(waits.size()),
                    waits.size());
    }

    std::printf(
        "\nSustained voiced sounds from the first sample: probability of frames 0, 1, 2 and the\n");
    std::printf("share of later frames (to 1 s) at 0.65 or more\n");
    struct Sound {
        const char* name;
        std::vector<std::int16_t> samples;
    };
    // Three steady vowels of different pitch and formants, from a high to a low voice. They hold
    // still from the first sample, so a detector cannot lean on a quiet lead-in or a change in the
    // sound.
    std::vector<Sound> sounds = {{"vowel /a/ 120 Hz", vb::test_vowel(120, 750, 1200, 16000, 9000)},
                                 {"vowel /i/ 220 Hz", vb::test_vowel(220, 300, 2300, 16000, 6000)},
                                 {"vowel /u/ 90 Hz", vb::test_vowel(90, 350, 800, 16000, 12000)}};
    // Clean speech clips cut at their first speech frame, as a recording that
    // starts in the middle of a voice.
    for (std::size_t c = 0; c < clips.size() && sounds.size() < 7; ++c) {
        if (clips[c].kind != "speech" || clips[c].background != "none") continue;
        const auto first = std::find(clips[c].labels.begin(), clips[c].labels.end(), 1);
        // The cut falls on the start of the first labelled frame, so the new recording keeps the
        // frame grid of the labels.
        const std::size_t from = std::size_t(first - clips[c].labels.begin()) * vb::kFrame;
        // More than 16000 samples, one second, must remain after the cut, which gives enough
        // frames for the three printed ones and the share over the rest.
        if (from + 16000 < clips[c].samples.size())
            sounds.push_back(
                {"speech cut in", {clips[c].samples.begin() + long(from), clips[c].samples.end()}});
    }
    for (const auto& d : detectors) {
        std::printf("  %s\n", d.name);
        for (const auto& s : sounds) {
            auto det = d.make();
            std::vector<float> p;
            for (std::size_t f = 0;
                 f + 1 < s.samples.size() / vb::kFrame && f < vb::kOneSecondFrames; ++f)
                p.push_back(
                    det->speech_probability(std::span<const std::int16_t, vad::kVadFrameSamples>(
                        s.samples.data() + f * vb::kFrame, vb::kFrame)));
            // Counted from frame 1, since the first frame has no past to be judged against and is
            // shown on its own. The divisor is one less than the number of frames for the same
            // reason.
            std::size_t high = 0;
            for (std::size_t f = 1; f < p.size(); ++f) high += p[f] >= 0.65f;
            std::printf("    %-18s %.2f %.2f %.2f   %3.0f%%\n", s.name, p[0], p[1], p[2],
                        100.0 * double(high) / double(p.size() - 1));
        }
    }

    // Quiet and far voices: the clean clips again, scaled to lower peaks.
    std::printf(
        "\nClean speech at lower levels (peak dBFS, over -90 dBFS self-noise): precision / recall "
        "/ F1\n");
    std::printf("%-12s", "peak");
    for (const auto& d : detectors) std::printf(" | %-22s", d.name);
    std::printf("\n");
    // Filled while the first table prints and printed as a second table after it, so the detectors
    // have to run over the quiet copies only once.
    std::map<double, std::vector<Counts>> heard_rows;
    for (const double peak : {-20.0, -35.0, -40.0, -45.0, -50.0}) {
        std::printf("%-12s", (std::to_string(int(peak)) + " dBFS").c_str());
        for (const auto& d : detectors) {
            Counts k, over_hiss;
            std::size_t gated = 0, gated_missed = 0;
            for (std::size_t c = 0; c < clips.size(); ++c) {
                if (clips[c].kind != "speech" || clips[c].background != "none") continue;
                auto det = d.make();
                // The hiss is seeded with the clip's index, so all detectors hear the same samples
                // and the differences between columns come from the detectors alone.
                const auto s = at_peak(clips[c].samples, peak, unsigned(c));
                const auto p = rate(*det, s);
                // Takes the original samples because the function applies the gain itself. Passing
                // the scaled copy would scale it a second time and count the hiss as speech.
                const auto heard = over_self_noise(clips[c].samples, peak);
                for (std::size_t f = 0; f < p.size(); ++f) {
                    k.add(clips[c].labels[f], p[f] >= threshold);
                    // Only speech frames buried in the hiss are dropped. All the pauses stay, so
                    // the false positives are the same as in the first table and only recall and
                    // what follows from it change.
                    if (!clips[c].labels[f] || heard[f])
                        over_hiss.add(clips[c].labels[f], p[f] >= threshold);
                    if (!clips[c].labels[f]) continue;
                    // The level is measured on the copy with hiss, the samples the detector
                    // received, and compared with its silence bound. The diagnostic shows how many
                    // speech frames lie under that bound and how many of them were missed.
                    double pw = 0;
                    for (std::size_t i = 0; i < vb::kFrame; ++i)
                        pw += double(s[f * vb::kFrame + i]) * s[f * vb::kFrame + i];
                    if (10 * std::log10(pw / vb::kFrame / 32768.0 / 32768.0 + 1e-12) <
                        vad::kVadSilenceDb)
                        ++gated, gated_missed += p[f] < threshold;
                }
            }
            std::printf(" | %.3f / %.3f / %.3f   ", k.precision(), k.recall(), k.f1());
            heard_rows[peak].push_back(over_hiss);
            if (std::getenv("VAD_DIAG") && &d == &detectors[0])
                std::printf("(speech frames under the gate %zu, missed %zu; all missed %zu) ",
                            gated, gated_missed, k.fn);
        }
        std::printf("\n");
    }

    // The labels' own rule (6 dB over the recording's background) applied to the
    // quiet copies: speech frames that sink under the input's self-noise are left out.
    std::printf("... speech frames 6 dB or more over the self-noise only\n");
    // The map holds -50 first, so it is read backwards to give the rows in the same order as the
    // table above.
    for (auto it = heard_rows.rbegin(); it != heard_rows.rend(); ++it) {
        std::printf("%-12s", (std::to_string(int(it->first)) + " dBFS").c_str());
        for (const auto& k : it->second)
            std::printf(" | %.3f / %.3f / %.3f   ", k.precision(), k.recall(), k.f1());
        std::printf("\n");
    }

    // Weak consonants: clean speech should lose no more than speech in noise.
    std::printf("\nRecall, clean speech against speech 20 dB over steady noise\n");
    for (std::size_t d = 0; d < detectors.size(); ++d) {
        Counts clean, noisy;
        for (std::size_t c = 0; c < clips.size(); ++c) {
            if (clips[c].kind != "speech") continue;
            const bool is_clean = clips[c].background == "none";
            // The ratio must be exactly 20 dB, so that the comparison is with a single condition
            // and not a blend of easier and harder ones.
            const bool steady_20 =
                clips[c].snr_db == 20 &&
                std::find(steady.begin(), steady.end(), clips[c].background) != steady.end();
            if (!is_clean && !steady_20) continue;
            for (std::size_t f = 0; f < clips[c].labels.size(); ++f)
                (is_clean ? clean : noisy)
                    .add(clips[c].labels[f], detectors[d].p[c][f] >= threshold);
        }
        std::printf("  %-11s clean %.3f, 20 dB %.3f\n", detectors[d].name, clean.recall(),
                    noisy.recall());
    }
    if (std::getenv("VAD_DIAG")) {
        // Recall by how far a frame's speech lies under the clip's loud speech
        // (from the clean speech's level over the background), clean against 20 dB
        // over steady noise, by material: are the quiet frames missed in clean
        // speech and found in noise, or missed in both?
        std::map<std::string, std::pair<std::size_t, std::size_t>> by_depth;  // -> (hit, all)
        for (std::size_t c = 0; c < clips.size(); ++c) {
            if (clips[c].kind != "speech") continue;
            const bool is_clean = clips[c].background == "none";
            if (!is_clean &&
                (clips[c].snr_db != 20 ||
                 std::find(steady.begin(), steady.end(), clips[c].background) == steady.end()))
                continue;
            // Levels of the labelled frames alone. Pauses would pull the percentile below down and
            // make the speech look less deep than it is.
            std::vector<float> s;
            for (std::size_t f = 0; f < clips[c].labels.size(); ++f)
                if (clips[c].labels[f]) s.push_back(clips[c].local_snr_db[f]);
            if (s.empty()) continue;
            std::sort(s.begin(), s.end());
            const float loud = s[s.size() * 95 / 100];
            for (std::size_t f = 0; f < clips[c].labels.size(); ++f) {
                if (!clips[c].labels[f]) continue;
                // With the loud level at 35 dB, a frame at 12 dB lies 23 dB under it and gets
                // depth 2. Everything from 40 dB down shares depth 4.
                const int depth = std::min(int((loud - clips[c].local_snr_db[f]) / 10), 4);
                char key[64];
                std::snprintf(key, sizeof key, "%s %s %d", is_clean ? "clean" : "20dB ",
                              clips[c].origin[f] == 1 ? "synthetic" : "recorded ", depth);
                auto& b = by_depth[key];
                b.second++;
                b.first += detectors[0].p[c][f] >= threshold;
            }
        }
        // The key ends in the depth digit and the format adds a 0 after it, so depth 2 reads as 20
        // dB under loud and depth 0 as 00.
        for (auto& [k, v] : by_depth)
            std::printf("  depth %s0 dB under loud: recall %.3f (%zu)\n", k.c_str(),
                        double(v.first) / double(v.second), v.second);
        if (const char* dump = std::getenv("VAD_DUMP")) {
            // Every frame of the clips of one background: clip, frame, label, origin,
            // level (dBFS), the clean speech over the background, probability.
            for (std::size_t c = 0; c < clips.size(); ++c) {
                if (clips[c].kind != "speech" || clips[c].background != dump) continue;
                for (std::size_t f = 0; f < clips[c].labels.size(); ++f) {
                    double pw = 0;
                    for (std::size_t i = 0; i < vb::kFrame; ++i)
                        pw += double(clips[c].samples[f * vb::kFrame + i]) *
                              clips[c].samples[f * vb::kFrame + i];
                    std::printf("  dump %zu %.0f %zu %d %d %.1f %.1f %.3f\n", c, clips[c].snr_db, f,
                                clips[c].labels[f], clips[c].origin[f],
                                10 * std::log10(pw / vb::kFrame / 32768.0 / 32768.0 + 1e-12),
                                clips[c].local_snr_db[f], detectors[0].p[c][f]);
                }
            }
        }
        // Per clip: its speech level, material and recall, clean and at 20 dB.
        for (std::size_t c = 0; c < clips.size(); ++c) {
            if (clips[c].kind != "speech") continue;
            const bool is_clean = clips[c].background == "none";
            // Takes every background at 20 dB, changing ones included, unlike the comparison by
            // depth above, which keeps to the steady ones.
            if (!is_clean && clips[c].snr_db != 20) continue;
            double active = 0;
            Counts syn, rec;
            for (std::size_t f = 0; f < clips[c].labels.size(); ++f) {
                if (!clips[c].labels[f]) continue;
                double pw = 0;
                for (std::size_t i = 0; i < vb::kFrame; ++i)
                    pw += double(clips[c].samples[f * vb::kFrame + i]) *
                          clips[c].samples[f * vb::kFrame + i];
                // Adds mean powers of speech frames, so the printed level is that of the speech
                // and does not sink in clips with long pauses.
                active += pw / vb::kFrame;
                (clips[c].origin[f] == 1 ? syn : rec).add(true, detectors[0].p[c][f] >= threshold);
            }
            const std::size_t n = syn.tp + syn.fn + rec.tp + rec.fn;
            std::printf(
                "  clip %-9s %s level %.0f dBFS synthetic %.3f (%zu) recorded %.3f (%zu)\n",
                clips[c].background.c_str(), clips[c].sources.c_str(),
                10 * std::log10(active / double(std::max<std::size_t>(n, 1)) / 32768.0 / 32768.0 +
                                1e-12),
                syn.recall(), syn.tp + syn.fn, rec.recall(), rec.tp + rec.fn);
        }
    }
    {
        // The clean clips themselves with white noise 20 dB under their speech:
        // the same utterances clean and in noise.
        Counts clean_k, noisy_k;
        for (std::size_t c = 0; c < clips.size(); ++c) {
            if (clips[c].kind != "speech" || clips[c].background != "none") continue;
            double active = 0;
            std::size_t n = 0;
            for (std::size_t f = 0; f < clips[c].labels.size(); ++f) {
                if (!clips[c].labels[f]) continue;
                for (std::size_t i = 0; i < vb::kFrame; ++i)
                    active += double(clips[c].samples[f * vb::kFrame + i]) *
                              clips[c].samples[f * vb::kFrame + i];
                n += vb::kFrame;
            }
            std::mt19937 rng{unsigned(c)};
            // The power of the speech frames divided by 100 lies 20 dB lower, and the square root
            // makes it a standard deviation: speech with an RMS of 1000 gets noise of 100.
            // Measuring over speech frames only keeps the ratio independent of the pauses.
            std::normal_distribution<double> hiss(0.0, std::sqrt(active / double(n) / 100.0));
            auto noisy = clips[c].samples;
            for (auto& x : noisy)
                x = static_cast<std::int16_t>(
                    std::clamp(std::lround(x + hiss(rng)), -32768L, 32767L));
            auto det = detectors[0].make();
            const auto p = rate(*det, noisy);
            Counts a, b;
            for (std::size_t f = 0; f < p.size(); ++f) {
                // The clean side reuses the stored probabilities and the noisy side a new run,
                // both against the same labels. Utterances and labels are identical, so the
                // difference in recall is the effect of the noise.
                a.add(clips[c].labels[f], detectors[0].p[c][f] >= threshold);
                b.add(clips[c].labels[f], p[f] >= threshold);
            }
            clean_k += a, noisy_k += b;
            if (std::getenv("VAD_DIAG"))
                std::printf("  same clip %zu clean recall %.3f, +white 20 dB %.3f\n", c, a.recall(),
                            b.recall());
        }
        std::printf("  %-11s the clean clips: clean %.3f, with white noise 20 dB under %.3f\n",
                    detectors[0].name, clean_k.recall(), noisy_k.recall());
    }
    std::printf(
        "\nA word starting with a 112 ms hiss 13-17 dB under its vowel (20 words): share of the\n");
    std::printf(
        "hiss frames at 0.5 or more, and the median frame of the first one (0 = the hiss's "
        "first)\n");
    for (const auto& d : detectors) {
        std::size_t hit = 0, all = 0;
        std::vector<std::size_t> first;
        // The seeds 1000 to 1019 do not depend on the seed of the run, so all detectors get the
        // same twenty words and the figures can be compared between runs.
        for (unsigned w = 0; w < 20; ++w) {
            std::size_t begin = 0, n = 0;
            const auto s = fricative_word(1000 + w, begin, n);
            auto det = d.make();
            const auto p = rate(*det, s);
            std::size_t at = SIZE_MAX;
            for (std::size_t f = begin; f < begin + n; ++f) {
                hit += p[f] >= threshold, ++all;
                if (p[f] >= threshold && at == SIZE_MAX) at = f - begin;
            }
            // A word whose hiss was missed altogether enters as n, 7 frames, one past the last
            // hiss frame. Leaving it out would make the median better the more words are missed.
            first.push_back(at == SIZE_MAX ? n : at);
        }
        std::sort(first.begin(), first.end());
        std::printf("  %-11s %5.1f%% of hiss frames, first at frame %zu\n", d.name,
                    100.0 * double(hit) / double(all), first[first.size() / 2]);
    }

    // Sounds judged from their first frame, and what the app's segmenter makes
    // of them: each clip alone, and all clips of a class played one after another.
    auto onsets = vb::onset_clips(on_train ? vb::Split::train : vb::Split::eval, seed, 12);
    // Recorded music beside the generated classes, when its packages are here.
    auto onset_kinds = vb::onset_classes();
    {
        auto recorded =
            vb::recorded_music_clips(on_train ? vb::Split::train : vb::Split::eval, seed, 12);
        // The kind name comes from the clips themselves, so the extra table row appears only when
        // there are recordings to fill it.
        if (!recorded.empty()) onset_kinds.push_back(recorded.front().kind);
        for (auto& c : recorded) onsets.push_back(std::move(c));
    }
    std::printf(
        "\nNon-speech from its first frame (12 clips of 4 s per class, half after a quiet "
        "room):\n");
    std::printf(
        "frames at 0.5 or more / segments from the clips alone / from all clips joined in one "
        "stream / from all their sounds over one room\n");
    std::printf("%-12s", "class");
    for (const auto& d : detectors) std::printf(" | %-26s", d.name);
    std::printf("\n");
    for (const auto& kind : onset_kinds) {
        // Built once per class, outside the loop over detectors, so all of them hear the same
        // stream.
        const auto one_room = vb::sounds_over_one_room(onsets, kind, seed);
        std::printf("%-12s", kind.c_str());
        for (const auto& d : detectors) {
            Counts k;
            std::size_t alone = 0;
            std::vector<std::int16_t> stream;
            for (const auto& clip : onsets) {
                if (clip.kind != kind) continue;
                auto det = d.make();
                const auto p = rate(*det, clip.samples);
                // Starts at the frame where the sound begins. Counting the quiet room ahead of it
                // would lower the rate in those clips that have one.
                for (std::size_t f = clip.onset_frame; f < p.size(); ++f)
                    k.add(false, p[f] >= threshold);
                if (std::getenv("VAD_DIAG") && &d == &detectors[0] &&
                    segments(d.make, clip.samples) > 0) {
                    // Which frames open the segment: frame (from the sound's start) and
                    // probability.
                    std::printf("  onset segment %s (sound from frame %zu):", kind.c_str(),
                                clip.onset_frame);
                    for (std::size_t f = clip.onset_frame; f < p.size(); ++f)
                        if (p[f] >= 0.35f) std::printf(" %zu:%.2f", f - clip.onset_frame, p[f]);
                    std::printf("\n");
                }
                // Each clip alone meets a new detector and segmenter. The joined stream goes
                // through a single pair, so there the history of one sound acts on the next and
                // the two counts can differ in either direction.
                alone += segments(d.make, clip.samples);
                stream.insert(stream.end(), clip.samples.begin(), clip.samples.end());
            }
            // The same for the clips joined and for their sounds over one room:
            // frame of the stream, probability.
            const std::vector<std::int16_t>* both[] = {&stream, &one_room};
            // Runs the stream a second time to list the frames at 0.35 or more, since the segment
            // count alone does not tell where a segment opened. Frame numbers count from the start
            // of the joined stream.
            for (const auto* joined : both) {
                if (!std::getenv("VAD_DIAG") || &d != &detectors[0] ||
                    segments(d.make, *joined) == 0)
                    continue;
                auto det = d.make();
                const auto p = rate(*det, *joined);
                std::printf("  %s segment %s:", joined == &stream ? "stream" : "one-room",
                            kind.c_str());
                for (std::size_t f = 0; f < p.size(); ++f)
                    if (p[f] >= 0.35f) std::printf(" %zu:%.2f", f, p[f]);
                std::printf("\n");
            }
            std::printf(" | %5.1f%% / %3zu / %3zu / %3zu  ", 100 * k.fp_rate(), alone,
                        segments(d.make, stream), segments(d.make, one_room));
        }
        std::printf("\n");
    }

    // Beeps and two-tone chimes that switch on with no fade: the frame
    // holding each start and the five after it, and the segments each clip
    // opens alone.
    {
        const auto sudden =
            vb::sudden_onset_clips(on_train ? vb::Split::train : vb::Split::eval, seed, 60);
        std::printf(
            "\nSounds that switch on with no fade (60 clips of 3 s per class): their first frames "
            "(each start and the five frames after it) at 0.5 or more / segments\n");
        std::printf("%-12s", "class");
        for (const auto& d : detectors) std::printf(" | %-26s", d.name);
        std::printf("\n");
        for (const auto& kind : vb::sudden_classes()) {
            std::printf("%-12s", kind.c_str());
            for (const auto& d : detectors) {
                std::size_t hits = 0, all = 0, opened = 0;
                for (const auto& clip : sudden) {
                    if (clip.kind != kind) continue;
                    auto det = d.make();
                    const auto p = rate(*det, clip.samples);
                    // Each start is counted with its own window, cut off at the end of the clip.
                    // Should two starts lie closer than one window, the frames they share count
                    // twice.
                    for (std::size_t first : clip.sudden_frames)
                        for (std::size_t f = first;
                             f < first + vb::kSuddenFirstFrames && f < p.size(); ++f)
                            hits += p[f] >= threshold, ++all;
                    opened += segments(d.make, clip.samples);
                }
                std::printf(" | %5.1f%% / %3zu               ",
                            100.0 * double(hits) / double(std::max<std::size_t>(all, 1)), opened);
            }
            std::printf("\n");
        }
    }

    if (const char* path = std::getenv("VAD_MOTION_DUMP")) {
        // One line per frame: group (clean, noisy:BACKGROUND+SNR, or the onset
        // class), clip, frame, the detector's output, label (-1 none), level,
        // fine flux, its average and the held-spectrum flux: the material the
        // rules beside the network were set on.
        FILE* out = std::fopen(path, "w");
        auto dump = [&](const std::string& group, std::size_t id,
                        const std::vector<std::int16_t>& s, const std::vector<float>& p,
                        const std::vector<std::uint8_t>* labels, std::size_t from) {
            // The extractor keeps running averages, so a new one is made for each clip and fed
            // from the clip's first frame.
            vad::FeatureExtractor fx;
            for (std::size_t f = 0; (f + 1) * vb::kFrame <= s.size() && f < p.size(); ++f) {
                const auto v = fx.next(std::span<const std::int16_t, vad::kVadFrameSamples>(
                    s.data() + f * vb::kFrame, vb::kFrame));
                // Frames before the sound still go through the extractor and are only left out of
                // the output. Skipping them earlier would give the averages a different history
                // from the detector's. The printed frame number starts at 0 where the sound
                // starts.
                if (f < from) continue;
                std::fprintf(out, "%s %zu %zu %.4f %d %.2f %.4f %.4f %.4f\n", group.c_str(), id,
                             f - from, p[f], labels ? int((*labels)[f]) : -1, v.level_db,
                             v.fine_flux, v.fine_flux_average, v.held_spectrum_flux);
            }
        };
        for (std::size_t c = 0; c < clips.size(); ++c)
            if (clips[c].kind == "speech")
                dump(clips[c].background == "none"
                         ? "clean"
                         : "noisy:" + clips[c].background + std::to_string(int(clips[c].snr_db)),
                     c, clips[c].samples, detectors[0].p[c], &clips[c].labels, 0);
        for (std::size_t c = 0; c < onsets.size(); ++c) {
            // The stored probabilities cover the evaluation clips only, so the onset clips are run
            // again here.
            auto det = detectors[0].make();
            dump(onsets[c].kind, c, onsets[c].samples, rate(*det, onsets[c].samples), nullptr,
                 onsets[c].onset_frame);
        }
        std::fclose(out);
    }

    if (std::getenv("VAD_FLUX")) {
        // The fine flux's running average where our detector says speech: on
        // labelled speech (clean, and in steady noise) and on the sounds judged
        // from their first frame. Shares of frames under each bound.
        const float bounds[] = {0.01f, 0.02f, 0.03f, 0.04f, 0.05f};
        auto report = [&](const char* what, const std::vector<float>& v) {
            std::printf("  flux %-26s %6zu frames:", what, v.size());
            for (float b : bounds)
                std::printf(
                    " <%.2f %.4f", b,
                    double(std::count_if(v.begin(), v.end(), [b](float x) { return x < b; })) /
                        double(std::max<std::size_t>(v.size(), 1)));
            std::printf("\n");
        };
        // VAD_FLUX=run: the largest fine flux of the last three frames instead.
        const bool run3 = std::string(std::getenv("VAD_FLUX")) == "run";
        auto flux_of = [run3](const std::vector<std::int16_t>& s) {
            vad::FeatureExtractor fx;
            std::vector<float> out, raw;
            for (std::size_t at = 0; at + vb::kFrame <= s.size(); at += vb::kFrame) {
                const auto v = fx.next(std::span<const std::int16_t, vad::kVadFrameSamples>(
                    s.data() + at, vb::kFrame));
                raw.push_back(v.fine_flux);
                const std::size_t k = raw.size();
                // The largest of three is low only when all three frames are: 0.02, 0.01, 0.04
                // gives 0.04. The first two frames have no full window and get 1.0, which lies
                // above all the bounds, so they never count as low.
                out.push_back(!run3   ? v.fine_flux_average
                              : k < 3 ? 1.0f
                                      : std::max({raw[k - 1], raw[k - 2], raw[k - 3]}));
            }
            return out;
        };
        std::vector<float> clean_v, noisy_v, all_speech;
        for (std::size_t c = 0; c < clips.size(); ++c) {
            if (clips[c].kind != "speech") continue;
            const auto fl = flux_of(clips[c].samples);
            for (std::size_t f = 0; f < fl.size(); ++f) {
                // Keeps the labelled frames that the detector also calls speech. A rule acting on
                // low flux could only take away frames that were said, so these show what such a
                // bound would cost.
                if (!clips[c].labels[f] || detectors[0].p[c][f] < 0.5f) continue;
                (clips[c].background == "none" ? clean_v : noisy_v).push_back(fl[f]);
            }
        }
        report("clean speech said", clean_v);
        report("speech in noise said", noisy_v);
        for (const auto& kind : onset_kinds) {
            std::vector<float> v;
            for (const auto& clip : onsets) {
                if (clip.kind != kind) continue;
                auto det = detectors[0].make();
                const auto p = rate(*det, clip.samples);
                const auto fl = flux_of(clip.samples);
                // No sound of these classes is speech, so each frame kept here is a false alarm.
                // Comparing its shares with those of the speech rows shows how far a bound on the
                // flux could separate the two.
                for (std::size_t f = clip.onset_frame; f < p.size(); ++f)
                    if (p[f] >= 0.5f) v.push_back(fl[f]);
            }
            report((kind + " said").c_str(), v);
        }
        for (const double peak : {-20.0, -50.0}) {
            std::vector<float> v;
            for (std::size_t c = 0; c < clips.size(); ++c) {
                if (clips[c].kind != "speech" || clips[c].background != "none") continue;
                auto det = detectors[0].make();
                // The same level, seed and function as in the table of lower levels, so these are
                // the very copies judged there.
                const auto s = at_peak(clips[c].samples, peak, unsigned(c));
                const auto p = rate(*det, s);
                const auto fl = flux_of(s);
                for (std::size_t f = 0; f < p.size(); ++f)
                    if (clips[c].labels[f] && p[f] >= 0.5f) v.push_back(fl[f]);
            }
            report(peak > -30 ? "clean at -20 dBFS said" : "clean at -50 dBFS said", v);
        }
    }

    std::printf("\nSpeed (one core): real-time factor = audio time / processing time\n");
    // Uses the time taken by the first run over the whole set. One hour of audio processed in 2 s
    // is 1800 times real time, and spread over its 225000 frames it comes to about 8.9 us each.
    for (const auto& d : detectors)
        std::printf("  %-11s %8.0fx real time (%.2f us per frame)\n", d.name,
                    audio_seconds / d.seconds, 1e6 * d.seconds / double(frames));
    return 0;
}
