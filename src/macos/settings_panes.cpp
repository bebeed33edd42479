#include "macos/settings_panes.h"

#include <algorithm>
#include <chrono>
#include <thread>

#include "macos/app_bundle.h"
#include "macos/main_thread.h"
#include "platform/ports.h"
#include "runtime/runtime.h"
#include "util/text.h"
#include "util/thread_name.h"

namespace quillmorne::macos {

using namespace std::chrono_literals;

namespace {

constexpr double kPanelWidth = 560;
constexpr double kPanelHeight = 144;
constexpr std::uint64_t kSecond = 1'000'000'000ULL;

struct GuideSlot {
    std::uint64_t generation = 0;
    platform::PanelHandle panel = 0;
};
// Main thread only.
std::optional<GuideSlot>& guide_slot() {
    static std::optional<GuideSlot> slot;
    return slot;
}

void drop_slot_panel() {
    auto& slot = guide_slot();
    if (!slot) return;
    auto& panels = *platform::ports().panels;
    panels.order_out(slot->panel);
    panels.release(slot->panel);
    slot.reset();
}

bool contains(const platform::Rect& r, double x, double y) {
    return x >= r.x && x < r.x + r.width && y >= r.y && y < r.y + r.height;
}

}  // namespace

std::atomic<std::uint64_t>& guide_generation() {
    static std::atomic<std::uint64_t> generation{0};
    return generation;
}

util::Result<std::optional<SettingsGuide>> decode_settings_guide(const util::Json& value) {
    if (value.is_null()) return std::optional<SettingsGuide>{};
    const util::Json* title = nullptr;
    const util::Json* detail = nullptr;
    if (value.is_object()) {
        auto t = value.find("title");
        auto d = value.find("detail");
        if (t == value.end()) return util::make_error("missing field `title`");
        if (d == value.end()) return util::make_error("missing field `detail`");
        title = &*t;
        detail = &*d;
    } else if (value.is_array()) {
        if (value.size() != 2)
            return util::make_error("invalid length " + std::to_string(value.size()) +
                                    ", expected 2 fields");
        title = &value[0];
        detail = &value[1];
    } else {
        return util::make_error("invalid type, expected struct SettingsGuide");
    }
    if (!title->is_string()) return util::make_error("invalid type for `title`, expected a string");
    if (!detail->is_string())
        return util::make_error("invalid type for `detail`, expected a string");
    return std::optional<SettingsGuide>(
        SettingsGuide{title->get<std::string>(), detail->get<std::string>()});
}

std::optional<std::string> settings_pane_address(const std::string& pane,
                                                 std::int64_t major_version) {
    const std::string privacy =
        major_version >= 26
            ? "x-apple.systempreferences:com.apple.settings.PrivacySecurity.extension"
            : "x-apple.systempreferences:com.apple.preference.security";
    if (pane == "keyboard")
        return "x-apple.systempreferences:com.apple.Keyboard-Settings.extension";
    if (pane == "login_items")
        return "x-apple.systempreferences:com.apple.LoginItems-Settings.extension";
    if (pane == "microphone") return privacy + "?Privacy_Microphone";
    if (pane == "accessibility") return privacy + "?Privacy_Accessibility";
    if (pane == "screen_capture") return privacy + "?Privacy_ScreenCapture";
    if (pane == "input_monitoring") return privacy + "?Privacy_ListenEvent";
    return std::nullopt;
}

util::Status open_settings_pane(const std::string& pane) {
    auto address = settings_pane_address(pane, platform::ports().machine_info->os_version().major);
    if (!address) return util::make_error("unknown settings pane: " + pane);
    return platform::ports().process->spawn_detached({"/usr/bin/open", *address});
}

std::optional<std::string> main_bundle_app_path() {
    auto bundle = current_app_bundle_path();
    if (!bundle) return std::nullopt;
    std::string text = bundle->string();
    if (!util::is_valid_utf8(text) || text.size() < 4 ||
        text.compare(text.size() - 4, 4, ".app") != 0)
        return std::nullopt;
    return text;
}

util::Status open_system_settings(const std::string& pane,
                                  const std::optional<SettingsGuide>& guide) {
    if (auto opened = open_settings_pane(pane); !opened) return opened;
    if (!guide || pane != "accessibility") return {};
    if (platform::ports().accessibility->is_process_trusted()) return {};
    if (!main_bundle_app_path()) return {};
    const std::uint64_t generation = guide_generation().fetch_add(1) + 1;
    on_main([title = guide->title, detail = guide->detail, generation] {
        show_permission_guide(title, detail, generation);
    });
    try {
        std::thread([generation] {
            util::set_current_thread_name("quillmorne-permission-guide");
            track_settings_window(generation);
        }).detach();
    } catch (const std::system_error&) {
        // The pane is open either way; the guide just stays unplaced.
    }
    return {};
}

util::Status open_macos_accessibility_settings() { return open_settings_pane("accessibility"); }

void close_settings_guide() {
    guide_generation().fetch_add(1);
    on_main([] { hide_permission_guide(std::nullopt); });
}

platform::GuidePanelLayout guide_panel_spec(const std::string& bundle_path,
                                            const std::string& title, const std::string& detail) {
    platform::GuidePanelLayout layout;
    layout.width = kPanelWidth;
    layout.height = kPanelHeight;
    layout.style_mask = 128;
    layout.buffered = true;
    layout.deferred = false;
    layout.material = 6;
    layout.effect_state = 1;
    layout.blending_mode = 0;
    layout.corner_radius = 16;
    layout.icon_frame = {28, 40, 64, 64};
    layout.bundle_path = bundle_path;
    layout.icon_tooltip = "quillmorne";
    layout.title = {{116, 78, 416, 22}, title, 15, true, "labelColor", false};
    layout.detail = {{116, 28, 416, 46}, detail, 12.5, false, "secondaryLabelColor", false};
    layout.released_when_closed = false;
    layout.floating_panel = true;
    layout.becomes_key_only_if_needed = true;
    layout.hides_on_deactivate = false;
    layout.level = 3;
    layout.collection_behavior = 321;
    layout.opaque = false;
    layout.has_shadow = true;
    layout.movable_by_background = false;
    return layout;
}

void show_permission_guide(const std::string& title, const std::string& detail,
                           std::uint64_t generation) {
    if (!util::is_main_thread()) return;
    drop_slot_panel();
    auto path = main_bundle_app_path();
    if (!path) return;
    auto panel =
        platform::ports().panels->create_guide_panel(guide_panel_spec(*path, title, detail));
    if (!panel) return;
    guide_slot() = GuideSlot{generation, panel};
}

std::optional<std::pair<double, double>> guide_origin_for(
    const platform::Rect& window, const std::vector<platform::Screen>& screens) {
    if (screens.empty()) return std::nullopt;
    const double h = screens.front().frame.height;
    const double cx = window.x + window.width / 2;
    const double cy = h - (window.y + window.height / 2);
    const platform::Screen* screen = &screens.front();
    for (const auto& s : screens) {
        if (contains(s.frame, cx, cy)) {
            screen = &s;
            break;
        }
    }
    const auto& v = screen->visible_frame;
    double y = h - (window.y + window.height) - 12 - kPanelHeight;
    if (y < v.y) y = h - (window.y + window.height) + 12;
    double x = window.x + (window.width - kPanelWidth) / 2;
    x = std::clamp(x, v.x, std::max(v.x, v.x + v.width - kPanelWidth));
    y = std::clamp(y, v.y, std::max(v.y, v.y + v.height - kPanelHeight));
    return std::make_pair(x, y);
}

void place_permission_guide(const GuidePlacement& request) {
    if (!util::is_main_thread()) return;
    auto& slot = guide_slot();
    if (!slot) return;
    auto& panels = *platform::ports().panels;
    if (!request.place) {
        panels.order_out(slot->panel);
        return;
    }
    auto origin = guide_origin_for(request.window, panels.screens());
    if (!origin) return;
    const bool was_visible = panels.is_visible(slot->panel);
    panels.set_frame_origin(slot->panel, origin->first, origin->second);
    if (was_visible) return;
    panels.set_alpha(slot->panel, 0);
    panels.order_front_regardless(slot->panel);
    panels.invalidate_shadow(slot->panel);
    if (platform::ports().workspace->reduce_motion() || !panels.animate_alpha(slot->panel, 1))
        panels.set_alpha(slot->panel, 1);
}

void hide_permission_guide(std::optional<std::uint64_t> generation) {
    if (!util::is_main_thread()) return;
    auto& slot = guide_slot();
    if (!slot) return;
    if (generation && *generation != slot->generation) return;
    drop_slot_panel();
}

std::optional<std::pair<std::uint64_t, platform::PanelHandle>> guide_slot_for_tests() {
    auto& slot = guide_slot();
    if (!slot) return std::nullopt;
    return std::make_pair(slot->generation, slot->panel);
}

GuideTracker::GuideTracker(std::uint64_t generation, std::uint64_t start_ns)
    : generation_(generation), start_ns_(start_ns) {}

GuideTracker::Outcome GuideTracker::tick(std::uint64_t now_ns, GuidePlacement& request) {
    if (guide_generation().load() != generation_) return Outcome::Superseded;
    auto& ports = platform::ports();
    std::optional<std::int32_t> settings_pid;
    for (const auto& app :
         ports.workspace->running_applications_with_bundle_id("com.apple.systempreferences")) {
        if (!app.terminated) {
            settings_pid = app.pid;
            break;
        }
    }
    if (ports.accessibility->is_process_trusted()) return Outcome::End;
    const std::uint64_t elapsed = now_ns > start_ns_ ? now_ns - start_ns_ : 0;
    if (elapsed > 600 * kSecond) return Outcome::End;
    if (settings_pid) {
        seen_ = true;
        request = GuidePlacement{};
        for (const auto& w : ports.panels->window_list(17)) {
            if (w.owner_pid == *settings_pid && w.layer == 0 && w.bounds.width >= 200 &&
                w.bounds.height >= 150) {
                request = GuidePlacement{true, w.bounds};
                break;
            }
        }
        return Outcome::Continue;
    }
    if (seen_) return Outcome::End;
    if (elapsed > 10 * kSecond) return Outcome::End;
    request = GuidePlacement{};
    return Outcome::Continue;
}

void track_settings_window(std::uint64_t generation) {
    const auto clock = platform::ports().clock;  // kept alive for the thread's life
    GuideTracker tracker(generation, clock->uptime_raw_ns());
    for (;;) {
        clock->sleep_for(500ms);
        GuidePlacement request;
        auto outcome = tracker.tick(clock->uptime_raw_ns(), request);
        if (outcome == GuideTracker::Outcome::Superseded) return;
        if (outcome == GuideTracker::Outcome::End) break;
        on_main([request] { place_permission_guide(request); });
    }
    std::uint64_t expected = generation;
    if (guide_generation().compare_exchange_strong(expected, generation + 1))
        on_main([generation] { hide_permission_guide(generation); });
}

}  // namespace quillmorne::macos
