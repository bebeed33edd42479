#pragma once
// Simulated AppKit panels: a class registry (NSPanel exists from the start;
// failures of allocation or method adding can be injected), guide panels as
// records, the screens and the on-screen window list.
//
// Operations (World): "panels.set_screens" {screens: [{frame:[x,y,w,h],
// visible:[x,y,w,h]}]}, "panels.set_windows" {windows: [{pid, layer,
// bounds:[x,y,w,h]}]}, "panels.guide" {} -> the current guide panel record or null.
// Shell windows as native windows: "panels.set_mouse" {x, y} or {} (NSEvent
// missing), "panels.set_window_frame" {label, frame:[x,y,w,h]},
// "panels.drop_native_view" {label, dropped: bool}, "panels.shell_window"
// {label} -> its record or null.
//
// Threads: any thread.

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/panels.h"
#include "platform/sim/world.h"

namespace quillmorne::platform::sim {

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
    // Shell windows (the overlay bubble).
    PanelHandle shell_window(const std::string& label, void* webview) override;
    void set_window_class(PanelHandle window, ObjcClass cls) override;
    std::uint64_t style_mask(PanelHandle window) override;
    void set_style_mask(PanelHandle window, std::uint64_t mask) override;
    void set_works_when_modal(PanelHandle window, bool on) override;
    bool is_panel(PanelHandle window) override;
    void set_level(PanelHandle window, std::int64_t level) override;
    void set_collection_behavior(PanelHandle window, std::uint64_t behavior) override;
    void set_hides_on_deactivate(PanelHandle window, bool on) override;
    void set_can_hide(PanelHandle window, bool on) override;
    void set_has_shadow(PanelHandle window, bool on) override;
    Rect window_frame(PanelHandle window) override;
    std::optional<Point> mouse_location() override;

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

    // ---- shell windows: scripting and inspection ----
    struct ShellWindowRecord {
        PanelHandle handle = 0;
        ObjcClass cls = 1;  // NSWindow
        std::uint64_t style_mask = 0;
        bool works_when_modal = false;
        std::int64_t level = 0;
        std::uint64_t collection_behavior = 0;
        bool hides_on_deactivate = false;
        bool can_hide = true;
        bool has_shadow = true;
        Rect frame;
        int fronted = 0;
        int level_sets = 0;
    };
    std::optional<ShellWindowRecord> shell_window_record(const std::string& label) const;
    // The label's shell window has no native view (shell_window answers 0).
    void drop_native_view(const std::string& label, bool dropped);
    void set_window_frame(const std::string& label, Rect frame);
    void set_mouse_location(std::optional<Point> location);

    static void register_operations(const std::shared_ptr<SimPanels>& self, World& world);

  private:
    struct ClassRecord {
        std::string name;
        ObjcClass superclass = 0;
        std::map<std::string, bool> methods;
        bool registered = false;
        bool disposed = false;
    };
    mutable std::mutex mutex_;
    std::map<ObjcClass, ClassRecord> classes_;
    ObjcClass next_class_ = 100;
    bool fail_allocation_ = false;
    std::set<std::string> failing_methods_;
    int registrations_ = 0, disposals_ = 0;
    std::map<PanelHandle, PanelRecord> panels_;
    PanelHandle next_panel_ = 1;
    bool animator_ = true;
    std::vector<Screen> screens_;
    std::vector<WindowListEntry> windows_;
    std::uint32_t last_options_ = 0;
    std::map<std::string, ShellWindowRecord> shell_windows_;
    std::set<std::string> viewless_;
    std::optional<Point> mouse_ = Point{0, 0};

    ShellWindowRecord* shell_record_locked(PanelHandle handle);
};

}  // namespace quillmorne::platform::sim
