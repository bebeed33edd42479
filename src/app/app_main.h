#pragma once
// The process entry: picks the backends, then runs the start-up in its fixed
// order and hands the main thread to the event loop.

#include "app/shell_backend.h"

namespace quillmorne::app {

// QUILLMORNE_SHELL selects the shell: "gtk" (the desktop shell; status 101
// when no display can be opened or `desktop` is null), "headless" (no
// windows, the stdio driver on standard input/output), or unset: the desktop
// shell where a display can be opened, else headless with a line on stderr.
// With the desktop shell the stdio driver is on only when
// QUILLMORNE_DRIVER=stdio. Both run on the simulated platform, which
// QUILLMORNE_SIM_SCRIPT can prepare (app/world_script.h).
//
// Returns the exit status: the event loop's, 0 for a second launch that
// handed off, 101 for a start-up stop. A restart replaces the process and
// does not return.
int app_main(int argc, char** argv, const DesktopShell* desktop);

}  // namespace quillmorne::app
