#pragma once
// Simulated AppKit panels: a class registry (NSPanel exists from the start;
// failures of allocation or method adding can be injected), guide panels as
// records, the screens and the on-screen window list.
//
// Operations (World): "panels.set_screens" {screens: [{frame:[x,y,w,h],
// visible:[x,y,w,h]}]}, "panels.set_windows" {windows: [{pid, layer,
// bounds:[x,y,w,h]}]}, "panels.guide" {} -> the current guide panel record or null,
// "panels.set_pointer" {x, y, buttons?} (NSEvent's mouse location and pressed
// buttons; null: unavailable),
// "panels.native" {label} -> the AppKit side of a shell window (class, level,
// collection behaviour, sharing type, frame, visible, key, glass views) or null.
//
// Threads: any thread.

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/panels.h"
#include "platform/sim/world.h"
#include "util/thread_annotations.h"

namespace quillmorne::platform::sim {

// [x, y, width, height] of numbers, as the panel operations take rectangles.
util::Result<Rect> rect_from_json(const Json& value);

class SimPanels : public Panels {
  public:
    SimPanels();
    ObjcClass lookup_class(const std::string& name) override;
    ObjcClass allocate_class_pair(ObjcClass superclass, const std::string& name) override;
    bool add_bool_method(ObjcClass cls, const std::string& selector, bool answer) override;
    void register_class_pair(ObjcClass cls) override;
    void dispose_class_pair(ObjcClass cls) override;
    PanelHandle create_guide_panel(const GuidePanelLayout& layout) override;
    void order_out(PanelHandle panel) override;
    void release(PanelHandle panel) override;
    bool is_visible(PanelHandle panel) override;
    void set_frame_origin(PanelHandle panel, double x, double y) override;
    void set_alpha(PanelHandle panel, double alpha) override;
    void order_front_regardless(PanelHandle panel) override;
    void invalidate_shadow(PanelHandle panel) override;
    bool animate_alpha(PanelHandle panel, double alpha) override;
    std::vector<Screen> screens() override;
    std::vector<WindowListEntry> window_list(std::uint32_t options) override;

    // ---- class registry scripting and inspection ----
    void remove_class(const std::string& name);  // e.g. NSPanel
    void fail_allocation(bool fail);
    void fail_method(const std::string& selector, bool fail);
    // A window of that class answering the selector (walking superclasses);
    // nullopt when nothing answers.
    std::optional<bool> answers(ObjcClass cls, const std::string& selector) const;
    int registrations() const;
    int disposals() const;

    // ---- panels ----
    struct PanelRecord {
        GuidePanelLayout layout;
        bool visible = false;
        bool released = false;
        double x = 0, y = 0;
        double alpha = 1;
        int fronted = 0;
        int animations = 0;
        int origin_sets = 0;
    };
    std::optional<PanelRecord> panel(PanelHandle handle) const;
    std::vector<PanelHandle> live_panels() const;
    void set_animator(bool present);
    void set_screens(std::vector<Screen> screens);
    void set_windows(std::vector<WindowListEntry> windows);
    std::uint32_t last_window_list_options() const;

    static void register_operations(const std::shared_ptr<SimPanels>& self, World& world);

    // ---- shell windows as AppKit windows, the meeting panel ----
    NativeWindow native_window(const std::string& label) override;
    void set_window_class(NativeWindow window, ObjcClass cls) override;
    bool is_panel(NativeWindow window) override;
    bool responds_to(NativeWindow window, const std::string& selector) override;
    std::int64_t window_setting(NativeWindow window, WindowSetting setting) override;
    void set_window_setting(NativeWindow window, WindowSetting setting,
                            std::int64_t value) override;
    Rect window_frame(NativeWindow window) override;
    void set_window_frame(NativeWindow window, const Rect& frame, bool display) override;
    void order_window_front_regardless(NativeWindow window) override;
    void order_window_out(NativeWindow window) override;
    bool is_key_window(NativeWindow window) override;
    void make_key_window(NativeWindow window) override;
    void disable_screen_updates_until_flush(NativeWindow window) override;
    std::optional<Point> mouse_location() override;
    std::optional<std::uint64_t> pressed_mouse_buttons() override;
    std::optional<Screen> main_screen() override;
    bool has_webview(NativeWindow window) override;
    std::vector<std::uint64_t> webview_tracking_area_options(NativeWindow window) override;
    void add_webview_tracking_area(NativeWindow window, const Rect& rect,
                                   std::uint64_t options) override;
    void make_webview_first_responder(NativeWindow window) override;
    bool evaluate_script(NativeWindow window, const std::string& script) override;
    std::optional<ContentView> content_view(NativeWindow window) override;
    bool visual_effect_view_available() override;
    MaskImage create_mask_image(const MaskImageOptions& options) override;
    GlassView create_glass_view(NativeWindow window, const GlassViewOptions& options) override;
    void set_glass_frame(GlassView view, const Rect& frame) override;
    void set_glass_material(GlassView view, std::int64_t material) override;
    bool set_glass_appearance(GlassView view, const std::string& appearance) override;
    void remove_glass_view(GlassView view) override;

