#pragma once
// Synthetic input events posted at the HID event tap.
//
// Threads: any thread.

#include <cstdint>
#include <limits>
#include <optional>
#include <string>

namespace quillmorne::platform {

// An NSEvent of the system-defined kind, as otherEventWithType: takes it.
struct SystemDefinedEvent {
    std::int64_t type = 14;
    double x = 0, y = 0;
    std::uint64_t modifier_flags = 0;
    double timestamp = 0;
    std::int64_t window_number = 0;
    std::int16_t subtype = 0;
    std::int64_t data1 = 0;
    std::int64_t data2 = 0;
};

// A Quartz keyboard event as the program posts it itself; user_data goes
// into kCGEventSourceUserData, where the keyboard hook finds its own marker.
struct KeyEvent {
    std::uint16_t key_code = 0;
    bool down = true;
    std::uint64_t flags = 0;
    // Events of one source made with the private source state; false: no source.
    bool private_source = false;
    std::int64_t user_data = 0;  // kCGEventSourceUserData
};

inline constexpr std::uint64_t kEventFlagCommand = 0x100000;

// The user_data that marks a key event the program posted itself: text
// insertion stamps its Command-V with it and the keyboard hook lets such
// events pass untouched. One value for both, so they cannot drift apart.
inline constexpr std::int64_t kOwnEventMarker = 0x51554C4C4D4F524E;  // "QULLMORN"

class InputSynth {
  public:
    virtual ~InputSynth() = default;
    // Seconds since the person's last input event of any kind
    // (CGEventSourceSecondsSinceLastEventType, combined session state, any
    // input event type). Any double; NaN when the system cannot tell.
    virtual double seconds_since_last_input() { return std::numeric_limits<double>::quiet_NaN(); }
    virtual bool event_class_present() = 0;  // NSEvent
    // Makes the event, turns it into a Quartz event and posts it at the HID
    // tap. False when the event could not be made (nothing posted).
    virtual bool post_system_defined(const SystemDefinedEvent& event) = 0;

    // ---- keyboard hook: the HID system's key state, own key events ----
    // CGEventSourceFlagsState of the HID system state source.
    virtual std::uint64_t hid_flags_state() = 0;
    // CGEventSourceKeyState of the HID system state source for a key code.
    virtual bool hid_key_state(std::uint16_t keycode) = 0;
    // Makes a keyboard event and posts it at the HID tap; false when the
    // event could not be made (nothing posted).
    virtual bool post_key_event(const KeyEvent& event) = 0;

    // ---- text insertion: the keyboard layout ----
    // Whether the current keyboard layout (or, failing that, the current
    // ASCII-capable one) has Unicode key layout data.
    virtual bool keyboard_layout_available() = 0;
    // UCKeyTranslate of one key code under that layout (display action, no
    // dead keys, the given modifier key state); nullopt when it fails.
    virtual std::optional<std::u16string> translate_key(std::uint16_t key_code,
                                                        std::uint32_t modifier_key_state) = 0;
};

}  // namespace quillmorne::platform
