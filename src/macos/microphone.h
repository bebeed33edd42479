#pragma once
// Microphone helpers for the pages: built-in microphone unusable with the lid
// closed, other applications holding a microphone, the default input's mute
// state, and scoring of short recordings by voiced speech.
//
// Threads: any thread; the page rows run on the blocking pool except
// get_mic_mute_state (the dispatcher's thread). Nothing here changes the
// system. One scoring run at a time per object (its permit).

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/ports.h"
#include "util/json.h"
#include "util/result.h"
#include "vad/voice_activity.h"

namespace quillmorne::macos {

using vad::kVadFrameSamples;
using vad::make_default_detector;
using vad::make_energy_detector;
using vad::VoiceActivityDetector;
using vad::VoiceActivityFactory;

inline constexpr std::size_t kMaxScoringCandidates = 16;
inline constexpr std::size_t kMaxScoringSamples = 64'000;

using SampleBuffer = std::vector<std::int16_t>;

struct MicrophoneScore {
    std::uint64_t voiced_frames = 0;
    double speech_rms = 0.0;
};

class Microphones {
  public:
    // `detector` makes the scoring's detectors (the default speech detector when empty).
    explicit Microphones(const platform::Ports& ports, VoiceActivityFactory detector = {});

    // Commands.
    bool is_built_in_microphone_off();
    util::Json get_microphone_holders();
    util::Json get_mic_mute_state(const std::optional<std::string>& device_label);
    // The list of scores in candidate order, or "Microphone comparison
    // exceeds its sample limit", "Microphone comparison is busy",
    // "Microphone comparison worker failed". Runs on the caller's thread (a
    // blocking-pool thread); a second run while one is going is refused.
    util::Result<util::Json> score_microphones(const std::vector<SampleBuffer>& candidates);

  private:
    std::optional<platform::AudioObjectId> default_input();

    std::shared_ptr<platform::AudioHardware> hw_;
    std::shared_ptr<platform::MachineInfo> machine_;
    std::shared_ptr<platform::SystemInfo> system_info_;
    std::shared_ptr<platform::Workspace> workspace_;
    VoiceActivityFactory detector_;
    std::atomic<bool> scoring_permit_taken_{false};
};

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

}  // namespace quillmorne::macos
