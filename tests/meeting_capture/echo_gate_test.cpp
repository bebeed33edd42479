#include <gtest/gtest.h>

#include <limits>

#include "detectors.h"
#include "meeting/capture/capture_pump.h"

namespace quillmorne::meeting::capture {
namespace {

using testing::frames_of;

struct Emitted {
    Track track;
    std::uint64_t start_ms;
    std::size_t samples;
};

struct Gate {
    std::vector<Emitted> emitted;
    CaptureSegmenters segs{std::make_unique<testing::LevelDetector>(),
                           std::make_unique<testing::LevelDetector>(),
                           [this](Track t, Segment&& s) {
                               emitted.push_back({t, s.start_ms, s.samples.size()});
                           }};
};

// System speech that ends at 99,840 (390 frames), then a microphone chunk of
// two speech frames placed at `start` on the timeline.
struct OverlapCase {
    std::uint64_t start;
    bool suppressed;
    std::size_t intervals_left;
};

TEST(EchoGate, MicrophoneChunkTouchingSystemSpeechIsSuppressed) {
    const std::uint64_t speech_end = 390 * 256;
    const std::vector<OverlapCase> cases = {
        {speech_end + kEchoSlack, true, 1},       // 192 ms after the end still touches
        {speech_end + kEchoSlack + 1, false, 0},  // one sample later: free, interval pruned
        {50'000, true, 1},                        // inside the speech
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.start);
        Gate g;
        g.segs.push_system(frames_of(390, 20000), speech_end);
        ASSERT_EQ(g.segs.intervals().size(), 1u);
        EXPECT_EQ(g.segs.intervals().front().start, 0u);
        EXPECT_EQ(g.segs.intervals().front().end, speech_end);
        auto chunk = frames_of(2, 20000);
        const std::uint64_t arrival = c.start + chunk.size();  // gap = start > 4,800
        g.segs.hold_microphone(chunk, arrival);
        g.segs.release_held_microphone_chunks(arrival + kHoldLimit, false);
        EXPECT_FALSE(g.segs.holding());
        EXPECT_EQ(g.segs.segmenter(Track::Me).segment_open(), !c.suppressed);
        EXPECT_EQ(g.segs.intervals().size(), c.intervals_left);
        EXPECT_EQ(g.segs.position(Track::Me), c.start + chunk.size());
    }
}

TEST(EchoGate, HeldUntilFourHundredMsOldOrCoveredBySystem) {
    Gate g;
    auto chunk = frames_of(1, 0);
    g.segs.hold_microphone(chunk, 1000);
    g.segs.release_held_microphone_chunks(1000 + kHoldLimit - 1, false);  // age 6,399 waits
    EXPECT_TRUE(g.segs.holding());
    g.segs.release_held_microphone_chunks(1000 + kHoldLimit, false);
    EXPECT_FALSE(g.segs.holding());

    // Covered by the system timeline: released at once.
    Gate h;
    h.segs.push_system(frames_of(4, 0), 1024);
    h.segs.hold_microphone(frames_of(2, 0), 1024);
    h.segs.release_held_microphone_chunks(1024, false);
    EXPECT_FALSE(h.segs.holding());
}

TEST(EchoGate, PauseFlushesHeldChunksThenTheOpenSegmentsMicrophoneFirst) {
    Gate g;
    // A microphone segment with 20 voiced frames, then two held chunks.
    g.segs.hold_microphone(frames_of(20, 20000), 5120);
    g.segs.release_held_microphone_chunks(5120 + kHoldLimit, false);
    ASSERT_TRUE(g.segs.segmenter(Track::Me).segment_open());
    // System speech, open as well.
    g.segs.push_system(frames_of(30, 20000), 7680);
    ASSERT_TRUE(g.segs.segmenter(Track::Them).segment_open());
    g.segs.hold_microphone(frames_of(1, 20000), 5376);
    g.segs.hold_microphone(frames_of(1, 20000), 5632);
    g.segs.set_capture_paused(true);
    EXPECT_FALSE(g.segs.holding());
    ASSERT_EQ(g.emitted.size(), 2u);
    EXPECT_EQ(g.emitted[0].track, Track::Me);
    EXPECT_EQ(g.emitted[0].samples, 22u * 256);  // whole, no trim
    EXPECT_EQ(g.emitted[1].track, Track::Them);
    EXPECT_EQ(g.emitted[1].samples, 30u * 256);
    EXPECT_TRUE(g.segs.paused());
}

TEST(EchoGate, ResumeRealignsBothTracksOnTheTimeline) {
    Gate g;
    g.segs.push_system(frames_of(10, 20000), 2560);
    g.segs.set_capture_paused(true);
    // 1.5 s of chunks skipped while paused.
    g.segs.skip(Track::Them, 24'000);
    g.segs.skip(Track::Me, 24'000 + 2560);
    g.segs.set_capture_paused(false);
    for (Track t : {Track::Me, Track::Them}) {
        auto& s = g.segs.segmenter(t);
        EXPECT_EQ(s.frame_counter() * 256 + s.accumulated(), g.segs.position(t));
        EXPECT_FALSE(s.segment_open());
    }
    g.emitted.clear();
    // New system speech starts on the timeline where it arrives.
    const std::uint64_t at = g.segs.position(Track::Them);
    g.segs.push_system(frames_of(30, 20000), at + 30 * 256);
    g.segs.push_system(frames_of(50, 0), at + 80 * 256);
    ASSERT_EQ(g.emitted.size(), 1u);
    // 26,560 samples = 103.75 frames: the grid's next frame starts at 104 × 256
    // minus the realigned accumulator; the segment's first frame lies at or after
    // the resume position and never before it.
    EXPECT_GE(g.emitted[0].start_ms * 16, at - (at % 256));
    EXPECT_LT(g.emitted[0].start_ms * 16, at + 256);
}

TEST(EchoGate, FlushEmitsEverythingMicrophoneBeforeSystem) {
    Gate g;
    g.segs.push_system(frames_of(20, 20000), 5120);
    // Far from the system speech, so the gate lets it open.
    g.segs.hold_microphone(frames_of(20, 20000), 100'000);
    g.segs.flush_segments();
    ASSERT_EQ(g.emitted.size(), 2u);
    EXPECT_EQ(g.emitted[0].track, Track::Me);
    EXPECT_EQ(g.emitted[1].track, Track::Them);
}

TEST(EchoGate, IdleFillKeepsAStalledTrackWithinBounds) {
    Gate g;
    // Nothing arrives: every fill leaves the track 1,600 behind.
    for (std::uint64_t now = 800; now <= 32'000; now += 800) {
        g.segs.idle_fill(Track::Them, now, false);
        const std::uint64_t behind = now - g.segs.position(Track::Them);
        EXPECT_LE(behind, kGapFill);
        if (now > kGapFill) {
            EXPECT_GE(behind, kFillSlack);
        }
    }
    // A late chunk continues at the position without a further fill.
    const std::uint64_t pos = g.segs.position(Track::Them);
    g.segs.push_system(frames_of(1, 0), pos + 256);
    EXPECT_EQ(g.segs.position(Track::Them), pos + 256);
}

}  // namespace
}  // namespace quillmorne::meeting::capture
