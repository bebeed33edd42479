/*
 * Keeps the state of the updates behind one lock and turns it into the status the pages receive.
 * Commands from the pages change the state under that lock, release it and then emit, because
 * building the status takes the lock again. Checks asked for by the person have a lock and
 * counters of their own, so that several callers share one run, and the run ends by waking the
 * scheduler. Destruction first stops the scheduler and then waits for its work on the pool. The
 * free functions supply random numbers, rollout buckets and the dictation tests.
 */
#include "updates/update_service.h"

#include <algorithm>
#include <random>

#include "updates/semver.h"
#include "updates/service_parts.h"
#include "util/sha256.h"
#include "util/thread_annotations.h"
#include "window/window_state.h"

namespace quillmorne::updates {

namespace {

constexpr std::string_view kSeedKey = "device:updates.seed";

// An empty value becomes null, so the key is still there for the pages.
template <class T>
util::Json or_null(const std::optional<T>& v) {
    return v ? util::Json(*v) : util::Json(nullptr);
}

}  // namespace

double random_unit() {
    // One generator for each thread, so calls need no lock.
    thread_local std::mt19937_64 generator{std::random_device{}()};
    return std::uniform_real_distribution<double>(0.0, 1.0)(generator);
}

std::chrono::nanoseconds random_duration_between(std::chrono::nanoseconds minimum,
                                                 std::chrono::nanoseconds maximum, double x) {
    if (!(x >= 0.0)) x = 0.0;  // NaN too
    // Keeps the result below the maximum: between 10 s and 20 s, an x of 1.0 gives 19.99999 s.
    x = std::min(x, 0.999999);
    const double span = static_cast<double>((maximum - minimum).count());
    return minimum + std::chrono::nanoseconds(static_cast<std::int64_t>(span * x));
}

std::string_view phase_text(UpdatePhase phase) {
    switch (phase) {
        case UpdatePhase::Disabled:
            return "disabled";
        case UpdatePhase::Idle:
            return "idle";
        case UpdatePhase::Checking:
            return "checking";
        case UpdatePhase::Downloading:
            return "downloading";
        case UpdatePhase::Ready:
            return "ready";
        case UpdatePhase::Installing:
            return "installing";
    }
    // Reached only by a value outside the enum. The switch has no default, so a compiler can warn
    // when a new phase lacks its text.
    return "idle";
}

util::Json update_status_json(const UpdateStatus& s) {
    util::Json json = util::Json::object();
    json["phase"] = std::string(phase_text(s.phase));
    json["currentVersion"] = s.current_version;
    json["version"] = or_null(s.version);
    json["notes"] = or_null(s.notes);
    json["progress"] = or_null(s.progress);
    json["error"] = or_null(s.error);
    json["paused"] = s.paused;
    json["required"] = s.required;
    json["ask"] = s.ask;
    json["updatedFrom"] = or_null(s.updated_from);
    json["lastCheckMs"] = or_null(s.last_check_ms);
    return json;
}

// The same seed and version give the same bucket each time, while another version draws anew, so
// an installation isn't always among the first or the last. The first two digest bytes form a
// number up to 65'535: 0x12 and 0x34 give 4'660, so bucket 60. The separator keeps "1" with "23"
// apart from "12" with "3".
int rollout_bucket(std::string_view seed, std::string_view version) {
    std::string text(seed);
    text += '|';
    text += version;
    const auto digest = util::sha256(text);
    return ((digest[0] << 8) | digest[1]) % 100;
}

std::string random_u32_text() {
    thread_local std::mt19937 generator{std::random_device{}()};
    // The generator's result type may be wider than 32 bits; the cast fixes the width. The text
    // has 1 to 10 digits.
    return std::to_string(static_cast<std::uint32_t>(generator()));
}

// "1.2.0-beta.1" is one, "1.2.0" is not, and a text that doesn't parse counts as none.
bool is_prerelease(std::string_view version) {
    auto v = parse_semver(version);
    return v && !v->pre.empty();
}

// The phase is read from `values_`, not from `start`, which has been moved from by then. This
// needs `values_` to stay declared before `phase_` in the class.
UpdateService::UpdateService(UpdateServiceStart start, UpdateDeps deps)
    : deps_(std::move(deps)),
      values_(std::move(start)),
      phase_(values_.enabled ? UpdatePhase::Idle : UpdatePhase::Disabled),
      manual_(std::make_unique<ManualChecks>()) {
    // Without a clock there is no scheduler, and the methods that need one test for that and
    // return.
    if (deps_.clock) scheduler_ = std::make_unique<Scheduler>(deps_.clock, deps_.tasks);
}

UpdateService::~UpdateService() {
    // Comes before the wait: with the gate closed no tick can hand over new work, so the count can
    // only fall.
    shutdown();
    if (!scheduler_) return;
    // Work handed to the pool holds `this`; a task dropped unrun counts as over.
    util::UniqueLock lock(scheduler_->mutex);
    scheduler_->work_over.wait(lock.native(), [&]() QM_REQUIRES(scheduler_->mutex) {
        return scheduler_->work_in_flight == 0;
    });
}

UpdatePhase UpdateService::phase() const {
    util::MutexLock lock(mutex_);
    return phase_;
}

void UpdateService::set_phase(UpdatePhase phase) {
    util::MutexLock lock(mutex_);
    phase_ = phase;
}

// Returned as a copy, like the other texts here: a reference would be read after the lock is gone.
std::string UpdateService::current_version() const {
    util::MutexLock lock(mutex_);
    return values_.current_version;
}

std::optional<Attempt> UpdateService::attempt() const {
    util::MutexLock lock(mutex_);
    return values_.attempt;
}

std::optional<std::string> UpdateService::updated_from() const {
    util::MutexLock lock(mutex_);
    return values_.updated_from;
}

std::optional<std::string> UpdateService::error() const {
    util::MutexLock lock(mutex_);
    return values_.error;
}

std::int64_t UpdateService::next_check_ms() const {
    util::MutexLock lock(mutex_);
    return values_.next_check_ms;
}

bool UpdateService::enabled() const {
    util::MutexLock lock(mutex_);
    return values_.enabled;
}

std::optional<std::string> UpdateService::waiting_reason() const {
    util::MutexLock lock(mutex_);
    return waiting_reason_;
}

std::int64_t UpdateService::install_not_before_ms() const {
    util::MutexLock lock(mutex_);
    return install_not_before_ms_;
}

std::chrono::nanoseconds UpdateService::in_app_deferral() const {
    util::MutexLock lock(mutex_);
    return in_app_deferral_;
}

std::optional<std::string> UpdateService::staged_version() const {
    util::MutexLock lock(mutex_);
    if (!staged_) return std::nullopt;
    return staged_->release.version;
}

std::int64_t UpdateService::now_ms() const { return deps_.clock ? deps_.clock->unix_ms() : 0; }

UpdateStatus UpdateService::status() const {
    // Read before the lock, which then covers nothing but copying the state.
    const auto now = now_ms();
    util::MutexLock lock(mutex_);
    UpdateStatus s;
    s.phase = phase_;
    s.current_version = values_.current_version;
    // A running download comes first: with 2.0 staged and 2.1 downloading, the version shown is
    // 2.1.
    if (downloading_version_)
        s.version = downloading_version_;
    else if (staged_)
        s.version = staged_->release.version;
    if (staged_) s.notes = staged_->release.notes;
    s.progress = progress_;
    s.error = values_.error;
    // Worked out from the current time on each call, not stored.
    s.paused = attempt_paused(values_.attempt, values_.current_version, now);
    s.required = staged_ && staged_->required;
    s.ask = ask_;
    s.updated_from = values_.updated_from;
    s.last_check_ms = last_check_ms_;
    return s;
}

// Must not be called with `mutex_` held, since status() locks it. The lock is free again before
// the event goes out.
void UpdateService::emit_status(shell::App& app) const {
    (void)app.emit("update-status", update_status_json(status()));
}

void UpdateService::postpone(shell::App& app) {
    {
        util::MutexLock lock(mutex_);
        ask_ = false;
        // The scheduler counts its 3 h from zero again, and with the version forgotten it may ask
        // for the same one a second time. A required release doesn't use the deferral, so the next
        // tick may ask again.
        in_app_deferral_ = std::chrono::nanoseconds(0);
        asked_version_.reset();
    }
    emit_status(app);
}

void UpdateService::dismiss_notice(shell::App& app) {
    // The result is dropped: the notice leaves the pages even when the storage fails.
    if (deps_.storage) (void)deps_.storage->remove(kUpdatedFromKey);
    {
        util::MutexLock lock(mutex_);
        values_.updated_from.reset();
    }
    emit_status(app);
}

void UpdateService::check_now(shell::App& app) {
    {
        util::UniqueLock lock(manual_->mutex);
        if (manual_->pending) {
            // Joins the asked-for check that waits or runs: its end answers this one too.
            const auto joined = manual_->started;
            // Waits for a number, not for `pending` to clear. With started 3 and completed 2 a
            // joiner waits for completed 3. If it wakes late, when check 4 has set `pending`
            // again, it still returns. Shutdown releases it too.
            manual_->finished.wait(lock.native(), [&]() QM_REQUIRES(manual_->mutex) {
                return manual_->completed >= joined || cancelled();
            });
            return;
        }
        manual_->pending = true;
        ++manual_->started;
    }
    // Runs without the lock, so others can come in and join meanwhile.
    check_for_update(app, true);
    {
        util::MutexLock lock(manual_->mutex);
        manual_->pending = false;
        ++manual_->completed;
    }
    manual_->finished.notify_all();
    // Lets the scheduler decide at once about what the check staged, instead of up to 60 s later.
    // Only the caller that ran the check does this, not those that joined.
    wake();
}

void UpdateService::set_waiting_reason(std::string_view reason) {
    bool changed = false;
    {
        util::MutexLock lock(mutex_);
        // An empty reason differs from any text, so the first one after an automatic install was
        // tried is logged. Repeats on later ticks stay silent.
        changed = waiting_reason_ != reason;
        waiting_reason_ = std::string(reason);
    }
    if (changed) detail::info("[updates] waiting to install: " + std::string(reason));
}

std::string UpdateService::seed_text() {
    if (deps_.storage) {
        const auto stored = deps_.storage->get(kSeedKey);
        // A missing, foreign or too short value is replaced. A seed made below always passes: 16
        // numbers of at least one digit each are at least 16 characters.
        if (stored.is_string() && stored.get<std::string>().size() >= 16)
            return stored.get<std::string>();
    }
    std::string seed;
    for (int i = 0; i < 16; ++i) seed += random_u32_text();
    // Stored so that later calls get the same seed, which keeps the buckets stable. Without
    // storage each call makes a new one.
    if (deps_.storage) (void)deps_.storage->set(kSeedKey, util::Json(seed));
    return seed;
}

bool UpdateService::meeting_running(shell::App& app) const {
    if (deps_.meeting_running) return deps_.meeting_running(app);
    return false;
}

// A meeting counts like dictation here, so install_update() answers "recording" for both. It asks
// before and after its check, which may take long enough for either to begin.
bool UpdateService::dictating(shell::App& app, std::int64_t now) const {
    return dictation_in_progress(app, now) || meeting_running(app);
}

bool dictation_in_progress(shell::App& app, std::int64_t now_ms) {
    auto state = app.try_state<window::WindowState>();
    return state && window::dictation_running(state->overlay_activity(), now_ms);
}

bool install_held_back_by_dictation(shell::App& app, std::int64_t now_ms) {
    auto state = app.try_state<window::WindowState>();
    return state && window::install_held_back(state->overlay_activity(), now_ms);
}

}  // namespace quillmorne::updates
