#pragma once
// The pages' commands of the system services, one function per command with
// its decoded arguments and its exact answer or error text (plain texts, no
// prefix). Sync commands run on the dispatcher's thread; the async ones are
// meant for a command worker and hand their long work to the blocking pool,
// waiting for it.

#include <optional>
#include <string>
#include <vector>

#include "macos/microphone.h"
#include "macos/settings_panes.h"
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
Result<Json> get_system_ui_language();
Result<Json> get_client_runtime_info();
Result<Json> get_macos_permissions(bool hotkeys);  // hotkeys: the hook's event-tap flag, read once
Result<Json> request_macos_permission(const std::string& kind);
Result<Json> open_system_settings(const std::string& pane,
                                  const std::optional<SettingsGuide>& guide);
Result<Json> open_macos_accessibility_settings();
Result<Json> close_settings_guide();
Result<Json> get_mic_mute_state(const std::optional<std::string>& device_label);
Result<Json> move_to_applications(shell::App& app);
Result<Json> restart_app(shell::App& app);  // the shell restarts; answers null if ever reached
Result<Json> copy_text(shell::App& app, const std::string& text);

// async
Result<Json> mute_system_output();
Result<Json> restore_system_output();
Result<Json> is_built_in_microphone_off();
Result<Json> get_microphone_holders();
Result<Json> score_microphones(std::vector<SampleBuffer> candidates);
Result<Json> installed_apps_list();
Result<Json> set_auto_launch(shell::App& app, storage::Storage& storage, bool enable);
Result<Json> get_auto_launch();

}  // namespace quillmorne::macos::command
