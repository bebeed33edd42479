#pragma once
// The dictation overlay (the bubble, window "overlay", page overlay.html):
// its native window made a non-activating panel above every window, the
// presentation protocol the pages drive (present, update, hide, ready, render
// acknowledgement, hit regions), the events "overlay-state" and
// "overlay-dismiss", the health watchdog with its recovery, the listening
// watch and the pointer watch.
//
// One Overlay per app, managed beside its WindowState. Other modules use it
// through app.state<window::Overlay>():
//  - the paste fallback shows text with apply_overlay_state({"state":
//    "fallback", "text": ..., "reason": ...});
//  - the foreground watcher calls reassert_overlay_window while
//    state().show_id is not 0, to put the bubble's level and order back.
//
// Threads: every method may be called from any thread except where noted.
// Window changes go through the shell, which carries them to the main thread;
// the panel settings are posted to the main queue without waiting. The
// timed work (watchdog steps, topmost re-assert, pointer watch, delayed
// hide, listening watch) is delayed tasks on the app's DelayedTasks; stop()
// makes sure none of them runs afterwards. native_lock is only held to
// decide (who creates the window, whether a recovery begins), never across a
// shell call or a wait, so the main thread may take it too.
//
// Order of events: present, update and hide arrive in call order (their rows
// share a lane); an "overlay-state" is sent only while its show is current:
// the check and the queueing happen under emit_mutex_ together with the
// dismissal, and one ordered outbox sends them after the lock, so no state
// of a show follows its "overlay-dismiss".

#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "platform/clock.h"
#include "platform/panels.h"
#include "runtime/delayed_tasks.h"
#include "runtime/task_gate.h"
#include "shell/event_outbox.h"
#include "shell/shell.h"
#include "util/json.h"
#include "util/result.h"
#include "util/thread_annotations.h"
#include "window/window_state.h"

