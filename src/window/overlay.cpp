/*
 * Runs the overlay bubble, a non-activating macOS panel that shows a web page above other windows.
 * present() gives each show a new id, picks the monitor under the pointer and makes or shows the
 * window; the page reports back through ready(), render_ack() and hit_regions(), and receives its
 * state as queued events. The show id and presentation epoch in the shared WindowState tie delayed
 * work to its show: a timer whose show has ended gives up. native_lock guards the decision to
 * create the window, emit_mutex_ the order of state and dismiss events.
 */
#include "window/overlay.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <system_error>

#include "logging/log.h"
#include "macos/system_services.h"
#include "util/main_thread.h"

namespace quillmorne::window {
namespace {

using util::Json;
using namespace std::chrono_literals;

constexpr auto kTopmostInterval = 100ms;
constexpr auto kPointerInterval = 30ms;
// The window stays on screen this long after the dismiss event was queued, so the page can still
// draw before the native hide.
constexpr auto kHideDelay = 110ms;

// Casting a double outside the int32 range is undefined behaviour, so NaN becomes 0 and both ends
// are clamped before the cast. The cast drops the fraction towards zero, which is why
// target_placement floors first.
std::int32_t saturate_i32(double v) {
    if (std::isnan(v)) return 0;
    if (v <= static_cast<double>(std::numeric_limits<std::int32_t>::min()))
        return std::numeric_limits<std::int32_t>::min();
    if (v >= static_cast<double>(std::numeric_limits<std::int32_t>::max()))
        return std::numeric_limits<std::int32_t>::max();
    return static_cast<std::int32_t>(v);
}

std::int64_t round_away(double v) { return static_cast<std::int64_t>(std::llround(v)); }

// now - then, -1 when then is unset, saturating.
std::int64_t age_ms(std::int64_t now, std::int64_t then) {
    if (then <= 0) return -1;
    std::int64_t out = 0;
    if (__builtin_sub_overflow(now, then, &out))
        return now < then ? std::numeric_limits<std::int64_t>::min()
                          : std::numeric_limits<std::int64_t>::max();
    return out;
}

std::int64_t latency(std::int64_t acked, std::int64_t presented) {
    if (acked <= 0 || presented <= 0) return -1;
    return acked - presented;
}

// A text from a page inside a log line: control characters would forge lines.
std::string log_safe(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        const auto u = static_cast<unsigned char>(c);
        out += (u < 0x20 || u == 0x7f) ? '?' : c;
    }
    return out;
}

std::string state_text(const std::optional<Json>& state) {
    if (state && state->is_object()) {
        auto it = state->find("state");
        if (it != state->end() && it->is_string()) return log_safe(it->get<std::string>());
    }
    return "unknown";
}

// The right and bottom edges belong to the neighbour: with monitors at 0..1920 and 1920..3840, x =
// 1920 lies on the second only, so a point on a shared edge has one holder.
bool holds_point(const shell::Monitor& m, double x, double y) {
    return m.position.x <= x && x < m.position.x + m.size.width && m.position.y <= y &&
           y < m.position.y + m.size.height;
}

}  // namespace

// ---- geometry ---------------------------------------------------------------

std::pair<double, double> overlay_size(OverlayLayout layout, BubblePosition position) {
    if (layout == OverlayLayout::Fallback) return {520, 224};
    if (position == BubblePosition::Left || position == BubblePosition::Right) return {500, 280};
    return {480, 244};
}

// Centres a w x h box along one axis of the area and keeps it m from the chosen edge on the other.
// It works in whatever unit the caller uses, physical or logical. Right and Bottom take the larger
// of two candidates, so a box too large for the area starts at the near margin instead of outside
// it: area 0..100, w = 120, m = 8 gives max(-28, 8) = 8.
std::pair<double, double> place_overlay_box(double x0, double y0, double x1, double y1,
                                            BubblePosition position, double w, double h, double m) {
    const double cx = x0 + (x1 - x0 - w) / 2;
    const double cy = y0 + (y1 - y0 - h) / 2;
    switch (position) {
        case BubblePosition::Top:
            return {cx, y0 + m};
        case BubblePosition::Left:
            return {x0 + m, cy};
        case BubblePosition::Right:
            return {std::max(x1 - m - w, x0 + m), cy};
        case BubblePosition::Bottom:
            break;
    }
    return {cx, std::max(y1 - m - h, y0 + m)};
}

// Gives the place used when no target placement can be worked out, in logical units counted from
// 0,0. On a 1920x1080 monitor at scale 1, a 480x244 box at the bottom lands at x = (1920 - 480) /
// 2 = 720 and y = 1080 - 8 - 244 = 828.
OverlayBounds default_overlay_bounds(const std::optional<shell::Monitor>& primary,
                                     OverlayLayout layout, BubblePosition position) {
    auto [w, h] = overlay_size(layout, position);
    double mw = 1920, mh = 1080;
    if (primary) {
        const double s = primary->scale_factor;
        const double lw = primary->size.width / s, lh = primary->size.height / s;
        // A monitor that reports no usable size counts as unknown.
        if (std::isfinite(lw) && std::isfinite(lh) && lw > 0 && lh > 0) {
            mw = lw;
            mh = lh;
        }
    }
    // The lower limits win over the 40 kept free: a screen 150 wide still gets a box 160 wide.
    w = std::max(160.0, std::min(w, mw - 40));
    h = std::max(56.0, std::min(h, mh - 40));
    auto [x, y] = place_overlay_box(0, 0, mw, mh, position, w, h, 8);
    return {std::round(x), std::round(y), w, h};
}

