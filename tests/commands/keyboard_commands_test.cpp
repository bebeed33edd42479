// The shortcut rows through the dispatcher: capture mode, the Escape action
// and the physical key states, on a hook manager over the simulated keyboard.

#include <gtest/gtest.h>

#include "commands/commands.h"
#include "keyboard/hook_manager.h"
#include "storage/storage.h"
#include "support/fake_app.h"
#include "support/sim_clock.h"
#include "support/temp_home.h"
#include "test_runtime.h"

namespace quillmorne::commands {
namespace {

using testing::FakeApp;

// Each test gets its own home, clock, app and hook manager, so controls armed or shortcuts cleared
// in one test cannot reach the next. The commands act on the manager that app_ holds, and the
// tests read the result from the same manager through controls(), last_bindings() and shared().
class ShortcutRows : public ::testing::Test {
  protected:
    void SetUp() override {
        auto opened = storage::Storage::open(home_.path() / "quillmorne.db", sim_.clock);
        ASSERT_TRUE(opened.ok()) << opened.error();
        app_.manage(*opened);
        app_.manage(manager_);
    }

    struct Reply {
        bool ok;
        Json value;
    };
    // Runs one command and waits for its answer, since a row may reply after invoke_handler has
    // returned. A missing answer becomes a failed Reply with the text "no answer", so the caller
    // never reads an empty result.
    Reply call(const std::string& command, Json args = Json::object()) {
        auto responder = std::make_shared<testing::RecordingResponder>();
        EXPECT_TRUE(invoke_handler(app_, table_, testing::test_runtime(),
                                   testing::make_call(command, std::move(args), responder)));
        auto reply = responder->wait();  // shortcuts_changed answers from the blocking pool
        if (!reply) return {false, Json("no answer")};
        return {reply->ok, reply->value};
    }
    keyboard::HookControls& controls() { return manager_->controls(); }
    // Whole milliseconds of the simulated clock that the hook manager also runs on; the division
    // drops the rest, so 1,999,999 ns reads as 1. The deadline checks compare for equality, which
    // relies on this clock standing still between the call and the reading.
    std::int64_t now_ms() {
        return static_cast<std::int64_t>(sim_.clock->uptime_raw_ns() / 1'000'000);
    }

