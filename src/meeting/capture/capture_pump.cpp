/*
 * Turns the messages of two audio tracks into speech segments and events for the page.
 * CapturePump::run takes one message at a time: system audio goes straight to its segmenter, while
 * microphone audio is held until the system track has caught up, so that overlap with system
 * speech can be suppressed. Both tracks share one timeline, counted in samples since the pump
 * began, with silence fed in for missing audio. Finished segments leave through emit_segment for
 * the recording and the sink.
 */
#include "meeting/capture/capture_pump.h"

#include <algorithm>
#include <array>
#include <limits>

#include "logging/log.h"
#include "util/base64.h"

namespace quillmorne::meeting::capture {

namespace {
constexpr std::array<std::int16_t, kFrame> kZeros{};
constexpr const char* kCaptureTarget = "quillmorne::meeting::capture";
}  // namespace

CaptureSegmenters::CaptureSegmenters(std::unique_ptr<vad::VoiceActivityDetector> me,
                                     std::unique_ptr<vad::VoiceActivityDetector> them, Emit emit)
    : me_(std::move(me)), them_(std::move(them)), emit_(std::move(emit)) {}

// Does not move the track's position; callers add the gap themselves.
void CaptureSegmenters::feed_zeros(Track track, std::uint64_t count) {
    auto& seg = segmenter(track);
    while (count > 0) {
        const std::size_t piece = static_cast<std::size_t>(std::min<std::uint64_t>(count, kFrame));
        seg.push(std::span<const std::int16_t>(kZeros.data(), piece), pending_);
        count -= piece;
    }
}

// pending_ is shared and does not record the track, so it must be emptied before the other track
// is fed, or segments would go out under the wrong one.
void CaptureSegmenters::emit_pending(Track track) {
    std::vector<Segment> pending;
    pending.swap(pending_);
    for (auto& s : pending) emit_(track, std::move(s));
}

// `now_samples` is taken as the chunk's end. At position 16000, 320 samples arriving at 24000
// leave a gap of 7680; if that exceeds kGapFill, silence moves the position to 23680 and the chunk
// ends at 24000.
void CaptureSegmenters::push_system(std::vector<std::int16_t>&& samples,
                                    std::uint64_t now_samples) {
    const std::uint64_t len = samples.size();
    const std::uint64_t after = position_them_ + len;
    const std::uint64_t gap = now_samples > after ? now_samples - after : 0;
    if (gap > kGapFill) {
        feed_zeros(Track::Them, gap);
        position_them_ += gap;
    }
    const std::uint64_t chunk_start = position_them_;
    them_.push(samples, pending_);
    position_them_ += len;

    // System speech for the echo gate.
    if (them_.frames_since_speech() != std::numeric_limits<std::uint64_t>::max()) {
        // Position less `seen` is the offset between the timeline and the detector's own count.
        // With 100 frames counted and 10 since speech, speech ended at frame 90 of that count, and
        // the offset moves this onto the timeline. Signed arithmetic keeps a negative offset from
        // wrapping.
        const std::uint64_t seen = them_.frame_counter() * kFrame + them_.accumulated();
        const std::uint64_t counter = them_.frame_counter();
        const std::uint64_t since = them_.frames_since_speech();
        const std::uint64_t last_speech_frames = counter > since ? counter - since : 0;
        const std::int64_t speech_end_signed =
            static_cast<std::int64_t>(position_them_) - static_cast<std::int64_t>(seen) +
            static_cast<std::int64_t>(last_speech_frames * kFrame);
        // Speech must reach into this chunk to count. It extends an interval that ended within
        // kEchoSlack of the chunk, or else starts a new one at the chunk's first sample.
        if (speech_end_signed > static_cast<std::int64_t>(chunk_start)) {
            const auto speech_end = static_cast<std::uint64_t>(speech_end_signed);
            if (!intervals_.empty() && intervals_.back().end + kEchoSlack >= chunk_start)
                intervals_.back().end = std::max(intervals_.back().end, speech_end);
            else
                intervals_.push_back({chunk_start, std::min(speech_end, position_them_)});
        }
    }
    emit_pending(Track::Them);
}

void CaptureSegmenters::hold_microphone(std::vector<std::int16_t> samples,
                                        std::uint64_t now_samples) {
    held_.push_back(HeldChunk{std::move(samples), now_samples});
}

// Stops at the first chunk that must wait, which keeps them in order. With the microphone at 1000,
// a chunk of 320 samples without a gap waits until the system track reaches 1320, its age reaches
// kHoldLimit, or `force` is set.
void CaptureSegmenters::release_held_microphone_chunks(std::uint64_t now_samples, bool force) {
    while (!held_.empty()) {
        const HeldChunk& oldest = held_.front();
        const std::uint64_t len = oldest.samples.size();
        const std::uint64_t after = position_me_ + len;
        const std::uint64_t gap = oldest.arrival > after ? oldest.arrival - after : 0;
        const std::uint64_t start = position_me_ + (gap > kGapFill ? gap : 0);
        const std::uint64_t end = start + len;
        const std::uint64_t age = now_samples > oldest.arrival ? now_samples - oldest.arrival : 0;
        if (!force && age < kHoldLimit && position_them_ < end) return;
        bool overlap = false;
        for (const auto& iv : intervals_)
            if (iv.start <= end && iv.end + kEchoSlack >= start) {
                overlap = true;
                break;
            }
        // Later chunks start further on, so an interval that ended more than kEchoSlack before
        // this one cannot touch them.
        while (!intervals_.empty() && intervals_.front().end + kEchoSlack < start)
            intervals_.pop_front();
        // `oldest` dangles after the pop; the lengths used below were copied before it.
        HeldChunk chunk = std::move(held_.front());
        held_.pop_front();
        if (gap > kGapFill) {
            feed_zeros(Track::Me, gap);
            position_me_ += gap;
        }
        me_.set_suppress(overlap);
        me_.push(chunk.samples, pending_);
        position_me_ += len;
        emit_pending(Track::Me);
    }
}

// Leaves the last kFillSlack samples open for audio still on its way. kFillSlack must not exceed
// kGapFill, or the subtraction could wrap. While paused, the position moves but the segmenter is
// fed nothing.
void CaptureSegmenters::idle_fill(Track track, std::uint64_t now_samples, bool paused) {
    std::uint64_t& pos = position(track);
    std::uint64_t gap = now_samples > pos ? now_samples - pos : 0;
    if (gap > kGapFill) {
        gap -= kFillSlack;
        if (!paused) feed_zeros(track, gap);
        pos += gap;
    }
    emit_pending(track);
}

// Acts on a change alone, so it can be called every turn. Resuming realigns the segmenters,
// because the positions moved on without them.
void CaptureSegmenters::set_capture_paused(bool paused) {
    if (paused && !paused_) {
        flush_segments();
        paused_ = true;
    } else if (!paused && paused_) {
        me_.realign(position_me_);
        them_.realign(position_them_);
        paused_ = false;
    }
}

// Held microphone audio goes in before the open segment is closed, or that segment would lack its
// end.
void CaptureSegmenters::flush_segments() {
    release_held_microphone_chunks(std::numeric_limits<std::uint64_t>::max(), true);
    me_.close_open(pending_);
    emit_pending(Track::Me);
    them_.close_open(pending_);
    emit_pending(Track::Them);
}

// Samples become little-endian bytes on any machine: -2 is 0xFFFE and is written as FE, FF.
util::Json segment_payload(Track track, const Segment& segment) {
    std::string bytes(segment.samples.size() * 2, '\0');
    for (std::size_t i = 0; i < segment.samples.size(); ++i) {
        const auto u = static_cast<std::uint16_t>(segment.samples[i]);
        bytes[2 * i] = static_cast<char>(u & 0xFF);
        bytes[2 * i + 1] = static_cast<char>(u >> 8);
    }
    util::Json payload = util::Json::object();
    payload["track"] = static_cast<int>(track);
    payload["startMs"] = segment.start_ms;
    payload["pcm"] = util::base64_encode(bytes);
    return payload;
}

// The callback keeps `this`, so the pump must stay at one address.
CapturePump::CapturePump(std::shared_ptr<platform::Clock> clock, EventSink sink,
                         std::shared_ptr<RecordingSlot> recording,
                         const vad::VoiceActivityFactory& detectors)
    : clock_(std::move(clock)),
      sink_(std::move(sink)),
      recording_(std::move(recording)),
      segmenters_(detectors(), detectors(),
                  [this](Track t, Segment&& s) { emit_segment(t, std::move(s)); }),
      origin_ns_(clock_->uptime_raw_ns()),
      last_levels_ns_(origin_ns_) {}

// None when the clock reads earlier than the origin, where the unsigned difference would wrap.
std::optional<std::uint64_t> CapturePump::elapsed_ns() {
    const std::uint64_t now = clock_->uptime_raw_ns();
    if (now < origin_ns_) return std::nullopt;
    return now - origin_ns_;
}

// Counts whole milliseconds at 16 samples each (16 kHz): 2,500,000 ns gives 2 ms and 32 samples.
std::uint64_t CapturePump::now_samples() {
    auto elapsed = elapsed_ns();
    if (!elapsed) return 0;
    return (*elapsed / 1'000'000) * 16;
}

// A recording fault does not keep the segment from the page.
void CapturePump::emit_segment(Track track, Segment&& segment) {
    if (recording_)
        if (auto fault = mix_segment(*recording_, segment)) {
            // Once per fault: the recording takes no more audio until a new
            // capture start, so the page hears of it once.
            logging::log(logging::Level::Warn, kCaptureTarget,
                         "[meeting] recording failed: " + fault->detail + "; " +
                             std::to_string(fault->kept_ms) + " ms kept");
            if (sink_) sink_(kRecordingEvent, recording_event("failed", *fault));
        }
    if (sink_) sink_("meeting://segment", segment_payload(track, segment));
}

void CapturePump::device_state(Track track, const char* state) {
    if (!sink_) return;
    util::Json payload = util::Json::object();
    payload["track"] = static_cast<int>(track);
    payload["state"] = state;
    sink_("meeting://device", payload);
}

void CapturePump::handle(CaptureMessage&& message, bool paused) {
    switch (message.kind) {
        case CaptureMessage::Kind::Chunk: {
            const std::uint64_t now = now_samples();
            segmenters_.set_capture_paused(paused);
            if (paused) {
                segmenters_.skip(message.track, message.samples.size());
                break;
            }
            if (message.track == Track::Them)
                segmenters_.push_system(std::move(message.samples), now);
            else
                segmenters_.hold_microphone(std::move(message.samples), now);
            // Runs after a chunk of either track, since system audio may be what a held microphone
            // chunk was waiting for.
            segmenters_.release_held_microphone_chunks(now, false);
            break;
        }
        case CaptureMessage::Kind::Ready:
            device_state(message.track, "ready");
            break;
        case CaptureMessage::Kind::Denied:
            device_state(message.track, "denied");
            break;
        case CaptureMessage::Kind::Silent:
            device_state(message.track, "silent");
            break;
        case CaptureMessage::Kind::Failed:
            logging::log(logging::Level::Warn, kCaptureTarget,
                         std::string("[meeting] capture track ") + track_name(message.track) +
                             " failed: " + message.message);
            device_state(message.track, "failed");
            break;
    }
}

void CapturePump::after_turn(bool paused) {
    const std::uint64_t now = now_samples();
    segmenters_.set_capture_paused(paused);
    if (!paused) segmenters_.release_held_microphone_chunks(now, false);
    // A held chunk belongs at the current position; filling in silence first would push it later.
    if (!segmenters_.holding()) segmenters_.idle_fill(Track::Me, now, paused);
    segmenters_.idle_fill(Track::Them, now, paused);

    auto elapsed = elapsed_ns();
    if (!elapsed) return;
    const std::uint64_t now_ns = origin_ns_ + *elapsed;
    if (now_ns - last_levels_ns_ < 100'000'000) return;
    last_levels_ns_ = now_ns;
    util::Json levels = util::Json::object();
    if (paused) {
        levels["me"] = 0.0f;
        levels["them"] = 0.0f;
        levels["me_speaking"] = false;
        levels["them_speaking"] = false;
    } else {
        levels["me"] = segmenters_.segmenter(Track::Me).peak();
        levels["them"] = segmenters_.segmenter(Track::Them).peak();
        levels["me_speaking"] = segmenters_.segmenter(Track::Me).segment_open();
        levels["them_speaking"] = segmenters_.segmenter(Track::Them).segment_open();
    }
    if (sink_) sink_("meeting://levels", levels);
}

void CapturePump::run(CaptureReceiver receiver, const std::atomic<bool>& stop,
                      const std::atomic<bool>& pause, std::stop_token token) {
    for (;;) {
        if (stop.load() || token.stop_requested()) break;
        // Read once, so handle and after_turn agree on the state within a turn.
        const bool paused = pause.load();
        CaptureMessage message;
        // The 50 ms limit lets after_turn run and the stop flag be noticed when no audio comes.
        const auto outcome =
            receiver.receive(*clock_, std::chrono::milliseconds(50), token, message);
        if (outcome == CaptureReceiver::Outcome::Disconnected) break;
        if (outcome == CaptureReceiver::Outcome::Message) handle(std::move(message), paused);
        after_turn(paused);
    }
    // Reached from each break, so open segments and held microphone audio still go out at the end.
    segmenters_.flush_segments();
}

}  // namespace quillmorne::meeting::capture
