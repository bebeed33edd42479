#include "window/overlay.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <system_error>

#include "logging/log.h"
#include "macos/system_services.h"
#include "util/thread_name.h"

namespace quillmorne::window {
namespace {

using util::Json;
using namespace std::chrono_literals;

constexpr auto kWatchdogFirst = 1200ms;
constexpr auto kWatchdogSecond = 700ms;
constexpr auto kRecoveryReport = 2000ms;
constexpr auto kDestroyPoll = 25ms;
constexpr int kDestroyPolls = 20;
constexpr auto kTopmostInterval = 100ms;
constexpr auto kPointerInterval = 30ms;
constexpr auto kHideDelay = 110ms;
constexpr auto kListeningCheck = 1000ms;
constexpr std::int64_t kListeningStaleMs = 15'000;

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

bool is_listening(const Json& data) {
    if (!data.is_object()) return false;
    auto it = data.find("state");
    return it != data.end() && it->is_string() && it->get<std::string>() == "listening";
}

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
    w = std::max(160.0, std::min(w, mw - 40));
    h = std::max(56.0, std::min(h, mh - 40));
    auto [x, y] = place_overlay_box(0, 0, mw, mh, position, w, h, 8);
    return {std::round(x), std::round(y), w, h};
}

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
    const std::int64_t m = std::max<std::int64_t>(1, round_away(8 * s));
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
    return PhysicalPlacement{saturate_i32(std::floor(x)), saturate_i32(std::floor(y)),
                             static_cast<double>(W), static_cast<double>(H)};
}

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

bool valid_hit_regions(const std::vector<HitRegion>& regions) {
    if (regions.size() > kMaxHitRegions) return false;
    return std::all_of(regions.begin(), regions.end(), [](const HitRegion& r) {
        return std::isfinite(r.x) && std::isfinite(r.y) && std::isfinite(r.width) &&
               std::isfinite(r.height) && r.width > 0 && r.height > 0;
    });
}

bool pointer_inside(const std::vector<HitRegion>& regions, const platform::Rect& frame,
                    platform::Point mouse) {
    const double px = mouse.x - frame.x;
    const double py = (frame.y + frame.height) - mouse.y;
    return std::any_of(regions.begin(), regions.end(), [&](const HitRegion& r) {
        return r.x <= px && px < r.x + r.width && r.y <= py && py < r.y + r.height;
    });
}

std::string classify_overlay_failure(const Json& snapshot, std::int64_t started_ms,
                                     std::int64_t finished_ms, std::int64_t ready_ms) {
    auto is_true = [&](const char* key) {
        auto it = snapshot.find(key);
        return it != snapshot.end() && it->is_boolean() && it->get<bool>();
    };
    auto known = [&](const char* key) {
        auto it = snapshot.find(key);
        return it != snapshot.end() && !it->is_null();
    };
    if (!snapshot.is_object() || !is_true("handleExists")) return "handle_missing";
    if (!known("position") || !known("size")) return "native_create_failed";
    if (started_ms <= 0) return "page_load_not_started";
    if (finished_ms <= 0) return "page_load_incomplete";
    if (ready_ms <= 0) return "renderer_not_ready";
    if (is_true("visible") && is_true("intersectsAnyMonitor")) return "render_ack_missing";
    return "visibility_or_position";
}

// ---- owned threads ------------------------------------------------------------

bool Overlay::Threads::spawn(std::string name, std::function<void(std::stop_token)> body) {
    std::lock_guard lock(mutex_);
    if (stopped_) return false;
    // Finished threads are joined here, so the list stays short over a long run.
    for (auto it = entries_.begin(); it != entries_.end();) {
        if (it->done->load()) {
            it->thread.join();
            it = entries_.erase(it);
        } else {
            ++it;
        }
    }
    auto done = std::make_shared<std::atomic<bool>>(false);
    try {
        std::jthread thread(
            [name = std::move(name), body = std::move(body), done](std::stop_token stop) {
                util::set_current_thread_name(name);
                body(stop);
                done->store(true);
            });
        entries_.push_back({std::move(thread), std::move(done)});
    } catch (const std::system_error&) {
        return false;
    }
    return true;
}

