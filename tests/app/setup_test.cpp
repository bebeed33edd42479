/*
 * Checks the decisions taken at launch and the result of app::setup_app on a simulated platform.
 * Plain functions are tested with tables; the SetupApp tests call start() to build the app and its
 * store, put markers or update records into that store, call run_setup(), then read back windows,
 * stored keys, services and the log. The order matters, because setup reads and often removes
 * those records. Time comes from the simulated clock, so delays and timestamps can be compared
 * exactly.
 */
#include "app/setup.h"

#include <gtest/gtest.h>

#include <fstream>

#include "app/startup.h"
#include "app/support.h"
#include "context/context_detector.h"
#include "macos/login_item.h"
#include "macos/system_services.h"
#include "storage/migration.h"
#include "updates/update_service.h"

using namespace quillmorne;
using namespace quillmorne::testing;

namespace {

// Each constant packs four ASCII characters, highest byte first: 0x6F, 0x61, 0x70, 0x70 spell
// oapp, and the second spells lgit.
constexpr std::uint32_t kOapp = 0x6F617070, kLgit = 0x6C676974;

TEST(LaunchMode, Table) {
    int asked = 0;
    // Builds the callback that supplies the launch event. The counter is captured by reference to
    // show whether the event was asked for; the event is captured by copy, since the parameter is
    // gone once this lambda returns.
    auto event = [&](std::optional<platform::LaunchEvent> e) {
        return [&asked, e] {
            ++asked;
            return e;
        };
    };
    const platform::LaunchEvent login{kOapp, kLgit};
    const platform::LaunchEvent plain_open{kOapp, std::nullopt};
    const platform::LaunchEvent other_prop{kOapp, 0x1234};
    const platform::LaunchEvent reopen{0x72617070, kLgit};

    // The flag already settles that the launch is hidden, so the callback stays uncalled. The
    // marker text "about" is still honoured beside it.
    auto mode =
        app::decide_launch_mode({"quillmorne", "--minimized"}, event(std::nullopt), "about");
    EXPECT_TRUE(mode.hidden);
    EXPECT_TRUE(mode.login_launch);
    EXPECT_TRUE(mode.open_about);
    EXPECT_EQ(asked, 0);  // the launch event is not examined

    mode = app::decide_launch_mode({"quillmorne"}, event(login), std::nullopt);
    EXPECT_TRUE(mode.hidden && mode.login_launch && !mode.open_about);
    EXPECT_EQ(asked, 1);

    // Near misses for a login launch: the second code is missing, it is a different one, or it is
    // right but the first code is not. Both have to match.
    for (const auto& e : {plain_open, other_prop, reopen}) {
        mode = app::decide_launch_mode({"quillmorne"}, event(e), std::nullopt);
        EXPECT_FALSE(mode.hidden || mode.login_launch);
    }
    // The marker hides the window without making this a login launch. Its text is case-sensitive,
    // as the next call shows.
    mode = app::decide_launch_mode({"quillmorne"}, event(std::nullopt), "hidden");
    EXPECT_TRUE(mode.hidden);
    EXPECT_FALSE(mode.login_launch);
    mode = app::decide_launch_mode({"quillmorne"}, event(std::nullopt), "Hidden");
    EXPECT_FALSE(mode.hidden);
    // Only the exact texts count.
    mode = app::decide_launch_mode(
        {"quillmorne", "--minimized=1", "--MINIMIZED", "--open-about=x", "--OPEN-ABOUT"},
        event(std::nullopt), std::nullopt);
    EXPECT_FALSE(mode.hidden || mode.login_launch || mode.open_about);
    mode =
        app::decide_launch_mode({"quillmorne", "--open-about"}, event(std::nullopt), std::nullopt);
    EXPECT_TRUE(mode.open_about && !mode.hidden);
}

// The thresholds lie midway between the scales 1, 1.25, 1.5 and 2, at which 16 points make 16, 20,
// 24 and 32 pixels. A threshold itself belongs to the larger size: 1.75 gives 32, 1.7499 gives 24.
// Zero gets the smallest size, and so does NaN, which is not greater than or equal to anything.
TEST(TrayIconSize, Boundaries) {
    const std::vector<std::pair<double, int>> table = {
        {2.0, 32},   {1.75, 32},   {1.7499, 24}, {1.375, 24}, {1.3749, 20},
        {1.125, 20}, {1.1249, 16}, {1.0, 16},    {0.0, 16},   {std::nan(""), 16}};
    for (const auto& [scale, size] : table) EXPECT_EQ(app::tray_icon_size(scale), size) << scale;
    EXPECT_EQ(app::tray_icon_size_line(2.0), "[tray] icon size=32px for scale factor 2.00");
    EXPECT_EQ(app::tray_icon_size_line(1.0), "[tray] icon size=16px for scale factor 1.00");
}

TEST(WebviewConfiguration, NoWindowMayBringItsOwnArguments) {
    // The first window leaves the arguments unset and passes. The third sets them with length 0
    // and is reported all the same: being set is what counts, not the content.
    shell::WindowOptions a, b, c;
    a.label = "main";
    b.label = "second";
    b.additional_browser_args = "--x";
    c.label = "third";
    c.additional_browser_args = "";
    EXPECT_FALSE(app::webview_configuration_problem({a}));
    // One message names both offenders, in window order, with the length of their arguments and
    // not the text: "--x" gives 3.
    EXPECT_EQ(app::webview_configuration_problem({a, b, c}),
              "per-window additionalBrowserArgs is forbidden for shared WebView2 data: "
              "second(argsLen=3), "
              "third(argsLen=0)");
}

// Building the app is left to start() and not done in SetUp, so that a test can first change the
// simulated platform or choose other arguments. The accessors below dereference fixture_ and are
// valid only after start().
class SetupApp : public ::testing::Test {
  protected:
    void SetUp() override { logging::init_facade_with("info"); }
    void start(std::vector<std::string> args = {"quillmorne"}, bool with_main = true) {
        fixture_ = make_app(sim_, std::move(args), with_main);
        // Added by hand, before setup runs, with the same simulated ports the tests inspect.
        fixture_.app->manage(std::make_shared<macos::SystemServices>(*sim_.ports));
    }
    util::Status run_setup(bool migration_pending = false) {
        // The bindings are loaded at this call, from the store as the test has left it by then.
        app::SetupInputs inputs{keyboard::load_studio_bindings(store()),
                                environment::app_support_dir(), migration_pending};
        return app::setup_app(app(), inputs, services());
    }
    app::AppServices& services() { return *fixture_.services; }
    bool login_launch() { return services().phases().login_launch(); }
    shell::headless::HeadlessApp& app() { return *fixture_.app; }
    storage::Storage& store() { return *fixture_.storage; }
    // Returns copies in the order of emission, so the result stays usable when the app emits more.
    std::vector<shell::EmittedEvent> events_named(const std::string& name) {
        std::vector<shell::EmittedEvent> found;
        for (auto& e : app().emitted_events())
            if (e.event == name) found.push_back(e);
        return found;
    }

