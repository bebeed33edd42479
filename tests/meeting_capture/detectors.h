#pragma once
// Scripted voice-activity detectors for the capture tests.

#include <algorithm>
#include <cstdlib>
#include <deque>
#include <memory>
#include <vector>

#include "vad/voice_activity.h"

namespace quillmorne::meeting::capture::testing {

// Answers a table of probabilities, one per frame; 0 after the table ends.
class TableDetector : public vad::VoiceActivityDetector {
  public:
    explicit TableDetector(std::vector<float> table) : table_(table.begin(), table.end()) {}
    float speech_probability(std::span<const std::int16_t, vad::kVadFrameSamples>) override {
        ++calls;
        if (table_.empty()) return 0.0f;
        const float p = table_.front();
        table_.pop_front();
        return p;
    }
    int calls = 0;

  private:
    std::deque<float> table_;
};

// The probability is written in the audio: the frame's largest magnitude
// / 10,000, capped at 1. Silence and gap fill are 0; a frame of 5,000s is 0.5.
class LevelDetector : public vad::VoiceActivityDetector {
  public:
    float speech_probability(std::span<const std::int16_t, vad::kVadFrameSamples> frame) override {
        int largest = 0;
        for (auto s : frame) largest = std::max(largest, std::abs(static_cast<int>(s)));
        return std::min(1.0f, static_cast<float>(largest) / 10000.0f);
    }
};

inline vad::VoiceActivityFactory level_detectors() {
    return [] { return std::make_unique<LevelDetector>(); };
}

// Frames of one value (a probability of value / 10,000 under LevelDetector).
inline std::vector<std::int16_t> frames_of(std::size_t frames, std::int16_t value) {
    return std::vector<std::int16_t>(frames * vad::kVadFrameSamples, value);
}

}  // namespace quillmorne::meeting::capture::testing
