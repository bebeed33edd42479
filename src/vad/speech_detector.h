#pragma once
// The speech detector's model: a small network over the frame features,
// with its weights compiled in (model/weights.inc, made by the trainer in
// bench/vad). Exposed for the trainer and the tests; everyone else asks for
// make_default_detector().

#include <span>

#include "vad/features.h"

namespace quillmorne::vad {

inline constexpr std::size_t kVadHidden1 = 48;
inline constexpr std::size_t kVadHidden2 = 24;

// Frames quieter than this (-90 dBFS) are not speech, whatever else: below
// it lies the self-noise of a quiet input, not the quietest voice: the tail of
// a voice peaking at -50 dBFS still reaches down to -90.
inline constexpr float kVadSilenceDb = -90.0f;

// The network's activation: tanh to within 1e-4 in plain arithmetic (a
// rational function clamped at +-4.97), so the layers vectorise and no libm
// call runs per unit. The trainer uses it too, so its weights fit it.
inline float fast_tanh(float x) {
    x = x < -4.97f ? -4.97f : (x > 4.97f ? 4.97f : x);
    const float x2 = x * x;
    return x * (135135.0f + x2 * (17325.0f + x2 * (378.0f + x2))) /
           (135135.0f + x2 * (62370.0f + x2 * (3150.0f + 28.0f * x2)));
}

// The network's layers, standardising included.
struct SpeechModel {
    std::span<const float> mean, scale;  // kVadFeatureCount each
    std::span<const float> w1, b1;       // kVadHidden1 x kVadFeatureCount, kVadHidden1
    std::span<const float> w2, b2;       // kVadHidden2 x kVadHidden1, kVadHidden2
    std::span<const float> w3;           // kVadHidden2
    float b3 = 0;
};

// The model that ships.
SpeechModel shipped_speech_model();

// The probability the model gives one frame's features.
float speech_probability(const SpeechModel& model, const FrameFeatures& features);

// The features and the model, per stream. The sound check (sound_check.h)
// holds frames of instruments and signals; the trainer of its model runs the
// detector without it.
enum class SoundCheck { on, off };
// The rules beside the network, each of which the evaluation can switch off
// to see what it pays (a mask of these; all on by default).
enum VadRule : unsigned {
    kRuleStill = 1u << 0,         // a sound that repeats itself to the bin
    kRuleHeldSpectrum = 1u << 1,  // a spectrum that holds apart from its level
    kRuleRinging = 1u << 2,       // a note that rings down on a line
    kRuleDyingBurst = 1u << 4,    // the falling frames of a knock
    kRuleSoundCheck = 1u << 5,    // the sound check's network
    kRuleSwitchOn = 1u << 8,      // a few sinusoids switched on (and off) with no fade
};
// (The stray frame after a quiet stretch and the carried end of a word are
// hysteresis, and live in the meeting segmenter.)
inline constexpr unsigned kAllVadRules = 0x13Fu;
std::unique_ptr<VoiceActivityDetector> make_speech_detector(const SpeechModel& model,
                                                            SoundCheck check = SoundCheck::on,
                                                            unsigned rules = kAllVadRules);

}  // namespace quillmorne::vad