// Places the bubble in physical pixels inside the work area chosen at present time. The monitor
// holding the centre of that area supplies the scale factor; when no monitor holds it any more, or
// the scale is not a normal positive number, the answer is empty and position_overlay_window uses
// the default bounds.
std::optional<PhysicalPlacement> target_placement(const TargetMonitor& target,
                                                  const std::vector<shell::Monitor>& monitors,
                                                  OverlayLayout layout, BubblePosition position) {
    const std::int64_t L = target.left, T = target.top, R = target.right, B = target.bottom;
    const std::int64_t cx = L + (R - L) / 2, cy = T + (B - T) / 2;
    auto holder = std::find_if(monitors.begin(), monitors.end(), [&](const shell::Monitor& m) {
        return holds_point(m, static_cast<double>(cx), static_cast<double>(cy));
    });
    if (holder == monitors.end()) return std::nullopt;
    const double s = holder->scale_factor;
    if (!std::isnormal(s) || s <= 0) return std::nullopt;
    // The margin of 8 in physical pixels, at least 1: scale 2 gives 16, and a 480x244 box becomes
    // 960x488.
    const std::int64_t m = std::max<std::int64_t>(1, round_away(8 * s));
    // Room left for the box, kept at 1 or more because std::clamp needs an upper bound no smaller
    // than its lower one: an area 20 wide with a margin of 16 gives 20 - 32 = -12, taken as 1.
    std::int64_t aw = R - L;
    if (aw < 2) aw = 1;
    aw -= 2 * m;
    if (aw < 2) aw = 1;
    std::int64_t ah = B - T;
    if (ah < 2) ah = 1;
    ah -= 2 * m;
    if (ah < 2) ah = 1;
    auto [w, h] = overlay_size(layout, position);
    const std::int64_t W = std::clamp<std::int64_t>(round_away(w * s), 1, aw);
    const std::int64_t H = std::clamp<std::int64_t>(round_away(h * s), 1, ah);
    auto [x, y] =
        place_overlay_box(static_cast<double>(L), static_cast<double>(T), static_cast<double>(R),
                          static_cast<double>(B), position, static_cast<double>(W),
                          static_cast<double>(H), static_cast<double>(m));
    // Floored so that monitors left of or above the origin round the same way as the others:
    // centring may leave a half, and -960.5 becomes -961 where a plain cast would give -960.
    return PhysicalPlacement{saturate_i32(std::floor(x)), saturate_i32(std::floor(y)),
                             static_cast<double>(W), static_cast<double>(H)};
}

// Matches the pointer against the full monitor, so one resting on the menu bar still counts, but
// answers the work area, where the bubble is to be placed. A monitor that reports no work area
// gives its full frame.
std::optional<TargetMonitor> choose_target_monitor(shell::Position pointer,
                                                   const std::vector<shell::Monitor>& monitors) {
    for (const auto& m : monitors) {
        if (!holds_point(m, pointer.x, pointer.y)) continue;
        const shell::WorkArea work = m.work_area.value_or(shell::WorkArea{m.position, m.size});
        const std::int32_t left = saturate_i32(work.position.x);
        const std::int32_t top = saturate_i32(work.position.y);
        return TargetMonitor{"cursor_screen", left, top,
                             saturate_i32(work.position.x + work.size.width),
                             saturate_i32(work.position.y + work.size.height)};
    }
    return std::nullopt;
}

// ---- texts ------------------------------------------------------------------

std::string json_to_string_or_empty(const Json& value) {
    try {
        // The strict handler throws on text that is not valid UTF-8; a log line then gets "{}"
        // instead of an exception leaving the command.
        return value.dump(-1, ' ', false, Json::error_handler_t::strict);
    } catch (const std::exception&) {
        return "{}";
    }
}

std::string format_bounds(const OverlayBounds& b) {
    auto one = [](double v) {
        std::string s = shortest_number(v);
        if (s.find_first_of(".eEn") == std::string::npos) s += ".0";
        return s;
    };
    std::string out(1, '(');
    out += one(b.x);
    out += ", ";
    out += one(b.y);
    out += ", ";
    out += one(b.width);
    out += ", ";
    out += one(b.height);
    out += ')';
    return out;
}

std::string optional_text(const std::optional<std::string>& text) {
    if (!text) return "None";
    std::string out = "Some(\"";
    for (char c : *text) {
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            default:
                out += static_cast<unsigned char>(c) < 0x20 ? '?' : c;
        }
    }
    return out + "\")";
}

std::string optional_bool(std::optional<bool> value) {
    if (!value) return "None";
    return *value ? "Some(true)" : "Some(false)";
}

std::string shortest_number(double value) {
    if (std::isnan(value)) return "NaN";
    if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
    // Plain decimals only (100000, not 1e+05): the shortest digits that read
    // back as the same value. The longest finite double needs about 330.
    char buffer[400];
    auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed);
    if (ec != std::errc()) return "0";
    return std::string(buffer, end);
}

// ---- the page's reports -----------------------------------------------------

RenderAck read_render_ack(const Json& data) {
    // Reads the page's report without rejecting it: in an object, a field that is missing or of
    // the wrong type becomes 0, false or "unknown", and render_ack() then judges the result
    // against the current show.
    RenderAck ack;
    if (!data.is_object()) return ack;
    auto find = [&](const char* key) -> const Json* {
        auto it = data.find(key);
        return it == data.end() ? nullptr : &*it;
    };
    auto unsigned_of = [](const Json* v) -> std::uint64_t {
        if (v && v->is_number_unsigned()) return v->get<std::uint64_t>();
        if (v && v->is_number_integer() && v->get<std::int64_t>() >= 0)
            return static_cast<std::uint64_t>(v->get<std::int64_t>());
        return 0;
    };
    auto number_of = [](const Json* v) -> double {
        return v && v->is_number() ? v->get<double>() : 0.0;
    };
    auto text_of = [](const Json* v) -> std::string {
        return v && v->is_string() ? v->get<std::string>() : "unknown";
    };
    ack.show_id = unsigned_of(find("showId"));
    ack.generation = unsigned_of(find("generation"));
    const Json* healthy = find("healthy");
    ack.healthy = healthy && healthy->is_boolean() && healthy->get<bool>();
    ack.overlay_state = text_of(find("overlayState"));
    ack.content_width = number_of(find("contentWidth"));
    ack.content_height = number_of(find("contentHeight"));
    ack.document_visibility = text_of(find("documentVisibility"));
    return ack;
}

