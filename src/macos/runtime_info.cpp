#include "macos/runtime_info.h"

#include "util/text.h"

namespace quillmorne::macos {

RuntimeInfo::RuntimeInfo(const platform::Ports& ports)
    : system_info_(ports.system_info),
      machine_(ports.machine_info),
      workspace_(ports.workspace),
      accessibility_(ports.accessibility) {}

UiLanguage RuntimeInfo::preferred_ui_language() {
    auto languages = system_info_->preferred_languages();
    if (languages.empty()) return UiLanguage::English;
    std::string code = util::ascii_lower(util::trim_unicode_whitespace(languages.front()));
    auto cut = code.find_first_of("-._");
    if (cut != std::string::npos) code.resize(cut);
    if (code == "de") return UiLanguage::German;
    if (code == "fr") return UiLanguage::French;
    if (code == "es") return UiLanguage::Spanish;
    if (code == "it") return UiLanguage::Italian;
    return UiLanguage::English;
}

const char* ui_language_code(UiLanguage language) {
    switch (language) {
        case UiLanguage::German:
            return "de";
        case UiLanguage::French:
            return "fr";
        case UiLanguage::Spanish:
            return "es";
        case UiLanguage::Italian:
            return "it";
        case UiLanguage::English:
            break;
    }
    return "en";
}

std::string RuntimeInfo::get_system_ui_language() {
    return ui_language_code(preferred_ui_language());
}

util::Json RuntimeInfo::get_client_runtime_info() {
    auto& machine = *machine_;
    auto version = machine.os_version();
    std::int64_t cores = machine.online_processors();
    util::Json info = util::Json::object();
    info["userId"] = "";
    info["userName"] = "";
    info["deviceId"] = "";
    info["hostname"] = "";
    info["clientVersion"] = kClientVersion;
    info["platform"] = "macos";
    info["osVersion"] = "macOS " + std::to_string(version.major) + "." +
                        std::to_string(version.minor) + "." + std::to_string(version.patch);
    info["localIp"] = "";
    info["systemLocale"] = util::utf8_lossy(machine.current_locale_identifier());
    info["cpuCores"] = static_cast<std::uint64_t>(cores <= 0 ? 1 : cores);
    info["memoryMb"] = std::uint64_t{0};
    return info;
}

namespace {

// UTF-16 to UTF-8; nullopt on an unpaired surrogate (the conversion fails).
std::optional<std::string> utf16_to_utf8(const std::u16string& units) {
    std::string out;
    out.reserve(units.size() * 3 + 1);
    for (std::size_t i = 0; i < units.size(); ++i) {
        std::uint32_t c = units[i];
        if (c >= 0xD800 && c <= 0xDBFF) {
            if (i + 1 >= units.size()) return std::nullopt;
            std::uint32_t low = units[i + 1];
            if (low < 0xDC00 || low > 0xDFFF) return std::nullopt;
            c = 0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00);
            ++i;
        } else if (c >= 0xDC00 && c <= 0xDFFF) {
            return std::nullopt;
        }
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else if (c < 0x800) {
            out += static_cast<char>(0xC0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            out += static_cast<char>(0xE0 | (c >> 12));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (c >> 18));
            out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return out;
}

}  // namespace

std::optional<std::string> cfstring_to_string(const std::optional<platform::CfValue>& value) {
    if (!value || value->type != platform::CfValue::Type::String) return std::nullopt;
    auto text = utf16_to_utf8(value->string);
    if (!text) return std::nullopt;
    // The copy is NUL-terminated C text: whatever follows an embedded NUL is lost.
    auto nul = text->find('\0');
    if (nul != std::string::npos) text->resize(nul);
    if (!util::is_valid_utf8(*text)) return std::nullopt;
    return text;
}

std::optional<std::int32_t> RuntimeInfo::frontmost_pid() {
    auto pid = workspace_->frontmost_application_pid();
    if (!pid || *pid <= 0) return std::nullopt;
    return pid;
}

std::optional<std::string> RuntimeInfo::ax_string_attribute(platform::AxElement element,
                                                            const std::string& attribute) {
    auto& ax = *accessibility_;
    ax.set_messaging_timeout(element, 0.5f);
    auto copied = ax.copy_attribute(element, attribute);
    if (copied.error != 0 || !copied.value) return std::nullopt;
    return cfstring_to_string(copied.value);
}

void RuntimeInfo::reset_ax_attributes(AxAttributeTable& table) {
    auto& ax = *accessibility_;
    AxAttributeTable entries;
    entries.swap(table);
    table.reserve(entries.size());  // the caller's table keeps its storage
    for (auto& [pid, names] : entries) {
        auto app = ax.create_application_element(pid);
        if (!app) continue;  // the application has quit
        ax.set_messaging_timeout(*app, 0.25f);
        for (const auto& name : names) (void)ax.set_bool_attribute(*app, name, false);
        ax.release(*app);
    }
}

}  // namespace quillmorne::macos
