#pragma once
// The meeting page's surfaces (click-through hit test and glass) and the
// glass motion: the page hands over start and end rectangles, durations and
// easing curves; "meeting-glass-motion" moves the glass views along them.
//
// Threads: the commands run on any thread; glass views change on the main
// thread only; the motion thread hands frames over through GlassFrames.

#include <array>
#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "meeting/meeting_core.h"
#include "meeting/meeting_panel.h"
#include "platform/clock.h"
#include "shell/shell.h"
#include "util/json.h"
#include "util/result.h"
#include "util/thread_annotations.h"

namespace quillmorne::meeting {

inline constexpr std::size_t kMaxSurfaces = 16;
inline constexpr std::size_t kMaxTravels = 16;

// One eased move of one glass view; curve = x1, y1, x2, y2 of a cubic Bezier.
struct GlassTravel {
    Surface from, to;
    double duration_ms = 0;
    std::array<double, 4> curve{};
};

// The page's surfaces (shared with the click-through poller), the held
// pointer, the glass motion's thread and its cancellation, and the panel
// that draws the glass.
class MeetingSurfaces {
  public:
    MeetingSurfaces(std::shared_ptr<MeetingCore> core, std::shared_ptr<MeetingPanel> panel,
                    std::shared_ptr<platform::Clock> clock);
    // A running motion ends (its thread joined) before the surfaces go.
    ~MeetingSurfaces();
    MeetingSurfaces(const MeetingSurfaces&) = delete;
    MeetingSurfaces& operator=(const MeetingSurfaces&) = delete;

    void set(std::vector<Surface> list);
    void clear();
    std::vector<Surface> list() const;
    // Whether the point (content coordinates, y down) lies on a surface.
    bool hit(double x, double y) const;
    void set_pointer_held(bool held) { pointer_held_.store(held); }
    bool pointer_held() const { return pointer_held_.load(); }
    Cancellation& glass() { return glass_; }
    // The running glass motion's thread; answers the one it replaces.
    runtime::OwnedThread exchange_glass_thread(runtime::OwnedThread thread);

    MeetingCore& core() { return *core_; }
    MeetingPanel& panel() { return *panel_; }
    const std::shared_ptr<MeetingPanel>& shared_panel() const { return panel_; }
    platform::Clock& clock() { return *clock_; }

  private:
    std::shared_ptr<MeetingCore> core_;
    std::shared_ptr<MeetingPanel> panel_;
    std::shared_ptr<platform::Clock> clock_;
    mutable util::Mutex mutex_;
    std::vector<Surface> list_ QM_GUARDED_BY(mutex_);
    std::atomic<bool> pointer_held_{false};
    Cancellation glass_;
    util::Mutex thread_mutex_;
    runtime::OwnedThread glass_thread_ QM_GUARDED_BY(thread_mutex_);
};

// meeting_layout: replaces the surfaces and redraws (or removes) the glass.
util::Status meeting_layout(shell::App& app, MeetingSurfaces& owner,
                            const std::string& caller_label, std::vector<Surface> surfaces,
                            std::optional<Tint> tint);
void meeting_pointer_held(MeetingSurfaces& surfaces, bool held);
util::Json meeting_glass_info();
// meeting_glass_motion: {"startAt": number} or meeting error "layout".
util::Result<util::Json> meeting_glass_motion(shell::App& app, MeetingSurfaces& surfaces,
                                              const std::string& caller_label,
                                              std::vector<GlassTravel> travels,
                                              std::optional<Tint> tint);

// ---- pieces, public for their tests ----
// The eased progress of a cubic Bezier (x1, y1, x2, y2) at p: a fixed
// 40-step bisection on x, then y.
double ease(const std::array<double, 4>& curve, double p);
// The frame of one travel `elapsed_ms` after its start.
Surface travel_frame(const GlassTravel& travel, double elapsed_ms);
// Durations within 0..2000, curves finite with x1, x2 within 0..1.
bool travel_in_range(const GlassTravel& travel);

}  // namespace quillmorne::meeting
