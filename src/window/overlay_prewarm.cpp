#include "window/overlay_prewarm.h"

#include "platform/ports.h"
#include "window/window_state.h"

namespace quillmorne::window {

void prewarm_overlay_when_idle(shell::App& app) {
    // Keep the clock alive on this detached thread even if the ports change.
    auto clock = platform::ports().clock;
    while (!clock->sleep_for(kOverlayPrewarmDelay)) {
    }
    auto& state = app.state<WindowState>();
    std::lock_guard lock(state.native_lock);
}

}  // namespace quillmorne::window
