#include "app/services.h"

#include "app/meeting_wiring.h"
#include "auth/auth_state.h"
#include "context/context_detector.h"
#include "inject/text_insertion.h"
#include "keyboard/hook_manager.h"
#include "logging/log.h"
#include "updates/update_service.h"
#include "window/overlay.h"

namespace quillmorne::app {

AppServices::AppServices(std::shared_ptr<platform::Ports> ports,
                         std::shared_ptr<StartupPhases> phases)
    : ports_(std::move(ports)),
      phases_(std::move(phases)),
      tasks_(std::make_shared<runtime::DelayedTasks>(
          ports_->clock, "delayed-tasks",
          [](std::string_view what) {
              logging::log(logging::Level::Error, "quillmorne",
                           "a delayed task failed: " + std::string(what));
          })),
      prewarm_(tasks_) {}

void AppServices::stop(shell::App& app) {
    prewarm_.stop();
    // The meeting threads that the exit event asked to end are joined now
    // that the loop is over (they may have waited for it).
    finish_meeting_shutdown(app);
    // A browser sign-in waits up to minutes for its callback: it must not
    // hold the exit.
    if (auto auth = app.try_state<auth::AuthState>()) {
        auth->close();
        // Without a lasting credential store the sign-in dies with this run:
        // ended at the service, or every start would add another desktop to
        // the account's signed-in devices. Two seconds at most.
        auth->end_run_only_sign_in(std::chrono::seconds(2));
    }
    // A stalled update download must not hold the exit either.
    if (auto updates = app.try_state<updates::UpdateService>()) updates->shutdown();
    // A person's clipboard is given back before the app goes, not dropped
    // with the timer.
    if (auto inserter = app.try_state<inject::TextInserter>())
        inserter->pasteboard_guard().restore_now();
    if (auto hook = app.try_state<keyboard::KeyboardHookManager>()) hook->shutdown();
    if (auto overlay = app.try_state<window::Overlay>()) overlay->stop();
    if (auto detector = app.try_state<context::ContextDetector>())
        detector->stop_foreground_watch();
    if (auto inserter = app.try_state<inject::TextInserter>()) inserter->pasteboard_guard().stop();
    tasks_->stop();
}

}  // namespace quillmorne::app
