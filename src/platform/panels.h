#pragma once
// Panels and windows of AppKit: the run-time class registry (panel classes
// made at run time), the floating permission-guide panel, the screens and
// the on-screen window list.
//
// Threads: the class registry and the window list from any thread; every
// panel and screen call on the main thread only.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace quillmorne::platform {

using ObjcClass = std::uint64_t;    // 0: none
using PanelHandle = std::uint64_t;  // 0: none

// Points. For screens: AppKit's global space (origin bottom-left of the main
// display, y up). For the window list: origin top-left of the main display,
// y down.
struct Rect {
    double x = 0, y = 0, width = 0, height = 0;
    bool operator==(const Rect&) const = default;
};

struct Point {
    double x = 0, y = 0;
    bool operator==(const Point&) const = default;
};

struct Screen {
    Rect frame;
    Rect visible_frame;
};

struct WindowListEntry {
    std::int32_t owner_pid = 0;
    std::int64_t layer = 0;
    Rect bounds;
};

struct LabelSpec {
    Rect frame;
    std::string text;
    double font_size = 0;
    bool bold = false;
    std::string color;  // a system colour name, e.g. "labelColor"
    bool selectable = false;
};

// Everything the guide panel is made of; the layout is the caller's.
struct GuidePanelLayout {
    double width = 0, height = 0;
    std::uint64_t style_mask = 0;
    bool buffered = true;
    bool deferred = false;
    // background effect view
    std::int64_t material = 0;
    std::int64_t effect_state = 0;
    std::int64_t blending_mode = 0;
    double corner_radius = 0;
    // drag-source icon: the bundle's icon, dropping the bundle's file URL
    Rect icon_frame;
    std::string bundle_path;
    std::string icon_tooltip;
    LabelSpec title;
    LabelSpec detail;
    // panel behaviour
    bool released_when_closed = false;
    bool floating_panel = true;
    bool becomes_key_only_if_needed = true;
    bool hides_on_deactivate = false;
    std::int64_t level = 0;
    std::uint64_t collection_behavior = 0;
    bool opaque = false;
    bool has_shadow = true;
    bool movable_by_background = false;
};

class Panels {
  public:
    virtual ~Panels() = default;

    // ---- class registry ----
    virtual ObjcClass lookup_class(const std::string& name) = 0;
    virtual ObjcClass allocate_class_pair(ObjcClass superclass, const std::string& name) = 0;
    // Adds a method taking only receiver and selector and answering a BOOL.
    virtual bool add_bool_method(ObjcClass cls, const std::string& selector, bool answer) = 0;
    virtual void register_class_pair(ObjcClass cls) = 0;
    virtual void dispose_class_pair(ObjcClass cls) = 0;

    // ---- the permission-guide panel (main thread) ----
    // Builds the panel (and the drag-source class on first use); 0 on failure.
    virtual PanelHandle create_guide_panel(const GuidePanelLayout& layout) = 0;
    virtual void order_out(PanelHandle panel) = 0;
    virtual void release(PanelHandle panel) = 0;
    virtual bool is_visible(PanelHandle panel) = 0;
    virtual void set_frame_origin(PanelHandle panel, double x, double y) = 0;
    virtual void set_alpha(PanelHandle panel, double alpha) = 0;
    virtual void order_front_regardless(PanelHandle panel) = 0;
    virtual void invalidate_shadow(PanelHandle panel) = 0;
    // Sets the alpha through the panel's animator; false when it has none.
    virtual bool animate_alpha(PanelHandle panel, double alpha) = 0;
    // NSScreen screens, the main display first.
    virtual std::vector<Screen> screens() = 0;

    // ---- window list (any thread) ----
    // CGWindowListCopyWindowInfo with the options, front to back.
    virtual std::vector<WindowListEntry> window_list(std::uint32_t options) = 0;

    // ---- the overlay bubble: a shell window made a non-activating panel (main thread) ----
    // The native window holding a shell window's web view, named by the shell
    // window's label and the web view the shell hands out (null where the
    // backend has none); 0 when there is none or the view is not a native view.
    // The handle serves the calls below and order_front_regardless.
    virtual PanelHandle shell_window(const std::string& label, void* webview) = 0;
    // object_setClass on the window object.
    virtual void set_window_class(PanelHandle window, ObjcClass cls) = 0;
    virtual std::uint64_t style_mask(PanelHandle window) = 0;
    virtual void set_style_mask(PanelHandle window, std::uint64_t mask) = 0;
    virtual void set_works_when_modal(PanelHandle window, bool on) = 0;
    // isKindOfClass: NSPanel.
    virtual bool is_panel(PanelHandle window) = 0;
    virtual void set_level(PanelHandle window, std::int64_t level) = 0;
    virtual void set_collection_behavior(PanelHandle window, std::uint64_t behavior) = 0;
    virtual void set_hides_on_deactivate(PanelHandle window, bool on) = 0;
    virtual void set_can_hide(PanelHandle window, bool on) = 0;
    virtual void set_has_shadow(PanelHandle window, bool on) = 0;
    // The window's frame, AppKit's global space.
    virtual Rect window_frame(PanelHandle window) = 0;
    // NSEvent mouseLocation, AppKit's global space; nullopt when NSEvent is missing.
    virtual std::optional<Point> mouse_location() = 0;
};

}  // namespace quillmorne::platform
