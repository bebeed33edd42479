#include "vad/speech_detector.h"

#include <algorithm>
#include <cmath>

namespace quillmorne::vad {

namespace {

#include "vad/model/weights.inc"

static_assert(std::size(kMean) == kVadFeatureCount && std::size(kScale) == kVadFeatureCount);
static_assert(std::size(kW1) == kVadHidden1 * kVadFeatureCount && std::size(kB1) == kVadHidden1);
static_assert(std::size(kW2) == kVadHidden2 * kVadHidden1 && std::size(kB2) == kVadHidden2);
static_assert(std::size(kW3) == kVadHidden2);

class SpeechDetector final : public VoiceActivityDetector {
  public:
    explicit SpeechDetector(const SpeechModel& model) : model_(model) {}

    float speech_probability(std::span<const std::int16_t, kVadFrameSamples> frame) override {
        const float p = vad::speech_probability(model_, features_.next(frame));
        // After a stretch with nothing near speech, a single frame that looks
        // like speech is a noise burst far more often than a word: it is held
        // below the voiced level, so a stray frame cannot keep a segment open.
        // Speech goes on past one frame and counts from its second. (A sound
        // from the stream's first sample has no quiet stretch before it.)
        const bool lone = quiet_run_ >= kQuietFrames;
        quiet_run_ = p < kVoicedLevel ? quiet_run_ + 1 : 0;
        return lone ? std::min(p, kLoneFrameCeiling) : p;
    }

  private:
    static constexpr float kVoicedLevel = 0.35f;
    static constexpr float kLoneFrameCeiling = 0.3f;
    static constexpr std::size_t kQuietFrames = 8;

    SpeechModel model_;
    FeatureExtractor features_;
    std::size_t quiet_run_ = 0;
};

}  // namespace

SpeechModel shipped_speech_model() {
    return SpeechModel{kMean, kScale, kW1, kB1, kW2, kB2, kW3, kB3};
}

float speech_probability(const SpeechModel& model, const FrameFeatures& features) {
    std::array<float, kVadFeatureCount> x;
    for (std::size_t i = 0; i < kVadFeatureCount; ++i)
        x[i] = (features.values[i] - model.mean[i]) * model.scale[i];
    std::array<float, kVadHidden1> h1;
    for (std::size_t j = 0; j < kVadHidden1; ++j) {
        float s = model.b1[j];
        const float* w = model.w1.data() + j * kVadFeatureCount;
        for (std::size_t i = 0; i < kVadFeatureCount; ++i) s += w[i] * x[i];
        h1[j] = std::tanh(s);
    }
    float out = model.b3;
    for (std::size_t j = 0; j < kVadHidden2; ++j) {
        float s = model.b2[j];
        const float* w = model.w2.data() + j * kVadHidden1;
        for (std::size_t i = 0; i < kVadHidden1; ++i) s += w[i] * h1[i];
        out += model.w3[j] * std::tanh(s);
    }
    if (features.level_db < kVadSilenceDb) return 0.0f;
    return 1.0f / (1.0f + std::exp(-out));
}

std::unique_ptr<VoiceActivityDetector> make_speech_detector(const SpeechModel& model) {
    return std::make_unique<SpeechDetector>(model);
}

std::unique_ptr<VoiceActivityDetector> make_default_detector() {
    return make_speech_detector(shipped_speech_model());
}

}  // namespace quillmorne::vad
