#include <gtest/gtest.h>

#include <cmath>
#include <future>
#include <thread>

#include "platform/ports.h"
#include "platform/sim/sim_platform.h"

using namespace quillmorne;
using namespace quillmorne::platform;
using namespace std::chrono_literals;
using util::Json;

TEST(SimClock, MovesOnlyWhenAdvanced) {
    sim::SimClock clock;
    EXPECT_EQ(clock.uptime_raw_ns(), sim::SimClock::kStartUptimeNs);
    EXPECT_EQ(clock.unix_ms(), sim::SimClock::kStartUnixMs);
    EXPECT_EQ(clock.system_uptime_seconds(), 1000.0);
    clock.advance(1500ms);
    EXPECT_EQ(clock.uptime_raw_ns(), sim::SimClock::kStartUptimeNs + 1'500'000'000);
    EXPECT_EQ(clock.unix_ms(), sim::SimClock::kStartUnixMs + 1500);
    EXPECT_EQ(clock.system_uptime_seconds(), 1001.5);
    // Sub-millisecond steps add up on the wall clock.
    for (int i = 0; i < 4; ++i) clock.advance(250us);
    EXPECT_EQ(clock.unix_ms(), sim::SimClock::kStartUnixMs + 1501);
    // Setting the wall clock leaves the monotonic one alone.
    const auto uptime = clock.uptime_raw_ns();
    clock.set_unix_ms(5);
    EXPECT_EQ(clock.unix_ms(), 5);
    EXPECT_EQ(clock.uptime_raw_ns(), uptime);
    clock.set_system_uptime_seconds(std::nan(""));
    clock.advance(1s);
    EXPECT_TRUE(std::isnan(clock.system_uptime_seconds()));
}

TEST(SimClock, SleepWakesWhenVirtualTimePassesTheDeadline) {
    sim::SimClock clock;
    auto slept = std::async(std::launch::async, [&] { return clock.sleep_for(100ms); });
    ASSERT_TRUE(clock.wait_for_sleepers(1));
    clock.advance(99ms);
    EXPECT_EQ(clock.sleepers(), 1);  // not yet: its deadline lies ahead
    EXPECT_EQ(slept.wait_for(0s), std::future_status::timeout);
    clock.advance(1ms);
    EXPECT_TRUE(slept.get());
    EXPECT_EQ(clock.sleepers(), 0);
}

TEST(SimClock, SleepEndsOnTheStopToken) {
    sim::SimClock clock;
    std::stop_source stop;
    auto slept =
        std::async(std::launch::async, [&] { return clock.sleep_for(1h, stop.get_token()); });
    ASSERT_TRUE(clock.wait_for_sleepers(1));
    stop.request_stop();
    EXPECT_FALSE(slept.get());
    EXPECT_EQ(clock.uptime_raw_ns(), sim::SimClock::kStartUptimeNs);  // no time passed

    EXPECT_FALSE(clock.sleep_for(1ms, stop.get_token()));  // stopped already
    EXPECT_TRUE(clock.sleep_for(0ms));
    EXPECT_TRUE(clock.sleep_for(-5ms));
}

TEST(SimWorld, OperationsAndTheirArguments) {
    auto sim = sim::make_sim_platform();
    struct Case {
        const char* op;
        Json args;
        bool ok;
    };
    const Case cases[] = {
        {"clock.advance", {{"ms", 250}}, true},
        {"clock.advance", {{"ms", -1}}, false},
        {"clock.advance", {{"ms", 1.5}}, false},
        {"clock.advance", {{"ms", "5"}}, false},
        {"clock.advance", Json::object(), false},
        {"clock.advance", {{"ms", 1}, {"extra", 2}}, false},
        {"clock.advance", Json::array(), false},
        {"clock.set_unix_ms", {{"ms", 1000}}, true},
        {"clock.set_uptime", {{"seconds", nullptr}}, true},
        {"clock.set_uptime", {{"seconds", "x"}}, false},
        {"system.set_languages", {{"languages", {"de-DE", "en-US"}}}, true},
        {"system.set_languages", {{"languages", {"de-DE", 5}}}, false},
        {"system.set_launch_event", {{"eventId", "oapp"}, {"propData", "lgit"}}, true},
        {"system.set_launch_event", {{"eventId", "toolong"}}, false},
        {"system.set_user_db_home", {{"path", "/Users/someone"}}, true},
        {"system.set_user_db_home", {{"path", 5}}, false},
        {"nothing.here", Json::object(), false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(sim.world->handle(c.op, c.args).ok(), c.ok) << c.op << " " << c.args.dump();
    }
    EXPECT_EQ(sim.clock->uptime_raw_ns(), sim::SimClock::kStartUptimeNs + 250'000'000);
    EXPECT_EQ(sim.clock->unix_ms(), 1000);
    EXPECT_TRUE(std::isnan(sim.clock->system_uptime_seconds()));
    EXPECT_EQ(sim.system_info->preferred_languages(), (std::vector<std::string>{"de-DE", "en-US"}));
    auto event = sim.system_info->current_launch_event();
    ASSERT_TRUE(event);
    EXPECT_EQ(event->event_id, 0x6F617070u);        // 'oapp'
    EXPECT_EQ(event->prop_data_enum, 0x6C676974u);  // 'lgit'
    EXPECT_EQ(sim.system_info->user_db_home(), "/Users/someone");

    EXPECT_TRUE(sim.world->handle("system.set_user_db_home", {{"path", nullptr}}).ok());
    EXPECT_EQ(sim.system_info->user_db_home(), std::nullopt);
    EXPECT_TRUE(sim.world->handle("system.set_launch_event", {{"eventId", nullptr}}).ok());
    EXPECT_FALSE(sim.system_info->current_launch_event());
    EXPECT_FALSE(sim.world
                     ->add_operation("clock.advance",
                                     [](const Json&) -> util::Result<Json> { return Json(); })
                     .ok());
}

TEST(SimWorld, InstalledAsThePorts) {
    auto sim = sim::make_sim_platform();
    install_ports(sim.ports);
    ASSERT_TRUE(ports_installed());
    EXPECT_EQ(ports().clock->unix_ms(), sim::SimClock::kStartUnixMs);
    ASSERT_TRUE(sim.world->handle("clock.advance", {{"ms", 10}}).ok());
    EXPECT_EQ(ports().clock->unix_ms(), sim::SimClock::kStartUnixMs + 10);
    EXPECT_EQ(ports().system_info->executable_path(),
              std::filesystem::path(sim::SimSystemInfo::kDefaultExecutable));
    EXPECT_GT(ports().system_info->process_id(), 0);
}
