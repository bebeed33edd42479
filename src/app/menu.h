#pragma once
// The application menu (application, Edit and Window submenus), its language,
// and the About item's "open-about" event.

#include <string>
#include <string_view>

#include "platform/system_info.h"
#include "shell/shell.h"
#include "util/language.h"

namespace quillmorne::app {

using util::UiLanguage;

// The first preferred system language read by util::ui_language_for (as the
// pages' language command reads it, so that the two agree); English without one.
UiLanguage preferred_ui_language(platform::SystemInfo& system);

struct MenuLabels {
    std::string_view about;
    std::string_view edit;
    std::string_view window;
};
MenuLabels menu_labels(UiLanguage language);

inline constexpr std::string_view kAboutItemId = "macos-about";

// The entries a tray host that shows a menu instead of reporting clicks
// offers besides the application menu's: the one that stands for a click
// (the tray popup), Open (the main window) and Quit, naming the product.
struct TrayMenuTexts {
    std::string click;
    std::string open;
    std::string quit;
};
TrayMenuTexts tray_menu_texts(UiLanguage language, std::string_view product_name);
inline constexpr std::string_view kTrayOpenItemId = "tray-open";
inline constexpr std::string_view kTrayQuitItemId = "tray-quit";

// The three submenus in order: product name (About, separator, Hide, Quit),
// Edit (Undo, Redo, separator, Cut, Copy, Paste, Select All), Window
// (Minimize, Close Window).
shell::Menu build_application_menu(UiLanguage language, std::string_view product_name);

// Builds the menu in the preferred language and installs it with
// on_menu_event as its handler. Main thread (set-up step). Error: the shell's.
util::Status install_application_menu(shell::App& app, platform::SystemInfo& system);
// "macos-about" (exactly): brings the main window forward and sends
// "open-about"; every other identifier does nothing. Failures are ignored.
void on_menu_event(shell::App& app, const std::string& id);
// Sends "open-about" without payload to every page.
util::Status emit_open_about(shell::App& app);

}  // namespace quillmorne::app
