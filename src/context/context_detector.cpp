#include "context/context_detector.h"

namespace quillmorne::context {

std::optional<util::Json> ContextDetector::snapshot() const {
    std::lock_guard lock(mutex_);
    return snapshot_;
}

void ContextDetector::set_snapshot(util::Json snapshot) {
    std::lock_guard lock(mutex_);
    snapshot_ = std::move(snapshot);
}

void start_foreground_watch(shell::App& app) {
    // The watcher reads and writes this state; a missing one is an invariant violation.
    auto& detector = app.state<ContextDetector>();
    if (detector.watch_started.exchange(true)) return;
    // The "foreground-watch" thread itself (the 400 ms poll of the frontmost
    // application) arrives with the focused-application context.
}

}  // namespace quillmorne::context
