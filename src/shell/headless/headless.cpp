#include "shell/headless/headless.h"

#include <algorithm>
#include <cstdio>

#include "runtime/runtime.h"
#include "shell/headless/internal.h"
#include "shell/page_args.h"
#include "shell/page_call.h"
#include "util/text.h"
#include "util/thread_annotations.h"
#include "util/thread_name.h"

namespace quillmorne::shell::headless {
namespace {}  // namespace

class HeadlessApp::Shortcuts final : public GlobalShortcuts {
  public:
    Status register_shortcut(const std::string& accelerator) override {
        if (accelerator.empty()) return error("a shortcut needs an accelerator");
        util::MutexLock lock(lock_);
        if (std::find(registered_.begin(), registered_.end(), accelerator) != registered_.end()) {
            return error("shortcut " + accelerator + " is registered already");
        }
        registered_.push_back(accelerator);
        return {};
    }
    Status unregister_all() override {
        util::MutexLock lock(lock_);
        registered_.clear();
        return {};
    }
    std::vector<std::string> registered() override {
        util::MutexLock lock(lock_);
        return registered_;
    }

  private:
    util::Mutex lock_;
    std::vector<std::string> registered_ QM_GUARDED_BY(lock_);
};

class HeadlessApp::LoginItem final : public Autostart {
  public:
    explicit LoginItem(std::vector<std::string> launch_args)
        : launch_args_(std::move(launch_args)) {}
    Status enable() override {
        util::MutexLock lock(lock_);
        enabled_ = true;
        return {};
    }
    Status disable() override {
        util::MutexLock lock(lock_);
        enabled_ = false;
        return {};
    }
    Result<bool> is_enabled() override {
        util::MutexLock lock(lock_);
        return enabled_;
    }
    const std::vector<std::string>& launch_args() const { return launch_args_; }

