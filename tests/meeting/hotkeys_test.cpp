// The meeting hot keys: registration with meeting mode, the window letter,
// keys other applications hold, the question keys, and the actions.

#include "fixture.h"
#include "meeting/meeting_hot_keys.h"

namespace quillmorne::meeting::test {
namespace {

// The same codes appear in the ansi_key_code test below: k3 is 20, the third entry of its digits
// table.
constexpr std::uint32_t kM = 46, kA = 0, kQ = 12, kJ = 38, k3 = 20;

class HotKeys : public MeetingFixture {
  protected:
    // Each registration's modifiers and signature are checked here, so a test that only compares
    // codes also proves that every key is Control+Option under "qhkm". The set folds duplicates: a
    // code registered twice would count once.
    std::set<std::uint32_t> registered_codes() {
        std::set<std::uint32_t> out;
        for (const auto& k : services().hot_keys->registered()) {
            EXPECT_EQ(k.modifiers, platform::kHotKeyControl | platform::kHotKeyOption);
            EXPECT_EQ(k.id.signature, util::four_cc("qhkm"));
            out.insert(k.key_code);
        }
        return out;
    }
    // The result is the simulated press's own answer, read before serve(). Tests check the effects
    // of a press after this returns, when serve() has run.
    bool press(std::uint32_t code) {
        bool ran = services().hot_keys->press(code);
        serve();
        return ran;
    }
    Json taken() { return call("meeting_hotkeys_taken").value; }
};

// Ids 1 to 3 are the fixed actions, a question key is 10 plus its digit (13 is "question:3"), and
// an id outside these, such as 42, falls back to "toggle".
TEST(HotKeyNames, ActionsAndKeyCodes) {
    EXPECT_EQ(hotkey_action_name(1), "toggle");
    EXPECT_EQ(hotkey_action_name(2), "assist");
    EXPECT_EQ(hotkey_action_name(3), "ask");
    EXPECT_EQ(hotkey_action_name(13), "question:3");
    EXPECT_EQ(hotkey_action_name(42), "toggle");
    EXPECT_EQ(ansi_key_code(U'A'), 0u);
    EXPECT_EQ(ansi_key_code(U'Q'), 12u);
    EXPECT_EQ(ansi_key_code(U'M'), 46u);
    // The codes do not follow the digits: 5 is 23 but 6 is 22, and 9 is 25 after 28 for 8. They
    // have to be looked up, not computed from 18. Lower-case letters have no code, so a letter
    // must be upper case before the lookup.
    const std::uint32_t digits[] = {18, 19, 20, 21, 23, 22, 26, 28, 25};
    for (int d = 1; d <= 9; ++d) EXPECT_EQ(ansi_key_code(U'0' + d), digits[d - 1]);
    EXPECT_EQ(ansi_key_code(U'a'), std::nullopt);
}

TEST_F(HotKeys, WithTheWindowClosedTheLetterOpensItWithAStartRequest) {
    configure(true, false, true);
    EXPECT_EQ(registered_codes(), (std::set<std::uint32_t>{kM, kA, kQ}));
    EXPECT_EQ(taken(), Json::array());
    ASSERT_TRUE(press(kM));
    EXPECT_TRUE(window_->window_open());
    // The press leaves its request to be collected with meeting_take_pending, and no hot key event
    // is sent for it.
    EXPECT_EQ(call("meeting_take_pending").value, (Json{{"offer", nullptr}, {"start", true}}));
    EXPECT_TRUE(events("meeting://hotkey").empty());
}

TEST_F(HotKeys, WithTheWindowOpenTheKeysReachThePage) {
    configure(true, false, true);
    ASSERT_TRUE(call("meeting_open_window", {{"protected", true}}).ok);
    services().workspace->set_frontmost(300);
    press(kQ);
    press(kA);
    press(kM);
    // A press whose id cannot be read does nothing.
    services().hot_keys->press_unreadable();
    serve();
    std::vector<Json> names;
    for (const auto& e : events("meeting://hotkey")) {
        names.push_back(e.payload);
        EXPECT_EQ(e.target, "*");
    }
    // The payloads come in the order of the presses, and the unreadable press adds no fourth one.
    EXPECT_EQ(names, (std::vector<Json>{"ask", "assist", "toggle"}));
    // "ask" gave the panel the keyboard.
    EXPECT_TRUE(services().panels->native_record("meeting")->key);
}

TEST_F(HotKeys, QuestionKeysOnlyWhileOnAndTheWindowOpen) {
    configure(true, false, true);
    // Meeting mode and hot keys alone do not register the digits, so this press finds no key.
    EXPECT_FALSE(press(k3));
    ASSERT_TRUE(call("meeting_question_keys", {{"enabled", true}}).ok);
    serve();
    // Twelve is the three fixed keys plus the digits 1 to 9.
    EXPECT_EQ(registered_codes().size(), 12u);
    press(k3);  // window closed: nothing
    EXPECT_TRUE(events("meeting://hotkey").empty());
    EXPECT_FALSE(window_->window_open());
    ASSERT_TRUE(call("meeting_open_window", {{"protected", true}}).ok);
    press(k3);
    // Exactly one event: the earlier press with the window closed was dropped, not kept until the
    // window opened.
    ASSERT_EQ(events("meeting://hotkey").size(), 1u);
    EXPECT_EQ(events("meeting://hotkey")[0].payload, "question:3");
    // Hot keys off: all twelve go, nothing is taken; on again: no questions.
    configure(true, false, false);
    EXPECT_TRUE(registered_codes().empty());
    EXPECT_FALSE(services().hot_keys->handler_installed());
    EXPECT_EQ(taken(), Json::array());
    configure(true, false, true);
    EXPECT_EQ(registered_codes().size(), 3u);
}

// Switching the question keys on succeeds even with meeting mode off, but registers nothing. Only
// a wrong argument type, here a string for "enabled", makes the call fail.
TEST_F(HotKeys, QuestionKeysNeedMeetingMode) {
    configure(false, false, true);
    ASSERT_TRUE(call("meeting_question_keys", {{"enabled", true}}).ok);
    serve();
    EXPECT_TRUE(registered_codes().empty());
    EXPECT_FALSE(call("meeting_question_keys", {{"enabled", "on"}}).ok);
    // Meeting mode off: a key that still fires does nothing.
    EXPECT_TRUE(hot_keys_->action() == nullptr);
}

TEST_F(HotKeys, TheLetterMovesAndAKeyHeldElsewhereIsReported) {
    configure(true, false, true);
    configure(true, false, true, "M");  // same letter: nothing re-registered
    EXPECT_EQ(registered_codes(), (std::set<std::uint32_t>{kM, kA, kQ}));
    services().hot_keys->set_taken(kJ, platform::kHotKeyControl | platform::kHotKeyOption, true);
    // The letter is trimmed before use. M is given up although J cannot be registered, so the
    // toggle has no key at all while A and Q stay.
    configure(true, false, true, " J ");
    EXPECT_EQ(registered_codes(), (std::set<std::uint32_t>{kA, kQ}));
    EXPECT_EQ(taken(), Json::array({"toggle"}));
    // The number in the warning is the action's id, and 1 is "toggle", the name that taken()
    // reports.
    bool warned = false;
    for (const auto& l : logs())
        if (l ==
            "quillmorne::meeting::mac_detect [meeting] meeting hotkey 1 is taken by another app")
            warned = true;
    EXPECT_TRUE(warned);
    services().hot_keys->set_taken(kJ, platform::kHotKeyControl | platform::kHotKeyOption, false);
    configure(true, false, true, "K");  // refused letter: back to M
    EXPECT_EQ(registered_codes(), (std::set<std::uint32_t>{kM, kA, kQ}));
    // The list describes the latest registration only: with M registered again, the earlier
    // failure on J is gone.
    EXPECT_EQ(taken(), Json::array());
}

// Without a handler no key is kept, and all three actions are reported as taken although no other
// application holds them.
TEST_F(HotKeys, AHandlerThatCannotBeInstalledTakesAllThree) {
    services().hot_keys->fail_install(true);
    configure(true, false, true);
    EXPECT_EQ(taken(), Json::array({"toggle", "assist", "ask"}));
    EXPECT_TRUE(registered_codes().empty());
    bool warned = false;
    for (const auto& l : logs())
        if (l == "quillmorne::meeting::mac_detect [meeting] hotkey handler could not be installed")
            warned = true;
    EXPECT_TRUE(warned);
}

TEST_F(HotKeys, AllThreeHeldElsewhereLeaveNoHandler) {
    for (auto code : {kM, kA, kQ})
        services().hot_keys->set_taken(code, platform::kHotKeyControl | platform::kHotKeyOption,
                                       true);
    configure(true, false, true);
    EXPECT_EQ(taken(), Json::array({"toggle", "assist", "ask"}));
    // With no key registered there is nothing to handle, so the handler is not left installed.
    EXPECT_FALSE(services().hot_keys->handler_installed());
}

}  // namespace
}  // namespace quillmorne::meeting::test

namespace quillmorne::meeting::test {
namespace {

// At the app's exit the keys and their handler go with the state's threads:
// a press afterwards reaches nothing.
TEST_F(HotKeys, StoppingTheStateRemovesTheKeys) {
    configure(true, false, true);
    ASSERT_TRUE(call("meeting_question_keys", {{"enabled", true}}).ok);
    serve();
    // The full set must be present first, or the empty set after the shutdown would prove nothing.
    ASSERT_EQ(registered_codes().size(), 12u);
    app::shut_down_meeting(*app_);
    settle();  // the main thread handed the ending to a helper
    EXPECT_TRUE(registered_codes().empty());
    EXPECT_FALSE(services().hot_keys->handler_installed());
    EXPECT_FALSE(press(kM));
}

}  // namespace
}  // namespace quillmorne::meeting::test
