#pragma once
// The headless shell: no GUI, windows are records. It runs the program's
// handlers exactly as a desktop backend would (setup once, page loads, window,
// run, tray, menu and second-launch events, page calls through the access
// list) and lets tests and the stdio driver play a person's part.
//
// Threads: App and Window methods may be called from any thread; state changes
// happen at once under a lock, and the events they cause reach the handlers
// from the event loop on the main thread. Handlers never run under the lock.
// The app must outlive every use of its windows; a Window used after the app
// is gone answers with an error.

#include <atomic>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "shell/drivable.h"
#include "shell/operations.h"
#include "shell/shell.h"
#include "util/thread_annotations.h"

namespace quillmorne::shell::headless {

// Pages "load" from here: <origin>/<page path>.
inline constexpr const char* kPageOrigin = "quillmorne://localhost";

// One window as the headless shell keeps it. Position and size are physical.
struct WindowRecord {
    std::string label;
    std::string url;
    std::string title;
    WindowOptions options;
    bool visible = false;
    bool minimized = false;
    bool maximized = false;
    bool focused = false;
    bool always_on_top = false;
    bool ignore_cursor_events = false;
    bool content_protected = false;
    Position position;
    Size size;
    double scale_factor = 2.0;
    std::size_t icon_bytes = 0;
    bool destroyed = false;
};

// A page's subscription made through "event:listen".
struct PageListener {
    std::string window_label;
    std::string event;
    std::uint64_t id = 0;
};

class HeadlessWindow;
class HeadlessChannel;

class HeadlessApp final : public App, public Runner, public Drivable, private OperationHooks {
  public:
    // Most recent emitted events kept for inspection.
    static constexpr std::size_t kEventRecordLimit = 4096;

    HeadlessApp(Builder builder, AppContext context, std::vector<std::string> args);
    ~HeadlessApp() override;
    HeadlessApp(const HeadlessApp&) = delete;
    HeadlessApp& operator=(const HeadlessApp&) = delete;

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
    GlobalShortcuts& global_shortcuts() override;
    Autostart& autostart() override;
    runtime::MainQueue& main_queue() override { return main_queue_; }
    Status register_plugin(const std::string& name) override;
    void exit(int code) override;
    // Records the request and ends the loop with code 0; the composition root
    // starts the program again when restart_requested() says so.
    void restart() override;

    // Runner: marks the calling thread as the main thread, creates the
    // configuration's windows, calls setup once (a failure: message on stderr,
    // code 101), delivers Ready, drains the main queue until exit(code), then
    // ExitRequested and Exit, closes the main queue and returns the code.
    App& app() override { return *this; }
    int run() override;

    // Drivable. A channel reference in a call's arguments is the text
    // "__CHANNEL__:<id>"; messages sent over it go to the channel observer.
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

    // Simulated machine.
    void set_monitors(std::vector<Monitor> monitors);  // the first one is the primary
    void set_cursor_position(Position position);
    // The window moved to a screen with another scale (ScaleFactorChanged).
    Status set_window_scale_factor(const std::string& label, double scale);

    // Inspection. A label's live window, else the last one destroyed under
    // it (destroyed set), else nothing.
    std::optional<WindowRecord> window_record(const std::string& label) const;
    std::vector<EmittedEvent> emitted_events() const;
    void clear_emitted_events();
    std::optional<ActivationPolicy> activation_policy() const override;
    std::vector<ActivationPolicy> activation_policy_history() const;
    std::optional<Menu> menu() const override;
    std::optional<TrayOptions> tray() const;
    std::vector<std::string> plugin_names() const;
    std::vector<std::string> init_scripts() const;
    std::vector<std::string> autostart_launch_args() const;
    std::vector<PageListener> page_listeners() const;
    std::vector<std::pair<std::uint64_t, Json>> channel_messages() const;
    bool restart_requested() const;
    bool exit_requested() const;

  private:
    friend class HeadlessWindow;
    friend class HeadlessChannel;
    class Shortcuts;
    class LoginItem;
    struct Entry;

    // Runs on the main thread; from another thread it waits for the loop.
    template <class F>
    auto on_main(F&& fn);

    void route(Invocation call);
    // OperationHooks: page listeners are kept per window label.
    Result<std::uint64_t> listen(const std::string& window_label,
                                 const std::string& event) override;
    Status unlisten(const std::string& window_label, const std::string& event,
                    std::uint64_t id) override;
    Result<WindowFacts> window_facts(const std::string& label) override;
    Status toggle_maximize(const std::string& label) override;
    // There is no pointer to move a window with: nothing happens.
    Status start_dragging(const std::string& label) override;

