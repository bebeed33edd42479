// The keyboard hook end to end on the simulated Mac: the manager starts the
// real hook thread, scripted keys go through the simulated tap and HID
// monitor, and the pages' events and the log lines come out.

#include "keyboard/hook_thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "context/context_detector.h"
#include "environment/environment.h"
#include "inject/text_insertion.h"
#include "keyboard/shortcut_settings.h"
#include "logging/log.h"
#include "mac_key_codes.h"
#include "storage/storage.h"
#include "support/sim_clock.h"
#include "support/temp_home.h"
#include "watched_app.h"

using namespace quillmorne;
using namespace quillmorne::keyboard;
using namespace std::chrono_literals;
using quillmorne::testing::count_of;

namespace {

using namespace quillmorne::keyboard::mac;

std::string hook_log() {
    return quillmorne::testing::read_file(environment::data_dir() / "logs" / "quillmorne.log");
}

class Hook : public ::testing::Test {
  protected:
    void start(const DictationShortcuts& bindings = {{"flow", "Fn"},
                                                     {"true", "ControlLeft+MetaLeft"}}) {
        manager_.start(app_, "", "", bindings);
        ASSERT_TRUE(manager_.running());
    }
    // The hook thread has handled every key action that is due and sleeps on
    // the clock again (in its run loop, or waiting for Accessibility). It is
    // the only thread of these tests that sleeps on the clock, but for the
    // pasteboard's restore in the one test that pastes.
    void idle() {
        ASSERT_TRUE(keyboard().wait_until_idle());
        ASSERT_TRUE(sim_.clock->wait_for_sleepers(1));
    }
    // At rest with its tap installed, the hook sleeps until something
    // happens: its one wait is bounded by an hour, which picks its thread out
    // among others that sleep on the clock (a pasteboard restore).
    void wait_for_tap() {
        ASSERT_TRUE(keyboard().wait_until_idle());
        ASSERT_TRUE(sim_.clock->wait_for_deadline(std::chrono::hours(1)));
        ASSERT_TRUE(keyboard().tap_installed());
    }
    platform::sim::SimKeyboardTap& keyboard() { return *sim_.services.keyboard; }

    // "flow down 256" for every "studio-mode-ptt", in order.
    std::vector<std::string> studio() const {
        std::vector<std::string> out;
        for (const auto& [name, p] : app_.events())
            if (name == "studio-mode-ptt") {
                EXPECT_EQ(p["source"], "macos_tap");
                out.push_back(p["mode"].get<std::string>() + " " + p["phase"].get<std::string>() +
                              " " + std::to_string(p["vk"].get<int>()));
            }
        return out;
    }
    // Waits until the pages have heard exactly these, in order.
    bool studio_is(const std::vector<std::string>& expect) {
        return app_.wait_until([&] { return studio() == expect; });
    }
    // Moves the clock on in steps, each time letting the hook thread handle
    // what fell due (only a thread whose deadline passed wakes).
    void advance(std::chrono::milliseconds by, int steps = 1) {
        for (int i = 0; i < steps; ++i) {
            idle();
            ASSERT_TRUE(sim_.clock->advance_and_settle(by));
        }
        idle();
    }
    std::vector<platform::TapEvent> delivered_of(std::uint16_t code) {
        keyboard().wait_until_idle();
        std::vector<platform::TapEvent> out;
        for (const auto& e : keyboard().delivered())
            if (e.keycode == code) out.push_back(e);
        return out;
    }

