// The meeting window: built hidden as a non-activating panel on the
// pointer's screen, opened, reopened with a reloaded page, presented when
// ready, closed, keyboard focus, content protection, the main window's
// "meeting://open".

#include <future>

#include "fixture.h"
#include "meeting/meeting_panel.h"
#include "meeting/meeting_window.h"

namespace quillmorne::meeting::test {
namespace {

using platform::WindowSetting;

class Window : public MeetingFixture {
  protected:
    std::optional<sim::SimPanels::NativeRecord> native() {
        return services().panels->native_record("meeting");
    }
};

TEST_F(Window, OpeningBuildsTheHiddenPanelOnThePointersScreen) {
    app_->set_monitors({shell::Monitor{"Left", {0, 0}, {2880, 1800}, 2.0},
                        shell::Monitor{"Right", {2880, 0}, {1920, 1080}, 1.0}});
    app_->set_cursor_position({3000, 100});
    services().panels->set_screens(
        {{{0, 0, 1440, 900}, {0, 0, 1440, 875}}, {{1440, 0, 1920, 1080}, {1440, 0, 1920, 1050}}});
    services().panels->set_pointer(platform::Point{1500, 500});
    auto r = call("meeting_open_window", {{"protected", false}});
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.value, Json(nullptr));
    auto w = meeting_window();
    ASSERT_TRUE(w);
    EXPECT_EQ(w->url, "quillmorne://localhost/meeting.html");
    EXPECT_EQ(w->title, "quillmorne Meeting");
    const auto& o = w->options;
    EXPECT_EQ(o.x, 2880.0);
    EXPECT_EQ(o.width, 1920.0);
    EXPECT_EQ(o.height, 1080.0);
    EXPECT_FALSE(o.visible);
    EXPECT_FALSE(o.resizable || o.minimizable || o.maximizable || o.decorations || o.shadow ||
                 o.focused);
    EXPECT_TRUE(o.transparent && o.always_on_top && o.accept_first_mouse);
    EXPECT_TRUE(w->ignore_cursor_events);  // click-through from the start
    EXPECT_FALSE(w->content_protected);
    EXPECT_TRUE(window_->window_open());
    auto n = native();
    ASSERT_TRUE(n);
    EXPECT_EQ(n->class_name, "QuillmorneMeetingPanel");
    const std::vector<std::pair<WindowSetting, std::int64_t>> panel_steps = {
        {WindowSetting::StyleMask, 0x80},
        {WindowSetting::FloatingPanel, 1},
        {WindowSetting::BecomesKeyOnlyIfNeeded, 1},
        {WindowSetting::WorksWhenModal, 1},
        {WindowSetting::Level, 25},
        {WindowSetting::CollectionBehavior, 329},
        {WindowSetting::HidesOnDeactivate, 0},
        {WindowSetting::CanHide, 0},
        {WindowSetting::HasShadow, 0},
        {WindowSetting::Opaque, 0},
        {WindowSetting::AcceptsMouseMovedEvents, 1},
        {WindowSetting::AllowsToolTipsWhenApplicationIsInactive, 1},
        {WindowSetting::SharingType, 1},  // not protected: read-only sharing
    };
    EXPECT_EQ(n->setting_calls, panel_steps);
    EXPECT_EQ(n->tracking_areas, std::vector<std::uint64_t>{0x283});
    EXPECT_EQ(n->frame, (platform::Rect{1440, 0, 1920, 1050}));  // the pointer's screen
    // Hidden until the page reports ready; ready from elsewhere is refused.
    EXPECT_FALSE(n->visible);
    auto elsewhere = call("meeting_window_ready", Json::object(), "main");
    EXPECT_EQ(elsewhere.value, Json("quillmorne_error:meeting:window"));
    EXPECT_FALSE(native()->visible);
    EXPECT_TRUE(call("meeting_window_ready").ok);
    EXPECT_TRUE(native()->visible);
    EXPECT_EQ(starts_of("meeting-pass-through"), 1);
}

TEST_F(Window, TheWindowCoversTheWorkAreaOfItsMonitorInPoints) {
    // The menu bar (25 pt) and a Dock (80 pt) on the right of a Retina screen.
    shell::Monitor docked{"Built-in", {0, 0}, {2880, 1800}, 2.0};
    docked.work_area = shell::WorkArea{{0, 50}, {2720, 1750}};
    app_->set_monitors({docked});
    ASSERT_TRUE(call("meeting_open_window", {{"protected", true}}).ok);
    auto w = meeting_window();
    ASSERT_TRUE(w);
    EXPECT_EQ(w->options.x, 0.0);
    EXPECT_EQ(w->options.y, 25.0);
    EXPECT_EQ(w->options.width, 1360.0);
    EXPECT_EQ(w->options.height, 875.0);
}

TEST_F(Window, APointerOutsideEveryScreenPlacesItOnTheMainScreen) {
    services().panels->set_pointer(platform::Point{-5000, -5000});
    ASSERT_TRUE(call("meeting_open_window", {{"protected", true}}).ok);
    EXPECT_EQ(native()->frame, (platform::Rect{0, 0, 1440, 875}));
    EXPECT_EQ(native()->settings.at(WindowSetting::SharingType), 0);
}

TEST_F(Window, APreparedWindowStaysHiddenUntilOpened) {
    configure(true, false, false);
    ASSERT_TRUE(meeting_window());
    EXPECT_TRUE(call("meeting_window_ready").ok);
    EXPECT_FALSE(native()->visible);
    // Opening it: workers joined, page reloaded, a new poller.
    ASSERT_TRUE(call("meeting_open_window", {{"protected", true}}).ok);
    EXPECT_EQ(native()->scripts, std::vector<std::string>{"window.location.reload()"});
    EXPECT_EQ(starts_of("meeting-pass-through"), 2);
    EXPECT_FALSE(native()->visible);
    EXPECT_TRUE(call("meeting_window_ready").ok);
    EXPECT_TRUE(native()->visible);
}

TEST_F(Window, OpeningWhileOpenRaisesWithoutReloadOrSecondPoller) {
    ASSERT_TRUE(call("meeting_open_window", {{"protected", true}}).ok);
    const int fronted = native()->fronted;
    ASSERT_TRUE(call("meeting_open_window", {{"protected", false}}).ok);
    EXPECT_TRUE(native()->scripts.empty());
    EXPECT_EQ(starts_of("meeting-pass-through"), 1);
    EXPECT_EQ(native()->fronted, fronted + 1);
    EXPECT_FALSE(meeting_window()->content_protected);
}

TEST_F(Window, ClosingHidesReloadsAndEndsThePoller) {
    ASSERT_TRUE(call("meeting_open_window", {{"protected", true}}).ok);
    ASSERT_TRUE(call("meeting_window_ready").ok);
    settle();
    ASSERT_EQ(clock().sleepers(), 1);  // the poller
    EXPECT_TRUE(call("meeting_close_window").ok);
    EXPECT_FALSE(window_->window_open());
    EXPECT_FALSE(native()->visible);
    EXPECT_EQ(native()->scripts, std::vector<std::string>{"window.location.reload()"});
    EXPECT_EQ(clock().sleepers(), 0);  // the poller was joined
    ASSERT_TRUE(meeting_window());     // kept
    // Reopening after a close reloads again; visible only once ready.
    ASSERT_TRUE(call("meeting_open_window", {{"protected", true}}).ok);
    EXPECT_EQ(native()->scripts.size(), 2u);
    EXPECT_FALSE(native()->visible);
    ASSERT_TRUE(call("meeting_window_ready").ok);
    EXPECT_TRUE(native()->visible);
}

TEST_F(Window, KeyboardFocusIsTakenAndGivenBack) {
    ASSERT_TRUE(call("meeting_open_window", {{"protected", true}}).ok);
    ASSERT_TRUE(
        sim_.world->handle("workspace.add_app", {{"pid", 300}, {"bundleId", "com.apple.Notes"}}));
    ASSERT_TRUE(sim_.world->handle("workspace.add_app", {{"pid", 4242}, {"bundleId", "q"}}));
    services().workspace->set_frontmost(300);
    EXPECT_EQ(call("meeting_keyboard", {{"held", true}}, "main").value,
              Json("quillmorne_error:meeting:window"));
    EXPECT_FALSE(native()->key);
    ASSERT_TRUE(call("meeting_keyboard", {{"held", true}}).ok);
    EXPECT_TRUE(native()->key);
    EXPECT_TRUE(native()->webview_first_responder);
    // Focusing again while the program itself is frontmost keeps the pid.
    services().workspace->set_frontmost(4242);
    ASSERT_TRUE(call("meeting_keyboard", {{"held", true}}).ok);
    ASSERT_TRUE(call("meeting_keyboard", {{"held", false}}).ok);
    EXPECT_FALSE(native()->key);
    EXPECT_TRUE(native()->visible);
    EXPECT_EQ(services().workspace->activations(),
              (std::vector<std::pair<std::int32_t, platform::ActivationStyle>>{
                  {300, platform::ActivationStyle::WithoutOptions}}));
    // A second release activates nothing: the slot was reset.
    services().workspace->set_frontmost(4242);
    ASSERT_TRUE(call("meeting_keyboard", {{"held", false}}).ok);
    EXPECT_EQ(services().workspace->activations().size(), 1u);
    // Released after the person moved on to another app: nothing activated.
    services().workspace->set_frontmost(300);
    ASSERT_TRUE(call("meeting_keyboard", {{"held", true}}).ok);
    ASSERT_TRUE(sim_.world->handle("workspace.add_app", {{"pid", 310}, {"bundleId", "x"}}));
    services().workspace->set_frontmost(310);
    ASSERT_TRUE(call("meeting_keyboard", {{"held", false}}).ok);
    EXPECT_EQ(services().workspace->activations().size(), 1u);
}

TEST_F(Window, ProtectionIsStoredWithoutAWindowAndAppliedWithOne) {
    EXPECT_EQ(call("meeting_set_protected", {{"protected", false}}).value, Json(nullptr));
    EXPECT_FALSE(window_->content_protected());
    EXPECT_FALSE(meeting_window());
    ASSERT_TRUE(call("meeting_open_window", {{"protected", false}}).ok);
    EXPECT_FALSE(meeting_window()->content_protected);
    ASSERT_TRUE(call("meeting_set_protected", {{"protected", true}}).ok);
    EXPECT_TRUE(meeting_window()->content_protected);
    EXPECT_EQ(native()->settings.at(WindowSetting::SharingType), 0);
    EXPECT_FALSE(call("meeting_set_protected", {{"protected", "yes"}}).ok);
    EXPECT_TRUE(window_->content_protected());
}

TEST_F(Window, ShowInAppEmitsOnlyValidIds) {
    struct Case {
        Json args;
        Json payload;
    } cases[] = {
        {{{"meetingId", "m-1_A"}}, "m-1_A"},
        {{{"meetingId", std::string(64, 'a')}}, std::string(64, 'a')},
        {{{"meetingId", std::string(65, 'a')}}, nullptr},
        {{{"meetingId", "a.b"}}, nullptr},
        {{{"meetingId", "a/b"}}, nullptr},
        {{{"meetingId", ""}}, nullptr},
        {{{"meetingId", nullptr}}, nullptr},
        {Json::object(), nullptr},
    };
    for (const auto& c : cases) {
        app_->clear_emitted_events();
        auto r = call("meeting_show_in_app", c.args);
        EXPECT_EQ(r.value, Json(nullptr));
        auto e = events("meeting://open");
        ASSERT_EQ(e.size(), 1u) << c.args.dump();
        EXPECT_EQ(e[0].payload, c.payload) << c.args.dump();
        EXPECT_EQ(e[0].target, "*");
    }
    EXPECT_TRUE(app_->window_record("main")->visible);
    ASSERT_TRUE(app_->get_window("main")->destroy().ok());
    app_->clear_emitted_events();
    EXPECT_EQ(call("meeting_show_in_app", {{"meetingId", "x"}}).value, Json(nullptr));
    EXPECT_TRUE(events("meeting://open").empty());
}

// The window's session ends on the main thread (the window was destroyed)
// while the poller waits for the main thread's geometry: the main thread
// never waits for it and runs none of its queued tasks inside the call; the
// blocking pool joins the poller once the main thread serves its queue
// again (no thread of its own is started for that).
TEST_F(Window, EndingTheSessionOnTheMainThreadNeverWaitsForTheWaitingPoller) {
    ASSERT_TRUE(call("meeting_open_window", {{"protected", true}}).ok);
    ASSERT_TRUE(clock().wait_for_sleepers(1));
    clock().advance(std::chrono::milliseconds(30));  // the poller now asks the main thread
    ASSERT_TRUE(app_->main_queue().wait_for_work(std::chrono::seconds(10)));
    bool queued_ran = false;
    ASSERT_TRUE(app_->main_queue().post([&] { queued_ran = true; }));
    join_meeting_workers(*window_, *app_);
    EXPECT_FALSE(queued_ran);
    EXPECT_EQ(endings_handed_off(), 1);
    EXPECT_EQ(starts_of("meeting-end"), 0);
    settle();
    EXPECT_TRUE(queued_ran);
    EXPECT_FALSE(core_->endings_running());
    EXPECT_EQ(clock().sleepers(), 0);
    EXPECT_EQ(starts_of("meeting-pass-through"), 1);
    // Nothing of the old session runs on: the window's mode stays as it is.
    const bool ignoring = meeting_window()->ignore_cursor_events;
    clock().advance(std::chrono::seconds(1));
    serve();
    EXPECT_EQ(meeting_window()->ignore_cursor_events, ignoring);
}

// Off the main thread the same ending is whole when it returns, and an
// ending the main thread handed off finishes before it (a reopen never
// races the helper).
TEST_F(Window, AnEndingOffTheMainThreadWaitsForTheOneHandedOff) {
    ASSERT_TRUE(call("meeting_open_window", {{"protected", true}}).ok);
    ASSERT_TRUE(clock().wait_for_sleepers(1));
    clock().advance(std::chrono::milliseconds(30));  // the poller now asks the main thread
    ASSERT_TRUE(app_->main_queue().wait_for_work(std::chrono::seconds(10)));
    join_meeting_workers(*window_, *app_);  // hands the waiting poller to the pool
    ASSERT_TRUE(core_->endings_running());
    auto off_main = std::async(std::launch::async, [&] { join_meeting_workers(*window_, *app_); });
    settle();
    ASSERT_EQ(off_main.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    EXPECT_FALSE(core_->endings_running());
    EXPECT_EQ(endings_handed_off(), 1);
}

// An ending handed to a pool that has not started it (busy, or shut down
// and dropping it) runs where it is waited for, once: a wait never sits
// behind the pool's other work, and the core never goes with an ending
// undone.
TEST(Endings, AnEndingThePoolHasNotStartedRunsWhereItIsWaitedForOnce) {
    std::vector<std::function<void()>> pool;  // takes tasks, runs them only when told
    int ran = 0;
    {
        MeetingCore core("meetings.db", nullptr,
                         {{}, {}, [&](std::function<void()> task) { pool.push_back(task); }});
        ASSERT_TRUE(core.hand_off_ending([&] { ++ran; }));
        ASSERT_TRUE(core.hand_off_ending([&] { ++ran; }));
        EXPECT_TRUE(core.endings_running());
        pool[0]();  // the pool starts the first
        EXPECT_EQ(ran, 1);
        core.join_endings(true);  // the second, here
        EXPECT_EQ(ran, 2);
        EXPECT_FALSE(core.endings_running());
        pool[1]();  // too late: it ran already
        EXPECT_EQ(ran, 2);
        ASSERT_TRUE(core.hand_off_ending([&] { ++ran; }));
    }  // the core goes: its last ending runs first
    EXPECT_EQ(ran, 3);
    pool[2]();  // the pool's task outlives the core harmlessly
    EXPECT_EQ(ran, 3);
    MeetingCore without_pool("meetings.db", nullptr);
    EXPECT_FALSE(without_pool.hand_off_ending([&] { ++ran; }));
    EXPECT_EQ(ran, 3);
}

TEST_F(Window, WithoutAMonitorNothingIsBuilt) {
    app_->set_monitors({});
    EXPECT_EQ(call("meeting_open_window", {{"protected", true}}).value,
              Json("quillmorne_error:meeting:no_display"));
    EXPECT_FALSE(meeting_window());
}

}  // namespace
}  // namespace quillmorne::meeting::test
