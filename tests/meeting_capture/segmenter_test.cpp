#include "meeting/capture/segmenter.h"

#include <gtest/gtest.h>

#include "detectors.h"

namespace quillmorne::meeting::capture {
namespace {

using testing::TableDetector;

std::vector<float> repeat(std::size_t n, float p) { return std::vector<float>(n, p); }
std::vector<float> join(std::initializer_list<std::vector<float>> parts) {
    std::vector<float> out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// Feeds one frame per table entry and collects the segments.
std::vector<Segment> run_table(const std::vector<float>& table, TrackSegmenter** keep = nullptr) {
    static thread_local std::unique_ptr<TrackSegmenter> seg;
    seg = std::make_unique<TrackSegmenter>(std::make_unique<TableDetector>(table));
    std::vector<Segment> out;
    std::vector<std::int16_t> frame(kFrame, 100);
    for (std::size_t i = 0; i < table.size(); ++i) seg->push(frame, out);
    if (keep) *keep = seg.get();
    return out;
}

struct TraceCase {
    const char* name;
    std::vector<float> table;
    std::vector<std::pair<std::uint64_t, std::size_t>> segments;  // start_ms, samples
};

TEST(SegmenterTrace, TablesOfProbabilities) {
    const std::vector<TraceCase> cases = {
        {"opens on two frames, closes after 44 quiet, keeps 10 trailing",
         join({repeat(2, 0.5f), repeat(16, 0.4f), repeat(44, 0.1f)}),
         {{0, 28 * kFrame}}},
        {"15 voiced frames are too few",
         join({repeat(2, 0.5f), repeat(13, 0.4f), repeat(60, 0.1f)}),
         {}},
        {"0.49 never opens", repeat(200, 0.49f), {}},
        {"0.35 counts as voiced inside",
         join({repeat(2, 0.5f), repeat(20, 0.35f), repeat(44, 0.0f)}),
         {{0, 32 * kFrame}}},
        {"0.349 does not", join({repeat(2, 0.5f), repeat(20, 0.349f), repeat(30, 0.0f)}), {}},
        {"pre-roll of 17 frames before the two opening ones",
         join({repeat(30, 0.0f), repeat(18, 0.6f), repeat(44, 0.0f)}),
         // opens at frame 31 with a ring of 19 frames: start frame 13
         {{13 * 16, (19 + 16 + 10) * kFrame}}},
        {"a single speech frame does not open",
         join({repeat(5, 0.0f), repeat(1, 0.9f), repeat(5, 0.0f), repeat(1, 0.9f),
               repeat(50, 0.0f)}),
         {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto out = run_table(c.table);
        ASSERT_EQ(out.size(), c.segments.size());
        for (std::size_t i = 0; i < out.size(); ++i) {
            EXPECT_EQ(out[i].start_ms, c.segments[i].first);
            EXPECT_EQ(out[i].samples.size(), c.segments[i].second);
        }
    }
}

// Frames of a table detector at given levels (a frame of one sample value).
struct HeldFrame {
    float p;
    std::int16_t value;
    float weighed;  // what the thresholds weigh
};

// The hysteresis beside the thresholds: the fading end of a word is carried
// at the open threshold for two frames; a stray frame after a quiet stretch
// in an open segment is held under the voiced threshold.
TEST(SegmenterHysteresis, TablesOfFrames) {
    const struct {
        const char* name;
        std::vector<HeldFrame> frames;
    } cases[] = {
        {"a fading end after three frames of speech is carried two frames",
         {{0.9f, 8000, 0.9f},
          {0.9f, 10000, 0.9f},
          {0.9f, 9000, 0.9f},
          {0.2f, 3000, 0.5f},
          {0.1f, 2000, 0.5f},
          {0.1f, 1500, 0.1f}}},
        {"two frames of speech are no run to carry",
         {{0.9f, 8000, 0.9f}, {0.9f, 10000, 0.9f}, {0.2f, 3000, 0.2f}}},
        {"an end 20 dB or more under the run's loudest is not carried",
         {{0.9f, 10000, 0.9f}, {0.9f, 10000, 0.9f}, {0.9f, 10000, 0.9f}, {0.2f, 999, 0.2f}}},
        {"a frame as loud as the run's loudest is no fading end",
         {{0.9f, 10000, 0.9f}, {0.9f, 10000, 0.9f}, {0.9f, 10000, 0.9f}, {0.2f, 10000, 0.2f}}},
        {"a stray frame after eight quiet frames in an open segment is held; the next is not",
         {{0.9f, 100, 0.9f},
          {0.9f, 100, 0.9f},
          {0.1f, 100, 0.1f},
          {0.1f, 100, 0.1f},
          {0.1f, 100, 0.1f},
          {0.1f, 100, 0.1f},
          {0.1f, 100, 0.1f},
          {0.1f, 100, 0.1f},
          {0.1f, 100, 0.1f},
          {0.1f, 100, 0.1f},
          {0.8f, 100, 0.3f},
          {0.8f, 100, 0.8f}}},
        {"after seven quiet frames a frame is not stray",
         {{0.9f, 100, 0.9f},
          {0.9f, 100, 0.9f},
          {0.1f, 100, 0.1f},
          {0.1f, 100, 0.1f},
          {0.1f, 100, 0.1f},
          {0.1f, 100, 0.1f},
          {0.1f, 100, 0.1f},
          {0.1f, 100, 0.1f},
          {0.1f, 100, 0.1f},
          {0.8f, 100, 0.8f}}},
        {"while idle the two-frame opening is the guard",
         {{0.1f, 100, 0.1f},
          {0.1f, 100, 0.1f},
          {0.1f, 100, 0.1f},
          {0.1f, 100, 0.1f},
          {0.1f, 100, 0.1f},
          {0.1f, 100, 0.1f},
          {0.1f, 100, 0.1f},
          {0.1f, 100, 0.1f},
          {0.8f, 100, 0.8f}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<float> table;
        for (const auto& f : c.frames) table.push_back(f.p);
        TrackSegmenter seg(std::make_unique<TableDetector>(table));
        std::vector<Segment> out;
        for (std::size_t i = 0; i < c.frames.size(); ++i) {
            seg.push(std::vector<std::int16_t>(kFrame, c.frames[i].value), out);
            EXPECT_FLOAT_EQ(seg.last_probability(), c.frames[i].weighed) << "frame " << i;
        }
    }
}

// Stray frames every 21 frames after speech do not keep the segment open:
// it closes 44 frames after the speech as if they were quiet. A word after
// a pause counts from its second frame and does.
TEST(SegmenterHysteresis, StrayFramesDoNotKeepASegmentOpen) {
    std::vector<float> stray = repeat(20, 0.9f);
    for (int i = 0; i < 4; ++i) {
        const auto gap = join({repeat(20, 0.1f), repeat(1, 0.9f)});
        stray.insert(stray.end(), gap.begin(), gap.end());
    }
    stray.insert(stray.end(), 44, 0.1f);
    auto out = run_table(stray);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].samples.size(), (20u + 10) * kFrame);

    auto word =
        run_table(join({repeat(20, 0.9f), repeat(20, 0.1f), repeat(2, 0.9f), repeat(44, 0.1f)}));
    ASSERT_EQ(word.size(), 1u);
    EXPECT_EQ(word[0].samples.size(), (20u + 20 + 2 + 10) * kFrame);
}

TEST(SegmenterTrace, ContinuousSpeechSplitsAtTwentySeconds) {
    // 25 s of speech (1,563 frames), then silence.
    auto out = run_table(join({repeat(1563, 0.9f), repeat(60, 0.0f)}));
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0].start_ms, 0u);
    EXPECT_EQ(out[0].samples.size(), kSplitSamples);
    // The new segment starts at the frame after the split (frame 1,250).
    EXPECT_EQ(out[1].start_ms, 1250u * 16);
    // 313 voiced frames (< 6 s): closes after 44 quiet frames, 10 kept.
    EXPECT_EQ(out[1].samples.size(), (313u + 10) * kFrame);
}

TEST(SegmenterTrace, LongSegmentClosesAfterThreeHundredMs) {
    // 7 s of speech: the segment is over 6 s, so 19 quiet frames close it.
    auto out = run_table(join({repeat(438, 0.9f), repeat(19, 0.0f)}));
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].samples.size(), (438u + 10) * kFrame);
    EXPECT_TRUE(run_table(join({repeat(438, 0.9f), repeat(18, 0.0f)})).empty());
}

// The segment's length counts the quiet frames it holds so far: with 356
// frames of speech the 19th quiet frame makes it exactly 96,000 samples.
TEST(SegmenterTrace, LongSegmentBoundaryIsSixSecondsExactly) {
    const struct {
        std::size_t speech;
        std::size_t quiet;
        std::size_t closed_frames;  // 0: still open
    } cases[] = {
        {355, 19, 0},         // 95,744 samples: the 700 ms limit still holds
        {355, 20, 355 + 10},  // 96,000 with the 20th quiet frame: 320 ms closes it
        {356, 18, 0},         // 6 s, but only 288 ms quiet
        {356, 19, 356 + 10},  // exactly 96,000 samples
        {357, 19, 357 + 10},  // just over
        {300, 43, 0},         // short: 44 quiet frames are needed
        {300, 44, 300 + 10},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.speech) + " speech, " + std::to_string(c.quiet) + " quiet");
        auto out = run_table(join({repeat(c.speech, 0.9f), repeat(c.quiet, 0.0f)}));
        if (c.closed_frames == 0) {
            EXPECT_TRUE(out.empty());
            continue;
        }
        ASSERT_EQ(out.size(), 1u);
        EXPECT_EQ(out[0].samples.size(), c.closed_frames * kFrame);
    }
}

