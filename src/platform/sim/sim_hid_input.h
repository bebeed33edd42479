#pragma once
// The simulated HID monitor: the keyboard of SimKeyboardTap seen from the
// HID manager (Fn on page 0xFF usage 3, keys on page 7). Whether it can be
// opened is scripted there ("keys.set_hid").
//
// Threads: as HidInput.

#include <memory>

#include "platform/hid_input.h"
#include "platform/sim/sim_keyboard_tap.h"

namespace quillmorne::platform::sim {

class SimHidInput : public HidInput {
  public:
    explicit SimHidInput(std::shared_ptr<SimKeyboardTap> keyboard);
    bool open(std::function<void(const HidValue&)> on_value) override;
    void close() override;
    LockResult clear_caps_lock() override;

  private:
    std::shared_ptr<SimKeyboardTap> keyboard_;
};

}  // namespace quillmorne::platform::sim
