#pragma once
// The process entry: picks the backends, then runs the start-up in its fixed
// order and hands the main thread to the event loop.

namespace quillmorne::app {

// QUILLMORNE_SHELL selects the shell: "gtk" (GTK + WebKitGTK; status 101 when
// no display can be opened), "headless" (no windows, the stdio driver on
// standard input/output), or unset: GTK where a display can be opened, else
// headless with a line on stderr. With GTK the stdio driver is on only when
// QUILLMORNE_DRIVER=stdio. Both run on the simulated platform.
// Returns the exit code only when start-up cannot even pick a backend; every
// other end of the process leaves from here through _Exit (exit status of the
// event loop, 0 for a second launch that handed off, 101 for a start-up stop).
int app_main(int argc, char** argv);

}  // namespace quillmorne::app
