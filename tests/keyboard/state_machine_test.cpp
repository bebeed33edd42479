// The key state machine, driven by tables of key events: each row changes
// the simulated keyboard's physical state, hands the tap's event to the
// machine and checks whether it was swallowed and which messages it sent.

#include "keyboard/state_machine.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "keyboard/keys.h"
#include "keyboard/shortcut_commands.h"
#include "mac_key_codes.h"
#include "support/sim_clock.h"

using namespace quillmorne;
using namespace quillmorne::keyboard;

namespace {

using namespace quillmorne::keyboard::mac;

// What a row does before its checks. Press, Release, Repeat and Synthetic hand an event to the
// machine and get an answer back; the other operations change only the surroundings or call the
// machine directly.
enum class Op {
    Press,          // physical press, event to the tap
    Release,        // physical release, event to the tap
    Repeat,         // auto-repeat key down (no state change)
    // Leaves the machine believing the key is held. A later resync or the next press has to find
    // out from the physical state.
    ReleaseUnseen,  // physical release the tap never saw
    Synthetic,      // the program's own key down with the marker
    ArmEscape,      // "dismiss_fallback" with token 7 (30 s)
    AdvanceMs,      // the clock moves on
    CaptureOn,      // begin_shortcut_capture
    Resync,         // resync_key_state(code passes)
    WallBack,       // the wall clock is set back an hour
    EscapeOff,      // set_escape_action_mode "off"
};

struct Step {
    Op op;
    // A key code for the key operations, but milliseconds for AdvanceMs and a number of passes for
    // Resync. Being 16 bits wide, it can advance the clock by at most 65,535 ms in one row.
    std::uint16_t code = 0;
    // True means the event goes on to the application, false that it was swallowed. Rows that send
    // no event ignore it.
    bool pass = true;  // expected answer of the tap callback (Press/Release/Repeat/Synthetic)
    // The exact messages of this row in their order. Left empty, it demands that the row sends
    // nothing.
    std::vector<std::string> messages{};
};

struct Scenario {
    std::string name;
    // Texts as the parser takes them; flow goes to the binding with mode "flow", truth to the one
    // with mode "true".
    std::string flow, truth;  // the two shortcuts
    std::vector<Step> steps;
};

// Turns a message into one line of text, so that a row can list what it expects as plain strings
// and a failure prints readably.
std::string describe(const HookMessage& m) {
    switch (m.kind) {
        case HookMessage::Kind::Studio:
            // The number is the id of the key that caused the change, not of the whole shortcut:
            // with "ControlLeft+MetaLeft", Meta completes the chord and gives "true down 91",
            // while letting go of Control last gives "true released 162". It is 0 when the key has
            // no id or when a resync caused the change.
            return std::string(m.mode) + " " + std::string(m.phase) + " " + std::to_string(m.vk);
        case HookMessage::Kind::EscapeAction:
            // The token is the one given when the action was armed, so arming with 7 makes Escape
            // report "escape 2 7".
            return "escape " + std::to_string(m.escape_mode) + " " + std::to_string(m.token);
        case HookMessage::Kind::ShortcutCaptured:
            return "captured " + std::string(m.setting) + " " + std::to_string(m.vk);
        case HookMessage::Kind::ShortcutBlocked:
            // Expected when Control goes down for "ControlLeft+KeyK", whose last key will be
            // swallowed, but not for "ControlLeft+MetaLeft", where all keys pass.
            return "blocked";
        case HookMessage::Kind::Stop:
            return "stop";
    }
    // Reached only by a kind that has no case above; the text matches no expected message, so the
    // row fails.
    return "?";
}

// Builds a binding without keys when the text is not a valid shortcut. The parser answers such a
// text with the fallback, which shows only in the returned text: "KeyA" comes back as
// "ControlRight". Without the comparison, the scenario with "KeyA" would quietly bind the right
// Control key.
std::unique_ptr<StudioBinding> binding_for(const std::string& mode, const std::string& text) {
    auto parsed = parse_shortcut(text);
    if (text.empty() || parsed.text != text)
        return std::make_unique<StudioBinding>(mode, std::vector<std::uint32_t>{}, 0);
    return std::make_unique<StudioBinding>(mode, parsed.keys, parsed.modifier_mask);
}

// Holds one machine together with everything it is connected to. Each scenario gets a new fixture,
// so no held key, armed action or clock change carries over to another scenario.
class KeyMachine : public ::testing::TestWithParam<Scenario> {
  protected:
    // Fills in the controls and both bindings before the machine is built on them, then hands it
    // the stub as its installed tap.
    void SetUp() override {
        shared_.controls = std::make_shared<HookControls>();
        shared_.bindings.push_back(binding_for("flow", GetParam().flow));
        shared_.bindings.push_back(binding_for("true", GetParam().truth));
        machine_ = std::make_unique<KeyStateMachine>(shared_, channel_.sender, *sim_.clock,
                                                     *sim_.ports->input_synth);
        machine_->set_installed(&tap_stub_);
    }

