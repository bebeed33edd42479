#pragma once
// Start at login (the ServiceManagement main-application login item), the
// person's choice in the settings, applying it at every start, and copying a
// text to the clipboard.
//
// Threads: set/get run their bodies on the blocking pool; the start-up sync
// runs on the set-up step's thread; copy_text on the dispatcher's thread.

#include <functional>
#include <string>
#include <string_view>

#include "macos/settings_panes.h"
#include "platform/ports.h"
#include "shell/shell.h"
#include "util/json.h"
#include "util/result.h"

namespace quillmorne::storage {
class Storage;
}

namespace quillmorne::macos {

inline constexpr const char* kApprovalRequired = "login item requires approval in System Settings";

// What the login item needs of the settings store (scoped keys, JSON values).
struct AutoLaunchSettings {
    std::function<util::Json(std::string_view key)> get;  // JSON null when missing
    std::function<util::Status(std::string_view key, const util::Json& value)> set;
};
// The managed settings store as AutoLaunchSettings (it must outlive the use).
AutoLaunchSettings auto_launch_settings(storage::Storage& storage);

class LoginItemService {
  public:
    // `panes` opens the Login Items pane when approval is refused.
    LoginItemService(const platform::Ports& ports, SettingsPanes& panes);

    // Checks that the service exists: "SMAppService requires macOS 13" or
    // "SMAppService.mainAppService unavailable".
    util::Status main_app_service();
    // Brings the login item into the wanted state (removing the shell's own
    // older login item first). With open_pane, an approval refusal also
    // opens the Login Items pane.
    util::Status set_login_item(shell::App& app, bool enable, bool open_pane);
    // Applies the stored choice at start-up (first start: enabled) and stores it.
    util::Status sync_login_item_at_start(shell::App& app, const AutoLaunchSettings& settings);

    // Commands.
    util::Status set_auto_launch(shell::App& app, const AutoLaunchSettings& settings, bool enable);
    util::Result<bool> get_auto_launch();

  private:
    std::int64_t service_status();

    std::shared_ptr<platform::LoginItem> item_;
    SettingsPanes& panes_;
};

// Command copy_text.
util::Status copy_text(shell::App& app, const std::string& text);

}  // namespace quillmorne::macos
