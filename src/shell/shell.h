#pragma once
// The desktop shell API: the application handle, windows by label, events to
// pages, managed states, tray, menus, single instance, clipboard, global
// shortcuts, start at login and the builder. Backends: headless/ (tests, and
// the stdio driver) and gtk/.
//
// Threads: every method of App and Window may be called from any thread; a
// backend carries window work to the main thread itself (inline when the
// caller already is the main thread).

#include <any>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <typeindex>
#include <unordered_map>
#include <vector>

#include "runtime/runtime.h"
#include "shell/config.h"
#include "util/json.h"
#include "util/result.h"
#include "util/thread_annotations.h"

namespace quillmorne::shell {

using util::Json;
using util::Result;
using util::Status;

struct Position {
    double x = 0, y = 0;
};
struct Size {
    double width = 0, height = 0;
};
struct WorkArea {
    Position position;  // physical pixels
    Size size;          // physical pixels
};
struct Monitor {
    std::string name;
    Position position;  // physical pixels
    Size size;          // physical pixels
    double scale_factor = 1.0;
    // What the menu bar and the dock leave free; none: the whole monitor.
    std::optional<WorkArea> work_area = std::nullopt;
};

enum class WindowEventKind {
    CloseRequested,
    Destroyed,
    Focused,
    LostFocus,
    Moved,
    Resized,
    ScaleFactorChanged
};

struct WindowEvent {
    WindowEventKind kind;
    // For CloseRequested: set by a handler to keep the window.
    bool close_prevented = false;
    void prevent_close() { close_prevented = true; }
};

class Window {
  public:
    virtual ~Window() = default;
    virtual const std::string& label() const = 0;
    virtual Status show() = 0;
    virtual Status hide() = 0;
    virtual Status set_focus() = 0;
    virtual Status unminimize() = 0;
    virtual Status minimize() = 0;
    virtual Status close() = 0;    // as if the person closed it (close request first)
    virtual Status destroy() = 0;  // no close request
    virtual Result<bool> is_visible() = 0;
    virtual Result<bool> is_minimized() = 0;
    virtual Result<bool> is_focused() = 0;
    virtual Result<double> scale_factor() = 0;
    virtual Result<Position> outer_position() = 0;  // physical
    virtual Result<Size> inner_size() = 0;          // physical
    virtual Status set_position_logical(Position p) = 0;
    virtual Status set_position_physical(Position p) = 0;
    virtual Status set_size_logical(Size s) = 0;
    virtual Status set_size_physical(Size s) = 0;  // inner size in physical pixels
    virtual Status set_always_on_top(bool on) = 0;
    virtual Status set_ignore_cursor_events(bool ignore) = 0;
    virtual Status set_content_protected(bool on) = 0;
    virtual Status set_icon(const std::vector<std::uint8_t>& image_bytes) = 0;
    virtual Result<Monitor> current_monitor() = 0;
    // Runs a closure with the platform web view (a WKWebView on macOS; the
    // backend's own object elsewhere, may be null).
    virtual Status with_webview(std::function<void(void* webview)> fn) = 0;
    // A listener for this window's events only (in addition to the app's).
    virtual void on_event(std::function<void(WindowEvent&)> listener) = 0;
};

enum class PageLoadKind { Started, Finished };
struct PageLoadEvent {
    std::string url;
    PageLoadKind kind;
};

enum class RunEventKind { Ready, Reopen, ExitRequested, Exit };
struct RunEvent {
    RunEventKind kind;
    bool has_visible_windows = false;  // Reopen
    int exit_code = 0;                 // ExitRequested / Exit
};

// MenuItem: an entry of TrayOptions::menu_items was chosen.
enum class TrayEventKind { Click, DoubleClick, Enter, Move, Leave, MenuItem };
enum class MouseButton { Left, Right, Middle };
enum class ButtonState { Up, Down };
struct TrayEvent {
    TrayEventKind kind = TrayEventKind::Click;
    MouseButton button = MouseButton::Left;
    ButtonState state = ButtonState::Up;
    double x = 0, y = 0;  // physical pixels
    std::string item;     // MenuItem: the chosen entry's id
};

enum class PredefinedItem {
    Separator,
    Hide,
    Quit,
    Undo,
    Redo,
    Cut,
    Copy,
    Paste,
    SelectAll,
    Minimize,
    CloseWindow
};
struct MenuItem {
    std::optional<PredefinedItem> predefined;  // else a plain item
    std::string id;
    std::string text;
    bool enabled = true;
    std::optional<std::string> accelerator;
};
struct Submenu {
    std::string title;
    bool enabled = true;
    std::vector<MenuItem> items;
};
struct Menu {
    std::vector<Submenu> submenus;
};

struct TrayOptions {
    std::vector<std::uint8_t> png;  // icon image
    bool icon_is_template = false;
    std::string tooltip;
    bool has_menu = false;
    // Where the tray host reports no clicks and shows a menu for the icon
    // instead (an Ayatana indicator): the text of its first entry, which
    // stands for a click on the icon (the tooltip when empty), and entries
    // after the application menu's plain items (plain ones and separators);
    // choosing one reports TrayEventKind::MenuItem with its id.
    std::string click_item_text;
    std::vector<MenuItem> menu_items;
};

enum class ActivationPolicy { Regular = 0, Accessory = 1 };

class App;

// The answer slot of one page call; answered at most once.
class Responder {
  public:
    virtual ~Responder() = default;
    virtual void resolve(Json value) = 0;
    // The same answer as resolve(text.value()), from a value kept as its
    // checked compact text: a backend that writes answers as JSON text
    // writes this text as it is.
    virtual void resolve_text(util::JsonText text) { resolve(text.value()); }
    virtual void reject(Json error) = 0;
    // A failure text with the code a page branches on beside it
    // ("quillmorne_error:{area}:{code}"): the text stays the answer; a backend
    // that serves pages hands them the code too.
    virtual void reject_with_code(Json error, std::string code) {
        (void)code;
        reject(std::move(error));
    }
};

// The shell's channel reference: messages to the calling page while a call runs.
class Channel {
  public:
    virtual ~Channel() = default;
    virtual Status send(const Json& message) = 0;
};

// One call of a program command as the shell delivers it.
struct Invocation {
    std::string command;
    Json args = Json::object();
    bool raw_payload = false;  // a bytes body instead of keyed JSON arguments
    std::string window_label;
    std::string webview_label;
    bool local_origin = true;
    std::shared_ptr<Responder> responder;
    // Resolves a channel reference found in the arguments (null when the
    // value is not one).
    std::function<std::shared_ptr<Channel>(const Json&)> channel_for;
    // The calling page's address; consulted for remote pages only.
    std::string page_url;
};

// Global shortcut facility (the program only ever clears it).
class GlobalShortcuts {
  public:
    virtual ~GlobalShortcuts() = default;
    virtual Status register_shortcut(const std::string& accelerator) = 0;
    virtual Status unregister_all() = 0;
    virtual std::vector<std::string> registered() = 0;
};

// Start-at-login facility (launch agent with fixed launch arguments).
class Autostart {
  public:
    virtual ~Autostart() = default;
    virtual Status enable() = 0;
    virtual Status disable() = 0;
    virtual Result<bool> is_enabled() = 0;
};

// Type-keyed registry of managed states: one instance per type.
class StateRegistry {
  public:
    // False (and the state is dropped) when the type is managed already.
    template <class T>
    bool manage(std::shared_ptr<T> state) {
        util::MutexLock lock(mutex_);
        return states_.emplace(std::type_index(typeid(T)), std::shared_ptr<void>(std::move(state)))
            .second;
    }
    template <class T>
    std::shared_ptr<T> try_state() const {
        util::MutexLock lock(mutex_);
        auto it = states_.find(std::type_index(typeid(T)));
        if (it == states_.end()) return nullptr;
        return std::static_pointer_cast<T>(it->second);
    }
    // A state that is not managed is an internal invariant violation: aborts.
    template <class T>
    T& state() const {
        auto s = try_state<T>();
        if (!s) state_missing(typeid(T).name());
        return *s;
    }

