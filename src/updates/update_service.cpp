#include "updates/update_service.h"

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <limits>
#include <random>

#include "logging/log.h"
#include "runtime/delayed_tasks.h"
#include "updates/semver.h"
#include "util/sha256.h"
#include "window/window_state.h"

namespace quillmorne::updates {

std::optional<Attempt> read_attempt(const util::Json& value) {
    if (!value.is_object()) return std::nullopt;
    auto member = [&](const char* name) -> const util::Json* {
        auto it = value.find(name);
        return it == value.end() ? nullptr : &*it;
    };
    const auto* from = member("fromVersion");
    const auto* target = member("targetVersion");
    const auto* failures = member("failures");
    const auto* pending = member("pending");
    const auto* exhausted = member("exhaustedAtMs");
    if (!from || !from->is_string() || !target || !target->is_string()) return std::nullopt;
    if (!pending || !pending->is_boolean() || !failures) return std::nullopt;
    auto count = util::as_uint64(*failures);
    if (!count || *count > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
    Attempt attempt;
    attempt.from_version = from->get<std::string>();
    attempt.target_version = target->get<std::string>();
    attempt.failures = static_cast<std::uint32_t>(*count);
    attempt.pending = pending->get<bool>();
    if (exhausted && !exhausted->is_null()) {
        auto at = util::as_uint64(*exhausted);
        if (!at) return std::nullopt;
        attempt.exhausted_at_ms = *at;
    }
    return attempt;
}

util::Json attempt_to_json(const Attempt& attempt) {
    util::Json json = util::Json::object();
    json["fromVersion"] = attempt.from_version;
    json["targetVersion"] = attempt.target_version;
    json["failures"] = attempt.failures;
    json["exhaustedAtMs"] =
        attempt.exhausted_at_ms ? util::Json(*attempt.exhausted_at_ms) : util::Json(nullptr);
    json["pending"] = attempt.pending;
    return json;
}

AttemptDecision evaluate_attempt(const std::optional<Attempt>& stored,
                                 std::string_view current_version, std::int64_t now_ms) {
    if (!stored) return {};
    const bool same_version = stored->from_version == current_version;
    if (stored->pending) {
        if (!same_version) return {std::nullopt, AttemptOutcome::UpdatedFrom};
        Attempt next = *stored;
        if (next.failures < std::numeric_limits<std::uint32_t>::max()) ++next.failures;
        next.pending = false;
        if (next.failures >= kFailuresBeforePause)
            next.exhausted_at_ms = static_cast<std::uint64_t>(std::max<std::int64_t>(now_ms, 0));
        return {next, AttemptOutcome::DidNotTake};
    }
    if (same_version) return {stored, AttemptOutcome::Nothing};
    return {};
}

void store_update_attempt(storage::Storage& storage, const std::optional<Attempt>& attempt) {
    auto status =
        attempt ? storage.set(kAttemptKey, attempt_to_json(*attempt)) : storage.remove(kAttemptKey);
    if (!status)
        logging::log(logging::Level::Error, "quillmorne::updates",
                     "[updates] could not store the update attempt: " + status.error());
}

double random_unit() {
    thread_local std::mt19937_64 generator{std::random_device{}()};
    return std::uniform_real_distribution<double>(0.0, 1.0)(generator);
}

std::chrono::nanoseconds random_duration_between(std::chrono::nanoseconds minimum,
                                                 std::chrono::nanoseconds maximum, double x) {
    if (!(x >= 0.0)) x = 0.0;  // NaN too
    x = std::min(x, 0.999999);
    const double span = static_cast<double>((maximum - minimum).count());
    return minimum + std::chrono::nanoseconds(static_cast<std::int64_t>(span * x));
}

namespace {

constexpr const char* kTarget = "quillmorne::updates";
constexpr std::string_view kSeedKey = "device:updates.seed";
constexpr std::int64_t kRetryMs = 900'000;
constexpr std::int64_t kWakeGapMs = 240'000;
constexpr std::int64_t kCheckAfterWakeMs = 30'000;
constexpr std::int64_t kRecentDictationMs = 1'200'000;
constexpr double kIdleSeconds = 300.0;
constexpr std::int64_t kDeferralLimitSeconds = 10'799;
constexpr auto kTick = std::chrono::seconds(60);
constexpr auto kMaxDeferralStep = std::chrono::seconds(120);
constexpr std::int64_t kPauseMs = 86'400'000;

void info(const std::string& text) { logging::log(logging::Level::Info, kTarget, text); }
void warn(const std::string& text) { logging::log(logging::Level::Warn, kTarget, text); }
void error_line(const std::string& text) { logging::log(logging::Level::Error, kTarget, text); }

std::int64_t saturating_add(std::int64_t a, std::int64_t b) {
    if (b > 0 && a > std::numeric_limits<std::int64_t>::max() - b)
        return std::numeric_limits<std::int64_t>::max();
    return a + b;
}

std::int64_t to_ms(std::chrono::nanoseconds d) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

const char* flag(bool b) { return b ? "true" : "false"; }

template <class T>
util::Json or_null(const std::optional<T>& v) {
    return v ? util::Json(*v) : util::Json(nullptr);
}

}  // namespace

struct UpdateService::Staged {
    Release release;
    std::shared_ptr<const std::string> archive;
    bool required = false;
};

struct UpdateService::Scheduler {
    explicit Scheduler(std::shared_ptr<platform::Clock> clock)
        : timer(std::move(clock), "update-scheduler") {}
    std::mutex mutex;                          // never held across a tick
    runtime::DelayedTasks::Handle handle = 0;  // guarded by mutex
    bool wake_pending = false;                 // guarded by mutex
    bool ticking = false;                      // guarded by mutex
    bool stopped = false;                      // guarded by mutex
    bool started = false;                      // guarded by mutex
    std::int64_t last_tick_ms = 0;             // guarded by mutex
    std::uint64_t ticks_done = 0;              // guarded by mutex
    mutable std::condition_variable tick_finished;
    std::function<void()> run;  // one tick, then the next one armed
    runtime::DelayedTasks timer;

    void arm(std::chrono::nanoseconds delay) {
        std::lock_guard lock(mutex);
        if (stopped) return;
        if (wake_pending) {
            wake_pending = false;
            delay = std::chrono::nanoseconds(0);
        }
        handle = timer.schedule(delay, run);
    }
};

util::Json update_status_json(const UpdateStatus& s) {
    util::Json json = util::Json::object();
    json["phase"] = s.phase;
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

bool attempt_paused(const std::optional<Attempt>& attempt, std::string_view current_version,
                    std::int64_t now_ms) {
    if (!attempt || attempt->from_version != current_version || !attempt->exhausted_at_ms ||
        attempt->failures < kFailuresBeforePause)
        return false;
    const auto at = *attempt->exhausted_at_ms;
    if (at > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return true;
    return now_ms - static_cast<std::int64_t>(at) < kPauseMs;
}

int rollout_bucket(std::string_view seed, std::string_view version) {
    std::string text(seed);
    text += '|';
    text += version;
    const auto digest = util::sha256(text);
    return ((digest[0] << 8) | digest[1]) % 100;
}

std::string random_u32_text() {
    thread_local std::mt19937 generator{std::random_device{}()};
    return std::to_string(static_cast<std::uint32_t>(generator()));
}

std::chrono::milliseconds install_backoff(std::uint32_t failures) {
    return std::chrono::milliseconds(std::int64_t{1'200'000}
                                     << std::min<std::uint32_t>(failures, 4));
}

bool is_prerelease(std::string_view version) {
    auto v = parse_semver(version);
    return v && !v->pre.empty();
}

UpdateService::UpdateService(UpdateServiceStart start, UpdateDeps deps)
    : deps_(std::move(deps)),
      values_(std::move(start)),
      phase_(values_.enabled ? "idle" : "disabled") {
    if (deps_.clock) scheduler_ = std::make_unique<Scheduler>(deps_.clock);
}

UpdateService::~UpdateService() { stop_scheduler(); }

std::string UpdateService::phase() const {
    std::lock_guard lock(mutex_);
    return phase_;
}

void UpdateService::set_phase(std::string phase) {
    std::lock_guard lock(mutex_);
    phase_ = std::move(phase);
}

std::string UpdateService::current_version() const {
    std::lock_guard lock(mutex_);
    return values_.current_version;
}

std::optional<Attempt> UpdateService::attempt() const {
    std::lock_guard lock(mutex_);
    return values_.attempt;
}

std::optional<std::string> UpdateService::updated_from() const {
    std::lock_guard lock(mutex_);
    return values_.updated_from;
}

std::optional<std::string> UpdateService::error() const {
    std::lock_guard lock(mutex_);
    return values_.error;
}

std::int64_t UpdateService::next_check_ms() const {
    std::lock_guard lock(mutex_);
    return values_.next_check_ms;
}

bool UpdateService::enabled() const {
    std::lock_guard lock(mutex_);
    return values_.enabled;
}

std::optional<std::string> UpdateService::waiting_reason() const {
    std::lock_guard lock(mutex_);
    return waiting_reason_;
}

std::int64_t UpdateService::install_not_before_ms() const {
    std::lock_guard lock(mutex_);
    return install_not_before_ms_;
}

std::chrono::nanoseconds UpdateService::in_app_deferral() const {
    std::lock_guard lock(mutex_);
    return in_app_deferral_;
}

std::optional<std::string> UpdateService::staged_version() const {
    std::lock_guard lock(mutex_);
    if (!staged_) return std::nullopt;
    return staged_->release.version;
}

std::int64_t UpdateService::now_ms() const { return deps_.clock ? deps_.clock->unix_ms() : 0; }

UpdateStatus UpdateService::status() const {
    const auto now = now_ms();
    std::lock_guard lock(mutex_);
    UpdateStatus s;
    s.phase = phase_;
    s.current_version = values_.current_version;
    if (downloading_version_)
        s.version = downloading_version_;
    else if (staged_)
        s.version = staged_->release.version;
    if (staged_) s.notes = staged_->release.notes;
    s.progress = progress_;
    s.error = values_.error;
    s.paused = attempt_paused(values_.attempt, values_.current_version, now);
    s.required = staged_ && staged_->required;
    s.ask = ask_;
    s.updated_from = values_.updated_from;
    s.last_check_ms = last_check_ms_;
    return s;
}

void UpdateService::emit_status(shell::App& app) const {
    (void)app.emit("update-status", update_status_json(status()));
}

void UpdateService::postpone(shell::App& app) {
    {
        std::lock_guard lock(mutex_);
        ask_ = false;
        in_app_deferral_ = std::chrono::nanoseconds(0);
        asked_version_.reset();
    }
    emit_status(app);
}

void UpdateService::dismiss_notice(shell::App& app) {
    if (deps_.storage) (void)deps_.storage->remove(kUpdatedFromKey);
    {
        std::lock_guard lock(mutex_);
        values_.updated_from.reset();
    }
    emit_status(app);
}

void UpdateService::set_waiting_reason(std::string_view reason) {
    bool changed = false;
    {
        std::lock_guard lock(mutex_);
        changed = waiting_reason_ != reason;
        waiting_reason_ = std::string(reason);
    }
    if (changed) info("[updates] waiting to install: " + std::string(reason));
}

std::string UpdateService::seed_text() {
    if (deps_.storage) {
        const auto stored = deps_.storage->get(kSeedKey);
        if (stored.is_string() && stored.get<std::string>().size() >= 16)
            return stored.get<std::string>();
    }
    std::string seed;
    for (int i = 0; i < 16; ++i) seed += random_u32_text();
    if (deps_.storage) (void)deps_.storage->set(kSeedKey, util::Json(seed));
    return seed;
}

bool UpdateService::meeting_running(shell::App& app) const {
    if (deps_.meeting_running) return deps_.meeting_running(app);
    return false;
}

bool UpdateService::dictating(shell::App& app, std::int64_t now) const {
    return dictation_in_progress(app, now) || meeting_running(app);
}

void UpdateService::check_for_update(shell::App& app, bool manual) {
    {
        std::lock_guard lock(mutex_);
        if (phase_ == "disabled") return;
    }
    std::lock_guard check(check_lock_);
    bool had_staged = false;
    {
        std::lock_guard lock(mutex_);
        had_staged = staged_ != nullptr;
        if (!had_staged) phase_ = "checking";
    }
    if (!had_staged) emit_status(app);

    const std::int64_t t0 = now_ms();
    const double x = random_unit();
    const std::string current = current_version();
    const auto interval =
        is_prerelease(current)
            ? std::chrono::nanoseconds(std::chrono::seconds(600))
            : random_duration_between(std::chrono::seconds(7200), std::chrono::seconds(21600), x);

    CheckResult result;
    if (deps_.updater) {
        result = deps_.updater->check(current);
    } else {
        result.error = "the updater is not configured";
    }
    if (result.kind == CheckResult::Kind::Error) {
        warn("[updates] check failed: " + result.error);
        {
            std::lock_guard lock(mutex_);
            values_.error = "check_failed";
            phase_ = staged_ ? "ready" : "idle";
            values_.next_check_ms = saturating_add(t0, kRetryMs);
        }
        emit_status(app);
        return;
    }
    {
        std::lock_guard lock(mutex_);
        last_check_ms_ = t0;
        values_.next_check_ms = saturating_add(t0, to_ms(interval));
        if (values_.error == "check_failed") values_.error.reset();
    }
    emit_status(app);

    if (result.kind == CheckResult::Kind::NoRelease) {
        if (had_staged) info("[updates] the staged release is no longer offered; discarding it");
        {
            std::lock_guard lock(mutex_);
            staged_.reset();
            ask_ = false;
            phase_ = "idle";
        }
        emit_status(app);
        return;
    }

    Release release = std::move(*result.release);
    const std::string version = release.version;
    bool required = false;
    if (const auto it = release.raw.find("minimumVersion");
        it != release.raw.end() && it->is_string()) {
        const auto minimum = parse_semver(it->get<std::string>());
        const auto running = parse_semver(current);
        required = minimum && running && compare_semver(*running, *minimum) < 0;
    }
    std::optional<std::int64_t> rollout;
    if (const auto it = release.raw.find("rollout"); it != release.raw.end()) {
        if (it->is_number_integer() || it->is_number_unsigned()) {
            const auto value = util::as_int64(*it);
            if (value && *value >= 0 && *value <= 100) rollout = *value;
        }
    }
    const auto seed = seed_text();
    const int bucket = rollout_bucket(seed, version);
    const bool held_back = rollout && !required && bucket >= *rollout && !(manual && *rollout > 0);
    if (held_back) {
        info("[updates] " + version + " is rolling out to " + std::to_string(*rollout) +
             "%; this installation (bucket " + std::to_string(bucket) + ") waits");
        {
            std::lock_guard lock(mutex_);
            if (!staged_) {
                phase_ = "idle";
            } else if (staged_->release.version != version) {
                phase_ = "ready";
            } else {
                staged_.reset();
                ask_ = false;
                phase_ = "idle";
            }
        }
        emit_status(app);
        return;
    }
    {
        std::unique_lock lock(mutex_);
        if (staged_ && staged_->release.version == version) {
            staged_->required = required;
            phase_ = "ready";
            lock.unlock();
            emit_status(app);
            return;
        }
    }

    info("[updates] downloading " + version);
    {
        std::lock_guard lock(mutex_);
        phase_ = "downloading";
        downloading_version_ = version;
        progress_ = 0;
    }
    emit_status(app);
    std::uint64_t downloaded = 0;
    std::uint64_t last_reported = 0;
    auto progress = [&](std::size_t chunk, std::optional<std::uint64_t> total) {
        downloaded += chunk;
        if (!total || *total == 0) return;
        const std::uint64_t raw = downloaded * 100 / *total;
        const std::uint64_t p = std::min<std::uint64_t>(raw, 100);
        if (raw >= 100 || p >= last_reported + 5) {
            last_reported = p;
            {
                std::lock_guard lock(mutex_);
                progress_ = static_cast<int>(p);
            }
            emit_status(app);
        }
    };
    auto bytes = deps_.updater->download(release, progress);
    if (!bytes) {
        warn("[updates] download of " + version + " failed: " + bytes.error());
        {
            std::lock_guard lock(mutex_);
            downloading_version_.reset();
            progress_.reset();
            values_.error = "download_failed";
            phase_ = staged_ ? "ready" : "idle";
            values_.next_check_ms = saturating_add(now_ms(), kRetryMs);
        }
        emit_status(app);
        return;
    }
    const std::int64_t t = now_ms();
    {
        std::lock_guard lock(mutex_);
        std::uint32_t failures = 0;
        if (values_.attempt && values_.attempt->from_version == values_.current_version)
            failures = values_.attempt->failures;
        auto staged = std::make_shared<Staged>();
        staged->release = std::move(release);
        staged->archive = std::move(bytes).value();
        staged->required = required;
        staged_ = std::move(staged);
        downloading_version_.reset();
        progress_.reset();
        phase_ = "ready";
        values_.error.reset();
        in_app_deferral_ = std::chrono::nanoseconds(0);
        asked_version_.reset();
        ask_ = false;
        const auto delay = failures > 0
                               ? std::chrono::nanoseconds(install_backoff(failures))
                               : random_duration_between(std::chrono::seconds(0),
                                                         std::chrono::seconds(3600), random_unit());
        install_not_before_ms_ = saturating_add(t, to_ms(delay));
    }
    emit_status(app);
    info("[updates] " + version + " is ready");
}

std::optional<std::string> UpdateService::install_update(shell::App& app, bool manual) {
    if (dictating(app, now_ms())) return "recording";
    check_for_update(app, manual);
    std::unique_lock check(check_lock_);
    if (dictating(app, now_ms())) return "recording";
    std::shared_ptr<Staged> staged;
    std::string current;
    Attempt attempt;
    {
        std::lock_guard lock(mutex_);
        if (!staged_) return "nothing_staged";
        staged = staged_;
        current = values_.current_version;
        attempt.from_version = current;
        attempt.target_version = staged->release.version;
        attempt.failures = values_.attempt && values_.attempt->from_version == current
                               ? values_.attempt->failures
                               : 0;
        attempt.pending = true;
    }
    const std::string version = staged->release.version;
    if (deps_.storage) {
        store_update_attempt(*deps_.storage, attempt);
        (void)deps_.storage->set(kRelaunchKey, util::Json(manual ? "about" : "hidden"));
    }
    {
        std::lock_guard lock(mutex_);
        ask_ = false;
        phase_ = "installing";
    }
    emit_status(app);
    info("[updates] installing " + version + " (manual=" + flag(manual) + ")");

    util::Status installed = deps_.updater
                                 ? deps_.updater->install(staged->release, *staged->archive)
                                 : util::Status(util::make_error("the updater is not configured"));
    if (installed) {
        info("[updates] " + version + " installed; restarting");
        app.restart();
        return std::nullopt;
    }
    error_line("[updates] install of " + version + " failed: " + installed.error());
    const std::int64_t t = now_ms();
    const auto settled = evaluate_attempt(attempt, current, t).store_back;
    if (deps_.storage) {
        store_update_attempt(*deps_.storage, settled);
        (void)deps_.storage->remove(kRelaunchKey);
    }
    {
        std::lock_guard lock(mutex_);
        values_.attempt = settled;
        phase_ = "ready";
        values_.error = "install_failed";
        install_not_before_ms_ =
            saturating_add(t, install_backoff(settled ? settled->failures : 1).count());
    }
    emit_status(app);
    return "install_failed";
}

void UpdateService::start_scheduler(shell::App& app) {
    if (!scheduler_) return;
    {
        std::lock_guard lock(mutex_);
        if (phase_ == "disabled") return;
    }
    {
        std::lock_guard lock(scheduler_->mutex);
        if (scheduler_->started || scheduler_->stopped) return;
        scheduler_->started = true;
        scheduler_->last_tick_ms = now_ms();
        scheduler_->run = [this, &app] {
            {
                std::lock_guard lock(scheduler_->mutex);
                scheduler_->ticking = true;
                scheduler_->handle = 0;
            }
            tick(app);
            {
                std::lock_guard lock(scheduler_->mutex);
                scheduler_->ticking = false;
                ++scheduler_->ticks_done;
            }
            scheduler_->tick_finished.notify_all();
            scheduler_->arm(kTick);
        };
    }
    scheduler_->arm(kTick);
}

void UpdateService::wake() {
    if (!scheduler_) return;
    std::lock_guard lock(scheduler_->mutex);
    if (scheduler_->stopped || !scheduler_->started) return;
    if (scheduler_->ticking || scheduler_->handle == 0 ||
        !scheduler_->timer.cancel(scheduler_->handle)) {
        scheduler_->wake_pending = true;
        return;
    }
    scheduler_->handle = scheduler_->timer.schedule(std::chrono::nanoseconds(0), scheduler_->run);
}

std::uint64_t UpdateService::ticks_done() const {
    if (!scheduler_) return 0;
    std::lock_guard lock(scheduler_->mutex);
    return scheduler_->ticks_done;
}

bool UpdateService::wait_for_ticks(std::uint64_t count, std::chrono::milliseconds patience) const {
    if (!scheduler_) return false;
    std::unique_lock lock(scheduler_->mutex);
    return scheduler_->tick_finished.wait_for(lock, patience,
                                              [&] { return scheduler_->ticks_done >= count; });
}

void UpdateService::stop_scheduler() {
    if (!scheduler_) return;
    {
        std::lock_guard lock(scheduler_->mutex);
        scheduler_->stopped = true;
    }
    scheduler_->timer.stop();
}

void UpdateService::tick(shell::App& app) {
    const std::int64_t t = now_ms();
    std::int64_t gap = 0;
    {
        std::lock_guard lock(scheduler_->mutex);
        gap = t - scheduler_->last_tick_ms;
        scheduler_->last_tick_ms = t;
    }
    if (gap > kWakeGapMs) {
        info("[updates] computer woke after " + std::to_string(gap / 1000) + "s; checking soon");
        std::lock_guard lock(mutex_);
        values_.next_check_ms = saturating_add(t, kCheckAfterWakeMs);
    }
    const auto tick_length = std::chrono::milliseconds(std::max<std::int64_t>(gap, 0));

    bool due = false;
    {
        std::lock_guard lock(mutex_);
        due = now_ms() >= values_.next_check_ms && (phase_ == "idle" || phase_ == "ready");
    }
    if (due) check_for_update(app, false);

    std::string version;
    bool required = false;
    std::int64_t deferred_seconds = 0;
    bool paused = false;
    std::int64_t not_before = 0;
    const std::int64_t now = now_ms();
    {
        std::lock_guard lock(mutex_);
        if (!staged_ || phase_ != "ready") return;
        version = staged_->release.version;
        required = staged_->required;
        deferred_seconds =
            std::chrono::duration_cast<std::chrono::seconds>(in_app_deferral_).count();
        paused = attempt_paused(values_.attempt, values_.current_version, now);
        not_before = install_not_before_ms_;
    }
    if (paused) return set_waiting_reason(kReasonPaused);
    if (now < not_before && !required) return set_waiting_reason(kReasonNotDue);

    bool away = true;
    if (auto main = app.get_window("main")) {
        auto visible = main->is_visible();
        auto focused = main->is_focused();
        away = !(visible.ok() && visible.value() && focused.ok() && focused.value());
    }
    const bool dictation = dictation_in_progress(app, now);
    const bool meeting = meeting_running(app);
    std::int64_t since = std::numeric_limits<std::int64_t>::max();
    if (auto window = app.try_state<window::WindowState>())
        since = now - window->last_overlay_activity_ms.load();
    const double idle_for =
        deps_.idle_seconds ? deps_.idle_seconds() : std::numeric_limits<double>::quiet_NaN();
    const bool idle = std::isfinite(idle_for) && idle_for >= 0 && idle_for >= kIdleSeconds;

    enum class Step { Wait, Install, Ask } step = Step::Wait;
    if (dictation) {
        set_waiting_reason(kReasonDictation);
    } else if (meeting) {
        set_waiting_reason(kReasonMeeting);
    } else if (required) {
        step = idle || away ? Step::Install : Step::Ask;
    } else if (since < kRecentDictationMs) {
        set_waiting_reason(kReasonRecentDictation);
    } else if (idle || away) {
        step = Step::Install;
    } else if (deferred_seconds <= kDeferralLimitSeconds) {
        set_waiting_reason(kReasonWorking);
        std::lock_guard lock(mutex_);
        in_app_deferral_ += std::min<std::chrono::nanoseconds>(tick_length, kMaxDeferralStep);
    } else {
        step = Step::Ask;
    }

    if (step == Step::Install) {
        {
            std::lock_guard lock(mutex_);
            waiting_reason_.reset();
        }
        info("[updates] applying " + version + " automatically");
        if (auto code = install_update(app, false))
            warn("[updates] automatic install of " + version + " did not start: " + *code);
    } else if (step == Step::Ask) {
        bool asked = false;
        {
            std::lock_guard lock(mutex_);
            if (asked_version_ != version) {
                asked_version_ = version;
                ask_ = true;
                asked = true;
            }
        }
        if (asked) {
            info("[updates] asking the user to restart for " + version);
            emit_status(app);
        }
    }
}

bool dictation_in_progress(shell::App& app, std::int64_t now_ms) {
    auto state = app.try_state<window::WindowState>();
    return state && window::dictation_running(state->overlay_activity(), now_ms);
}

bool install_held_back_by_dictation(shell::App& app, std::int64_t now_ms) {
    auto state = app.try_state<window::WindowState>();
    return state && window::install_held_back(state->overlay_activity(), now_ms);
}

void spawn_update_scheduler(shell::App& app) {
    if (auto service = app.try_state<UpdateService>()) service->start_scheduler(app);
}

}  // namespace quillmorne::updates
