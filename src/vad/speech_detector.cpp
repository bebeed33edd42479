#include "vad/speech_detector.h"

#include <algorithm>
#include <array>
#include <cmath>

#include "vad/sinusoids.h"
#include "vad/sound_check.h"

namespace quillmorne::vad {

namespace {

#include "vad/model/weights.inc"

static_assert(std::size(kMean) == kVadFeatureCount && std::size(kScale) == kVadFeatureCount);
static_assert(std::size(kW1) == kVadHidden1 * kVadFeatureCount && std::size(kB1) == kVadHidden1);
static_assert(std::size(kW2) == kVadHidden2 * kVadHidden1 && std::size(kB2) == kVadHidden2);
static_assert(std::size(kW3) == kVadHidden2);

// Four floats that the compiler keeps in one SSE register (GCC vector
// extension): the layers run four units at a time, at any optimisation level.
using Lanes = float __attribute__((vector_size(16)));
constexpr std::size_t kLanes = 4;
static_assert(kVadHidden1 % kLanes == 0 && kVadHidden2 % kLanes == 0);

Lanes tanh_lanes(Lanes x) {
    const Lanes lo = Lanes{} - 4.97f, hi = Lanes{} + 4.97f;
    x = x < lo ? lo : x;
    x = x > hi ? hi : x;
    const Lanes x2 = x * x;
    return x * (135135.0f + x2 * (17325.0f + x2 * (378.0f + x2))) /
           (135135.0f + x2 * (62370.0f + x2 * (3150.0f + 28.0f * x2)));
}

// The model rearranged for the per-frame work: standardising folded into the
// first layer, and each layer's weights stored input by input, so a frame
// adds one input's column to all units at once.
struct PackedModel {
    Lanes w1[kVadFeatureCount][kVadHidden1 / kLanes];
    Lanes b1[kVadHidden1 / kLanes];
    Lanes w2[kVadHidden1][kVadHidden2 / kLanes];
    Lanes b2[kVadHidden2 / kLanes];
    Lanes w3[kVadHidden2 / kLanes];
    float b3 = 0;

    explicit PackedModel(const SpeechModel& m) {
        for (std::size_t j = 0; j < kVadHidden1; ++j) {
            double bias = m.b1[j];
            for (std::size_t i = 0; i < kVadFeatureCount; ++i) {
                const float w = m.w1[j * kVadFeatureCount + i] * m.scale[i];
                w1[i][j / kLanes][j % kLanes] = w;
                bias -= double(w) * m.mean[i];
            }
            b1[j / kLanes][j % kLanes] = static_cast<float>(bias);
        }
        for (std::size_t j = 0; j < kVadHidden2; ++j) {
            for (std::size_t i = 0; i < kVadHidden1; ++i)
                w2[i][j / kLanes][j % kLanes] = m.w2[j * kVadHidden1 + i];
            b2[j / kLanes][j % kLanes] = m.b2[j];
            w3[j / kLanes][j % kLanes] = m.w3[j];
        }
        b3 = m.b3;
    }

