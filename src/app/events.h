#pragma once
// The handlers through which the shell reports page loads, window events,
// run-loop events, tray icon events and second launches.
//
// Threads: the shell calls them on the main thread; on_second_instance may be
// called on any thread (window requests go through the shell).

#include <string>
#include <vector>

#include "shell/shell.h"

namespace quillmorne::app {

// The first finished load of "main" writes the "window" phase line (an atomic
// test-and-set; never again in the process).
void on_page_load(shell::App& app, const std::string& webview_label,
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
// A left or right button released over the icon opens the tray popup there.
void on_tray_icon_event(shell::App& app, const shell::TrayEvent& event);

// Tests: whether the "window" phase has been logged in this process.
bool window_phase_logged();

}  // namespace quillmorne::app
