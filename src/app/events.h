#pragma once
// The handlers through which the shell reports page loads, window events,
// run-loop events, tray icon events and second launches.
//
// Threads: the shell calls them on the main thread; on_second_instance may be
// called on any thread (window requests go through the shell).

#include <string>
#include <vector>

#include "app/startup.h"
#include "shell/shell.h"

namespace quillmorne::app {

// The first finished load of "main" writes the "window" phase line (once per
// StartupPhases, that is once per run).
void on_page_load(StartupPhases& phases, const std::string& webview_label,
                  const shell::PageLoadEvent& event);
// Close of "main": kept, hidden, accessory policy. Destruction of "meeting":
// its capture workers are joined and the window-open flag cleared.
void on_window_event(shell::App& app, shell::Window& window, shell::WindowEvent& event);
// Reopen brings "main" forward; exit restores the output and media state.
void on_run_event(shell::App& app, const shell::RunEvent& event);
// Regular policy, "main" forward, and "open-about" once when an argument is
// exactly "--open-about". Without "main" only the policy changes.
void on_second_instance(shell::App& app, const std::vector<std::string>& args,
                        const std::string& cwd);
// A left or right button released over the icon opens the tray popup there,
// taller while a downloaded update waits. The tray menu's Open entry shows
// the main window and its Quit entry quits, as the popup's buttons do.
void on_tray_icon_event(shell::App& app, const shell::TrayEvent& event);

}  // namespace quillmorne::app