    // The tap's event for a key change, built as the simulated system would.
    platform::TapEvent event_for(std::uint16_t code, bool down) {
        platform::TapEvent e;
        e.keycode = code;
        // Read from the simulated keyboard at this moment, so the caller must press or release the
        // key first; otherwise the event would carry the flags from before the change.
        e.flags = sim_.services.keyboard->flags_state();
        // A modifier reports the same event type in both directions, so `down` has no effect for
        // it. The machine has to tell press from release by other means than the type.
        if (is_modifier_code(code))
            e.type = platform::TapEventType::FlagsChanged;
        else
            e.type = down ? platform::TapEventType::KeyDown : platform::TapEventType::KeyUp;
        return e;
    }

    // Empties the channel, so the next row sees only its own messages.
    std::vector<std::string> drain() {
        std::vector<std::string> out;
        while (auto m = channel_.receiver.try_receive()) out.push_back(describe(*m));
        return out;
    }

    // A tap that is never really there: the machine only re-enables it.
    struct StubTap : platform::KeyboardTap {
        bool create(platform::TapCallback) override { return true; }
        void enable() override {}
        bool is_enabled() override { return true; }
        void destroy() override {}
        void run_loop_slice(std::chrono::nanoseconds, std::stop_token) override {}
        std::vector<platform::EventTapInfo> list_taps(std::size_t) override { return {}; }
    } tap_stub_;

