#pragma once
// ContextDetector: the managed state of the context commands. It keeps the
// latest snapshot a context command took, owns the capture (shared with text
// insertion, which takes the pending focus target from it) and the
// "foreground-watch" thread that tells the pages about every change of the
// frontmost application.
//
// Threads: every method may be called from any thread; stop_foreground_watch
// never from the watcher itself. The watcher holds the App: whoever starts it
// stops it before the App goes away.

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>

#include "context/app_context.h"
#include "context/focus_capture.h"
#include "platform/ports.h"
#include "runtime/owned_thread.h"
#include "shell/shell.h"
#include "util/json.h"
#include "util/thread_annotations.h"

namespace quillmorne::context {

inline constexpr auto kForegroundPollInterval = std::chrono::milliseconds(400);
inline constexpr const char* kActiveAppContextEvent = "active-app-context";

// What the watcher needs of the overlay: keeping it in front while a
// presentation is current.
class OverlayTopmost {
  public:
    virtual ~OverlayTopmost() = default;
    // An overlay presentation is current (its show id is not 0).
    virtual bool presentation_current(shell::App& app) = 0;
    // Puts the overlay window back in front of the new frontmost application.
    virtual void reassert(shell::App& app) = 0;
};

class ContextDetector {
  public:
    ContextDetector(const platform::Ports& ports, std::shared_ptr<OverlayTopmost> overlay);
    ~ContextDetector();
    ContextDetector(const ContextDetector&) = delete;
    ContextDetector& operator=(const ContextDetector&) = delete;

    // The snapshot of the last context command; nullopt before the first.
    std::optional<AppContext> snapshot() const;
    // Captures with the reason and keeps a copy as the latest snapshot.
    AppContext store_context_snapshot(const std::string& reason);

    const std::shared_ptr<FocusCapture>& focus_capture() const { return capture_; }

    // Starts the watcher at the first call; later calls do nothing. False
    // when the thread could not be started (there is no second attempt).
    bool start_foreground_watch(shell::App& app);
    // Ends the watcher's sleep and joins it.
    void stop_foreground_watch();

    // Set by the first start_foreground_watch.
    std::atomic<bool> watch_started{false};

  private:
    void watch(std::stop_token stop, shell::App& app);

    std::shared_ptr<platform::Clock> clock_;
    std::shared_ptr<platform::Workspace> workspace_;
    std::shared_ptr<FocusCapture> capture_;
    std::shared_ptr<OverlayTopmost> overlay_;
    mutable util::Mutex mutex_;
    std::optional<AppContext> snapshot_ QM_GUARDED_BY(mutex_);
    util::Mutex thread_mutex_;
    runtime::OwnedThread watcher_ QM_GUARDED_BY(thread_mutex_);
};

// The app's managed ContextDetector starts its watcher (once per process).
void start_foreground_watch(shell::App& app);

}  // namespace quillmorne::context