  private:
    [[noreturn]] static void state_missing(const char* type_name);
    mutable util::Mutex mutex_;
    std::unordered_map<std::type_index, std::shared_ptr<void>> states_ QM_GUARDED_BY(mutex_);
};

class App : public StateRegistry {
  public:
    virtual ~App() = default;

    virtual const AppContext& context() const = 0;
    virtual const std::vector<std::string>& args() const = 0;

    // Events to pages (JSON payload; null for none).
    virtual Status emit(const std::string& event, const Json& payload) = 0;
    virtual Status emit_to(const std::string& window_label, const std::string& event,
                           const Json& payload) = 0;

    virtual std::shared_ptr<Window> get_window(const std::string& label) = 0;
    virtual std::vector<std::shared_ptr<Window>> windows() = 0;
    virtual Result<std::shared_ptr<Window>> create_window(const WindowOptions& options) = 0;

    virtual Status set_activation_policy(ActivationPolicy policy) = 0;
    virtual Status set_menu(const Menu& menu,
                            std::function<void(App&, const std::string& id)> on_menu_event) = 0;
    virtual Status create_tray(const TrayOptions& options,
                               std::function<void(App&, const TrayEvent&)> on_event) = 0;
    virtual Result<std::vector<Monitor>> monitors() = 0;
    virtual Result<Monitor> primary_monitor() = 0;
    virtual Result<Position> cursor_position() = 0;

