// The "foreground-watch" thread on the simulated clock: one event per change
// of the frontmost application, the overlay kept in front during a show,
// one thread however often it is started.

#include <gtest/gtest.h>

#include <atomic>

#include "context/context_detector.h"
#include "support/fake_app.h"
#include "support/sim_clock.h"

namespace quillmorne::context {
namespace {

using namespace std::chrono_literals;
namespace sim = platform::sim;

class FakeOverlay : public OverlayTopmost {
  public:
    std::atomic<bool> showing{false};
    std::atomic<int> reasserts{0};
    bool presentation_current(shell::App&) override { return showing.load(); }
    void reassert(shell::App&) override { ++reasserts; }
};

class ForegroundWatch : public ::testing::Test {
  protected:
    void SetUp() override {
        for (int pid : {21, 22})
            sim_.text_apps->add({.pid = pid, .name = "App" + std::to_string(pid)});
        app_.manage(detector_);
    }
    void TearDown() override { detector_->stop_foreground_watch(); }

    // One poll interval: the watcher wakes, looks, and sleeps again.
    void tick() {
        ASSERT_TRUE(sim_.clock->wait_for_sleepers(1));
        ASSERT_TRUE(sim_.clock->advance_and_settle(kForegroundPollInterval));
    }
    std::vector<util::Json> events() const {
        std::vector<util::Json> out;
        for (const auto& [name, payload] : app_.events())
            if (name == "active-app-context") out.push_back(payload);
        return out;
    }
    void front(std::optional<std::int32_t> pid) { sim_.services.workspace->set_frontmost(pid); }

    sim::SimPlatform sim_ = testing::make_sim();
    testing::FakeApp app_;
    std::shared_ptr<FakeOverlay> overlay_ = std::make_shared<FakeOverlay>();
    std::shared_ptr<ContextDetector> detector_ =
        std::make_shared<ContextDetector>(*sim_.ports, overlay_);
};

TEST_F(ForegroundWatch, OneEventPerChangeOfTheFrontmostApplication) {
    front(21);
    start_foreground_watch(app_);
    start_foreground_watch(app_);  // a second start does nothing
    EXPECT_TRUE(detector_->watch_started.load());
    ASSERT_TRUE(sim_.clock->wait_for_sleepers(1));
    EXPECT_EQ(sim_.clock->sleepers(), 1);
    EXPECT_TRUE(events().empty());  // the first event comes after the first sleep

    tick();
    auto seen = events();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_TRUE(seen[0].is_object());
    EXPECT_EQ(seen[0]["reason"], "foreground_change");
    EXPECT_EQ(seen[0]["pid"], 21);
    EXPECT_EQ(seen[0]["processName"], "App21");
    EXPECT_TRUE(seen[0]["isReadOnly"].is_null());

    // A to B and back within one interval; A to nothing and back: no event.
    front(22);
    front(21);
    tick();
    front(std::nullopt);
    tick();
    front(21);
    tick();
    front(0);
    tick();
    EXPECT_EQ(events().size(), 1u);

    front(22);
    tick();
    seen = events();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[1]["pid"], 22);
    EXPECT_EQ(seen[1]["hwnd"], "22");
    // The watcher's snapshots are not the commands' snapshot.
    EXPECT_FALSE(detector_->snapshot());
    EXPECT_EQ(overlay_->reasserts.load(), 0);  // no show was current
}

TEST_F(ForegroundWatch, ReassertsTheOverlayOnlyDuringAShow) {
    front(21);
    start_foreground_watch(app_);
    tick();
    EXPECT_EQ(overlay_->reasserts.load(), 0);
    overlay_->showing = true;
    front(22);
    tick();
    EXPECT_EQ(overlay_->reasserts.load(), 1);
    tick();  // no change: nothing re-asserted
    EXPECT_EQ(overlay_->reasserts.load(), 1);
    EXPECT_EQ(events().size(), 2u);
}

TEST_F(ForegroundWatch, StopEndsTheSleepAndTheThread) {
    start_foreground_watch(app_);
    ASSERT_TRUE(sim_.clock->wait_for_sleepers(1));
    detector_->stop_foreground_watch();
    EXPECT_EQ(sim_.clock->sleepers(), 0);
    // Started once per process: a later start does not bring it back.
    start_foreground_watch(app_);
    EXPECT_EQ(sim_.clock->sleepers(), 0);
}

}  // namespace
}  // namespace quillmorne::context
