#pragma once
// WindowState: the overlay bookkeeping, one managed state per process, shared
// by the overlay commands, the native window operations, the watchdog, the
// pointer watch, the foreground watcher and the paste fallback. It holds data
// only; the Overlay (overlay.h) drives it.
//
// Threads: ids, counters and times are atomics read without locks; every
// other field sits behind its own mutex, taken only to read or replace that
// field, never two at once. native_lock is the exception: it is held for a
// whole native show, prewarm or recovery, and the field mutexes may be taken
// briefly under it, never the other way round.
//
// The values the update service reads (overlay_active,
// last_overlay_activity_ms) and the show-id counter live here too, one set
// per app, instead of as process-wide globals.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/clock.h"
#include "util/json.h"
#include "util/thread_annotations.h"

namespace quillmorne::window {

// Base: the normal bubble; Fallback: the bubble shows text the paste path
// could not insert.
enum class OverlayLayout { Base, Fallback };
enum class BubblePosition { Bottom, Top, Left, Right };

const char* layout_name(OverlayLayout layout);  // "Base", "Fallback"
// "bottom", "top", "left", "right"; nullopt for any other text.
std::optional<BubblePosition> parse_bubble_position(const std::string& text);

// The monitor under the pointer at the latest present: its work area in
// physical pixels (right = left + width, bottom = top + height).
struct TargetMonitor {
    std::string source;  // always "cursor_screen"
    std::int32_t left = 0, top = 0, right = 0, bottom = 0;
    bool operator==(const TargetMonitor&) const = default;
};

// One interactive rectangle of the bubble page, window-local points, origin
// at the window's top-left corner, y down. Valid when every number is finite
// and width and height are positive.
struct HitRegion {
    double x = 0, y = 0, width = 0, height = 0;
    bool operator==(const HitRegion&) const = default;
};

using AppliedLayout = std::pair<OverlayLayout, BubblePosition>;

// What the update service reads to hold back an installation while the
// person dictates.
struct OverlayActivity {
    bool active = false;                // a presentation was made and not yet hidden
    std::int64_t last_activity_ms = 0;  // Unix ms of the latest present/update/hide
};
// Dictation counts as running while the overlay is active and its latest
// activity is less than this old.
inline constexpr std::int64_t kDictationRunningMs = 600'000;
// An installation that is not required waits while the latest activity is
// less than this old.
inline constexpr std::int64_t kInstallHoldBackMs = 1'200'000;
bool dictation_running(const OverlayActivity& activity, std::int64_t now_ms);
bool install_held_back(const OverlayActivity& activity, std::int64_t now_ms);

class WindowState {
  public:
    explicit WindowState(std::shared_ptr<platform::Clock> clock);
    WindowState(const WindowState&) = delete;
    WindowState& operator=(const WindowState&) = delete;

    // ---- fields behind their own mutex ----
    OverlayLayout layout() const;
    void set_layout(OverlayLayout layout);
    BubblePosition bubble_position() const;
    void set_bubble_position(BubblePosition position);
    std::optional<AppliedLayout> applied_layout() const;
    void set_applied_layout(std::optional<AppliedLayout> applied);
    std::optional<bool> pointer_interactive() const;
    void set_pointer_interactive(std::optional<bool> interactive);
    std::optional<util::Json> overlay_state() const;
    void set_overlay_state(std::optional<util::Json> state);
    std::vector<HitRegion> hit_regions() const;
    void set_hit_regions(std::vector<HitRegion> regions);
    std::optional<TargetMonitor> target_monitor() const;
    void set_target_monitor(std::optional<TargetMonitor> monitor);

    // Serialises creation, native show, prewarm and recovery of the window.
    util::Mutex native_lock;

    // ---- atomics ----
    std::atomic<std::uint64_t> pointer_watch_show_id{0};
    std::atomic<std::uint64_t> show_id{0};  // 0: no presentation
    std::atomic<std::uint64_t> presentation_epoch{0};
    std::atomic<std::uint64_t> generation{0};
    std::atomic<std::int64_t> presented_at_ms{0};
    std::atomic<std::uint64_t> acked_show_id{0};
    std::atomic<std::uint64_t> acked_generation{0};
    std::atomic<std::int64_t> acked_at_ms{0};
    std::atomic<std::int64_t> page_load_started_ms{0};
    std::atomic<std::int64_t> page_load_finished_ms{0};
    std::atomic<std::int64_t> renderer_ready_ms{0};

    // The app-wide values: written by present/update/hide and the listening
    // watch (activity), by the set-up step (start time); read by the update
    // service.
    std::atomic<bool> overlay_active{false};
    std::atomic<std::int64_t> last_overlay_activity_ms{0};
    std::atomic<std::uint64_t> last_show_id{0};  // the first show id is 1
    // Unix ms of the latest "listening" present or update; 0: not listening.
    std::atomic<std::int64_t> listening_refreshed_ms{0};
    std::atomic<bool> listening_watch_started{false};

    // The update service's view of the overlay.
    OverlayActivity overlay_activity() const;

    // uptime_raw_ns of the platform clock when the state was built.
    std::uint64_t created_at_ns() const { return created_at_ns_; }
    // Whole seconds since construction.
    std::uint64_t uptime_seconds() const;

  private:
    std::shared_ptr<platform::Clock> clock_;
    std::uint64_t created_at_ns_;
    // One lock per value: a reader of one never waits for a writer of another.
    mutable util::Mutex layout_mutex_;
    OverlayLayout layout_ QM_GUARDED_BY(layout_mutex_) = OverlayLayout::Base;
    mutable util::Mutex position_mutex_;
    BubblePosition bubble_position_ QM_GUARDED_BY(position_mutex_) = BubblePosition::Bottom;
    mutable util::Mutex applied_mutex_;
    std::optional<AppliedLayout> applied_layout_ QM_GUARDED_BY(applied_mutex_);
    mutable util::Mutex pointer_mutex_;
    std::optional<bool> pointer_interactive_ QM_GUARDED_BY(pointer_mutex_);
    mutable util::Mutex state_mutex_;
    std::optional<util::Json> overlay_state_ QM_GUARDED_BY(state_mutex_);
    mutable util::Mutex regions_mutex_;
    std::vector<HitRegion> hit_regions_ QM_GUARDED_BY(regions_mutex_);
    mutable util::Mutex monitor_mutex_;
    std::optional<TargetMonitor> target_monitor_ QM_GUARDED_BY(monitor_mutex_);
};

}  // namespace quillmorne::window
