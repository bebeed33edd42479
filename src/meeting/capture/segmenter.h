#pragma once
// Speech segments of one capture track: 16 kHz mono samples are cut into
// 256-sample frames, each frame gets a speech probability from the track's
// voice-activity detector, and runs of speech become segments. The
// detector answers a probability; the hysteresis around it lives here: the
// two thresholds (open at 0.5, voiced at 0.35) and SpeechHysteresis.
//
// Threads: one segmenter is used by one thread (the capture pump).

#include <cstdint>
#include <deque>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "vad/voice_activity.h"

namespace quillmorne::meeting::capture {

enum class Track : std::uint8_t { Me = 0, Them = 1 };
const char* track_name(Track track);  // "Me", "Them"

struct Segment {
    std::vector<std::int16_t> samples;  // at most kSplitSamples
    std::uint64_t start_ms = 0;         // first frame index × 16
};

inline constexpr std::size_t kFrame = vad::kVadFrameSamples;  // 16 ms
inline constexpr float kOpenThreshold = 0.5f;
inline constexpr float kVoicedThreshold = 0.35f;
inline constexpr std::size_t kPreRollFrames = 19;
inline constexpr std::size_t kSplitSamples = 320'000;  // 20 s
inline constexpr std::size_t kLongSegmentSamples = 96'000;
inline constexpr std::uint64_t kKeepVoicedMs = 250;
inline constexpr std::uint64_t kTrailingFrames = 10;

// What the thresholds weigh beside the detector's probability: the fading
// end of a word is carried on, and a stray frame after a quiet stretch does
// not keep a segment open. Works on the probability and the frame's level
// (mean power, dBFS) alone; one per track.
class SpeechHysteresis {
  public:
    // Each rule can be switched off, so the evaluation sees what it pays.
    enum Rule : unsigned { kStrayFrame = 1u << 0, kCarriedTail = 1u << 1 };
    SpeechHysteresis() = default;
    explicit SpeechHysteresis(unsigned rules) : rules_(rules) {}

    // The probability the thresholds weigh for this frame.
    float next(float p, float level_db, bool segment_open);

  private:
    unsigned rules_ = kStrayFrame | kCarriedTail;
    std::size_t quiet_run_ = 0;     // frames in a row under the voiced threshold
    std::size_t speech_run_ = 0;    // frames in a row at the open threshold or above
    std::size_t tail_ = 0;          // frames carried on since the run fell
    float speech_level_ = -100.0f;  // the run's loudest frame
};

// Mean power of a frame in dB relative to full scale.
float frame_level_db(std::span<const std::int16_t> frame);

class TrackSegmenter {
  public:
    explicit TrackSegmenter(std::unique_ptr<vad::VoiceActivityDetector> detector,
                            SpeechHysteresis hysteresis = SpeechHysteresis());

    // Consumes the samples in order; finished segments are appended to out.
    void push(std::span<const std::int16_t> samples, std::vector<Segment>& out);

    // Read by the pump and the echo gate.
    float peak() const { return peak_; }
    // The probability the thresholds weighed for the last frame.
    float last_probability() const { return last_probability_; }
    bool segment_open() const { return open_.has_value(); }
    std::uint64_t frames_since_speech() const { return frames_since_speech_; }
    std::uint64_t frame_counter() const { return frame_counter_; }
    std::size_t accumulated() const { return accumulator_.size(); }
    void set_suppress(bool suppress) { suppress_ = suppress; }

    // Flush: the open segment, kept untrimmed when it has enough voiced
    // frames; pre-roll and speech run cleared.
    void close_open(std::vector<Segment>& out);
    // Resume: drops the open segment and realigns the frame grid so that
    // frame counter × 256 + accumulator length == position.
    void realign(std::uint64_t position);

  private:
    void process_frame(std::vector<std::int16_t>&& frame, std::vector<Segment>& out);
    bool keep() const { return voiced_ * 16 >= kKeepVoicedMs; }

    std::unique_ptr<vad::VoiceActivityDetector> detector_;
    SpeechHysteresis hysteresis_;
    std::vector<std::int16_t> accumulator_;
    std::deque<std::vector<std::int16_t>> pre_roll_;
    std::optional<std::vector<std::int16_t>> open_;
    std::uint64_t start_frame_ = 0;
    std::uint64_t voiced_ = 0;
    std::uint64_t silence_run_ = 0;
    std::uint64_t frame_counter_ = 0;
    std::uint64_t frames_since_speech_ = std::numeric_limits<std::uint64_t>::max();
    std::uint32_t speech_run_ = 0;
    float peak_ = 0.0f;
    float last_probability_ = 0.0f;
    bool suppress_ = false;
};

}  // namespace quillmorne::meeting::capture
