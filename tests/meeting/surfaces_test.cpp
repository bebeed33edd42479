// Surfaces and glass: the click-through poller on the test clock, the
// layout's limits and arguments, glass views, and the glass motion.

#include "meeting/surfaces.h"

#include <cmath>

#include "fixture.h"
#include "meeting/meeting_panel.h"

namespace quillmorne::meeting::test {
namespace {

class Surfaces : public MeetingFixture {
  protected:
    void SetUp() override {
        MeetingFixture::SetUp();
        ASSERT_TRUE(call("meeting_open_window", {{"protected", true}}).ok);
        // The panel covers the visible frame (0, 0, 1440, 875).
        ASSERT_EQ(services().panels->native_record("meeting")->frame,
                  (platform::Rect{0, 0, 1440, 875}));
    }
    // The pointer at a point of the page (y down from the content's top).
    void pointer_at_page(double x, double y) {
        services().panels->set_pointer(platform::Point{x, 875 - y});
    }
    bool clickable() { return !meeting_window()->ignore_cursor_events; }
    // One poller cycle.
    void cycle(int sleepers = 1) { advance(std::chrono::milliseconds(30), sleepers); }
    std::vector<sim::SimPanels::GlassRecord> glass() {
        serve();
        return services().panels->glass_of("meeting");
    }
    Json layout(Json surfaces, Json tint = nullptr, const std::string& label = "meeting") {
        Json args{{"surfaces", std::move(surfaces)}};
        if (!tint.is_null()) args["tint"] = tint;
        return call("meeting_layout", args, label).value;
    }
};

TEST_F(Surfaces, TheWindowTakesThePointerOnlyOverASurface) {
    EXPECT_EQ(layout(Json::array({{{"x", 100}, {"y", 100}, {"width", 200}, {"height", 50}}})),
              Json(nullptr));
    struct Case {
        double x, y;
        bool held;
        bool clickable;
    } cases[] = {
        {150, 120, false, true},  {100, 100, false, true},   // left and top edges are inside
        {300, 120, false, false}, {150, 150, false, false},  // right and bottom edges outside
        {50, 50, false, false},   {50, 50, true, true},      // held: clickable anywhere
        {150, 120, false, true},
    };
    for (const auto& c : cases) {
        pointer_at_page(c.x, c.y);
        EXPECT_EQ(call("meeting_pointer_held", {{"held", c.held}}).value, Json(nullptr));
        cycle();
        EXPECT_EQ(clickable(), c.clickable) << c.x << "," << c.y << " held " << c.held;
    }
    // An empty list: click-through everywhere.
    layout(Json::array());
    cycle();
    EXPECT_FALSE(clickable());
    // The pointer cannot be read: clickable exactly while held.
    services().panels->set_pointer(std::nullopt);
    call("meeting_pointer_held", {{"held", true}});
    cycle();
    EXPECT_TRUE(clickable());
}

// A press the page reported holds while a mouse button is down; a release
// the page never saw (outside the window) leaves no window that takes every click.
TEST_F(Surfaces, AHeldPointerEndsWhenNoButtonIsDown) {
    layout(Json::array({{{"x", 100}, {"y", 100}, {"width", 200}, {"height", 50}}}));
    pointer_at_page(50, 50);
    call("meeting_pointer_held", {{"held", true}});
    services().panels->set_pressed_buttons(1);
    cycle();
    EXPECT_TRUE(clickable());
    services().panels->set_pressed_buttons(0);
    cycle();
    EXPECT_FALSE(clickable());
    EXPECT_FALSE(window_->surfaces().pointer_held());
    // The button goes down again outside the panel: still click-through.
    services().panels->set_pressed_buttons(1);
    cycle();
    EXPECT_FALSE(clickable());
}

TEST_F(Surfaces, ClosingStopsThePollerAndReopeningStartsOne) {
    layout(Json::array({Json::array({0, 0, 1440, 875})}));
    pointer_at_page(10, 10);
    cycle();
    EXPECT_TRUE(clickable());
    ASSERT_TRUE(call("meeting_close_window").ok);
    EXPECT_EQ(clock().sleepers(), 0);
    EXPECT_FALSE(window_->surfaces().pointer_held());
    EXPECT_TRUE(window_->surfaces().list().empty());
    // Nothing drives the window after the close.
    ASSERT_TRUE(app_->get_window("meeting")->set_ignore_cursor_events(true).ok());
    clock().advance(std::chrono::seconds(1));
    serve();
    EXPECT_FALSE(clickable());
    // Reopened: one new poller, which drives the window again.
    ASSERT_TRUE(call("meeting_open_window", {{"protected", true}}).ok);
    layout(Json::array({Json::array({0, 0, 1440, 875})}));
    cycle();
    EXPECT_TRUE(clickable());
    EXPECT_EQ(clock().sleepers(), 1);
}

TEST_F(Surfaces, LayoutLimitsAndBadArgumentsChangeNothing) {
    Json sixteen = Json::array(), seventeen = Json::array();
    for (int i = 0; i < 17; ++i) {
        Json r = Json::array({i * 10, 0, 5, 5});
        if (i < 16) sixteen.push_back(r);
        seventeen.push_back(r);
    }
    const Json tint{{"red", 10}, {"green", 10}, {"blue", 10}, {"alpha", 255}};
    EXPECT_EQ(layout(sixteen, tint), Json(nullptr));
    ASSERT_EQ(glass().size(), 16u);
    const auto generation = window_->surfaces().glass().latest();
    const std::string layout_error = "quillmorne_error:meeting:layout";
    EXPECT_EQ(layout(seventeen, tint), Json(layout_error));
    EXPECT_EQ(layout(Json::array(), nullptr, "main"), Json(layout_error));
    const double nan = std::nan("");
    Json bad_args[] = {
        Json{{"surfaces", "none"}},
        Json{{"surfaces", Json::array({Json::array({1, 2, 3})})}},
        Json{{"surfaces", Json::array({{{"x", 1}, {"y", 2}, {"width", 3}}})}},
        Json{{"surfaces", Json::array({{{"x", "1"}, {"y", 2}, {"width", 3}, {"height", 4}}})}},
        Json{{"surfaces", Json::array({Json::array({nan, 0, 1, 1})})}},
        Json{{"surfaces", Json::array()}, {"tint", Json::array({-1, 0, 0, 0})}},
        Json{{"surfaces", Json::array()}, {"tint", Json::array({0.5, 0, 0, 0})}},
        Json{{"surfaces", Json::array()}, {"tint", Json::array({256, 0, 0, 0})}},
        Json{{"surfaces", Json::array()}, {"tint", Json::array({nan, 0, 0, 0})}},
        Json{{"surfaces", Json::array()}, {"tint", {{"red", 1}, {"green", 1}, {"blue", 1}}}},
        Json{{"surfaces", Json::array()}, {"tint", "dark"}},
        Json::object(),
    };
    for (const auto& args : bad_args) {
        auto r = call("meeting_layout", args);
        EXPECT_FALSE(r.ok) << args.dump();
        EXPECT_TRUE(r.value.is_string() && r.value != Json(layout_error)) << r.value.dump();
    }
    EXPECT_EQ(window_->surfaces().glass().latest(), generation);
    EXPECT_EQ(glass().size(), 16u);
    EXPECT_EQ(window_->surfaces().list().size(), 16u);
}

TEST_F(Surfaces, GlassViewsFollowTheLayout) {
    const Json dark{{"red", 127}, {"green", 127}, {"blue", 127}, {"alpha", 0}};
    const Json light = Json::array({128, 128, 128, 255});
    Json six = Json::array();
    for (int i = 0; i < 6; ++i) six.push_back(Json::array({10 * i, 20, 30, 40}));
    layout(six, dark);
    auto views = glass();
    ASSERT_EQ(views.size(), 6u);
    // Below the web view, y flipped into the unflipped content view.
    EXPECT_EQ(views[0].frame, (platform::Rect{0, 875 - 20 - 40, 30, 40}));
    EXPECT_EQ(views[0].material, 13);
    EXPECT_EQ(views[0].appearance, "NSAppearanceNameDarkAqua");
    EXPECT_EQ(views[0].options.corner_radius, 8);
    EXPECT_TRUE(views[0].options.masks_to_bounds);
    EXPECT_EQ(views[0].options.state, 1);
    EXPECT_NE(views[0].options.mask, 0u);
    const auto kept = views[3].options.mask;
    // Four after six: the last two go, the first four stay (now light).
    Json four = Json::array();
    for (int i = 0; i < 3; ++i) four.push_back(Json::array({10 * i, 20, 30, 40}));
    four.push_back(Json::array({5, 5, -10, 10}));  // negative width: width 0
    layout(four, light);
    views = glass();
    ASSERT_EQ(views.size(), 4u);
    EXPECT_EQ(views[3].options.mask, kept);
    EXPECT_EQ(views[3].frame.width, 0);
    EXPECT_EQ(views[0].material, 6);
    EXPECT_EQ(views[0].appearance, "NSAppearanceNameAqua");
    EXPECT_EQ(services().panels->mask_images(), 1);
    // Without a tint the hit test changes and the glass goes.
    layout(Json::array({Json::array({0, 0, 10, 10})}));
    EXPECT_TRUE(glass().empty());
    EXPECT_EQ(window_->surfaces().list().size(), 1u);
}

TEST(GlassEasing, CurvesAndLuma) {
    for (double p : {0.1, 0.25, 0.5, 0.9}) EXPECT_NEAR(ease({0, 0, 1, 1}, p), p, 1e-9);
    EXPECT_NEAR(ease({0.42, 0, 0.58, 1}, 0.5), 0.5, 1e-9);
    EXPECT_LT(ease({0.42, 0, 1, 1}, 0.3), 0.3);
    GlassTravel t{{0, 0, 10, 10}, {100, 50, 20, 20}, 100, {0, 0, 1, 1}};
    EXPECT_EQ(travel_frame(t, -5), t.from);  // before the start
    EXPECT_EQ(travel_frame(t, 100), t.to);
    EXPECT_NEAR(travel_frame(t, 50).x, 50, 1e-6);
    t.duration_ms = 0;
    EXPECT_EQ(travel_frame(t, -5), t.to);  // no duration: at once
    EXPECT_FALSE(tint_is_dark({128, 128, 128, 0}));
    EXPECT_TRUE(tint_is_dark({127, 127, 127, 255}));
}

TEST_F(Surfaces, GlassMotionRefusesWhatItCannotDo) {
    auto travel = [](double duration, std::array<double, 4> curve) {
        return Json{{"from", Json::array({0, 0, 10, 10})},
                    {"to", {{"x", 100}, {"y", 0}, {"width", 10}, {"height", 10}}},
                    {"durationMs", duration},
                    {"curve", Json::array({curve[0], curve[1], curve[2], curve[3]})}};
    };
    const double nan = std::nan(""), inf = INFINITY;
    const std::string layout_error = "quillmorne_error:meeting:layout";
    layout(Json::array({Json::array({1, 2, 3, 4})}));
    const auto generation = window_->surfaces().glass().latest();
    Json seventeen = Json::array();
    for (int i = 0; i < 17; ++i) seventeen.push_back(travel(100, {0, 0, 1, 1}));
    struct Case {
        Json travels;
        std::string label;
    } refused[] = {
        {seventeen, "meeting"},
        {Json::array({travel(100, {0, 0, 1, 1})}), "main"},
        {Json::array({travel(2000.5, {0, 0, 1, 1})}), "meeting"},
        {Json::array({travel(-1, {0, 0, 1, 1})}), "meeting"},
        {Json::array({travel(nan, {0, 0, 1, 1})}), "meeting"},
        {Json::array({travel(100, {1.2, 0, 1, 1})}), "meeting"},
        {Json::array({travel(100, {0, 0, -0.1, 1})}), "meeting"},
        {Json::array({travel(100, {0, inf, 1, 1})}), "meeting"},
    };
    for (const auto& c : refused)
        EXPECT_EQ(call("meeting_glass_motion", {{"travels", c.travels}}, c.label).value,
                  Json(layout_error))
            << c.travels.dump();
    Json malformed[] = {
        Json{{"travels", Json::array({Json::array({1, 2})})}},
        Json{{"travels", Json::array({{{"from", Json::array({0, 0, 1, 1})}}})}},
        Json{{"travels", Json::array({travel(100, {0, 0, 1, 1})})},
             {"tint", Json::array({1, 2, 3, 300})}},
    };
    for (const auto& args : malformed) {
        auto r = call("meeting_glass_motion", args);
        EXPECT_FALSE(r.ok);
        EXPECT_NE(r.value, Json(layout_error));
    }
    auto bad_curve = travel(100, {0, 0, 1, 1});
    bad_curve["curve"] = Json::array({0, 0, 1});
    EXPECT_FALSE(call("meeting_glass_motion", {{"travels", Json::array({bad_curve})}}).ok);
    EXPECT_EQ(window_->surfaces().glass().latest(), generation);
    { EXPECT_EQ(window_->surfaces().list(), (std::vector<Surface>{{1, 2, 3, 4}})); }
    // Sixteen are accepted (without a tint no thread starts).
    Json sixteen = Json::array();
    for (int i = 0; i < 16; ++i) sixteen.push_back(travel(2000, {0, 5, 1, -5}));
    auto ok = call("meeting_glass_motion", {{"travels", sixteen}});
    ASSERT_TRUE(ok.ok) << ok.value.dump();
    EXPECT_EQ(ok.value["startAt"], static_cast<double>(clock().unix_ms()) + 24);
    EXPECT_EQ(starts_of("meeting-glass-motion"), 0);
    // A motion whose thread cannot start: "layout", the surfaces already moved.
    fail_start("meeting-glass-motion", true);
    auto failed =
        call("meeting_glass_motion", {{"travels", Json::array({travel(100, {0, 0, 1, 1})})},
                                      {"tint", Json::array({0, 0, 0, 255})}});
    EXPECT_EQ(failed.value, Json(layout_error));
}

TEST_F(Surfaces, TheGlassMovesAlongTheTravelsOnTheClock) {
    const Json tint = Json::array({0, 0, 0, 255});
    auto r = call("meeting_glass_motion",
                  {{"travels", Json::array({{{"from", Json::array({0, 0, 100, 100})},
                                             {"to", Json::array({200, 0, 100, 100})},
                                             {"durationMs", 100},
                                             {"curve", Json::array({0, 0, 1, 1})}}})},
                   {"tint", tint}});
    ASSERT_TRUE(r.ok);
    {  // the hit test takes the end positions at once
        EXPECT_EQ(window_->surfaces().list(), (std::vector<Surface>{{200, 0, 100, 100}}));
    }
    // Before startAt the glass stands at `from`.
    settle();
    ASSERT_EQ(glass().size(), 1u);
    EXPECT_EQ(glass()[0].frame.x, 0);
    // 24 ms to the start, then half the travel.
    advance(std::chrono::milliseconds(24 + 50), 2);
    EXPECT_NEAR(glass()[0].frame.x, 100, 1e-6);
    // To the end: the last frames are the `to` rectangles and the thread ends.
    advance(std::chrono::milliseconds(60), 2);
    EXPECT_EQ(glass()[0].frame.x, 200);
    EXPECT_EQ(clock().sleepers(), 1);  // the poller alone
    EXPECT_EQ(starts_of("meeting-glass-motion"), 1);
}

TEST_F(Surfaces, ALayoutStopsARunningMotion) {
    auto r = call("meeting_glass_motion",
                  {{"travels", Json::array({{{"from", Json::array({0, 0, 100, 100})},
                                             {"to", Json::array({200, 0, 100, 100})},
                                             {"durationMs", 1000},
                                             {"curve", Json::array({0, 0, 1, 1})}}})},
                   {"tint", Json::array({0, 0, 0, 255})}});
    ASSERT_TRUE(r.ok);
    settle();
    ASSERT_EQ(clock().sleepers(), 2);  // the motion and the poller
    layout(Json::array({Json::array({7, 7, 7, 7})}), Json::array({0, 0, 0, 255}));
    // Time moves on: the motion's frames never come back.
    advance(std::chrono::milliseconds(500), 1);
    EXPECT_EQ(clock().sleepers(), 1);
    ASSERT_EQ(glass().size(), 1u);
    EXPECT_EQ(glass()[0].frame.x, 7);
}

TEST_F(Surfaces, GlassInfoIsAlwaysNative) {
    EXPECT_EQ(call("meeting_glass_info").value.dump(), R"({"native":true,"rounded":true})");
}

}  // namespace
}  // namespace quillmorne::meeting::test
