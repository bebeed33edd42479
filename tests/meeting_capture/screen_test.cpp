/*
 * Checks still capture and the periodic frame task against a simulated screen and clock. The
 * ScreenStill tests call the helpers directly: sizing, display choice, error texts, pixel
 * averaging, the small recording copy and the JSON form. The task tests replace capture with a
 * script of stills and failures, run the loop on its own thread and move simulated time from the
 * test thread. Each outcome is then read from the events sent, the stored list, the files on disk
 * or the log. Results are read only after the task's thread has ended, because its callbacks write
 * the same fixture fields.
 */
#include "meeting/capture/screen.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <mutex>

#include "logging/log.h"
#include "support/sim_clock.h"
#include "support/temp_dir.h"
#include "support/temp_home.h"

namespace quillmorne::meeting::capture {
namespace {

namespace fs = std::filesystem;
using platform::sim::SimScreenCapture;

TEST(ScreenStill, SizeFitsTheStillFrame) {
    struct Case {
        double w, h;  // display points
        std::uint32_t tw, th;
    };
    // Sizes are taken at two pixels per point, shrunk to fit 1280 × 720 with the shape kept, and
    // never enlarged. 600 × 400 points are 1200 × 800 pixels, and 720 / 800 gives 1080 × 720; 400
    // × 200 points are 800 × 400 pixels and stay so. 1512 × 982 gives a width of about 1108.6,
    // which rounds to 1109.
    for (const auto& c : std::vector<Case>{{1280, 720, 1280, 720},
                                           {600, 400, 1080, 720},
                                           {1000, 300, 1280, 384},
                                           {400, 200, 800, 400},
                                           {1512, 982, 1109, 720}}) {
        auto [w, h] = still_size(2 * c.w, 2 * c.h);
        EXPECT_EQ(w, c.tw) << c.w;
        EXPECT_EQ(h, c.th) << c.w;
    }
}

TEST(ScreenStill, CapturesTheTargetDisplayWithoutOwnWindows) {
    auto screen = std::make_shared<SimScreenCapture>();
    // Two displays side by side: the target rectangle used next has its centre at (1812, 200),
    // which lies only in display 2.
    screen->set_displays({{1, 0, 0, 1512, 982}, {2, 1512, 0, 600, 400}}, 1);
    // The second display holds the target's centre.
    auto still = capture_screen_jpeg(*screen, {1512, 0, 600, 400}, ::getpid());
    ASSERT_TRUE(still.ok()) << still.error();
    EXPECT_EQ(screen->last_request().display_id, 2u);
    EXPECT_EQ(screen->last_request().width, 1080u);
    EXPECT_EQ(screen->last_request().height, 720u);
    // The pid passed in must reach the request as the one excluded process, which keeps the app's
    // own windows out of the picture.
    EXPECT_EQ(screen->last_request().excluded_pids, std::vector<std::int32_t>{::getpid()});
    EXPECT_FALSE(screen->last_request().shows_cursor);
    // Decoding shows that the JPEG itself has the requested size, not just the request.
    auto image = decode_jpeg(still->jpeg);
    ASSERT_TRUE(image);
    EXPECT_EQ(image->width, 1080u);
    EXPECT_EQ(image->height, 720u);
    ASSERT_EQ(still->signature.size(), 576u);

    // Centre outside every display: the main one; not shareable: the first.
    ASSERT_TRUE(capture_screen_jpeg(*screen, {-5000, -5000, 10, 10}, 1).ok());
    EXPECT_EQ(screen->last_request().display_id, 1u);
    // Display 2 still holds the target's centre but can no longer be shared, so the choice has to
    // fall back to display 1.
    screen->set_shareable(std::vector<std::uint32_t>{1});
    ASSERT_TRUE(capture_screen_jpeg(*screen, {1512, 0, 600, 400}, 1).ok());
    EXPECT_EQ(screen->last_request().display_id, 1u);
}

TEST(ScreenStill, UniformScreenGivesAFlatSignature) {
    auto screen = std::make_shared<SimScreenCapture>();
    screen->set_scene(128, 128, 128);
    auto still = capture_screen_jpeg(*screen, {0, 0, 2, 2}, 1);
    ASSERT_TRUE(still.ok());
    // Compared with the first byte rather than with 128, so the test asks for flatness and leaves
    // the exact level open.
    for (auto b : still->signature) EXPECT_EQ(b, still->signature[0]);
}

TEST(ScreenStill, FailuresHaveTheirTexts) {
    struct Case {
        std::function<void(SimScreenCapture&)> script;
        const char* error;
    };
    // One broken step per case. A nil answer, for the content or for the image, reads as a refused
    // permission, while a timeout keeps a text of its own for each step.
    const std::vector<Case> cases = {
        {[](auto& s) { s.set_access(false); }, "screen recording is not allowed"},
        {[](auto& s) { s.set_class("SCShareableContent", false); },
         "screen capture needs macOS 12.3"},
        {[](auto& s) { s.set_content_answer(platform::ScreenAnswer::TimedOut); },
         "shareable content timed out"},
        {[](auto& s) { s.set_content_answer(platform::ScreenAnswer::Nil); },
         "screen recording is not allowed"},
        {[](auto& s) { s.set_shareable(std::vector<std::uint32_t>{}); }, "no display"},
        {[](auto& s) { s.set_class("SCContentFilter", false); }, "SCContentFilter"},
        {[](auto& s) { s.set_class("SCScreenshotManager", false); }, "screenshots need macOS 14"},
        {[](auto& s) { s.set_image_answer(platform::ScreenAnswer::TimedOut); },
         "screenshot timed out"},
        {[](auto& s) { s.set_image_answer(platform::ScreenAnswer::Nil); },
         "screen recording is not allowed"},
    };
    for (const auto& c : cases) {
        // A fresh screen per case, so one script's failure can't hide the next one's.
        SimScreenCapture screen;
        c.script(screen);
        auto still = capture_screen_jpeg(screen, {0, 0, 100, 100}, 1);
        ASSERT_FALSE(still.ok()) << c.error;
        EXPECT_EQ(still.error(), c.error);
    }
}

TEST(ScreenStill, AreaAverageBlocks) {
    // 100 × 1 source, columns valued by index: 32 targets of 3 or 4 columns.
    std::vector<std::uint8_t> rgba;
    // Only the red byte carries the column number; the fourth byte of each pixel is dropped, so 32
    // pixels come out as 96 bytes.
    for (int x = 0; x < 100; ++x) rgba.insert(rgba.end(), {static_cast<std::uint8_t>(x), 0, 0, 0});
    auto out = convert_bitmap_pixels(rgba, 100, 1, 32, 1);
    ASSERT_EQ(out.size(), 96u);
    EXPECT_EQ(out[0], 1);        // columns 0-2
    EXPECT_EQ(out[3], 4);        // columns 3-5: x0 = 3
    // The mean of 96 to 99 is 97.5, and the fraction is cut off, not rounded up.
    EXPECT_EQ(out[31 * 3], 97);  // columns 96-99
    // A source smaller than the target repeats pixels.
    auto up = convert_bitmap_pixels({10, 20, 30, 0}, 1, 1, 2, 2);
    EXPECT_EQ(up, (std::vector<std::uint8_t>{10, 20, 30, 10, 20, 30, 10, 20, 30, 10, 20, 30}));
}

TEST(ScreenStill, RecordingCopyIsFourHundredEightyWide) {
    // Height follows the width's scale: 720 × 480 / 1280 = 270. For the very flat picture 3 × 480
    // / 1000 = 1.44 gives 1, so a thin still keeps at least one row here.
    for (auto [w, h, ch] : std::vector<std::tuple<std::uint32_t, std::uint32_t, std::uint32_t>>{
             {1280, 720, 270}, {1000, 3, 1}}) {
        std::vector<std::uint8_t> rgb(static_cast<std::size_t>(w) * h * 3, 90);
        auto jpeg = encode_jpeg(rgb, w, h, 70);
        ASSERT_TRUE(jpeg.ok());
        auto copy = recording_copy(*jpeg);
        ASSERT_TRUE(copy);
        auto img = decode_jpeg(*copy);
        ASSERT_TRUE(img);
        EXPECT_EQ(img->width, 480u);
        EXPECT_EQ(img->height, ch);
    }
    // Bytes that aren't a JPEG give an empty result, not a crash or an unreadable copy.
    EXPECT_FALSE(recording_copy({1, 2, 3}));
}

TEST(ScreenStill, FramesSerialise) {
    EXPECT_EQ(util::dump_compact(serialize_screen_frame(5000, {'a', 'b'})),
              R"({"atMs":5000,"jpeg":"YWI="})");
    EXPECT_EQ(util::dump_compact(serialize_frames({})), "[]");
}

// ---- the task ----

// The simulated clock, counting the sleeps begun: the driver moves time only
// once the task is back asleep, so no cycle is skipped on a busy machine.
class CountingClock : public platform::Clock {
  public:
    explicit CountingClock(std::shared_ptr<platform::sim::SimClock> c) : clock(std::move(c)) {}
    std::uint64_t uptime_raw_ns() override { return clock->uptime_raw_ns(); }
    double system_uptime_seconds() override { return clock->system_uptime_seconds(); }
    std::int64_t unix_ms() override { return clock->unix_ms(); }
    std::uint64_t continuous_ns() override { return clock->continuous_ns(); }
    std::int64_t local_utc_offset_seconds(std::int64_t s) override {
        return clock->local_utc_offset_seconds(s);
    }
    // Forwards to the shared simulated clock, so wait_for_sleepers and advance on sim.clock also
    // act on a task sleeping through this wrapper.
    bool sleep_for(std::chrono::nanoseconds d, std::stop_token stop) override {
        ++sleeps;
        return clock->sleep_for(d, stop);
    }
    std::shared_ptr<platform::sim::SimClock> clock;
    std::atomic<int> sleeps{0};
};

struct TaskFixture : ::testing::Test {
    platform::sim::SimPlatform sim = quillmorne::testing::make_sim();
    std::shared_ptr<CountingClock> clock = std::make_shared<CountingClock>(sim.clock);
    quillmorne::testing::TempDir dir;
    // Held by the sink and capture callbacks on the task's thread. Tests touch frames, script and
    // next without it, which is sound only while no task is running.
    std::mutex mutex;
    std::vector<util::Json> frames;
    std::vector<std::optional<ScreenStill>> script;  // one per capture; none = failure
    // Counts captures asked for, including those past the script's end, so zero proves that
    // capture was never called.
    std::size_t next = 0;
    std::shared_ptr<RecordingSlot> slot = std::make_shared<RecordingSlot>();
    std::shared_ptr<FrameStore> store = std::make_shared<FrameStore>();

