#pragma once
// The shell backends as the composition root holds them. The headless shell is
// always built in; a desktop backend is handed in by the executable's main(),
// so that the program that runs headless does not even load the desktop
// toolkit's libraries.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "shell/drivable.h"
#include "shell/shell.h"

namespace quillmorne::app {

// Either backend behind the three faces the program uses, so that the
// hand-over, the driver, the restart and the exit take one path.
struct RunningShell {
    std::unique_ptr<shell::Runner> owner;
    shell::App* app = nullptr;
    shell::Drivable* drivable = nullptr;
    std::function<bool()> restart_requested;
};

template <class Backend>
RunningShell hold_shell(std::unique_ptr<Backend> backend) {
    RunningShell held;
    Backend* raw = backend.get();
    held.app = raw;
    held.drivable = raw;
    held.restart_requested = [raw] { return raw->restart_requested(); };
    held.owner = std::move(backend);
    return held;
}

// A desktop shell backend.
struct DesktopShell {
    // True when a display can be opened (may initialise the toolkit).
    std::function<bool()> display_available;
    // Builds the application; throws what the backend throws.
    std::function<RunningShell(shell::Builder, shell::AppContext, std::vector<std::string>)> build;
};

// The executable beside this one that carries the desktop shell.
inline constexpr const char* kDesktopExecutable = "quillmorne-gtk";

// When the desktop shell is wanted (QUILLMORNE_SHELL unset or "gtk"), replaces
// this process by kDesktopExecutable from the folder of the running program,
// with the same arguments and environment. Returns only when it is not wanted
// or cannot be started (the headless program then goes on by itself).
void exec_desktop_shell_if_wanted(char** argv);

}  // namespace quillmorne::app
