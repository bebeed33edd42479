// One check of the release feed: ask it, decide whether the offered release
// is required and whether this installation takes part in its rollout, then
// download, verify and stage it.

#include <algorithm>

#include "updates/semver.h"
#include "updates/service_parts.h"
#include "updates/update_service.h"
#include "util/thread_annotations.h"

namespace quillmorne::updates {

using detail::info;
using detail::saturating_add;
using detail::to_ms;
using detail::warn;

void UpdateService::check_for_update(shell::App& app, bool manual) {
    {
        util::MutexLock lock(mutex_);
        if (phase_ == UpdatePhase::Disabled) return;
    }
    if (cancelled()) return;
    // One check or installation at a time; a queued one gives up at exit.
    util::MutexLock check(check_lock_);
    if (cancelled()) return;
    const bool had_staged = begin_check(app);

    const std::int64_t t0 = now_ms();
    const auto interval = next_check_interval();
    CheckResult result = ask_feed();
    if (result.kind == CheckResult::Kind::Error) return record_failed_check(app, result.error, t0);
    record_reached_feed(app, t0, interval);

    if (result.kind == CheckResult::Kind::NoRelease) return drop_unoffered_release(app, had_staged);

    Offer offer = read_offer(std::move(*result.release), manual);
    if (offer.held_back) return hold_back(app, offer);
    if (refresh_if_staged(app, offer)) return;
    download_and_stage(app, std::move(offer));
}

// Nothing staged: the pages see "checking". Answers whether something was.
bool UpdateService::begin_check(shell::App& app) {
    bool had_staged = false;
    {
        util::MutexLock lock(mutex_);
        had_staged = staged_ != nullptr;
        if (!had_staged) phase_ = UpdatePhase::Checking;
    }
    if (!had_staged) emit_status(app);
    return had_staged;
}

// Pre-releases are checked every 10 minutes, releases every 2 to 6 hours.
std::chrono::nanoseconds UpdateService::next_check_interval() const {
    const double x = random_unit();
    if (is_prerelease(current_version())) return std::chrono::seconds(600);
    return random_duration_between(std::chrono::seconds(7200), std::chrono::seconds(21600), x);
}

CheckResult UpdateService::ask_feed() const {
    if (deps_.updater)
        return deps_.updater->check(current_version(), [this] { return cancelled(); });
    CheckResult result;
    result.error = "the updater is not configured";
    return result;
}

// The feed could not be read: retried in 15 minutes; a staged release stays.
void UpdateService::record_failed_check(shell::App& app, const std::string& error,
                                        std::int64_t t0) {
    warn("[updates] check failed: " + error);
    {
        util::MutexLock lock(mutex_);
        values_.error = "check_failed";
        phase_ = staged_ ? UpdatePhase::Ready : UpdatePhase::Idle;
        values_.next_check_ms = saturating_add(t0, detail::kRetryMs);
    }
    emit_status(app);
}

// The feed answered: the next check after the normal interval; only a
// failed check's error is cleared.
void UpdateService::record_reached_feed(shell::App& app, std::int64_t t0,
                                        std::chrono::nanoseconds interval) {
    {
        util::MutexLock lock(mutex_);
        last_check_ms_ = t0;
        values_.next_check_ms = saturating_add(t0, to_ms(interval));
        if (values_.error == "check_failed") values_.error.reset();
    }
    emit_status(app);
}

// No release offered: a staged one is withdrawn with it.
void UpdateService::drop_unoffered_release(shell::App& app, bool had_staged) {
    if (had_staged) info("[updates] the staged release is no longer offered; discarding it");
    {
        util::MutexLock lock(mutex_);
        staged_.reset();
        ask_ = false;
        phase_ = UpdatePhase::Idle;
    }
    emit_status(app);
}

// Required when the running version is below the release's minimumVersion;
// held back when the rollout has not reached this installation's bucket (a
// manual check passes any rollout above 0, a required release any rollout).
UpdateService::Offer UpdateService::read_offer(Release release, bool manual) {
    Offer offer;
    const std::string current = current_version();
    if (const auto it = release.raw.find("minimumVersion");
        it != release.raw.end() && it->is_string()) {
        const auto minimum = parse_semver(it->get<std::string>());
        const auto running = parse_semver(current);
        offer.required = minimum && running && compare_semver(*running, *minimum) < 0;
    }
    if (const auto it = release.raw.find("rollout"); it != release.raw.end()) {
        if (it->is_number_integer() || it->is_number_unsigned()) {
            const auto value = util::as_int64(*it);
            if (value && *value >= 0 && *value <= 100) offer.rollout = *value;
        }
    }
    offer.bucket = rollout_bucket(seed_text(), release.version);
    offer.held_back = offer.rollout && !offer.required && offer.bucket >= *offer.rollout &&
                      !(manual && *offer.rollout > 0);
    offer.release = std::move(release);
    return offer;
}

// Held back by the rollout: a staged other release stays; the same one goes.
void UpdateService::hold_back(shell::App& app, const Offer& offer) {
    const std::string& version = offer.release.version;
    info("[updates] " + version + " is rolling out to " + std::to_string(*offer.rollout) +
         "%; this installation (bucket " + std::to_string(offer.bucket) + ") waits");
    {
        util::MutexLock lock(mutex_);
        if (!staged_) {
            phase_ = UpdatePhase::Idle;
        } else if (staged_->release.version != version) {
            phase_ = UpdatePhase::Ready;
        } else {
            staged_.reset();
            ask_ = false;
            phase_ = UpdatePhase::Idle;
        }
    }
    emit_status(app);
}

// The offered release is staged already: only whether it is required changes.
bool UpdateService::refresh_if_staged(shell::App& app, const Offer& offer) {
    {
        util::MutexLock lock(mutex_);
        if (!staged_ || staged_->release.version != offer.release.version) return false;
        staged_->required = offer.required;
        phase_ = UpdatePhase::Ready;
    }
    emit_status(app);
    return true;
}

// Progress goes out in steps of 5 percentage points and at 100, only when
// the answer declares its length.
void UpdateService::download_and_stage(shell::App& app, Offer offer) {
    const std::string version = offer.release.version;
    info("[updates] downloading " + version);
    {
        util::MutexLock lock(mutex_);
        phase_ = UpdatePhase::Downloading;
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
                util::MutexLock lock(mutex_);
                progress_ = static_cast<int>(p);
            }
            emit_status(app);
        }
    };
    auto bytes = deps_.updater->download(offer.release, progress, [this] { return cancelled(); });
    if (!bytes) return record_failed_download(app, version, bytes.error());
    stage(app, std::move(offer), std::move(bytes).value());
}

