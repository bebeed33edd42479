/*
 * Checks that an overlay prewarm fires exactly at its delay, starts once, and can be stopped while
 * its timer waits. Time moves only when a test advances the simulated clock, so a test first waits
 * until the timer sleeps on that clock, then advances it or stops the prewarm.
 */
#include "window/overlay_prewarm.h"

#include <gtest/gtest.h>

#include <future>

#include "support/fake_app.h"
#include "support/sim_clock.h"
#include "window/window_state.h"

using namespace quillmorne;
using namespace quillmorne::testing;

namespace {

class Prewarm : public ::testing::Test {
  protected:
    void SetUp() override { app_.manage(std::make_shared<window::WindowState>(sim_.clock)); }
    platform::sim::SimPlatform sim_ = make_sim();
    FakeApp app_;
};

TEST_F(Prewarm, TakesTheWindowStateAfterItsDelayOnTheClock) {
    window::OverlayPrewarm prewarm(sim_.clock);
    ASSERT_TRUE(prewarm.start(app_));
    EXPECT_FALSE(prewarm.start(app_));  // one prewarm per app
    ASSERT_TRUE(sim_.clock->wait_for_deadline(window::kOverlayPrewarmDelay));
    // One millisecond short of the delay: done() must still be false, and the next millisecond
    // completes it.
    ASSERT_TRUE(sim_.clock->advance_and_settle(window::kOverlayPrewarmDelay -
                                               std::chrono::milliseconds(1)));
    EXPECT_FALSE(prewarm.done());
    ASSERT_TRUE(sim_.clock->advance_and_settle(std::chrono::milliseconds(1)));
    EXPECT_TRUE(prewarm.done());
    prewarm.stop();
}

TEST_F(Prewarm, AStopCancelsThePrewarmAndNoStartFollows) {
    window::OverlayPrewarm prewarm(sim_.clock);
    ASSERT_TRUE(prewarm.start(app_));
    ASSERT_TRUE(sim_.clock->wait_for_sleepers(1));
    // The simulated clock stands still here, so stop() has to wake the timer itself. The ten
    // seconds are real time.
    auto stopping = std::async(std::launch::async, [&] { prewarm.stop(); });
    ASSERT_EQ(stopping.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_FALSE(prewarm.done());
    EXPECT_FALSE(prewarm.start(app_));
}

TEST_F(Prewarm, TheOwnerEndingStopsATimerStillWaiting) {
    // No stop() is called: leaving the lambda destroys the prewarm, and that alone must end the
    // wait.
    auto stopping = std::async(std::launch::async, [&] {
        window::OverlayPrewarm prewarm(sim_.clock);
        prewarm.start(app_);
        sim_.clock->wait_for_sleepers(1);
    });
    ASSERT_EQ(stopping.wait_for(std::chrono::seconds(10)), std::future_status::ready);
}

}  // namespace
