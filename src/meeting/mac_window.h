#pragma once
// The meeting window's AppKit side: the non-activating panel, its placement
// on the pointer's screen, raising, hiding, sharing, keyboard focus, the
// window geometry for the click-through poller, and the glass views.
//
// Threads: every function here runs on the main thread. A window whose
// AppKit object cannot be obtained makes the step that needs it a no-op.

#include <optional>
#include <string>
#include <vector>

#include "meeting/meeting_state.h"
#include "platform/panels.h"

namespace quillmorne::meeting {

inline constexpr std::uint64_t kNonactivatingPanel = 0x80;
inline constexpr std::int64_t kStatusWindowLevel = 25;
// CanJoinAllSpaces + Transient + IgnoresCycle + FullScreenAuxiliary.
inline constexpr std::int64_t kPanelCollectionBehavior = 329;
// MouseEnteredAndExited + MouseMoved + ActiveAlways + InVisibleRect.
inline constexpr std::uint64_t kPanelTrackingOptions = 0x283;

void make_meeting_panel(MeetingState& state, const std::string& label, bool protect);
void place_meeting_panel(MeetingState& state, const std::string& label);
void raise_meeting_panel(MeetingState& state, const std::string& label);
void restore_meeting_panel(MeetingState& state, const std::string& label, bool protect);
void hide_meeting_panel(MeetingState& state, const std::string& label);
void set_meeting_sharing(MeetingState& state, const std::string& label, bool protect);
void focus_meeting_panel(MeetingState& state, const std::string& label);
void release_meeting_focus(MeetingState& state, const std::string& label);
// evaluateJavaScript "window.location.reload()" (failure ignored).
void reload_meeting_page(MeetingState& state, const std::string& label);

// The window frame and the pointer, screen points, origin bottom-left.
struct WindowGeometry {
    platform::Rect frame;
    platform::Point pointer;
};
std::optional<WindowGeometry> mouse_location(MeetingState& state, const std::string& label);

// Dark when the BT.601 luma of the tint is below 128.
bool tint_is_dark(const Tint& tint);
void install_glass_background(MeetingState& state, const std::string& label, const Tint& tint,
                              const std::vector<Surface>& rects);
void remove_glass_background(MeetingState& state);

}  // namespace quillmorne::meeting
