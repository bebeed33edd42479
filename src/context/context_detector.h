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

  private:
    mutable std::mutex mutex_;
    std::optional<util::Json> snapshot_;
};

// Starts the "foreground-watch" thread at the first call in the process; every
// later call does nothing. Needs the managed ContextDetector.
void start_foreground_watch(shell::App& app);
// Whether start_foreground_watch has run (the flag it sets).
bool foreground_watch_started();

}  // namespace quillmorne::context
