// The overlay's health: the per-show acknowledgement watchdog with its
// window recovery, and the listening watch that closes a bubble the pages
// stopped refreshing. Every step is a delayed task; native_lock is taken only
// to decide whether a recovery begins and who creates the new window.

#include <algorithm>

#include "logging/log.h"
#include "macos/system_services.h"
#include "util/thread_annotations.h"
#include "window/overlay.h"

namespace quillmorne::window {
namespace {

using util::Json;
using namespace std::chrono_literals;

// Phase two comes 700 ms after phase one, so a show still unacknowledged faces the recovery
// decision about 1.9 s after its watchdog started.
constexpr auto kWatchdogFirst = 1200ms;
constexpr auto kWatchdogSecond = 700ms;
constexpr auto kRecoveryReport = 2000ms;
constexpr auto kDestroyPoll = 25ms;
constexpr int kDestroyPolls = 20;
constexpr auto kListeningCheck = 1000ms;
// Compared with a strict limit: an age of 15000 ms is kept, 15001 ms is stale. With one check a
// second, closing comes up to about a second after that.
constexpr std::int64_t kListeningStaleMs = 15'000;

// -1 stands for an unknown latency, when either time was never set.
std::int64_t recovery_latency(std::int64_t acked, std::int64_t presented) {
    if (acked <= 0 || presented <= 0) return -1;
    return acked - presented;
}

bool is_listening(const Json& data) {
    if (!data.is_object()) return false;
    auto it = data.find("state");
    return it != data.end() && it->is_string() && it->get<std::string>() == "listening";
}

}  // namespace

// The tests follow the order in which a bubble comes up, so the earliest missing stage names the
// failure. With started 100, finished 0 and ready 0 the answer is page_load_incomplete, though the
// renderer is not ready either.
std::string classify_overlay_failure(const Json& snapshot, std::int64_t started_ms,
                                     std::int64_t finished_ms, std::int64_t ready_ms) {
    auto is_true = [&](const char* key) {
        auto it = snapshot.find(key);
        return it != snapshot.end() && it->is_boolean() && it->get<bool>();
    };
    // A key present with a null value counts as missing.
    auto known = [&](const char* key) {
        auto it = snapshot.find(key);
        return it != snapshot.end() && !it->is_null();
    };
    if (!snapshot.is_object() || !is_true("handleExists")) return "handle_missing";
    if (!known("position") || !known("size")) return "native_create_failed";
    if (started_ms <= 0) return "page_load_not_started";
    if (finished_ms <= 0) return "page_load_incomplete";
    if (ready_ms <= 0) return "renderer_not_ready";
    // All page times are set by now, so a window visible on a monitor lacks only its
    // acknowledgement.
    if (is_true("visible") && is_true("intersectsAnyMonitor")) return "render_ack_missing";
    return "visibility_or_position";
}

std::string Overlay::classify(shell::App& app) {
    return classify_overlay_failure(
        overlay_native_snapshot(app), state_->page_load_started_ms.load(),
        state_->page_load_finished_ms.load(), state_->renderer_ready_ms.load());
}

// The acknowledgement must match both numbers. For show 7 at generation 1, one stored as (7, 0)
// leaves it pending, so the page of the window before the recovery cannot vouch for the new one.
bool Overlay::pending(std::uint64_t show, std::uint64_t generation) const {
    return state_->show_id.load() == show && state_->generation.load() == generation &&
           !(state_->acked_show_id.load() == show && state_->acked_generation.load() == generation);
}

// ---- the watchdog of one show ----------------------------------------------------

void Overlay::start_overlay_watchdog(shell::App& app, std::uint64_t show) {
    (void)after(kWatchdogFirst, [this, &app, show] { watchdog_phase_one(app, show); });
}

void Overlay::watchdog_phase_one(shell::App& app, std::uint64_t show) {
    // A show that was acknowledged, replaced or already moved to generation 1 ends its watchdog
    // here.
    if (!pending(show, 0)) return;
    log("[overlay-health] ack timeout phase=1 show_id=" + std::to_string(show) + " failure_class=" +
        classify(app) + " diagnostic=" + json_to_string_or_empty(overlay_snapshot(app)));
    // Sends the state once more; an acknowledgement of it within the next 700 ms makes phase two
    // return at once.
    emit_overlay_state_for(app, true, show, state_->presentation_epoch.load());
    (void)after(kWatchdogSecond, [this, &app, show] { watchdog_phase_two(app, show); });
}

void Overlay::watchdog_phase_two(shell::App& app, std::uint64_t show) {
    if (!pending(show, 0)) return;
    const std::string id = std::to_string(show);
    log("[overlay-health] ack timeout phase=2 show_id=" + id + " failure_class=" + classify(app) +
        " \xE2\x80\x94 confirmed unhealthy diagnostic=" +
        json_to_string_or_empty(overlay_snapshot(app)));
    // Carries the decision out of the lock, because the snapshot and the destroy below are shell
    // calls.
    bool recover = false;
    {
        // The show is tested again under the lock: a show presented during
        // phase 2 is never put through recovery by an older show's watchdog.
        // A creation in flight makes its own window: nothing to recover.
        util::MutexLock native(state_->native_lock);
        if (state_->show_id.load() == show && state_->generation.load() == 0 && !creating_ &&
            !recovering_) {
            // Generation 1 marks the show as recovered: its steps that test for generation 0 stop,
            // so it gets no second recovery. The acknowledgement is cleared with it, under the
            // same lock.
            state_->generation.store(1);
            state_->acked_show_id.store(0);
            state_->acked_generation.store(0);
            recovering_ = recover = true;
        }
    }
    if (recover) {
        // Logged before the destroy, so that the diagnostic still describes the failed window.
        log("[overlay-health] recovery begin show_id=" + id + " failure_class=" + classify(app) +
            " diagnostic=" + json_to_string_or_empty(overlay_snapshot(app)));
        if (auto window = app.get_window(kOverlayLabel)) {
            // A failed destroy does not end the recovery: recovery_finish decides by whether the
            // window is still there.
            if (auto destroyed = window->destroy(); !destroyed)
                log("[overlay-health] destroy FAILED show_id=" + id +
                    " error=" + destroyed.error());
        }
        recovery_wait(app, show, 0);
        // recovery_finish schedules the report on this path. The call below serves a phase two
        // that began no recovery; its report stays silent unless the show is at generation 1 by
        // then.
        return;
    }
    (void)after(kRecoveryReport, [this, &app, show] { recovery_report(app, show); });
}

// Waits without blocking: each look is a delayed task of its own and polls carries the count, for
// 20 x 25 = 500 ms at most.
void Overlay::recovery_wait(shell::App& app, std::uint64_t show, int polls) {
    // Up to 20 looks, 25 ms apart, for the old window to go.
    if (polls < kDestroyPolls && app.get_window(kOverlayLabel)) {
        const bool again =
            after(kDestroyPoll, [this, &app, show, polls] { recovery_wait(app, show, polls + 1); });
        // When the timer refuses the task, the recovery finishes at once, so recovering_ does not
        // stay set.
        if (again) return;
    }
    recovery_finish(app, show);
}

void Overlay::recovery_finish(shell::App& app, std::uint64_t show) {
    // The report comes 2 s after the recovery, whatever it did.
    struct Report {
        Overlay& self;
        shell::App& app;
        std::uint64_t show;
        // Runs on each way out, after the locks declared later in the function are released. The
        // task gets copied pointers, since this object is gone when it runs.
        ~Report() {
            (void)self.after(kRecoveryReport,
                             [s = &self, a = &app, id = show] { s->recovery_report(*a, id); });
        }
    } report{*this, app, show};
    const bool gone = !app.get_window(kOverlayLabel);
    {
        util::MutexLock native(state_->native_lock);
        // Both flags change under one lock, so no thread finds them both false between the destroy
        // and the creation and starts a second one.
        recovering_ = false;
        if (gone) creating_ = true;
    }
    if (gone) {
        create_overlay_window(app, state_->layout() == OverlayLayout::Fallback, true);
        util::MutexLock native(state_->native_lock);
        creating_ = false;
        return;
    }
    log("[overlay-health] recovery FAILED show_id=" + std::to_string(show) +
        " reason=stale_handle diagnostic=" + json_to_string_or_empty(overlay_snapshot(app)));
    // A newer show that came in meanwhile waited for the new window, which
    // will not come: it is shown on the old one.
    const auto current = state_->show_id.load();
    // The show whose recovery failed is not tried again here, and 0 means there is none to show.
    if (current != 0 && current != show) {
        // Read before the window is shown: if the epoch moves on during that call, the state is
        // not emitted.
        const auto epoch = state_->presentation_epoch.load();
        if (show_overlay_native(app, current)) emit_overlay_state_for(app, true, current, epoch);
    }
}

void Overlay::recovery_report(shell::App& app, std::uint64_t show) {
    // Silent for a show that is over or never reached generation 1.
    if (state_->show_id.load() != show || state_->generation.load() != 1) return;
    const std::string id = std::to_string(show);
    if (state_->acked_show_id.load() == show && state_->acked_generation.load() == 1) {
        log("[overlay-health] recovery OK show_id=" + id + " latency_ms=" +
            std::to_string(
                recovery_latency(state_->acked_at_ms.load(), state_->presented_at_ms.load())) +
            " diagnostic=" + json_to_string_or_empty(overlay_snapshot(app)));
    } else {
        log("[overlay-health] recovery FAILED show_id=" + id +
            " reason=no_render_ack failure_class=" + classify(app) +
            " diagnostic=" + json_to_string_or_empty(overlay_snapshot(app)));
    }
}

// ---- the listening watch -------------------------------------------------------

void Overlay::note_listening_state(shell::App& app, const Json& data) {
    if (!is_listening(data)) {
        // 0 means nobody is listening; listening_tick then leaves the bubble alone.
        state_->listening_refreshed_ms.store(0);
        return;
    }
    state_->listening_refreshed_ms.store(std::max<std::int64_t>(0, now_ms()));
    // Only the first listening state starts the ticking; later ones just renew the time. If the
    // timer refuses, the flag is taken back so that a later state can try again.
    if (state_->listening_watch_started.exchange(true)) return;
    if (!after(kListeningCheck, [this, &app] { listening_tick(app); }))
        state_->listening_watch_started.store(false);
}

void Overlay::listening_tick(shell::App& app) {
    // Checked every second for the rest of the process.
    struct Again {
        Overlay& self;
        shell::App& app;
        // Runs on every return, so a tick that finds nothing to do still schedules the next; the
        // chain ends when the timer refuses.
        ~Again() {
            (void)self.after(kListeningCheck, [s = &self, a = &app] { s->listening_tick(*a); });
        }
    } again{*this, app};
    auto stored = state_->listening_refreshed_ms.load();
    const auto now = now_ms();
    if (now < 0) return;  // a clock before 1970 cannot judge
    // A clock set back gives a negative age, which counts as 0 and keeps the bubble. Stored 50000
    // and now 66000 gives 16000, which closes it.
    if (stored == 0 || std::max<std::int64_t>(0, now - stored) <= kListeningStaleMs) return;
    // A refresh that came in since the read keeps the bubble.
    if (!state_->listening_refreshed_ms.compare_exchange_strong(stored, 0)) return;
    log("[overlay-health] listening bubble not refreshed; closing it and restoring the output");
    dismiss_overlay(app);
    state_->overlay_active.store(false);
    state_->last_overlay_activity_ms.store(now_ms());
    restore_output(app);
}

// The hook takes precedence over the app's services; with neither, nothing is restored.
void Overlay::restore_output(shell::App& app) {
    if (hooks_.restore_output_and_media) {
        hooks_.restore_output_and_media(app);
    } else if (auto services = app.try_state<macos::SystemServices>()) {
        (void)services->output_mute().restore_output_and_media();
    }
}

}  // namespace quillmorne::window