Json render_ack_known_keys(const Json& data) {
    static constexpr const char* kKnown[] = {
        "showId",       "generation",    "healthy",           "overlayState",
        "contentWidth", "contentHeight", "documentVisibility"};
    Json out = Json::object();
    if (!data.is_object()) return out;
    for (auto it = data.begin(); it != data.end(); ++it) {
        if (std::find(std::begin(kKnown), std::end(kKnown), it.key()) != std::end(kKnown))
            out[it.key()] = it.value();
    }
    return out;
}

// An empty list is valid and means that nothing is clickable, while one bad region refuses the
// whole list. The finite check is needed beside width > 0, because an infinite width passes that
// and would catch the pointer everywhere to its right.
bool valid_hit_regions(const std::vector<HitRegion>& regions) {
    if (regions.size() > kMaxHitRegions) return false;
    return std::all_of(regions.begin(), regions.end(), [](const HitRegion& r) {
        return std::isfinite(r.x) && std::isfinite(r.y) && std::isfinite(r.width) &&
               std::isfinite(r.height) && r.width > 0 && r.height > 0;
    });
}

bool pointer_inside(const std::vector<HitRegion>& regions, const platform::Rect& frame,
                    platform::Point mouse) {
    // Regions count down from the window's top left corner, while the frame and the mouse use
    // screen coordinates that grow upwards, so y is flipped. With a frame at y = 100 and height
    // 244, a mouse at y = 334 gives py = 344 - 334 = 10, ten units below the top edge.
    const double px = mouse.x - frame.x;
    const double py = (frame.y + frame.height) - mouse.y;
    return std::any_of(regions.begin(), regions.end(), [&](const HitRegion& r) {
        return r.x <= px && px < r.x + r.width && r.y <= py && py < r.y + r.height;
    });
}

// ---- the Overlay --------------------------------------------------------------

Overlay::Overlay(std::shared_ptr<WindowState> state, std::shared_ptr<platform::Clock> clock,
                 std::shared_ptr<platform::Panels> panels, OverlayHooks hooks,
                 std::shared_ptr<runtime::DelayedTasks> tasks)
    : state_(std::move(state)),
      clock_(std::move(clock)),
      panels_(std::move(panels)),
      hooks_(std::move(hooks)),
      tasks_(std::move(tasks)) {
    // Without a queue from the caller the overlay makes its own, and keeps it in own_tasks_ as
    // well, so that stop() ends that one and leaves a shared one running.
    if (!tasks_) {
        own_tasks_ = std::make_shared<runtime::DelayedTasks>(clock_, "overlay-timer");
        tasks_ = own_tasks_;
    }
}

Overlay::~Overlay() { stop(); }

void Overlay::stop() {
    // Closing the gate first makes after() refuse new work, such as a tick that would schedule
    // itself again, before the own queue is stopped. The destructor calls this too, so it may run
    // twice.
    gate_.close();
    if (own_tasks_) own_tasks_->stop();
}

// The ticks and the delayed hide go through here wrapped by the gate, because they capture `this`
// and may sit in a queue that outlives the overlay. False means that nothing was scheduled: the
// gate is closed or the queue answered 0.
bool Overlay::after(std::chrono::nanoseconds delay, std::function<void()> task) {
    if (!gate_.open()) return false;
    return tasks_->schedule(delay, gate_.guard(std::move(task))) != 0;
}

void Overlay::log(std::string_view line) {
    if (hooks_.log)
        hooks_.log(line);
    else
        logging::append_log_line(line);
}

std::int64_t Overlay::now_ms() { return clock_->unix_ms(); }

platform::NativeWindow Overlay::native_window(shell::Window& window) {
    // The callback writes to a local by reference, so this relies on with_webview running it
    // before it returns. The callers are on the main thread and take 0 as no native window.
    platform::NativeWindow handle = 0;
    const std::string label = window.label();
    (void)window.with_webview([&](void*) { handle = panels_->native_window(label); });
    return handle;
}

// ---- native window ------------------------------------------------------------

void Overlay::make_overlay_panel(shell::App& app, const std::shared_ptr<shell::Window>& window) {
    // The hook, when set, replaces the system service; with neither, the window keeps its class
    // and only the settings change. The rest is posted, as AppKit windows may be changed on the
    // main thread only, and the task holds the shared window so that it lives until then.
    std::optional<platform::ObjcClass> cls;
    if (hooks_.bubble_panel_class) {
        cls = hooks_.bubble_panel_class(app);
    } else if (auto services = app.try_state<macos::SystemServices>()) {
        cls = services->late_bound().bubble_panel_class();
    }
    (void)app.main_queue().post([this, window, cls] {
        QM_ASSERT_MAIN_THREAD();
        const auto handle = native_window(*window);
        if (handle == 0) return;
        // The class is swapped before the style is set, as the non-activating style is meant for
        // an NSPanel. Its bit is added to the mask read back from the window, since writing it
        // alone would drop the other style bits.
        if (cls) panels_->set_window_class(handle, *cls);
        using Setting = platform::WindowSetting;
        panels_->set_window_setting(
            handle, Setting::StyleMask,
            static_cast<std::int64_t>(
                static_cast<std::uint64_t>(panels_->window_setting(handle, Setting::StyleMask)) |
                kNonActivatingPanelMask));
        panels_->set_window_setting(handle, Setting::WorksWhenModal, 1);
        if (!panels_->is_panel(handle))
            logging::log(logging::Level::Warn, "quillmorne::window::macos",
                         "[overlay] the bubble did not become a panel; a click on it may bring "
                         "quillmorne forward");
    });
}