    // Order matters here: manager_ is built from sim_, so sim_ has to be declared first. Members
    // are destroyed in reverse, so the temporary home goes last, after the app that holds the
    // store opened inside it.
    testing::TempHome home_;
    platform::sim::SimPlatform sim_ = testing::make_sim();
    FakeApp app_;
    std::shared_ptr<keyboard::KeyboardHookManager> manager_ =
        std::make_shared<keyboard::KeyboardHookManager>(sim_.clock, keyboard::idle_hook_thread,
                                                        sim_.ports->input_synth);
    CommandTable table_ = build_command_table();
};

TEST_F(ShortcutRows, EscapeActionArmsInOrderAndDisarms) {
    auto r = call("set_escape_action_mode", Json{{"mode", "cancel_recording"}, {"token", 42}});
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.value, Json());
    EXPECT_EQ(controls().escape_action_mode.load(), 3u);
    EXPECT_EQ(controls().escape_action_token.load(), 42u);
    // On the monotonic clock: a wall-clock jump cannot stretch it.
    EXPECT_EQ(controls().escape_action_deadline_ms.load(), now_ms() + 660'000);

    EXPECT_TRUE(
        call("set_escape_action_mode", Json{{"mode", "dismiss_fallback"}, {"token", 7}}).ok);
    EXPECT_EQ(controls().escape_action_deadline_ms.load(), now_ms() + 30'000);
    EXPECT_TRUE(call("set_escape_action_mode", Json{{"mode", "off"}, {"token", 7}}).ok);
    // Switching off zeroes the mode, the token and the deadline together. The 7 passed along with
    // "off" is not kept.
    EXPECT_EQ(controls().escape_action_mode.load(), 0u);
    EXPECT_EQ(controls().escape_action_token.load(), 0u);
    EXPECT_EQ(controls().escape_action_deadline_ms.load(), 0);
}

TEST_F(ShortcutRows, UnknownEscapeModesAndBadTokensChangeNothing) {
    // Arms a mode first so that all three fields hold something other than zero. From an idle
    // state, a refused "off" that still took effect would go unnoticed.
    ASSERT_TRUE(
        call("set_escape_action_mode", Json{{"mode", "cancel_processing"}, {"token", 5}}).ok);
    const auto deadline = controls().escape_action_deadline_ms.load();
    // An empty error means the exact text is not pinned: the answer then only has to be a string
    // that names the command.
    struct Case {
        Json args;
        std::string error;
    };
    // Mode names are matched with their case, so a capital C is enough to be refused. The unknown
    // name is quoted up to 64 characters, then cut with "...", so 10,000 x's give 64 and the dots.
    // The "off" rows with a bad token must not disarm anything, although their mode is valid.
    const std::vector<Case> cases = {
        {Json{{"mode", "Cancel_processing"}, {"token", 1}},
         "Unknown Escape action mode: Cancel_processing"},
        {Json{{"mode", ""}, {"token", 1}}, "Unknown Escape action mode: "},
        {Json{{"mode", std::string(10'000, 'x')}, {"token", 1}},
         "Unknown Escape action mode: " + std::string(64, 'x') + "..."},
        {Json{{"mode", "off"}, {"token", -1}}, ""},   // refused by the dispatcher
        {Json{{"mode", "off"}, {"token", 1.5}}, ""},  // refused by the dispatcher
        {Json{{"token", 1}}, ""},
    };
    for (const auto& c : cases) {
        auto r = call("set_escape_action_mode", c.args);
        EXPECT_FALSE(r.ok) << c.args.dump().substr(0, 80);
        if (!c.error.empty()) {
            EXPECT_EQ(r.value, Json(c.error));
        } else {
            ASSERT_TRUE(r.value.is_string());
            EXPECT_NE(r.value.get<std::string>().find("set_escape_action_mode"), std::string::npos)
                << r.value;
        }
    }
    EXPECT_EQ(controls().escape_action_mode.load(), 1u);
    EXPECT_EQ(controls().escape_action_token.load(), 5u);
    EXPECT_EQ(controls().escape_action_deadline_ms.load(), deadline);
}

TEST_F(ShortcutRows, PhysicalKeyStatesByName) {
    // The answer has one flag per requested name, in the order asked. Key code 0 is a real key
    // (A), so a zero code must not be read as "no such key". ControlLeft is true and ControlRight
    // false, which shows that the two sides are told apart. Names that are unknown, empty,
    // overlong or in the wrong case read as not pressed and do not fail the call.
    auto& keyboard = *sim_.services.keyboard;
    keyboard.press(63);  // Fn
    keyboard.press(59);  // left Control
    keyboard.press(0);   // A
    auto r = call("get_ptt_physical_key_states",
                  Json{{"codes", Json::array({"Fn", "KeyB", "Nope", "ControlLeft", "ControlRight",
                                              "KeyA", "Pause", "CapsLock", "fn", "",
                                              std::string(10'000, 'F'), "F\xC3\xBCn"})}});
    ASSERT_TRUE(r.ok) << r.value;
    EXPECT_EQ(r.value, Json::array({true, false, false, true, false, true, false, false, false,
                                    false, false, false}));
    // Caps Lock reads what the hook's HID monitor last saw.
    controls().hid_caps_lock_down.store(true);
    EXPECT_EQ(call("get_ptt_physical_key_states", Json{{"codes", Json::array({"CapsLock"})}}).value,
              Json::array({true}));
    // No names is a valid question with an empty answer. A bare string, a number inside the list
    // or no codes at all fails the whole call instead.
    EXPECT_EQ(call("get_ptt_physical_key_states", Json{{"codes", Json::array()}}).value,
              Json::array());
    EXPECT_FALSE(call("get_ptt_physical_key_states", Json{{"codes", "Fn"}}).ok);
    EXPECT_FALSE(call("get_ptt_physical_key_states", Json{{"codes", Json::array({1})}}).ok);
    EXPECT_FALSE(call("get_ptt_physical_key_states").ok);
}

TEST_F(ShortcutRows, CaptureModeSwitchesAndClearsGlobalShortcuts) {
    // Registers a real shortcut first, so that the empty list at the end shows something was
    // removed.
    ASSERT_TRUE(app_.global_shortcuts().register_shortcut("CommandOrControl+K").ok());
    EXPECT_TRUE(call("end_shortcut_capture").ok);  // without a begin: only clears
    EXPECT_FALSE(controls().shortcut_capture_active.load());
    EXPECT_EQ(app_.shortcuts().clears(), 1);
    // Beginning twice is allowed: the flag stays set, and each begin clears the global shortcuts
    // again. The count goes from 1, after the lone end, to 3 here and to 4 after the last end.
    for (int i = 0; i < 2; ++i) {
        auto r = call("begin_shortcut_capture");
        EXPECT_TRUE(r.ok);
        EXPECT_EQ(r.value, Json());
        EXPECT_TRUE(controls().shortcut_capture_active.load());
    }
    EXPECT_EQ(app_.shortcuts().clears(), 3);
    EXPECT_TRUE(call("end_shortcut_capture").ok);
    EXPECT_FALSE(controls().shortcut_capture_active.load());
    EXPECT_EQ(app_.shortcuts().clears(), 4);
    EXPECT_TRUE(app_.global_shortcuts().registered().empty());
}

TEST_F(ShortcutRows, ShortcutsChangedTakesAnyStoredValue) {
    auto& store = app_.state<storage::Storage>();
    // What is stored under the flow key, and what the hook should then hold: the text as bound and
    // the key codes parsed from it. A value that is not a string falls back to Fn with code 256. A
    // string that cannot be parsed keeps its text but gets no keys, so it matches nothing instead
    // of turning into another shortcut.
    struct Case {
        Json stored;
        std::string flow;  // the flow binding's text after the call
        std::vector<std::uint32_t> keys;
    };
    const std::vector<Case> cases = {
        {Json(5), "Fn", {256}},  // not a string: the default
        {Json::array({"Fn"}), "Fn", {256}},
        {Json("F5"), "F5", {116}},
        {Json(""), "", {}},
        {Json(std::string(10'000, 'K')), std::string(10'000, 'K'), {}},
        {Json("F\xC3\xBCn"), "F\xC3\xBCn", {}},
        {Json("KeyA"), "KeyA", {}},  // the parser's fallback is not taken
        {Json("metaleft+shiftleft+space"), "metaleft+shiftleft+space", {}},
    };
    // All cases share one manager, so each call must also replace what the previous case bound.
    // The page always sends "Fn", yet the stored "F5" yields F5 with code 116, which shows that
    // the store is the source.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.stored.dump().substr(0, 40));
        ASSERT_TRUE(store.set("studio.shortcut.flow", c.stored).ok());
        // Page arguments are not read: extra ones change nothing.
        auto r = call("shortcuts_changed", Json{{"flow", "Fn"}, {"force", false}});
        EXPECT_TRUE(r.ok);
        EXPECT_EQ(r.value, Json());
        ASSERT_TRUE(manager_->last_bindings());
        EXPECT_EQ((*manager_->last_bindings())[0].second, c.flow);
        ASSERT_TRUE(manager_->shared());
        EXPECT_EQ(manager_->shared()->bindings[0]->keys, c.keys);
        // The second binding keeps its keys in every case: a bad flow value must not disturb its
        // neighbour, nor keep the hook from running.
        EXPECT_EQ(manager_->shared()->bindings[1]->keys, (std::vector<std::uint32_t>{162, 91}));
        EXPECT_TRUE(manager_->running());
    }
    // The command reads the setting without correcting it, so even text that gave no keys is still
    // stored as it was.
    EXPECT_EQ(store.get("studio.shortcut.flow"), Json("metaleft+shiftleft+space"));
}

}  // namespace
}  // namespace quillmorne::commands