    // Window changes happen under lock_; the window events they cause are
    // collected and posted to the loop once the lock is released.
    using Effects = std::vector<std::pair<std::shared_ptr<HeadlessWindow>, WindowEventKind>>;
    Status update_window(std::uint64_t id, const std::string& label,
                         const std::function<Status(Entry&, Effects&)>& change);
    Result<WindowRecord> read_window(std::uint64_t id, const std::string& label) const;
    Status destroy_window(std::uint64_t id, const std::string& label);
    Result<bool> close_now(std::uint64_t id, const std::string& label);  // main thread
    void focus_locked(Entry& entry, Effects& effects) QM_REQUIRES(lock_);
    Entry* find_locked(std::uint64_t id) const QM_REQUIRES(lock_);
    Entry* find_locked(const std::string& label) const QM_REQUIRES(lock_);
    void post_effects(Effects effects);
    void dispatch_window_event(HeadlessWindow& window, WindowEvent& event);
    void post_page_load(const std::string& label, std::uint64_t id, const std::string& url);
    void record_event(EmittedEvent event);
    void record_channel_message(std::uint64_t channel, const Json& message);
    Monitor primary_locked() const QM_REQUIRES(lock_);
    bool is_live(std::uint64_t id) const;

    const Handlers handlers_;
    const AppContext context_;
    const std::vector<std::string> args_;
    // Posted work checks this token so that it never reaches a gone app.
    runtime::MainQueue main_queue_;
    std::shared_ptr<int> alive_ = std::make_shared<int>(0);

    mutable util::Mutex lock_;
    std::vector<std::unique_ptr<Entry>> windows_
        QM_GUARDED_BY(lock_);  // live windows, in creation order
    std::map<std::string, WindowRecord> destroyed_
        QM_GUARDED_BY(lock_);  // the last destroyed window of each label
    std::uint64_t next_window_id_ QM_GUARDED_BY(lock_) = 1;
    std::vector<Monitor> monitors_ QM_GUARDED_BY(lock_);
    Position cursor_ QM_GUARDED_BY(lock_);
    std::deque<EmittedEvent> events_ QM_GUARDED_BY(lock_);
    std::function<void(const EmittedEvent&)> event_observer_ QM_GUARDED_BY(lock_);
    std::function<void(std::uint64_t, const Json&)> channel_observer_ QM_GUARDED_BY(lock_);
    std::vector<std::pair<std::uint64_t, Json>> channel_messages_ QM_GUARDED_BY(lock_);
    std::optional<ActivationPolicy> policy_ QM_GUARDED_BY(lock_);
    std::vector<ActivationPolicy> policy_history_ QM_GUARDED_BY(lock_);
    std::optional<Menu> menu_ QM_GUARDED_BY(lock_);
    std::function<void(App&, const std::string&)> menu_handler_ QM_GUARDED_BY(lock_);
    std::optional<TrayOptions> tray_ QM_GUARDED_BY(lock_);
    std::function<void(App&, const TrayEvent&)> tray_handler_ QM_GUARDED_BY(lock_);
    std::optional<std::string> clipboard_ QM_GUARDED_BY(lock_);
    std::vector<std::string> plugin_names_ QM_GUARDED_BY(lock_);
    std::vector<std::string> init_scripts_ QM_GUARDED_BY(lock_);
    std::vector<PageListener> page_listeners_ QM_GUARDED_BY(lock_);
    std::uint64_t next_listener_id_ QM_GUARDED_BY(lock_) = 1;
    bool ran_ QM_GUARDED_BY(lock_) = false;
    std::atomic<bool> ended_{false};  // the loop is over: no more handler calls
    bool exit_requested_ QM_GUARDED_BY(lock_) = false;
    int exit_code_ QM_GUARDED_BY(lock_) = 0;
    bool restart_requested_ QM_GUARDED_BY(lock_) = false;
    // Set at construction.
    std::unique_ptr<Shortcuts> shortcuts_;
    std::unique_ptr<LoginItem> login_item_;
};

// Builds the headless application (single instance is the composition root's
// business, before this). The plugin "autostart" may carry
// settings {"args": [text...]}: the arguments its login entry launches with.
std::unique_ptr<HeadlessApp> build(Builder builder, AppContext context,
                                   std::vector<std::string> args);

}  // namespace quillmorne::shell::headless
