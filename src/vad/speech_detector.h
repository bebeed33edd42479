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

// Frames quieter than this (-65 dBFS) are not speech, whatever else.
inline constexpr float kVadSilenceDb = -65.0f;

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

// The features and the model, per stream.
std::unique_ptr<VoiceActivityDetector> make_speech_detector(const SpeechModel& model);

}  // namespace quillmorne::vad
