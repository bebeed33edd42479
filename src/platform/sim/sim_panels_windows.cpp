// The AppKit side of shell windows in the simulated Mac: the meeting panel's
// settings, frame, key state, web view and glass views.

#include <algorithm>

#include "platform/sim/call_record.h"
#include "platform/sim/sim_panels.h"
#include "util/main_thread.h"
#include "util/thread_annotations.h"

namespace quillmorne::platform::sim {

namespace {

// The names become the keys of the "settings" object that panels.native answers with. There is no
// default case: a value outside the listed ones leaves the switch and gets "?", and two such
// values would share that one key in the answer.
const char* setting_name(WindowSetting s) {
    switch (s) {
        case WindowSetting::StyleMask:
            return "styleMask";
        case WindowSetting::FloatingPanel:
            return "floatingPanel";
        case WindowSetting::BecomesKeyOnlyIfNeeded:
            return "becomesKeyOnlyIfNeeded";
        case WindowSetting::WorksWhenModal:
            return "worksWhenModal";
        case WindowSetting::Level:
            return "level";
        case WindowSetting::CollectionBehavior:
            return "collectionBehavior";
        case WindowSetting::HidesOnDeactivate:
            return "hidesOnDeactivate";
        case WindowSetting::CanHide:
            return "canHide";
        case WindowSetting::HasShadow:
            return "hasShadow";
        case WindowSetting::Opaque:
            return "opaque";
        case WindowSetting::AcceptsMouseMovedEvents:
            return "acceptsMouseMovedEvents";
        case WindowSetting::AllowsToolTipsWhenApplicationIsInactive:
            return "allowsToolTipsWhenApplicationIsInactive";
        case WindowSetting::SharingType:
            return "sharingType";
    }
    return "?";
}

// A flat array in the order x, y, width, height, so a reader of the operations' answers picks the
// values out by position.
Json rect_json(const Rect& r) { return Json::array({r.x, r.y, r.width, r.height}); }

}  // namespace

// The caller must hold mutex_. The pointer leads into natives_, so it must not be used once the
// lock is released; methods that call out later copy what they need first. nullptr stands for an
// unknown window, which setters ignore and getters answer with a default.
SimPanels::NativeRecord* SimPanels::native_locked(NativeWindow window) {
    auto it = natives_.find(window);
    return it == natives_.end() ? nullptr : &it->second;
}

// Finds the window by label or makes its record on the first request, so later calls with the same
// label get the same id. A label marked missing gets 0 even when a record exists; that record
// stays in natives_ and is found again, settings included, once the mark is removed.
NativeWindow SimPanels::native_window(const std::string& label) {
    QM_ASSERT_MAIN_THREAD();
    util::MutexLock lock(mutex_);
    if (native_missing_.count(label)) return 0;
    // natives_ is keyed by id, so a search by label has to walk it.
    for (auto& [id, rec] : natives_)
        if (rec.label == label) {
            // Taken anew from webview_missing_ at each lookup, by the same rule as for a new
            // record below.
            rec.webview = !webview_missing_.count(label);
            return id;
        }
    NativeWindow id = next_native_++;
    NativeRecord rec;
    rec.label = label;
    rec.webview = !webview_missing_.count(label);
    // These three are in the record from the start, so panels.native lists them before anything is
    // set. SharingType needs its entry because it starts at 1, while an absent setting reads as 0.
    // They are written directly and not through record_call, which keeps setting_calls to what
    // callers really set.
    rec.settings[WindowSetting::StyleMask] = 0;
    rec.settings[WindowSetting::Level] = 0;
    rec.settings[WindowSetting::SharingType] = 1;
    natives_[id] = rec;
    return id;
}

// The record keeps the class's name and not its id. If either the window or the class is unknown,
// the earlier class name stays.
void SimPanels::set_window_class(NativeWindow window, ObjcClass cls) {
    QM_ASSERT_MAIN_THREAD();
    util::MutexLock lock(mutex_);
    auto* rec = native_locked(window);
    auto it = classes_.find(cls);
    if (rec && it != classes_.end()) rec->class_name = it->second.name;
}

// Goes from the stored class name to the registered class, then up its superclasses until one is
// called "NSPanel". For a class whose direct superclass is NSPanel the second step of the inner
// loop answers true; a window whose own class is NSPanel answers at the first.
bool SimPanels::is_panel(NativeWindow window) {
    QM_ASSERT_MAIN_THREAD();
    util::MutexLock lock(mutex_);
    auto* rec = native_locked(window);
    if (!rec) return false;
    // The record holds only a name while superclass links go by id, so the starting id is searched
    // for here. If one class of that name leads nowhere, the search goes on to the next with the
    // same name.
    for (const auto& [id, c] : classes_) {
        if (c.name != rec->class_name) continue;
        // The chain ends at a superclass of 0 or at an id that is not in classes_; both count as
        // "not a panel".
        for (ObjcClass k = id; k != 0;) {
            auto it = classes_.find(k);
            if (it == classes_.end()) break;
            if (it->second.name == "NSPanel") return true;
            k = it->second.superclass;
        }
    }
    return false;
}

// The answer depends on the selector alone once the window is known: its class plays no part, and
// the two selectors below are answered for plain windows and panels alike.
bool SimPanels::responds_to(NativeWindow window, const std::string& selector) {
    QM_ASSERT_MAIN_THREAD();
    util::MutexLock lock(mutex_);
    if (!native_locked(window)) return false;
    return selector == "_setAllowsToolTipsWhenApplicationIsInactive:" ||
           selector == "disableScreenUpdatesUntilFlush";
}

// An unknown window and a setting that was not set both read as 0, so a caller cannot tell them
// apart by this value.
std::int64_t SimPanels::window_setting(NativeWindow window, WindowSetting setting) {
    QM_ASSERT_MAIN_THREAD();
    util::MutexLock lock(mutex_);
    auto* rec = native_locked(window);
    if (!rec) return 0;
    auto it = rec->settings.find(setting);
    return it == rec->settings.end() ? 0 : it->second;
}

// settings keeps the latest value for window_setting to read, while setting_calls gets the call
// itself, also when the value is the one already held.
void SimPanels::set_window_setting(NativeWindow window, WindowSetting setting, std::int64_t value) {
    QM_ASSERT_MAIN_THREAD();
    util::MutexLock lock(mutex_);
    if (auto* rec = native_locked(window)) {
        rec->settings[setting] = value;
        record_call(rec->setting_calls, setting, value);
    }
}

Rect SimPanels::window_frame(NativeWindow window) {
    QM_ASSERT_MAIN_THREAD();
    util::MutexLock lock(mutex_);
    auto* rec = native_locked(window);
    return rec ? rec->frame : Rect{};
}

// The last argument is ignored: the frame takes its new value at once. frame_sets goes up even
// when the frame is unchanged, so it counts calls and not moves.
void SimPanels::set_window_frame(NativeWindow window, const Rect& frame, bool) {
    QM_ASSERT_MAIN_THREAD();
    util::MutexLock lock(mutex_);
    if (auto* rec = native_locked(window)) {
        rec->frame = frame;
        ++rec->frame_sets;
    }
}

// Changes the record under the lock but calls the mirror after releasing it, so the mirror may use
// methods that take mutex_ without a deadlock. Bringing a window to the front leaves the key state
// as it was; that takes make_key_window.
void SimPanels::order_window_front_regardless(NativeWindow window) {
    QM_ASSERT_MAIN_THREAD();
    std::string label;
    std::function<void(const std::string&, bool)> mirror;
    {
        util::MutexLock lock(mutex_);
        if (auto* rec = native_locked(window)) {
            rec->visible = true;
            ++rec->fronted;
            label = rec->label;
            mirror = visibility_mirror_;
        }
    }
    // The local mirror is empty both when none was set and when the window is unknown, so this one
    // test covers both.
    if (mirror) mirror(label, true);
}

// Works like order_window_front_regardless, with one step more: a window taken off the screen also
// stops being the key window. No other window becomes key in its place.
void SimPanels::order_window_out(NativeWindow window) {
    QM_ASSERT_MAIN_THREAD();
    std::string label;
    std::function<void(const std::string&, bool)> mirror;
    {
        util::MutexLock lock(mutex_);
        if (auto* rec = native_locked(window)) {
            rec->visible = false;
            rec->key = false;
            ++rec->ordered_out;
            label = rec->label;
            mirror = visibility_mirror_;
        }
    }
    if (mirror) mirror(label, false);
}

// An order call that has already copied the earlier mirror still finishes with that one; the new
// mirror serves calls that take the lock afterwards.
void SimPanels::set_visibility_mirror(std::function<void(const std::string&, bool)> mirror) {
    util::MutexLock lock(mutex_);
    visibility_mirror_ = std::move(mirror);
}

bool SimPanels::is_key_window(NativeWindow window) {
    QM_ASSERT_MAIN_THREAD();
    util::MutexLock lock(mutex_);
    auto* rec = native_locked(window);
    return rec && rec->key;
}

// One pass sets the flag on the matching window and clears it on the others, which keeps at most
// one window key. An unknown id therefore leaves no window key at all.
void SimPanels::make_key_window(NativeWindow window) {
    QM_ASSERT_MAIN_THREAD();
    util::MutexLock lock(mutex_);
    for (auto& [id, rec] : natives_) rec.key = id == window;
}

// Checks the thread only; no state changes and no call is recorded.
void SimPanels::disable_screen_updates_until_flush(NativeWindow) { QM_ASSERT_MAIN_THREAD(); }

// Asks the feed about the windows from the highest level down. The first window that has the
// pointer inside decides; failing that, the first one that gave any report does. nullopt means
// there is no feed or no window had a report, and the callers then fall back on the values set by
// hand.
std::optional<SimPanels::Fed> SimPanels::fed_pointer() {
    struct Candidate {
        std::string label;
        Rect frame;
        std::int64_t level = 0;
    };
    PointerFeed feed;
    std::vector<Candidate> candidates;
    {
        util::MutexLock lock(mutex_);
        if (!pointer_feed_) return std::nullopt;
        // The feed and what is needed of each window are copied here, because the feed is called
        // further down without the lock and natives_ may change meanwhile.
        feed = pointer_feed_;
        for (const auto& [id, rec] : natives_) {
            auto level = rec.settings.find(WindowSetting::Level);
            candidates.push_back(
                {rec.label, rec.frame, level == rec.settings.end() ? 0 : level->second});
        }
    }
    // A higher level comes first, and the stable sort keeps windows of equal level in the order of
    // natives_. Levels 0, 3, 0 are asked as 3, then the first 0, then the second.
    std::stable_sort(candidates.begin(), candidates.end(),
                     [](const Candidate& a, const Candidate& b) { return a.level > b.level; });
    std::optional<Fed> outside;
    for (const auto& c : candidates) {
        // The feed's point counts from the window's top left corner with y down. With a frame at
        // (100, 200) that is 300 high, a report of (10, 20) becomes x = 110 and y = 200 + 300 - 20
        // = 480.
        const auto real = feed(c.label);
        if (!real) continue;
        // The same spot of the window in AppKit's space (y up).
        const Fed placed{Point{c.frame.x + real->x, c.frame.y + c.frame.height - real->y},
                         real->buttons};
        if (real->inside) return placed;
        // Only the first report from outside is kept, but the loop goes on, since a window further
        // down may still have the pointer inside and then wins.
        if (!outside) outside = placed;
    }
    return outside;
}

// A feed's report goes before the point from set_pointer. fed_pointer takes mutex_ itself, so the
// lock here has to come after it.
std::optional<Point> SimPanels::mouse_location() {
    QM_ASSERT_MAIN_THREAD();
    if (auto fed = fed_pointer()) return fed->location;
    util::MutexLock lock(mutex_);
    return pointer_;
}

// Same order as mouse_location, but with a feed call of its own: a location and buttons read one
// after the other can come from different moments.
std::optional<std::uint64_t> SimPanels::pressed_mouse_buttons() {
    QM_ASSERT_MAIN_THREAD();
    if (auto fed = fed_pointer()) return fed->buttons;
    util::MutexLock lock(mutex_);
    return pressed_buttons_;
}

// Setting an empty feed makes the pointer reads use the values of set_pointer and
// set_pressed_buttons again.
void SimPanels::set_pointer_feed(PointerFeed feed) {
    util::MutexLock lock(mutex_);
    pointer_feed_ = std::move(feed);
}

// The index is checked here and not when it is set, so it may be stored before its screen exists.
// Index 1 with a single screen gives nullopt.
std::optional<Screen> SimPanels::main_screen() {
    QM_ASSERT_MAIN_THREAD();
    util::MutexLock lock(mutex_);
    if (!main_screen_ || *main_screen_ >= screens_.size()) return std::nullopt;
    return screens_[*main_screen_];
}

bool SimPanels::has_webview(NativeWindow window) {
    QM_ASSERT_MAIN_THREAD();
    util::MutexLock lock(mutex_);
    auto* rec = native_locked(window);
    return rec && rec->webview;
}

// Areas recorded earlier stay in the record while the web view is absent; they are hidden from the
// answer, not erased.
std::vector<std::uint64_t> SimPanels::webview_tracking_area_options(NativeWindow window) {
    QM_ASSERT_MAIN_THREAD();
    util::MutexLock lock(mutex_);
    auto* rec = native_locked(window);
    return rec && rec->webview ? rec->tracking_areas : std::vector<std::uint64_t>{};
}

// The rectangle is ignored and only the options are recorded, which is all
// webview_tracking_area_options gives back.
void SimPanels::add_webview_tracking_area(NativeWindow window, const Rect&, std::uint64_t options) {
    QM_ASSERT_MAIN_THREAD();
    util::MutexLock lock(mutex_);
    if (auto* rec = native_locked(window); rec && rec->webview)
        record_call(rec->tracking_areas, options);
}

void SimPanels::make_webview_first_responder(NativeWindow window) {
    QM_ASSERT_MAIN_THREAD();
    util::MutexLock lock(mutex_);
    if (auto* rec = native_locked(window); rec && rec->webview) rec->webview_first_responder = true;
}

// The script is not run here: it is recorded, then handed to the mirror if there is one, with the
// lock released as for the visibility mirror. true means that the window has a web view and the
// script was recorded, even without a mirror, and tells nothing about what the script did.
bool SimPanels::evaluate_script(NativeWindow window, const std::string& script) {
    QM_ASSERT_MAIN_THREAD();
    std::string label;
    std::function<void(const std::string&, const std::string&)> mirror;
    {
        util::MutexLock lock(mutex_);
        auto* rec = native_locked(window);
        if (!rec || !rec->webview) return false;
        record_call(rec->scripts, script);
        label = rec->label;
        mirror = script_mirror_;
    }
    if (mirror) mirror(label, script);
    return true;
}

void SimPanels::set_script_mirror(
    std::function<void(const std::string&, const std::string&)> mirror) {
    util::MutexLock lock(mutex_);
    script_mirror_ = std::move(mirror);
}

// The view's rectangle is in the window's own space: the size follows the frame and the origin
// stays at zero. A frame of (100, 200, 300, 50) gives (0, 0, 300, 50).
std::optional<ContentView> SimPanels::content_view(NativeWindow window) {
    QM_ASSERT_MAIN_THREAD();
    util::MutexLock lock(mutex_);
    auto* rec = native_locked(window);
    if (!rec) return std::nullopt;
    return ContentView{Rect{0, 0, rec->frame.width, rec->frame.height}, rec->flipped};
}

bool SimPanels::visual_effect_view_available() {
    QM_ASSERT_MAIN_THREAD();
    util::MutexLock lock(mutex_);
    return glass_available_;
}

// Each call yields a new handle, whatever the options: the count goes up first, so with 2 images
// made before, the next handle is 6003.
MaskImage SimPanels::create_mask_image(const MaskImageOptions&) {
    QM_ASSERT_MAIN_THREAD();
    util::MutexLock lock(mutex_);
    ++mask_images_;
    return 6000 + static_cast<MaskImage>(mask_images_);
}

// 0 tells the caller that no view was made, because the window is unknown or glass is switched
// off. The view's id is kept in two places, glass_ and the window's own list, and both must stay
// in step: glass_of looks up each listed id with at(), which throws for one without a record.
GlassView SimPanels::create_glass_view(NativeWindow window, const GlassViewOptions& options) {
    QM_ASSERT_MAIN_THREAD();
    util::MutexLock lock(mutex_);
    auto* rec = native_locked(window);
    if (!rec || !glass_available_) return 0;
    GlassView id = next_glass_++;
    // The frame starts as the one in the options and then changes on its own through
    // set_glass_frame, while the stored options keep the original. Material -1 and an empty
    // appearance mean that neither was set yet.
    glass_[id] = GlassRecord{window, options, options.frame, -1, {}};
    rec->glass.insert(rec->glass.begin(), id);  // below every other subview
    return id;
}

void SimPanels::set_glass_frame(GlassView view, const Rect& frame) {
    QM_ASSERT_MAIN_THREAD();
    util::MutexLock lock(mutex_);
    if (auto it = glass_.find(view); it != glass_.end()) it->second.frame = frame;
}

void SimPanels::set_glass_material(GlassView view, std::int64_t material) {
    QM_ASSERT_MAIN_THREAD();
    util::MutexLock lock(mutex_);
    if (auto it = glass_.find(view); it != glass_.end()) it->second.material = material;
}

// The result speaks of the appearance name only. An unsupported name is refused before the view is
// looked up, and a supported one gives true even when the view is unknown.
bool SimPanels::set_glass_appearance(GlassView view, const std::string& appearance) {
    QM_ASSERT_MAIN_THREAD();
    util::MutexLock lock(mutex_);
    if (appearance != "NSAppearanceNameAqua" && appearance != "NSAppearanceNameDarkAqua")
        return false;
    if (auto it = glass_.find(view); it != glass_.end()) it->second.appearance = appearance;
    return true;
}

// The window's list is cleaned first, since the window is read from the record that the last line
// erases. Removing a view twice does nothing the second time.
void SimPanels::remove_glass_view(GlassView view) {
    QM_ASSERT_MAIN_THREAD();
    util::MutexLock lock(mutex_);
    auto it = glass_.find(view);
    if (it == glass_.end()) return;
    if (auto* rec = native_locked(it->second.window)) std::erase(rec->glass, view);
    glass_.erase(it);
}

// Affects only what native_window answers. The record stays, so ids handed out earlier go on
// working.
void SimPanels::set_native_missing(const std::string& label, bool missing) {
    util::MutexLock lock(mutex_);
    if (missing)
        native_missing_.insert(label);
    else
        native_missing_.erase(label);
}

// The set decides for windows made later, and the loop brings records that already exist into
// line.
void SimPanels::set_webview_present(const std::string& label, bool present) {
    util::MutexLock lock(mutex_);
    if (present)
        webview_missing_.erase(label);
    else
        webview_missing_.insert(label);
    for (auto& [id, rec] : natives_)
        if (rec.label == label) rec.webview = present;
}

void SimPanels::set_pointer(std::optional<Point> pointer) {
    util::MutexLock lock(mutex_);
    pointer_ = pointer;
}

void SimPanels::set_pressed_buttons(std::optional<std::uint64_t> buttons) {
    util::MutexLock lock(mutex_);
    pressed_buttons_ = buttons;
}

void SimPanels::set_main_screen_index(std::optional<std::size_t> index) {
    util::MutexLock lock(mutex_);
    main_screen_ = index;
}

void SimPanels::set_glass_available(bool available) {
    util::MutexLock lock(mutex_);
    glass_available_ = available;
}

// Returns a copy, so the caller may read it without the lock. Unlike native_window it makes no
// record, ignores the missing mark and may be called off the main thread.
std::optional<SimPanels::NativeRecord> SimPanels::native_record(const std::string& label) const {
    util::MutexLock lock(mutex_);
    for (const auto& [id, rec] : natives_)
        if (rec.label == label) return rec;
    return std::nullopt;
}

std::optional<SimPanels::GlassRecord> SimPanels::glass_record(GlassView view) const {
    util::MutexLock lock(mutex_);
    auto it = glass_.find(view);
    if (it == glass_.end()) return std::nullopt;
    return it->second;
}

// create_glass_view inserts at the front, so views made as 1, 2, 3 are stored 3, 2, 1 and come out
// here as 1, 2, 3.
std::vector<SimPanels::GlassRecord> SimPanels::glass_of(const std::string& label) const {
    util::MutexLock lock(mutex_);
    std::vector<GlassRecord> out;
    for (const auto& [id, rec] : natives_) {
        if (rec.label != label) continue;
        // Front to back among the glass: the last created lies lowest.
        for (auto it = rec.glass.rbegin(); it != rec.glass.rend(); ++it)
            out.push_back(glass_.at(*it));
    }
    return out;
}

int SimPanels::mask_images() const {
    util::MutexLock lock(mutex_);
    return mask_images_;
}

// Each operation holds a shared_ptr, which keeps the panels alive as long as the operation exists.
// panels.native and panels.set_window_frame use methods that assert the main thread, so they have
// to run there.
void SimPanels::register_window_operations(const std::shared_ptr<SimPanels>& self, World& world) {
    (void)world.add_operation("panels.set_pointer", [self](const Json& a) -> util::Result<Json> {
        // null clears the location only; the pressed buttons keep their value.
        if (a.is_null()) {
            self->set_pointer(std::nullopt);
            return Json(nullptr);
        }
        if (!a.is_object() || !a.contains("x") || !a.contains("y") || !a["x"].is_number() ||
            !a["y"].is_number())
            return util::make_error("x and y must be numbers");
        // All checks come before the first change, so a refused call leaves location and buttons
        // as they were. -1 and 1.5 are refused here.
        if (a.contains("buttons") && !a["buttons"].is_null() && !a["buttons"].is_number_unsigned())
            return util::make_error("buttons must be a whole number");
        self->set_pointer(Point{a["x"].get<double>(), a["y"].get<double>()});
        // Without "buttons" the earlier state stays, while null clears it.
        if (a.contains("buttons"))
            self->set_pressed_buttons(
                a["buttons"].is_null()
                    ? std::nullopt
                    : std::optional<std::uint64_t>(a["buttons"].get<std::uint64_t>()));
        return Json(nullptr);
    });
    (void)world.add_operation("panels.native", [self](const Json& a) -> util::Result<Json> {
        if (!a.is_object() || !a.contains("label") || !a["label"].is_string())
            return util::make_error("label must be a text");
        auto rec = self->native_record(a["label"].get<std::string>());
        // An unknown label must be answered before native_window is called below, which would
        // otherwise create the window just by asking about it.
        if (!rec) return Json(nullptr);
        Json settings = Json::object();
        for (const auto& [k, v] : rec->settings) settings[setting_name(k)] = v;
        Json glass = Json::array();
        for (const auto& g : self->glass_of(rec->label))
            glass.push_back(Json{{"frame", rect_json(g.frame)},
                                 {"material", g.material},
                                 {"appearance", g.appearance}});
        // rec is a copy taken at the start, while the glass and the panel check are read
        // afterwards under locks of their own.
        return Json{
            {"class", rec->class_name}, {"panel", self->is_panel(self->native_window(rec->label))},
            {"settings", settings},     {"frame", rect_json(rec->frame)},
            {"visible", rec->visible},  {"key", rec->key},
            {"fronted", rec->fronted},  {"glass", glass}};
    });
    (void)world.add_operation(
        "panels.set_window_frame", [self](const Json& a) -> util::Result<Json> {
            if (!a.is_object() || !a.contains("label") || !a["label"].is_string() ||
                !a.contains("frame"))
                return util::make_error("label and frame are needed");
            auto frame = rect_from_json(a["frame"]);
            if (!frame) return util::make_error(frame.error());
            // native_window makes the record if needed, so a frame can be set before the program
            // first asks for the window.
            self->set_window_frame(self->native_window(a["label"].get<std::string>()), *frame,
                                   false);
            return Json(nullptr);
        });
    (void)world.add_operation(
        "panels.drop_native_view", [self](const Json& a) -> util::Result<Json> {
            if (!a.is_object() || !a.contains("label") || !a["label"].is_string() ||
                !a.contains("dropped") || !a["dropped"].is_boolean())
                return util::make_error("label and dropped are needed");
            self->set_native_missing(a["label"].get<std::string>(), a["dropped"].get<bool>());
            return Json(nullptr);
        });
}

}  // namespace quillmorne::platform::sim
