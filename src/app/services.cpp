#include "app/services.h"

#include "auth/auth_state.h"
#include "context/context_detector.h"
#include "keyboard/hook_manager.h"
#include "updates/update_service.h"
#include "window/overlay.h"

namespace quillmorne::app {

AppServices::AppServices(std::shared_ptr<platform::Ports> ports,
                         std::shared_ptr<StartupPhases> phases)
    : ports_(std::move(ports)), phases_(std::move(phases)), prewarm_(ports_->clock) {}

void AppServices::stop(shell::App& app) {
    prewarm_.stop();
    // A browser sign-in waits up to minutes for its callback: it must not
    // hold the exit.
    if (auto auth = app.try_state<auth::AuthState>()) auth->close();
    if (auto updates = app.try_state<updates::UpdateService>()) updates->stop_scheduler();
    if (auto hook = app.try_state<keyboard::KeyboardHookManager>()) hook->shutdown();
    if (auto overlay = app.try_state<window::Overlay>()) overlay->stop();
    if (auto detector = app.try_state<context::ContextDetector>())
        detector->stop_foreground_watch();
}

}  // namespace quillmorne::app
