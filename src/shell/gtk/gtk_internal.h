#pragma once
// Internals of the GTK backend shared by its sources. GTK-thread objects
// unless a comment says otherwise.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <cstdio>
#include <deque>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "runtime/runtime.h"
#include "shell/gtk/gtk_shell.h"
#include "shell/gtk/x11_keys.h"
#include "shell/operations.h"
#include "util/thread_annotations.h"
#include "util/thread_name.h"

namespace quillmorne::shell::gtk::detail {

// A C callback must never let an exception unwind through GTK's frames.
template <class F>
void guarded(const char* where, F&& fn) noexcept {
    try {
        fn();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "quillmorne shell: %s failed: %s\n", where, e.what());
    } catch (...) {
        std::fprintf(stderr, "quillmorne shell: %s failed\n", where);
    }
}

// The GTK loop as work queued for it sees it: its queue, and whether the app
// object still exists and its loop runs. Shared by that work, so late work
// never touches a dead app and the queue outlives every holder.
struct GtkLoop {
    runtime::MainQueue queue;
    std::atomic<bool> running{false};
    bool load() const { return running.load(); }
    void store(bool value) { running.store(value); }
};
using AliveFlag = std::shared_ptr<GtkLoop>;

// Queues `fn` for the GTK thread (inline when already there). Work that would
// run after the loop is gone, or after the queue closed, is dropped.
void post_to_gtk(const AliveFlag& alive, std::function<void()> fn);

class AppImpl;
class WindowImpl;

// A monitor as the shell reports it: physical pixels.
Monitor monitor_info(GdkMonitor* monitor);

class WindowImpl final : public Window, public std::enable_shared_from_this<WindowImpl> {
  public:
    WindowImpl(AppImpl& app, WindowOptions options);
    ~WindowImpl() override;

    // GTK thread: builds the GTK window and its web view, related to
    // `related` (sharing its web process) unless null or the window is
    // incognito, and has the app start its page load (AppImpl::begin_first_load).
    void build(WebKitWebContext* web_context, WebKitWebView* related);
    // GTK thread: the first page load. A deferred load waits in the app's
    // queue until started; a window that is shown starts it at once.
    void start_load();
    void defer_load() { load_deferred_ = true; }
    bool load_deferred() const { return load_deferred_; }
    // Runs `fn` once the page's first load has ended (at once when it has;
    // starts a deferred one). Also runs when the window goes first.
    void when_loaded(std::function<void()> fn);

    const std::string& label() const override { return label_; }
    Status show() override;
    Status hide() override;
    Status set_focus() override;
    Status unminimize() override;
    Status minimize() override;
    Status close() override;
    Status destroy() override;
    Result<bool> is_visible() override;
    Result<bool> is_minimized() override;
    Result<bool> is_focused() override;
    Result<double> scale_factor() override;
    Result<Position> outer_position() override;
    Result<Size> inner_size() override;
    Status set_position_logical(Position p) override;
    Status set_position_physical(Position p) override;
    Status set_size_logical(Size s) override;
    Status set_size_physical(Size s) override;
    Status set_always_on_top(bool on) override;
    Status set_ignore_cursor_events(bool ignore) override;
    Status set_content_protected(bool on) override;
    Status set_icon(const std::vector<std::uint8_t>& image_bytes) override;
    Result<Monitor> current_monitor() override;
    Status with_webview(std::function<void(void* webview)> fn) override;
    void on_event(std::function<void(WindowEvent&)> listener) override;

    // GTK thread.
    WebKitWebView* view() const { return view_; }
    GtkWindow* gtk_window() const { return window_ ? GTK_WINDOW(window_) : nullptr; }
    const WindowOptions& options() const { return options_; }
    bool alive() const { return window_ != nullptr; }
    bool content_protected() const { return content_protected_; }
    Status start_dragging();
    // A page listener (event:listen) of the current document; answers its id.
    std::uint64_t listen(const std::string& event);
    void unlisten(const std::string& event, std::uint64_t id);
    // Runs the dispatcher script when the current page listens to `event`
    // and is one of our pages.
    void deliver_event(const std::string& event, const std::string& script);
    // Runs a dispatcher script for a channel of the page generation given.
    void deliver_channel(std::uint64_t generation, const std::string& script);
    std::uint64_t generation() const { return generation_; }
    // The close request: listeners and handler may keep the window.
    void request_close();
    // The rectangles the page shows (page points); they cut a transparent
    // window (GtkApp::shape_from_page_call).
    void set_shown_regions(std::vector<GdkRectangle> regions);
    // The real pointer over the page; nullopt when the window is not shown.
    std::optional<PagePointer> pointer_over() const;
    // The X keyboard focus, as the page asks for it (AppImpl::keyboard_key):
    // taken from the window that holds it, and given back to that one.
    void take_keyboard();
    void give_back_keyboard();

