#include "window/window_state.h"

#include "platform/ports.h"

namespace quillmorne::window {

WindowState::WindowState() : reference_ns_(platform::ports().clock->uptime_raw_ns()) {}

std::uint64_t WindowState::elapsed_ms() const {
    const auto now = platform::ports().clock->uptime_raw_ns();
    return now > reference_ns_ ? (now - reference_ns_) / 1'000'000 : 0;
}

util::Json WindowState::last_state() const {
    std::lock_guard lock(state_mutex_);
    return last_state_;
}

void WindowState::set_last_state(util::Json value) {
    std::lock_guard lock(state_mutex_);
    last_state_ = std::move(value);
}

std::vector<HitRegion> WindowState::hit_regions() const {
    std::lock_guard lock(regions_mutex_);
    return hit_regions_;
}

void WindowState::set_hit_regions(std::vector<HitRegion> regions) {
    std::lock_guard lock(regions_mutex_);
    hit_regions_ = std::move(regions);
}

std::optional<BubblePosition> WindowState::bubble_position() const {
    std::lock_guard lock(position_mutex_);
    return bubble_position_;
}

void WindowState::set_bubble_position(std::optional<BubblePosition> position) {
    std::lock_guard lock(position_mutex_);
    bubble_position_ = position;
}

std::atomic<std::int64_t>& last_overlay_activity_ms() {
    static std::atomic<std::int64_t> value{0};
    return value;
}

}  // namespace quillmorne::window
