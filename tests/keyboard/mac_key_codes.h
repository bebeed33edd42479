#pragma once
// macOS key codes the keyboard tests press.

#include <cstdint>

namespace quillmorne::keyboard::mac {

inline constexpr std::uint16_t kKeyA = 0, kKeyV = 9, kKeyK = 40, kEscape = 53, kMetaL = 55,
                               kShiftL = 56, kCapsLock = 57, kCtrlL = 59, kFn = 63, kDelete = 117,
                               kArrowDown = 125;
// A code of no key table.
inline constexpr std::uint16_t kUnknown = 110;

}  // namespace quillmorne::keyboard::mac
