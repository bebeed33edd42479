/*
 * Answers small questions about the running Mac through the platform ports: the UI language, a
 * machine record for the pages, the frontmost pid and Accessibility attributes. RuntimeInfo shares
 * ownership of those ports from construction on, and the client version is read once there and
 * reused in each record. Attribute text passes from the Accessibility port through
 * cfstring_to_string, so a failed copy, a non-string value and unusable text all reach the caller
 * as the same empty optional.
 */
#include "macos/runtime_info.h"

#include "macos/app_bundle.h"
#include "util/text.h"

namespace quillmorne::macos {

RuntimeInfo::RuntimeInfo(const platform::Ports& ports)
    : client_version_(running_version(ports)),
      system_info_(ports.system_info),
      machine_(ports.machine_info),
      workspace_(ports.workspace),
      accessibility_(ports.accessibility) {}

util::UiLanguage RuntimeInfo::preferred_ui_language() {
    const auto languages = system_info_->preferred_languages();
    // The view points into languages, which stays alive until the call has returned; an empty list
    // is passed on as an empty view.
    return util::ui_language_for(languages.empty() ? std::string_view() : languages.front());
}

std::string RuntimeInfo::get_system_ui_language() {
    return std::string(util::ui_language_code(preferred_ui_language()));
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
    info["clientVersion"] = client_version_;
    info["platform"] = "macos";
    info["osVersion"] = "macOS " + std::to_string(version.major) + "." +
                        std::to_string(version.minor) + "." + std::to_string(version.patch);
    info["localIp"] = "";
    info["systemLocale"] = util::utf8_lossy(machine.current_locale_identifier());
    // Zero or a negative count becomes 1. Cast unchecked, -1 would turn into 18446744073709551615.
    info["cpuCores"] = static_cast<std::uint64_t>(cores <= 0 ? 1 : cores);
    info["memoryMb"] = std::uint64_t{0};
    return info;
}

std::optional<std::string> cfstring_to_string(const std::optional<platform::CfValue>& value) {
    if (!value || value->type != platform::CfValue::Type::String) return std::nullopt;
    auto text = util::utf16_to_utf8(value->string);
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
    // Swapping first empties the caller's table whatever happens in the loop, and leaves the names
    // in a local that the loop can walk.
    entries.swap(table);
    table.reserve(entries.size());  // the caller's table keeps its storage
    for (auto& [pid, names] : entries) {
        auto app = ax.create_application_element(pid);
        if (!app) continue;  // the application has quit
        ax.set_messaging_timeout(*app, 0.25f);
        for (const auto& name : names) (void)ax.set_bool_attribute(*app, name, false);
        // Balances create_application_element above; the skipped case got no element, so it has
        // nothing to release.
        ax.release(*app);
    }
}

}  // namespace quillmorne::macos
