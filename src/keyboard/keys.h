#pragma once
// Key names, key ids and macOS key codes of the dictation shortcuts, and the
// parser of shortcut texts such as "ControlLeft+MetaLeft". Pure data and
// functions without state; callable from any thread.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillmorne::platform {
class InputSynth;
}

namespace quillmorne::keyboard {

struct HookControls;  // keyboard/hook_shared.h

// The number that names a key: the id of the key tables, what bindings
// store and what the pages receive as "vk". Fn is 256.
using KeyId = std::uint32_t;

enum class ModifierFamily { Fn, Alt, Control, Shift, Meta };

// A parsed shortcut: key ids in the order of the names in the text, and bit i
// of modifier_mask set when key i is a modifier.
struct ParsedShortcut {
    std::string text;
    std::vector<KeyId> keys;
    std::uint64_t modifier_mask = 0;
};

inline constexpr std::size_t kMaxShortcutKeys = 63;

// Names match byte for byte (case-sensitive, no trimming). Single-key table
// first, then the chord-key table.
std::optional<KeyId> key_id_for_name(std::string_view name);
std::optional<std::string_view> key_name_for_id(KeyId id);
// Whether the name may form a shortcut on its own.
bool is_single_key(std::string_view name);
std::optional<std::uint16_t> key_code_for_name(std::string_view name);

struct KeyForCode {
    std::string_view name;
    KeyId id = 0;
};
// The direction the hook uses: macOS key code to key.
std::optional<KeyForCode> key_for_code(std::uint16_t code);
std::optional<ModifierFamily> modifier_family(std::string_view name);

// The modifier key codes 54 .. 63 without 57 (Caps Lock counts as an
// ordinary key).
bool is_modifier_code(std::uint16_t code);
// A modifier's family flag and the device flag that tells left from right;
// a modifier counts as held in a flags word when both are set.
struct ModifierFlags {
    std::uint64_t family = 0;
    std::uint64_t device = 0;
};
std::optional<ModifierFlags> modifier_flags_for_code(std::uint16_t code);

// Whether the key is held now: Caps Lock as the hook's HID monitor last saw
// it, modifiers from the HID system's flags, other keys from its key state.
// Keys without a name or a macOS code are never down.
bool is_key_physically_down(KeyId id, platform::InputSynth& input, const HookControls& controls);

// Never fails: an invalid text gives fallback_shortcut(); the empty text gives
// the empty shortcut (which never fires). Callers that must know whether their
// own text was accepted compare the returned text with it.
ParsedShortcut parse_shortcut(std::string_view text);
// The parse of the built-in default of "shortcutPTT" ("ControlRight").
ParsedShortcut fallback_shortcut();

}  // namespace quillmorne::keyboard
