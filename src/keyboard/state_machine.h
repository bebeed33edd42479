#pragma once
// The key state machine inside the event tap: decides per key event whether
// it is swallowed, moves the dictation bindings through "down", "up",
// "released" and "chord", fires the armed Escape action, captures Fn as a new
// shortcut and sends the blocked-shortcut probe.
//
// Threads: the hook thread only (the tap and HID callbacks run on it). It
// never blocks: atomics, small table scans and sends on the unbounded
// channel.

#include <cstdint>
#include <optional>

#include "keyboard/hook_shared.h"
#include "platform/clock.h"
#include "platform/input_synth.h"
#include "platform/keyboard_tap.h"

namespace quillmorne::keyboard {

class KeyStateMachine {
  public:
    KeyStateMachine(HookShared& shared, MessageSender& sender, platform::Clock& clock,
                    platform::InputSynth& input);

    // Whether the tap is installed (the thread state exists); without it the
    // callback passes every event.
    void set_installed(platform::KeyboardTap* tap) { tap_ = tap; }
    bool installed() const { return tap_ != nullptr; }

    // The tap callback: true passes the event, false swallows it.
    bool on_event_tap(const platform::TapEvent& event);
    // One key transition by macOS key code; true: swallow.
    bool handle_key_transition(std::uint16_t code, bool pressed);
    // Drops keys the bindings hold that are no longer physically down (after
    // three misses in a row).
    void resync_key_state(int passes);
    // Teardown and exit: "up" (key id 0) for every active binding, then every
    // binding reset.
    void end_all_bindings();

    // When the tap last saw a press of Fn, or of any other key (uptime ns).
    std::optional<std::uint64_t> tap_fn_pressed_at() const { return tap_fn_pressed_at_; }
    std::optional<std::uint64_t> tap_other_pressed_at() const { return tap_other_pressed_at_; }

    struct Release {
        bool stopped_active = false;
        bool now_empty = false;
        bool was_swallowed = false;
    };
    static Release release_binding_key(StudioBinding& binding, std::size_t index);

  private:
    bool press_key(StudioBinding& binding, std::size_t index, KeyId id, bool is_fn);
    bool release_key(StudioBinding& binding, std::size_t index, KeyId id);
    void send_studio(const StudioBinding& binding, KeyId key_id, std::string_view phase);

    HookShared& shared_;
    HookControls& controls_;
    MessageSender& sender_;
    platform::Clock& clock_;
    platform::InputSynth& input_;
    platform::KeyboardTap* tap_ = nullptr;
    std::optional<std::uint64_t> tap_fn_pressed_at_;
    std::optional<std::uint64_t> tap_other_pressed_at_;
};

}  // namespace quillmorne::keyboard
