#include "window/window_state.h"

namespace quillmorne::window {

WindowState::WindowState(std::shared_ptr<platform::Clock> clock)
    : clock_(std::move(clock)), reference_ns_(clock_->uptime_raw_ns()) {}

std::uint64_t WindowState::elapsed_ms() const {
    const auto now = clock_->uptime_raw_ns();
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

}  // namespace quillmorne::window