// Retried in 15 minutes; an older staged release stays.
void UpdateService::record_failed_download(shell::App& app, const std::string& version,
                                           const std::string& error) {
    warn("[updates] download of " + version + " failed: " + error);
    {
        util::MutexLock lock(mutex_);
        downloading_version_.reset();
        progress_.reset();
        values_.error = "download_failed";
        phase_ = staged_ ? UpdatePhase::Ready : UpdatePhase::Idle;
        values_.next_check_ms = saturating_add(now_ms(), detail::kRetryMs);
    }
    emit_status(app);
}

// Staged with a fresh deferral: after failed installs from this version the
// back-off, else a random first-attempt delay of up to an hour.
void UpdateService::stage(shell::App& app, Offer offer,
                          std::shared_ptr<const std::string> archive) {
    const std::string version = offer.release.version;
    const std::int64_t t = now_ms();
    {
        util::MutexLock lock(mutex_);
        std::uint32_t failures = 0;
        if (values_.attempt && values_.attempt->from_version == values_.current_version)
            failures = values_.attempt->failures;
        auto staged = std::make_shared<Staged>();
        staged->release = std::move(offer.release);
        staged->archive = std::move(archive);
        staged->required = offer.required;
        staged_ = std::move(staged);
        downloading_version_.reset();
        progress_.reset();
        phase_ = UpdatePhase::Ready;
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

}  // namespace quillmorne::updates
