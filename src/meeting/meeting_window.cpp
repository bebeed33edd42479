#include "meeting/meeting_window.h"

#include <chrono>
#include <system_error>

#include "meeting/mac_window.h"

namespace quillmorne::meeting {

namespace {

std::optional<shell::Monitor> monitor_under_pointer(shell::App& app) {
    auto cursor = app.cursor_position();
    if (cursor.ok()) {
        auto monitors = app.monitors();
        if (monitors.ok())
            for (const auto& m : monitors.value()) {
                const auto& p = cursor.value();
                if (p.x >= m.position.x && p.y >= m.position.y &&
                    p.x < m.position.x + m.size.width && p.y < m.position.y + m.size.height)
                    return m;
            }
    }
    auto primary = app.primary_monitor();
    if (primary.ok()) return primary.value();
    return std::nullopt;
}

}  // namespace

std::string meeting_error(std::string_view code) {
    return "quillmorne_error:meeting:" + std::string(code);
}

util::Status create_meeting_window(shell::App& app, MeetingState& state) {
    join_meeting_workers(state, app);
    const bool protect = state.content_protected();
    auto monitor = monitor_under_pointer(app);
    if (!monitor) return util::make_error(meeting_error("no_display"));
    const double scale = monitor->scale_factor > 0 ? monitor->scale_factor : 1.0;

    shell::WindowOptions options;
    options.label = kMeetingLabel;
    options.url = kMeetingPage;
    options.title = kMeetingTitle;
    // The screen without the menu bar and the Dock, in points.
    const shell::WorkArea area =
        monitor->work_area.value_or(shell::WorkArea{monitor->position, monitor->size});
    options.x = area.position.x / scale;
    options.y = area.position.y / scale;
    options.width = area.size.width / scale;
    options.height = area.size.height / scale;
    options.resizable = false;
    options.minimizable = false;
    options.maximizable = false;
    options.visible = false;
    options.transparent = true;
    options.decorations = false;
    options.always_on_top = true;
    options.focused = false;
    options.shadow = false;
    options.accept_first_mouse = true;
    auto built = app.create_window(options);
    if (!built.ok()) {
        state.log(logging::Level::Error, kTarget, "[meeting] window failed: " + built.error());
        return util::make_error(meeting_error("window"));
    }
    auto window = built.value();
    (void)window->set_content_protected(protect);
    (void)window->set_ignore_cursor_events(true);  // click-through until the poller says otherwise
    (void)post_main(app, [&state, protect] { make_meeting_panel(state, kMeetingLabel, protect); });
    state.surfaces().clear();
    spawn_pointer_pass_through(app, state);
    return {};
}

util::Status open_meeting_window(shell::App& app, MeetingState& state) {
    auto window = app.get_window(kMeetingLabel);
    if (!window) {
        state.set_window_open(true);
        return create_meeting_window(app, state);
    }
    (void)window->set_content_protected(state.content_protected());
    if (state.exchange_window_open(true)) {
        present_meeting_panel(app, state);
        return {};
    }
    // Prepared or closed: a fresh session on a reloaded page.
    join_meeting_workers(state, app);
    const bool protect = state.content_protected();
    (void)post_main(app, [&state, protect] {
        restore_meeting_panel(state, kMeetingLabel, protect);
        reload_meeting_page(state, kMeetingLabel);
    });
    spawn_pointer_pass_through(app, state);
    return {};
}

void present_meeting_panel(shell::App& app, MeetingState& state) {
    (void)post_main(app, [&state] { raise_meeting_panel(state, kMeetingLabel); });
}

util::Status meeting_open_window(shell::App& app, MeetingState& state, bool protect) {
    state.set_content_protected(protect);
    return open_meeting_window(app, state);
}

void meeting_close_window(shell::App& app, MeetingState& state) {
    join_meeting_workers(state, app);
    state.set_window_open(false);
    if (app.get_window(kMeetingLabel))
        (void)post_main(app, [&state] {
            hide_meeting_panel(state, kMeetingLabel);
            reload_meeting_page(state, kMeetingLabel);
        });
}

util::Status meeting_window_ready(shell::App& app, MeetingState& state,
                                  const std::string& caller_label) {
    if (caller_label != kMeetingLabel) return util::make_error(meeting_error("window"));
    if (state.window_open()) present_meeting_panel(app, state);
    return {};
}

util::Status meeting_keyboard(shell::App& app, MeetingState& state, const std::string& caller_label,
                              bool held) {
    if (caller_label != kMeetingLabel) return util::make_error(meeting_error("window"));
    (void)post_main(app, [&state, held] {
        if (held)
            focus_meeting_panel(state, kMeetingLabel);
        else
            release_meeting_focus(state, kMeetingLabel);
    });
    return {};
}

util::Status meeting_set_protected(shell::App& app, MeetingState& state, bool protect) {
    state.set_content_protected(protect);
    auto window = app.get_window(kMeetingLabel);
    if (!window) return {};
    if (!window->set_content_protected(protect).ok())
        return util::make_error(meeting_error("window"));
    (void)post_main(app, [&state, protect] { set_meeting_sharing(state, kMeetingLabel, protect); });
    return {};
}

bool valid_meeting_id(std::string_view id) {
    if (id.empty() || id.size() > 64) return false;
    for (char c : id) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                        (c >= '0' && c <= '9') || c == '-' || c == '_';
        if (!ok) return false;
    }
    return true;
}

