#pragma once
// The main window and the tray popup as the tray, menu and reopen paths use them.
//
// Threads: any thread; window requests go through the shell, which carries
// them to the main thread and is not awaited. Every window failure is dropped.

#include <cstdint>
#include <optional>
#include <vector>

#include "shell/shell.h"

namespace quillmorne::window {

// Hides "tray-menu", sets the regular activation policy, then shows,
// unminimizes and focuses "main" (each failure ignored).
void main_window(shell::App& app);
// Hides "tray-menu" when it exists; failures ignored.
void hide_tray_menu_window(shell::App& app);
// Places and shows the tray popup at a click position (physical pixels);
// taller while a downloaded update waits (update_ready).
void show_tray_menu(shell::App& app, double x, double y, bool update_ready);

inline constexpr double kTrayMenuWidth = 232;
inline constexpr double kTrayMenuHeight = 89;
inline constexpr double kTrayMenuHeightUpdateReady = 121;

struct TrayMenuPlacement {
    double width = kTrayMenuWidth;  // logical points
    double height = kTrayMenuHeight;
    std::int32_t x = 0, y = 0;  // physical pixels
};

// The popup's size and position for a click: on the first monitor that holds
// the click, else the primary one, else a 1920 x 1080 area at scale 1.
TrayMenuPlacement place_tray_menu(const std::vector<shell::Monitor>& monitors,
                                  const std::optional<shell::Monitor>& primary, double click_x,
                                  double click_y, bool update_ready);

}  // namespace quillmorne::window
