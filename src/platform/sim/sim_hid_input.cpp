/*
 * Passes each HID call straight to the shared SimKeyboardTap, which keeps the callback and the
 * Caps Lock state, so the pointer must be non-null.
 */
#include "platform/sim/sim_hid_input.h"

namespace quillmorne::platform::sim {

SimHidInput::SimHidInput(std::shared_ptr<SimKeyboardTap> keyboard)
    : keyboard_(std::move(keyboard)) {}

bool SimHidInput::open(std::function<void(const HidValue&)> on_value) {
    return keyboard_->open_hid(std::move(on_value));
}

void SimHidInput::close() { keyboard_->close_hid(); }

HidInput::LockResult SimHidInput::clear_caps_lock() { return keyboard_->clear_caps_lock(); }

}  // namespace quillmorne::platform::sim
