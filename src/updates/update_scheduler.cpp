// The update scheduler: every 60 s (or at once when woken) a tick on the
// app's delayed tasks decides whether a check is due and what happens to a
// staged release (wait and say why, install, or ask the person). The check
// and the installation it decides on run on the blocking pool; the next tick
// is armed when they are done.

#include <algorithm>
#include <cmath>
#include <utility>

#include "updates/service_parts.h"
#include "updates/update_service.h"
#include "util/thread_annotations.h"
#include "window/window_state.h"

namespace quillmorne::updates {

namespace {

// Four times the 60 s tick: an ordinary gap stays far below this, while a computer that slept for
// 5 minutes gives 300'000 and counts as woken.
constexpr std::int64_t kWakeGapMs = 240'000;
// Shorter than a tick, so the tick that notices the wake finds the check not due yet, and the next
// one, 60 s later, runs it.
constexpr std::int64_t kCheckAfterWakeMs = 30'000;
constexpr std::int64_t kRecentDictationMs = 1'200'000;
constexpr double kIdleSeconds = 300.0;
// Compared with <= on whole seconds, so asking starts once 10'800 s (3 h) are deferred. At 60 s a
// tick that takes 180 waiting ticks.
constexpr std::int64_t kDeferralLimitSeconds = 10'799;
constexpr auto kTick = std::chrono::seconds(60);
// The most one tick may add to the deferral: a tick that comes after 8 hours of sleep adds 120 s,
// not the hours in which nobody was working.
constexpr auto kMaxDeferralStep = std::chrono::seconds(120);

}  // namespace

using detail::info;

void UpdateService::start_scheduler(shell::App& app) {
    // No scheduler exists without a clock.
    if (!scheduler_) return;
    {
        util::MutexLock lock(mutex_);
        if (phase_ == UpdatePhase::Disabled) return;
    }
    {
        util::MutexLock lock(scheduler_->mutex);
        // One test and set under the lock, so two callers can't both arm a tick, and a start after
        // shutdown() does nothing.
        if (scheduler_->started || scheduler_->stopped) return;
        scheduler_->started = true;
        scheduler_->app = &app;
        // The first tick measures its gap from here and so sees about 60 s, not a wake from sleep.
        scheduler_->last_tick_ms = now_ms();
    }
    arm_tick(kTick);
}

void UpdateService::arm_tick(std::chrono::nanoseconds delay) {
    // Held across schedule(), so the handle is stored before a tick that fires at once can enter
    // on_tick() and set it back to 0. In the other order a finished tick would leave a stale
    // handle behind.
    util::MutexLock lock(scheduler_->mutex);
    scheduler_->busy = false;
    if (scheduler_->stopped) return;
    // A wake that came during the tick or its work is used up here: the next tick runs with no
    // delay instead of after 60 s.
    if (scheduler_->wake_pending) {
        scheduler_->wake_pending = false;
        delay = std::chrono::nanoseconds(0);
    }
    scheduler_->handle =
        scheduler_->timer->schedule(delay, scheduler_->gate.guard([this] { on_tick(); }));
}

void UpdateService::wake() {
    if (!scheduler_) return;
    util::MutexLock lock(scheduler_->mutex);
    if (scheduler_->stopped || !scheduler_->started) return;
    // Three cases in which no waiting tick can be moved forward: one is running or its work is,
    // none is armed yet (between the start and the first arm_tick), or the timer no longer lets it
    // be cancelled. The mark makes the next arm_tick use a delay of 0, so there is never a second
    // chain of ticks.
    if (scheduler_->busy || scheduler_->handle == 0 ||
        !scheduler_->timer->cancel(scheduler_->handle)) {
        scheduler_->wake_pending = true;
        return;
    }
    scheduler_->handle = scheduler_->timer->schedule(std::chrono::nanoseconds(0),
                                                     scheduler_->gate.guard([this] { on_tick(); }));
}

void UpdateService::shutdown() {
    // Set before anything else, so checks and joiners that test cancelled() from now on give up.
    closing_.store(true);
    {
        // Under the joiners' lock, so none misses the news between its test and its wait.
        util::MutexLock lock(manual_->mutex);
    }
    manual_->finished.notify_all();
    if (!scheduler_) return;
    runtime::DelayedTasks::Handle armed = 0;
    {
        // Setting `stopped` and taking the handle in one step means arm_tick either stored its
        // handle before, and it is cancelled below, or sees `stopped` and arms nothing. A second
        // call gets 0 and has nothing to cancel.
        util::MutexLock lock(scheduler_->mutex);
        scheduler_->stopped = true;
        armed = std::exchange(scheduler_->handle, 0);
    }
    // The timer may be the app's: only this scheduler's tasks end. A tick
    // running now runs to its end; none runs afterwards.
    if (armed != 0) (void)scheduler_->timer->cancel(armed);
    // Called without the scheduler lock: a tick that is still running needs that lock to finish,
    // and closing waits for such a tick.
    scheduler_->gate.close();
    if (scheduler_->own) scheduler_->own->stop();
}

std::uint64_t UpdateService::ticks_done() const {
    if (!scheduler_) return 0;
    util::MutexLock lock(scheduler_->mutex);
    return scheduler_->ticks_done;
}

// Hands `work` to the pool; `then` runs there after it. A task the pool
// drops unrun (at its shutdown) still counts as over.
void UpdateService::run_work(std::function<void()> work, std::function<void()> then) {
    {
        util::MutexLock lock(scheduler_->mutex);
        ++scheduler_->work_in_flight;
    }
    // Counts the task as over when its last reference goes, whether it ran or not. The destructor
    // of the service waits for that count, because the task uses `this`.
    struct Over {
        explicit Over(Scheduler* s) : scheduler(s) {}
        Over(const Over&) = delete;
        Over& operator=(const Over&) = delete;
        ~Over() {
            {
                util::MutexLock lock(scheduler->mutex);
                --scheduler->work_in_flight;
            }
            scheduler->work_over.notify_all();
        }
        Scheduler* scheduler;
    };
    // Shared, because a std::function needs a callable that can be copied. The count must fall
    // once for the task, not once for each copy.
    auto over = std::make_shared<Over>(scheduler_.get());
    auto task = [work = std::move(work), then = std::move(then), over]() mutable {
        work();
        then();
        // Lets go as soon as both steps are done, so the count doesn't depend on how long the pool
        // keeps the finished task.
        over.reset();
    };
    if (deps_.spawn_blocking)
        deps_.spawn_blocking(std::move(task));
    else
        task();
}

// Timer thread: notices a wake from sleep, and runs a due check on the pool
// before deciding about the staged release.
void UpdateService::on_tick() {
    const std::int64_t t = now_ms();
    std::int64_t gap = 0;
    shell::App* app = nullptr;
    {
        util::MutexLock lock(scheduler_->mutex);
        // This handle has fired. `busy` stays set until arm_tick, across any work on the pool, and
        // makes wake() leave its mark instead of scheduling.
        scheduler_->handle = 0;
        scheduler_->busy = true;
        gap = t - scheduler_->last_tick_ms;
        scheduler_->last_tick_ms = t;
        app = scheduler_->app;
    }
    if (gap > kWakeGapMs) {
        info("[updates] computer woke after " + std::to_string(gap / 1000) + "s; checking soon");
        util::MutexLock lock(mutex_);
        // Replaces the planned time even when it has already passed, so the check doesn't run in
        // the very moment of waking.
        values_.next_check_ms = detail::saturating_add(t, kCheckAfterWakeMs);
    }
    // A clock set back gives a negative gap, for example -5'000 ms. It counts as 0, so the
    // deferral never shrinks.
    const auto tick_length =
        std::chrono::nanoseconds(std::chrono::milliseconds(std::max<std::int64_t>(gap, 0)));

    bool due = false;
    {
        util::MutexLock lock(mutex_);
        due = now_ms() >= values_.next_check_ms &&
              (phase_ == UpdatePhase::Idle || phase_ == UpdatePhase::Ready);
    }
    if (!due) return decide(tick_length);
    run_work([this, app] { check_for_update(*app, false); },
             [this, tick_length] {
                 // The decision goes back to the timer thread. Its handle isn't stored, so
                 // shutdown() can't cancel it and relies on the closed gate to keep it from
                 // running.
                 if (deps_.spawn_blocking)
                     scheduler_->timer->schedule(
                         std::chrono::nanoseconds(0),
                         scheduler_->gate.guard([this, tick_length] { decide(tick_length); }));
                 else
                     decide(tick_length);
             });
}

// Timer thread: what happens to the staged release on this tick.
void UpdateService::decide(std::chrono::nanoseconds tick_length) {
    // Each way out must lead to finish_tick() once, directly or after the installation. Without it
    // no further tick would be armed.
    shell::App* app_ptr = nullptr;
    {
        util::MutexLock lock(scheduler_->mutex);
        app_ptr = scheduler_->app;
    }
    shell::App& app = *app_ptr;
    std::string version;
    bool required = false;
    std::int64_t deferred_seconds = 0;
    bool paused = false;
    std::int64_t not_before = 0;
    const std::int64_t now = now_ms();
    {
        util::MutexLock lock(mutex_);
        if (!staged_ || phase_ != UpdatePhase::Ready) return finish_tick();
        version = staged_->release.version;
        required = staged_->required;
        deferred_seconds =
            std::chrono::duration_cast<std::chrono::seconds>(in_app_deferral_).count();
        paused = attempt_paused(values_.attempt, values_.current_version, now);
        not_before = install_not_before_ms_;
    }
    // Tested before `required` is looked at: a pause after failed installs holds back a required
    // release too, while the backoff below doesn't.
    if (paused) {
        set_waiting_reason(kReasonPaused);
        return finish_tick();
    }
    if (now < not_before && !required) {
        set_waiting_reason(kReasonNotDue);
        return finish_tick();
    }

    // Away unless the main window is known to be both visible and focused. A missing window or a
    // failed query counts as away.
    bool away = true;
    if (auto main = app.get_window("main")) {
        auto visible = main->is_visible();
        auto focused = main->is_focused();
        away = !(visible.ok() && visible.value() && focused.ok() && focused.value());
    }
    const bool dictation = dictation_in_progress(app, now);
    const bool meeting = meeting_running(app);
    // Without a WindowState no dictation is known, and the largest value never counts as recent.
    std::int64_t since = std::numeric_limits<std::int64_t>::max();
    if (auto window = app.try_state<window::WindowState>())
        since = now - window->last_overlay_activity_ms.load();
    const double idle_for =
        deps_.idle_seconds ? deps_.idle_seconds() : std::numeric_limits<double>::quiet_NaN();
    // An empty query gave NaN, which fails here like an infinite or negative answer. Exactly 300 s
    // is enough.
    const bool idle = std::isfinite(idle_for) && idle_for >= 0 && idle_for >= kIdleSeconds;

    enum class Step { Wait, Install, Ask } step = Step::Wait;
    // The order is the priority. Dictation and meetings hold back even a required release. A
    // required one then skips the recent dictation and the 3 h of deferral: with the main window
    // focused and the last input 10 s ago it asks on this very tick, where an optional one would
    // still wait.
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
        // Taken only after set_waiting_reason(), which locks the same mutex itself.
        util::MutexLock lock(mutex_);
        in_app_deferral_ += std::min<std::chrono::nanoseconds>(tick_length, kMaxDeferralStep);
    } else {
        step = Step::Ask;
    }

