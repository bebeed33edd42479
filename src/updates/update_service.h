#pragma once
// The update service: the managed state UpdateService with its status
// ("update-status"), the feed check with the staged rollout and the download
// (update_check.cpp), the installation with its bookkeeping across the
// restart (update_install.cpp), and the scheduler that holds installations
// back while the person dictates, is in a meeting or works in the app
// (update_scheduler.cpp). The attempt record lives in attempt.h.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "platform/clock.h"
#include "runtime/delayed_tasks.h"
#include "shell/shell.h"
#include "storage/storage.h"
#include "updates/attempt.h"
#include "updates/updater.h"
#include "util/json.h"
#include "util/thread_annotations.h"

namespace quillmorne::updates {

// A uniform number in [0, 1) from the calling thread's generator.
double random_unit();
// minimum + (maximum - minimum) * x, with x first clamped to [0, 0.999999].
std::chrono::nanoseconds random_duration_between(std::chrono::nanoseconds minimum,
                                                 std::chrono::nanoseconds maximum, double x);

// Where the update machinery stands. The pages see it only as its text
// (phase_text), in the status.
enum class UpdatePhase { Disabled, Idle, Checking, Downloading, Ready, Installing };
// "disabled", "idle", "checking", "downloading", "ready" or "installing".
std::string_view phase_text(UpdatePhase phase);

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
    // Runs the network and disk work the scheduler's tick decides on (the
    // runtime's blocking pool), so the timer thread never waits for it.
    // Empty: the work runs on the timer thread (tests of the decisions only).
    std::function<void(std::function<void()>)> spawn_blocking;
    // The app's delayed tasks, where the scheduler's tick runs. Empty: a
    // timer of the scheduler's own ("update-scheduler"; tests).
    std::shared_ptr<runtime::DelayedTasks> tasks;
};

struct UpdateStatus {
    UpdatePhase phase = UpdatePhase::Idle;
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

// The per-installation rollout bucket 0..99 of a version.
int rollout_bucket(std::string_view seed, std::string_view version);
// A random unsigned 32-bit number in decimal.
std::string random_u32_text();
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
    // shutdown(), then waits for work the scheduler handed to the pool.
    ~UpdateService();
    UpdateService(const UpdateService&) = delete;
    UpdateService& operator=(const UpdateService&) = delete;

    UpdatePhase phase() const;
    void set_phase(UpdatePhase phase);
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
    // A check asked for by the person, then a wake of the scheduler. One
    // that arrives while another asked-for check waits or runs joins it and
    // returns when it ends; behind an automatic check it waits and runs its
    // own. Blocking (the pool).
    void check_now(shell::App& app);

    // One check of the feed (manual: asked by the person), with the download
    // of a newly offered release. Waits for a running check or installation.
    // Does nothing once the service shuts down.
    void check_for_update(shell::App& app, bool manual);
    // Installs the staged release and restarts the app. Answers an error code
    // ("recording", "nothing_staged", "install_failed"); on success the app
    // is restarting and nothing is answered.
    std::optional<std::string> install_update(shell::App& app, bool manual);

    // ---- the scheduler ----
    // Starts the 60 s tick on the app's delayed tasks, driven by the clock;
    // does nothing with updates disabled or when started already. `app`
    // outlives the service's work (the app owns the service).
    void start_scheduler(shell::App& app);
    // The next tick runs at once (or right after a running one and its work).
    void wake();
    // At exit: cancels a running feed request or download, so nothing waits
    // for the network; later checks and joins return at once; ends the
    // scheduler (waiting for a tick on the timer thread, not for work it
    // handed to the pool). Idempotent. Not from a tick.
    void shutdown();
    // Stores the reason; logs it when it differs from the stored one.
    void set_waiting_reason(std::string_view reason);
    // Ticks finished so far, each with the work it started.
    std::uint64_t ticks_done() const;

  private:
    struct Staged;
    struct Offer;
    struct Scheduler;
    struct ManualChecks;

    // Steps of check_for_update, in order.
    bool begin_check(shell::App& app);
    std::chrono::nanoseconds next_check_interval() const;
    CheckResult ask_feed() const;
    void record_failed_check(shell::App& app, const std::string& error, std::int64_t t0);
    void record_reached_feed(shell::App& app, std::int64_t t0, std::chrono::nanoseconds interval);
    void drop_unoffered_release(shell::App& app, bool had_staged);
    Offer read_offer(Release release, bool manual);
    void hold_back(shell::App& app, const Offer& offer);
    bool refresh_if_staged(shell::App& app, const Offer& offer);
    void download_and_stage(shell::App& app, Offer offer);
    void record_failed_download(shell::App& app, const std::string& version,
                                const std::string& error);
    void stage(shell::App& app, Offer offer, std::shared_ptr<const std::string> archive);

    // The scheduler's parts (timer thread, pool).
    void arm_tick(std::chrono::nanoseconds delay);
    void on_tick();
    void decide(std::chrono::nanoseconds tick_length);
    void finish_tick();
    void run_work(std::function<void()> work, std::function<void()> then);

    bool meeting_running(shell::App& app) const;
    bool dictating(shell::App& app, std::int64_t now_ms) const;
    bool cancelled() const { return closing_.load(); }
    std::int64_t now_ms() const;
    std::string seed_text();

    const UpdateDeps deps_;
    mutable util::Mutex mutex_;  // the state lock
    UpdateServiceStart values_ QM_GUARDED_BY(mutex_);
    UpdatePhase phase_ QM_GUARDED_BY(mutex_);
    std::optional<std::int64_t> last_check_ms_ QM_GUARDED_BY(mutex_);
    std::shared_ptr<Staged> staged_ QM_GUARDED_BY(mutex_);
    std::optional<std::string> downloading_version_ QM_GUARDED_BY(mutex_);
    std::optional<int> progress_ QM_GUARDED_BY(mutex_);
    std::int64_t install_not_before_ms_ QM_GUARDED_BY(mutex_) = 0;
    std::chrono::nanoseconds in_app_deferral_ QM_GUARDED_BY(mutex_){0};
    bool ask_ QM_GUARDED_BY(mutex_) = false;
    std::optional<std::string> asked_version_ QM_GUARDED_BY(mutex_);
    std::optional<std::string> waiting_reason_ QM_GUARDED_BY(mutex_);
    util::Mutex check_lock_;
    std::atomic<bool> closing_{false};
    // Set at construction; each holds its own lock.
    std::unique_ptr<ManualChecks> manual_;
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