    TempHome home_;
    platform::sim::SimPlatform sim_ = make_sim();
    AppFixture fixture_;
};

// The broadest test: nothing is stored and no special argument is given, so the expected values
// are those of a first, visible start. The tests after it change one condition or a few from here.
TEST_F(SetupApp, AFreshStartShowsMainCreatesTrayAndStartsServices) {
    start();
    // Registered before setup to show that setup clears shortcuts: the list is expected to be
    // empty further down.
    ASSERT_TRUE(app().global_shortcuts().register_shortcut("CommandOrControl+K").ok());
    ASSERT_TRUE(run_setup().ok());

    auto main = app().window_record("main");
    EXPECT_TRUE(main->visible);
    EXPECT_TRUE(main->focused);
    EXPECT_FALSE(main->minimized);
    EXPECT_GT(main->icon_bytes, 0u);
    // The history shows the route and not just the end: the app starts as Accessory and turns
    // Regular as main is shown. The last policy alone would not reveal the first step.
    EXPECT_EQ(app().activation_policy_history(),
              (std::vector<shell::ActivationPolicy>{shell::ActivationPolicy::Accessory,
                                                    shell::ActivationPolicy::Regular}));
    ASSERT_TRUE(app().menu());

    auto popup = app().window_record("tray-menu");
    ASSERT_TRUE(popup);
    EXPECT_FALSE(popup->visible);
    EXPECT_EQ(popup->options.url, "tray-menu.html");
    EXPECT_EQ(popup->options.title, "quillmorne");
    EXPECT_EQ(popup->options.width, 232);
    // The height for a popup without a waiting update; a ready update makes it taller when the
    // popup is opened.
    EXPECT_EQ(popup->options.height, 89);
    EXPECT_FALSE(popup->options.resizable);
    EXPECT_TRUE(popup->options.transparent);
    EXPECT_FALSE(popup->options.decorations);
    EXPECT_TRUE(popup->options.always_on_top);
    EXPECT_FALSE(popup->options.focused);
    EXPECT_FALSE(popup->options.shadow);

    auto tray = app().tray();
    ASSERT_TRUE(tray);
    EXPECT_EQ(tray->tooltip, "quillmorne");
    EXPECT_TRUE(tray->icon_is_template);
    EXPECT_FALSE(tray->has_menu);
    EXPECT_FALSE(tray->png.empty());

    EXPECT_TRUE(app().state<keyboard::KeyboardHookManager>().running());
    EXPECT_TRUE(app().global_shortcuts().registered().empty());
    // Read through load() because the flag is atomic, as is the overlay activity time below.
    EXPECT_TRUE(app().state<context::ContextDetector>().watch_started.load());
    // Equality holds because the test has not advanced the clock since setup stored the time.
    EXPECT_EQ(app().state<window::WindowState>().last_overlay_activity_ms.load(),
              sim_.clock->unix_ms());

    auto& service = app().state<updates::UpdateService>();
    EXPECT_EQ(service.current_version(), "0.9.0");
    EXPECT_EQ(service.enabled(), environment::current_environment().updatesEnabled);
    // No update attempt was stored, so there is neither a failure to report nor an earlier version
    // to name.
    EXPECT_FALSE(service.error());
    EXPECT_FALSE(service.updated_from());
    // The first check is due at least one minute after the start and less than two, so a range is
    // tested and not one exact time.
    EXPECT_GE(service.next_check_ms(), sim_.clock->unix_ms() + 60'000);
    EXPECT_LT(service.next_check_ms(), sim_.clock->unix_ms() + 120'000);

    // With neither key stored, this counts as a first start: launching at login is switched on,
    // and both the choice and the fact that it was made are recorded.
    EXPECT_EQ(store().get("autoLaunchEnabled"), util::Json(true));
    EXPECT_EQ(store().get("autoLaunchInitialized"), util::Json(true));
    EXPECT_EQ(sim_.services.login_item->status(), 1);  // registered as a login item
    EXPECT_FALSE(login_launch());

    // The order of startup is read from positions in the log: a smaller offset was written
    // earlier.
    const auto log = log_text();
    const auto hook = log.find("[startup] phase=hook");
    const auto shown = log.find(
        "[LIB] level=INFO target=quillmorne Main window shown (minimized=false visible=true)");
    const auto tray_line = log.find("[tray] icon size=32px for scale factor 2.00");
    const auto setup = log.find("[startup] phase=setup");
    // These must come before the comparisons: npos is the largest offset, so a missing setup line
    // would pass as being last.
    ASSERT_NE(hook, std::string::npos);
    ASSERT_NE(shown, std::string::npos);
    ASSERT_NE(tray_line, std::string::npos);
    ASSERT_NE(setup, std::string::npos);
    EXPECT_LT(hook, shown);
    EXPECT_LT(shown, tray_line);
    EXPECT_LT(tray_line, setup);
    EXPECT_TRUE(events_named("open-about").empty());
}

TEST_F(SetupApp, TheOverlayPrewarmRunsAfterItsDelayAndTheExitStopsIt) {
    start();
    ASSERT_TRUE(run_setup().ok());
    auto& prewarm = services().prewarm();
    // The foreground watch sleeps on the clock too: wait for the prewarm itself,
    // or its sleep could begin only after the first advance.
    ASSERT_TRUE(sim_.clock->wait_for_deadline(window::kOverlayPrewarmDelay));
    // Stops one millisecond short of the delay; the next advance completes 1500 and must be what
    // triggers the prewarm. The settling variant waits for the woken threads, so done() is not
    // read too early.
    ASSERT_TRUE(sim_.clock->advance_and_settle(std::chrono::milliseconds(1499)));
    EXPECT_FALSE(prewarm.done());
    ASSERT_TRUE(sim_.clock->advance_and_settle(std::chrono::milliseconds(1)));
    EXPECT_TRUE(prewarm.done());  // the timer ran it and sleeps again
    prewarm.stop();
    EXPECT_FALSE(prewarm.start(app()));  // nothing starts after the stop
    // The overlay window exists, hidden, ready for the first dictation.
    auto bubble = app().window_record("overlay");
    ASSERT_TRUE(bubble);
    EXPECT_FALSE(bubble->visible);
    EXPECT_EQ(bubble->options.url, "overlay.html");
    EXPECT_NE(log_text().find("[overlay-health] idle prewarm begin"), std::string::npos);
}

TEST_F(SetupApp, TheExitEndsTheSetUpThreadsWithoutWaitingForTheClock) {
    start();
    ASSERT_TRUE(run_setup().ok());
    // Makes sure the stop meets a thread that is already asleep, the case in which waiting for the
    // clock would hang.
    ASSERT_TRUE(sim_.clock->wait_for_deadline(window::kOverlayPrewarmDelay));  // the prewarm sleeps
    services().stop(app());  // no clock advance needed
    // Not done, although the thread has ended: the stop cancelled the sleep and did not run the
    // prewarm early.
    EXPECT_FALSE(services().prewarm().done());
    EXPECT_FALSE(app().state<keyboard::KeyboardHookManager>().has_thread());
}

TEST_F(SetupApp, MinimizedStaysHiddenYetOpensAbout) {
    start({"quillmorne", "--minimized", "--open-about"});
    ASSERT_TRUE(run_setup().ok());
    EXPECT_FALSE(app().window_record("main")->visible);
    // Setup went no further than Accessory, since main was not shown.
    EXPECT_EQ(app().activation_policy(), shell::ActivationPolicy::Accessory);
    // The two flags are independent: the event is sent to the main window even while it stays
    // hidden.
    EXPECT_EQ(events_named("open-about").size(), 1u);
    EXPECT_TRUE(login_launch());
    const auto log = log_text();
    EXPECT_NE(log.find("Launched with --minimized, staying hidden in tray"), std::string::npos);
    EXPECT_NE(log.find("[startup] phase=hook sinceProcessMs="), std::string::npos);
    // The search for the login flag starts at the hook line, so it finds the first value written
    // from there on. The next check places that value before the setup line, and the last one
    // finds true after it. The flag is therefore set between the two phases, and the hook line
    // still reports false.
    EXPECT_NE(log.find("login=false", log.find("phase=hook")), std::string::npos);
    EXPECT_LT(log.find("login=false", log.find("phase=hook")), log.find("phase=setup"));
    EXPECT_NE(log.find("login=true", log.find("phase=setup")), std::string::npos);
}

TEST_F(SetupApp, ALoginItemLaunchIsHidden) {
    // The launch event alone decides here: start() passes no flag, and main is hidden all the
    // same.
    sim_.system_info->set_launch_event(platform::LaunchEvent{kOapp, kLgit});
    start();
    ASSERT_TRUE(run_setup().ok());
    EXPECT_FALSE(app().window_record("main")->visible);
    EXPECT_TRUE(login_launch());
}

TEST_F(SetupApp, TheRelaunchMarkerCountsOnce) {
    start();
    // The marker stands in for a command-line flag across a relaunch: "about" has the effect of
    // --open-about.
    ASSERT_TRUE(store().set(updates::kRelaunchKey, util::Json("about")).ok());
    ASSERT_TRUE(run_setup().ok());
    EXPECT_TRUE(app().window_record("main")->visible);
    EXPECT_EQ(events_named("open-about").size(), 1u);
    // Setup removes the marker once it is read; left behind, it would open About again at the next
    // start.
    EXPECT_TRUE(store().get(updates::kRelaunchKey).is_null());
}

TEST_F(SetupApp, TheHiddenRelaunchMarkerKeepsMainHidden) {
    start();
    ASSERT_TRUE(store().set(updates::kRelaunchKey, util::Json("hidden")).ok());
    ASSERT_TRUE(run_setup().ok());
    EXPECT_FALSE(app().window_record("main")->visible);
    // Unlike the flag, the marker does not count as a login launch, even though the log line below
    // is the one for --minimized.
    EXPECT_FALSE(login_launch());
    EXPECT_NE(log_text().find("Launched with --minimized, staying hidden in tray"),
              std::string::npos);
}

// A value that is not a string is neither obeyed nor removed, so the start is an ordinary visible
// one.
TEST_F(SetupApp, AMarkerThatIsNoTextStays) {
    start();
    ASSERT_TRUE(store().set(updates::kRelaunchKey, util::Json(5)).ok());
    ASSERT_TRUE(run_setup().ok());
    EXPECT_EQ(store().get(updates::kRelaunchKey), util::Json(5));
    EXPECT_TRUE(app().window_record("main")->visible);
}

// The target of the pending attempt, 0.9.0, is the running version, so the installation worked.
// The attempt is deleted, and its fromVersion moves to a key of its own and to the service.
TEST_F(SetupApp, AnUpdateThatTookIsRecorded) {
    start();
    ASSERT_TRUE(
        store()
            .set(
                updates::kAttemptKey,
                util::parse_strict(
                    R"({"fromVersion":"0.8.0","targetVersion":"0.9.0","failures":0,"pending":true})")
                    .value())
            .ok());
    ASSERT_TRUE(run_setup().ok());
    EXPECT_TRUE(store().get(updates::kAttemptKey).is_null());
    EXPECT_EQ(store().get(updates::kUpdatedFromKey), util::Json("0.8.0"));
    auto& service = app().state<updates::UpdateService>();
    EXPECT_EQ(service.updated_from(), "0.8.0");
    EXPECT_FALSE(service.error());
    EXPECT_NE(
        log_text().find(
            "[LIB] level=INFO target=quillmorne::updates [updates] updated from 0.8.0 to 0.9.0"),
        std::string::npos);
}

// The relaunch after an installation runs the bundle the update put in
// place: its declared version is the running one.
TEST_F(SetupApp, TheRunningVersionIsTheInstalledBundles) {
    start();
    // Translates the bundle's path into the place where the simulated file system keeps it, so the
    // test can write the file directly.
    const auto plist =
        sim_.services.files->host_path("/Applications/quillmorne.app/Contents/Info.plist");
    std::filesystem::create_directories(plist.parent_path());
    // The stream is a temporary, so the file is flushed and closed at the end of the statement,
    // before setup reads it.
    std::ofstream(plist) << "<dict><key>CFBundleShortVersionString</key>\n"
                            "<string>0.9.1</string></dict>\n";
    ASSERT_TRUE(
        store()
            .set(
                updates::kAttemptKey,
                util::parse_strict(
                    R"({"fromVersion":"0.9.0","targetVersion":"0.9.1","failures":1,"pending":true})")
                    .value())
            .ok());
    ASSERT_TRUE(run_setup().ok());
    auto& service = app().state<updates::UpdateService>();
    // Before this file existed the service would have reported 0.9.0, as the fresh start above
    // does.
    EXPECT_EQ(service.current_version(), "0.9.1");
    EXPECT_EQ(service.updated_from(), "0.9.0");
    EXPECT_TRUE(store().get(updates::kAttemptKey).is_null());
    EXPECT_NE(log_text().find("[updates] updated from 0.9.0 to 0.9.1"), std::string::npos);
}

// The attempt is pending, but the running version is still 0.9.0 and not the target 0.9.1, so it
// counts as failed. Two earlier failures plus this one make 3, which pauses updates.
TEST_F(SetupApp, AnInstallThatDidNotTakeCountsAndPausesAtThree) {
    start();
    ASSERT_TRUE(
        store()
            .set(
                updates::kAttemptKey,
                util::parse_strict(
                    R"({"fromVersion":"0.9.0","targetVersion":"0.9.1","failures":2,"pending":true})")
                    .value())
            .ok());
    ASSERT_TRUE(run_setup().ok());
    auto stored = updates::read_attempt(store().get(updates::kAttemptKey));
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->failures, 3u);
    // No longer pending, so the same attempt is not counted again at the next start.
    EXPECT_FALSE(stored->pending);
    // The time of the pause is stored with the record, taken from the clock the test controls.
    EXPECT_EQ(stored->exhausted_at_ms, static_cast<std::uint64_t>(sim_.clock->unix_ms()));
    EXPECT_EQ(app().state<updates::UpdateService>().error(), "install_failed");
    EXPECT_NE(
        log_text().find(
            "[LIB] level=ERROR target=quillmorne::updates [updates] install did not take: still "
            "on 0.9.0 (failure 3, paused=true)"),
        std::string::npos);
}

// The failure count is text here and not a number, which makes the whole record unreadable. It is
// removed instead of being counted as a failure, hence no error. Compare the relaunch marker of a
// wrong type, which stays.
TEST_F(SetupApp, AnUnreadableAttemptIsDeleted) {
    start();
    ASSERT_TRUE(
        store()
            .set(
                updates::kAttemptKey,
                util::parse_strict(
                    R"({"fromVersion":"0.9.0","targetVersion":"0.9.1","failures":"1","pending":true})")
                    .value())
            .ok());
    ASSERT_TRUE(run_setup().ok());
    EXPECT_TRUE(store().get(updates::kAttemptKey).is_null());
    EXPECT_FALSE(app().state<updates::UpdateService>().error());
}

TEST_F(SetupApp, APendingIdentityMigrationIsFinished) {
    start();
    const auto marker = environment::data_dir() / std::string(storage::kMigrationMarkerName);
    // Creates an empty file: its presence is the signal, not its content.
    std::ofstream(marker).close();
    ASSERT_TRUE(run_setup(/*migration_pending=*/true).ok());
    // The marker is removed at the end of a successful setup; the login item test at the end of
    // the file shows when it is kept.
    EXPECT_FALSE(fs::exists(marker));
}

// With no window to ask for its scale, the tray icon is sized for 1.00, so 16 pixels and not the
// 32 of the fresh start. The About request is dropped, as there is no main window to receive it.
TEST_F(SetupApp, WithoutMainTheTrayIsStillCreated) {
    start({"quillmorne", "--open-about"}, /*with_main=*/false);
    ASSERT_TRUE(run_setup().ok());
    EXPECT_TRUE(app().window_record("tray-menu"));
    EXPECT_TRUE(app().tray());
    EXPECT_TRUE(events_named("open-about").empty());
    const auto log = log_text();
    EXPECT_NE(log.find("[tray] icon size=16px for scale factor 1.00"), std::string::npos);
    EXPECT_EQ(log.find("Main window shown"), std::string::npos);
}

TEST_F(SetupApp, AnExistingPopupIsLeftAsItIs) {
    start();
    shell::WindowOptions popup;
    popup.label = "tray-menu";
    // A URL that setup would not use itself, so finding it afterwards proves that the window was
    // not replaced.
    popup.url = "elsewhere.html";
    popup.visible = true;
    ASSERT_TRUE(app().create_window(popup).ok());
    ASSERT_TRUE(run_setup().ok());
    EXPECT_EQ(app().window_record("tray-menu")->options.url, "elsewhere.html");
}

TEST_F(SetupApp, TheNewPopupHidesWhenItLosesFocus) {
    start();
    ASSERT_TRUE(run_setup().ok());
    auto popup = app().get_window("tray-menu");
    ASSERT_TRUE(popup->show().ok());
    ASSERT_TRUE(popup->set_focus().ok());
    // Focus changes reach the handlers through the main queue, so it is drained after each one.
    app().main_queue().run_pending();
    // Makes sure the popup is open before the focus moves; otherwise the last check could pass
    // without the focus loss doing anything.
    ASSERT_TRUE(app().window_record("tray-menu")->visible);
    ASSERT_TRUE(app().get_window("main")->set_focus().ok());
    app().main_queue().run_pending();
    EXPECT_FALSE(app().window_record("tray-menu")->visible);
}

// The app is put together by hand because the window's configuration must be changed before the
// build. The store, the window state and the main thread mark are therefore supplied here as well.
TEST(SetupAppConfiguration, AWindowWithItsOwnBrowserArgumentsEndsTheStart) {
    TempHome home;
    auto sim = make_sim();
    logging::init_facade_with("info");
    util::mark_main_thread();
    auto store =
        storage::Storage::open(environment::data_dir() / "quillmorne.db", sim.clock).value();
    shell::Builder builder;
    builder.manage(store);
    builder.manage(std::make_shared<window::WindowState>(sim.clock));
    auto context = small_context();
    context.config.windows[0].additional_browser_args = "--foo";
    auto app = shell::headless::build(std::move(builder), context, {"quillmorne"});
    auto services = make_services(sim);
    // Expected to return an error and not to throw or go on. The message gives the length of
    // "--foo", 5, and the log carries the same problem.
    auto status = app::setup_app(*app, app::SetupInputs{{}, environment::app_support_dir(), false},
                                 *services);
    ASSERT_FALSE(status.ok());
    EXPECT_EQ(
        status.error(),
        "per-window additionalBrowserArgs is forbidden for shared WebView2 data: main(argsLen=5)");
    EXPECT_NE(log_text().find(
                  "[LIB] level=ERROR target=quillmorne WebView2 configuration invariant failed: "
                  "per-window additionalBrowserArgs"),
              std::string::npos);
    // No tray exists, so setup gave up before reaching that step.
    EXPECT_FALSE(app->tray());
}

}  // namespace

namespace {

// Adds nothing to the fixture; it gives these tests a suite name of their own with the same
// helpers.
class LoginItemSync : public SetupApp {};

// The three parts run on one app and build on each other: each starts from the login item and the
// keys the one before left behind.
TEST_F(LoginItemSync, TheWantedStateFollowsTheStoredChoiceThenTheSystem) {
    start();
    auto& item = *sim_.services.login_item;
    // Asks the service anew at each call, so it follows the changes made between the parts.
    auto enabled = [&] { return item.status() == 1; };
    // Stored choice off: the login item goes away.
    item.set_status(1);
    ASSERT_TRUE(store().set("autoLaunchEnabled", util::Json(false)).ok());
    ASSERT_TRUE(macos::sync_login_item_at_start(app()).ok());
    EXPECT_FALSE(enabled());
    EXPECT_EQ(store().get("autoLaunchEnabled"), util::Json(false));

    // No choice, but set up before: the system's state is adopted.
    ASSERT_TRUE(store().remove("autoLaunchEnabled").ok());
    ASSERT_TRUE(store().set("autoLaunchInitialized", util::Json(true)).ok());
    ASSERT_TRUE(macos::sync_login_item_at_start(app()).ok());
    EXPECT_FALSE(enabled());
    EXPECT_EQ(store().get("autoLaunchEnabled"), util::Json(false));

    // A choice that is not a boolean counts as none.
    ASSERT_TRUE(store().set("autoLaunchEnabled", util::Json("yes")).ok());
    ASSERT_TRUE(store().remove("autoLaunchInitialized").ok());
    ASSERT_TRUE(macos::sync_login_item_at_start(app()).ok());
    EXPECT_TRUE(enabled());  // first start: on
    EXPECT_EQ(store().get("autoLaunchEnabled"), util::Json(true));
}

// The login item cannot be inspected, yet setup still returns success and runs to its last phase.
// What it leaves undone are the two stored keys and the removal of the migration marker.
TEST_F(LoginItemSync, AFailureIsLoggedAndSkipsTheLastWrites) {
    start();
    sim_.services.login_item->set_service_present(false);
    const auto marker = environment::data_dir() / std::string(storage::kMigrationMarkerName);
    // The marker file exists and the migration is reported as pending below, the same conditions
    // under which it is removed when the login item works.
    std::ofstream(marker).close();

    ASSERT_TRUE(app::setup_app(
                    app(),
                    {keyboard::load_studio_bindings(store()), environment::app_support_dir(), true},
                    services())
                    .ok());
    // With both keys missing, the next start is again a first start and can switch launching at
    // login on.
    EXPECT_TRUE(store().get("autoLaunchInitialized").is_null());
    EXPECT_TRUE(store().get("autoLaunchEnabled").is_null());
    EXPECT_TRUE(fs::exists(marker));  // the next start tries again
    const auto log = log_text();
    EXPECT_NE(log.find("[LIB] level=ERROR target=quillmorne Could not inspect auto-launch: "
                       "SMAppService.mainAppService unavailable"),
              std::string::npos);
    EXPECT_NE(log.find("[startup] phase=setup"), std::string::npos);
}

}  // namespace