  private:
    util::Mutex lock_;
    bool enabled_ QM_GUARDED_BY(lock_) = false;
    const std::vector<std::string> launch_args_;
};

namespace {

std::vector<std::string> autostart_args(const Builder& builder) {
    std::vector<std::string> out;
    for (const auto& plugin : builder.plugins()) {
        if (plugin.name != "autostart" || !plugin.settings.is_object()) continue;
        auto it = plugin.settings.find("args");
        if (it == plugin.settings.end() || !it->is_array()) continue;
        for (const auto& a : *it) {
            if (a.is_string()) out.push_back(a.get<std::string>());
        }
    }
    return out;
}

}  // namespace

HeadlessApp::HeadlessApp(Builder builder, AppContext context, std::vector<std::string> args)
    : handlers_(builder.handlers()),
      context_(std::move(context)),
      args_(std::move(args)),
      monitors_{Monitor{"Simulated Display", {0, 0}, {2880, 1800}, 2.0}},
      shortcuts_(std::make_unique<Shortcuts>()),
      login_item_(std::make_unique<LoginItem>(autostart_args(builder))) {
    builder.apply_states(*this);
    for (const auto& plugin : builder.plugins()) {
        plugin_names_.push_back(plugin.name);
        if (plugin.init_script) init_scripts_.push_back(*plugin.init_script);
    }
}

HeadlessApp::~HeadlessApp() = default;

// ---- windows ---------------------------------------------------------------

HeadlessApp::Entry* HeadlessApp::find_locked(std::uint64_t id) const {
    for (const auto& e : windows_) {
        if (e->id == id) return e.get();
    }
    return nullptr;
}

HeadlessApp::Entry* HeadlessApp::find_locked(const std::string& label) const {
    for (const auto& e : windows_) {
        if (e->record.label == label) return e.get();
    }
    return nullptr;
}

bool HeadlessApp::is_live(std::uint64_t id) const {
    util::MutexLock lock(lock_);
    return find_locked(id) != nullptr;
}

Monitor HeadlessApp::primary_locked() const {
    return monitors_.empty() ? Monitor{"Simulated Display", {0, 0}, {2880, 1800}, 2.0}
                             : monitors_.front();
}

void HeadlessApp::focus_locked(Entry& entry, Effects& effects) {
    for (auto& other : windows_) {
        if (other.get() != &entry && other->record.focused) {
            other->record.focused = false;
            effects.emplace_back(other->handle, WindowEventKind::LostFocus);
        }
    }
    if (!entry.record.focused) {
        entry.record.focused = true;
        effects.emplace_back(entry.handle, WindowEventKind::Focused);
    }
}

Status HeadlessApp::update_window(std::uint64_t id, const std::string& label,
                                  const std::function<Status(Entry&, Effects&)>& change) {
    Effects effects;
    Status status;
    {
        util::MutexLock lock(lock_);
        Entry* entry = find_locked(id);
        if (entry == nullptr) return window_gone(label);
        status = change(*entry, effects);
    }
    post_effects(std::move(effects));
    return status;
}

Result<WindowRecord> HeadlessApp::read_window(std::uint64_t id, const std::string& label) const {
    util::MutexLock lock(lock_);
    const Entry* entry = find_locked(id);
    if (entry == nullptr) return util::make_error(window_gone(label).error());
    return entry->record;
}

Status HeadlessApp::destroy_window(std::uint64_t id, const std::string& label) {
    std::shared_ptr<HeadlessWindow> handle;
    {
        util::MutexLock lock(lock_);
        auto it = std::find_if(windows_.begin(), windows_.end(),
                               [&](const auto& e) { return e->id == id; });
        if (it == windows_.end()) return window_gone(label);
        handle = (*it)->handle;
        (*it)->record.destroyed = true;
        (*it)->record.focused = false;
        destroyed_[label] = (*it)->record;
        windows_.erase(it);
        std::erase_if(page_listeners_,
                      [&](const PageListener& l) { return l.window_label == label; });
    }
    post_effects({{handle, WindowEventKind::Destroyed}});
    return {};
}

Result<bool> HeadlessApp::close_now(std::uint64_t id, const std::string& label) {
    std::shared_ptr<HeadlessWindow> handle;
    {
        util::MutexLock lock(lock_);
        Entry* entry = find_locked(id);
        if (entry == nullptr) return util::make_error(window_gone(label).error());
        handle = entry->handle;
    }
    WindowEvent event{WindowEventKind::CloseRequested};
    dispatch_window_event(*handle, event);
    if (event.close_prevented) return false;
    // A handler may have destroyed it already; closed either way.
    (void)destroy_window(id, label);
    return true;
}

void HeadlessApp::post_effects(Effects effects) {
    for (auto& [window, kind] : effects) {
        main_queue_.post([alive = std::weak_ptr<int>(alive_), this, window = window, kind = kind] {
            if (alive.expired() || ended_) return;
            WindowEvent event{kind};
            dispatch_window_event(*window, event);
        });
    }
}

void HeadlessApp::dispatch_window_event(HeadlessWindow& window, WindowEvent& event) {
    for (auto& listener : window.listeners()) listener(event);
    if (handlers_.window_event) handlers_.window_event(*this, window, event);
}

void HeadlessApp::post_page_load(const std::string& label, std::uint64_t id,
                                 const std::string& url) {
    for (auto kind : {PageLoadKind::Started, PageLoadKind::Finished}) {
        main_queue_.post([alive = std::weak_ptr<int>(alive_), this, label, id, url, kind] {
            // A page whose window is gone does not finish loading.
            if (alive.expired() || ended_ || !is_live(id)) return;
            if (handlers_.page_load) handlers_.page_load(*this, label, PageLoadEvent{url, kind});
        });
    }
}

std::shared_ptr<Window> HeadlessApp::get_window(const std::string& label) {
    util::MutexLock lock(lock_);
    Entry* entry = find_locked(label);
    return entry ? entry->handle : nullptr;
}

std::vector<std::shared_ptr<Window>> HeadlessApp::windows() {
    util::MutexLock lock(lock_);
    std::vector<std::shared_ptr<Window>> out;
    for (const auto& e : windows_) out.push_back(e->handle);
    return out;
}

Result<std::shared_ptr<Window>> HeadlessApp::create_window(const WindowOptions& options) {
    if (auto ok = page_args::check_window_options(options); !ok)
        return util::make_error(ok.error());
    Effects effects;
    std::shared_ptr<HeadlessWindow> handle;
    std::string url;
    std::uint64_t id = 0;
    {
        util::MutexLock lock(lock_);
        if (find_locked(options.label) != nullptr) {
            return util::make_error("a window with label \"" + util::excerpt(options.label) +
                                    "\" already exists");
        }
        id = next_window_id_++;
        auto entry = std::make_unique<Entry>();
        entry->id = id;
        handle = std::make_shared<HeadlessWindow>(this, alive_, options.label, id);
        entry->handle = handle;
        WindowRecord& r = entry->record;
        const Monitor primary = primary_locked();
        std::string path = options.url;
        if (!path.empty() && path.front() == '/') path.erase(0, 1);
        url = path.find("://") != std::string::npos ? options.url
                                                    : std::string(kPageOrigin) + "/" + path;
        r.label = options.label;
        r.url = url;
        r.title = options.title;
        r.options = options;
        r.visible = options.visible;
        r.maximized = options.maximized;
        r.always_on_top = options.always_on_top;
        r.content_protected = options.content_protected;
        r.scale_factor = primary.scale_factor;
        r.size = {options.width * r.scale_factor, options.height * r.scale_factor};
        if (options.center) {
            r.position = {primary.position.x + (primary.size.width - r.size.width) / 2,
                          primary.position.y + (primary.size.height - r.size.height) / 2};
        } else if (options.x && options.y) {
            r.position = {*options.x * r.scale_factor, *options.y * r.scale_factor};
        } else {
            r.position = primary.position;
        }
        windows_.push_back(std::move(entry));
        if (options.visible && options.focused && options.focusable)
            focus_locked(*windows_.back(), effects);
    }
    post_page_load(options.label, id, url);
    post_effects(std::move(effects));
    return std::shared_ptr<Window>(handle);
}

Status HeadlessApp::set_window_scale_factor(const std::string& label, double scale) {
    if (!(scale > 0)) return error("scale factor must be positive");
    std::uint64_t id = 0;
    {
        util::MutexLock lock(lock_);
        Entry* e = find_locked(label);
        if (e == nullptr) return error("no window " + label);
        id = e->id;
    }
    return update_window(id, label, [scale](Entry& e, Effects& fx) {
        const double ratio = scale / e.record.scale_factor;
        e.record.scale_factor = scale;
        e.record.size = {e.record.size.width * ratio, e.record.size.height * ratio};
        fx.emplace_back(e.handle, WindowEventKind::ScaleFactorChanged);
        return Status{};
    });
}

std::optional<WindowRecord> HeadlessApp::window_record(const std::string& label) const {
    util::MutexLock lock(lock_);
    if (const Entry* e = find_locked(label)) return e->record;
    if (auto it = destroyed_.find(label); it != destroyed_.end()) return it->second;
    return std::nullopt;
}

// ---- events and channels ---------------------------------------------------

void HeadlessApp::record_event(EmittedEvent event) {
    std::function<void(const EmittedEvent&)> observer;
    {
        util::MutexLock lock(lock_);
        events_.push_back(event);
        if (events_.size() > kEventRecordLimit) events_.pop_front();
        observer = event_observer_;
    }
    if (observer) observer(event);
}

Status HeadlessApp::emit(const std::string& event, const Json& payload) {
    if (!page_args::is_valid_event_name(event)) return error("invalid event name: " + event);
    record_event({event, "*", payload});
    return {};
}

Status HeadlessApp::emit_to(const std::string& window_label, const std::string& event,
                            const Json& payload) {
    if (!page_args::is_valid_event_name(event)) return error("invalid event name: " + event);
    record_event({event, window_label, payload});
    return {};
}

void HeadlessApp::record_channel_message(std::uint64_t channel, const Json& message) {
    std::function<void(std::uint64_t, const Json&)> observer;
    {
        util::MutexLock lock(lock_);
        channel_messages_.emplace_back(channel, message);
        if (channel_messages_.size() > kEventRecordLimit)
            channel_messages_.erase(channel_messages_.begin());
        observer = channel_observer_;
    }
    if (observer) observer(channel, message);
}

Status HeadlessChannel::send(const Json& message) {
    if (alive_.expired()) return error("the application has ended");
    app_->record_channel_message(id_, message);
    return {};
}

void HeadlessApp::set_event_observer(std::function<void(const EmittedEvent&)> observer) {
    util::MutexLock lock(lock_);
    event_observer_ = std::move(observer);
}

void HeadlessApp::set_channel_observer(std::function<void(std::uint64_t, const Json&)> observer) {
    util::MutexLock lock(lock_);
    channel_observer_ = std::move(observer);
}

std::vector<EmittedEvent> HeadlessApp::emitted_events() const {
    util::MutexLock lock(lock_);
    return {events_.begin(), events_.end()};
}

void HeadlessApp::clear_emitted_events() {
    util::MutexLock lock(lock_);
    events_.clear();
}

std::vector<std::pair<std::uint64_t, Json>> HeadlessApp::channel_messages() const {
    util::MutexLock lock(lock_);
    return channel_messages_;
}

std::vector<PageListener> HeadlessApp::page_listeners() const {
    util::MutexLock lock(lock_);
    return page_listeners_;
}

// ---- page calls ------------------------------------------------------------

void HeadlessApp::deliver(Invocation call) {
    if (!call.channel_for) {
        call.channel_for =
            [this, alive = std::weak_ptr<int>(alive_)](const Json& v) -> std::shared_ptr<Channel> {
            auto id = page_args::channel_ref(v);
            if (!id) return nullptr;
            return std::make_shared<HeadlessChannel>(this, alive, *id);
        };
    }
    if (util::is_main_thread()) {
        route(std::move(call));
        return;
    }
    auto responder = call.responder;
    const bool queued = main_queue_.post(
        [alive = std::weak_ptr<int>(alive_), this, call = std::move(call)]() mutable {
            if (alive.expired()) return;
            if (ended_) {
                if (call.responder) call.responder->reject("the application has ended");
                return;
            }
            route(std::move(call));
        });
    if (!queued && responder) responder->reject("the application has ended");
}

void HeadlessApp::route(Invocation call) {
    route_page_call(*this, handlers_, std::move(call), *this);
}

Result<std::uint64_t> HeadlessApp::listen(const std::string& window_label,
                                          const std::string& event) {
    util::MutexLock lock(lock_);
    if (find_locked(window_label) == nullptr) return util::make_error("no window " + window_label);
    const std::uint64_t id = next_listener_id_++;
    page_listeners_.push_back({window_label, event, id});
    return id;
}

Status HeadlessApp::unlisten(const std::string& window_label, const std::string& event,
                             std::uint64_t id) {
    util::MutexLock lock(lock_);
    std::erase_if(page_listeners_, [&](const PageListener& l) {
        return l.id == id && l.event == event && l.window_label == window_label;
    });
    return {};
}

Result<WindowFacts> HeadlessApp::window_facts(const std::string& label) {
    util::MutexLock lock(lock_);
    const Entry* e = find_locked(label);
    if (e == nullptr) return util::make_error("no window " + label);
    const WindowRecord& r = e->record;
    return WindowFacts{r.title,
                       r.maximized,
                       r.always_on_top,
                       r.options.decorations,
                       r.options.resizable,
                       r.options.closable,
                       r.options.fullscreen};
}

Status HeadlessApp::toggle_maximize(const std::string& label) {
    std::uint64_t id = 0;
    {
        util::MutexLock lock(lock_);
        const Entry* e = find_locked(label);
        if (e == nullptr) return error("no window " + label);
        id = e->id;
    }
    return update_window(id, label, [](Entry& e, Effects&) {
        e.record.maximized = !e.record.maximized;
        return Status{};
    });
}

Status HeadlessApp::start_dragging(const std::string& label) {
    util::MutexLock lock(lock_);
    if (find_locked(label) == nullptr) return error("no window " + label);
    return {};
}

// ---- the rest of the application handle ------------------------------------

Status HeadlessApp::set_activation_policy(ActivationPolicy policy) {
    util::MutexLock lock(lock_);
    policy_ = policy;
    policy_history_.push_back(policy);
    return {};
}

Status HeadlessApp::set_menu(const Menu& menu,
                             std::function<void(App&, const std::string&)> on_menu_event) {
    util::MutexLock lock(lock_);
    menu_ = menu;
    menu_handler_ = std::move(on_menu_event);
    return {};
}

Status HeadlessApp::create_tray(const TrayOptions& options,
                                std::function<void(App&, const TrayEvent&)> on_event) {
    if (options.png.empty()) return error("a tray icon needs an image");
    util::MutexLock lock(lock_);
    tray_ = options;
    tray_handler_ = std::move(on_event);
    return {};
}

Result<std::vector<Monitor>> HeadlessApp::monitors() {
    util::MutexLock lock(lock_);
    if (monitors_.empty()) return util::make_error("no monitor");
    return monitors_;
}

Result<Monitor> HeadlessApp::primary_monitor() {
    util::MutexLock lock(lock_);
    if (monitors_.empty()) return util::make_error("no monitor");
    return monitors_.front();
}

Result<Position> HeadlessApp::cursor_position() {
    util::MutexLock lock(lock_);
    return cursor_;
}

void HeadlessApp::set_monitors(std::vector<Monitor> monitors) {
    util::MutexLock lock(lock_);
    monitors_ = std::move(monitors);
}

void HeadlessApp::set_cursor_position(Position position) {
    util::MutexLock lock(lock_);
    cursor_ = position;
}

Status HeadlessApp::clipboard_write_text(const std::string& text) {
    util::MutexLock lock(lock_);
    clipboard_ = text;
    return {};
}

Result<std::string> HeadlessApp::clipboard_read_text() {
    util::MutexLock lock(lock_);
    if (!clipboard_) return util::make_error("the clipboard holds no text");
    return *clipboard_;
}

GlobalShortcuts& HeadlessApp::global_shortcuts() { return *shortcuts_; }

Autostart& HeadlessApp::autostart() { return *login_item_; }

std::vector<std::string> HeadlessApp::autostart_launch_args() const {
    return login_item_->launch_args();
}

Status HeadlessApp::register_plugin(const std::string& name) {
    if (name.empty()) return error("a plugin needs a name");
    util::MutexLock lock(lock_);
    if (std::find(plugin_names_.begin(), plugin_names_.end(), name) != plugin_names_.end()) {
        return error("plugin " + name + " is registered already");
    }
    plugin_names_.push_back(name);
    return {};
}

void HeadlessApp::exit(int code) {
    {
        util::MutexLock lock(lock_);
        // The first request decides the code.
        if (exit_requested_) return;
        exit_requested_ = true;
        exit_code_ = code;
    }
    main_queue_.post([] {});  // wakes the loop
}

void HeadlessApp::restart() {
    {
        util::MutexLock lock(lock_);
        restart_requested_ = true;
    }
    exit(0);
}

bool HeadlessApp::restart_requested() const {
    util::MutexLock lock(lock_);
    return restart_requested_;
}

bool HeadlessApp::exit_requested() const {
    util::MutexLock lock(lock_);
    return exit_requested_;
}

std::optional<ActivationPolicy> HeadlessApp::activation_policy() const {
    util::MutexLock lock(lock_);
    return policy_;
}

std::vector<ActivationPolicy> HeadlessApp::activation_policy_history() const {
    util::MutexLock lock(lock_);
    return policy_history_;
}

std::optional<Menu> HeadlessApp::menu() const {
    util::MutexLock lock(lock_);
    return menu_;
}

std::optional<TrayOptions> HeadlessApp::tray() const {
    util::MutexLock lock(lock_);
    return tray_;
}

std::vector<std::string> HeadlessApp::plugin_names() const {
    util::MutexLock lock(lock_);
    return plugin_names_;
}

std::vector<std::string> HeadlessApp::init_scripts() const {
    util::MutexLock lock(lock_);
    return init_scripts_;
}

// ---- the loop --------------------------------------------------------------

int HeadlessApp::run() {
    {
        util::MutexLock lock(lock_);
        if (ran_) {
            std::fputs("error while running the application: the event loop has run already\n",
                       stderr);
            return 101;
        }
        ran_ = true;
    }
    util::mark_main_thread();

    for (const auto& options : context_.config.windows) {
        if (!options.create_at_start) continue;
        if (auto created = create_window(options); !created) {
            std::fprintf(stderr, "error while running the application: %s\n",
                         created.error().c_str());
            ended_ = true;
            main_queue_.close();
            return 101;
        }
    }
    if (handlers_.setup) {
        if (auto ok = handlers_.setup(*this); !ok) {
            std::fprintf(stderr, "error while running the application: setup failed: %s\n",
                         ok.error().c_str());
            // Nothing reaches the program's handlers after a fatal stop.
            ended_ = true;
            main_queue_.close();
            return 101;
        }
    }
    if (handlers_.run_event) handlers_.run_event(*this, RunEvent{RunEventKind::Ready});

    for (;;) {
        main_queue_.run_pending();
        if (exit_requested()) break;
        // Every way out of the loop posts work (exit does), so an idle loop
        // sleeps until there is some.
        main_queue_.wait_for_work(std::chrono::hours(24));
    }
    int code = 0;
    {
        util::MutexLock lock(lock_);
        code = exit_code_;
    }
    if (handlers_.run_event) {
        handlers_.run_event(*this, RunEvent{RunEventKind::ExitRequested, false, code});
        handlers_.run_event(*this, RunEvent{RunEventKind::Exit, false, code});
    }
    // Work still queued runs when the queue closes; window events and page
    // loads are no longer delivered once Exit was.
    ended_ = true;
    main_queue_.close();
    return code;
}

template <class F>
auto HeadlessApp::on_main(F&& fn) {
    if (util::is_main_thread()) return fn();
    return main_queue_.run_sync(std::forward<F>(fn));
}

// ---- a person's actions ----------------------------------------------------

Result<bool> HeadlessApp::simulate_close_request(const std::string& label) {
    return on_main([&]() -> Result<bool> {
        std::uint64_t id = 0;
        {
            util::MutexLock lock(lock_);
            Entry* e = find_locked(label);
            if (e == nullptr) return util::make_error("no window " + label);
            id = e->id;
        }
        return close_now(id, label);
    });
}

Status HeadlessApp::simulate_reopen() {
    return on_main([&]() -> Status {
        bool visible = false;
        {
            util::MutexLock lock(lock_);
            for (const auto& e : windows_) visible = visible || e->record.visible;
        }
        if (handlers_.run_event)
            handlers_.run_event(*this, RunEvent{RunEventKind::Reopen, visible, 0});
        return {};
    });
}

Status HeadlessApp::simulate_tray_event(const TrayEvent& event) {
    return on_main([&]() -> Status {
        std::function<void(App&, const TrayEvent&)> handler;
        {
            util::MutexLock lock(lock_);
            if (!tray_) return error("there is no tray icon");
            handler = tray_handler_;
        }
        if (handler) handler(*this, event);
        return {};
    });
}

Status HeadlessApp::simulate_menu_event(const std::string& id) {
    return on_main([&]() -> Status {
        std::function<void(App&, const std::string&)> handler;
        std::optional<MenuItem> item;
        {
            util::MutexLock lock(lock_);
            if (!menu_) return error("there is no menu");
            for (const auto& sub : menu_->submenus) {
                for (const auto& i : sub.items) {
                    if (!item && i.id == id) item = i;
                }
            }
            handler = menu_handler_;
        }
        if (!item || id.empty()) return error("no menu item " + id);
        if (!item->enabled) return error("menu item " + id + " is disabled");
        // Predefined items act inside the shell; only Quit has an effect here.
        if (item->predefined) {
            if (*item->predefined == PredefinedItem::Quit) exit(0);
            return {};
        }
        if (handler) handler(*this, id);
        return {};
    });
}

Status HeadlessApp::simulate_second_launch(const std::vector<std::string>& args,
                                           const std::string& cwd) {
    return on_main([&]() -> Status {
        if (handlers_.second_instance) handlers_.second_instance(*this, args, cwd);
        return {};
    });
}

Status HeadlessApp::simulate_page_load(const std::string& webview_label,
                                       const PageLoadEvent& event) {
    return on_main([&]() -> Status {
        if (handlers_.page_load) handlers_.page_load(*this, webview_label, event);
        return {};
    });
}

std::unique_ptr<HeadlessApp> build(Builder builder, AppContext context,
                                   std::vector<std::string> args) {
    return std::make_unique<HeadlessApp>(std::move(builder), std::move(context), std::move(args));
}

}  // namespace quillmorne::shell::headless