  private:
    template <class R, class F>
    R on_gtk(F&& fn);

    void configure_toplevel();
    void create_view(WebKitWebContext* web_context, WebKitWebView* related);
    void add_title_bar_overlay();
    void apply_size_request();
    void connect_signals();
    void dispatch(WindowEvent& event);
    void handle_message(JSCValue* value, WebKitScriptMessageReply* reply);
    void on_load_changed(WebKitLoadEvent load_event);
    void on_destroyed();
    void on_configure();
    double scale() const;
    Size logical_inner_size() const;

    static gboolean on_delete_event(GtkWidget*, GdkEvent*, gpointer self);
    static void on_destroy_signal(GtkWidget*, gpointer self);
    static gboolean on_focus_in(GtkWidget*, GdkEvent*, gpointer self);
    static gboolean on_focus_out(GtkWidget*, GdkEvent*, gpointer self);
    static gboolean on_configure_event(GtkWidget*, GdkEvent*, gpointer self);
    static void on_scale_notify(GObject*, GParamSpec*, gpointer self);
    static void on_load_changed_signal(WebKitWebView*, WebKitLoadEvent, gpointer self);
    static gboolean on_script_message(WebKitUserContentManager*, JSCValue*,
                                      WebKitScriptMessageReply*, gpointer self);
    static void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason,
                                          gpointer self);
    void first_load_ended();
    // Cuts a transparent window to its shown regions.
    void apply_shape();
    // The colour a transparent window's page is drawn on: opaque.
    void apply_backdrop();
    // Where the window lets clicks through, what its page shows still takes
    // them (the whole window where it takes every click).
    void apply_input_shape();
    // The shown regions in the window's points.
    std::vector<GdkRectangle> shown_in_window() const;
    static void on_composited_changed(GdkScreen*, gpointer self);

    // Used on the GTK thread only, and only while the loop runs (live_app):
    // a window handle may outlive the app.
    AppImpl* live_app() const { return loop_->load() ? app_ : nullptr; }

    AppImpl* app_;
    const AliveFlag loop_;
    const std::string label_;
    WindowOptions options_;

    GtkWidget* window_ = nullptr;   // owned by GTK as a toplevel
    GtkWidget* content_ = nullptr;  // the overlay holding the view
    GdkScreen* screen_ = nullptr;   // whose compositing we follow (transparent windows)
    WebKitWebView* view_ = nullptr;
    WebKitUserContentManager* content_manager_ = nullptr;  // owned by the view

    std::map<std::uint64_t, std::string>
        listeners_by_id_;  // page listeners of the current document
    std::uint64_t generation_ = 0;
    bool content_protected_ = false;
    bool load_deferred_ = false;       // waits in the app's queue of first loads
    bool first_load_pending_ = false;  // started and not yet ended
    int crash_reloads_ = 0;
    std::vector<std::function<void()>> after_first_load_;
    Size size_;  // logical inner size last asked for or seen
    std::optional<Position> last_position_;
    std::optional<Size> last_size_;
    int last_scale_ = 1;
    std::vector<GdkRectangle> shown_regions_;  // what the page last reported
    bool reported_regions_ = false;            // the page has reported them once
    bool ignore_cursor_ = false;               // clicks pass through (but the shown regions)
    bool input_shaped_ = false;                // where clicks land was ever asked
    // The X window that held the keyboard before the page took it (0: the
    // focus followed the pointer); nullopt while the page has not taken it.
    std::optional<unsigned long> keyboard_previous_;

    util::Mutex listeners_mutex_;
    std::vector<std::function<void(WindowEvent&)>> listeners_ QM_GUARDED_BY(listeners_mutex_);
};

// In-memory start-at-login switch (a later port maps it onto the system).
class MemoryAutostart final : public Autostart {
  public:
    Status enable() override;
    Status disable() override;
    Result<bool> is_enabled() override;

  private:
    util::Mutex mutex_;
    bool enabled_ QM_GUARDED_BY(mutex_) = false;
};

// Global shortcuts are recorded only: dictation never uses this facility.
class RecordedShortcuts final : public GlobalShortcuts {
  public:
    Status register_shortcut(const std::string& accelerator) override;
    Status unregister_all() override;
    std::vector<std::string> registered() override;

  private:
    util::Mutex mutex_;
    std::vector<std::string> accelerators_ QM_GUARDED_BY(mutex_);
};

class AppImpl final : public GtkApp, private OperationHooks {
  public:
    AppImpl(Builder builder, AppContext context, std::vector<std::string> args);
    ~AppImpl() override;
    AppImpl(const AppImpl&) = delete;
    AppImpl& operator=(const AppImpl&) = delete;