    quillmorne::testing::TempHome home_;
    platform::sim::SimPlatform sim_ = quillmorne::testing::make_sim();
    test::WatchedApp app_;
    KeyboardHookManager manager_{sim_.ports->clock,
                                 make_hook_thread_body(hook_ports_from(*sim_.ports)),
                                 sim_.ports->input_synth};
};

TEST_F(Hook, FnAloneGoesDownAndUpAndIsSwallowed) {
    start();
    wait_for_tap();
    EXPECT_TRUE(manager_.event_tap_installed());
    const auto log = hook_log();
    EXPECT_NE(log.find("[ptt-lifecycle] macOS event tap installed"), std::string::npos);
    EXPECT_NE(log.find("[ptt-lifecycle] fn hardware fallback active"), std::string::npos);

    keyboard().press(kFn);
    EXPECT_TRUE(studio_is({"flow down 256"}));
    keyboard().release(kFn);
    EXPECT_TRUE(studio_is({"flow down 256", "flow up 256", "flow released 256"}));
    EXPECT_TRUE(delivered_of(kFn).empty());
    // Waiting a while changes nothing: the tap saw the press itself.
    advance(50ms, 4);
    EXPECT_EQ(studio().size(), 3u);
    // The dispatcher writes an event's line after it sends the event; once the
    // hook has stopped (its dispatcher joined), every line is written.
    manager_.stop();
    EXPECT_NE(hook_log().find("[native] [studio] phase=released mode=flow vk=256 source=macos_tap"),
              std::string::npos);
}

// The app's own Command-V carries the one own-event marker, so the hook lets
// it through untouched: no "studio-mode-ptt" for it with the default
// bindings, nor with a binding that is Command and V itself.
TEST_F(Hook, TheAppsOwnPasteNeverLooksLikeThePersonsKeys) {
    sim_.text_apps->add(
        {.pid = 50, .name = "Notes", .pick_up_delay = std::chrono::milliseconds(0)});
    sim_.services.workspace->set_frontmost(50);
    auto detector = std::make_shared<context::ContextDetector>(*sim_.ports, nullptr);
    inject::TextInserter inserter(*sim_.ports, detector->focus_capture(), {}, nullptr);
    const DictationShortcuts variants[] = {{{"flow", "Fn"}, {"true", "ControlLeft+MetaLeft"}},
                                           {{"flow", "Fn"}, {"true", "MetaLeft+KeyV"}}};
    for (const auto& bindings : variants) {
        SCOPED_TRACE(bindings[1].second);
        start(bindings);
        wait_for_tap();
        const auto passed_before = delivered_of(kKeyV).size();
        const auto outcome = quillmorne::testing::drive_clock(
            *sim_.clock, [&] { return inserter.deliver_text("hello", 50, false); }, 10ms);
        EXPECT_TRUE(outcome.ok) << inject::to_json(outcome).dump();
        advance(50ms, 2);
        EXPECT_TRUE(studio().empty());
        const auto passed = delivered_of(kKeyV);
        ASSERT_EQ(passed.size(), passed_before + 2);  // down and up went to the application
        EXPECT_EQ(passed.back().user_data, platform::kOwnEventMarker);
        manager_.stop();
    }
    EXPECT_EQ(sim_.text_apps->field_text(50), "hellohello");
}

TEST_F(Hook, FnTakenByAnotherTapIsDrivenFromHidAfter80Ms) {
    sim_.services.workspace->add_app({501, "Karabiner", std::nullopt, false, std::nullopt});
    sim_.services.workspace->add_app({502, "Spy", std::nullopt, false, std::nullopt});
    keyboard().add_foreign_tap({true, false, 501, platform::KeyboardTap::kKeyboardEventsMask},
                               true);
    keyboard().add_foreign_tap({true, true, 502, platform::KeyboardTap::kKeyboardEventsMask},
                               false);
    start();
    wait_for_tap();

    keyboard().press(kFn);
    advance(50ms);
    EXPECT_TRUE(studio().empty());
    advance(29ms);  // 79 ms
    EXPECT_TRUE(studio().empty());
    advance(1ms);  // 80 ms: the hook wakes for this deadline of its own
    EXPECT_TRUE(studio_is({"flow down 256"}));
    advance(50ms, 3);  // held: the check of held keys keeps it, Fn is physically down
    EXPECT_EQ(studio().size(), 1u);

    keyboard().release(kFn);  // HID sees it go up: no clock needed
    EXPECT_TRUE(studio_is({"flow down 256", "flow up 256", "flow released 256"}));

    // Its line goes the key events' way, off the press's path, ahead of the
    // press's own line: all are written once the hook has stopped.
    manager_.stop();
    const std::string log = hook_log();
    const auto missed = log.find(
        "[ptt-lifecycle] fn press missed by the tap; driven from HID (filtering taps: Karabiner)");
    ASSERT_NE(missed, std::string::npos) << log;
    const auto press = log.find("[studio] phase=down mode=flow", missed);
    EXPECT_NE(press, std::string::npos) << log;
}

TEST_F(Hook, FnWithAnArrowHeldIsNotDrivenAndAnArrowEndsADrivenPress) {
    keyboard().add_foreign_tap({true, false, 501, platform::KeyboardTap::kKeyboardEventsMask},
                               true);
    start();
    wait_for_tap();

    keyboard().press(kArrowDown);
    keyboard().press(kFn);
    advance(50ms, 4);
    EXPECT_TRUE(studio().empty());
    keyboard().release(kFn);
    keyboard().release(kArrowDown);
    advance(50ms);

    keyboard().press(kFn);
    advance(50ms, 2);
    ASSERT_TRUE(studio_is({"flow down 256"}));
    keyboard().press(kArrowDown);
    EXPECT_TRUE(studio_is({"flow down 256", "flow chord 40"}));
}

TEST_F(Hook, ModifierChordReportsWithoutSwallowing) {
    start();
    wait_for_tap();
    keyboard().press(kCtrlL);
    keyboard().press(kMetaL);
    keyboard().release(kMetaL);
    keyboard().release(kCtrlL);
    EXPECT_TRUE(studio_is({"true down 91", "true up 91", "true released 162"}));
    EXPECT_EQ(delivered_of(kCtrlL).size(), 2u);
    EXPECT_EQ(delivered_of(kMetaL).size(), 2u);
}

TEST_F(Hook, TheFormerDefaultIsMigratedAndFnWorks) {
    auto store =
        storage::Storage::open(environment::data_dir() / "quillmorne.db", sim_.ports->clock)
            .value();
    ASSERT_TRUE(store->set("studio.shortcut.flow", util::Json("MetaLeft+ShiftLeft+Space")).ok());
    start(load_studio_bindings(*store));
    EXPECT_NE(hook_log().find("studio_flow=Fn studio_true=ControlLeft+MetaLeft"),
              std::string::npos);
    wait_for_tap();
    keyboard().press(kFn);
    EXPECT_TRUE(studio_is({"flow down 256"}));
}

TEST_F(Hook, AccessibilityLostAndBack) {
    start();
    wait_for_tap();
    keyboard().press(kFn);
    ASSERT_TRUE(studio_is({"flow down 256"}));

    // The system's notice wakes the hook: no clock time has to pass.
    sim_.services.accessibility->set_trusted(false);
    EXPECT_TRUE(studio_is({"flow down 256", "flow up 0"}));
    idle();  // waiting for access again
    EXPECT_FALSE(manager_.event_tap_installed());
    EXPECT_FALSE(keyboard().tap_installed());
    advance(100ms, 25);  // two and a half seconds: one line only
    EXPECT_EQ(count_of(hook_log(),
                       "[ptt-lifecycle] macOS event tap unavailable (Accessibility not "
                       "granted); retrying"),
              1u);

    keyboard().release(kFn);  // reaches the applications: no tap
    EXPECT_EQ(delivered_of(kFn).size(), 1u);
    sim_.services.accessibility->set_trusted(true);
    wait_for_tap();
    EXPECT_EQ(count_of(hook_log(), "[ptt-lifecycle] macOS event tap installed"), 2u);
    keyboard().press(kFn);
    EXPECT_TRUE(studio_is({"flow down 256", "flow up 0", "flow down 256"}));
}

TEST_F(Hook, StartedWithoutAccessibilityReportsAtOnceAndStopsPromptly) {
    sim_.services.accessibility->set_trusted(false);
    start();  // the report does not wait for the tap
    idle();   // the line comes before the wait for access
    EXPECT_NE(hook_log().find("event tap unavailable"), std::string::npos);
    EXPECT_FALSE(manager_.event_tap_installed());
    manager_.stop();  // ends the wait through the thread's stop token
    EXPECT_FALSE(manager_.has_thread());
}

TEST_F(Hook, SecureInputBlockedShortcutIsReportedOnce) {
    sim_.services.workspace->add_app({900, "1Password", std::nullopt, false, std::nullopt});
    start({{"flow", "Fn"}, {"true", "ControlLeft+KeyK"}});
    wait_for_tap();
    sim_.services.workspace->set_secure_input(platform::Workspace::SecureInputEntry{900});

    keyboard().press(kCtrlL);
    keyboard().press(kKeyK);  // withheld from the tap
    keyboard().release(kKeyK);
    keyboard().release(kCtrlL);
    keyboard().press(kCtrlL);  // a second probe within 15 s
    keyboard().release(kCtrlL);
    ASSERT_TRUE(app_.wait_until([&] {
        for (const auto& [name, p] : app_.events())
            if (name == "shortcut-blocked") return true;
        return false;
    }));
    keyboard().wait_until_idle();
    // A marker press that the dispatcher handles after the probes.
    keyboard().press(kFn);
    ASSERT_TRUE(
        app_.wait_until([&] { return !studio().empty() && studio().back() == "flow down 256"; }));
    int blocked = 0;
    for (const auto& [name, p] : app_.events())
        if (name == "shortcut-blocked") {
            ++blocked;
            EXPECT_EQ(p, (util::Json{{"app", "1Password"}}));
        }
    EXPECT_EQ(blocked, 1);
    // Its line is written off the key's path: all are once the hook has stopped.
    manager_.stop();
    EXPECT_EQ(
        count_of(hook_log(), "[ptt-lifecycle] shortcut key blocked by Secure Input (holder=900)"),
        1u);
    for (const auto& s : studio()) EXPECT_EQ(s.find("true down"), std::string::npos);
}

TEST_F(Hook, CapsLockAsABindingGoesThroughHidAndEndsUnlocked) {
    start({{"flow", "CapsLock"}, {"true", "ControlLeft+MetaLeft"}});
    wait_for_tap();
    keyboard().press(kCapsLock);
    ASSERT_TRUE(keyboard().wait_until_idle());
    EXPECT_TRUE(keyboard().caps_lock_on());
    EXPECT_TRUE(studio_is({"flow down 20"}));
    advance(50ms, 4);  // held: Caps Lock counts as down through HID
    keyboard().release(kCapsLock);
    EXPECT_TRUE(studio_is({"flow down 20", "flow up 20", "flow released 20"}));
    idle();
    EXPECT_FALSE(keyboard().caps_lock_on());
}

TEST_F(Hook, TapDisabledBySystemIsEnabledAgain) {
    start();
    wait_for_tap();
    // Disabled without a notice: the next key the HID monitor sees wakes the
    // hook, which finds the tap off.
    keyboard().schedule(sim_.clock->uptime_raw_ns(),
                        platform::sim::SimKeyboardTap::Action::DisableTap);
    keyboard().press(kKeyA);
    keyboard().release(kKeyA);
    idle();
    EXPECT_NE(hook_log().find("[ptt-lifecycle] macOS event tap was disabled; enabled again"),
              std::string::npos);
    EXPECT_TRUE(keyboard().tap_installed());

    // A release lost while the tap was off is made good at once (three
    // passes of the check of held keys) when the hook finds the tap off.
    keyboard().press(kFn);
    ASSERT_TRUE(studio_is({"flow down 256"}));
    keyboard().schedule(sim_.clock->uptime_raw_ns(),
                        platform::sim::SimKeyboardTap::Action::DisableTap);
    keyboard().release(kFn);
    keyboard().schedule(sim_.clock->uptime_raw_ns(),
                        platform::sim::SimKeyboardTap::Action::DisableTapWithNotice);
    EXPECT_TRUE(studio_is({"flow down 256", "flow up 0", "flow released 0"}));
}

TEST_F(Hook, StopWhileHeldEndsTheBindingAndARestartBeginsClean) {
    start();
    wait_for_tap();
    keyboard().press(kFn);
    ASSERT_TRUE(studio_is({"flow down 256"}));
    manager_.stop();
    EXPECT_EQ(studio(), (std::vector<std::string>{"flow down 256", "flow up 0"}));
    EXPECT_FALSE(keyboard().tap_installed());

    keyboard().release(kFn);
    start();
    wait_for_tap();
    keyboard().press(kFn);
    EXPECT_TRUE(studio_is({"flow down 256", "flow up 0", "flow down 256"}));
    // One tap only: each press is reported once.
    keyboard().release(kFn);
    EXPECT_TRUE(studio_is(
        {"flow down 256", "flow up 0", "flow down 256", "flow up 256", "flow released 256"}));
}

// An idle hook sleeps until something happens: no run-loop slice begins
// while time passes with no key held. A held key is checked against the
// hardware every 50 ms, and only while it is held.
TEST_F(Hook, AnIdleHookDoesNotWakeAndHeldKeysAreCheckedOnlyWhileHeld) {
    start();
    wait_for_tap();
    const auto at_rest = keyboard().slices();
    advance(100ms, 50);  // five seconds
    EXPECT_EQ(keyboard().slices(), at_rest);

    keyboard().press(kCtrlL);  // part of ControlLeft+MetaLeft: a held key
    idle();
    const auto held = keyboard().slices();
    advance(50ms, 4);
    EXPECT_EQ(keyboard().slices(), held + 4);
    keyboard().release(kCtrlL);
    EXPECT_TRUE(studio_is({"true released 162"}));
    idle();
    const auto released = keyboard().slices();
    advance(100ms, 50);
    EXPECT_EQ(keyboard().slices(), released);
}

// A key the tap never saw go up is dropped after three checks in a row find
// it up: 150 ms of the clock, not before.
TEST_F(Hook, ALostReleaseIsDroppedAfterThreeChecks) {
    sim_.services.workspace->add_app({900, "1Password", std::nullopt, false, std::nullopt});
    start({{"flow", "Fn"}, {"true", "ControlLeft+KeyK"}});
    wait_for_tap();
    keyboard().press(kCtrlL);
    keyboard().press(kKeyK);
    ASSERT_TRUE(studio_is({"true down 75"}));
    // Secure Input withholds the release of K from the tap.
    sim_.services.workspace->set_secure_input(platform::Workspace::SecureInputEntry{900});
    keyboard().release(kKeyK);
    advance(50ms, 2);
    EXPECT_EQ(studio().size(), 1u);
    advance(50ms);  // the third check
    EXPECT_TRUE(studio_is({"true down 75", "true up 0"}));
    sim_.services.workspace->set_secure_input(std::nullopt);
    keyboard().release(kCtrlL);
    EXPECT_TRUE(studio_is({"true down 75", "true up 0", "true released 162"}));
}

// An Accessibility that gives no notices of trust changes, as a backend
// without them: the hook must read the trust itself.
class NoticelessAccessibility : public platform::Accessibility {
  public:
    explicit NoticelessAccessibility(std::shared_ptr<platform::Accessibility> inner)
        : inner_(std::move(inner)) {}
    bool is_process_trusted() override { return inner_->is_process_trusted(); }
    bool is_process_trusted_with_prompt() override {
        return inner_->is_process_trusted_with_prompt();
    }
    std::optional<platform::AxElement> create_application_element(std::int32_t pid) override {
        return inner_->create_application_element(pid);
    }
    void set_messaging_timeout(platform::AxElement e, float seconds) override {
        inner_->set_messaging_timeout(e, seconds);
    }
    platform::AxCopyResult copy_attribute(platform::AxElement e, const std::string& a) override {
        return inner_->copy_attribute(e, a);
    }
    std::int32_t set_bool_attribute(platform::AxElement e, const std::string& a,
                                    bool value) override {
        return inner_->set_bool_attribute(e, a, value);
    }
    void release(platform::AxElement e) override { inner_->release(e); }
    std::optional<std::vector<platform::AxElement>> copy_element_list(
        platform::AxElement e, const std::string& a) override {
        return inner_->copy_element_list(e, a);
    }
    platform::AxElementResult copy_element_attribute(platform::AxElement e,
                                                     const std::string& a) override {
        return inner_->copy_element_attribute(e, a);
    }
    platform::AxSettableResult is_attribute_settable(platform::AxElement e,
                                                     const std::string& a) override {
        return inner_->is_attribute_settable(e, a);
    }
    std::int32_t perform_action(platform::AxElement e, const std::string& action) override {
        return inner_->perform_action(e, action);
    }
    bool elements_equal(platform::AxElement a, platform::AxElement b) override {
        return inner_->elements_equal(a, b);
    }
    std::optional<std::vector<platform::CfValue>> copy_value_list(platform::AxElement e,
                                                                  const std::string& a) override {
        return inner_->copy_value_list(e, a);
    }