void Overlay::apply_overlay_panel_settings(shell::App& app,
                                           const std::shared_ptr<shell::Window>& window) {
    (void)app.main_queue().post([this, window] {
        QM_ASSERT_MAIN_THREAD();
        const auto handle = native_window(*window);
        if (handle == 0) return;
        using Setting = platform::WindowSetting;
        panels_->set_window_setting(handle, Setting::Level, kBubbleLevel);
        panels_->set_window_setting(handle, Setting::CollectionBehavior,
                                    static_cast<std::int64_t>(kBubbleCollectionBehavior));
        // Both keep the bubble from vanishing with the application: the first when another one
        // comes forward, the second when the user hides this one.
        panels_->set_window_setting(handle, Setting::HidesOnDeactivate, 0);
        panels_->set_window_setting(handle, Setting::CanHide, 0);
        panels_->set_window_setting(handle, Setting::HasShadow, 0);
    });
}

void Overlay::order_overlay_front(shell::App& app, const std::shared_ptr<shell::Window>& window) {
    (void)app.main_queue().post([this, window] {
        // The shell window is made visible (it never takes the focus: it is
        // built unfocusable), then the panel is ordered front without
        // activating the application.
        QM_ASSERT_MAIN_THREAD();
        (void)window->show();
        const auto handle = native_window(*window);
        if (handle != 0) panels_->order_window_front_regardless(handle);
    });
}

// The stored flag changes only when the window took the setting, so after a failure pointer_tick
// still sees a difference and tries again on its next tick.
void Overlay::set_overlay_interactive(shell::Window& window, bool interactive) {
    if (window.set_ignore_cursor_events(!interactive)) state_->set_pointer_interactive(interactive);
}

// Uses the target's work area, in physical pixels, when a placement can be worked out, and
// otherwise the default place in logical units. The move and the resize are both tried and
// reported together, so one error does not hide the other.
util::Status Overlay::position_overlay_window(shell::App& app, shell::Window& window,
                                              bool fallback) {
    const auto layout = fallback ? OverlayLayout::Fallback : OverlayLayout::Base;
    const auto position = state_->bubble_position();
    // Recorded even when the move below fails, so later updates with the same layout and position
    // do not move the window again.
    state_->set_applied_layout(AppliedLayout{layout, position});
    const auto target = state_->target_monitor();

    std::optional<PhysicalPlacement> placement;
    if (target) {
        if (auto monitors = app.monitors())
            placement = target_placement(*target, monitors.value(), layout, position);
    }
    util::Status moved, sized;
    if (placement) {
        moved = window.set_position_physical(
            {static_cast<double>(placement->x), static_cast<double>(placement->y)});
        sized = window.set_size_physical({placement->width, placement->height});
    } else {
        std::optional<shell::Monitor> primary;
        if (auto p = app.primary_monitor()) primary = p.value();
        const auto bounds = default_overlay_bounds(primary, layout, position);
        moved = window.set_position_logical({bounds.x, bounds.y});
        sized = window.set_size_logical({bounds.width, bounds.height});
    }
    (void)window.set_always_on_top(true);
    if (auto shared = app.get_window(window.label())) apply_overlay_panel_settings(app, shared);
    if (moved && sized) return {};
    auto err = [](const util::Status& s) {
        return s ? std::optional<std::string>() : std::optional<std::string>(s.error());
    };
    return util::make_error("position=" + optional_text(err(moved)) +
                            " size=" + optional_text(err(sized)));
}

// Builds the hidden window, turns it into a panel, places it and, for a show, orders it front. The
// callers here set creating_ before and clear it after, which keeps other shows off the unfinished
// window. A failure is only logged; the next show finds no window and tries again.
void Overlay::create_overlay_window(shell::App& app, bool fallback, bool show) {
    auto& s = *state_;
    // The new window loads a fresh page, so the times of an earlier one must go, or the snapshot
    // would report the page as ready before it is. The interactive flag described the old window
    // too.
    s.page_load_started_ms.store(0);
    s.page_load_finished_ms.store(0);
    s.renderer_ready_ms.store(0);
    s.set_pointer_interactive(std::nullopt);
    const auto position = s.bubble_position();
    const auto layout = fallback ? OverlayLayout::Fallback : OverlayLayout::Base;
    std::optional<shell::Monitor> primary;
    if (auto p = app.primary_monitor()) primary = p.value();
    const auto bounds = default_overlay_bounds(primary, layout, position);

    shell::WindowOptions o;
    o.label = kOverlayLabel;
    o.url = "overlay.html";
    o.title = "quillmorne Overlay";
    o.width = bounds.width;
    o.height = bounds.height;
    o.x = bounds.x;
    o.y = bounds.y;
    o.visible = false;
    o.resizable = false;
    o.decorations = false;
    o.transparent = true;
    o.always_on_top = true;
    o.focused = false;
    o.focusable = false;
    o.shadow = false;
    o.accept_first_mouse = true;
    o.background_throttling = false;
    o.create_at_start = false;
    auto created = app.create_window(o);
    if (!created) {
        log("[overlay-health] create FAILED show_id=" + std::to_string(s.show_id.load()) +
            " generation=" + std::to_string(s.generation.load()) +
            " bounds=" + format_bounds(bounds) + " error=" + created.error());
        return;
    }
    auto window = created.value();
    make_overlay_panel(app, window);
    apply_overlay_panel_settings(app, window);
    std::optional<std::string> position_error;
    if (auto placed = position_overlay_window(app, *window, fallback); !placed)
        position_error = placed.error();
    // The Fallback layout takes clicks over its whole area; Base starts click-through, and
    // pointer_tick turns clicks on over a hit region.
    set_overlay_interactive(*window, fallback);
    if (show) order_overlay_front(app, window);  // always succeeds: show_error stays none
    const auto visible = window->is_visible();
    const bool shell_visible = visible.ok() && visible.value();
    const auto diagnostic = json_to_string_or_empty(overlay_snapshot(app));
    log("[overlay-health] create dispatched show_id=" + std::to_string(s.show_id.load()) +
        " generation=" + std::to_string(s.generation.load()) +
        " prewarm=" + (show ? "false" : "true") + " initial_bounds=" + format_bounds(bounds) +
        " position_error=" + optional_text(position_error) + " show_error=None" +
        " shell_visible=" + (shell_visible ? "true" : "false") + " diagnostic=" + diagnostic);
}