    // App
    const AppContext& context() const override { return context_; }
    const std::vector<std::string>& args() const override { return args_; }
    Status emit(const std::string& event, const Json& payload) override;
    Status emit_to(const std::string& window_label, const std::string& event,
                   const Json& payload) override;
    std::shared_ptr<Window> get_window(const std::string& label) override;
    std::vector<std::shared_ptr<Window>> windows() override;
    Result<std::shared_ptr<Window>> create_window(const WindowOptions& options) override;
    Status set_activation_policy(ActivationPolicy policy) override;
    Status set_menu(const Menu& menu,
                    std::function<void(App&, const std::string& id)> on_menu_event) override;
    Status create_tray(const TrayOptions& options,
                       std::function<void(App&, const TrayEvent&)> on_event) override;
    Result<std::vector<Monitor>> monitors() override;
    Result<Monitor> primary_monitor() override;
    Result<Position> cursor_position() override;
    Status clipboard_write_text(const std::string& text) override;
    Result<std::string> clipboard_read_text() override;
    GlobalShortcuts& global_shortcuts() override { return shortcuts_; }
    Autostart& autostart() override { return autostart_; }
    Status register_plugin(const std::string& name) override;
    void exit(int code) override;
    void restart() override;

    // Runner
    App& app() override { return *this; }
    int run() override;

    // Drivable
    void deliver(Invocation call) override;
    void set_event_observer(std::function<void(const EmittedEvent&)> observer) override;
    void set_channel_observer(std::function<void(std::uint64_t, const Json&)> observer) override;
    Result<bool> simulate_close_request(const std::string& label) override;
    Status simulate_reopen() override;
    Status simulate_tray_event(const TrayEvent& event) override;
    Status simulate_menu_event(const std::string& id) override;
    Status simulate_second_launch(const std::vector<std::string>& args,
                                  const std::string& cwd) override;
    Status simulate_page_load(const std::string& webview_label,
                              const PageLoadEvent& event) override;

    // GtkApp
    Status post_script(const std::string& window_label, const std::string& script) override;
    Result<Json> evaluate_script(const std::string& window_label, const std::string& function_body,
                                 std::chrono::milliseconds timeout) override;
    Status snapshot_png(const std::string& window_label, const std::string& path,
                        std::chrono::milliseconds timeout) override;
    std::optional<ActivationPolicy> activation_policy() const override;
    std::optional<Menu> menu() const override;
    std::optional<TrayOptions> tray() const override;
    std::vector<std::string> plugin_names() const override;
    bool restart_requested() const override { return restart_.load(); }
    void trust_service_authority(const std::string& origin, const std::string& ca_file) override;
    void shape_from_page_call(const std::string& command, const std::string& key) override;
    void keyboard_from_page_call(const std::string& command, const std::string& key) override;
    std::optional<PagePointer> pointer_over(const std::string& window_label) override;
    std::vector<TrayMenuEntry> tray_menu_entries() override;
    Status choose_tray_menu_entry(std::size_t index) override;
    void set_key_feed(std::uint32_t global_keysym,
                      std::function<void(const RealKey&)> feed) override;
    Status show_app_window(const AppWindowView& view) override;
    Status remove_app_window(std::int32_t id) override;
    void set_app_window_focus_feed(std::function<void(std::int32_t id)> on_focus) override;
    std::vector<AppWindowFacts> app_windows() override;
    // The argument of a page call that reports what its page shows; null when
    // the call reports none. Any thread (fixed before run()).
    const std::string* shape_key(const std::string& command) const;
    // Likewise the argument of a page call that asks for the keyboard.
    const std::string* keyboard_key(const std::string& command) const;
    // GTK thread: makes the web context trust the stand-in's certificate once
    // it can be verified (no-op without a configured service or once done).
    void refresh_service_trust();

    // For windows (GTK thread unless noted).
    const Handlers& handlers() const { return builder_.handlers(); }
    const Builder& builder() const { return builder_; }
    const std::string& token() const { return token_; }
    const std::string& bridge() const { return bridge_; }
    // Compact title-bar buttons (GTK thread; made with the first one).
    GtkStyleProvider* title_button_style();
    runtime::MainQueue& main_queue() override { return alive_->queue; }
    const AliveFlag& alive() const { return alive_; }                          // any thread
    bool running() const { return alive_->load() && util::is_main_thread(); }  // any thread
    // Routes one call through the access list to an operation or a command.
    void route(Invocation call);
    // Reports a message sent over a command's channel (any thread).
    void report_channel_message(std::uint64_t channel, const Json& message);
    std::uint64_t next_listener_id() { return next_listener_id_.fetch_add(1); }  // any thread
    void window_destroyed(const std::string& label);
    // First page loads, GTK thread. Views share one web process, so a page
    // that waits (hidden, made while another first load runs) starts after
    // it: the page being shown gets the process to itself.
    void begin_first_load(WindowImpl& window);
    void load_now(WindowImpl& window);
    void first_load_ended();
    // A page finished loading: what waited for the first one goes on.
    void page_finished();
    std::shared_ptr<WindowImpl> find_window(const std::string& label) const;  // any thread