    virtual Status clipboard_write_text(const std::string& text) = 0;
    virtual Result<std::string> clipboard_read_text() = 0;
    virtual GlobalShortcuts& global_shortcuts() = 0;
    virtual Autostart& autostart() = 0;
    // Registers a shell plugin after start (the self-update plugin).
    virtual Status register_plugin(const std::string& name) = 0;

    // The queue of this application's event loop (owned by the backend; it
    // lives as long as the application).
    virtual runtime::MainQueue& main_queue() = 0;

    // Ends the event loop with the exit code (ExitRequested, then Exit).
    virtual void exit(int code) = 0;
    // Ends the process and starts it again with the same arguments.
    virtual void restart() = 0;
};

// The handlers the program attaches to the shell.
struct Handlers {
    std::function<Status(App&)> setup;
    std::function<void(App&, const std::string& webview_label, const PageLoadEvent&)> page_load;
    std::function<bool(App&, Invocation)> invoke;
    std::function<void(App&, Window&, WindowEvent&)> window_event;
    std::function<void(App&, const RunEvent&)> run_event;
    std::function<void(App&, const std::vector<std::string>& args, const std::string& cwd)>
        second_instance;
};

// A plugin as the builder registers it: a name and an optional script run in
// every page's main frame before the page's own scripts.
struct PluginSpec {
    std::string name;
    std::optional<std::string> init_script;
    // Settings a built-in shell plugin understands (e.g. autostart arguments).
    Json settings = Json::object();
};

// Assembles an application; a backend turns it into a running shell.
class Builder {
  public:
    void add_plugin(PluginSpec plugin) { plugins_.push_back(std::move(plugin)); }
    template <class T>
    void manage(std::shared_ptr<T> state) {
        pending_states_.push_back([s = std::move(state)](StateRegistry& reg) mutable {
            if (!reg.manage<T>(std::move(s))) duplicate_state(typeid(T).name());
        });
    }
    Handlers& handlers() { return handlers_; }

    const std::vector<PluginSpec>& plugins() const { return plugins_; }
    void apply_states(StateRegistry& registry) const {
        for (const auto& add : pending_states_) add(registry);
    }
    const Handlers& handlers() const { return handlers_; }

  private:
    [[noreturn]] static void duplicate_state(const char* type_name);
    std::vector<PluginSpec> plugins_;
    std::vector<std::function<void(StateRegistry&)>> pending_states_;
    Handlers handlers_;
};

// A backend's running application.
class Runner {
  public:
    virtual ~Runner() = default;
    virtual App& app() = 0;
    // Runs the event loop on the calling (main) thread until exit; calls the
    // setup handler once when the loop starts. Returns the exit code.
    virtual int run() = 0;
};

}  // namespace quillmorne::shell