// Shows the existing window or makes one. True means that the window was ordered front and a show
// still lasts, and the caller then sends the state. After a creation it answers false, because the
// new page calls ready() once it has loaded, and that comes here again.
bool Overlay::show_overlay_native(shell::App& app, std::uint64_t show_id) {
    auto window = app.get_window(kOverlayLabel);
    bool create = false;
    {
        // Decided under the lock, done outside it.
        util::MutexLock native(state_->native_lock);
        // A show that was hidden or replaced meanwhile is not shown, for no
        // delayed hide would follow to take the bubble away again.
        if (state_->show_id.load() != show_id) return false;
        // A window on its way (a creation, or a recovery's): its page's
        // overlay_ready shows it.
        if (creating_ || recovering_) return false;
        if (!window) create = creating_ = true;
    }
    const bool fallback = state_->layout() == OverlayLayout::Fallback;
    if (create) {
        log("[overlay-health] handle missing show_id=" + std::to_string(show_id) +
            " \xE2\x80\x94 creating");
        create_overlay_window(app, fallback, true);
        util::MutexLock native(state_->native_lock);
        creating_ = false;
        return false;
    }
    std::optional<std::string> position_error, top_error;
    if (auto placed = position_overlay_window(app, *window, fallback); !placed)
        position_error = placed.error();
    order_overlay_front(app, window);
    if (auto top = window->set_always_on_top(true); !top) top_error = top.error();
    reassert_overlay_window(app);
    set_overlay_interactive(*window, fallback);
    const auto snapshot = json_to_string_or_empty(overlay_native_snapshot(app));
    if (!position_error && !top_error) {
        log("[overlay-health] native show OK show_id=" + std::to_string(show_id) +
            " snapshot=" + snapshot);
    } else {
        log("[overlay-health] native show FAILED show_id=" + std::to_string(show_id) +
            " position_error=" + optional_text(position_error) + " show_error=None" +
            " top_error=" + optional_text(top_error) + " snapshot=" + snapshot);
    }
    // Dismissed while this ran (overlay_ready races a hide): the bubble goes
    // again, or it would stay up with no show behind it.
    if (state_->show_id.load() == 0) {
        (void)window->hide();
        return false;
    }
    return true;
}

// Puts the panel settings back, but orders front only a window that is already visible: doing so
// to a hidden one would undo a hide or reveal a prewarmed window.
void Overlay::reassert_overlay_window(shell::App& app) {
    auto window = app.get_window(kOverlayLabel);
    if (!window) return;
    apply_overlay_panel_settings(app, window);
    auto visible = window->is_visible();
    if (visible.ok() && visible.value()) order_overlay_front(app, window);
}

// One link of a chain that renews itself: each tick schedules the next, and the chain ends once
// its show is no longer the current one. Without the id check an old chain would run on beside
// that of the next show.
void Overlay::topmost_tick(shell::App& app, std::uint64_t show) {
    if (show == 0 || state_->show_id.load() != show) return;
    reassert_overlay_window(app);
    (void)after(kTopmostInterval, [this, &app, show] { topmost_tick(app, show); });
}

// Builds the window ahead of a show, so that the show need not wait for the page to load. It does
// nothing when a window exists, a show is active, or a creation or recovery is under way. A show
// that arrives meanwhile finds creating_ set and leaves the showing to the page's ready().
void Overlay::prewarm_when_idle(shell::App& app) {
    const bool exists = static_cast<bool>(app.get_window(kOverlayLabel));
    {
        util::MutexLock native(state_->native_lock);
        if (exists || state_->show_id.load() != 0 || creating_ || recovering_) return;
        creating_ = true;
    }
    const bool fallback = state_->layout() == OverlayLayout::Fallback;
    log("[overlay-health] idle prewarm begin");
    create_overlay_window(app, fallback, false);
    util::MutexLock native(state_->native_lock);
    creating_ = false;
}

Json Overlay::overlay_native_snapshot(shell::App& app) {
    Json out;
    auto window = app.get_window(kOverlayLabel);
    out["handleExists"] = static_cast<bool>(window);
    if (!window) return out;
    auto visible = window->is_visible();
    auto position = window->outer_position();
    // Built without decorations: the outer size is the inner one.
    auto size = window->inner_size();
    std::vector<shell::Monitor> monitors;
    if (auto listed = app.monitors()) monitors = std::move(listed.value());
    auto primary = app.primary_monitor();

    out["visible"] = visible ? Json(visible.value()) : Json(nullptr);
    // Edges that only touch do not count: a window at x = 1920 does not intersect a monitor that
    // spans 0..1920. An unknown position or size also gives false, so read this beside those two
    // fields, which are then null.
    bool intersects = false;
    if (position && size) {
        const double l = position.value().x, t = position.value().y;
        const double r = l + size.value().width, b = t + size.value().height;
        intersects = std::any_of(monitors.begin(), monitors.end(), [&](const shell::Monitor& m) {
            return m.position.x < r && l < m.position.x + m.size.width && m.position.y < b &&
                   t < m.position.y + m.size.height;
        });
    }
    out["intersectsAnyMonitor"] = intersects;
    out["position"] = position ? Json{{"x", round_away(position.value().x)},
                                      {"y", round_away(position.value().y)}}
                               : Json(nullptr);
    out["size"] = size ? Json{{"width", static_cast<std::uint64_t>(std::max<std::int64_t>(
                                            0, round_away(size.value().width)))},
                              {"height", static_cast<std::uint64_t>(std::max<std::int64_t>(
                                             0, round_away(size.value().height)))}}
                       : Json(nullptr);
    if (primary) {
        const auto& p = primary.value();
        out["primaryMonitor"] = Json{
            {"x", round_away(p.position.x)},
            {"y", round_away(p.position.y)},
            {"width", round_away(p.size.width)},
            {"height", round_away(p.size.height)},
            {"scaleFactor", std::isfinite(p.scale_factor) ? Json(p.scale_factor) : Json(nullptr)}};
    }
    return out;
}

