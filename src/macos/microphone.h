#pragma once
// Microphone helpers for the pages: built-in microphone unusable with the lid
// closed, other applications holding a microphone, the default input's mute
// state, and scoring of short recordings by voiced speech.
//
// Threads: get_mic_mute_state on the dispatcher's thread; the others on
// command workers, with the scoring itself on the blocking pool. Nothing here
// changes the system.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "macos/voice_activity.h"
#include "util/json.h"
#include "util/result.h"

namespace quillmorne::macos {

inline constexpr std::size_t kMaxScoringCandidates = 16;
inline constexpr std::size_t kMaxScoringSamples = 64'000;

using SampleBuffer = std::vector<std::int16_t>;

struct MicrophoneScore {
    std::uint64_t voiced_frames = 0;
    double speech_rms = 0.0;
};

// Commands.
bool is_built_in_microphone_off();
util::Json get_microphone_holders();
util::Json get_mic_mute_state(const std::optional<std::string>& device_label);
// The list of scores in candidate order, or "Microphone comparison exceeds
// its sample limit", "Microphone comparison is busy", "Microphone comparison
// worker failed". Waits for the blocking pool.
util::Result<util::Json> score_microphones(std::vector<SampleBuffer> candidates);

// The candidates argument as JSON: a list of lists of integers in
// -32768..32767. Error: why it does not fit (nothing else is done).
util::Result<std::vector<SampleBuffer>> decode_sample_buffers(const util::Json& value);

// One candidate's score with a fresh detector.
MicrophoneScore score_candidate(const SampleBuffer& samples, VoiceActivityDetector& detector);
util::Json score_to_json(const MicrophoneScore& score);
// The periodicity test of one window (first lag 32..320 with correlation >= 0.5).
bool window_is_periodic(const std::int16_t* window, std::size_t length);
// The same, trying `lag_hint` first and setting it to the lag that passed.
bool window_is_periodic(const std::int16_t* window, std::size_t length, std::size_t& lag_hint);

// The detector the scoring uses (our energy detector unless replaced).
void set_scoring_detector_factory(VoiceActivityFactory factory);

}  // namespace quillmorne::macos