    // A shell window's AppKit side, created on first request for a label.
    struct NativeRecord {
        std::string label;
        std::string class_name = "NSWindow";
        std::map<WindowSetting, std::int64_t> settings;
        // Every setting call, in order.
        std::vector<std::pair<WindowSetting, std::int64_t>> setting_calls;
        Rect frame;
        int frame_sets = 0;
        bool visible = false;
        bool key = false;
        int fronted = 0;
        int ordered_out = 0;
        bool webview = true;
        bool webview_first_responder = false;
        std::vector<std::uint64_t> tracking_areas;
        std::vector<std::string> scripts;
        bool flipped = false;
        std::vector<GlassView> glass;  // content subviews below the web view, in order
    };
    struct GlassRecord {
        NativeWindow window = 0;
        GlassViewOptions options;
        Rect frame;
        std::int64_t material = -1;
        std::string appearance;
    };
    // Labels whose windows have no AppKit side.
    void set_native_missing(const std::string& label, bool missing);
    void set_webview_present(const std::string& label, bool present);
    void set_pointer(std::optional<Point> pointer);
    void set_pressed_buttons(std::optional<std::uint64_t> buttons);
    // The person's real pointer over a shell window, where the app runs on a
    // desktop shell: page points from the window's top-left (y down), whether
    // it lies inside the window, the buttons held. nullopt: the window is not
    // shown (or there is no real pointer).
    struct FedPointer {
        double x = 0, y = 0;
        bool inside = false;
        std::uint64_t buttons = 0;
    };
    using PointerFeed = std::function<std::optional<FedPointer>(const std::string& label)>;
    // With a feed, the mouse location and the pressed buttons are the real
    // pointer's: placed in the simulated screen so that it lies over the
    // AppKit side of the shell window it is over (the highest level first) at
    // the same spot as over the shell window. Without an answer of the feed,
    // the simulated pointer stands. Called outside the lock, on the main thread.
    void set_pointer_feed(PointerFeed feed);
    void set_main_screen_index(std::optional<std::size_t> index);  // none: no main screen
    void set_glass_available(bool available);
    std::optional<NativeRecord> native_record(const std::string& label) const;
    std::optional<GlassRecord> glass_record(GlassView view) const;
    std::vector<GlassRecord> glass_of(const std::string& label) const;
    int mask_images() const;
    static void register_window_operations(const std::shared_ptr<SimPanels>& self, World& world);
    // Where the app runs on a desktop shell, ordering a shell window's AppKit
    // side in or out shows or hides the shell window itself (called outside
    // the lock, on the caller's thread: the main thread).
    void set_visibility_mirror(std::function<void(const std::string& label, bool visible)> mirror);
    // Likewise, a script run in a shell window's web view runs in the shell
    // window's page (called outside the lock).
    void set_script_mirror(
        std::function<void(const std::string& label, const std::string& script)> mirror);

  private:
    std::function<void(const std::string&, bool)> visibility_mirror_ QM_GUARDED_BY(mutex_);
    std::function<void(const std::string&, const std::string&)> script_mirror_
        QM_GUARDED_BY(mutex_);
    PointerFeed pointer_feed_ QM_GUARDED_BY(mutex_);
    // The real pointer placed over the AppKit side of a shell window; nullopt
    // when the feed has no answer.
    struct Fed {
        Point location;
        std::uint64_t buttons = 0;
    };
    std::optional<Fed> fed_pointer();
    struct ClassRecord {
        std::string name;
        ObjcClass superclass = 0;
        std::map<std::string, bool> methods;
        bool registered = false;
        bool disposed = false;
    };
    mutable util::Mutex mutex_;
    std::map<ObjcClass, ClassRecord> classes_ QM_GUARDED_BY(mutex_);
    ObjcClass next_class_ QM_GUARDED_BY(mutex_) = 100;
    bool fail_allocation_ QM_GUARDED_BY(mutex_) = false;
    std::set<std::string> failing_methods_ QM_GUARDED_BY(mutex_);
    int registrations_ QM_GUARDED_BY(mutex_) = 0;
    int disposals_ QM_GUARDED_BY(mutex_) = 0;
    std::map<PanelHandle, PanelRecord> panels_ QM_GUARDED_BY(mutex_);
    PanelHandle next_panel_ QM_GUARDED_BY(mutex_) = 1;
    bool animator_ QM_GUARDED_BY(mutex_) = true;
    std::vector<Screen> screens_ QM_GUARDED_BY(mutex_);
    std::vector<WindowListEntry> windows_ QM_GUARDED_BY(mutex_);
    std::uint32_t last_options_ QM_GUARDED_BY(mutex_) = 0;

    // ---- shell windows as AppKit windows ----
    NativeRecord* native_locked(NativeWindow window) QM_REQUIRES(mutex_);
    std::map<NativeWindow, NativeRecord> natives_;
    std::set<std::string> native_missing_;
    std::set<std::string> webview_missing_;
    NativeWindow next_native_ = 5000;
    std::optional<Point> pointer_ = Point{720, 450};
    std::optional<std::uint64_t> pressed_buttons_;
    std::optional<std::size_t> main_screen_ = 0;
    bool glass_available_ = true;
    std::map<GlassView, GlassRecord> glass_;
    GlassView next_glass_ = 7000;
    int mask_images_ = 0;
};

}  // namespace quillmorne::platform::sim