  private:
    template <class R, class F>
    R on_gtk(F&& fn);

    // OperationHooks: page listeners belong to the window's current document.
    Result<std::uint64_t> listen(const std::string& window_label,
                                 const std::string& event) override;
    Status unlisten(const std::string& window_label, const std::string& event,
                    std::uint64_t id) override;
    Result<WindowFacts> window_facts(const std::string& label) override;
    Status toggle_maximize(const std::string& label) override;
    Status start_dragging(const std::string& label) override;
    Result<std::shared_ptr<Window>> create_window_here(const WindowOptions& options);
    WebKitWebView* related_view() const;
    void setup_web_context();
    void serve(WebKitURISchemeRequest* request);
    void deliver_event(const std::string& target, const std::string& event, const Json& payload);
    Status show_tray_icon();
    void rebuild_tray_menu();
    void tray_entry_chosen(GtkMenuItem* entry);
    void menu_event(const std::string& id);
    void teardown_tray();
    void teardown();
    void run_event(RunEvent event);
    static gboolean on_exit_idle(gpointer data);
    // The real keyboard and the windows of simulated applications
    // (gtk_app_windows.cpp); GTK thread.
    struct AppWindow;
    void start_key_watch();
    bool key_wanted(std::uint32_t keysym) const;
    void show_app_window_here(const AppWindowView& view);
    void teardown_app_windows();

    Builder builder_;
    const AppContext context_;
    const std::vector<std::string> args_;
    const std::string token_;
    std::string bridge_;
    AliveFlag alive_ = std::make_shared<GtkLoop>();

    std::atomic<bool> exit_requested_{false};
    std::atomic<int> exit_code_{0};
    std::atomic<bool> restart_{false};
    std::atomic<std::uint64_t> next_listener_id_{1};
    std::shared_ptr<std::atomic<bool>> wake_pending_ = std::make_shared<std::atomic<bool>>(false);

    mutable util::Mutex mutex_;  // everything below up to the GTK-thread part
    std::map<std::string, std::shared_ptr<WindowImpl>> windows_ QM_GUARDED_BY(mutex_);
    std::optional<ActivationPolicy> policy_ QM_GUARDED_BY(mutex_);
    std::optional<Menu> menu_ QM_GUARDED_BY(mutex_);
    std::optional<TrayOptions> tray_options_ QM_GUARDED_BY(mutex_);
    std::vector<std::string> plugins_ QM_GUARDED_BY(mutex_);
    std::function<void(const EmittedEvent&)> event_observer_ QM_GUARDED_BY(mutex_);
    std::function<void(std::uint64_t, const Json&)> channel_observer_ QM_GUARDED_BY(mutex_);
    std::function<void(App&, const std::string&)> menu_handler_ QM_GUARDED_BY(mutex_);

    // Set before run(); the GTK thread reads them.
    std::string service_origin_;
    std::string service_ca_file_;
    std::map<std::string, std::string> shape_calls_;     // command -> argument
    std::map<std::string, std::string> keyboard_calls_;  // command -> argument
    std::uint32_t key_feed_keysym_ = 0;
    std::function<void(const RealKey&)> key_feed_;
    std::function<void(std::int32_t)> app_window_focus_feed_;

    // GTK thread.
    WebKitWebContext* web_context_ = nullptr;
    int first_loads_running_ = 0;
    std::deque<std::weak_ptr<WindowImpl>> waiting_loads_;
    bool service_trusted_ = false;
    GtkCssProvider* title_button_style_ = nullptr;
    std::function<void(App&, const TrayEvent&)> tray_handler_;
    GObject* indicator_ = nullptr;
    std::string tray_dir_;
    std::string tray_icon_;      // a file in tray_dir_, or an icon name
    bool tray_waiting_ = false;  // the indicator is made once a page has loaded
    bool first_page_loaded_ = false;
    std::unique_ptr<X11KeyWatch> key_watch_;
    std::map<std::int32_t, std::unique_ptr<AppWindow>> app_windows_;

    RecordedShortcuts shortcuts_;
    MemoryAutostart autostart_;
};

// The window of one simulated application; GTK thread.
struct AppImpl::AppWindow {
    AppImpl* app = nullptr;
    std::int32_t id = 0;
    GtkWidget* window = nullptr;  // owned by GTK as a toplevel
    GtkWidget* hint = nullptr;
    GtkTextBuffer* buffer = nullptr;  // owned by its view
    AppWindowView view;
};

}  // namespace quillmorne::shell::gtk::detail
