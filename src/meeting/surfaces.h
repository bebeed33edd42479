#pragma once
// The meeting page's surfaces (click-through hit test and glass) and the
// glass motion: the page hands over start and end rectangles, durations and
// easing curves; "meeting-glass-motion" moves the glass views along them.
//
// Threads: the commands run on any thread; glass views change on the main
// thread only; the motion thread hands frames over through GlassFrames.

#include <array>
#include <optional>
#include <string>
#include <vector>

#include "meeting/meeting_state.h"
#include "shell/shell.h"
#include "util/json.h"
#include "util/result.h"

namespace quillmorne::meeting {

inline constexpr std::size_t kMaxSurfaces = 16;
inline constexpr std::size_t kMaxTravels = 16;

// meeting_layout: replaces the surfaces and redraws (or removes) the glass.
util::Status meeting_layout(shell::App& app, MeetingState& state, const std::string& caller_label,
                            std::vector<Surface> surfaces, std::optional<Tint> tint);
void meeting_pointer_held(MeetingState& state, bool held);
util::Json meeting_glass_info();
// meeting_glass_motion: {"startAt": number} or meeting error "layout".
util::Result<util::Json> meeting_glass_motion(shell::App& app, MeetingState& state,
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
