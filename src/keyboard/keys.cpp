/*
 * Translates between key names, numeric key ids and macOS key codes, and turns shortcut text such
 * as "ControlLeft+KeyA" into a list of ids with a mask marking the modifiers. The lookups are
 * linear scans of constant tables, so nothing here holds state or needs a lock. The name is the
 * hub: id to code and code to id both pass through it. Parsing resolves each name, then applies
 * the rules for combinations, and text that breaks them is replaced by the stored default. The
 * physical key check takes an id through the same tables and then asks the source that suits that
 * kind of key.
 */
#include "keyboard/keys.h"

#include <array>

#include "keyboard/hook_shared.h"
#include "platform/input_synth.h"
#include "storage/storage.h"

namespace quillmorne::keyboard {
namespace {

// Names and ids are unique across both key tables, which lets an id be turned back into its name.
// Names are literals, so the views handed out stay valid for the whole run.
struct KeyRow {
    std::string_view name;
    std::uint32_t id;
    int code;  // -1: the key has no macOS code
};

// Keys that may form a shortcut on their own.
constexpr std::array<KeyRow, 30> kSingleKeys{{
    {"AltLeft", 164, 58},     {"AltRight", 165, 61},
    {"BrowserBack", 166, -1}, {"BrowserForward", 167, -1},
    {"CapsLock", 20, 57},     {"ContextMenu", 93, -1},
    {"ControlLeft", 162, 59}, {"ControlRight", 163, 62},
    {"F1", 112, 122},         {"F10", 121, 109},
    {"F11", 122, 103},        {"F12", 123, 111},
    {"F2", 113, 120},         {"F3", 114, 99},
    {"F4", 115, 118},         {"F5", 116, 96},
    {"F6", 117, 97},          {"F7", 118, 98},
    {"F8", 119, 100},         {"F9", 120, 101},
    {"Insert", 45, 114},      {"MButton", 4, -1},
    {"Pause", 19, -1},        {"ScrollLock", 145, -1},
    {"ShiftLeft", 160, 56},   {"ShiftRight", 161, 60},
    {"Space", 32, 49},        {"XButton1", 5, -1},
    {"XButton2", 6, -1},      {"Fn", 256, 63},
}};

// Keys that may appear only together with at least one modifier.
constexpr std::array<KeyRow, 66> kChordKeys{{
    {"ArrowDown", 40, 125},
    {"ArrowLeft", 37, 123},
    {"ArrowRight", 39, 124},
    {"ArrowUp", 38, 126},
    {"Backspace", 8, 51},
    {"Delete", 46, 117},
    {"End", 35, 119},
    {"Enter", 13, 36},
    {"Escape", 27, 53},
    {"Home", 36, 115},
    {"Digit0", 48, 29},
    {"Digit1", 49, 18},
    {"Digit2", 50, 19},
    {"Digit3", 51, 20},
    {"Digit4", 52, 21},
    {"Digit5", 53, 23},
    {"Digit6", 54, 22},
    {"Digit7", 55, 26},
    {"Digit8", 56, 28},
    {"Digit9", 57, 25},
    {"KeyA", 65, 0},
    {"KeyB", 66, 11},
    {"KeyC", 67, 8},
    {"KeyD", 68, 2},
    {"KeyE", 69, 14},
    {"KeyF", 70, 3},
    {"KeyG", 71, 5},
    {"KeyH", 72, 4},
    {"KeyI", 73, 34},
    {"KeyJ", 74, 38},
    {"KeyK", 75, 40},
    {"KeyL", 76, 37},
    {"KeyM", 77, 46},
    {"KeyN", 78, 45},
    {"KeyO", 79, 31},
    {"KeyP", 80, 35},
    {"KeyQ", 81, 12},
    {"KeyR", 82, 15},
    {"KeyS", 83, 1},
    {"KeyT", 84, 17},
    {"KeyU", 85, 32},
    {"KeyV", 86, 9},
    {"KeyW", 87, 13},
    {"KeyX", 88, 7},
    {"KeyY", 89, 16},
    {"KeyZ", 90, 6},
    {"MetaLeft", 91, 55},
    {"MetaRight", 92, 54},
    {"Numpad0", 96, 82},
    {"Numpad1", 97, 83},
    {"Numpad2", 98, 84},
    {"Numpad3", 99, 85},
    {"Numpad4", 100, 86},
    {"Numpad5", 101, 87},
    {"Numpad6", 102, 88},
    {"Numpad7", 103, 89},
    {"Numpad8", 104, 91},
    {"Numpad9", 105, 92},
    {"NumpadAdd", 107, 69},
    {"NumpadDecimal", 110, 65},
    {"NumpadDivide", 111, 75},
    {"NumpadMultiply", 106, 67},
    {"NumpadSubtract", 109, 78},
    {"PageDown", 34, 121},
    {"PageUp", 33, 116},
    {"Tab", 9, 48},
}};

// The family flag is the same for the left and right key; the device flag tells the sides apart.
// Fn has no sides and carries one value in both fields.
struct ModifierRow {
    std::string_view name;
    std::uint64_t family_flag;
    std::uint16_t code;
    std::uint64_t device_flag;
};

// The codes here repeat those in the key tables and are the same nine that is_modifier_code
// accepts, so a change to one needs the others changed too.
constexpr std::array<ModifierRow, 9> kModifiers{{
    {"ControlLeft", 0x40000, 59, 0x1},
    {"ControlRight", 0x40000, 62, 0x2000},
    {"ShiftLeft", 0x20000, 56, 0x2},
    {"ShiftRight", 0x20000, 60, 0x4},
    {"AltLeft", 0x80000, 58, 0x20},
    {"AltRight", 0x80000, 61, 0x40},
    {"MetaLeft", 0x100000, 55, 0x8},
    {"MetaRight", 0x100000, 54, 0x10},
    {"Fn", 0x800000, 63, 0x800000},
}};

const KeyRow* find_row(std::string_view name) {
    for (const auto& row : kSingleKeys)
        if (row.name == name) return &row;
    for (const auto& row : kChordKeys)
        if (row.name == name) return &row;
    return nullptr;
}

const ModifierRow* find_modifier(std::string_view name) {
    for (const auto& row : kModifiers)
        if (row.name == name) return &row;
    return nullptr;
}

// The parse proper; nullopt when the text is invalid.
std::optional<ParsedShortcut> parse_exact(std::string_view text) {
    ParsedShortcut parsed;
    parsed.text = std::string(text);
    // Empty text is valid and yields no keys, which makes a binding that never fires; it does not
    // lead to the fallback.
    if (text.empty()) return parsed;

    std::vector<std::string_view> names;
    std::size_t start = 0;
    while (true) {
        auto plus = text.find('+', start);
        // A leading, trailing or doubled plus leaves an empty name: "ControlLeft+" gives
        // "ControlLeft" and "", and the loop below rejects the second.
        names.push_back(
            text.substr(start, plus == std::string_view::npos ? text.npos : plus - start));
        if (plus == std::string_view::npos) break;
        start = plus + 1;
        // Stops splitting overlong text early. The last name leaves the loop before reaching this
        // test, so the count is tested again after it.
        if (names.size() > kMaxShortcutKeys) return std::nullopt;
    }
    if (names.empty() || names.size() > kMaxShortcutKeys) return std::nullopt;

    std::vector<ModifierFamily> families_seen;
    std::size_t plain_keys = 0;
    bool has_mouse_button = false;
    for (std::size_t i = 0; i < names.size(); ++i) {
        const auto name = names[i];
        if (name.empty()) return std::nullopt;
        auto id = key_id_for_name(name);
        if (!id) return std::nullopt;
        for (auto earlier : parsed.keys)
            if (earlier == *id) return std::nullopt;
        auto family = modifier_family(name);
        if (family) {
            // Two keys of one family cannot be combined: ControlLeft+ControlRight is invalid,
            // ControlLeft+ShiftLeft is not.
            for (auto seen : families_seen)
                if (seen == *family) return std::nullopt;
            families_seen.push_back(*family);
            // Bit i belongs to keys[i], because each earlier name has added exactly one key.
            // ControlLeft+KeyA gives keys {162, 65} and mask 1; KeyA+ControlLeft gives mask 2. The
            // shift needs kMaxShortcutKeys to be at most 64.
            parsed.modifier_mask |= std::uint64_t{1} << i;
        } else {
            ++plain_keys;
        }
        if (name == "MButton" || name == "XButton1" || name == "XButton2") has_mouse_button = true;
        parsed.keys.push_back(*id);
    }
    // A lone key must be in the single-key table, so KeyA or MetaLeft alone is invalid. With
    // several keys at most one may be a non-modifier, which guarantees a modifier among them.
    // CapsLock has no family and counts as plain: ControlLeft+CapsLock passes, CapsLock+KeyA does
    // not.
    if (parsed.keys.size() == 1) {
        if (!is_single_key(names.front())) return std::nullopt;
    } else if (has_mouse_button || plain_keys > 1) {
        return std::nullopt;
    }
    return parsed;
}

}  // namespace

// Code 57 is Caps Lock, which lies inside the modifier range but is handled as an ordinary key.
bool is_modifier_code(std::uint16_t code) { return code >= 54 && code <= 63 && code != 57; }

std::optional<ModifierFlags> modifier_flags_for_code(std::uint16_t code) {
    for (const auto& mod : kModifiers)
        if (mod.code == code) return ModifierFlags{mod.family_flag, mod.device_flag};
    return std::nullopt;
}

bool is_key_physically_down(KeyId id, platform::InputSynth& input, const HookControls& controls) {
    auto name = key_name_for_id(id);
    if (!name) return false;
    auto code = key_code_for_name(*name);
    if (!code) return false;
    // The HID monitor supplies this value; while it is not running, Caps Lock reads as up.
    if (*code == 57) return controls.hid_caps_lock_down.load();
    if (auto mod = modifier_flags_for_code(*code)) {
        const auto flags = input.hid_flags_state();
        // The family bit alone would also be set by the key on the other side. With just the right
        // Control down the flags hold 0x40000 and 0x2000, so ControlLeft, which needs 0x1, reads
        // as up.
        return (flags & mod->family) != 0 && (flags & mod->device) != 0;
    }
    return input.hid_key_state(*code);
}

std::optional<KeyId> key_id_for_name(std::string_view name) {
    if (const auto* row = find_row(name)) return row->id;
    return std::nullopt;
}

std::optional<std::string_view> key_name_for_id(KeyId id) {
    for (const auto& row : kSingleKeys)
        if (row.id == id) return row.name;
    for (const auto& row : kChordKeys)
        if (row.id == id) return row.name;
    return std::nullopt;
}

bool is_single_key(std::string_view name) {
    for (const auto& row : kSingleKeys)
        if (row.name == name) return true;
    return false;
}

std::optional<std::uint16_t> key_code_for_name(std::string_view name) {
    if (const auto* mod = find_modifier(name)) return mod->code;
    const auto* row = find_row(name);
    // The -1 rows must leave here, since the cast below would turn them into 65535.
    if (!row || row->code < 0) return std::nullopt;
    return static_cast<std::uint16_t>(row->code);
}

std::optional<KeyForCode> key_for_code(std::uint16_t code) {
    std::optional<std::string_view> name;
    if (is_modifier_code(code)) {
        for (const auto& mod : kModifiers)
            if (mod.code == code) name = mod.name;
    } else {
        // The code is widened to int for the comparison, so even 65535 does not match a row marked
        // -1.
        for (const auto& row : kSingleKeys)
            if (!name && row.code == code && !find_modifier(row.name)) name = row.name;
        for (const auto& row : kChordKeys)
            if (!name && row.code == code && !find_modifier(row.name)) name = row.name;
    }
    if (!name) return std::nullopt;
    auto id = key_id_for_name(*name);
    if (!id) return std::nullopt;
    return KeyForCode{*name, *id};
}

std::optional<ModifierFamily> modifier_family(std::string_view name) {
    if (name == "Fn") return ModifierFamily::Fn;
    // Matching by prefix covers both sides of a family. The parser asks only after the name was
    // found in the key tables, so an unknown name with such a prefix does not get this far.
    if (name.starts_with("Alt")) return ModifierFamily::Alt;
    if (name.starts_with("Control")) return ModifierFamily::Control;
    if (name.starts_with("Shift")) return ModifierFamily::Shift;
    if (name.starts_with("Meta")) return ModifierFamily::Meta;
    return std::nullopt;
}

ParsedShortcut parse_shortcut(std::string_view text) {
    if (auto parsed = parse_exact(text)) return std::move(*parsed);
    return fallback_shortcut();
}

ParsedShortcut fallback_shortcut() {
    // The same default the settings store uses, so both stay equal.
    auto text = storage::shortcut_setting_default("shortcutPTT");
    if (text && !text->empty()) {
        // Calls parse_exact rather than parse_shortcut, which would come back here without end if
        // the default itself were invalid. In that case, or with no default, the result is an
        // empty shortcut.
        if (auto parsed = parse_exact(*text)) return std::move(*parsed);
    }
    return ParsedShortcut{};
}

}  // namespace quillmorne::keyboard
