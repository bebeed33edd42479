/*
 * Checks the tray menu popup at two levels. Table-driven cases call the placement function
 * directly with monitors and a click point, so they need no app. The window tests then drive a
 * headless app through show_tray_menu and main_window and read the results back from its window
 * records, emitted events, activation policy and log file. Those tests must create the popup
 * themselves, since the fixture does not.
 */
#include "window/tray_menu.h"

#include <gtest/gtest.h>

#include "environment/environment.h"
#include "logging/log.h"
#include "support/headless_app.h"
#include "support/sim_clock.h"
#include "support/temp_home.h"

using namespace quillmorne;
using namespace quillmorne::testing;
using shell::Monitor;

namespace {

std::string log_text() { return read_file(environment::data_dir() / "logs" / "quillmorne.log"); }

// Position and size are in physical pixels: at scale 2.0 the 2880 pixels hold 1440 logical ones.
const Monitor kRetina{"built-in", {0, 0}, {2880, 1800}, 2.0};
const Monitor kLeftOfPrimary{"left", {-1920, 0}, {1920, 1080}, 1.0};

// x and y are the physical click point and expect_x and expect_y the physical result, while height
// is logical and stays 89 at either scale.
struct PlacementCase {
    std::string name;
    std::vector<Monitor> monitors;
    std::optional<Monitor> primary;
    double x, y;
    bool update_ready;
    double height;
    std::int32_t expect_x, expect_y;
};

class Placement : public ::testing::TestWithParam<PlacementCase> {};

TEST_P(Placement, SizeAndPosition) {
    const auto& c = GetParam();
    const auto p = window::place_tray_menu(c.monitors, c.primary, c.x, c.y, c.update_ready);
    EXPECT_EQ(p.width, 232);
    EXPECT_EQ(p.height, c.height);
    EXPECT_EQ(p.x, c.expect_x);
    EXPECT_EQ(p.y, c.expect_y);
}

// The expected x is the click minus 12 logical pixels, kept 8 logical pixels inside the monitor's
// sides. On the retina screen a click at 1000 gives 1000 - 24 = 976, one at 2600 is held at 2880 -
// 464 - 16 = 2400, and one at 5 is raised to 16. With no monitor the result matches a 1920-wide
// screen at scale 1: 1920 - 232 - 8 = 1680. The y ignores the click and lies 28 logical pixels
// below the monitor's top.
INSTANTIATE_TEST_SUITE_P(
    Table, Placement,
    ::testing::Values(
        PlacementCase{"retina", {kRetina}, std::nullopt, 1000, 10, false, 89, 976, 56},
        PlacementCase{"right_edge", {kRetina}, std::nullopt, 2600, 10, false, 89, 2400, 56},
        PlacementCase{"near_left_edge", {kRetina}, std::nullopt, 5, 10, false, 89, 16, 56},
        PlacementCase{"update_ready", {kRetina}, std::nullopt, 1000, 10, true, 121, 976, 56},
        PlacementCase{"no_monitor", {}, std::nullopt, 1900, 5, false, 89, 1680, 28},
        PlacementCase{
            "primary_when_click_outside", {kRetina}, kRetina, 5000, 5000, false, 89, 2400, 56},
        PlacementCase{"left_monitor",
                      {kRetina, kLeftOfPrimary},
                      std::nullopt,
                      -1000.5,
                      3,
                      false,
                      89,
                      -1013,
                      28},
        // Half a pixel rounds away from zero.
        PlacementCase{"halves",
                      {Monitor{"odd", {0.5, 0}, {1000, 800}, 1.0}},
                      std::nullopt,
                      100.5,
                      0,
                      false,
                      89,
                      89,
                      28}),
    [](const auto& info) { return info.param.name; });

class TrayMenuWindows : public ::testing::Test {
  protected:
    void SetUp() override {
        logging::init_facade_with("info");
        app().set_monitors({kRetina});
    }
    shell::headless::HeadlessApp& app() { return *app_; }
    // A failed ASSERT leaves only this helper, so the calling test would still run on.
    void create_popup() {
        shell::WindowOptions o;
        o.label = "tray-menu";
        o.url = "tray-menu.html";
        o.visible = false;
        ASSERT_TRUE(app().create_window(o).ok());
    }

    // Members are built in this order and destroyed in reverse, so the temporary home and
    // simulated platform outlive the app.
    TempHome home_;
    platform::sim::SimPlatform sim_ = make_sim();
    std::unique_ptr<shell::headless::HeadlessApp> app_ = make_headless_app();
};

TEST_F(TrayMenuWindows, ShowPlacesShowsFocusesAndTellsThePage) {
    create_popup();
    // Drops events from the setup, so the count of one below covers the show call alone.
    app().clear_emitted_events();
    window::show_tray_menu(app(), 1000, 10, false);
    auto popup = app().window_record("tray-menu");
    ASSERT_TRUE(popup);
    EXPECT_TRUE(popup->visible);
    EXPECT_TRUE(popup->focused);
    EXPECT_TRUE(popup->always_on_top);
    EXPECT_EQ(popup->position.x, 976);
    EXPECT_EQ(popup->position.y, 56);
    // The record holds physical size, so the logical 232 by 89 is multiplied by the window's own
    // scale.
    EXPECT_EQ(popup->size.width, 232 * popup->scale_factor);
    EXPECT_EQ(popup->size.height, 89 * popup->scale_factor);
    auto events = app().emitted_events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].event, "tray-menu-open");
    EXPECT_EQ(events[0].target, "*");
    EXPECT_TRUE(events[0].payload.is_null());
}

TEST_F(TrayMenuWindows, ATallerMenuWhileAnUpdateWaits) {
    create_popup();
    window::show_tray_menu(app(), 1000, 10, /*update_ready=*/true);
    auto popup = app().window_record("tray-menu");
    EXPECT_EQ(popup->size.height, 121 * popup->scale_factor);
}

TEST_F(TrayMenuWindows, AMissingPopupIsOnlyAWarning) {
    window::show_tray_menu(app(), 1000, 10, false);
    EXPECT_TRUE(app().emitted_events().empty());
    // The match includes level and target, so changing either in the logging call fails this test.
    EXPECT_NE(
        log_text().find(
            "[LIB] level=WARN target=quillmorne::commands::tray [tray-menu] window is missing"),
        std::string::npos);
}

TEST_F(TrayMenuWindows, MainWindowHidesThePopupAndBringsMainForward) {
    create_popup();
    // Shows the popup first, so that finding it hidden afterwards proves main_window did it.
    window::show_tray_menu(app(), 1000, 10, false);
    window::main_window(app());
    EXPECT_FALSE(app().window_record("tray-menu")->visible);
    auto main = app().window_record("main");
    EXPECT_TRUE(main->visible);
    EXPECT_FALSE(main->minimized);
    EXPECT_TRUE(main->focused);
    EXPECT_EQ(app().activation_policy(), shell::ActivationPolicy::Regular);
}

// Uses no fixture because the app must be built without its main window; the popup starts visible
// so that hiding it can be observed.
TEST(TrayMenuWithoutMain, StillHidesThePopupAndSetsThePolicy) {
    auto app = make_headless_app({}, {"quillmorne"}, /*with_main=*/false);
    shell::WindowOptions o;
    o.label = "tray-menu";
    o.visible = true;
    ASSERT_TRUE(app->create_window(o).ok());
    window::main_window(*app);
    EXPECT_FALSE(app->window_record("tray-menu")->visible);
    EXPECT_EQ(app->activation_policy(), shell::ActivationPolicy::Regular);
}

}  // namespace
