#pragma once
// A Quartz event tap on the keyboard events of the whole login session, and
// the run loop of the thread that owns it.
//
// Threads: one thread owns the tap: it creates it, runs the run loop slices
// (inside which the tap callback and the HID callbacks of the same thread
// run) and destroys it. list_taps may be called from any thread.

#include <chrono>
#include <cstdint>
#include <functional>
#include <stop_token>
#include <vector>

namespace quillmorne::platform {

enum class TapEventType {
    KeyDown,
    KeyUp,
    FlagsChanged,
    DisabledByTimeout,    // kCGEventTapDisabledByTimeout
    DisabledByUserInput,  // kCGEventTapDisabledByUserInput
    Other,
};

struct TapEvent {
    TapEventType type = TapEventType::Other;
    std::uint16_t keycode = 0;   // kCGKeyboardEventKeycode
    std::uint64_t flags = 0;     // the event's CGEventFlags
    std::int64_t user_data = 0;  // kCGEventSourceUserData (field 42)
};

// The callback's answer: true passes the event on, false swallows it.
using TapCallback = std::function<bool(const TapEvent&)>;

// One entry of CGGetEventTapList.
struct EventTapInfo {
    bool enabled = false;
    bool listen_only = false;
    std::int32_t tapping_pid = 0;
    std::uint64_t events_of_interest = 0;  // mask of 1 << CGEventType
};

class KeyboardTap {
  public:
    // CGEventType bits of the keyboard events (key down, key up, flags changed).
    static constexpr std::uint64_t kKeyboardEventsMask = 0x1C00;
    static constexpr std::uint64_t kFlagsChangedMask = 0x1000;

    virtual ~KeyboardTap() = default;
    // Creates the tap at the session location, inserted at the head, as an
    // active filter for kKeyboardEventsMask, with its run-loop source added to
    // the calling thread's run loop. False when the system refuses (no
    // Accessibility access); nothing is left behind then.
    virtual bool create(TapCallback callback) = 0;
    // CGEventTapEnable(tap, true); CGEventTapIsEnabled.
    virtual void enable() = 0;
    virtual bool is_enabled() = 0;
    // Disables the tap, invalidates its port, releases source and tap.
    virtual void destroy() = 0;
    // Runs the calling thread's run loop in the default mode for the duration;
    // returns early when `stop` fires.
    virtual void run_loop_slice(std::chrono::nanoseconds duration, std::stop_token stop) = 0;
    // CGGetEventTapList with room for `max` entries; empty when the call fails.
    virtual std::vector<EventTapInfo> list_taps(std::size_t max) = 0;
};

}  // namespace quillmorne::platform