TEST(Segmenter, SegmentsNeverExceedTwentySeconds) {
    // Speech with short dips for two minutes.
    std::vector<float> table;
    for (int i = 0; i < 7500; ++i) table.push_back(i % 40 < 30 ? 0.8f : 0.2f);
    table.insert(table.end(), 100, 0.0f);
    auto out = run_table(table);
    ASSERT_GE(out.size(), 5u);
    std::uint64_t last_start = 0;
    for (const auto& s : out) {
        EXPECT_LE(s.samples.size(), kSplitSamples);
        EXPECT_GE(s.start_ms, last_start);
        last_start = s.start_ms;
    }
}

TEST(Segmenter, SuppressStopsOpeningButNotAnOpenSegment) {
    TrackSegmenter seg(std::make_unique<testing::LevelDetector>());
    std::vector<Segment> out;
    seg.set_suppress(true);
    seg.push(testing::frames_of(100, 20000), out);
    EXPECT_FALSE(seg.segment_open());

    TrackSegmenter open(std::make_unique<testing::LevelDetector>());
    open.push(testing::frames_of(5, 20000), out);
    ASSERT_TRUE(open.segment_open());
    open.set_suppress(true);
    open.push(testing::frames_of(30, 20000), out);
    open.push(testing::frames_of(44, 0), out);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].samples.size(), (5u + 30 + 10) * kFrame);
}