Json Overlay::overlay_snapshot(shell::App& app) {
    const auto started = state_->page_load_started_ms.load();
    const auto finished = state_->page_load_finished_ms.load();
    const auto ready = state_->renderer_ready_ms.load();
    // One reading of the clock serves all three ages, so they can be compared with each other.
    const auto now = now_ms();
    Json out;
    out["window"] = overlay_native_snapshot(app);
    out["pageLoadStarted"] = started > 0;
    out["pageLoadFinished"] = finished > 0;
    out["rendererReady"] = ready > 0;
    out["pageLoadStartedAgeMs"] = age_ms(now, started);
    out["pageLoadFinishedAgeMs"] = age_ms(now, finished);
    out["rendererReadyAgeMs"] = age_ms(now, ready);
    return out;
}

void Overlay::on_page_load(shell::App& app, const std::string& webview_label,
                           const shell::PageLoadEvent& event) {
    (void)app;
    if (webview_label != kOverlayLabel) return;
    const bool started = event.kind == shell::PageLoadKind::Started;
    (started ? state_->page_load_started_ms : state_->page_load_finished_ms).store(now_ms());
    log(std::string("[overlay-health] page load ") + (started ? "started" : "finished") +
        " show_id=" + std::to_string(state_->show_id.load()) +
        " generation=" + std::to_string(state_->generation.load()) + " url=" + log_safe(event.url));
}

// Reads the frame and the mouse in one main-thread call, so that both belong to the same moment,
// and waits for the result. Without a window handle or a mouse location the default sample comes
// back, and pointer_tick goes by its ok flag.
PointerSample Overlay::cursor_over_window(shell::App& app, shell::Window& window) {
    return app.main_queue().run_sync([&]() -> PointerSample {
        QM_ASSERT_MAIN_THREAD();
        const auto handle = native_window(window);
        if (handle == 0) return {};
        const auto frame = panels_->window_frame(handle);
        const auto mouse = panels_->mouse_location();
        if (!mouse) return {};
        return PointerSample{true, frame, *mouse};
    });
}

// ---- events and dismissal -------------------------------------------------------

bool Overlay::queue_locked(shell::EventOutbox::Event out) { return outbox_.queue(std::move(out)); }

// Queues the stored state with the show id and generation added, the pair that render_ack() later
// compares with the page's report. The caller holds emit_mutex_. False means that no state object
// is stored or that the outbox declined, and the caller then sends nothing.
bool Overlay::queue_state_locked(bool probe, std::uint64_t show) {
    auto stored = state_->overlay_state();
    if (!stored || !stored->is_object()) return false;
    const std::uint64_t generation = state_->generation.load();
    shell::EventOutbox::Event out;
    out.name = "overlay-state";
    out.payload = std::move(*stored);
    out.payload["_overlayShowId"] = show;
    out.payload["_overlayGeneration"] = generation;
    out.payload["_overlayProbe"] = probe;
    out.on_failure = [this, show, generation](const std::string& error) {
        log("[overlay-health] emit FAILED show_id=" + std::to_string(show) +
            " generation=" + std::to_string(generation) + " error=" + error);
    };
    return queue_locked(std::move(out));
}

void Overlay::emit_overlay_state(shell::App& app, bool probe) {
    if (!app.get_window(kOverlayLabel)) return;
    bool send = false;
    {
        util::MutexLock order(emit_mutex_);
        send = queue_state_locked(probe, state_->show_id.load());
    }
    // Sent after the mutex is released: the order was fixed when the event was queued, and a
    // dismissal need not wait for the send.
    if (send) outbox_.send(app);
}

void Overlay::emit_overlay_state_for(shell::App& app, bool probe, std::uint64_t show,
                                     std::uint64_t epoch) {
    if (!app.get_window(kOverlayLabel)) return;
    bool send = false;
    {
        // The check and the queueing in one step: a dismissal, which takes
        // the same mutex, comes wholly before or wholly after, and the outbox
        // sends in that order.
        util::MutexLock order(emit_mutex_);
        if (state_->show_id.load() != show || state_->presentation_epoch.load() != epoch) return;
        send = queue_state_locked(probe, show);
    }
    if (send) outbox_.send(app);
}

// Ends the show at once for the page and the timers, and after kHideDelay for the native window.
// The epoch, the show id and the dismiss event change under one lock, so emit_overlay_state_for
// cannot queue a state of the old show behind the dismissal. The epoch is handed to the delayed
// hide, which must recognise a newer presentation.
void Overlay::dismiss_overlay(shell::App& app) {
    std::uint64_t epoch = 0;
    auto window = app.get_window(kOverlayLabel);
    bool send = false;
    {
        util::MutexLock order(emit_mutex_);
        epoch = ++state_->presentation_epoch;
        state_->show_id.store(0);
        state_->set_hit_regions({});
        if (window) send = queue_locked({std::nullopt, "overlay-dismiss", nullptr});
    }
    if (send) outbox_.send(app);
    if (window) set_overlay_interactive(*window, false);
    // Without the timer only the native hide is missing; the next present
    // shows the window again anyway.
    (void)after(kHideDelay, [this, &app, epoch] { hide_overlay_delayed(app, epoch); });
}

