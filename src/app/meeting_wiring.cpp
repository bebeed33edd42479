/*
 * Builds the meeting owners from the bottom up and ends them in two stages. The owners share one
 * core, except the permissions, which work on ports alone. Ending goes through stop_meeting, which
 * gathers the threads, the capture's last work and the hot key removal and hands them to the core.
 * The exit event starts this while the loop can still run queued work; the final shutdown repeats
 * it and waits.
 */
#include "app/meeting_wiring.h"

#include "macos/installed_apps.h"
#include "macos/late_bound.h"
#include "macos/permissions.h"
#include "macos/runtime_info.h"
#include "meeting/meeting_panel.h"
#include "meeting/offers.h"
#include "meeting/surfaces.h"

namespace quillmorne::app {

MeetingParts make_meeting_parts(std::filesystem::path db_path, const platform::Ports& ports,
                                MeetingWiringOptions options) {
    namespace m = meeting;
    MeetingParts parts;
    // The options are moved out piece by piece: three go to the core here and the detectors to the
    // capture below, so none may be read again afterwards.
    parts.core = std::make_shared<m::MeetingCore>(
        std::move(db_path), ports.machine_info,
        m::MeetingCore::Options{std::move(options.log), std::move(options.start_thread),
                                std::move(options.spawn_blocking)});
    // The same LateBound goes to the permissions, the capture, the panel and call detection,
    // instead of one for each.
    auto late_bound = std::make_shared<macos::LateBound>(ports);
    auto permissions = std::make_shared<macos::Permissions>(ports, late_bound);
    auto runtime_info = std::make_shared<macos::RuntimeInfo>(ports);

    parts.capture = std::make_shared<m::MeetingCapture>(
        parts.core,
        m::CapturePorts{ports.clock, ports.audio_hardware, ports.screen_capture, ports.system_info},
        m::MeetingCapture::Parts{late_bound, permissions, std::move(options.detectors)});
    parts.permissions =
        std::make_shared<m::MeetingPermissions>(ports.privacy, late_bound, permissions);

    auto panel = std::make_shared<m::MeetingPanel>(
        parts.core, m::PanelPorts{ports.panels, ports.system_info, ports.workspace}, late_bound,
        runtime_info);
    auto surfaces = std::make_shared<m::MeetingSurfaces>(parts.core, panel, ports.clock);
    parts.window =
        std::make_shared<m::MeetingWindow>(parts.core, panel, surfaces, parts.capture, ports.clock);

    // Call detection and the hot keys must get the same book: with one each, neither would see
    // what the other put in it.
    auto offers = std::make_shared<m::OfferBook>();
    parts.calls = std::make_shared<m::MeetingCalls>(
        parts.core, parts.window, offers,
        m::CallPorts{ports.clock, ports.system_info, ports.workspace, ports.accessibility,
                     ports.audio_hardware},
        m::MeetingCalls::Parts{late_bound, std::make_shared<macos::InstalledApps>(ports),
                               runtime_info});
    parts.hot_keys =
        std::make_shared<m::MeetingHotKeys>(parts.core, parts.window, offers, ports.hot_keys);
    return parts;
}

namespace {

// One ending for all owners: the window's threads and detection's joined,
// the capture ended, then the hot keys (their handler refers to their owner)
// removed on the main thread. Idempotent.
void stop_meeting(shell::App& app) {
    auto core = app.try_state<meeting::MeetingCore>();
    // The core takes the endings, so without it nothing is stopped, even if another owner is
    // managed.
    if (!core) return;
    std::vector<runtime::OwnedThread> threads;
    if (auto window = app.try_state<meeting::MeetingWindow>()) {
        window->pass_through().cancel();
        window->surfaces().glass().cancel();
        threads = window->take_window_threads();
    }
    // Only a joinable handle goes into the list, so detection without a running thread adds
    // nothing.
    if (auto calls = app.try_state<meeting::MeetingCalls>())
        if (auto detection = calls->take_detection_thread(); detection.joinable())
            threads.push_back(std::move(detection));
    // The owners outlive the ending: each joins the kept endings before it goes.
    std::function<void()> work;
    if (auto capture = app.try_state<meeting::MeetingCapture>())
        work = [&owner = *capture] {
            meeting::end_capture_session(owner);
            // A quit in the middle of a meeting keeps its notes waiting.
            meeting::keep_notes_at_quit(owner);
        };
    // Held weakly, so the queued removal does not keep the owner alive. If no hot keys are
    // managed, or they are gone when it runs, the lock gives null and nothing happens.
    std::weak_ptr<meeting::MeetingHotKeys> hot_keys = app.try_state<meeting::MeetingHotKeys>();
    meeting::end_off_main(*core, app, std::move(threads), std::move(work), [hot_keys] {
        if (auto owner = hot_keys.lock()) owner->remove_all();
    });
}

}  // namespace

void shut_down_meeting(shell::App& app) { stop_meeting(app); }

void finish_meeting_shutdown(shell::App& app) {
    // Repeated here because the exit event may not have come, or threads may have started since.
    stop_meeting(app);
    // The loop is over: whatever was handed off ends before the app goes.
    if (auto core = app.try_state<meeting::MeetingCore>()) core->join_endings(true);
}

bool meeting_in_progress(shell::App& app) {
    auto window = app.try_state<meeting::MeetingWindow>();
    // An open window is enough: a meeting counts even before its capture runs.
    if (window && window->window_open()) return true;
    auto capture = app.try_state<meeting::MeetingCapture>();
    return capture && meeting::meeting_running(*capture);
}

}  // namespace quillmorne::app
