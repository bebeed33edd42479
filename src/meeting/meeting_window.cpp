/*
 * Runs the life of the one meeting window and the polling thread that lets clicks fall through it
 * except over the page's surfaces. A build, a fresh open and a close first end the previous
 * session with join_meeting_workers, then queue the panel's native work for the main thread;
 * builds and fresh opens finish by starting a new poller. The window-open flag links the paths: it
 * decides whether another open merely raises the panel and whether a page reporting ready gets
 * shown. Queued jobs and the poller hold the MeetingWindow by reference, so it has to outlive
 * them.
 */
#include "meeting/meeting_window.h"

#include <chrono>
#include <system_error>

namespace quillmorne::meeting {

namespace {

// Falls back to the primary monitor when the cursor or the monitor list can't be read, or when the
// pointer lies in no listed rectangle. The result is empty if the primary lookup fails as well.
std::optional<shell::Monitor> monitor_under_pointer(shell::App& app) {
    auto cursor = app.cursor_position();
    if (cursor.ok()) {
        auto monitors = app.monitors();
        if (monitors.ok())
            for (const auto& m : monitors.value()) {
                const auto& p = cursor.value();
                // Right and bottom edges are exclusive, so neighbours never both match: with
                // monitors at x 0 and x 1920, the first 1920 wide, a pointer at x 1920 belongs to
                // the second.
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

MeetingWindow::MeetingWindow(std::shared_ptr<MeetingCore> core, std::shared_ptr<MeetingPanel> panel,
                             std::shared_ptr<MeetingSurfaces> surfaces,
                             std::shared_ptr<MeetingCapture> capture,
                             std::shared_ptr<platform::Clock> clock)
    : core_(std::move(core)),
      panel_(std::move(panel)),
      surfaces_(std::move(surfaces)),
      capture_(std::move(capture)),
      clock_(std::move(clock)) {}

MeetingWindow::~MeetingWindow() {
    // The owner stops the threads while the app lives; whatever is left
    // ends here through its stop token.
    pass_through_.cancel();
    // Endings still under way may refer to this meeting.
    core_->join_endings(true);
    // Declared outside the locked block, so the thread is ended after threads_mutex_ is released.
    runtime::OwnedThread left;
    {
        util::MutexLock lock(threads_mutex_);
        left = std::move(pass_through_thread_);
    }
    // The stop also wakes a poller waiting in ask_main, which then gives up its answer; ending it
    // here can't deadlock even on the main thread.
    left.request_stop();
}

// The old thread is handed out rather than ended here, so no join happens under the lock. Passing
// an empty thread just clears the slot.
runtime::OwnedThread MeetingWindow::exchange_pass_through_thread(runtime::OwnedThread thread) {
    util::MutexLock lock(threads_mutex_);
    return std::exchange(pass_through_thread_, std::move(thread));
}

std::vector<runtime::OwnedThread> MeetingWindow::take_window_threads() {
    std::vector<runtime::OwnedThread> out;
    {
        util::MutexLock lock(threads_mutex_);
        // Slots without a running thread are skipped, so the result holds zero to two threads.
        if (pass_through_thread_.joinable()) out.push_back(std::move(pass_through_thread_));
    }
    if (auto glass = surfaces_->exchange_glass_thread({}); glass.joinable())
        out.push_back(std::move(glass));
    return out;
}

void join_meeting_workers(MeetingWindow& meeting, shell::App& app) {
    // The window side: the poller and any glass motion end at their next check.
    auto& surfaces = meeting.surfaces();
    meeting.pass_through().cancel();
    surfaces.set_pointer_held(false);
    surfaces.clear();
    surfaces.glass().cancel();
    // The capture threads, the screen capture and the capture clock; then
    // the glass views go on the main thread.
    std::weak_ptr<MeetingPanel> weak = surfaces.shared_panel();
    // The capture work may run later on a helper thread, after this function has returned. Its
    // reference stays valid because the destructor joins the kept endings before the members go.
    end_off_main(
        meeting.core(), app, meeting.take_window_threads(),
        [&capture = meeting.capture()] { end_capture_session(capture); },
        [weak] {
            // This step can run after the panel is gone; the weak pointer then turns it into a
            // no-op.
            if (auto panel = weak.lock()) remove_glass_background(*panel);
        });
}

util::Status create_meeting_window(shell::App& app, MeetingWindow& meeting) {
    join_meeting_workers(meeting, app);
    // Read once, so the window and the queued panel job get the same protection even if the flag
    // changes in between.
    const bool protect = meeting.content_protected();
    auto monitor = monitor_under_pointer(app);
    if (!monitor) return util::make_error(meeting_error("no_display"));
    // A scale of zero or less would spoil the divisions below, so it counts as 1.
    const double scale = monitor->scale_factor > 0 ? monitor->scale_factor : 1.0;

    shell::WindowOptions options;
    options.label = kMeetingLabel;
    options.url = kMeetingPage;
    options.title = kMeetingTitle;
    // The screen without the menu bar and the Dock, in points.
    const shell::WorkArea area =
        monitor->work_area.value_or(shell::WorkArea{monitor->position, monitor->size});
    // Monitor values are in pixels: a work area 2880 wide at scale 2 gives a window 1440 points
    // wide.
    options.x = area.position.x / scale;
    options.y = area.position.y / scale;
    options.width = area.size.width / scale;
    options.height = area.size.height / scale;
    options.resizable = false;
    options.minimizable = false;
    options.maximizable = false;
    // Stays hidden until meeting_window_ready or a further open presents it, so an unloaded page
    // is never shown by the build itself.
    options.visible = false;
    options.transparent = true;
    options.decorations = false;
    options.always_on_top = true;
    options.focused = false;
    options.shadow = false;
    options.accept_first_mouse = true;
    auto built = app.create_window(options);
    if (!built.ok()) {
        meeting.core().log(logging::Level::Error, kTarget,
                           "[meeting] window failed: " + built.error());
        return util::make_error(meeting_error("window"));
    }
    auto window = built.value();
    (void)window->set_content_protected(protect);
    (void)window->set_ignore_cursor_events(true);  // click-through until the poller says otherwise
    (void)post_main(
        app, [&meeting, protect] { make_meeting_panel(meeting.panel(), kMeetingLabel, protect); });
    meeting.surfaces().clear();
    // Started only once the window exists, because the poller quits as soon as it finds none.
    spawn_pointer_pass_through(app, meeting);
    return {};
}

util::Status open_meeting_window(shell::App& app, MeetingWindow& meeting) {
    auto window = app.get_window(kMeetingLabel);
    if (!window) {
        // Set before the build, so that a page reporting ready early already counts as open and is
        // presented.
        meeting.set_window_open(true);
        return create_meeting_window(app, meeting);
    }
    (void)window->set_content_protected(meeting.content_protected());
    // The exchange lets only one of several simultaneous opens start a fresh session; the others
    // just raise the panel, leaving the surfaces and the poller alone.
    if (meeting.exchange_window_open(true)) {
        present_meeting_panel(app, meeting);
        return {};
    }
    // Prepared or closed: a fresh session on a reloaded page.
    join_meeting_workers(meeting, app);
    const bool protect = meeting.content_protected();
    (void)post_main(app, [&meeting, protect] {
        // Both steps share one job, so the reload always follows the restore.
        restore_meeting_panel(meeting.panel(), kMeetingLabel, protect);
        reload_meeting_page(meeting.panel(), kMeetingLabel);
    });
    spawn_pointer_pass_through(app, meeting);
    return {};
}

void present_meeting_panel(shell::App& app, MeetingWindow& meeting) {
    (void)post_main(app, [&meeting] { raise_meeting_panel(meeting.panel(), kMeetingLabel); });
}

util::Status meeting_open_window(shell::App& app, MeetingWindow& meeting, bool protect) {
    // Stored before opening, since building and reopening both read the flag.
    meeting.set_content_protected(protect);
    return open_meeting_window(app, meeting);
}

void meeting_close_window(shell::App& app, MeetingWindow& meeting) {
    join_meeting_workers(meeting, app);
    // Cleared before the reload is queued: the reloaded page reports ready again, and a flag still
    // set would bring the closed window back.
    meeting.set_window_open(false);
    if (app.get_window(kMeetingLabel))
        (void)post_main(app, [&meeting] {
            hide_meeting_panel(meeting.panel(), kMeetingLabel);
            reload_meeting_page(meeting.panel(), kMeetingLabel);
        });
}

util::Status meeting_window_ready(shell::App& app, MeetingWindow& meeting,
                                  const std::string& caller_label) {
    if (caller_label != kMeetingLabel) return util::make_error(meeting_error("window"));
    // A prepared or closed window is no error; it simply stays hidden.
    if (meeting.window_open()) present_meeting_panel(app, meeting);
    return {};
}

util::Status meeting_keyboard(shell::App& app, MeetingWindow& meeting,
                              const std::string& caller_label, bool held) {
    if (caller_label != kMeetingLabel) return util::make_error(meeting_error("window"));
    (void)post_main(app, [&meeting, held] {
        if (held)
            focus_meeting_panel(meeting.panel(), kMeetingLabel);
        else
            release_meeting_focus(meeting.panel(), kMeetingLabel);
    });
    return {};
}

util::Status meeting_set_protected(shell::App& app, MeetingWindow& meeting, bool protect) {
    // Stored even without a window, so the next build or open applies it.
    meeting.set_content_protected(protect);
    auto window = app.get_window(kMeetingLabel);
    if (!window) return {};
    if (!window->set_content_protected(protect).ok())
        return util::make_error(meeting_error("window"));
    (void)post_main(
        app, [&meeting, protect] { set_meeting_sharing(meeting.panel(), kMeetingLabel, protect); });
    return {};
}

util::Status meeting_show_in_app(shell::App& app, const std::optional<std::string>& meeting_id) {
    auto main = app.get_window("main");
    if (!main) return {};
    (void)main->show();
    (void)main->unminimize();
    (void)main->set_focus();
    // A missing or invalid id is sent as null, and the main window still comes forward.
    util::Json payload =
        meeting_id && valid_meeting_id(*meeting_id) ? util::Json(*meeting_id) : util::Json(nullptr);
    if (!app.emit("meeting://open", payload).ok()) return util::make_error(meeting_error("window"));
    return {};
}

// ---- click-through ----

namespace {

// Samples the pointer and buttons on the main thread about every 30 ms and switches the window
// between clickable and click-through. It ends when its token goes stale, a stop is requested or
// the window disappears.
void run_pointer_pass_through(shell::App& app, MeetingWindow& meeting, std::uint64_t token,
                              const std::stop_token& stop) {
    auto& surfaces = meeting.surfaces();
    auto* clock = &meeting.clock();
    // Empty at first, so the first sample always sets the mode, whatever the window had before.
    std::optional<bool> last;  // clickable?
    auto current = [&] { return meeting.pass_through().current(token) && !stop.stop_requested(); };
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
            [&meeting] {
                return Sample{mouse_location(meeting.panel(), kMeetingLabel),
                              meeting.panel().panels().pressed_mouse_buttons()};
            },
            stop);
        if (!sample) return;
        // An unknown button state compares unequal to zero and therefore keeps the hold.
        const auto& [geometry, buttons] = *sample;
        // The page's press holds only while a button is down: a release it
        // never saw leaves no hold behind.
        if (buttons == std::uint64_t{0}) surfaces.set_pointer_held(false);
        // A held press keeps the window clickable even off the surfaces, so a drag isn't cut off
        // midway. Without geometry or a hold it is click-through.
        bool clickable = surfaces.pointer_held();
        if (geometry && !clickable) {
            // Screen coordinates grow upwards, surfaces downwards from the top left. For a frame
            // at (100, 200) with height 600, a pointer at (150, 700) becomes x 50, y 200 + 600 -
            // 700 = 100.
            const double x = geometry->pointer.x - geometry->frame.x;
            const double y = geometry->frame.y + geometry->frame.height - geometry->pointer.y;
            clickable = surfaces.hit(x, y);
        }
        // A poller that was replaced or stopped meanwhile changes nothing more.
        if (!current()) return;
        // Calls the window only on a change; a failed call leaves `last` alone, so the next round
        // tries again.
        if (last != clickable && window->set_ignore_cursor_events(!clickable).ok())
            last = clickable;
    }
}

}  // namespace

void spawn_pointer_pass_through(shell::App& app, MeetingWindow& meeting) {
    // Renewed before the new thread starts, so the older poller is already stale and two never
    // stay current together.
    const std::uint64_t token = meeting.pass_through().renew();
    runtime::OwnedThread replaced;
    // A failed start throws before the exchange, leaving the old poller in its slot; the handler
    // takes it out so that it is still joined.
    try {
        replaced = meeting.exchange_pass_through_thread(meeting.core().start_thread(
            "meeting-pass-through", [&app, &meeting, token](std::stop_token stop) {
                run_pointer_pass_through(app, meeting, token, stop);
            }));
    } catch (const std::system_error&) {
        // The window stays in its current mode (click-through after a build).
        replaced = meeting.exchange_pass_through_thread({});
    }
    // The poller it replaces saw its token go stale; it may be waiting for
    // the main thread, so the main thread never joins it.
    std::vector<runtime::OwnedThread> old;
    old.push_back(std::move(replaced));
    join_off_main(meeting.core(), app, std::move(old));
}

}  // namespace quillmorne::meeting
