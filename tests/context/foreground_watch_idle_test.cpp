// What the "foreground-watch" thread costs while nothing changes: it wakes
// once per poll interval, never sooner, looks at the frontmost application
// once and sleeps again a whole interval; no capture, no event. An idle
// desktop wakes for this poll and for nothing else of the watcher's.

#include <gtest/gtest.h>

#include <optional>
#include <ostream>

#include "context/context_detector.h"
#include "support/fake_app.h"
#include "support/sim_clock.h"

namespace quillmorne::context {
namespace {

using namespace std::chrono_literals;
namespace sim = platform::sim;

struct IdleCase {
    const char* name;
    std::optional<std::int32_t> frontmost;
    std::size_t events;  // sent in the whole run
    friend void PrintTo(const IdleCase& c, std::ostream* os) { *os << c.name; }
};

class ForegroundWatchIdle : public ::testing::TestWithParam<IdleCase> {
  protected:
    void SetUp() override {
        sim_.text_apps->add({.pid = 31, .name = "App31"});
        app_.manage(detector_);
    }
    void TearDown() override { detector_->stop_foreground_watch(); }

    int looks() const { return sim_.services.workspace->frontmost_queries(); }
    std::size_t events() const {
        std::size_t n = 0;
        for (const auto& [name, payload] : app_.events()) n += name == kActiveAppContextEvent;
        return n;
    }

    sim::SimPlatform sim_ = testing::make_sim();
    testing::FakeApp app_;
    std::shared_ptr<ContextDetector> detector_ =
        std::make_shared<ContextDetector>(*sim_.ports, nullptr);
};

TEST_P(ForegroundWatchIdle, OneLookPerIntervalAndNothingInBetween) {
    const IdleCase& c = GetParam();
    sim_.services.workspace->set_frontmost(c.frontmost);
    start_foreground_watch(app_);
    ASSERT_TRUE(sim_.clock->wait_for_sleepers(1));
    ASSERT_TRUE(sim_.clock->wait_for_deadline(kForegroundPollInterval, 5s));
    const int start = looks();

    // Just short of the interval the watcher still sleeps.
    ASSERT_TRUE(sim_.clock->advance_and_settle(kForegroundPollInterval - 1ms));
    EXPECT_EQ(looks(), start);
    ASSERT_TRUE(sim_.clock->advance_and_settle(1ms));
    EXPECT_EQ(looks(), start + 1);

    constexpr int kIntervals = 12;
    for (int i = 2; i <= kIntervals; ++i) {
        // Each sleep is a whole interval again, whatever the last look found.
        ASSERT_TRUE(sim_.clock->wait_for_deadline(kForegroundPollInterval, 5s)) << i;
        ASSERT_TRUE(sim_.clock->advance_and_settle(kForegroundPollInterval)) << i;
        EXPECT_EQ(looks(), start + i) << i;
        EXPECT_EQ(sim_.clock->sleepers(), 1) << i;
    }
    EXPECT_EQ(events(), c.events);
    EXPECT_FALSE(detector_->snapshot());  // the watcher's looks are not the commands'
}

INSTANTIATE_TEST_SUITE_P(Frontmost, ForegroundWatchIdle,
                         ::testing::Values(IdleCase{"OneApplicationThroughout", 31, 1},
                                           IdleCase{"NoFrontmostApplication", std::nullopt, 0},
                                           IdleCase{"ProcessIdZero", 0, 0}),
                         [](const ::testing::TestParamInfo<IdleCase>& info) {
                             return std::string(info.param.name);
                         });

}  // namespace
}  // namespace quillmorne::context
