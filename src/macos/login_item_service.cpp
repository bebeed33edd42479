/*
 * Keeps the system's login item in line with the stored choice. Start-up and the settings command
 * both go through set_login_item, which compares the wanted state with the current status and
 * registers or unregisters only when they differ. The two store in opposite order: the command
 * saves the choice before applying it, the start-up sync only after applying it succeeded.
 */
#include "macos/login_item_service.h"

namespace quillmorne::macos {

LoginItemService::LoginItemService(const platform::Ports& ports, SettingsPanes& panes)
    : item_(ports.login_item), panes_(panes) {}

std::int64_t LoginItemService::service_status() {
    auto status = item_->status();
    // Values outside 0 to 3 count as 0, not registered, so an unexpected 4 makes enabling try a
    // registration and disabling do nothing.
    return (status >= 0 && status <= 3) ? status : 0;
}

util::Status LoginItemService::main_app_service() {
    auto& item = *item_;
    if (!item.service_class_present()) return util::make_error("SMAppService requires macOS 13");
    if (!item.main_app_service_present())
        return util::make_error("SMAppService.mainAppService unavailable");
    return {};
}

util::Status LoginItemService::set_login_item(shell::App& app, bool enable, bool open_pane) {
    // A login item that the shell's own start-at-login facility made earlier
    // would start a second copy: it goes, whatever is wanted.
    auto& autostart = app.autostart();
    if (auto enabled = autostart.is_enabled(); enabled && enabled.value())
        (void)autostart.disable();

    // The lambda gathers every early return into one outcome, so the approval check after it sees
    // them all.
    auto outcome = [&]() -> util::Status {
        if (auto service = main_app_service(); !service) return service;
        const auto status = service_status();
        // Status 1 is enabled and 2 is waiting for approval. Registering again cannot replace the
        // person's consent, so 2 is reported as an error without a call. Status 3, not found, goes
        // on to the call in both directions.
        if (enable && status == 1) return {};
        if (enable && status == 2) return util::make_error(kApprovalRequired);
        if (!enable && status == 0) return {};
        if (auto service = main_app_service(); !service) return service;
        auto& item = *item_;
        auto call = enable ? item.register_service() : item.unregister_service();
        if (call.ok) return {};
        std::string why = call.has_error && call.localized_description ? *call.localized_description
                                                                       : "unknown error";
        return util::make_error(std::string("login item ") + (enable ? "register" : "unregister") +
                                ": " + why);
    }();
    if (!outcome && open_pane && outcome.error() == kApprovalRequired)
        (void)panes_.open_settings_pane("login_items");
    return outcome;
}

util::Status LoginItemService::sync_login_item_at_start(shell::App& app,
                                                        const AutoLaunchSettings& settings) {
    bool wanted;
    auto stored = settings.get("autoLaunchEnabled");
    if (stored.is_boolean()) {
        wanted = stored.get<bool>();
    } else if (!settings.get("autoLaunchInitialized").is_null()) {
        // A missing service ends the sync here; reading it as "off" would store a choice nobody
        // made.
        if (auto service = main_app_service(); !service) return service;
        wanted = service_status() == 1;
    } else {
        wanted = true;  // first start
    }
    // A failure returns before anything is stored, so a refused first start is not recorded as a
    // choice.
    if (auto applied = set_login_item(app, wanted, false); !applied) return applied;
    // An ordinary start finds the choice stored already: no write (and no sync) for it.
    if (stored.is_boolean() && stored.get<bool>() == wanted) return {};
    return settings.set("autoLaunchEnabled", util::Json(wanted));
}

util::Status LoginItemService::set_auto_launch(shell::App& app, const AutoLaunchSettings& settings,
                                               bool enable) {
    try {
        // The choice is stored first: a refused registration is tried again
        // at the next start.
        if (auto stored = settings.set("autoLaunchEnabled", util::Json(enable)); !stored)
            return stored;
        // Here a refusal may open the settings pane, because the person has just asked for the
        // change; the start-up sync passes false.
        return set_login_item(app, enable, true);
    } catch (...) {
        return util::make_error("Autostart konnte nicht geändert werden");
    }
}

util::Result<bool> LoginItemService::get_auto_launch() {
    try {
        if (auto service = main_app_service(); !service) return util::make_error(service.error());
        // An item still waiting for approval has status 2 and is reported as off.
        return service_status() == 1;
    } catch (...) {
        return util::make_error("Autostartstatus nicht verfügbar");
    }
}

util::Status copy_text(shell::App& app, const std::string& text) {
    if (!app.clipboard_write_text(text)) return util::make_error("clipboard write failed");
    return {};
}

}  // namespace quillmorne::macos
