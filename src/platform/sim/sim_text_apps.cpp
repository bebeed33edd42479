/*
 * Plays applications with one text field each that take a paste the way real ones do. add spreads
 * an application over the workspace, the Accessibility port and apps_. After attach, a key event
 * runs through on_key, which checks the shortcut, the front application and the focus, and on to
 * pick_up, which appends the pasteboard's text at once or from a delayed thread. mutex_ guards the
 * texts, the paste count and the observer; other ports and the observer are called outside it, so
 * an observer may call back into this object.
 */
#include "platform/sim/sim_text_apps.h"

#include "util/thread_annotations.h"

namespace quillmorne::platform::sim {

SimTextApps::SimTextApps(std::shared_ptr<SimClock> clock, std::shared_ptr<SimWorkspace> workspace,
                         std::shared_ptr<SimAccessibility> accessibility,
                         std::shared_ptr<SimInputSynth> input,
                         std::shared_ptr<SimPasteboard> pasteboard)
    : clock_(std::move(clock)),
      workspace_(std::move(workspace)),
      accessibility_(std::move(accessibility)),
      input_(std::move(input)),
      pasteboard_(std::move(pasteboard)) {}

// The threads are moved out under the lock but joined without it, because a pick-up takes mutex_
// itself and joining under it could deadlock. All are asked to stop first; the local vector then
// joins them on leaving, while the members they use still exist.
SimTextApps::~SimTextApps() {
    std::vector<std::jthread> threads;
    {
        util::MutexLock lock(mutex_);
        threads.swap(pickups_);
    }
    for (auto& t : threads) t.request_stop();
}

// Must run after a shared_ptr owns the object, since weak_from_this is empty before that and each
// key would be dropped. The pointer is weak because this object holds the input port, so a strong
// one in the listener would make a cycle.
void SimTextApps::attach() {
    std::weak_ptr<SimTextApps> weak = weak_from_this();
    input_->set_key_listener([weak](const KeyEvent& e) {
        if (auto self = weak.lock()) self->on_key(e);
    });
}

void SimTextApps::add(const TextAppSetup& setup) {
    const auto pid = setup.pid;
    SimWorkspace::App app;
    app.pid = pid;
    app.name = setup.name;
    app.bundle_id = setup.bundle_id;
    app.icon = solid_icon(10, 120, 200, 255);
    workspace_->add_app(std::move(app));
    workspace_->update_app_details(pid, [&setup](SimWorkspace::AppDetails& d) {
        d.executable_path = "/Applications/" + setup.name + ".app/Contents/MacOS/" + setup.name;
        d.bundle_path = "/Applications/" + setup.name + ".app";
    });

    const auto app_el = application_element(pid);
    const auto field = field_element(pid);
    accessibility_->add_application(pid);
    auto text = [](const std::string& s) {
        return AxCopyResult{0, CfValue::of_string(std::u16string(s.begin(), s.end()))};
    };
    accessibility_->set_attribute(field, "AXRole", text(setup.role));
    if (setup.subrole) accessibility_->set_attribute(field, "AXSubrole", text(*setup.subrole));
    accessibility_->set_attribute(field, "AXEnabled",
                                  AxCopyResult{0, CfValue::of_bool(setup.enabled)});
    accessibility_->set_attribute(field, "AXValue", text(""));
    accessibility_->set_settable(field, "AXValue", AxSettableResult{0, setup.value_settable});
    // has_caret decides only whether the attribute exists; its value is an empty CfValue, and it
    // is marked settable in either case.
    if (setup.has_caret)
        accessibility_->set_attribute(field, "AXSelectedTextRange", AxCopyResult{0, CfValue{}});
    accessibility_->set_settable(field, "AXSelectedTextRange", AxSettableResult{0, true});
    accessibility_->set_element_attribute(field, "AXWindow",
                                          AxElementResult{0, window_element(pid)});
    // A nonzero result makes the attempt to focus the field fail, which plays an application that
    // refuses focus; 0 lets it succeed.
    accessibility_->set_focus_behaviour(field, app_el, setup.refuses_focus ? -25200 : 0);
    // No focus is played as a successful answer without an element, the same state that
    // set_field_focused(pid, false) produces.
    accessibility_->set_element_attribute(
        app_el, "AXFocusedUIElement",
        setup.focused ? AxElementResult{0, field} : AxElementResult{0, std::nullopt});
    TextAppView view;
    {
        util::MutexLock lock(mutex_);
        // Replaces the state of an earlier application with the same pid, text included. The view
        // is taken under the lock and reported after it is released.
        apps_[pid] = AppState{setup, ""};
        view = view_of(pid, apps_[pid], true);
    }
    report(view);
}

// The text is dropped from the view of an application that is gone. The last flag is true only for
// the secure subrole; an application without a subrole compares unequal and gives false.
TextAppView SimTextApps::view_of(std::int32_t pid, const AppState& app, bool present) {
    return TextAppView{pid, app.setup.name, present ? app.text : std::string(), present,
                       app.setup.subrole == "AXSecureTextField"};
}

std::vector<TextAppView> SimTextApps::views() const {
    util::MutexLock lock(mutex_);
    std::vector<TextAppView> out;
    for (const auto& [pid, app] : apps_) out.push_back(view_of(pid, app, true));
    return out;
}

// Held through a shared pointer so that report can take a cheap copy under the lock. An empty
// function is stored as null, which turns reporting off.
void SimTextApps::set_observer(std::function<void(const TextAppView&)> observer) {
    util::MutexLock lock(mutex_);
    observer_ =
        observer
            ? std::make_shared<const std::function<void(const TextAppView&)>>(std::move(observer))
            : nullptr;
}

// The copied pointer keeps the observer alive during the call even if another thread replaces it
// meanwhile. The old observer can therefore still be running after set_observer has returned.
void SimTextApps::report(const TextAppView& view) {
    std::shared_ptr<const std::function<void(const TextAppView&)>> observer;
    {
        util::MutexLock lock(mutex_);
        observer = observer_;
    }
    if (observer) (*observer)(view);
}

// Nullopt means that no application has this pid; an empty field gives an empty text instead.
std::optional<std::string> SimTextApps::field_text(std::int32_t pid) const {
    util::MutexLock lock(mutex_);
    auto it = apps_.find(pid);
    if (it == apps_.end()) return std::nullopt;
    return it->second.text;
}

// Changes only what Accessibility answers. The text stays the same, so no view is reported.
void SimTextApps::set_field_focused(std::int32_t pid, bool focused) {
    accessibility_->set_element_attribute(
        application_element(pid), "AXFocusedUIElement",
        focused ? AxElementResult{0, field_element(pid)} : AxElementResult{0, std::nullopt});
}

void SimTextApps::clear_field(std::int32_t pid) {
    TextAppView view;
    {
        util::MutexLock lock(mutex_);
        auto it = apps_.find(pid);
        if (it == apps_.end()) return;
        it->second.text.clear();
        view = view_of(pid, it->second, true);
    }
    accessibility_->set_attribute(field_element(pid), "AXValue",
                                  AxCopyResult{0, CfValue::of_string(u"")});
    report(view);
}

void SimTextApps::quit(std::int32_t pid) {
    workspace_->remove_app(pid);
    accessibility_->remove_application(pid);
    // Clears the front only if this application held it, so quitting one in the background leaves
    // the front as it is.
    if (workspace_->frontmost_application_pid() == pid) workspace_->set_frontmost(std::nullopt);
    TextAppView view;
    {
        util::MutexLock lock(mutex_);
        auto it = apps_.find(pid);
        if (it == apps_.end()) return;
        // Taken before the erase, because the view needs the name from the entry.
        view = view_of(pid, it->second, false);
        apps_.erase(it);
    }
    report(view);
}

// Counts a delayed paste from before its thread starts until it is done or cancelled, so 0 means
// that none is still under way.
int SimTextApps::pending_pickups() const { return pending_pickups_.load(); }

int SimTextApps::pastes_seen() const {
    util::MutexLock lock(mutex_);
    return pastes_seen_;
}

void SimTextApps::on_key(const KeyEvent& event) {
    // Only presses with Command held go on; letting the release through as well would paste twice.
    if (!event.down || (event.flags & kEventFlagCommand) == 0) return;
    // Looks for the first key that types v in the current keyboard layout, since its position
    // differs between layouts. 9, the place of V on an ANSI keyboard, stays in use when none of
    // the 128 codes gives v.
    std::uint16_t v_code = 9;
    for (std::uint16_t code = 0; code < 128; ++code)
        if (input_->translate_key(code, 1) == u"v") {
            v_code = code;
            break;
        }
    if (event.key_code != v_code) return;
    const auto front = workspace_->frontmost_application_pid();
    if (!front) return;
    const auto pid = *front;
    auto focused =
        accessibility_->copy_element_attribute(application_element(pid), "AXFocusedUIElement");
    // An application without a focused element has an empty optional here, which never equals the
    // field, so the paste goes nowhere.
    if (focused.element != field_element(pid)) return;
    std::chrono::milliseconds delay{0};
    {
        util::MutexLock lock(mutex_);
        auto it = apps_.find(pid);
        if (it == apps_.end()) return;
        // Counted before picks_up is tested, so pastes_seen also includes pastes that reached a
        // field which ignores them.
        ++pastes_seen_;
        if (!it->second.setup.picks_up) return;
        delay = it->second.setup.pick_up_delay;
    }
    // Without a delay the paste happens on the thread that sent the key, so the text is in the
    // field when the listener returns.
    if (delay.count() <= 0) {
        pick_up(pid);
        return;
    }
    ++pending_pickups_;
    // Until its first sleep the clock's settle() waits for it, so a test
    // never moves time before the pick-up's deadline is set.
    clock_->hold();
    // The thread belongs to this object, which stops and joins it when it goes.
    std::jthread t([this, pid, delay](std::stop_token stop) {
        // Answers the hold placed before the thread was started; placed in here, it would come too
        // late if settle() ran before this thread did.
        clock_->hold_taken();
        // A sleep that returns false, as when the destructor stops it, skips the paste; the
        // pending count goes down in both cases.
        if (clock_->sleep_for(delay, stop)) pick_up(pid);
        --pending_pickups_;
    });
    util::MutexLock lock(mutex_);
    // Threads that have finished stay in this list too and are joined by the destructor.
    pickups_.push_back(std::move(t));
}

// Reads the pasteboard now and not when the key was pressed. With a delay of 200 ms, a program
// that puts the old text back after 100 ms gets that old text pasted, as with a slow real
// application.
void SimTextApps::pick_up(std::int32_t pid) {
    auto text = pasteboard_->read_string();
    if (!text) return;
    std::string value;
    TextAppView view;
    {
        util::MutexLock lock(mutex_);
        auto it = apps_.find(pid);
        // The application may have quit during the delay; the paste is then dropped without a
        // report.
        if (it == apps_.end()) return;
        // Text is added at the end, without regard to a caret or selection: "ab" followed by a
        // paste of "cd" gives "abcd".
        it->second.text += *text;
        value = it->second.text;
        view = view_of(pid, it->second, true);
    }
    accessibility_->set_attribute(
        field_element(pid), "AXValue",
        AxCopyResult{0, CfValue::of_string(std::u16string(value.begin(), value.end()))});
    report(view);
}

void SimTextApps::register_operations(const std::shared_ptr<SimTextApps>& self, World& world) {
    (void)world.add_operation("apps.add_text_app", [self](const Json& a) -> util::Result<Json> {
        if (auto ok = args::only_keys(
                a, {"pid", "name", "bundleId", "role", "subrole", "enabled", "valueSettable",
                    "hasCaret", "picksUp", "pickUpDelayMs", "focused", "refusesFocus"});
            !ok)
            return util::make_error(ok.error());
        auto pid = args::integer(a, "pid");
        if (!pid) return util::make_error(pid.error());
        // The upper limit is the largest value of a 32-bit pid, so the cast below keeps the number
        // unchanged.
        if (*pid < 1 || *pid > 0x7fffffff) return util::make_error("pid must be in 1..2^31-1");
        TextAppSetup setup;
        setup.pid = static_cast<std::int32_t>(*pid);
        // An absent key or one of another type leaves the default in setup, and flag below does
        // the same. out is generic because subrole is an optional text while the others are plain
        // ones.
        auto text = [&a](const char* key, auto& out) {
            if (a.contains(key) && a[key].is_string()) out = a[key].template get<std::string>();
        };
        auto flag = [&a](const char* key, bool& out) {
            if (a.contains(key) && a[key].is_boolean()) out = a[key].get<bool>();
        };
        text("name", setup.name);
        text("bundleId", setup.bundle_id);
        text("role", setup.role);
        text("subrole", setup.subrole);
        flag("enabled", setup.enabled);
        flag("valueSettable", setup.value_settable);
        flag("hasCaret", setup.has_caret);
        flag("picksUp", setup.picks_up);
        flag("focused", setup.focused);
        flag("refusesFocus", setup.refuses_focus);
        if (a.contains("pickUpDelayMs")) {
            auto ms = args::integer(a, "pickUpDelayMs");
            // The longest delay is one hour, and 0 means a paste at once on the thread that sends
            // the key.
            if (!ms || *ms < 0 || *ms > 3'600'000)
                return util::make_error("pickUpDelayMs must be 0..3600000");
            setup.pick_up_delay = std::chrono::milliseconds(*ms);
        }
        self->add(setup);
        return Json(nullptr);
    });
    (void)world.add_operation("apps.field_text", [self](const Json& a) -> util::Result<Json> {
        auto pid = args::integer(a, "pid");
        if (!pid) return util::make_error(pid.error());
        auto text = self->field_text(static_cast<std::int32_t>(*pid));
        if (!text) return util::make_error("no text application with that pid");
        return Json(*text);
    });
    (void)world.add_operation(
        "apps.set_field_focused", [self](const Json& a) -> util::Result<Json> {
            auto pid = args::integer(a, "pid");
            if (!pid) return util::make_error(pid.error());
            if (!a.contains("focused") || !a["focused"].is_boolean())
                return util::make_error("focused must be a boolean");
            self->set_field_focused(static_cast<std::int32_t>(*pid), a["focused"].get<bool>());
            return Json(nullptr);
        });
    (void)world.add_operation("apps.quit", [self](const Json& a) -> util::Result<Json> {
        auto pid = args::integer(a, "pid");
        if (!pid) return util::make_error(pid.error());
        // Unlike apps.field_text, this does not treat a pid without a text application as an
        // error: quit then ends without a report and the answer is null.
        self->quit(static_cast<std::int32_t>(*pid));
        return Json(nullptr);
    });
}

}  // namespace quillmorne::platform::sim