TEST(Segmenter, FramesFormAcrossCallsAndPeakIsFullScale) {
    auto detector = std::make_unique<TableDetector>(std::vector<float>{});
    auto* d = detector.get();
    TrackSegmenter seg(std::move(detector));
    std::vector<Segment> out;
    std::vector<std::int16_t> a(100, 0), b(156, 0);
    b[10] = -32768;
    seg.push(a, out);
    EXPECT_EQ(d->calls, 0);
    EXPECT_EQ(seg.frame_counter(), 0u);
    seg.push(b, out);
    EXPECT_EQ(d->calls, 1);
    EXPECT_FLOAT_EQ(seg.peak(), 1.0f);
    seg.push({}, out);
    EXPECT_EQ(d->calls, 1);
}

TEST(Segmenter, RealignKeepsTheGridOnThePosition) {
    TrackSegmenter seg(std::make_unique<testing::LevelDetector>());
    std::vector<Segment> out;
    seg.push(testing::frames_of(3, 20000), out);
    seg.push(std::vector<std::int16_t>(10, 0), out);
    ASSERT_TRUE(seg.segment_open());
    seg.realign(3 * 256 + 10 + 24'000);  // 1.5 s skipped
    EXPECT_FALSE(seg.segment_open());
    EXPECT_EQ(seg.frame_counter() * 256 + seg.accumulated(), 3u * 256 + 10 + 24'000);
}

}  // namespace
}  // namespace quillmorne::meeting::capture