    // The order of these members matters: they are destroyed from the last to the first, so the
    // machine goes before the channel, the shared state and the simulated platform it was built
    // with.
    platform::sim::SimPlatform sim_ = quillmorne::testing::make_sim();
    HookShared shared_;
    MessageChannel channel_ = make_message_channel();
    std::unique_ptr<KeyStateMachine> machine_;
};

// Runs the rows in order on one machine, so each row depends on the state the earlier ones left.
// After "flow down 256", for example, another key gives "flow chord" and cancels the binding, and
// only because of that does the later release of Fn pass.
TEST_P(KeyMachine, SwallowsAndReportsAsTheTableSays) {
    auto& keyboard = *sim_.services.keyboard;
    int row = 0;
    for (const auto& step : GetParam().steps) {
        SCOPED_TRACE("row " + std::to_string(row++));
        // Stays empty for rows that send no event, which skips the check of the answer below.
        std::optional<bool> passed;
        switch (step.op) {
            case Op::Press:
                // The physical state changes before the event is built and delivered, since both
                // the event's flags and the machine's own look at the keyboard must show the key
                // as down.
                keyboard.press(step.code);
                passed = machine_->on_event_tap(event_for(step.code, true));
                break;
            case Op::Release:
                keyboard.release(step.code);
                passed = machine_->on_event_tap(event_for(step.code, false));
                break;
            case Op::Repeat:
                // Sends a second key down while the key is still held. A swallowed key must have
                // its repeats swallowed too, without another message.
                passed = machine_->on_event_tap(event_for(step.code, true));
                break;
            case Op::ReleaseUnseen:
                keyboard.release(step.code);
                break;
            case Op::Synthetic: {
                // Built by hand because it needs the marker, and without a press on the simulated
                // keyboard. In its scenario Control is held for "ControlLeft+KeyV", so an ordinary
                // V would complete the shortcut; the marked one must pass and send nothing.
                platform::TapEvent e{platform::TapEventType::KeyDown, step.code, 0x100000,
                                     kOwnEventMarker};
                passed = machine_->on_event_tap(e);
                break;
            }
            case Op::ArmEscape:
                // The result must test false, or the scenario ends here, as the rows after it rely
                // on the action being armed.
                ASSERT_FALSE(
                    set_escape_action_mode(*shared_.controls, *sim_.clock, "dismiss_fallback", 7));
                break;
            case Op::AdvanceMs:
                // Moves the clock that the Escape deadline is measured on. After 30,000 ms Escape
                // still fires; one more millisecond and it passes to the application.
                sim_.clock->advance(std::chrono::milliseconds(step.code));
                break;
            case Op::CaptureOn:
                // Only sets the flag, so this row expects no message. The effect comes with the
                // next key: an A pressed while Fn is held ends the binding with "flow up 65" and
                // passes.
                shared_.controls->shortcut_capture_active.store(true);
                break;
            case Op::Resync:
                // A held key is dropped after three passes that find it physically up. Three rows
                // of one pass and a single row of three must therefore end in the same messages,
                // "flow up 0" and "flow released 0".
                machine_->resync_key_state(step.code);
                break;
            case Op::WallBack:
                // Takes 3,600,000 ms, one hour, off the wall clock alone. An armed Escape must not
                // notice.
                sim_.clock->set_unix_ms(sim_.clock->unix_ms() - 3'600'000);
                break;
            case Op::EscapeOff:
                ASSERT_FALSE(set_escape_action_mode(*shared_.controls, *sim_.clock, "off", 0));
                break;
        }
        if (passed) {
            EXPECT_EQ(*passed, step.pass);
        }
        // Checked after every row, also those without an event, so a message that comes too early
        // or too late fails at the row where it appears.
        EXPECT_EQ(drain(), step.messages);
    }
}

// Each scenario is a name, the two shortcuts and its rows, and the name becomes part of the test's
// name, so it must be unique and made of letters and digits. Rows in one scenario build on each
// other: in the stale-key case Control is released unseen, so pressing Meta does not complete the
// chord but gives "true released 91", and only a new press of Control gives "true down 162".
INSTANTIATE_TEST_SUITE_P(
    Table, KeyMachine,
    ::testing::Values(
        Scenario{"FnAlone",
                 "Fn",
                 "ControlLeft+MetaLeft",
                 {{Op::Press, kFn, false, {"flow down 256"}},
                  {Op::Release, kFn, false, {"flow up 256", "flow released 256"}}}},
        Scenario{"ModifierChordPassesEverything",
                 "Fn",
                 "ControlLeft+MetaLeft",
                 {{Op::Press, kCtrlL, true, {}},
                  {Op::Press, kMetaL, true, {"true down 91"}},
                  {Op::Release, kMetaL, true, {"true up 91"}},
                  {Op::Release, kCtrlL, true, {"true released 162"}}}},
        Scenario{"ChordWithAnOrdinaryKey",
                 "Fn",
                 "ControlLeft+KeyK",
                 {{Op::Press, kCtrlL, true, {"blocked"}},
                  {Op::Press, kKeyK, false, {"true down 75"}},
                  {Op::Repeat, kKeyK, false, {}},
                  {Op::Release, kKeyK, false, {"true up 75"}},
                  {Op::Release, kCtrlL, true, {"true released 162"}},
                  // Without Control: passes, and its release still says released.
                  {Op::Press, kKeyK, true, {}},
                  {Op::Release, kKeyK, true, {"true released 75"}}}},
        Scenario{"AnotherKeyCancelsAnFnBinding",
                 "Fn",
                 "ControlLeft+MetaLeft",
                 {{Op::Press, kFn, false, {"flow down 256"}},
                  {Op::Press, kDelete, true, {"flow chord 46"}},
                  {Op::Release, kDelete, true, {}},
                  {Op::Release, kFn, true, {}},
                  // A key without an id cancels too, with vk 0.
                  {Op::Press, kFn, false, {"flow down 256"}},
                  {Op::Press, kUnknown, true, {"flow chord 0"}}}},
        Scenario{"FnWithAForeignModifierIsLeftAlone",
                 "Fn",
                 "ControlLeft+MetaLeft",
                 {{Op::Press, kShiftL, true, {}},
                  {Op::Press, kFn, true, {}},
                  {Op::Release, kFn, true, {}},
                  {Op::Release, kShiftL, true, {}}}},
        Scenario{"EscapeActionFiresUntilItsDeadline",
                 "Fn",
                 "ControlLeft+MetaLeft",
                 {{Op::Press, kEscape, true, {}},  // not armed: passes
                  {Op::Release, kEscape, true, {}},
                  {Op::ArmEscape},
                  {Op::WallBack},  // changes nothing: the deadline is monotonic
                  {Op::Press, kEscape, false, {"escape 2 7"}},
                  {Op::Repeat, kEscape, false, {}},
                  {Op::Release, kEscape, false, {}},
                  {Op::AdvanceMs, 30'000},
                  {Op::Press, kEscape, false, {"escape 2 7"}},  // at the deadline: still armed
                  {Op::Release, kEscape, false, {}},
                  {Op::AdvanceMs, 1},
                  {Op::Press, kEscape, true, {}},  // after it: disarmed, passes
                  {Op::Release, kEscape, true, {}}}},
        Scenario{"CaptureModeEndsBindingsAndTakesFn",
                 "Fn",
                 "ControlLeft+MetaLeft",
                 {{Op::Press, kFn, false, {"flow down 256"}},
                  {Op::CaptureOn},
                  {Op::Press, kKeyA, true, {"flow up 65"}},
                  {Op::Release, kKeyA, true, {}},
                  {Op::Release, kFn, false, {}},
                  {Op::Press, kFn, false, {"captured Fn 256"}},
                  // Capture ended with it: Fn is a binding again.
                  {Op::Release, kFn, true, {}},
                  {Op::Press, kFn, false, {"flow down 256"}}}},
        Scenario{"ModifierOfABindingWithAWithheldKeyProbes",
                 "Fn",
                 "ControlLeft+KeyK",
                 {{Op::Press, kCtrlL, true, {"blocked"}},
                  {Op::Release, kCtrlL, true, {"true released 162"}},
                  {Op::Press, kFn, false, {"flow down 256"}}}},
        Scenario{"OwnSyntheticKeysPassUntouched",
                 "Fn",
                 "ControlLeft+KeyV",
                 {{Op::Press, kCtrlL, true, {"blocked"}},
                  {Op::Synthetic, kKeyV, true, {}},
                  {Op::Release, kCtrlL, true, {"true released 162"}}}},
        Scenario{"LostReleaseIsDroppedAfterThreeMisses",
                 "Fn",
                 "ControlLeft+MetaLeft",
                 {{Op::Press, kFn, false, {"flow down 256"}},
                  {Op::ReleaseUnseen, kFn},
                  {Op::Resync, 1, true, {}},
                  {Op::Resync, 1, true, {}},
                  {Op::Resync, 1, true, {"flow up 0", "flow released 0"}},
                  // After a disabled tap: three passes at once.
                  {Op::Press, kFn, false, {"flow down 256"}},
                  {Op::ReleaseUnseen, kFn},
                  {Op::Resync, 3, true, {"flow up 0", "flow released 0"}}}},
        Scenario{"AStaleKeyIsDroppedByTheNextPress",
                 "Fn",
                 "ControlLeft+MetaLeft",
                 {{Op::Press, kCtrlL, true, {}},
                  {Op::ReleaseUnseen, kCtrlL},
                  // Control is no longer down: dropped, leaving the binding empty.
                  {Op::Press, kMetaL, true, {"true released 91"}},
                  {Op::Press, kCtrlL, true, {"true down 162"}},
                  {Op::Release, kMetaL, true, {"true up 91"}},
                  {Op::Release, kCtrlL, true, {"true released 162"}}}},
        Scenario{"EscapeTurnedOffReachesTheApplication",
                 "Fn",
                 "ControlLeft+MetaLeft",
                 {{Op::ArmEscape},
                  {Op::EscapeOff},
                  {Op::Press, kEscape, true, {}},
                  {Op::Release, kEscape, true, {}}}},
        Scenario{"AnUnarmedEscapeCancelsAnFnBinding",
                 "Fn",
                 "ControlLeft+MetaLeft",
                 {{Op::Press, kFn, false, {"flow down 256"}},
                  {Op::Press, kEscape, true, {"flow chord 27"}},
                  {Op::Release, kEscape, true, {}},
                  {Op::Release, kFn, true, {}}}},
        Scenario{"CaptureModeResetsBindingsOnAKeyWithoutId",
                 "Fn",
                 "ControlLeft+MetaLeft",
                 {{Op::Press, kCtrlL, true, {}},
                  {Op::Press, kMetaL, true, {"true down 91"}},
                  {Op::CaptureOn},
                  {Op::Press, kUnknown, true, {"true up 0"}},
                  {Op::Release, kUnknown, true, {}},
                  // Reset: the releases find nothing held.
                  {Op::Release, kMetaL, true, {}},
                  {Op::Release, kCtrlL, true, {}}}},
        Scenario{"ABindingThatDidNotParseNeverFires",
                 "KeyA",
                 "",
                 {{Op::Press, kKeyA, true, {}},
                  {Op::Release, kKeyA, true, {}},
                  {Op::Press, kFn, true, {}}}}),
    [](const auto& info) { return info.param.name; });

}  // namespace
