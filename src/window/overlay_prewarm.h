#pragma once
// The overlay's idle prewarm, run once on the detached "overlay-prewarm" thread.

#include <chrono>

#include "shell/shell.h"

namespace quillmorne::window {

inline constexpr auto kOverlayPrewarmDelay = std::chrono::milliseconds(1500);

// Sleeps 1.5 s on the platform clock (an interrupted sleep starts again),
// then takes the managed WindowState. Creating the hidden overlay window
// arrives with the overlay window itself; until then nothing more happens.
void prewarm_overlay_when_idle(shell::App& app);

}  // namespace quillmorne::window
