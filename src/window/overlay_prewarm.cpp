#include "window/overlay_prewarm.h"

#include <system_error>

#include "util/thread_name.h"
#include "window/overlay.h"

namespace quillmorne::window {

OverlayPrewarm::OverlayPrewarm(std::shared_ptr<platform::Clock> clock) : clock_(std::move(clock)) {}

OverlayPrewarm::~OverlayPrewarm() { stop(); }

bool OverlayPrewarm::start(shell::App& app) {
    std::lock_guard lock(mutex_);
    if (stopped_ || thread_.joinable()) return false;
    try {
        thread_ = std::jthread([&app, clock = clock_, done = done_](std::stop_token stop) {
            util::set_current_thread_name("overlay-prewarm");
            if (!clock->sleep_for(kOverlayPrewarmDelay, stop)) return;  // stopped first
            // An app without the overlay (some tests) has nothing to prewarm.
            if (auto overlay = app.try_state<Overlay>()) overlay->prewarm_when_idle(app);
            done->store(true);
        });
    } catch (const std::system_error&) {
        return false;
    }
    return true;
}

void OverlayPrewarm::stop() {
    std::jthread thread;
    {
        std::lock_guard lock(mutex_);
        stopped_ = true;
        thread = std::move(thread_);
    }
    // The jthread's destructor requests the stop and joins.
}

bool OverlayPrewarm::done() const { return done_->load(); }

}  // namespace quillmorne::window