// A show id of 0 is not proof enough: a new show may have come and been dismissed within the 110
// ms. The epoch is then higher and that show's own delayed hide is still to come, so this one
// leaves.
void Overlay::hide_overlay_delayed(shell::App& app, std::uint64_t epoch) {
    if (state_->show_id.load() != 0 || state_->presentation_epoch.load() != epoch) {
        log("[overlay-health] delayed hide superseded by newer presentation");
        return;
    }
    state_->set_target_monitor(std::nullopt);
    state_->set_applied_layout(std::nullopt);
    state_->set_hit_regions({});
    const auto previous = state_->layout();
    state_->set_layout(OverlayLayout::Base);
    if (auto window = app.get_window(kOverlayLabel)) {
        if (auto hidden = window->hide(); !hidden)
            log(std::string("[overlay-diag] hide FAILED prev_layout=") + layout_name(previous) +
                " hide_err=" + hidden.error());
    }
}

// ---- pointer watch ------------------------------------------------------------

void Overlay::pointer_tick(shell::App& app, std::uint64_t show) {
    // Lets the window take clicks only while the pointer is over a region the page named;
    // elsewhere they go to what lies below. The pointer is polled, because a window that ignores
    // cursor events gets none to react to.
    if (show == 0 || state_->show_id.load() != show) return;
    auto again = [&] {
        (void)after(kPointerInterval, [this, &app, show] { pointer_tick(app, show); });
    };
    auto window = app.get_window(kOverlayLabel);
    // Fallback is interactive throughout, so there is nothing to switch, but the chain goes on:
    // the layout may change back, or the window appear, during the same show.
    if (!window || state_->layout() == OverlayLayout::Fallback) return again();
    const auto regions = state_->hit_regions();
    bool inside = false;
    if (!regions.empty()) {
        const auto sample = cursor_over_window(app, *window);
        inside = sample.ok && pointer_inside(regions, sample.frame, sample.mouse);
    }
    const auto applied = state_->pointer_interactive();
    // Only a change is passed on, so a resting pointer costs no window call every 30 ms. An unset
    // flag counts as a change.
    if (!applied || *applied != inside) set_overlay_interactive(*window, inside);
    again();
}

// ---- the commands ---------------------------------------------------------------

void Overlay::set_overlay_bubble_position(const Json& data) {
    // An absent or unknown position keeps the previous one, but the layout is set on every call:
    // anything other than the state "fallback" goes back to Base.
    if (data.is_object()) {
        auto it = data.find("bubblePosition");
        if (it != data.end() && it->is_string()) {
            if (auto p = parse_bubble_position(it->get<std::string>()))
                state_->set_bubble_position(*p);
        }
    }
    bool fallback = false;
    if (data.is_object()) {
        auto it = data.find("state");
        fallback = it != data.end() && it->is_string() && it->get<std::string>() == "fallback";
    }
    state_->set_layout(fallback ? OverlayLayout::Fallback : OverlayLayout::Base);
}

// Starts a new show. Raising the epoch voids a hide still waiting from the last dismissal, and the
// old regions are dropped so that they cannot make the new bubble clickable. When the window is
// not there yet, show_overlay_native answers false and the page's ready() sends the state instead.
// The watchdog and the topmost chain start either way.
void Overlay::present(shell::App& app, Json data) {
    auto& s = *state_;
    s.overlay_active.store(true);
    s.last_overlay_activity_ms.store(now_ms());
    note_listening_state(app, data);
    ++s.presentation_epoch;
    s.set_hit_regions({});
    set_overlay_bubble_position(data);

    std::optional<TargetMonitor> target;
    if (auto pointer = app.cursor_position()) {
        if (auto monitors = app.monitors())
            target = choose_target_monitor(pointer.value(), monitors.value());
    }
    // Stored even when empty, so a failed lookup does not leave the bubble on the monitor of an
    // earlier show.
    s.set_target_monitor(target);
    if (target)
        log("[overlay-position] target_monitor source=" + target->source + " work=(" +
            std::to_string(target->left) + "," + std::to_string(target->top) + "," +
            std::to_string(target->right) + "," + std::to_string(target->bottom) + ")");

    // Stored before the show id is published, so a ready() that sees the new id also finds its
    // state.
    s.set_overlay_state(data);
    // Counts on from the last id given out, not from show_id, which a dismissal sets to 0: ids
    // would repeat, and timers of an old show would take the new one for theirs.
    const auto show = ++s.last_show_id;
    // The acknowledgement of the old show is cleared before the new id
    // appears, so an early acknowledgement of the new show is never wiped.
    s.generation.store(0);
    s.acked_show_id.store(0);
    s.acked_generation.store(0);
    s.acked_at_ms.store(0);
    s.presented_at_ms.store(now_ms());
    s.show_id.store(show);
    const auto epoch = s.presentation_epoch.load();

    std::optional<bool> visible_before;
    if (auto window = app.get_window(kOverlayLabel)) {
        if (auto v = window->is_visible()) visible_before = v.value();
    }
    log("[overlay-health] present show_id=" + std::to_string(show) +
        " state=" + state_text(s.overlay_state()) +
        " generation=0 uptimeSec=" + std::to_string(s.uptime_seconds()) +
        " gdi=0 user=0 overlayVisible=" + optional_bool(visible_before));

    if (show_overlay_native(app, show)) emit_overlay_state_for(app, true, show, epoch);

    start_overlay_watchdog(app, show);
    // The topmost re-assert: once now, then every 100 ms while the show lasts.
    reassert_overlay_window(app);
    (void)after(kTopmostInterval, [this, &app, show] { topmost_tick(app, show); });
}

void Overlay::update(shell::App& app, Json data) {
    // The show this update belongs to: it is emitted only while that show lasts.
    const auto show = state_->show_id.load();
    const auto epoch = state_->presentation_epoch.load();
    state_->last_overlay_activity_ms.store(now_ms());
    note_listening_state(app, data);
    apply_overlay_state_for(app, std::move(data), show, epoch);
}

