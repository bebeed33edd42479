#pragma once
// The voice-activity detector interface: a speech probability for each
// 256-sample frame of 16 kHz mono 16-bit samples, with state carried from
// frame to frame. One detector per stream.

#include <cstdint>
#include <functional>
#include <memory>
#include <span>

namespace quillmorne::vad {

inline constexpr std::size_t kVadFrameSamples = 256;

class VoiceActivityDetector {
  public:
    virtual ~VoiceActivityDetector() = default;
    virtual float speech_probability(std::span<const std::int16_t, kVadFrameSamples> frame) = 0;
};

using VoiceActivityFactory = std::function<std::unique_ptr<VoiceActivityDetector>()>;

// A plain level detector: a frame's level against a slowly adapting noise
// floor, mapped to 0..1. Cheap, but blind to what makes a sound speech;
// kept as a yardstick.
std::unique_ptr<VoiceActivityDetector> make_energy_detector();

// The detector the app uses: a small model over spectral features measured
// against the stream's own noise floor, giving a speech probability that
// steady noise, hum, tones and clicks keep low.
std::unique_ptr<VoiceActivityDetector> make_default_detector();

}  // namespace quillmorne::vad
