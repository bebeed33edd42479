#include "macos/commands.h"

#include "macos/app_bundle.h"
#include "macos/installed_apps.h"
#include "macos/login_item_service.h"
#include "macos/output_mute.h"
#include "macos/permissions.h"
#include "macos/runtime_info.h"
#include "runtime/runtime.h"

namespace quillmorne::macos::command {

namespace {
Result<Json> null_or(const util::Status& status) {
    if (!status) return util::make_error(status.error());
    return Json(nullptr);
}
template <class T>
Result<Json> json_or(const util::Result<T>& result) {
    if (!result) return util::make_error(result.error());
    return Json(result.value());
}
}  // namespace

Result<Json> get_system_ui_language() { return Json(macos::get_system_ui_language()); }
Result<Json> get_client_runtime_info() { return macos::get_client_runtime_info(); }
Result<Json> get_macos_permissions(bool hotkeys) { return macos::get_macos_permissions(hotkeys); }
Result<Json> request_macos_permission(const std::string& kind) {
    return json_or(macos::request_macos_permission(kind));
}
Result<Json> open_system_settings(const std::string& pane,
                                  const std::optional<SettingsGuide>& guide) {
    return null_or(macos::open_system_settings(pane, guide));
}
Result<Json> open_macos_accessibility_settings() {
    return null_or(macos::open_macos_accessibility_settings());
}
Result<Json> close_settings_guide() {
    macos::close_settings_guide();
    return Json(nullptr);
}
Result<Json> get_mic_mute_state(const std::optional<std::string>& device_label) {
    return macos::get_mic_mute_state(device_label);
}
Result<Json> move_to_applications(shell::App& app) {
    return null_or(macos::move_to_applications(app));
}
Result<Json> restart_app(shell::App& app) {
    macos::restart_app(app);
    return Json(nullptr);
}
Result<Json> copy_text(shell::App& app, const std::string& text) {
    return null_or(macos::copy_text(app, text));
}

Result<Json> mute_system_output() { return json_or(mute_system_output_command()); }
Result<Json> restore_system_output() { return json_or(restore_system_output_command()); }
Result<Json> is_built_in_microphone_off() { return Json(macos::is_built_in_microphone_off()); }
Result<Json> get_microphone_holders() { return macos::get_microphone_holders(); }
Result<Json> score_microphones(std::vector<SampleBuffer> candidates) {
    return macos::score_microphones(std::move(candidates));
}
Result<Json> installed_apps_list() { return macos::installed_apps_list(); }
Result<Json> set_auto_launch(shell::App& app, storage::Storage& storage, bool enable) {
    return null_or(macos::set_auto_launch(app, auto_launch_settings(storage), enable));
}
Result<Json> get_auto_launch() { return json_or(macos::get_auto_launch()); }

}  // namespace quillmorne::macos::command
