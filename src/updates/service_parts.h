#pragma once
// Inside the update service: what its files (update_service.cpp,
// update_check.cpp, update_install.cpp, update_scheduler.cpp) share. Not for
// other modules.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "logging/log.h"
#include "runtime/delayed_tasks.h"
#include "runtime/task_gate.h"
#include "updates/update_service.h"
#include "util/thread_annotations.h"

namespace quillmorne::updates {

namespace detail {

inline constexpr const char* kTarget = "quillmorne::updates";
inline constexpr std::int64_t kRetryMs = 900'000;

inline void info(const std::string& text) { logging::log(logging::Level::Info, kTarget, text); }
inline void warn(const std::string& text) { logging::log(logging::Level::Warn, kTarget, text); }
inline void error_line(const std::string& text) {
    logging::log(logging::Level::Error, kTarget, text);
}

inline std::int64_t saturating_add(std::int64_t a, std::int64_t b) {
    if (b > 0 && a > std::numeric_limits<std::int64_t>::max() - b)
        return std::numeric_limits<std::int64_t>::max();
    return a + b;
}

inline std::int64_t to_ms(std::chrono::nanoseconds d) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

inline const char* flag(bool b) { return b ? "true" : "false"; }

}  // namespace detail

struct UpdateService::Staged {
    Release release;
    std::shared_ptr<const std::string> archive;
    bool required = false;
};

// A release the feed offers, as the check reads it.
struct UpdateService::Offer {
    Release release;
    bool required = false;
    std::optional<std::int64_t> rollout;  // none: no rollout limit
    int bucket = 0;
    bool held_back = false;
};

// Checks the person asked for: at most one waits or runs; later ones join it.
struct UpdateService::ManualChecks {
    util::Mutex mutex;
    std::condition_variable finished;
    bool pending QM_GUARDED_BY(mutex) = false;
    std::uint64_t started QM_GUARDED_BY(mutex) = 0;
    std::uint64_t completed QM_GUARDED_BY(mutex) = 0;
};

// The 60 s tick, a task of the app's delayed tasks (deps_.tasks; a timer of
// its own only without them). A tick decides on the timer thread; the check
// or installation it decides on runs through deps_.spawn_blocking, and the
// next tick is armed only once that work is done, so the scheduler never
// runs two checks of its own at once. Its tasks pass its gate, which the
// shutdown closes: none runs afterwards, the shared timer goes on for others.
struct UpdateService::Scheduler {
    Scheduler(std::shared_ptr<platform::Clock> clock, std::shared_ptr<runtime::DelayedTasks> shared)
        : own(shared
                  ? nullptr
                  : std::make_shared<runtime::DelayedTasks>(std::move(clock), "update-scheduler")),
          timer(shared ? std::move(shared) : own) {}
    util::Mutex mutex;                               // never held across a tick or its work
    shell::App* app QM_GUARDED_BY(mutex) = nullptr;  // set once at start, before the first tick
    runtime::DelayedTasks::Handle handle QM_GUARDED_BY(mutex) = 0;  // the armed tick, 0 while busy
    bool busy QM_GUARDED_BY(mutex) = false;                         // a tick or its work runs
    bool wake_pending QM_GUARDED_BY(mutex) = false;
    bool stopped QM_GUARDED_BY(mutex) = false;
    bool started QM_GUARDED_BY(mutex) = false;
    std::int64_t last_tick_ms QM_GUARDED_BY(mutex) = 0;
    std::uint64_t ticks_done QM_GUARDED_BY(mutex) = 0;
    int work_in_flight QM_GUARDED_BY(mutex) = 0;  // handed to the pool, not over
    std::condition_variable work_over;
    // Thread-safe themselves.
    std::shared_ptr<runtime::DelayedTasks> own;    // only without the app's
    std::shared_ptr<runtime::DelayedTasks> timer;  // the app's, else own
    runtime::TaskGate gate;
};

}  // namespace quillmorne::updates
