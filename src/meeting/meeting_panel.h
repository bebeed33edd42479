#pragma once
// The meeting window's AppKit side: the non-activating panel, its placement
// on the pointer's screen, raising, hiding, sharing, keyboard focus, the
// window geometry for the click-through poller, and the glass views.
//
// Threads: every function here runs on the main thread. A window whose
// AppKit object cannot be obtained makes the step that needs it a no-op.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "macos/late_bound.h"
#include "macos/runtime_info.h"
#include "meeting/meeting_core.h"
#include "platform/panels.h"
#include "platform/system_info.h"
#include "platform/workspace.h"

namespace quillmorne::meeting {

inline constexpr std::uint64_t kNonactivatingPanel = 0x80;
inline constexpr std::int64_t kStatusWindowLevel = 25;
// CanJoinAllSpaces + Transient + IgnoresCycle + FullScreenAuxiliary.
inline constexpr std::int64_t kPanelCollectionBehavior = 329;
// MouseEnteredAndExited + MouseMoved + ActiveAlways + InVisibleRect.
inline constexpr std::uint64_t kPanelTrackingOptions = 0x283;

// One visible rectangle of the meeting page: points, origin top-left of the
// window's content, y down.
struct Surface {
    double x = 0, y = 0, width = 0, height = 0;
    bool operator==(const Surface&) const = default;
};

struct Tint {
    std::uint8_t red = 0, green = 0, blue = 0, alpha = 0;
};

struct PanelPorts {
    std::shared_ptr<platform::Panels> panels;
    std::shared_ptr<platform::SystemInfo> system_info;
    std::shared_ptr<platform::Workspace> workspace;
};

// The panel's ports and the main thread's bookkeeping of it.
class MeetingPanel {
  public:
    MeetingPanel(std::shared_ptr<MeetingCore> core, PanelPorts ports,
                 std::shared_ptr<macos::LateBound> late_bound,
                 std::shared_ptr<macos::RuntimeInfo> runtime_info);

    platform::Panels& panels() { return *ports_.panels; }
    const PanelPorts& ports() const { return ports_; }
    macos::LateBound& late_bound() { return *late_bound_; }
    macos::RuntimeInfo& runtime_info() { return *runtime_info_; }
    MeetingCore& core() { return *core_; }

    // Touched only by main-thread code (window and glass operations).
    struct MainThreadSide {
        std::int32_t previous_app_pid = 0;
        std::vector<platform::GlassView> glass_views;
        platform::MaskImage glass_mask = 0;
    };
    MainThreadSide& main_side();  // main thread only

  private:
    std::shared_ptr<MeetingCore> core_;
    PanelPorts ports_;
    std::shared_ptr<macos::LateBound> late_bound_;
    std::shared_ptr<macos::RuntimeInfo> runtime_info_;
    MainThreadSide main_side_;
};

void make_meeting_panel(MeetingPanel& panel, const std::string& label, bool protect);
void place_meeting_panel(MeetingPanel& panel, const std::string& label);
void raise_meeting_panel(MeetingPanel& panel, const std::string& label);
void restore_meeting_panel(MeetingPanel& panel, const std::string& label, bool protect);
void hide_meeting_panel(MeetingPanel& panel, const std::string& label);
void set_meeting_sharing(MeetingPanel& panel, const std::string& label, bool protect);
void focus_meeting_panel(MeetingPanel& panel, const std::string& label);
void release_meeting_focus(MeetingPanel& panel, const std::string& label);
// evaluateJavaScript "window.location.reload()" (failure ignored).
void reload_meeting_page(MeetingPanel& panel, const std::string& label);

// The window frame and the pointer, screen points, origin bottom-left.
struct WindowGeometry {
    platform::Rect frame;
    platform::Point pointer;
};
std::optional<WindowGeometry> mouse_location(MeetingPanel& panel, const std::string& label);

// Dark when the BT.601 luma of the tint is below 128.
bool tint_is_dark(const Tint& tint);
void install_glass_background(MeetingPanel& panel, const std::string& label, const Tint& tint,
                              const std::vector<Surface>& rects);
void remove_glass_background(MeetingPanel& panel);

}  // namespace quillmorne::meeting
