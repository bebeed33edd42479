#include "context/context_detector.h"

#include <system_error>

#include "util/thread_annotations.h"

namespace quillmorne::context {

ContextDetector::ContextDetector(const platform::Ports& ports,
                                 std::shared_ptr<OverlayTopmost> overlay)
    : clock_(ports.clock),
      workspace_(ports.workspace),
      capture_(std::make_shared<FocusCapture>(ports)),
      overlay_(std::move(overlay)) {}

ContextDetector::~ContextDetector() { stop_foreground_watch(); }

std::optional<AppContext> ContextDetector::snapshot() const {
    util::MutexLock lock(mutex_);
    return snapshot_;
}

AppContext ContextDetector::store_context_snapshot(const std::string& reason) {
    AppContext snapshot = capture_->capture(reason);
    util::MutexLock lock(mutex_);
    snapshot_ = snapshot;
    return snapshot;
}

bool ContextDetector::start_foreground_watch(shell::App& app) {
    if (watch_started.exchange(true)) return true;
    runtime::OwnedThread thread;
    try {
        thread = runtime::OwnedThread::spawn(
            "foreground-watch", [this, &app](std::stop_token stop) { watch(stop, app); });
    } catch (const std::system_error&) {
        return false;
    }
    util::MutexLock lock(thread_mutex_);
    watcher_ = std::move(thread);
    return true;
}

void ContextDetector::stop_foreground_watch() {
    // Taken out under the lock, joined outside it: the watcher may be inside
    // an emit that waits on the main thread.
    runtime::OwnedThread thread;
    {
        util::MutexLock lock(thread_mutex_);
        thread = std::move(watcher_);
    }
    thread.stop();
}

void ContextDetector::watch(std::stop_token stop, shell::App& app) {
    std::int32_t last = 0;
    while (!stop.stop_requested()) {
        if (!clock_->sleep_for(kForegroundPollInterval, stop)) return;
        const auto pid = workspace_->frontmost_application_pid();
        if (!pid || *pid <= 0 || *pid == last) continue;
        const AppContext snapshot = capture_->capture(kReasonForegroundChange);
        // A failed emit is dropped: the next change sends a fresh context.
        (void)app.emit(kActiveAppContextEvent, to_json(snapshot));
        if (overlay_ && overlay_->presentation_current(app)) overlay_->reassert(app);
        last = *pid;
    }
}

void start_foreground_watch(shell::App& app) {
    // The set-up step manages the detector before it runs; a missing one is
    // an invariant violation.
    (void)app.state<ContextDetector>().start_foreground_watch(app);
}

}  // namespace quillmorne::context
