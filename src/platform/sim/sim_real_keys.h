#pragma once
// The keys of the person's real keyboard as the simulated Mac's keyboard
// knows them. A desktop shell names a real key by its X keysym (the symbol
// of its first level: a letter is its lower-case keysym); the simulated Mac
// takes macOS key codes (the positions of an ANSI keyboard). A real keyboard
// has no Fn that reaches the system, so one of its keys stands for Fn.
//
// mac_key_code_for_keysym is a pure function (any thread); a RealKeyboard is
// used from one thread, the shell's.

#include <cstdint>
#include <memory>
#include <optional>
#include <set>

#include "platform/sim/sim_keyboard_tap.h"

namespace quillmorne::platform::sim {

// The real key that stands for Fn (macOS key code 63): Right Control
// (keysym Control_R). The keyboard's other Control key stays Control.
inline constexpr std::uint32_t kFnStandInKeysym = 0xffe4;

// The macOS key code of a real key; nullopt for a key the simulated
// keyboard does not have.
std::optional<std::uint16_t> mac_key_code_for_keysym(std::uint32_t keysym);

// The real keyboard reaching the simulated one: a press of a key that is
// already down is the keyboard's auto-repeat, a release of a key that is not
// down is dropped, and keys without a macOS code are left out.
class RealKeyboard {
  public:
    explicit RealKeyboard(std::shared_ptr<SimKeyboardTap> keyboard)
        : keyboard_(std::move(keyboard)) {}
    void key(std::uint32_t keysym, bool down);

  private:
    std::shared_ptr<SimKeyboardTap> keyboard_;
    std::set<std::uint16_t> down_;
};

}  // namespace quillmorne::platform::sim
