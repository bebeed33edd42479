/*
 * Shows the tray popup near a click and swaps it for the main window. show_tray_menu collects the
 * monitors and passes them with the click to place_tray_menu, which only calculates; it then sends
 * the popup its size, place, visibility and focus before emitting "tray-menu-open". The click
 * picks the monitor and the horizontal position, while the vertical one depends on the monitor's
 * top edge alone.
 */
#include "window/tray_menu.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "logging/log.h"

namespace quillmorne::window {
namespace {

// These three are logical points, like the menu sizes in the header, so each is multiplied by the
// scale factor before it meets a physical coordinate.
constexpr double kMargin = 8;
constexpr double kLeftOfClick = 12;
constexpr double kBelowTop = 28;

// Right and bottom edges are excluded, so a click on the border of two adjoining monitors belongs
// to one of them.
bool contains(const shell::Monitor& m, double x, double y) {
    return m.position.x <= x && x < m.position.x + m.size.width && m.position.y <= y &&
           y < m.position.y + m.size.height;
}

// Saturates, because converting a double outside the int32 range is undefined behaviour; NaN fails
// both range tests and needs its own case.
std::int32_t round_to_i32(double v) {
    const double r = std::round(v);  // halves away from zero
    if (std::isnan(r)) return 0;
    if (r <= static_cast<double>(std::numeric_limits<std::int32_t>::min()))
        return std::numeric_limits<std::int32_t>::min();
    if (r >= static_cast<double>(std::numeric_limits<std::int32_t>::max()))
        return std::numeric_limits<std::int32_t>::max();
    return static_cast<std::int32_t>(r);
}

}  // namespace

TrayMenuPlacement place_tray_menu(const std::vector<shell::Monitor>& monitors,
                                  const std::optional<shell::Monitor>& primary, double click_x,
                                  double click_y, bool update_ready) {
    shell::Monitor area{"", {0, 0}, {1920, 1080}, 1.0};
    auto hit = std::find_if(monitors.begin(), monitors.end(),
                            [&](const shell::Monitor& m) { return contains(m, click_x, click_y); });
    if (hit != monitors.end()) {
        area = *hit;
    } else if (primary) {
        area = *primary;
    }
    const double s = area.scale_factor;
    const double left = area.position.x, top = area.position.y;
    const double right = left + area.size.width, bottom = top + area.size.height;

    TrayMenuPlacement placement;
    placement.height = update_ready ? kTrayMenuHeightUpdateReady : kTrayMenuHeight;
    const double min_x = left + kMargin * s;
    // On a monitor too narrow for the menu the upper bound falls back to the lower one, since
    // std::clamp is undefined when its bounds are crossed.
    const double max_x = std::max(min_x, right - kTrayMenuWidth * s - kMargin * s);
    const double min_y = top + kMargin * s;
    const double max_y = std::max(min_y, bottom - placement.height * s - kMargin * s);
    // On a 1920 wide monitor at 0 and scale 1, a click at 1900 gives 1888, which is held to 1920 -
    // 232 - 8 = 1680.
    placement.x = round_to_i32(std::clamp(click_x - kLeftOfClick * s, min_x, max_x));
    placement.y = round_to_i32(std::clamp(top + kBelowTop * s, min_y, max_y));
    return placement;
}

void hide_tray_menu_window(shell::App& app) {
    if (auto popup = app.get_window("tray-menu")) (void)popup->hide();
}

void main_window(shell::App& app) {
    hide_tray_menu_window(app);
    (void)app.set_activation_policy(shell::ActivationPolicy::Regular);
    if (auto main = app.get_window("main")) {
        (void)main->show();
        (void)main->unminimize();
        (void)main->set_focus();
    }
}

void show_tray_menu(shell::App& app, double x, double y, bool update_ready) {
    auto popup = app.get_window("tray-menu");
    if (!popup) {
        logging::log(logging::Level::Warn, "quillmorne::commands::tray",
                     "[tray-menu] window is missing");
        return;
    }
    std::vector<shell::Monitor> monitors;
    if (auto listed = app.monitors()) monitors = std::move(listed.value());
    std::optional<shell::Monitor> primary;
    // Uses the same test as place_tray_menu, so the primary monitor is looked up just when the
    // placement will need it, including when the listing failed and the vector is empty.
    const bool on_a_monitor =
        std::any_of(monitors.begin(), monitors.end(),
                    [&](const shell::Monitor& m) { return contains(m, x, y); });
    if (!on_a_monitor) {
        if (auto p = app.primary_monitor()) primary = p.value();
    }
    const auto placement = place_tray_menu(monitors, primary, x, y, update_ready);
    (void)popup->set_size_logical({placement.width, placement.height});
    (void)popup->set_position_physical(
        {static_cast<double>(placement.x), static_cast<double>(placement.y)});
    (void)popup->show();
    (void)popup->set_always_on_top(true);
    (void)popup->set_focus();
    (void)app.emit("tray-menu-open", nullptr);
}

}  // namespace quillmorne::window