void Overlay::apply_overlay_state(shell::App& app, Json data) {
    set_overlay_bubble_position(data);
    state_->set_overlay_state(std::move(data));
    auto window = app.get_window(kOverlayLabel);
    if (!window) return;
    const AppliedLayout wanted{state_->layout(), state_->bubble_position()};
    if (state_->applied_layout() != wanted) {
        const bool fallback = wanted.first == OverlayLayout::Fallback;
        (void)position_overlay_window(app, *window, fallback);
        set_overlay_interactive(*window, fallback);
        if (fallback) order_overlay_front(app, window);
    }
    emit_overlay_state(app, false);
}

void Overlay::apply_overlay_state_for(shell::App& app, Json data, std::uint64_t show,
                                      std::uint64_t epoch) {
    // Stored before the checks, so while the window is still being built the newest state is the
    // one ready() sends once the page has loaded.
    set_overlay_bubble_position(data);
    state_->set_overlay_state(std::move(data));
    auto window = app.get_window(kOverlayLabel);
    if (!window) return;
    if (show == 0 || state_->show_id.load() != show) return;  // a dismissed show shows nothing
    // The window is moved only when the wanted pair differs from the one last applied, so an
    // update that changes just the content leaves it in place.
    const AppliedLayout wanted{state_->layout(), state_->bubble_position()};
    if (state_->applied_layout() != wanted) {
        const bool fallback = wanted.first == OverlayLayout::Fallback;
        (void)position_overlay_window(app, *window, fallback);
        set_overlay_interactive(*window, fallback);
        if (fallback) order_overlay_front(app, window);
    }
    emit_overlay_state_for(app, false, show, epoch);
}

void Overlay::hide(shell::App& app) {
    state_->listening_refreshed_ms.store(0);
    dismiss_overlay(app);
    // The dismissal only schedules the native hide, so this turns false while the window may still
    // be on screen.
    state_->overlay_active.store(false);
    state_->last_overlay_activity_ms.store(now_ms());
}

// The page calls this once it can take events. With a show waiting, the window is shown and the
// state sent here, since present() could not do so while the window was being made. Without one,
// as after a prewarm or a dismissal during loading, the window is hidden.
util::Status Overlay::ready(shell::App& app, const std::string& calling_window) {
    if (calling_window != kOverlayLabel) return util::make_error("overlay only");
    state_->renderer_ready_ms.store(now_ms());
    const auto show = state_->show_id.load();
    const auto epoch = state_->presentation_epoch.load();
    if (show == 0) {
        if (auto window = app.get_window(kOverlayLabel)) (void)window->hide();
        return {};
    }
    log("[overlay-health] renderer ready show_id=" + std::to_string(show) +
        " generation=" + std::to_string(state_->generation.load()) +
        " diagnostic=" + json_to_string_or_empty(overlay_snapshot(app)));
    // native_lock is only ever held to decide, so the main thread may show
    // the window itself.
    if (show_overlay_native(app, show)) emit_overlay_state_for(app, true, show, epoch);
    return {};
}

// Records the page's word that it drew the current show. Both the show id and the generation must
// match, since a report may arrive after a newer show has begun. Stale and unhealthy reports are
// logged and answered with success, but leave the acknowledged fields as they were.
util::Status Overlay::render_ack(shell::App& app, const std::string& calling_window,
                                 const Json& data) {
    (void)app;
    if (calling_window != kOverlayLabel) return util::make_error("overlay only");
    const auto ack = read_render_ack(data);
    const auto current = state_->show_id.load();
    const auto generation = state_->generation.load();
    if (ack.show_id != current || ack.generation != generation) {
        log("[overlay-health] stale ack show_id=" + std::to_string(ack.show_id) + " generation=" +
            std::to_string(ack.generation) + " active_show_id=" + std::to_string(current) +
            " active_generation=" + std::to_string(generation));
        return {};
    }
    if (!ack.healthy) {
        log("[overlay-health] unhealthy render ack show_id=" + std::to_string(ack.show_id) +
            " generation=" + std::to_string(ack.generation) +
            " detail=" + json_to_string_or_empty(render_ack_known_keys(data)));
        return {};
    }
    const auto now = now_ms();
    // The show id is stored last, so a reader that sees it finds the time and generation already
    // in place.
    state_->acked_at_ms.store(now);
    state_->acked_generation.store(ack.generation);
    state_->acked_show_id.store(ack.show_id);
    log("[overlay-health] render ack OK show_id=" + std::to_string(ack.show_id) +
        " generation=" + std::to_string(ack.generation) +
        " latency_ms=" + std::to_string(latency(now, state_->presented_at_ms.load())) + " state=" +
        log_safe(ack.overlay_state) + " content=" + shortest_number(ack.content_width) + "x" +
        shortest_number(ack.content_height) + " visibility=" + log_safe(ack.document_visibility));
    return {};
}

// Replaces the whole list of regions and starts the pointer watch with the first non-empty list of
// a show. An empty list does not end the watch: its ticks go on and count the pointer as outside.
util::Status Overlay::hit_regions(shell::App& app, const std::string& calling_window,
                                  std::vector<HitRegion> regions) {
    if (calling_window != kOverlayLabel) return util::make_error("overlay only");
    if (!valid_hit_regions(regions)) return util::make_error("invalid hit regions");
    const auto show = state_->show_id.load();
    const bool any = !regions.empty();
    state_->set_hit_regions(std::move(regions));
    // The exchange marks this show as watched and tells in the same step whether it already was,
    // so two reports of one show start a single chain.
    if (any && show != 0 && state_->pointer_watch_show_id.exchange(show) != show) {
        const bool started =
            after(kPointerInterval, [this, &app, show] { pointer_tick(app, show); });
        if (!started) {
            log("[overlay-health] pointer watch could not start show_id=" + std::to_string(show));
            // Cleared so that the page's next report tries again instead of taking the watch as
            // running.
            state_->pointer_watch_show_id.store(0);
        }
    }
    return {};
}

}  // namespace quillmorne::window