namespace quillmorne::window {

inline constexpr const char* kOverlayLabel = "overlay";
inline constexpr std::int64_t kBubbleLevel = 1000;                 // the screen-saver level
inline constexpr std::uint64_t kBubbleCollectionBehavior = 0x151;  // all Spaces, stationary,
                                                                   // no cycling, full-screen aux
inline constexpr std::uint64_t kNonActivatingPanelMask = 1u << 7;
inline constexpr std::size_t kMaxHitRegions = 8;

// ---- geometry (pure) ----

// x, y: top-left corner; logical points, desktop coordinates.
struct OverlayBounds {
    double x = 0, y = 0, width = 0, height = 0;
    bool operator==(const OverlayBounds&) const = default;
};

// The bubble's size in logical points for a layout and position.
std::pair<double, double> overlay_size(OverlayLayout layout, BubblePosition position);
// Where a box of w x h goes in the area (x0, y0)-(x1, y1) with margin m.
std::pair<double, double> place_overlay_box(double x0, double y0, double x1, double y1,
                                            BubblePosition position, double w, double h, double m);
// Bounds on the primary monitor (1920 x 1080 logical when unknown).
OverlayBounds default_overlay_bounds(const std::optional<shell::Monitor>& primary,
                                     OverlayLayout layout, BubblePosition position);

struct PhysicalPlacement {
    std::int32_t x = 0, y = 0;
    double width = 0, height = 0;
    bool operator==(const PhysicalPlacement&) const = default;
};
// The placement in the target's work area, in physical pixels; none when no
// listed monitor holds the work area's centre or its scale is unusable.
std::optional<PhysicalPlacement> target_placement(const TargetMonitor& target,
                                                  const std::vector<shell::Monitor>& monitors,
                                                  OverlayLayout layout, BubblePosition position);
// The first monitor holding the pointer, with its work area.
std::optional<TargetMonitor> choose_target_monitor(shell::Position pointer,
                                                   const std::vector<shell::Monitor>& monitors);

// ---- texts of the log lines (pure) ----

// Compact JSON, or "{}" when the value cannot be written.
std::string json_to_string_or_empty(const util::Json& value);
// "(720.0, 828.0, 480.0, 244.0)"
std::string format_bounds(const OverlayBounds& bounds);
// None, or Some("text") with quotes and backslashes escaped.
std::string optional_text(const std::optional<std::string>& text);
// None, Some(true) or Some(false).
std::string optional_bool(std::optional<bool> value);
// Shortest decimal form, never an exponent, no trailing ".0".
std::string shortest_number(double value);

// ---- the page's reports (pure) ----

struct RenderAck {
    std::uint64_t show_id = 0;
    std::uint64_t generation = 0;
    bool healthy = false;
    std::string overlay_state = "unknown";
    double content_width = 0, content_height = 0;
    std::string document_visibility = "unknown";
};
// Key by key; anything missing or of another type takes its default.
RenderAck read_render_ack(const util::Json& data);
// The page's acknowledgement reduced to its known keys, values and order as
// sent (what the log records of an unhealthy one: nothing else the page put in
// it); {} for a value that is not an object.
util::Json render_ack_known_keys(const util::Json& data);

// At most 8 regions, each finite with positive width and height.
bool valid_hit_regions(const std::vector<HitRegion>& regions);
// The pointer in window-local points from AppKit's global space (y up).
bool pointer_inside(const std::vector<HitRegion>& regions, const platform::Rect& frame,
                    platform::Point mouse);

// The failure class of a watchdog line, from the window's native snapshot
// and the page times.
std::string classify_overlay_failure(const util::Json& native_snapshot, std::int64_t started_ms,
                                     std::int64_t finished_ms, std::int64_t ready_ms);

struct PointerSample {
    bool ok = false;
    platform::Rect frame;  // AppKit's global space
    platform::Point mouse;
};

// What the Overlay calls outside itself; empty members fall back on the
// app's SystemServices (bubble panel class, output restore) and on the log file.
struct OverlayHooks {
    std::function<std::optional<platform::ObjcClass>(shell::App&)> bubble_panel_class;
    std::function<void(shell::App&)> restore_output_and_media;
    std::function<void(std::string_view line)> log;
};

class Overlay {
  public:
    // `tasks`: the app's timer (null: the overlay keeps one of its own).
    Overlay(std::shared_ptr<WindowState> state, std::shared_ptr<platform::Clock> clock,
            std::shared_ptr<platform::Panels> panels, OverlayHooks hooks = {},
            std::shared_ptr<runtime::DelayedTasks> tasks = nullptr);
    ~Overlay();  // stop()
    Overlay(const Overlay&) = delete;
    Overlay& operator=(const Overlay&) = delete;

    WindowState& state() { return *state_; }

    // ---- the commands ----
    void present(shell::App& app, util::Json data);
    void update(shell::App& app, util::Json data);
    void hide(shell::App& app);
    // Errors: "overlay only" for any calling window but the overlay.
    util::Status ready(shell::App& app, const std::string& calling_window);
    util::Status render_ack(shell::App& app, const std::string& calling_window,
                            const util::Json& data);
    // Errors: "overlay only", "invalid hit regions" (nothing is stored).
    util::Status hit_regions(shell::App& app, const std::string& calling_window,
                             std::vector<HitRegion> regions);

    // ---- for other modules ----
    // Stores the state object, lays the window out when layout or position
    // changed, and emits it (probe false). The paste fallback's way in.
    void apply_overlay_state(shell::App& app, util::Json data);
    // The same for an update of the show `show` (0: none): nothing is
    // emitted once that show has been dismissed or replaced.
    void apply_overlay_state_for(shell::App& app, util::Json data, std::uint64_t show,
                                 std::uint64_t epoch);
    // Re-applies the panel settings and, when visible, orders the bubble front.
    void reassert_overlay_window(shell::App& app);
    // The page-load handler's part for the overlay's web view.
    void on_page_load(shell::App& app, const std::string& webview_label,
                      const shell::PageLoadEvent& event);
    // The prewarm thread's work after its delay: creates the hidden window
    // when no presentation is current and none exists.
    void prewarm_when_idle(shell::App& app);

