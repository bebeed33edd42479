/*
 * Has the app's Overlay create its hidden window ahead of the first show, through a single delayed
 * task that a gate keeps from running once stop() was called.
 */
#include "window/overlay_prewarm.h"

#include "window/overlay.h"

namespace quillmorne::window {

OverlayPrewarm::OverlayPrewarm(std::shared_ptr<runtime::DelayedTasks> tasks)
    : tasks_(std::move(tasks)) {}

// tasks_ copies own_tasks_, which must therefore stay declared before it.
OverlayPrewarm::OverlayPrewarm(std::shared_ptr<platform::Clock> clock)
    : own_tasks_(std::make_shared<runtime::DelayedTasks>(std::move(clock), "overlay-prewarm")),
      tasks_(own_tasks_) {}

OverlayPrewarm::~OverlayPrewarm() { stop(); }

bool OverlayPrewarm::start(shell::App& app) {
    util::MutexLock lock(mutex_);
    if (started_ || !gate_.open()) return false;
    started_ = true;
    // The task holds its own share of the done flag and does not touch this object.
    auto task = gate_.guard([&app, done = done_] {
        // An app without the overlay (some tests) has nothing to prewarm.
        if (auto overlay = app.try_state<Overlay>()) overlay->prewarm_when_idle(app);
        done->store(true);
    });
    return tasks_->schedule(kOverlayPrewarmDelay, std::move(task)) != 0;
}

void OverlayPrewarm::stop() {
    gate_.close();
    // A timer shared with the app is left running; the closed gate alone holds the task back.
    if (own_tasks_) own_tasks_->stop();
}

bool OverlayPrewarm::done() const { return done_->load(); }

}  // namespace quillmorne::window
