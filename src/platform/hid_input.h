#pragma once
// Raw keyboard input from the HID manager, and the HID system's modifier lock
// state. Whether the process may listen (Input Monitoring) is Privacy's.
//
// Threads: open and close on the thread whose run loop the monitor is
// scheduled on (the keyboard tap's run loop); the value callback runs there,
// inside KeyboardTap::run_loop_slice.

#include <cstdint>
#include <functional>

namespace quillmorne::platform {

struct HidValue {
    std::uint32_t usage_page = 0;
    std::uint32_t usage = 0;
    std::int64_t value = 0;  // integer value; non-zero means pressed
};

class HidInput {
  public:
    enum class LockResult { NoService, Failed, Done };

    virtual ~HidInput() = default;
    // An IOHIDManager matching keyboards (generic desktop page 1, usage 6)
    // with the input-value callback, scheduled on the calling thread's run
    // loop and opened. False when it cannot be opened (nothing stays scheduled).
    virtual bool open(std::function<void(const HidValue&)> on_value) = 0;
    // Unschedules, closes and releases an open monitor; nothing otherwise.
    virtual void close() = 0;
    // IOHIDSetModifierLockState(Caps Lock, false) through the IOHIDSystem
    // service: NoService when it cannot be found or opened.
    virtual LockResult clear_caps_lock() = 0;
};

}  // namespace quillmorne::platform