    float probability(const FrameFeatures& features) const {
        if (features.level_db < kVadSilenceDb) return 0.0f;
        constexpr std::size_t n1 = kVadHidden1 / kLanes, n2 = kVadHidden2 / kLanes;
        Lanes h1[n1];
        for (std::size_t c = 0; c < n1; ++c) h1[c] = b1[c];
        for (std::size_t i = 0; i < kVadFeatureCount; ++i) {
            const float x = features.values[i];
            for (std::size_t c = 0; c < n1; ++c) h1[c] += w1[i][c] * x;
        }
        for (std::size_t c = 0; c < n1; ++c) h1[c] = tanh_lanes(h1[c]);
        Lanes h2[n2];
        for (std::size_t c = 0; c < n2; ++c) h2[c] = b2[c];
        for (std::size_t i = 0; i < kVadHidden1; ++i) {
            const float x = h1[i / kLanes][i % kLanes];
            for (std::size_t c = 0; c < n2; ++c) h2[c] += w2[i][c] * x;
        }
        Lanes sum{};
        for (std::size_t c = 0; c < n2; ++c) sum += w3[c] * tanh_lanes(h2[c]);
        const float out = b3 + (sum[0] + sum[1]) + (sum[2] + sum[3]);
        return 1.0f / (1.0f + std::exp(-out));
    }
};

// Whether the level of the last frames falls on a straight line (in dB),
// as a struck note's ring does: a least-squares line through the last 12
// frames' levels, falling 0.05 to 1.5 dB a frame, no frame off it by 0.4 dB.
class RingingDecay {
  public:
    bool next(float level_db) {
        levels_[frames_ % kFrames] = level_db;
        ++frames_;
        if (frames_ < kFrames) return false;
        constexpr float centre = 0.5f * float(kFrames - 1);
        float mean = 0;
        for (float v : levels_) mean += v;
        mean /= float(kFrames);
        float sxy = 0, sxx = 0;
        for (std::size_t k = 0; k < kFrames; ++k) {
            const float x = float(k) - centre;
            sxy += x * (oldest_first(k) - mean);
            sxx += x * x;
        }
        const float slope = sxy / sxx;
        if (slope <= kSteepest || slope >= kGentlest) return false;
        for (std::size_t k = 0; k < kFrames; ++k)
            if (std::abs(oldest_first(k) - mean - slope * (float(k) - centre)) >= kOffLine)
                return false;
        return true;
    }

  private:
    static constexpr std::size_t kFrames = 12;
    static constexpr float kSteepest = -1.5f, kGentlest = -0.05f;  // dB per frame
    static constexpr float kOffLine = 0.4f;                        // dB

    float oldest_first(std::size_t k) const { return levels_[(frames_ + k) % kFrames]; }

    std::array<float, kFrames> levels_{};
    std::size_t frames_ = 0;
};

// Whether this frame falls away from a burst: after a jump of 18 dB or more
// in one frame, every frame that keeps falling by 1.5 dB or more, until one
// does not. A word's level rises into its vowel after its first frame, even
// after a plosive's burst. (A stream's first frame is no jump: it may start
// inside a word.)
class DyingBurst {
  public:
    bool next(float level_db) {
        const float step = started_ ? level_db - last_level_db_ : 0.0f;
        started_ = true;
        last_level_db_ = level_db;
        if (step >= kJumpDb) {
            falling_ = true;
            return false;
        }
        falling_ = falling_ && step <= -kFallDb;
        return falling_;
    }

  private:
    static constexpr float kJumpDb = 18.0f;
    static constexpr float kFallDb = 1.5f;

    bool started_ = false;
    float last_level_db_ = -100.0f;
    bool falling_ = false;  // every frame since the jump has fallen
};

class SpeechDetector final : public VoiceActivityDetector {
  public:
    SpeechDetector(const SpeechModel& model, SoundCheck check, unsigned rules)
        : model_(model),
          sound_check_(check == SoundCheck::on && (rules & kRuleSoundCheck) != 0),
          rules_(rules) {}

