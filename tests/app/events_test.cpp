/*
 * Drives the app's event callbacks against a headless app on a simulated platform and reads the
 * outcome from window records, the activation policy, emitted events and the exit flag. Some tests
 * go through the app's `simulate_` calls, which reach the handlers registered in SetUp; others
 * pass a hand-built event straight to the `app::` function. Work put on the main queue runs when a
 * test serves that queue, so the draining calls come before the checks that depend on it.
 */
#include "app/events.h"

#include <gtest/gtest.h>

#include "app/support.h"
#include "meeting/meeting_capture.h"
#include "meeting/meeting_core.h"
#include "meeting/meeting_window.h"
#include "updates/update_service.h"

using namespace quillmorne;
using namespace quillmorne::testing;

namespace {

class Events : public ::testing::Test {
  protected:
    void SetUp() override {
        logging::init_facade_with("info");
        shell::Handlers handlers;
        handlers.window_event = app::on_window_event;
        handlers.run_event = app::on_run_event;
        handlers.second_instance = app::on_second_instance;
        fixture_ = make_app(sim_, {"quillmorne"}, true, handlers);
        // Events emitted while the app was being built would otherwise count in
        // open_about_count().
        app().clear_emitted_events();
    }
    shell::headless::HeadlessApp& app() { return *fixture_.app; }
    // Adds the comparison itself: true converts to 1, so the sum is the number of matching events.
    // Payloads are not looked at.
    std::size_t open_about_count() {
        std::size_t n = 0;
        for (const auto& e : app().emitted_events()) n += e.event == "open-about";
        return n;
    }
    // A failed ASSERT in here leaves this helper, not the calling test, which goes on without the
    // window.
    void create(const std::string& label, bool visible) {
        shell::WindowOptions o;
        o.label = label;
        o.visible = visible;
        ASSERT_TRUE(app().create_window(o).ok());
    }