    // Prepares the folders and opens the recording slot as well as building the task, so a test
    // that changes the recording must call this first. The callbacks hold a pointer to the
    // fixture, which must outlive the task.
    ScreenTask task() {
        fs::create_directories(dir.path() / kFramesFolder);
        store->folder = dir.path() / kFramesFolder;
        EXPECT_TRUE(slot->open(dir.path()).ok());
        ScreenTask t;
        t.clock = clock;
        // Frame times count from this moment, which is why the first still is expected at 0
        // whatever the simulated clock reads.
        t.origin_ns = sim.clock->uptime_raw_ns();
        t.store = store;
        t.recording = slot;
        t.sink = [this](const std::string& e, const util::Json& p) {
            std::lock_guard lock(mutex);
            if (e == "meeting://frame") frames.push_back(p);
        };
        t.capture = [this]() -> util::Result<ScreenStill> {
            std::lock_guard lock(mutex);
            // Past its end the script repeats its last entry, so one still can serve a whole run.
            // It needs at least one entry, or at() throws.
            const auto& s = script.at(std::min(next++, script.size() - 1));
            if (!s) return util::make_error("screenshot timed out");
            return *s;
        };
        return t;
    }
    // The signature is set directly and not computed from the picture: equal greys count as
    // unchanged, and 100 against 180 as changed.
    static ScreenStill still(std::uint8_t grey) {
        std::vector<std::uint8_t> rgb(64 * 36 * 3, grey);
        return ScreenStill{encode_jpeg(rgb, 64, 36, 70).value(),
                           std::vector<std::uint8_t>(576, grey)};
    }
    // Runs the task for `cycles` cycles of 5 s.
    void run(ScreenTask t, int cycles, bool paused = false, int step_ms = 100) {
        std::atomic<bool> stop{false}, pause{paused};
        std::jthread thread(
            [&](std::stop_token token) { run_screen_frames(t, stop, pause, token); });
        // The first cycle runs without time moving, so the task must be asleep before the first
        // step. If an assertion returns early, the jthread's destructor requests stop through the
        // token and joins.
        ASSERT_TRUE(sim.clock->wait_for_sleepers(1));
        // One step short of the full time, so the next cycle never begins: 14 cycles at 100 ms
        // make 699 steps, ending at 69.9 s, while a capture at 70 s would be the fifteenth.
        for (int i = 0; i < cycles * 5000 / step_ms - 1; ++i) {
            // The task runs until it sleeps on the clock again.
            ASSERT_TRUE(sim.clock->advance_and_settle(std::chrono::milliseconds(step_ms)));
        }
        // Set before the last advance, so the task wakes to a stop request instead of a due
        // capture. The thread is joined when run() returns.
        stop = true;
        sim.clock->advance(std::chrono::milliseconds(100));
    }
    std::size_t recording_frames() {
        std::size_t n = 0;
        // The iterator throws if the folder is missing, so a count of 0 also shows that the folder
        // exists.
        for (auto it = fs::directory_iterator(dir.path() / kRecordingFolder / "frames");
             it != fs::directory_iterator(); ++it)
            ++n;
        return n;
    }
};

TEST_F(TaskFixture, ChangedStillsAreSentAndCopiedUnchangedOnesOnlyStored) {
    // Cycle 0: first still; 1-6: the same (30 s); then the same again at 60 s;
    // then a changed screen.
    script = {still(100), still(100), still(100), still(100), still(100), still(100), still(100),
              still(100), still(100), still(100), still(100), still(100), still(100), still(180)};
    run(task(), 14);
    std::vector<std::uint64_t> at;
    for (auto& f : frames) at.push_back(f["atMs"].get<std::uint64_t>());
    // Stills from 5 s to 55 s match the first and aren't sent. At 60 s an unchanged still goes out
    // again, and the changed one at 65 s goes at once.
    EXPECT_EQ(at, (std::vector<std::uint64_t>{0, 60'000, 65'000}));
    EXPECT_EQ(store->list.size(), 14u);
    EXPECT_EQ(recording_frames(), 3u);
    // This still was never sent, yet it is stored; names are the milliseconds padded to ten
    // digits.
    EXPECT_TRUE(fs::exists(dir.path() / kFramesFolder / "0000005000.jpg"));
    EXPECT_TRUE(fs::exists(dir.path() / kRecordingFolder / "frames" / "0000060000.jpg"));
}

TEST_F(TaskFixture, FailuresPauseAndTheRecordingLimit) {
    script = {std::nullopt, std::nullopt, still(10), still(200)};
    auto t = task();
    // Must follow task(), which opens the recording. Starting at the limit means even the first
    // good still isn't copied.
    slot->with_recording([](Recording& r) { r.frame_count = 400; });
    run(t, 4);
    // Failures leave no trace; stills after them are sent, never copied past 400.
    EXPECT_EQ(frames.size(), 2u);
    EXPECT_EQ(store->list.size(), 2u);
    EXPECT_EQ(recording_frames(), 0u);

    frames.clear();
    // Rewinds the script and the capture count, so the check after the paused run sees only that
    // run's calls.
    next = 0;
    script = {still(50)};
    run(task(), 3, /*paused=*/true);
    EXPECT_TRUE(frames.empty());
    EXPECT_EQ(next, 0u);
}

TEST_F(TaskFixture, FailuresInARowAreLoggedFirstThenEverySixtieth) {
    quillmorne::testing::TempHome home;
    logging::init_facade_with("info");
    // 121 failures take the row one past the second repeat at 120; that last one must stay silent.
    // The success then ends the row, so the final failure counts as a first one again.
    script = std::vector<std::optional<ScreenStill>>(121, std::nullopt);
    script.push_back(still(9));
    script.push_back(std::nullopt);
    // Steps of a whole cycle give one capture each: 122 steps after the capture at 0 make the 123
    // scripted entries.
    run(task(), 123, false, 5000);
    const std::string log = quillmorne::testing::read_file(logging::log_file_path());
    // Failures 1, 60 and 120; then a success; then the next failure again.
    EXPECT_EQ(
        quillmorne::testing::count_of(log,
                                      "level=WARN target=quillmorne::meeting::screen "
                                      "[meeting] screen frame failed: screenshot timed out\n"),
        4u);
    EXPECT_EQ(frames.size(), 1u);
}

TEST_F(TaskFixture, StopBeforeStartTakesNothingAndWorkerRemovesItsFolder) {
    script = {still(1)};
    auto t = task();
    std::atomic<bool> stop{true}, pause{false};
    // Runs on the test's own thread with nobody moving the clock, so it has to return before any
    // sleep.
    run_screen_frames(t, stop, pause);
    EXPECT_EQ(next, 0u);
    {
        ScreenWorker worker(t);
        // Waits until the first capture is done, so the count of 1 is certain. Time never moves
        // here, so the worker's destructor must end the sleep itself before it removes the folder.
        ASSERT_TRUE(sim.clock->wait_for_sleepers(1));
    }
    EXPECT_EQ(next, 1u);
    EXPECT_FALSE(fs::exists(dir.path() / kFramesFolder));
}

}  // namespace
}  // namespace quillmorne::meeting::capture