    float speech_probability(std::span<const std::int16_t, kVadFrameSamples> frame) override {
        const FrameFeatures features = features_.next(frame);
        float p = model_.probability(features);
        // A sound that has repeated itself to the bin for the last 50 ms or
        // so (a beep, a tuning tone, an organ note) is no voice: a voice never
        // holds its pitch and loudness that still. Held below the voiced level.
        // (Three still frames in a row say so sooner than the average, which
        // starts high when a new sound begins.)
        still_run_ = features.fine_flux < kStillFlux ? still_run_ + 1 : 0;
        bool held = (rules_ & kRuleStill) != 0 &&
                    (features.fine_flux_average < kStillFlux || still_run_ >= 3);
        // A sound whose spectrum stays where it was apart from its level (a
        // chord that beats or rings, a note that decays) is an instrument or
        // a chime: a voice moves its pitch and formants within 50 ms. Four
        // frames in a row under the bound, or their running average under it
        // (a beating chord crosses the bound back and forth; a held vowel's
        // vibrato keeps its average over it).
        held_run_ = features.held_spectrum_flux < kHeldSpectrumFlux ? held_run_ + 1 : 0;
        held_average_ += kHeldAverageRate * (features.held_spectrum_flux - held_average_);
        // (Not when the waveform is a train of sharp pulses, as a held vowel's
        // is: a synthesiser's steady vowel holds its spectrum that still.)
        if ((rules_ & kRuleHeldSpectrum) != 0 &&
            (held_run_ >= kHeldFrames || held_average_ < kHeldSpectrumFlux) &&
            features.values[kVadPeakinessFeature] < kPulsedPeakiness)
            held = true;
        // A struck or plucked note rings down: its level falls smoothly, on a
        // straight line in dB, for 200 ms and more. A voice's level never does.
        if (ringing_.next(features.level_db) && (rules_ & kRuleRinging) != 0) held = true;
        // A knock, a thud or a dropped object starts at its loudest and dies
        // away at once; a word's level rises into its vowel.
        if (dying_burst_.next(features.level_db) && (rules_ & kRuleDyingBurst) != 0) held = true;
        // A tone, a chord, a chime or a phrase of music, told apart from a
        // voice by its last 200 ms (sound_check.h); tonal frames only.
        const auto window = sound_window_.next(features);
        if (sound_check_ && p > kHeldCeiling && features.fine_flux_average < kSoundTonalFlux &&
            sound_probability(sound_model_, window) >= sound_model_.bound)
            held = true;
        // A beep or a chime's note switched on with no fade: over its first
        // frames the step makes it look like a voice's start, but what
        // follows the step is a few sinusoids; and when it is cut off, the
        // cut and the quiet room after it (sinusoids.h).
        if (switch_on_.next(frame) && (rules_ & kRuleSwitchOn) != 0) held = true;
        if (held) p = std::min(p, kHeldCeiling);
        return p;
    }

  private:
    // Held frames stay under the segmenter's voiced level (0.35).
    static constexpr float kHeldCeiling = 0.3f;
    static constexpr float kStillFlux = 0.02f;

    static constexpr float kHeldSpectrumFlux = 0.1f;
    // Four frames in a row: a held vowel's vibrato turns back within three.
    static constexpr std::size_t kHeldFrames = 4;
    static constexpr float kHeldAverageRate = 0.3f;
    // The steps' peakiness feature (log of kurtosis over 3) of glottal
    // pulses: kurtosis 5.5 and more; chords and chimes stay near 3.
    static constexpr float kPulsedPeakiness = 0.6f;

    PackedModel model_;
    SoundModel sound_model_ = shipped_sound_model();
    SoundWindow sound_window_;
    bool sound_check_;
    unsigned rules_;
    RingingDecay ringing_;
    DyingBurst dying_burst_;
    SwitchOn switch_on_;
    std::size_t held_run_ = 0;   // frames in a row whose spectrum held still apart from level
    float held_average_ = 1.0f;  // the first frame's measure is 1 (all new)
    FeatureExtractor features_;
    std::size_t still_run_ = 0;  // frames in a row with a fine flux under kStillFlux
};

}  // namespace

SpeechModel shipped_speech_model() {
    return SpeechModel{kMean, kScale, kW1, kB1, kW2, kB2, kW3, kB3};
}

float speech_probability(const SpeechModel& model, const FrameFeatures& features) {
    return PackedModel(model).probability(features);
}

std::unique_ptr<VoiceActivityDetector> make_speech_detector(const SpeechModel& model,
                                                            SoundCheck check, unsigned rules) {
    return std::make_unique<SpeechDetector>(model, check, rules);
}

std::unique_ptr<VoiceActivityDetector> make_default_detector() {
    return make_speech_detector(shipped_speech_model());
}

}  // namespace quillmorne::vad