util::Status meeting_show_in_app(shell::App& app, const std::optional<std::string>& meeting_id) {
    auto main = app.get_window("main");
    if (!main) return {};
    (void)main->show();
    (void)main->unminimize();
    (void)main->set_focus();
    util::Json payload =
        meeting_id && valid_meeting_id(*meeting_id) ? util::Json(*meeting_id) : util::Json(nullptr);
    if (!app.emit("meeting://open", payload).ok()) return util::make_error(meeting_error("window"));
    return {};
}

// ---- click-through ----

namespace {

void run_pointer_pass_through(shell::App& app, MeetingState& state, std::uint64_t token,
                              const std::stop_token& stop) {
    auto& surfaces = state.surfaces();
    auto clock = state.ports().clock;
    std::optional<bool> last;  // clickable?
    auto current = [&] { return surfaces.pass_through().current(token) && !stop.stop_requested(); };
    while (current()) {
        if (!clock->sleep_for(std::chrono::milliseconds(30), stop)) return;
        auto window = app.get_window(kMeetingLabel);
        if (!window) return;
        struct Sample {
            std::optional<WindowGeometry> geometry;
            std::optional<std::uint64_t> buttons;
        };
        // Asked to stop meanwhile: no answer, and nothing more to change.
        const auto sample = ask_main(
            app,
            [&state] {
                return Sample{mouse_location(state, kMeetingLabel),
                              state.ports().panels->pressed_mouse_buttons()};
            },
            stop);
        if (!sample) return;
        const auto& [geometry, buttons] = *sample;
        // The page's press holds only while a button is down: a release it
        // never saw leaves no hold behind.
        if (buttons == std::uint64_t{0}) surfaces.set_pointer_held(false);
        bool clickable = surfaces.pointer_held();
        if (geometry && !clickable) {
            const double x = geometry->pointer.x - geometry->frame.x;
            const double y = geometry->frame.y + geometry->frame.height - geometry->pointer.y;
            clickable = surfaces.hit(x, y);
        }
        // A poller that was replaced or stopped meanwhile changes nothing more.
        if (!current()) return;
        if (last != clickable && window->set_ignore_cursor_events(!clickable).ok())
            last = clickable;
    }
}

}  // namespace

void spawn_pointer_pass_through(shell::App& app, MeetingState& state) {
    const std::uint64_t token = state.surfaces().pass_through().renew();
    runtime::OwnedThread replaced;
    try {
        replaced = state.exchange_pass_through_thread(
            state.start_thread("meeting-pass-through", [&app, &state, token](std::stop_token stop) {
                run_pointer_pass_through(app, state, token, stop);
            }));
    } catch (const std::system_error&) {
        // The window stays in its current mode (click-through after a build).
        replaced = state.exchange_pass_through_thread({});
    }
    // The poller it replaces saw its token go stale; it may be waiting for
    // the main thread, so the main thread never joins it.
    std::vector<runtime::OwnedThread> old;
    old.push_back(std::move(replaced));
    join_off_main(state, app, std::move(old));
}

}  // namespace quillmorne::meeting
