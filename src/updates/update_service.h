#pragma once
// The update service: the update attempt record and its reading rules, its
// evaluation after a restart, the managed state UpdateService with its status
// ("update-status"), the feed check with the staged rollout, the download,
// the installation with its bookkeeping across the restart, and the
// scheduler that holds installations back while the person dictates, is in a
// meeting or works in the app.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "platform/clock.h"
#include "shell/shell.h"
#include "storage/storage.h"
#include "updates/updater.h"
#include "util/json.h"

namespace quillmorne::updates {

inline constexpr std::string_view kAttemptKey = "device:updates.attempt";
inline constexpr std::string_view kUpdatedFromKey = "device:updates.updatedFrom";
inline constexpr std::string_view kRelaunchKey = "device:updates.relaunch";
inline constexpr std::uint32_t kFailuresBeforePause = 3;

// One installation attempt, stored under "device:updates.attempt".
struct Attempt {
    std::string from_version;
    std::string target_version;
    std::uint32_t failures = 0;
    std::optional<std::uint64_t> exhausted_at_ms;
    bool pending = false;

    bool operator==(const Attempt&) const = default;
};

// A stored value reads as a record only when it is an object with string
// fromVersion/targetVersion, an integer failures in the u32 range, a boolean
// pending and an optional (missing or null) u64 exhaustedAtMs; other members
// are ignored. Anything else is no record.
std::optional<Attempt> read_attempt(const util::Json& value);
// Members in the order fromVersion, targetVersion, failures, exhaustedAtMs, pending.
util::Json attempt_to_json(const Attempt& attempt);

enum class AttemptOutcome { Nothing, UpdatedFrom, DidNotTake };

struct AttemptDecision {
    std::optional<Attempt> store_back;  // none: the key is deleted
    AttemptOutcome outcome = AttemptOutcome::Nothing;
};

// The evaluation at start: what to store back and what happened. Versions are
// compared byte for byte; the failure count saturates instead of wrapping.
AttemptDecision evaluate_attempt(const std::optional<Attempt>& stored,
                                 std::string_view current_version, std::int64_t now_ms);

// Writes the record, or deletes the key for none. A failure is logged (target
// quillmorne::updates) and not reported.
void store_update_attempt(storage::Storage& storage, const std::optional<Attempt>& attempt);

// A uniform number in [0, 1) from the calling thread's generator.
double random_unit();
// minimum + (maximum - minimum) * x, with x first clamped to [0, 0.999999].
std::chrono::nanoseconds random_duration_between(std::chrono::nanoseconds minimum,
                                                 std::chrono::nanoseconds maximum, double x);

struct UpdateServiceStart {
    std::string current_version;
    std::optional<Attempt> attempt;
    std::optional<std::string> updated_from;
    std::optional<std::string> error;  // "install_failed" after an install that did not take
    std::int64_t next_check_ms = 0;    // Unix ms of the first check
    bool enabled = false;
};

// What the service works with besides the app. Every query may be left empty.
struct UpdateDeps {
    std::shared_ptr<platform::Clock> clock;  // required for checks, installs and the scheduler
    std::shared_ptr<storage::Storage> storage;
    std::shared_ptr<Updater> updater;  // none: checks fail with "check_failed"
    // Whether a meeting runs (capture running, a recording open, or the
    // meeting window open). Empty: none runs. The set-up step hands in the
    // meeting window's open flag.
    std::function<bool(shell::App&)> meeting_running;
    // Seconds since the person's last input event (any double; NaN or
    // negative counts as not idle). Empty: never idle.
    std::function<double()> idle_seconds;
};

struct UpdateStatus {
    std::string phase;
    std::string current_version;
    std::optional<std::string> version;
    std::optional<std::string> notes;
    std::optional<int> progress;
    std::optional<std::string> error;
    bool paused = false;
    bool required = false;
    bool ask = false;
    std::optional<std::string> updated_from;
    std::optional<std::int64_t> last_check_ms;
};
// What the pages see; keys in this order: phase, currentVersion, version,
// notes, progress, error, paused, required, ask, updatedFrom, lastCheckMs.
util::Json update_status_json(const UpdateStatus& status);

// The pause after three failed installs from the running version: 24 hours
// from exhaustedAtMs.
bool attempt_paused(const std::optional<Attempt>& attempt, std::string_view current_version,
                    std::int64_t now_ms);
// The per-installation rollout bucket 0..99 of a version.
int rollout_bucket(std::string_view seed, std::string_view version);
// A random unsigned 32-bit number in decimal.
std::string random_u32_text();
// The back-off before the next automatic install after `failures` failed ones.
std::chrono::milliseconds install_backoff(std::uint32_t failures);
// Whether the running version with this text is a pre-release (checks every 600 s).
bool is_prerelease(std::string_view version);

// Waiting reasons of the scheduler, in the order they are tested.
inline constexpr std::string_view kReasonPaused = "paused after failed installs";
inline constexpr std::string_view kReasonNotDue = "first attempt not due yet";
inline constexpr std::string_view kReasonDictation = "dictation running";
inline constexpr std::string_view kReasonMeeting = "meeting running";
inline constexpr std::string_view kReasonRecentDictation = "dictated less than 20 minutes ago";
inline constexpr std::string_view kReasonWorking = "user is working in the app";

// The managed state of the update service. Threads: any. `state` is one short
// lock, never held across the network, the installation, an emit or another
// lock; checks and installations take the check lock for their whole run.
class UpdateService {
  public:
    explicit UpdateService(UpdateServiceStart start, UpdateDeps deps = {});
    ~UpdateService();
    UpdateService(const UpdateService&) = delete;
    UpdateService& operator=(const UpdateService&) = delete;

