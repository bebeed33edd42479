#include "context/context_detector.h"

namespace quillmorne::context {
namespace {
std::atomic<bool>& watch_started() {
    static std::atomic<bool> flag{false};
    return flag;
}
}  // namespace

std::optional<util::Json> ContextDetector::snapshot() const {
    std::lock_guard lock(mutex_);
    return snapshot_;
}

void ContextDetector::set_snapshot(util::Json snapshot) {
    std::lock_guard lock(mutex_);
    snapshot_ = std::move(snapshot);
}

void start_foreground_watch(shell::App& app) {
    if (watch_started().exchange(true)) return;
    // The watcher reads and writes this state; a missing one is an invariant violation.
    (void)app.state<ContextDetector>();
    // The "foreground-watch" thread itself (the 400 ms poll of the frontmost
    // application) arrives with the focused-application context.
}

bool foreground_watch_started() { return watch_started().load(); }

}  // namespace quillmorne::context