    // Members are destroyed in reverse order: the app goes first, then the platform it runs on,
    // then the home directory. Keep fixture_ last.
    TempHome home_;
    platform::sim::SimPlatform sim_ = make_sim();
    AppFixture fixture_;
};

TEST_F(Events, ClosingMainHidesItIntoTheTrayEveryTime) {
    ASSERT_TRUE(app().get_window("main")->show().ok());
    for (int i = 0; i < 2; ++i) {
        auto destroyed = app().simulate_close_request("main");
        ASSERT_TRUE(destroyed.ok());
        // The value tells whether the window was destroyed; false means the handler prevented the
        // close.
        EXPECT_FALSE(destroyed.value());
        EXPECT_FALSE(app().window_record("main")->visible);
        EXPECT_EQ(app().activation_policy(), shell::ActivationPolicy::Accessory);
        // Back to Regular, so that Accessory in the second round has to come from the second close
        // and is not left over from the first.
        ASSERT_TRUE(app().set_activation_policy(shell::ActivationPolicy::Regular).ok());
    }
    EXPECT_TRUE(app().get_window("main"));
}

TEST_F(Events, ClosingOtherWindowsIsNotPrevented) {
    create("tray-menu", true);
    auto destroyed = app().simulate_close_request("tray-menu");
    ASSERT_TRUE(destroyed.ok());
    EXPECT_TRUE(destroyed.value());
    // The policy is an optional: empty means nobody has set one, so closing this window did not
    // touch it.
    EXPECT_FALSE(app().activation_policy());
}

TEST_F(Events, ADestroyedMeetingWindowJoinsItsWorkersEachTime) {
    auto& meeting = app().state<meeting::MeetingWindow>();
    auto& capture = app().state<meeting::MeetingCapture>();
    auto& core = app().state<meeting::MeetingCore>();
    // The second round shows that the window flag and the capture can be used again after a
    // destroyed window has ended them.
    for (int round = 0; round < 2; ++round) {
        create("meeting", true);
        auto window = app().get_window("meeting");
        meeting.set_window_open(true);
        // An ending handed off before (the window made ready at start, the
        // last round's) is over first, as a start from a command waits for it.
        app().main_queue().serve_until([&] { return !core.endings_running(); });
        // A running capture: its threads end with the window, joined off the
        // main thread.
        ASSERT_TRUE(meeting::start_meeting_capture(app(), capture, false, false).ok());
        // Without a capture that really runs, the two checks for false below would pass and prove
        // nothing.
        ASSERT_TRUE(meeting::meeting_running(capture));
        ASSERT_TRUE(meeting::capture_clock(capture));
        shell::WindowEvent destroyed{shell::WindowEventKind::Destroyed};
        // The handler is called by hand while the window still exists. The real destroy comes at
        // the end of the round and frees the label for the next create().
        app::on_window_event(app(), *window, destroyed);
        EXPECT_FALSE(meeting.window_open());
        // The main thread handed the joins to a helper; it serves its queue
        // as its loop would.
        app().main_queue().serve_until([&] { return !core.endings_running(); });
        EXPECT_FALSE(meeting::meeting_running(capture));
        EXPECT_FALSE(meeting::capture_clock(capture));
        ASSERT_TRUE(window->destroy().ok());
        app().main_queue().run_pending();
    }
}

TEST_F(Events, OtherMeetingEventsLeaveTheFlag) {
    auto& meeting = app().state<meeting::MeetingWindow>();
    create("meeting", true);
    meeting.set_window_open(true);
    shell::WindowEvent close{shell::WindowEventKind::CloseRequested};
    // The handler answers through the event it is given, so the same object is examined
    // afterwards.
    app::on_window_event(app(), *app().get_window("meeting"), close);
    EXPECT_FALSE(close.close_prevented);
    EXPECT_TRUE(meeting.window_open());
}

TEST_F(Events, ReopenBringsMainForward) {
    // The popup starts visible so that its hiding can be observed.
    create("tray-menu", true);
    ASSERT_TRUE(app().simulate_reopen().ok());
    app().main_queue().run_pending();
    EXPECT_FALSE(app().window_record("tray-menu")->visible);
    EXPECT_TRUE(app().window_record("main")->visible);
    EXPECT_TRUE(app().window_record("main")->focused);
    EXPECT_EQ(app().activation_policy(), shell::ActivationPolicy::Regular);
}

TEST_F(Events, SecondLaunchEmitsOpenAboutOnlyForTheExactArgument) {
    // The argument is given twice but yields one event: it is looked for, not counted.
    app::on_second_instance(app(), {"/x/quillmorne", "--open-about", "--open-about"}, "/");
    EXPECT_EQ(open_about_count(), 1u);
    EXPECT_TRUE(app().window_record("main")->visible);
    EXPECT_EQ(app().activation_policy(), shell::ActivationPolicy::Regular);

    app().clear_emitted_events();
    // Near misses: one has a value attached, the other differs in case. The events were cleared
    // above, so the expected count is 0 and not the 1 of the first call.
    app::on_second_instance(app(), {"/x/quillmorne", "--open-about=1", "--OPEN-ABOUT"}, "/");
    EXPECT_EQ(open_about_count(), 0u);
}

// Stands outside the fixture because that one builds its app with a main window. Here the argument
// is exact, yet no event is sent without main.
TEST(SecondLaunchWithoutMain, OnlyThePolicyChanges) {
    TempHome home;
    auto sim = make_sim();
    auto f = make_app(sim, {"quillmorne"}, /*with_main=*/false);
    app::on_second_instance(*f.app, {"quillmorne", "--open-about"}, "/");
    EXPECT_EQ(f.app->activation_policy(), shell::ActivationPolicy::Regular);
    EXPECT_TRUE(f.app->emitted_events().empty());
}

TEST_F(Events, TrayClicksOpenThePopupOnRelease) {
    create("tray-menu", false);
    using K = shell::TrayEventKind;
    using B = shell::MouseButton;
    using S = shell::ButtonState;
    // Of these rows, the two that open are a Click with the button going Up, left or right. The
    // others differ in the button state, the button or the event kind.
    const std::vector<std::pair<shell::TrayEvent, bool>> table = {
        {{K::Click, B::Left, S::Down, 100, 5, ""}, false},
        {{K::Click, B::Middle, S::Up, 100, 5, ""}, false},
        {{K::DoubleClick, B::Left, S::Up, 100, 5, ""}, false},
        {{K::Enter, B::Left, S::Up, 100, 5, ""}, false},
        {{K::Click, B::Right, S::Up, 1000, 10, ""}, true},
        {{K::Click, B::Left, S::Up, 1000, 10, ""}, true},
    };
    for (const auto& [event, opens] : table) {
        // Hidden again before each row: the right click leaves the popup open, and the left click
        // after it would pass without doing anything.
        ASSERT_TRUE(app().get_window("tray-menu")->hide().ok());
        app::on_tray_icon_event(app(), event);
        EXPECT_EQ(app().window_record("tray-menu")->visible, opens);
    }
}

TEST_F(Events, TheTrayMenusOpenAndQuitDoWhatThePopupsButtonsDo) {
    // Popup shown and main hidden is the reverse of what the open item should leave, so both
    // checks need a real change.
    create("tray-menu", true);
    ASSERT_TRUE(app().get_window("main")->hide().ok());
    shell::TrayEvent chosen;
    chosen.kind = shell::TrayEventKind::MenuItem;
    chosen.item = "tray-open";
    app::on_tray_icon_event(app(), chosen);
    EXPECT_TRUE(app().window_record("main")->visible);
    EXPECT_FALSE(app().window_record("tray-menu")->visible);
    EXPECT_FALSE(app().exit_requested());
    chosen.item = "something-else";
    app::on_tray_icon_event(app(), chosen);
    EXPECT_FALSE(app().exit_requested());
    // Quit comes last, since the checks before it need the exit flag still unset.
    chosen.item = "tray-quit";
    app::on_tray_icon_event(app(), chosen);
    EXPECT_TRUE(app().exit_requested());
}

TEST_F(Events, OnlyTheFirstFinishedLoadOfMainWritesTheWindowPhase) {
    using shell::PageLoadKind;
    auto& phases = fixture_.services->phases();
    // Each of these two calls misses one condition: the first has the wrong window, the second the
    // wrong load kind.
    app::on_page_load(phases, "overlay", {"x", PageLoadKind::Finished});
    app::on_page_load(phases, "main", {"x", PageLoadKind::Started});
    EXPECT_FALSE(phases.window_logged());
    app::on_page_load(phases, "main", {"x", PageLoadKind::Finished});
    app::on_page_load(phases, "main", {"x", PageLoadKind::Finished});
    EXPECT_TRUE(phases.window_logged());
    // The flag would be true after one write or two; counting in the log is what shows that the
    // second load wrote nothing.
    EXPECT_EQ(count_of(log_text(), "phase=window"), 1u);
}

TEST_F(Events, ATrayClickWhileAnUpdateWaitsOpensTheTallerPopup) {
    create("tray-menu", false);
    updates::UpdateServiceStart start;
    start.enabled = true;
    // The test keeps its own pointer to the service the app manages, so set_phase() below changes
    // the object the click handler consults.
    auto service = std::make_shared<updates::UpdateService>(start);
    ASSERT_TRUE(app().manage(service));
    const shell::TrayEvent click{shell::TrayEventKind::Click,
                                 shell::MouseButton::Left,
                                 shell::ButtonState::Up,
                                 1000,
                                 10,
                                 ""};
    app::on_tray_icon_event(app(), click);
    const auto scale = app().window_record("tray-menu")->scale_factor;
    // Record sizes are in physical pixels: at a scale of 2, the height of 89 is 178 here, and 121
    // becomes 242 once the update is ready.
    EXPECT_EQ(app().window_record("tray-menu")->size.height, 89 * scale);
    service->set_phase(updates::UpdatePhase::Ready);
    // The popup is still open from the first click, so this also shows that a repeated click
    // resizes it.
    app::on_tray_icon_event(app(), click);
    EXPECT_EQ(app().window_record("tray-menu")->size.height, 121 * scale);
}

}  // namespace
