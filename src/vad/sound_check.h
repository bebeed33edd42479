#pragma once
// Whether the last 200 ms are an instrument or a signal (a tone, a chord, a
// chime, a phrase of music) rather than a voice. One frame of a struck note
// or a beating chord can look like a voiced frame; across twelve
// frames they differ in how the level moves (a note decays, a syllable rises
// and falls), in how still the spectrum and its harmonics stay, and in how few
// bins hold the power. A small network over those twelve frames, beside the
// speech network: the detector holds a frame it rates over a bound the
// trainer chose so that almost no voice reaches it.

#include <array>
#include <cstddef>
#include <span>

#include "vad/features.h"

namespace quillmorne::vad {

inline constexpr std::size_t kSoundFrames = 12;
// The check judges tonal frames only: a fine flux average under this. A
// noise is new every frame (about 0.3 and over); a hiss before a vowel or a
// knock is left to the detector's other rules.
inline constexpr float kSoundTonalFlux = 0.3f;
// Nine measures of the frame, their mean, lowest and highest over the
// window, and five of the level's course over the window.
inline constexpr std::size_t kSoundMeasures = 9;
inline constexpr std::size_t kSoundInputs = 4 * kSoundMeasures + 5;
inline constexpr std::size_t kSoundHidden = 32;

// The inputs of the last kSoundFrames frames of one stream.
class SoundWindow {
  public:
    std::array<float, kSoundInputs> next(const FrameFeatures& features);

  private:
    std::array<std::array<float, kSoundMeasures>, kSoundFrames> measures_{};
    std::array<float, kSoundFrames> levels_{};
    std::size_t frames_ = 0;
};

// The network: standardising, one tanh layer, a logistic output, and the
// bound over which a frame is held.
struct SoundModel {
    std::span<const float> mean, scale;  // kSoundInputs each
    std::span<const float> w1, b1;       // kSoundHidden x kSoundInputs, kSoundHidden
    std::span<const float> w2;           // kSoundHidden
    float b2 = 0;
    float bound = 1.0f;  // over 1: never holds
};

// The model that ships (model/sound_weights.inc).
SoundModel shipped_sound_model();

// The probability that the window is an instrument or a signal.
float sound_probability(const SoundModel& model, std::span<const float, kSoundInputs> inputs);

}  // namespace quillmorne::vad