void Overlay::Threads::stop() {
    std::list<Entry> entries;
    {
        std::lock_guard lock(mutex_);
        stopped_ = true;
        entries.swap(entries_);
    }
    for (auto& e : entries) e.thread.request_stop();
    // The jthreads join as the list goes.
}

std::size_t Overlay::Threads::live() const {
    std::lock_guard lock(mutex_);
    return static_cast<std::size_t>(std::count_if(entries_.begin(), entries_.end(),
                                                  [](const Entry& e) { return !e.done->load(); }));
}

// ---- the Overlay --------------------------------------------------------------

Overlay::Overlay(std::shared_ptr<WindowState> state, std::shared_ptr<platform::Clock> clock,
                 std::shared_ptr<platform::Panels> panels, OverlayHooks hooks)
    : state_(std::move(state)),
      clock_(std::move(clock)),
      panels_(std::move(panels)),
      hooks_(std::move(hooks)) {}

Overlay::~Overlay() { stop(); }

void Overlay::stop() { threads_.stop(); }

std::size_t Overlay::live_threads() const { return threads_.live(); }

void Overlay::log(std::string_view line) {
    if (hooks_.log)
        hooks_.log(line);
    else
        logging::append_log_line(line);
}

std::int64_t Overlay::now_ms() { return clock_->unix_ms(); }

bool Overlay::sleep(std::chrono::milliseconds d, std::stop_token stop) {
    return clock_->sleep_for(d, stop);
}

platform::NativeWindow Overlay::native_window(shell::Window& window) {
    platform::NativeWindow handle = 0;
    const std::string label = window.label();
    (void)window.with_webview(
        [&](void*) { handle = panels_->native_window(label); });
    return handle;
}

// ---- native window ------------------------------------------------------------

void Overlay::make_overlay_panel(shell::App& app, const std::shared_ptr<shell::Window>& window) {
    std::optional<platform::ObjcClass> cls;
    if (hooks_.bubble_panel_class) {
        cls = hooks_.bubble_panel_class(app);
    } else if (auto services = app.try_state<macos::SystemServices>()) {
        cls = services->late_bound().bubble_panel_class();
    }
    (void)app.main_queue().post([this, window, cls] {
        const auto handle = native_window(*window);
        if (handle == 0) return;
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
        const auto handle = native_window(*window);
        if (handle == 0) return;
        using Setting = platform::WindowSetting;
        panels_->set_window_setting(handle, Setting::Level, kBubbleLevel);
        panels_->set_window_setting(handle, Setting::CollectionBehavior,
                                    static_cast<std::int64_t>(kBubbleCollectionBehavior));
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
        (void)window->show();
        const auto handle = native_window(*window);
        if (handle != 0) panels_->order_window_front_regardless(handle);
    });
}

void Overlay::set_overlay_interactive(shell::Window& window, bool interactive) {
    if (window.set_ignore_cursor_events(!interactive)) state_->set_pointer_interactive(interactive);
}

