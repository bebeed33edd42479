// The store's key rules and the built-in defaults of the shortcut settings:
// pure functions without state.

#include <algorithm>
#include <array>
#include <utility>

#include "storage/storage.h"
#include "util/sha256.h"
#include "util/text.h"

namespace quillmorne::storage {
namespace {

constexpr std::array<std::string_view, 13> kDeviceSettingKeys = {
    "selectedMic",
    "overlayWidth",
    "protectClipboard",
    "overlayWaveTheme",
    "logRetentionDays",
    "autoLaunchEnabled",
    "readySoundEnabled",
    "micNoiseSuppression",
    "overlayShowDuration",
    "autoLaunchInitialized",
    "automaticMicSelection",
    "transcriptionTransport",
    "muteSystemAudioWhileRecording",
};

// Stored as JSON texts so that the store's default rows and the keyboard's
// fallbacks are built from the very same text.
constexpr std::array<std::pair<std::string_view, std::string_view>, 6> kShortcutDefaults = {{
    {"automaticMicSelection", "false"},
    {"selectedMic", "\"\""},
    {"shortcutHandsFree", "\"AltRight\""},
    {"shortcutPTT", "\"ControlRight\""},
    {"studio.shortcut.flow", "\"Fn\""},
    {"studio.shortcut.true", "\"ControlLeft+MetaLeft\""},
}};

constexpr std::size_t kScopeLength = 21;  // "user:" + 16 hex digits

}  // namespace

std::optional<std::string> account_scope_for(std::string_view subject) {
    const std::string trimmed = util::trim_unicode_whitespace(subject);
    if (trimmed.empty()) return std::nullopt;
    return ("user:" + util::sha256_hex(trimmed)).substr(0, kScopeLength);
}

bool is_legacy_setting_key(std::string_view key) {
    return key == "serverBaseUrl" || key == "backendBaseUrl" || key.starts_with("cloudAi.") ||
           key.starts_with("cloudAsr.") || key.starts_with("localAsr.");
}

bool is_legacy_setting_reference(std::string_view key) {
    if (is_legacy_setting_key(key)) return true;
    // The claim moves legacy rows into the account like any plain key:
    // "user:" + 16 hex digits + ":" + the key names the same setting.
    if (key.size() <= kScopeLength + 1 || !key.starts_with("user:") || key[kScopeLength] != ':')
        return false;
    const std::string_view digits = key.substr(5, kScopeLength - 5);
    if (digits.find_first_not_of("0123456789abcdef") != std::string_view::npos) return false;
    return is_legacy_setting_key(key.substr(kScopeLength + 1));
}

bool is_device_setting_key(std::string_view key) {
    return std::find(kDeviceSettingKeys.begin(), kDeviceSettingKeys.end(), key) !=
           kDeviceSettingKeys.end();
}

std::optional<std::string_view> shortcut_setting_default_json(std::string_view key) {
    for (const auto& [name, json] : kShortcutDefaults) {
        if (name == key) return json;
    }
    return std::nullopt;
}

std::optional<std::string> shortcut_setting_default(std::string_view key) {
    const auto json = shortcut_setting_default_json(key);
    if (!json) return std::nullopt;
    auto value = util::parse_strict(*json);
    if (!value || !value->is_string()) return std::nullopt;
    return value->get<std::string>();
}

}  // namespace quillmorne::storage
