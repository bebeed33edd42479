#pragma once
// WindowState: the overlay bookkeeping, one managed state per process. It
// starts empty (no show, counters at zero, no hit regions, no position) with
// one reference instant of the platform clock taken at construction.
//
// Threads: the counters and times are atomics; the state value, the hit
// regions and the position sit behind their own mutexes, never held together.
// native_lock serialises the native show, the prewarm and the recovery.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/clock.h"
#include "util/json.h"

namespace quillmorne::window {

struct HitRegion {
    double x = 0, y = 0, width = 0, height = 0;
};

struct BubblePosition {
    double x = 0, y = 0;
};

class WindowState {
  public:
    explicit WindowState(std::shared_ptr<platform::Clock> clock);
    WindowState(const WindowState&) = delete;
    WindowState& operator=(const WindowState&) = delete;

    // uptime_raw_ns of the platform clock when the state was built.
    std::uint64_t reference_ns() const { return reference_ns_; }
    // Milliseconds since the reference instant.
    std::uint64_t elapsed_ms() const;

    std::mutex native_lock;
    std::atomic<std::uint64_t> current_show_id{0};  // 0: no show is current
    std::atomic<std::uint64_t> generation{0};
    std::atomic<std::uint64_t> presentation_epoch{0};
    std::atomic<std::int64_t> renderer_ready_ms{0};  // Unix ms; 0: not yet
    std::atomic<std::int64_t> page_loaded_ms{0};
    std::atomic<bool> pointer_passthrough{false};
    // Unix ms of the last overlay activity: written by the overlay commands and
    // the set-up step, read by the update scheduler.
    std::atomic<std::int64_t> last_overlay_activity_ms{0};

    util::Json last_state() const;
    void set_last_state(util::Json value);

    std::vector<HitRegion> hit_regions() const;
    void set_hit_regions(std::vector<HitRegion> regions);

    std::optional<BubblePosition> bubble_position() const;
    void set_bubble_position(std::optional<BubblePosition> position);

  private:
    std::shared_ptr<platform::Clock> clock_;
    std::uint64_t reference_ns_;
    mutable std::mutex state_mutex_;
    util::Json last_state_;  // null until the pages send one
    mutable std::mutex regions_mutex_;
    std::vector<HitRegion> hit_regions_;
    mutable std::mutex position_mutex_;
    std::optional<BubblePosition> bubble_position_;
};

}  // namespace quillmorne::window
