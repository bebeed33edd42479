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

// ---- the meeting panel's types ----
using NativeWindow = std::uint64_t;  // 0: none
using GlassView = std::uint64_t;     // 0: none
using MaskImage = std::uint64_t;     // 0: none

// Window properties set one by one (setStyleMask:, setLevel:, ...).
enum class WindowSetting {
    StyleMask,
    FloatingPanel,
    BecomesKeyOnlyIfNeeded,
    WorksWhenModal,
    Level,
    CollectionBehavior,
    HidesOnDeactivate,
    CanHide,
    HasShadow,
    Opaque,
    AcceptsMouseMovedEvents,
    AllowsToolTipsWhenApplicationIsInactive,
    SharingType,
};

struct ContentView {
    Rect bounds;
    bool flipped = false;
};

struct MaskImageOptions {
    double width = 0, height = 0;
    bool flipped = false;
    double cap_inset = 0;  // all four edges
    std::int64_t resizing_mode = 0;
    double corner_radius = 0;  // of the black rounded rectangle it draws
};

struct GlassViewOptions {
    Rect frame;
    std::int64_t blending_mode = 0;
    std::int64_t state = 0;
    MaskImage mask = 0;
    double corner_radius = 0;
    bool masks_to_bounds = false;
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

    // ---- shell windows as AppKit windows, the meeting panel (main thread) ----
    // The AppKit window behind the shell window of that label; 0 when the
    // window has no AppKit one.
    virtual NativeWindow native_window(const std::string& label) = 0;
    virtual void set_window_class(NativeWindow window, ObjcClass cls) = 0;  // object_setClass
    virtual bool is_panel(NativeWindow window) = 0;  // isKindOfClass: NSPanel
    virtual bool responds_to(NativeWindow window, const std::string& selector) = 0;
    virtual std::int64_t window_setting(NativeWindow window, WindowSetting setting) = 0;
    virtual void set_window_setting(NativeWindow window, WindowSetting setting,
                                    std::int64_t value) = 0;
    virtual Rect window_frame(NativeWindow window) = 0;
    virtual void set_window_frame(NativeWindow window, const Rect& frame, bool display) = 0;
    virtual void order_window_front_regardless(NativeWindow window) = 0;
    virtual void order_window_out(NativeWindow window) = 0;
    virtual bool is_key_window(NativeWindow window) = 0;
    virtual void make_key_window(NativeWindow window) = 0;
    virtual void disable_screen_updates_until_flush(NativeWindow window) = 0;
    // NSEvent mouseLocation; nullopt when NSEvent is unavailable.
    virtual std::optional<Point> mouse_location() = 0;
    // NSEvent pressedMouseButtons (bit 0 the left button, 1 the right, ...);
    // nullopt when it cannot be known.
    virtual std::optional<std::uint64_t> pressed_mouse_buttons() = 0;
    // NSScreen mainScreen; nullopt when there is no screen.
    virtual std::optional<Screen> main_screen() = 0;
    // The page's web view (find_webview): false when the window has none.
    virtual bool has_webview(NativeWindow window) = 0;
    virtual std::vector<std::uint64_t> webview_tracking_area_options(NativeWindow window) = 0;
    virtual void add_webview_tracking_area(NativeWindow window, const Rect& rect,
                                           std::uint64_t options) = 0;
    virtual void make_webview_first_responder(NativeWindow window) = 0;
    // evaluateJavaScript: without a completion; false when there is no web view.
    virtual bool evaluate_script(NativeWindow window, const std::string& script) = 0;
    // The content view: nullopt when the window has none.
    virtual std::optional<ContentView> content_view(NativeWindow window) = 0;
    virtual bool visual_effect_view_available() = 0;
    // An NSImage drawn by a rounded-rectangle handler; 0 when it cannot be made.
    virtual MaskImage create_mask_image(const MaskImageOptions& options) = 0;
    // An NSVisualEffectView added to the content view below all subviews;
    // 0 when it cannot be created.
    virtual GlassView create_glass_view(NativeWindow window, const GlassViewOptions& options) = 0;
    virtual void set_glass_frame(GlassView view, const Rect& frame) = 0;
    virtual void set_glass_material(GlassView view, std::int64_t material) = 0;
    // appearanceNamed: then setAppearance:; false when the name gives none.
    virtual bool set_glass_appearance(GlassView view, const std::string& appearance) = 0;
    virtual void remove_glass_view(GlassView view) = 0;  // removeFromSuperview
};

}  // namespace quillmorne::platform
