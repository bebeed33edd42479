#pragma once
// The capture pump: the one consumer of both tracks. It lays each track's
// chunks on a shared 16 kHz timeline (origin: the pump's start), feeds the
// segmenters through the echo gate, mixes finished segments into the open
// recording and sends "meeting://segment", "meeting://device" and
// "meeting://levels" to the meeting window, and "meeting://recording" when
// the recording's audio cannot be written.
//
// Threads: CaptureSegmenters and CapturePump belong to the pump thread.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "meeting/capture/channel.h"
#include "meeting/capture/recording.h"
#include "meeting/capture/segmenter.h"
#include "platform/clock.h"
#include "util/json.h"

namespace quillmorne::meeting::capture {

inline constexpr std::uint64_t kGapFill = 4'800;    // 300 ms
inline constexpr std::uint64_t kFillSlack = 1'600;  // 100 ms
inline constexpr std::uint64_t kHoldLimit = 6'400;  // 400 ms
inline constexpr std::uint64_t kEchoSlack = 3'072;  // 192 ms

// Events to the meeting window: (event name, payload). Failures are the
// sink's business; the pump never waits on them.
using EventSink = std::function<void(const std::string& event, const util::Json& payload)>;

struct SpeechInterval {
    std::uint64_t start = 0;
    std::uint64_t end = 0;
};

// The pump's segmenting state: both segmenters with their timeline
// positions, the echo gate's queues and the pause switch.
class CaptureSegmenters {
  public:
    using Emit = std::function<void(Track, Segment&&)>;
    CaptureSegmenters(std::unique_ptr<vad::VoiceActivityDetector> me,
                      std::unique_ptr<vad::VoiceActivityDetector> them, Emit emit);

    // One system chunk that arrived at now_samples (gap fill, segmenting,
    // speech intervals, emission).
    void push_system(std::vector<std::int16_t>&& samples, std::uint64_t now_samples);
    // One microphone chunk: held until the gate lets it go (moved in when the
    // caller is done with it).
    void hold_microphone(std::vector<std::int16_t> samples, std::uint64_t now_samples);
    void release_held_microphone_chunks(std::uint64_t now_samples, bool force);
    // Idle fill of one track (see the pump's loop).
    void idle_fill(Track track, std::uint64_t now_samples, bool paused);
    void set_capture_paused(bool paused);
    void flush_segments();
    // While paused a chunk only moves its track's position on.
    void skip(Track track, std::uint64_t samples) { position(track) += samples; }

    std::uint64_t& position(Track t) { return t == Track::Me ? position_me_ : position_them_; }
    TrackSegmenter& segmenter(Track t) { return t == Track::Me ? me_ : them_; }
    bool paused() const { return paused_; }
    bool holding() const { return !held_.empty(); }
    const std::deque<SpeechInterval>& intervals() const { return intervals_; }

  private:
    struct HeldChunk {
        std::vector<std::int16_t> samples;
        std::uint64_t arrival = 0;
    };
    void feed_zeros(Track track, std::uint64_t count);
    void emit_pending(Track track);

    TrackSegmenter me_, them_;
    std::uint64_t position_me_ = 0, position_them_ = 0;
    std::vector<Segment> pending_;
    std::deque<SpeechInterval> intervals_;
    std::deque<HeldChunk> held_;
    bool paused_ = false;
    Emit emit_;
};

// Payload of "meeting://segment": {"track", "startMs", "pcm" (Base64 s16le)}.
util::Json segment_payload(Track track, const Segment& segment);

class CapturePump {
  public:
    // `recording` may be null (no recording slot). The detectors come from
    // `detectors` (one per track).
    CapturePump(std::shared_ptr<platform::Clock> clock, EventSink sink,
                std::shared_ptr<RecordingSlot> recording,
                const vad::VoiceActivityFactory& detectors);

    // The thread body: runs until `stop` (the capture's stop flag) is set,
    // the stop token fires or every sender is gone; flushes before it ends.
    void run(CaptureReceiver receiver, const std::atomic<bool>& stop,
             const std::atomic<bool>& pause, std::stop_token token = {});

    // One loop turn's pieces, public so tests can drive them on their own.
    void handle(CaptureMessage&& message, bool paused);
    void after_turn(bool paused);
    void finish() { segmenters_.flush_segments(); }

    CaptureSegmenters& segmenters() { return segmenters_; }
    std::uint64_t now_samples();

  private:
    void emit_segment(Track track, Segment&& segment);
    void device_state(Track track, const char* state);
    std::optional<std::uint64_t> elapsed_ns();

    std::shared_ptr<platform::Clock> clock_;
    EventSink sink_;
    std::shared_ptr<RecordingSlot> recording_;
    CaptureSegmenters segmenters_;
    std::uint64_t origin_ns_;
    std::uint64_t last_levels_ns_;
};

}  // namespace quillmorne::meeting::capture
