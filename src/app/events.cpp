/*
 * Turns the shell's callbacks into calls on the app's managed owners. Closing the main window
 * becomes hiding it, while the end of the meeting window or of the run stops the meeting threads.
 * The functions keep no state of their own: they look up what they need through the app when
 * called. The tray handler serves a host that reports clicks as well as one that reports menu
 * entries.
 */
#include "app/events.h"

#include <algorithm>

#include "app/meeting_wiring.h"
#include "app/menu.h"
#include "app/startup.h"
#include "logging/log.h"
#include "macos/system_services.h"
#include "meeting/meeting_window.h"
#include "meeting/speakers/speakers.h"
#include "updates/update_service.h"
#include "window/tray_menu.h"

namespace quillmorne::app {
namespace {

bool update_ready(shell::App& app) {
    // Without a managed update service the answer is false, so the popup can still open; every
    // phase but Ready counts as no update.
    auto service = app.try_state<updates::UpdateService>();
    return service && service->phase() == updates::UpdatePhase::Ready;
}

}  // namespace

void on_page_load(StartupPhases& phases, const std::string& webview_label,
                  const shell::PageLoadEvent& event) {
    if (webview_label != "main" || event.kind != shell::PageLoadKind::Finished) return;
    phases.log_window_once();
}

void on_window_event(shell::App& app, shell::Window& window, shell::WindowEvent& event) {
    const auto& label = window.label();
    if (event.kind == shell::WindowEventKind::CloseRequested && label == "main") {
        // Vetoed before hiding: if the hide fails, the window still exists and later lookups of
        // "main" find it.
        event.prevent_close();
        if (auto hidden = window.hide(); !hidden)
            logging::log(logging::Level::Error, "quillmorne::window",
                         "Could not hide main window in tray: " + hidden.error());
        (void)app.set_activation_policy(shell::ActivationPolicy::Accessory);
        return;
    }
    if (event.kind == shell::WindowEventKind::Destroyed && label == "meeting") {
        auto& owner = app.state<meeting::MeetingWindow>();
        meeting::speakers::stop_speaker_watch(app);
        meeting::join_meeting_workers(owner, app);
        // Cleared last, because meeting_in_progress reads this flag: an update install stays held
        // back until the workers are joined.
        owner.set_window_open(false);
    }
}

void on_run_event(shell::App& app, const shell::RunEvent& event) {
    switch (event.kind) {
        case shell::RunEventKind::Reopen:
            if (app.get_window("main")) window::main_window(app);
            break;
        case shell::RunEventKind::Exit:
            // Give back the output and media that a dictation muted or paused.
            macos::shut_down_system_services(app);
            // The meeting threads hold the app: they end while it exists.
            meeting::speakers::shut_down_speaker_watch(app);
            shut_down_meeting(app);
            break;
        default:
            break;
    }
}

void on_second_instance(shell::App& app, const std::vector<std::string>& args, const std::string&) {
    (void)app.set_activation_policy(shell::ActivationPolicy::Regular);
    auto main = app.get_window("main");
    if (!main) return;
    (void)main->show();
    (void)main->unminimize();
    (void)main->set_focus();
    if (std::find(args.begin(), args.end(), "--open-about") != args.end())
        (void)emit_open_about(app);
}

void on_tray_icon_event(shell::App& app, const shell::TrayEvent& event) {
    if (event.kind == shell::TrayEventKind::MenuItem) {
        // What the tray popup's Open and Quit do.
        if (event.item == kTrayOpenItemId) window::main_window(app);
        if (event.item == kTrayQuitItemId) app.exit(0);
        // An unknown entry does nothing, and a menu event never reaches the click test below.
        return;
    }
    // Only the release counts, so one press and release opens the popup once.
    const bool released_click =
        event.kind == shell::TrayEventKind::Click && event.state == shell::ButtonState::Up;
    const bool left_or_right =
        event.button == shell::MouseButton::Left || event.button == shell::MouseButton::Right;
    if (released_click && left_or_right)
        window::show_tray_menu(app, event.x, event.y, update_ready(app));
}

}  // namespace quillmorne::app