    if (step == Step::Install) {
        {
            util::MutexLock lock(mutex_);
            waiting_reason_.reset();
        }
        info("[updates] applying " + version + " automatically");
        // finish_tick() runs after the installation has returned, so no tick overlaps it.
        // install_update() tests for dictation again, since it may start after this decision was
        // made.
        return run_work(
            [this, &app, version] {
                if (auto code = install_update(app, false))
                    detail::warn("[updates] automatic install of " + version +
                                 " did not start: " + *code);
            },
            [this] { finish_tick(); });
    }
    if (step == Step::Ask) {
        bool asked = false;
        {
            util::MutexLock lock(mutex_);
            // Asks once for each version. Later ticks get here again but leave the answer to the
            // person, until postpone() clears the remembered version.
            if (asked_version_ != version) {
                asked_version_ = version;
                ask_ = true;
                asked = true;
            }
        }
        if (asked) {
            info("[updates] asking the user to restart for " + version);
            // After the lock is released, since emit_status() takes it again to read the status.
            emit_status(app);
        }
    }
    finish_tick();
}

void UpdateService::finish_tick() {
    {
        // Counted before arming, in a lock of its own, because arm_tick() takes the same mutex.
        // The 60 s run from the end of the tick's work, not from its start.
        util::MutexLock lock(scheduler_->mutex);
        ++scheduler_->ticks_done;
    }
    arm_tick(kTick);
}

void spawn_update_scheduler(shell::App& app) {
    if (auto service = app.try_state<UpdateService>()) service->start_scheduler(app);
}

}  // namespace quillmorne::updates