  private:
    std::shared_ptr<platform::Accessibility> inner_;
};

// Without the system's notices the hook reads the trust once a second: it
// finds access granted, and withdrawn, within a second of the clock.
TEST_F(Hook, WithoutTrustNoticesTrustIsReadOnceASecond) {
    auto ports = hook_ports_from(*sim_.ports);
    ports.accessibility = std::make_shared<NoticelessAccessibility>(sim_.ports->accessibility);
    KeyboardHookManager manager(sim_.ports->clock, make_hook_thread_body(ports),
                                sim_.ports->input_synth);
    sim_.services.accessibility->set_trusted(false);
    manager.start(app_, "", "", {{"flow", "Fn"}, {"true", "ControlLeft+MetaLeft"}});
    idle();
    sim_.services.accessibility->set_trusted(true);
    advance(999ms);
    EXPECT_FALSE(keyboard().tap_installed());
    advance(1ms);
    EXPECT_TRUE(keyboard().tap_installed());

    keyboard().press(kFn);
    ASSERT_TRUE(studio_is({"flow down 256"}));
    keyboard().release(kFn);
    ASSERT_TRUE(studio_is({"flow down 256", "flow up 256", "flow released 256"}));
    idle();
    sim_.services.accessibility->set_trusted(false);
    advance(1s);
    EXPECT_FALSE(keyboard().tap_installed());
    manager.stop();
}

// Restarts and stops from several command threads at once, while keys are
// typed: every call returns, and one hook is left that reports each press once.
TEST_F(Hook, ConcurrentRestartsAndStopsLeaveOneHook) {
    start();
    wait_for_tap();
    std::atomic<bool> typing{true};
    std::jthread typist([&] {
        while (typing.load()) {
            keyboard().press(kKeyA);
            keyboard().release(kKeyA);
            // Paced by the hook itself: the next key once these are handled.
            keyboard().wait_until_idle();
        }
    });
    {
        std::vector<std::jthread> callers;
        for (int t = 0; t < 4; ++t)
            callers.emplace_back([&, t] {
                for (int i = 0; i < 15; ++i) {
                    if ((i + t) % 3 == 0)
                        manager_.stop();
                    else
                        manager_.reconfigure(app_,
                                             {{"flow", "Fn"}, {"true", "ControlLeft+MetaLeft"}});
                }
            });
    }
    typing.store(false);
    typist.join();

    manager_.reconfigure(app_, {{"flow", "Fn"}, {"true", "ControlLeft+MetaLeft"}});
    ASSERT_TRUE(manager_.running());
    wait_for_tap();
    const auto before = studio().size();
    keyboard().press(kFn);
    keyboard().release(kFn);
    ASSERT_TRUE(app_.wait_until([&] { return studio().size() >= before + 3; }));
    advance(50ms, 2);
    const auto all = studio();
    EXPECT_EQ(
        std::vector<std::string>(all.begin() + static_cast<std::ptrdiff_t>(before), all.end()),
        (std::vector<std::string>{"flow down 256", "flow up 256", "flow released 256"}));
    manager_.stop();
    EXPECT_FALSE(manager_.has_thread());
    EXPECT_FALSE(keyboard().tap_installed());
}

}  // namespace