util::Status Overlay::position_overlay_window(shell::App& app, shell::Window& window,
                                              bool fallback) {
    const auto layout = fallback ? OverlayLayout::Fallback : OverlayLayout::Base;
    const auto position = state_->bubble_position();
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

void Overlay::create_overlay_window(shell::App& app, bool fallback, bool show) {
    auto& s = *state_;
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

bool Overlay::show_overlay_native(shell::App& app, std::uint64_t show_id) {
    std::lock_guard native(state_->native_lock);
    // The lock may have been held by a recovery for a while: a show that was
    // hidden or replaced meanwhile is not shown, for no delayed hide would
    // follow to take the bubble away again.
    if (state_->show_id.load() != show_id) return false;
    const bool fallback = state_->layout() == OverlayLayout::Fallback;
    auto window = app.get_window(kOverlayLabel);
    if (!window) {
        log("[overlay-health] handle missing show_id=" + std::to_string(show_id) +
            " \xE2\x80\x94 creating");
        create_overlay_window(app, fallback, true);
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
    return true;
}

void Overlay::reassert_overlay_window(shell::App& app) {
    auto window = app.get_window(kOverlayLabel);
    if (!window) return;
    apply_overlay_panel_settings(app, window);
    auto visible = window->is_visible();
    if (visible.ok() && visible.value()) order_overlay_front(app, window);
}

void Overlay::keep_overlay_topmost(shell::App& app, std::uint64_t show, std::stop_token stop) {
    reassert_overlay_window(app);
    while (sleep(kTopmostInterval, stop)) {
        if (show == 0 || state_->show_id.load() != show) return;
        reassert_overlay_window(app);
    }
}

void Overlay::prewarm_when_idle(shell::App& app) {
    std::lock_guard native(state_->native_lock);
    if (state_->show_id.load() != 0 || app.get_window(kOverlayLabel)) return;
    const bool fallback = state_->layout() == OverlayLayout::Fallback;
    log("[overlay-health] idle prewarm begin");
    create_overlay_window(app, fallback, false);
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

std::string Overlay::classify(shell::App& app) {
    return classify_overlay_failure(
        overlay_native_snapshot(app), state_->page_load_started_ms.load(),
        state_->page_load_finished_ms.load(), state_->renderer_ready_ms.load());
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

PointerSample Overlay::cursor_over_window(shell::App& app, shell::Window& window) {
    return app.main_queue().run_sync([&]() -> PointerSample {
        const auto handle = native_window(window);
        if (handle == 0) return {};
        const auto frame = panels_->window_frame(handle);
        const auto mouse = panels_->mouse_location();
        if (!mouse) return {};
        return PointerSample{true, frame, *mouse};
    });
}

// ---- events and dismissal -------------------------------------------------------

void Overlay::emit_overlay_state(shell::App& app, bool probe) {
    if (!app.get_window(kOverlayLabel)) return;
    auto stored = state_->overlay_state();
    if (!stored || !stored->is_object()) return;
    Json payload = std::move(*stored);
    payload["_overlayShowId"] = state_->show_id.load();
    payload["_overlayGeneration"] = state_->generation.load();
    payload["_overlayProbe"] = probe;
    if (auto sent = app.emit("overlay-state", payload); !sent)
        log("[overlay-health] emit FAILED show_id=" + std::to_string(state_->show_id.load()) +
            " generation=" + std::to_string(state_->generation.load()) + " error=" + sent.error());
}

void Overlay::dismiss_overlay(shell::App& app) {
    const auto epoch = ++state_->presentation_epoch;
    state_->show_id.store(0);
    state_->set_hit_regions({});
    if (auto window = app.get_window(kOverlayLabel)) {
        set_overlay_interactive(*window, false);
        (void)app.emit("overlay-dismiss", nullptr);
    }
    // Without the thread only the native hide is missing; the next present
    // shows the window again anyway.
    (void)threads_.spawn("overlay-hide", [this, &app, epoch](std::stop_token stop) {
        hide_overlay_delayed(app, epoch, stop);
    });
}

void Overlay::hide_overlay_delayed(shell::App& app, std::uint64_t epoch, std::stop_token stop) {
    if (!sleep(kHideDelay, stop)) return;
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

// ---- watchdog and listening watch -------------------------------------------------

bool Overlay::pending(std::uint64_t show, std::uint64_t generation) const {
    return state_->show_id.load() == show && state_->generation.load() == generation &&
           !(state_->acked_show_id.load() == show && state_->acked_generation.load() == generation);
}

void Overlay::run_overlay_watchdog(shell::App& app, std::uint64_t show, std::stop_token stop) {
    const std::string id = std::to_string(show);
    if (!sleep(kWatchdogFirst, stop) || !pending(show, 0)) return;
    log("[overlay-health] ack timeout phase=1 show_id=" + id + " failure_class=" + classify(app) +
        " diagnostic=" + json_to_string_or_empty(overlay_snapshot(app)));
    emit_overlay_state(app, true);
    if (!sleep(kWatchdogSecond, stop) || !pending(show, 0)) return;
    log("[overlay-health] ack timeout phase=2 show_id=" + id + " failure_class=" + classify(app) +
        " \xE2\x80\x94 confirmed unhealthy diagnostic=" +
        json_to_string_or_empty(overlay_snapshot(app)));
    {
        std::lock_guard native(state_->native_lock);
        if (state_->show_id.load() == show && state_->generation.load() == 0) {
            state_->generation.store(1);
            state_->acked_show_id.store(0);
            state_->acked_generation.store(0);
            log("[overlay-health] recovery begin show_id=" + id + " failure_class=" +
                classify(app) + " diagnostic=" + json_to_string_or_empty(overlay_snapshot(app)));
            if (auto window = app.get_window(kOverlayLabel)) {
                if (auto destroyed = window->destroy(); !destroyed)
                    log("[overlay-health] destroy FAILED show_id=" + id +
                        " error=" + destroyed.error());
            }
            for (int i = 0; i < kDestroyPolls && app.get_window(kOverlayLabel); ++i) {
                if (!sleep(kDestroyPoll, stop)) return;
            }
            if (!app.get_window(kOverlayLabel)) {
                create_overlay_window(app, state_->layout() == OverlayLayout::Fallback, true);
            } else {
                log("[overlay-health] recovery FAILED show_id=" + id +
                    " reason=stale_handle diagnostic=" +
                    json_to_string_or_empty(overlay_snapshot(app)));
            }
        }
    }
    if (!sleep(kRecoveryReport, stop)) return;
    if (state_->show_id.load() != show || state_->generation.load() != 1) return;
    if (state_->acked_show_id.load() == show && state_->acked_generation.load() == 1) {
        log("[overlay-health] recovery OK show_id=" + id + " latency_ms=" +
            std::to_string(latency(state_->acked_at_ms.load(), state_->presented_at_ms.load())) +
            " diagnostic=" + json_to_string_or_empty(overlay_snapshot(app)));
    } else {
        log("[overlay-health] recovery FAILED show_id=" + id +
            " reason=no_render_ack failure_class=" + classify(app) +
            " diagnostic=" + json_to_string_or_empty(overlay_snapshot(app)));
    }
}

void Overlay::note_listening_state(shell::App& app, const Json& data) {
    if (!is_listening(data)) {
        state_->listening_refreshed_ms.store(0);
        return;
    }
    state_->listening_refreshed_ms.store(std::max<std::int64_t>(0, now_ms()));
    if (state_->listening_watch_started.exchange(true)) return;
    const bool started = threads_.spawn("listening-watch", [this, &app](std::stop_token stop) {
        watch_listening_bubble(app, stop);
    });
    if (!started) state_->listening_watch_started.store(false);
}

void Overlay::watch_listening_bubble(shell::App& app, std::stop_token stop) {
    while (sleep(kListeningCheck, stop)) {
        auto stored = state_->listening_refreshed_ms.load();
        const auto now = now_ms();
        if (now < 0) continue;  // a clock before 1970 cannot judge
        if (stored == 0 || std::max<std::int64_t>(0, now - stored) <= kListeningStaleMs) continue;
        // A refresh that came in since the read keeps the bubble.
        if (!state_->listening_refreshed_ms.compare_exchange_strong(stored, 0)) continue;
        log("[overlay-health] listening bubble not refreshed; closing it and restoring the output");
        dismiss_overlay(app);
        state_->overlay_active.store(false);
        state_->last_overlay_activity_ms.store(now_ms());
        if (hooks_.restore_output_and_media) {
            hooks_.restore_output_and_media(app);
        } else if (auto services = app.try_state<macos::SystemServices>()) {
            (void)services->output_mute().restore_output_and_media();
        }
    }
}

// ---- pointer watch ------------------------------------------------------------

void Overlay::watch_overlay_pointer(shell::App& app, std::uint64_t show, std::stop_token stop) {
    while (sleep(kPointerInterval, stop)) {
        if (show == 0 || state_->show_id.load() != show) return;
        auto window = app.get_window(kOverlayLabel);
        if (!window) continue;
        if (state_->layout() == OverlayLayout::Fallback) continue;
        const auto regions = state_->hit_regions();
        bool inside = false;
        if (!regions.empty()) {
            const auto sample = cursor_over_window(app, *window);
            inside = sample.ok && pointer_inside(regions, sample.frame, sample.mouse);
        }
        const auto applied = state_->pointer_interactive();
        if (!applied || *applied != inside) set_overlay_interactive(*window, inside);
    }
}

// ---- the commands ---------------------------------------------------------------

void Overlay::set_overlay_bubble_position(const Json& data) {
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
    s.set_target_monitor(target);
    if (target)
        log("[overlay-position] target_monitor source=" + target->source + " work=(" +
            std::to_string(target->left) + "," + std::to_string(target->top) + "," +
            std::to_string(target->right) + "," + std::to_string(target->bottom) + ")");

    s.set_overlay_state(data);
    const auto show = ++s.last_show_id;
    // The acknowledgement of the old show is cleared before the new id
    // appears, so an early acknowledgement of the new show is never wiped.
    s.generation.store(0);
    s.acked_show_id.store(0);
    s.acked_generation.store(0);
    s.acked_at_ms.store(0);
    s.presented_at_ms.store(now_ms());
    s.show_id.store(show);

    std::optional<bool> visible_before;
    if (auto window = app.get_window(kOverlayLabel)) {
        if (auto v = window->is_visible()) visible_before = v.value();
    }
    log("[overlay-health] present show_id=" + std::to_string(show) +
        " state=" + state_text(s.overlay_state()) +
        " generation=0 uptimeSec=" + std::to_string(s.uptime_seconds()) +
        " gdi=0 user=0 overlayVisible=" + optional_bool(visible_before));

    if (show_overlay_native(app, show)) emit_overlay_state(app, true);

    (void)threads_.spawn(
        "overlay-watchdog-" + std::to_string(show),
        [this, &app, show](std::stop_token stop) { run_overlay_watchdog(app, show, stop); });
    (void)threads_.spawn(
        "overlay-topmost-" + std::to_string(show),
        [this, &app, show](std::stop_token stop) { keep_overlay_topmost(app, show, stop); });
}

void Overlay::update(shell::App& app, Json data) {
    state_->last_overlay_activity_ms.store(now_ms());
    note_listening_state(app, data);
    apply_overlay_state(app, std::move(data));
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

void Overlay::hide(shell::App& app) {
    state_->listening_refreshed_ms.store(0);
    dismiss_overlay(app);
    state_->overlay_active.store(false);
    state_->last_overlay_activity_ms.store(now_ms());
}

util::Status Overlay::ready(shell::App& app, const std::string& calling_window) {
    if (calling_window != kOverlayLabel) return util::make_error("overlay only");
    state_->renderer_ready_ms.store(now_ms());
    const auto show = state_->show_id.load();
    if (show == 0) {
        if (auto window = app.get_window(kOverlayLabel)) (void)window->hide();
        return {};
    }
    log("[overlay-health] renderer ready show_id=" + std::to_string(show) +
        " generation=" + std::to_string(state_->generation.load()) +
        " diagnostic=" + json_to_string_or_empty(overlay_snapshot(app)));
    // The native show takes native_lock, which a recovery may hold while it
    // waits for the main thread (where this command runs): it goes to a
    // thread of its own, and only while its show is still current.
    (void)threads_.spawn("overlay-ready", [this, &app, show](std::stop_token) {
        if (state_->show_id.load() != show) return;
        if (show_overlay_native(app, show)) emit_overlay_state(app, true);
    });
    return {};
}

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

util::Status Overlay::hit_regions(shell::App& app, const std::string& calling_window,
                                  std::vector<HitRegion> regions) {
    if (calling_window != kOverlayLabel) return util::make_error("overlay only");
    if (!valid_hit_regions(regions)) return util::make_error("invalid hit regions");
    const auto show = state_->show_id.load();
    const bool any = !regions.empty();
    state_->set_hit_regions(std::move(regions));
    if (any && show != 0 && state_->pointer_watch_show_id.exchange(show) != show) {
        const bool started = threads_.spawn(
            "overlay-pointer-" + std::to_string(show),
            [this, &app, show](std::stop_token stop) { watch_overlay_pointer(app, show, stop); });
        if (!started) {
            log("[overlay-health] pointer watch could not start show_id=" + std::to_string(show));
            state_->pointer_watch_show_id.store(0);
        }
    }
    return {};
}

}  // namespace quillmorne::window