    // "disabled", "idle", "checking", "downloading", "ready" or "installing".
    std::string phase() const;
    void set_phase(std::string phase);
    std::string current_version() const;
    std::optional<Attempt> attempt() const;
    std::optional<std::string> updated_from() const;
    std::optional<std::string> error() const;
    std::int64_t next_check_ms() const;
    bool enabled() const;
    std::optional<std::string> waiting_reason() const;
    std::int64_t install_not_before_ms() const;
    std::chrono::nanoseconds in_app_deferral() const;
    std::optional<std::string> staged_version() const;

    UpdateStatus status() const;
    // Emits "update-status" with the status to every page; failures dropped.
    void emit_status(shell::App& app) const;

    // ---- page commands ----
    void postpone(shell::App& app);
    void dismiss_notice(shell::App& app);

    // One check of the feed (manual: asked by the person), with the download
    // of a newly offered release. Waits for a running check or installation.
    void check_for_update(shell::App& app, bool manual);
    // Installs the staged release and restarts the app. Answers an error code
    // ("recording", "nothing_staged", "install_failed"); on success the app
    // is restarting and nothing is answered.
    std::optional<std::string> install_update(shell::App& app, bool manual);

    // ---- the scheduler ----
    // Starts the 60 s tick on a timer thread of its own, driven by the clock;
    // does nothing with updates disabled or when started already.
    void start_scheduler(shell::App& app);
    // The next tick runs at once (or right after a running one).
    void wake();
    // Ends the scheduler and waits for a running tick. Not from a tick.
    void stop_scheduler();
    // Stores the reason; logs it when it differs from the stored one.
    void set_waiting_reason(std::string_view reason);
    // Ticks finished so far; waits (real time, at most `patience`) until at
    // least `count` have finished. For tests and diagnostics: a tick woken by
    // wake() runs without the clock moving.
    std::uint64_t ticks_done() const;
    bool wait_for_ticks(std::uint64_t count, std::chrono::milliseconds patience) const;

  private:
    struct Staged;
    struct Scheduler;
    void tick(shell::App& app);
    void emit_unlocked(shell::App& app) const { emit_status(app); }
    bool meeting_running(shell::App& app) const;
    bool dictating(shell::App& app, std::int64_t now_ms) const;
    std::int64_t now_ms() const;
    std::string seed_text();

    const UpdateDeps deps_;
    mutable std::mutex mutex_;                        // the state lock
    UpdateServiceStart values_;                       // guarded by mutex_
    std::string phase_;                               // guarded by mutex_
    std::optional<std::int64_t> last_check_ms_;       // guarded by mutex_
    std::shared_ptr<Staged> staged_;                  // guarded by mutex_
    std::optional<std::string> downloading_version_;  // guarded by mutex_
    std::optional<int> progress_;                     // guarded by mutex_
    std::int64_t install_not_before_ms_ = 0;          // guarded by mutex_
    std::chrono::nanoseconds in_app_deferral_{0};     // guarded by mutex_
    bool ask_ = false;                                // guarded by mutex_
    std::optional<std::string> asked_version_;        // guarded by mutex_
    std::optional<std::string> waiting_reason_;       // guarded by mutex_
    std::mutex check_lock_;
    std::unique_ptr<Scheduler> scheduler_;
};

// What the scheduler asks before it installs: whether the person is dictating
// (the overlay shown, active within 10 minutes), and whether an installation
// that is not required waits (overlay activity within 20 minutes). Read from
// the app's WindowState without locks; false without one.
bool dictation_in_progress(shell::App& app, std::int64_t now_ms);
bool install_held_back_by_dictation(shell::App& app, std::int64_t now_ms);

// Starts the update scheduler of the app's UpdateService without waiting
// for it (nothing without a managed UpdateService).
void spawn_update_scheduler(shell::App& app);

}  // namespace quillmorne::updates
