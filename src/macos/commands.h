#pragma once
// The pages' commands of the system services, one function per command with
// the services object, its decoded arguments and its exact answer or error
// text (plain texts, no prefix). Sync commands run on the dispatcher's
// thread; the blocking ones (long waits, scans, child processes) on the
// blocking pool, where they simply do their work.

#include <optional>
#include <string>
#include <vector>

#include "macos/system_services.h"
#include "shell/shell.h"
#include "util/json.h"
#include "util/result.h"

namespace quillmorne::storage {
class Storage;
}

namespace quillmorne::macos::command {

using util::Json;
using util::Result;

// sync
Result<Json> get_system_ui_language(SystemServices& services);
Result<Json> get_client_runtime_info(SystemServices& services);
Result<Json> request_macos_permission(SystemServices& services, const std::string& kind);
Result<Json> open_system_settings(SystemServices& services, shell::App& app,
                                  const std::string& pane,
                                  const std::optional<SettingsGuide>& guide);
Result<Json> open_macos_accessibility_settings(SystemServices& services);
Result<Json> close_settings_guide(SystemServices& services, shell::App& app);
Result<Json> get_mic_mute_state(SystemServices& services,
                                const std::optional<std::string>& device_label);
Result<Json> move_to_applications(SystemServices& services, shell::App& app);
// The shell restarts the app; the command never answers.
void restart_app(shell::App& app);
Result<Json> copy_text(shell::App& app, const std::string& text);

// blocking
Result<Json> get_macos_permissions(SystemServices& services,
                                   bool hotkeys);  // hotkeys: the hook's event-tap flag, read once
Result<Json> mute_system_output(SystemServices& services);
Result<Json> restore_system_output(SystemServices& services);
Result<Json> is_built_in_microphone_off(SystemServices& services);
Result<Json> get_microphone_holders(SystemServices& services);
Result<Json> score_microphones(SystemServices& services,
                               const std::vector<SampleBuffer>& candidates);
Result<Json> installed_apps_list(SystemServices& services, shell::App& app);
Result<Json> set_auto_launch(SystemServices& services, shell::App& app, storage::Storage& storage,
                             bool enable);
Result<Json> get_auto_launch(SystemServices& services);

}  // namespace quillmorne::macos::command
