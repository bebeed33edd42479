/*
 * Passes each page command on to the service that does the work and shapes the outcome as JSON or
 * an error text. Services that already answer in JSON are returned as they are; a bare status goes
 * through null_or and a typed result through json_or. No state is kept here: the services object,
 * the shell and the storage come in with each call.
 */
#include "macos/commands.h"

#include "runtime/runtime.h"

namespace quillmorne::macos::command {

namespace {
// A status carries no value, so success becomes JSON null, while the error text passes unchanged.
Result<Json> null_or(const util::Status& status) {
    if (!status) return util::make_error(status.error());
    return Json(nullptr);
}
// T must be a type that Json can be built from. The error is wrapped anew because Result<T> and
// Result<Json> are different types.
template <class T>
Result<Json> json_or(const util::Result<T>& result) {
    if (!result) return util::make_error(result.error());
    return Json(result.value());
}
}  // namespace

Result<Json> get_system_ui_language(SystemServices& services) {
    return Json(services.runtime_info().get_system_ui_language());
}
Result<Json> get_client_runtime_info(SystemServices& services) {
    return services.runtime_info().get_client_runtime_info();
}
Result<Json> get_macos_permissions(SystemServices& services, bool hotkeys) {
    return services.permissions().get_macos_permissions(hotkeys);
}
Result<Json> request_macos_permission(SystemServices& services, const std::string& kind) {
    return json_or(services.permissions().request_macos_permission(kind));
}
Result<Json> open_system_settings(SystemServices& services, shell::App& app,
                                  const std::string& pane,
                                  const std::optional<SettingsGuide>& guide) {
    return null_or(services.settings_panes().open_system_settings(app.main_queue(), pane, guide));
}
Result<Json> open_macos_accessibility_settings(SystemServices& services) {
    return null_or(services.settings_panes().open_macos_accessibility_settings());
}
Result<Json> close_settings_guide(SystemServices& services, shell::App& app) {
    // No outcome is checked, so the page gets null in every case.
    services.settings_panes().close_settings_guide(app.main_queue());
    return Json(nullptr);
}
Result<Json> get_mic_mute_state(SystemServices& services,
                                const std::optional<std::string>& device_label) {
    return services.microphones().get_mic_mute_state(device_label);
}
Result<Json> move_to_applications(SystemServices& services, shell::App& app) {
    // On success the exit has already been requested by the time this null is built.
    return null_or(services.app_bundle().move_to_applications(app));
}
void restart_app(shell::App& app) { app.restart(); }
Result<Json> copy_text(shell::App& app, const std::string& text) {
    // The macos:: is needed: without it the name would find this function itself, which hides the
    // one in the enclosing namespace.
    return null_or(macos::copy_text(app, text));
}

Result<Json> mute_system_output(SystemServices& services) {
    return json_or(services.output_mute().mute_system_output());
}
Result<Json> restore_system_output(SystemServices& services) {
    return json_or(services.output_mute().restore_output_and_media());
}
Result<Json> is_built_in_microphone_off(SystemServices& services) {
    return Json(services.microphones().is_built_in_microphone_off());
}
Result<Json> get_microphone_holders(SystemServices& services) {
    return services.microphones().get_microphone_holders();
}
Result<Json> score_microphones(SystemServices& services,
                               const std::vector<SampleBuffer>& candidates) {
    return services.microphones().score_microphones(candidates);
}
Result<Json> installed_apps_list(SystemServices& services, shell::App& app) {
    return services.installed_apps().installed_apps_list(app.main_queue());
}
Result<Json> set_auto_launch(SystemServices& services, shell::App& app, storage::Storage& storage,
                             bool enable) {
    // The login item service gets the settings made from the storage for this call, not the
    // storage itself.
    return null_or(
        services.login_item().set_auto_launch(app, auto_launch_settings(storage), enable));
}
Result<Json> get_auto_launch(SystemServices& services) {
    return json_or(services.login_item().get_auto_launch());
}

}  // namespace quillmorne::macos::command
