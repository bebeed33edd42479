/*
 * Keeps AppKit-like state in maps: a class registry that follows the Objective-C runtime's
 * sequence of allocate, add methods, register and dispose, and guide panels stored as records
 * under integer handles. Disposing a class or releasing a panel sets a flag and keeps the record,
 * so its history can still be read. Calls that act on panels, and screens(), assert the main
 * thread; the mutex is still needed because setters and inspectors may run on other threads.
 */
#include "platform/sim/sim_panels.h"

#include "util/main_thread.h"
#include "util/thread_annotations.h"

namespace quillmorne::platform::sim {

SimPanels::SimPanels() {
    ClassRecord window{
        "NSWindow", 0, {{"canBecomeKeyWindow", true}, {"canBecomeMainWindow", true}}, true, false};
    ClassRecord panel{"NSPanel", 1, {{"canBecomeMainWindow", false}}, true, false};
    // Ids 1 and 2 lie below next_class_, which starts at 100, so allocated classes can't replace
    // these two.
    classes_[1] = window;
    classes_[2] = panel;
    classes_[2].superclass = 1;
    // The visible area is 25 points less high than the 900 point frame; AppKit's y axis runs up
    // from the bottom, so those points are at the top.
    screens_ = {Screen{{0, 0, 1440, 900}, {0, 0, 1440, 875}}};
}

ObjcClass SimPanels::lookup_class(const std::string& name) {
    util::MutexLock lock(mutex_);
    // A class is found only between registration and disposal; one merely allocated stays hidden,
    // and 0 stands for none.
    for (const auto& [id, c] : classes_)
        if (c.name == name && c.registered && !c.disposed) return id;
    return 0;
}

ObjcClass SimPanels::allocate_class_pair(ObjcClass superclass, const std::string& name) {
    util::MutexLock lock(mutex_);
    // 0 is no key of classes_, so a root class can't be made here: the superclass has to be a
    // known id.
    if (fail_allocation_ || !classes_.count(superclass)) return 0;
    // Unregistered classes hold their name too, so a second allocation of it fails until the first
    // is disposed. After that the name can be used again under a new id.
    for (const auto& [id, c] : classes_)
        if (c.name == name && !c.disposed) return 0;  // the name is taken
    ObjcClass id = next_class_++;
    classes_[id] = ClassRecord{name, superclass, {}, false, false};
    return id;
}

bool SimPanels::add_bool_method(ObjcClass cls, const std::string& selector, bool answer) {
    util::MutexLock lock(mutex_);
    auto it = classes_.find(cls);
    if (it == classes_.end() || failing_methods_.count(selector)) return false;
    // emplace doesn't overwrite: a selector the class itself already has returns false and keeps
    // its first answer. Superclass methods aren't looked at, so a subclass of NSPanel can add
    // canBecomeMainWindow with true and override the inherited false.
    return it->second.methods.emplace(selector, answer).second;
}

void SimPanels::register_class_pair(ObjcClass cls) {
    util::MutexLock lock(mutex_);
    auto it = classes_.find(cls);
    if (it == classes_.end()) return;
    it->second.registered = true;
    ++registrations_;
}

void SimPanels::dispose_class_pair(ObjcClass cls) {
    util::MutexLock lock(mutex_);
    auto it = classes_.find(cls);
    if (it == classes_.end()) return;
    it->second.disposed = true;
    ++disposals_;
}

void SimPanels::remove_class(const std::string& name) {
    util::MutexLock lock(mutex_);
    // Marks the classes of that name without raising disposals_, which counts dispose_class_pair
    // calls alone.
    for (auto& [id, c] : classes_)
        if (c.name == name) c.disposed = true;
}

void SimPanels::fail_allocation(bool fail) {
    util::MutexLock lock(mutex_);
    fail_allocation_ = fail;
}

void SimPanels::fail_method(const std::string& selector, bool fail) {
    util::MutexLock lock(mutex_);
    if (fail)
        failing_methods_.insert(selector);
    else
        failing_methods_.erase(selector);
}

std::optional<bool> SimPanels::answers(ObjcClass cls, const std::string& selector) const {
    util::MutexLock lock(mutex_);
    // Climbs the superclass links and stops at the first hit, at 0 or at an unknown id. For
    // NSPanel (2), canBecomeMainWindow is found at once as false, and canBecomeKeyWindow one step
    // up, in NSWindow (1), as true. The registered and disposed flags play no part.
    for (ObjcClass c = cls; c != 0;) {
        auto it = classes_.find(c);
        if (it == classes_.end()) break;
        auto m = it->second.methods.find(selector);
        if (m != it->second.methods.end()) return m->second;
        c = it->second.superclass;
    }
    return std::nullopt;
}

int SimPanels::registrations() const {
    util::MutexLock lock(mutex_);
    return registrations_;
}

int SimPanels::disposals() const {
    util::MutexLock lock(mutex_);
    return disposals_;
}

PanelHandle SimPanels::create_guide_panel(const GuidePanelLayout& layout) {
    QM_ASSERT_MAIN_THREAD();
    util::MutexLock lock(mutex_);
    // Handles start at 1 and aren't reused after release, so a larger handle is a newer panel. The
    // new record is hidden, with alpha 1.
    PanelHandle h = next_panel_++;
    panels_[h] = PanelRecord{layout};
    return h;
}

void SimPanels::order_out(PanelHandle panel) {
    QM_ASSERT_MAIN_THREAD();
    util::MutexLock lock(mutex_);
    if (auto it = panels_.find(panel); it != panels_.end()) it->second.visible = false;
}

void SimPanels::release(PanelHandle panel) {
    QM_ASSERT_MAIN_THREAD();
    util::MutexLock lock(mutex_);
    if (auto it = panels_.find(panel); it != panels_.end()) it->second.released = true;
}

bool SimPanels::is_visible(PanelHandle panel) {
    QM_ASSERT_MAIN_THREAD();
    util::MutexLock lock(mutex_);
    auto it = panels_.find(panel);
    return it != panels_.end() && it->second.visible;
}

void SimPanels::set_frame_origin(PanelHandle panel, double x, double y) {
    QM_ASSERT_MAIN_THREAD();
    util::MutexLock lock(mutex_);
    if (auto it = panels_.find(panel); it != panels_.end()) {
        it->second.x = x;
        it->second.y = y;
        ++it->second.origin_sets;
    }
}

void SimPanels::set_alpha(PanelHandle panel, double alpha) {
    QM_ASSERT_MAIN_THREAD();
    util::MutexLock lock(mutex_);
    if (auto it = panels_.find(panel); it != panels_.end()) it->second.alpha = alpha;
}

void SimPanels::order_front_regardless(PanelHandle panel) {
    QM_ASSERT_MAIN_THREAD();
    util::MutexLock lock(mutex_);
    if (auto it = panels_.find(panel); it != panels_.end()) {
        it->second.visible = true;
        ++it->second.fronted;
    }
}

void SimPanels::invalidate_shadow(PanelHandle) { QM_ASSERT_MAIN_THREAD(); }

bool SimPanels::animate_alpha(PanelHandle panel, double alpha) {
    QM_ASSERT_MAIN_THREAD();
    util::MutexLock lock(mutex_);
    // Without an animator the alpha stays as it was, and false tells the caller that nothing was
    // animated.
    if (!animator_) return false;
    if (auto it = panels_.find(panel); it != panels_.end()) {
        // The end value is stored at once; no steps in between are simulated.
        it->second.alpha = alpha;
        ++it->second.animations;
    }
    return true;
}

std::vector<Screen> SimPanels::screens() {
    QM_ASSERT_MAIN_THREAD();
    util::MutexLock lock(mutex_);
    return screens_;
}

std::vector<WindowListEntry> SimPanels::window_list(std::uint32_t options) {
    util::MutexLock lock(mutex_);
    // The options are kept for last_window_list_options() and don't filter the list, which comes
    // back as set.
    last_options_ = options;
    return windows_;
}

std::optional<SimPanels::PanelRecord> SimPanels::panel(PanelHandle handle) const {
    util::MutexLock lock(mutex_);
    auto it = panels_.find(handle);
    if (it == panels_.end()) return std::nullopt;
    return it->second;
}

std::vector<PanelHandle> SimPanels::live_panels() const {
    util::MutexLock lock(mutex_);
    std::vector<PanelHandle> out;
    // The map is ordered by handle, so the result runs from oldest to newest; panels.guide relies
    // on this.
    for (const auto& [h, p] : panels_)
        if (!p.released) out.push_back(h);
    return out;
}

void SimPanels::set_animator(bool present) {
    util::MutexLock lock(mutex_);
    animator_ = present;
}

void SimPanels::set_screens(std::vector<Screen> screens) {
    util::MutexLock lock(mutex_);
    screens_ = std::move(screens);
}

void SimPanels::set_windows(std::vector<WindowListEntry> windows) {
    util::MutexLock lock(mutex_);
    windows_ = std::move(windows);
}

std::uint32_t SimPanels::last_window_list_options() const {
    util::MutexLock lock(mutex_);
    return last_options_;
}

util::Result<Rect> rect_from_json(const Json& v) {
    if (!v.is_array() || v.size() != 4)
        return util::make_error("a rectangle is [x, y, width, height]");
    for (const auto& n : v)
        if (!n.is_number()) return util::make_error("a rectangle is [x, y, width, height]");
    return Rect{v[0].get<double>(), v[1].get<double>(), v[2].get<double>(), v[3].get<double>()};
}

void SimPanels::register_operations(const std::shared_ptr<SimPanels>& self, World& world) {
    (void)world.add_operation("panels.set_screens", [self](const Json& a) -> util::Result<Json> {
        if (!a.is_object() || !a.contains("screens") || !a["screens"].is_array())
            return util::make_error("screens must be a list");
        // Built aside and installed in one call, so a bad entry leaves the former screens in
        // place. An empty list is accepted and leaves no screens.
        std::vector<Screen> screens;
        for (const auto& s : a["screens"]) {
            if (!s.is_object() || !s.contains("frame") || !s.contains("visible"))
                return util::make_error("a screen has frame and visible");
            auto frame = rect_from_json(s["frame"]);
            auto visible = rect_from_json(s["visible"]);
            if (!frame || !visible) return util::make_error("a rectangle is [x, y, width, height]");
            screens.push_back(Screen{*frame, *visible});
        }
        self->set_screens(std::move(screens));
        return Json(nullptr);
    });
    (void)world.add_operation("panels.set_windows", [self](const Json& a) -> util::Result<Json> {
        if (!a.is_object() || !a.contains("windows") || !a["windows"].is_array())
            return util::make_error("windows must be a list");
        // As with the screens, the former list stands until each entry has passed.
        std::vector<WindowListEntry> windows;
        for (const auto& w : a["windows"]) {
            if (!w.is_object()) return util::make_error("a window is an object");
            auto pid = args::integer(w, "pid");
            auto layer = args::integer(w, "layer");
            if (!pid || !layer || !w.contains("bounds"))
                return util::make_error("a window has pid, layer and bounds");
            auto bounds = rect_from_json(w["bounds"]);
            if (!bounds) return util::make_error(bounds.error());
            windows.push_back(WindowListEntry{static_cast<std::int32_t>(*pid), *layer, *bounds});
        }
        self->set_windows(std::move(windows));
        return Json(nullptr);
    });
    (void)world.add_operation("panels.guide", [self](const Json&) -> util::Result<Json> {
        auto live = self->live_panels();
        if (live.empty()) return Json(nullptr);
        // Takes the newest unreleased panel. live_panels() and panel() lock separately, but
        // release() keeps the record, so the handle is still found if the panel is released in
        // between.
        auto p = *self->panel(live.back());
        return Json{{"title", p.layout.title.text},
                    {"detail", p.layout.detail.text},
                    {"visible", p.visible},
                    {"x", p.x},
                    {"y", p.y},
                    {"alpha", p.alpha}};
    });
}

}  // namespace quillmorne::platform::sim