    // ---- the steps, for tests ----
    // Shows and places the window for the show, or starts its creation
    // (false). False as well, doing nothing, when the show is no longer the
    // current one once native_lock is had.
    bool show_overlay_native(shell::App& app, std::uint64_t show_id);
    // Callers hold native_lock.
    void create_overlay_window(shell::App& app, bool fallback, bool show);
    util::Status position_overlay_window(shell::App& app, shell::Window& window, bool fallback);
    void set_overlay_interactive(shell::Window& window, bool interactive);
    void emit_overlay_state(shell::App& app, bool probe);
    // Emits only while `show` is still current at `epoch`.
    void emit_overlay_state_for(shell::App& app, bool probe, std::uint64_t show,
                                std::uint64_t epoch);
    void dismiss_overlay(shell::App& app);
    util::Json overlay_native_snapshot(shell::App& app);
    util::Json overlay_snapshot(shell::App& app);
    std::string classify(shell::App& app);
    // On the main thread (directly there, else waiting for it).
    PointerSample cursor_over_window(shell::App& app, shell::Window& window);

    // No timed work of the overlay runs after this (a running task is waited
    // for); later timers are refused. Call while the App still exists.
    void stop();

  private:
    // The owner's share of the timer: false when the overlay has stopped.
    bool after(std::chrono::nanoseconds delay, std::function<void()> task);
    void log(std::string_view line);
    std::int64_t now_ms();
    void set_overlay_bubble_position(const util::Json& data);
    void note_listening_state(shell::App& app, const util::Json& data);
    void make_overlay_panel(shell::App& app, const std::shared_ptr<shell::Window>& window);
    void apply_overlay_panel_settings(shell::App& app,
                                      const std::shared_ptr<shell::Window>& window);
    void order_overlay_front(shell::App& app, const std::shared_ptr<shell::Window>& window);
    platform::NativeWindow native_window(shell::Window& window);
    // The watchdog of one show, step by step (overlay_health.cpp).
    void start_overlay_watchdog(shell::App& app, std::uint64_t show);
    void watchdog_phase_one(shell::App& app, std::uint64_t show);
    void watchdog_phase_two(shell::App& app, std::uint64_t show);
    void recovery_wait(shell::App& app, std::uint64_t show, int polls);
    void recovery_finish(shell::App& app, std::uint64_t show);
    void recovery_report(shell::App& app, std::uint64_t show);
    void topmost_tick(shell::App& app, std::uint64_t show);
    void pointer_tick(shell::App& app, std::uint64_t show);
    void hide_overlay_delayed(shell::App& app, std::uint64_t epoch);
    void listening_tick(shell::App& app);
    void restore_output(shell::App& app);
    bool pending(std::uint64_t show, std::uint64_t generation) const;

    std::shared_ptr<WindowState> state_;
    std::shared_ptr<platform::Clock> clock_;
    std::shared_ptr<platform::Panels> panels_;
    OverlayHooks hooks_;
    std::shared_ptr<runtime::DelayedTasks> own_tasks_;  // only without the app's
    std::shared_ptr<runtime::DelayedTasks> tasks_;
    runtime::TaskGate gate_;
    // Queues an event decided under emit_mutex_ in the outbox, which sends
    // them after it in decision order; true when the caller is to send it.
    bool queue_locked(shell::EventOutbox::Event out) QM_REQUIRES(emit_mutex_);
    // Queues the stored state for `show` ("overlay-state", a failed send
    // logged); the same answer as queue_locked.
    bool queue_state_locked(bool probe, std::uint64_t show) QM_REQUIRES(emit_mutex_);

    // Held across the check of a show and the queueing of its event, and
    // across a dismissal; never across app.emit, whose observer runs inline.
    util::Mutex emit_mutex_;

    // Has its own lock, taken inside emit_mutex_.
    shell::EventOutbox outbox_;
    // The window is being created, or a recovery is between destroying the
    // old window and creating the new.
    bool creating_ QM_GUARDED_BY(state_->native_lock) = false;
    bool recovering_ QM_GUARDED_BY(state_->native_lock) = false;
};

}  // namespace quillmorne::window
