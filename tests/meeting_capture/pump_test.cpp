/*
 * Drives the capture pump on a simulated clock and checks the events it emits, the position it
 * keeps for each track and the ways its loop ends. Some tests call handle() and after_turn()
 * directly, so a turn happens exactly when the test says so; others run the loop on a thread and
 * feed it through a channel. In the threaded tests the pump has to be asleep on the clock before
 * time is moved, or the step could pass before the pump starts waiting for it. Audio is counted in
 * frames of 256 samples, 16 ms each.
 */
#include <gtest/gtest.h>

#include <mutex>

#include "detectors.h"
#include "logging/log.h"
#include "meeting/capture/capture_pump.h"
#include "support/sim_clock.h"
#include "support/temp_dir.h"
#include "support/temp_home.h"

namespace quillmorne::meeting::capture {
namespace {

using testing::frames_of;
using Kind = CaptureMessage::Kind;

struct Sink {
    std::mutex mutex;
    std::vector<std::pair<std::string, util::Json>> events;
    EventSink fn() {
        // The returned function keeps a pointer to this Sink, so the Sink has to stay in place for
        // as long as the pump can call it.
        return [this](const std::string& e, const util::Json& p) {
            std::lock_guard lock(mutex);
            events.emplace_back(e, p);
        };
    }
    std::vector<util::Json> of(const std::string& name) {
        std::lock_guard lock(mutex);
        std::vector<util::Json> out;
        for (auto& [e, p] : events)
            if (e == name) out.push_back(p);
        return out;
    }
};

struct PumpFixture : ::testing::Test {
    platform::sim::SimPlatform sim = quillmorne::testing::make_sim();
    Sink sink;
    // Members are built in declaration order and destroyed in reverse: the pump takes the clock
    // and the sink, so it comes after both.
    CapturePump pump{sim.clock, sink.fn(), nullptr, testing::level_detectors()};
    void advance(int ms) { sim.clock->advance(std::chrono::milliseconds(ms)); }
};

TEST_F(PumpFixture, DeviceStatesAndFailures) {
    quillmorne::testing::TempHome home;
    logging::init_facade_with("info");
    const std::vector<std::tuple<Kind, Track, const char*>> cases = {
        {Kind::Ready, Track::Me, "ready"},
        {Kind::Denied, Track::Them, "denied"},
        {Kind::Silent, Track::Them, "silent"},
        {Kind::Failed, Track::Them, "failed"},
    };
    // The same detail text goes with each state, but the log check below looks for it in the line
    // of the failed track.
    for (const auto& [kind, track, state] : cases)
        pump.handle(CaptureMessage::of(kind, track, "no default device"), false);
    auto devices = sink.of("meeting://device");
    ASSERT_EQ(devices.size(), cases.size());
    for (std::size_t i = 0; i < cases.size(); ++i) {
        EXPECT_EQ(devices[i]["track"], static_cast<int>(std::get<1>(cases[i])));
        EXPECT_EQ(devices[i]["state"], std::get<2>(cases[i]));
        // Position 1 is right behind the opening brace, so track has to be the first key of the
        // compact text.
        EXPECT_EQ(util::dump_compact(devices[i]).find("\"track\""), 1u);  // key order
    }
    const std::string log = quillmorne::testing::read_file(logging::log_file_path());
    EXPECT_EQ(quillmorne::testing::count_of(
                  log,
                  "level=WARN target=quillmorne::meeting::capture [meeting] capture track "
                  "Them failed: no default device\n"),
              1u);
}

TEST_F(PumpFixture, IdleTracksFollowWallTimeAndLevelsKeepComing) {
    // No messages for 2 s, a turn every 50 ms.
    for (int t = 0; t < 40; ++t) {
        advance(50);
        pump.after_turn(false);
        const std::uint64_t now = pump.now_samples();
        for (Track track : {Track::Me, Track::Them}) {
            const std::uint64_t pos = pump.segmenters().position(track);
            // Both values are unsigned: a position ahead of the clock would wrap to a huge
            // difference and fail as well, so this bounds the track from both sides.
            EXPECT_LE(now - pos, kGapFill);
        }
    }
    const auto levels = sink.of("meeting://levels");
    // Forty turns of 50 ms are 2 s, and 20 messages mean one per 100 ms, on every second turn.
    EXPECT_EQ(levels.size(), 20u);
    EXPECT_EQ(util::dump_compact(levels.back()),
              R"({"me":0.0,"them":0.0,"me_speaking":false,"them_speaking":false})");
}

TEST_F(PumpFixture, PausedLevelsAreZeroAndChunksOnlyMoveOn) {
    advance(16);
    pump.handle(CaptureMessage::chunk(Track::Them, frames_of(1, 20000)), false);
    advance(100);
    pump.after_turn(false);
    auto levels = sink.of("meeting://levels");
    ASSERT_EQ(levels.size(), 1u);
    // The level is the sample value over full scale: 20000 / 32768 is about 0.61.
    EXPECT_NEAR(levels[0]["them"].get<double>(), 20000.0 / 32768, 1e-6);
    pump.handle(CaptureMessage::chunk(Track::Them, frames_of(40, 20000)), true);
    // The position counts the 1 live frame and the 40 paused ones, while the segmenter's frame
    // counter stays at 1: paused audio moves time on but is not analysed.
    EXPECT_EQ(pump.segmenters().position(Track::Them), 41u * 256);
    EXPECT_EQ(pump.segmenters().segmenter(Track::Them).frame_counter(), 1u);
    advance(100);
    pump.after_turn(true);
    levels = sink.of("meeting://levels");
    EXPECT_EQ(util::dump_compact(levels.back()),
              R"({"me":0.0,"them":0.0,"me_speaking":false,"them_speaking":false})");
}

TEST_F(PumpFixture, SegmentPayloadIsBase64OfLittleEndianSamples) {
    Segment s{{1, -2, 0x1234}, 48};
    auto p = segment_payload(Track::Them, s);
    // The samples are the bytes 01 00 FE FF 34 12. The first three encode to AQD+ and the last
    // three to /zQS.
    EXPECT_EQ(util::dump_compact(p), R"({"track":1,"startMs":48,"pcm":"AQD+/zQS"})");
    for (std::size_t n : {1u, 2u, 3u, 1000u}) {
        Segment big{std::vector<std::int16_t>(n, 5), 0};
        // Two bytes per sample, rounded up to groups of three, four characters per group: n = 1
        // gives 4, n = 2 and n = 3 both give 8, n = 1000 gives 2668.
        EXPECT_EQ(segment_payload(Track::Me, big)["pcm"].get<std::string>().size(),
                  4 * ((2 * n + 2) / 3));
    }
}

TEST_F(PumpFixture, StopFlushesTheOpenMicrophoneSegmentOnce) {
    auto channel = make_capture_channel();
    std::atomic<bool> stop{false}, pause{false};
    // The thread is declared after the channel and the flags it uses. If an assertion leaves the
    // test early, the jthread requests a stop through the token and joins while they still exist.
    std::jthread thread([&, receiver = std::move(channel.receiver)](std::stop_token token) mutable {
        pump.run(std::move(receiver), stop, pause, token);
    });
    // 30 voiced frames of microphone audio (0.48 s) in one chunk; time moves
    // on until the gate has released it into an open segment.
    ASSERT_TRUE(sim.clock->wait_for_sleepers(1));
    advance(480);
    channel.sender.send(CaptureMessage::chunk(Track::Me, frames_of(30, 20000)));
    auto speaking = [&] {
        for (const auto& l : sink.of("meeting://levels"))
            if (l["me_speaking"].get<bool>()) return true;
        return false;
    };
    // At most 100 steps of 50 ms, so a gate that does not open fails the test after 5 simulated
    // seconds instead of hanging it.
    for (int i = 0; i < 100 && !speaking(); ++i) {
        ASSERT_TRUE(sim.clock->wait_for_sleepers(1));
        ASSERT_TRUE(sim.clock->advance_and_settle(std::chrono::milliseconds(50)));
    }
    ASSERT_TRUE(speaking());
    ASSERT_TRUE(sim.clock->wait_for_sleepers(1));
    // The flag is set while the pump sleeps and the clock moves afterwards, so the turn that this
    // wakes already sees the stop.
    stop = true;
    advance(50);
    thread.join();
    auto segments = sink.of("meeting://segment");
    ASSERT_EQ(segments.size(), 1u);
    EXPECT_EQ(segments[0]["track"], 0);
    // The sender is gone too late: sends fail once the pump has ended.
    EXPECT_FALSE(channel.sender.send(CaptureMessage::of(Kind::Ready, Track::Me)));
}

TEST_F(PumpFixture, EndsWhenEverySenderIsGone) {
    auto channel = make_capture_channel();
    std::atomic<bool> stop{false}, pause{false};
    std::jthread thread([&, receiver = std::move(channel.receiver)]() mutable {
        pump.run(std::move(receiver), stop, pause);
    });
    // The copy counts as a sender of its own. With the first one reset the pump still goes to
    // sleep on the clock, and dropping the second has to end run().
    auto second = channel.sender;
    channel.sender.reset();
    ASSERT_TRUE(sim.clock->wait_for_sleepers(1));
    second.reset();
    thread.join();  // no clock movement needed
    SUCCEED();
}

}  // namespace
}  // namespace quillmorne::meeting::capture
