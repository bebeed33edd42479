#pragma once
// The set-up step: run once by the shell on the main thread when its event
// loop starts. Turns the built shell into the running menu-bar application.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app/services.h"
#include "keyboard/shortcut_settings.h"
#include "platform/ports.h"
#include "platform/system_info.h"
#include "shell/shell.h"

namespace quillmorne::app {

// What the start-up hands to the set-up step.
struct SetupInputs {
    keyboard::DictationShortcuts dictation_shortcuts;
    std::filesystem::path app_support_dir;
    bool migration_pending = false;
};

// Success, or the failure that ends the start (the shell then stops the
// process with it). Needs the managed Storage, KeyboardHookManager,
// ContextDetector and WindowState. The threads it starts belong to
// `services`, which stops them at exit.
util::Status setup_app(shell::App& app, const SetupInputs& inputs, AppServices& services);

// Start-up, once the log is set up and before anything reads the running
// bundle: puts back the bundle that an interrupted update set aside and
// removes what it unpacked (each step logged).
void recover_interrupted_update(const platform::Ports& ports);

// ---- decisions of the step, exposed for their tables ----

// 'oapp' with the property 'prdt' = 'lgit'.
bool is_login_item_launch(const std::optional<platform::LaunchEvent>& event);

struct LaunchMode {
    bool hidden = false;
    bool login_launch = false;  // the value of the login-launch flag
    bool open_about = false;
};
// Exact "--minimized" among the arguments: hidden login launch, without asking
// for the launch event. Otherwise the launch event decides the flag, and the
// launch is hidden for a login launch or the relaunch marker "hidden".
// "--open-about" (exact) or the marker "about" asks for the About view.
LaunchMode decide_launch_mode(
    const std::vector<std::string>& args,
    const std::function<std::optional<platform::LaunchEvent>()>& launch_event,
    const std::optional<std::string>& relaunch_marker);

// The tray icon's size in pixels for a scale factor (only logged).
int tray_icon_size(double scale_factor);
// "[tray] icon size={}px for scale factor {:.2}".
std::string tray_icon_size_line(double scale_factor);

// The hidden tray popup window "tray-menu".
shell::WindowOptions tray_popup_options();

// The check that no configured window sets extra browser arguments; the
// error message when some do.
std::optional<std::string> webview_configuration_problem(
    const std::vector<shell::WindowOptions>& windows);

}  // namespace quillmorne::app
