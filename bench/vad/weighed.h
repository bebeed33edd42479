#pragma once
// A detector as the meeting segmenter weighs it: each frame's probability
// through the segmenter's hysteresis (SpeechHysteresis), which depends on
// whether a segment is open, so a shadow segmenter runs beside it. The
// figures are of this probability; a segmenter fed with it must not apply
// the hysteresis again (SpeechHysteresis(0)).

#include <memory>
#include <vector>

#include "meeting/capture/segmenter.h"
#include "vad/voice_activity.h"

namespace quillmorne::vad::bench {

class Weighed final : public VoiceActivityDetector {
  public:
    Weighed(std::unique_ptr<VoiceActivityDetector> detector, unsigned rules)
        : segmenter_(std::move(detector), meeting::capture::SpeechHysteresis(rules)) {}

    float speech_probability(std::span<const std::int16_t, kVadFrameSamples> frame) override {
        segmenter_.push(frame, segments_);
        segments_.clear();
        return segmenter_.last_probability();
    }

  private:
    meeting::capture::TrackSegmenter segmenter_;
    std::vector<meeting::capture::Segment> segments_;
};

// The segmenter's hysteresis rules to apply: all, less VAD_HYSTERESIS_OFF.
unsigned hysteresis_rules();

inline VoiceActivityFactory weighed(VoiceActivityFactory make) {
    const unsigned rules = hysteresis_rules();
    return [make = std::move(make), rules] { return std::make_unique<Weighed>(make(), rules); };
}

}  // namespace quillmorne::vad::bench
