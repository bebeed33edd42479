// The installation of the staged release: refused while the person
// dictates, preceded by a fresh check, recorded before it starts so the next
// start can settle it, and backed off when it fails.

#include "updates/service_parts.h"
#include "updates/update_service.h"
#include "util/thread_annotations.h"

namespace quillmorne::updates {

using detail::info;

std::optional<std::string> UpdateService::install_update(shell::App& app, bool manual) {
    if (dictating(app, now_ms())) return "recording";
    check_for_update(app, manual);
    util::UniqueLock check(check_lock_);
    if (dictating(app, now_ms())) return "recording";
    std::shared_ptr<Staged> staged;
    std::string current;
    Attempt attempt;
    {
        util::MutexLock lock(mutex_);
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
    // The app is quitting: no install (and no restart) starts now; nothing
    // was recorded, so the next start finds the release as it was.
    if (cancelled()) {
        info("[updates] not installing " + version + ": the app is quitting");
        return "install_failed";
    }
    if (deps_.storage) {
        store_update_attempt(*deps_.storage, attempt);
        (void)deps_.storage->set(kRelaunchKey, util::Json(manual ? "about" : "hidden"));
    }
    {
        util::MutexLock lock(mutex_);
        ask_ = false;
        phase_ = UpdatePhase::Installing;
    }
    emit_status(app);
    info("[updates] installing " + version + " (manual=" + detail::flag(manual) + ")");

    util::Status installed = deps_.updater
                                 ? deps_.updater->install(staged->release, *staged->archive)
                                 : util::Status(util::make_error("the updater is not configured"));
    if (installed) {
        info("[updates] " + version + " installed; restarting");
        app.restart();
        return std::nullopt;
    }
    detail::error_line("[updates] install of " + version + " failed: " + installed.error());
    const std::int64_t t = now_ms();
    const auto settled = evaluate_attempt(attempt, current, t).store_back;
    if (deps_.storage) {
        store_update_attempt(*deps_.storage, settled);
        (void)deps_.storage->remove(kRelaunchKey);
    }
    {
        util::MutexLock lock(mutex_);
        values_.attempt = settled;
        phase_ = UpdatePhase::Ready;
        values_.error = "install_failed";
        install_not_before_ms_ =
            detail::saturating_add(t, install_backoff(settled ? settled->failures : 1).count());
    }
    emit_status(app);
    return "install_failed";
}

}  // namespace quillmorne::updates
