/*
 * Judges how recent the overlay's activity is and gives locked access to the shared overlay
 * values. Getters copy a value out under its mutex and setters replace it whole, so no caller
 * holds a reference to guarded data, but a get followed by a set is not one atomic step.
 * overlay_activity() produces the snapshot that dictation_running and install_held_back compare
 * with the caller's now_ms.
 */
#include "window/window_state.h"

namespace quillmorne::window {
const char* layout_name(OverlayLayout layout) {
    return layout == OverlayLayout::Fallback ? "Fallback" : "Base";
}

std::optional<BubblePosition> parse_bubble_position(const std::string& text) {
    if (text == "bottom") return BubblePosition::Bottom;
    if (text == "top") return BubblePosition::Top;
    if (text == "left") return BubblePosition::Left;
    if (text == "right") return BubblePosition::Right;
    return std::nullopt;
}

// The limit is exclusive: at exactly 600000 ms the answer is false. A last activity later than
// now_ms gives a negative age, which counts as recent.
bool dictation_running(const OverlayActivity& activity, std::int64_t now_ms) {
    return activity.active && now_ms - activity.last_activity_ms < kDictationRunningMs;
}

// Ignores the active flag, so the hold lasts for twenty minutes after the overlay was hidden too.
bool install_held_back(const OverlayActivity& activity, std::int64_t now_ms) {
    return now_ms - activity.last_activity_ms < kInstallHoldBackMs;
}

// clock_ is declared before created_at_ns_ and so is initialised first; the start time must be
// read through the member because the parameter has been moved from. The clock must not be null.
WindowState::WindowState(std::shared_ptr<platform::Clock> clock)
    : clock_(std::move(clock)), created_at_ns_(clock_->uptime_raw_ns()) {}

OverlayLayout WindowState::layout() const {
    util::MutexLock lock(layout_mutex_);
    return layout_;
}
void WindowState::set_layout(OverlayLayout layout) {
    util::MutexLock lock(layout_mutex_);
    layout_ = std::move(layout);
}

BubblePosition WindowState::bubble_position() const {
    util::MutexLock lock(position_mutex_);
    return bubble_position_;
}
void WindowState::set_bubble_position(BubblePosition position) {
    util::MutexLock lock(position_mutex_);
    bubble_position_ = std::move(position);
}

std::optional<AppliedLayout> WindowState::applied_layout() const {
    util::MutexLock lock(applied_mutex_);
    return applied_layout_;
}
void WindowState::set_applied_layout(std::optional<AppliedLayout> applied) {
    util::MutexLock lock(applied_mutex_);
    applied_layout_ = std::move(applied);
}

std::optional<bool> WindowState::pointer_interactive() const {
    util::MutexLock lock(pointer_mutex_);
    return pointer_interactive_;
}
void WindowState::set_pointer_interactive(std::optional<bool> interactive) {
    util::MutexLock lock(pointer_mutex_);
    pointer_interactive_ = std::move(interactive);
}

std::optional<util::Json> WindowState::overlay_state() const {
    util::MutexLock lock(state_mutex_);
    return overlay_state_;
}
void WindowState::set_overlay_state(std::optional<util::Json> state) {
    util::MutexLock lock(state_mutex_);
    overlay_state_ = std::move(state);
}

std::vector<HitRegion> WindowState::hit_regions() const {
    util::MutexLock lock(regions_mutex_);
    return hit_regions_;
}
void WindowState::set_hit_regions(std::vector<HitRegion> regions) {
    util::MutexLock lock(regions_mutex_);
    hit_regions_ = std::move(regions);
}

std::optional<TargetMonitor> WindowState::target_monitor() const {
    util::MutexLock lock(monitor_mutex_);
    return target_monitor_;
}
void WindowState::set_target_monitor(std::optional<TargetMonitor> monitor) {
    util::MutexLock lock(monitor_mutex_);
    target_monitor_ = std::move(monitor);
}

OverlayActivity WindowState::overlay_activity() const {
    // Two separate loads: a writer may come between them, so the pair can mix an older flag with a
    // newer time.
    return {overlay_active.load(), last_overlay_activity_ms.load()};
}

std::uint64_t WindowState::uptime_seconds() const {
    const auto now = clock_->uptime_raw_ns();
    // The values are unsigned, so the comparison keeps a reading below the start from wrapping to
    // a huge number. The division truncates: 2.9 seconds gives 2.
    return now > created_at_ns_ ? (now - created_at_ns_) / 1'000'000'000 : 0;
}

}  // namespace quillmorne::window
