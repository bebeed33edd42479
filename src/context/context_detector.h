#pragma once
// ContextDetector: the latest focused-application snapshot, one managed state
// per process; built empty. And the foreground watcher's start.

#include <atomic>
#include <mutex>
#include <optional>

#include "shell/shell.h"
#include "util/json.h"

namespace quillmorne::context {

class ContextDetector {
  public:
    ContextDetector() = default;
    ContextDetector(const ContextDetector&) = delete;
    ContextDetector& operator=(const ContextDetector&) = delete;

    // The snapshot as the context commands answer it; nullopt before the first.
    std::optional<util::Json> snapshot() const;
    void set_snapshot(util::Json snapshot);

    std::atomic<bool> probing{false};
    // Set by the first start_foreground_watch.
    std::atomic<bool> watch_started{false};

  private:
    mutable std::mutex mutex_;
    std::optional<util::Json> snapshot_;
};

// Starts the "foreground-watch" thread at the first call for the app's managed
// ContextDetector; every later call does nothing.
void start_foreground_watch(shell::App& app);

}  // namespace quillmorne::context
