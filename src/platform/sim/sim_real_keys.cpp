#include "platform/sim/sim_real_keys.h"

#include <array>
#include <utility>

namespace quillmorne::platform::sim {
namespace {

// macOS key codes of the letters a..z and the digits 0..9.
constexpr std::array<std::uint16_t, 26> kLetters{0,  11, 8,  2,  14, 3, 5,  4,  34, 38, 40, 37, 46,
                                                 45, 31, 35, 12, 15, 1, 17, 32, 9,  13, 7,  16, 6};
constexpr std::array<std::uint16_t, 10> kDigits{29, 18, 19, 20, 21, 23, 22, 26, 28, 25};
constexpr std::array<std::uint16_t, 12> kFunctionKeys{122, 120, 99,  118, 96,  97,
                                                      98,  100, 101, 109, 103, 111};
constexpr std::array<std::uint16_t, 10> kKeypadDigits{82, 83, 84, 85, 86, 87, 88, 89, 91, 92};

constexpr std::array<std::pair<std::uint32_t, std::uint16_t>, 48> kOthers{{
    {0x0020, 49},   // space
    {0x0027, 39},   // apostrophe
    {0x002c, 43},   // comma
    {0x002d, 27},   // minus
    {0x002e, 47},   // period
    {0x002f, 44},   // slash
    {0x003b, 41},   // semicolon
    {0x003d, 24},   // equal
    {0x005b, 33},   // bracketleft
    {0x005c, 42},   // backslash
    {0x005d, 30},   // bracketright
    {0x0060, 50},   // grave
    {0xff08, 51},   // BackSpace: Delete
    {0xff09, 48},   // Tab
    {0xff0d, 36},   // Return
    {0xff1b, 53},   // Escape
    {0xffff, 117},  // Delete: Forward Delete
    {0xff50, 115},  // Home
    {0xff51, 123},  // Left
    {0xff52, 126},  // Up
    {0xff53, 124},  // Right
    {0xff54, 125},  // Down
    {0xff55, 116},  // Page_Up
    {0xff56, 121},  // Page_Down
    {0xff57, 119},  // End
    {0xff63, 114},  // Insert: Help
    {0xff8d, 76},   // KP_Enter
    {0xffaa, 67},   // KP_Multiply
    {0xffab, 69},   // KP_Add
    {0xffad, 78},   // KP_Subtract
    {0xffae, 65},   // KP_Decimal
    {0xffaf, 75},   // KP_Divide
    {0xffbd, 81},   // KP_Equal
    {0xff7f, 71},   // Num_Lock: Clear
    {0xffca, 105},  // F13
    {0xffcb, 107},  // F14
    {0xffcc, 113},  // F15
    {0xffe1, 56},   // Shift_L
    {0xffe2, 60},   // Shift_R
    {0xffe3, 59},   // Control_L
    {0xffe5, 57},   // Caps_Lock
    {0xffe7, 55},   // Meta_L: Command
    {0xffe8, 54},   // Meta_R: Command
    {0xffe9, 58},   // Alt_L: Option
    {0xffea, 61},   // Alt_R: Option
    {0xfe03, 61},   // ISO_Level3_Shift (AltGr): right Option
    {0xffeb, 55},   // Super_L: Command
    {0xffec, 54},   // Super_R: Command
}};

}  // namespace

std::optional<std::uint16_t> mac_key_code_for_keysym(std::uint32_t keysym) {
    if (keysym == kFnStandInKeysym) return 63;
    if (keysym >= 'a' && keysym <= 'z') return kLetters[keysym - 'a'];
    if (keysym >= 'A' && keysym <= 'Z') return kLetters[keysym - 'A'];
    if (keysym >= '0' && keysym <= '9') return kDigits[keysym - '0'];
    if (keysym >= 0xffbe && keysym <= 0xffc9) return kFunctionKeys[keysym - 0xffbe];
    if (keysym >= 0xffb0 && keysym <= 0xffb9) return kKeypadDigits[keysym - 0xffb0];
    for (const auto& [sym, code] : kOthers)
        if (sym == keysym) return code;
    return std::nullopt;
}

void RealKeyboard::key(std::uint32_t keysym, bool down) {
    const auto code = mac_key_code_for_keysym(keysym);
    if (!code) return;
    const bool held = down_.count(*code) > 0;
    if (down) {
        if (held) {
            // Modifiers (54 .. 63 but Caps Lock) do not repeat on a Mac.
            const bool modifier = *code >= 54 && *code <= 63 && *code != 57;
            if (!modifier) keyboard_->repeat(*code);
        } else {
            down_.insert(*code);
            keyboard_->press(*code);
        }
    } else if (held) {
        down_.erase(*code);
        keyboard_->release(*code);
    }
}

}  // namespace quillmorne::platform::sim
