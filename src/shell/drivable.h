#pragma once
// What a test driver needs from a backend besides shell::App: deliver page
// calls as a given window, watch what the native side sends to pages, and play
// the actions of a person (closing a window, clicking the Dock or tray icon,
// choosing a menu item, launching the program again, a page load).
//
// Threads: deliver and the observers may be used from any thread. The
// simulate_* calls run the shell's handlers on the main thread: from another
// thread they wait until the event loop has run them.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "shell/shell.h"

namespace quillmorne::shell {

// One event sent to pages: to every window (target "*") or to one window.
struct EmittedEvent {
    std::string event;
    std::string target;
    Json payload;
};

// The pointer over a window's page: page points from its top-left (y down),
// whether it lies inside the page, and the mouse buttons held (bit 0 the
// left button, 1 the right, 2 the middle).
struct PagePointer {
    double x = 0, y = 0;
    bool inside = false;
    std::uint64_t buttons = 0;
};

// An entry of the menu a tray host shows for the icon.
struct TrayMenuEntry {
    std::string text;
    bool enabled = true;
};

// A key of the person's real keyboard, named by its X keysym (the symbol of
// the key's first level), pressed (down) or let go.
struct RealKey {
    std::uint32_t keysym = 0;
    bool down = false;
};

// The window of a simulated application as a desktop shell shows it: its
// name as the title, its text field's text, and a line that says how to use
// it. `id` names the window (the application's pid).
struct AppWindowView {
    std::int32_t id = 0;
    std::string title;
    std::string text;
    std::string hint;
};

// Such a window as it is on the screen (physical pixels).
struct AppWindowFacts {
    AppWindowView view;
    bool visible = false;
    bool focused = false;
    double x = 0, y = 0, width = 0, height = 0;
};

class Drivable {
  public:
    virtual ~Drivable() = default;

    // Delivers a page call on the main thread (inline when already there).
    virtual void deliver(Invocation call) = 0;

    // Called on the emitting thread for every event, after it was recorded.
    virtual void set_event_observer(std::function<void(const EmittedEvent&)> observer) = 0;
    // Called on the sending thread for every message sent over a command's
    // channel; the channel's id as the page gave it.
    virtual void set_channel_observer(
        std::function<void(std::uint64_t channel, const Json& message)> observer) = 0;

    // A person closes the window: close request first; true when it was
    // destroyed, false when a handler kept it.
    virtual Result<bool> simulate_close_request(const std::string& label) = 0;
    // A click on the Dock icon while the program runs.
    virtual Status simulate_reopen() = 0;
    virtual Status simulate_tray_event(const TrayEvent& event) = 0;
    virtual Status simulate_menu_event(const std::string& id) = 0;
    // Another launch handed its arguments over (what the single-instance
    // listener reports).
    virtual Status simulate_second_launch(const std::vector<std::string>& args,
                                          const std::string& cwd) = 0;
    virtual Status simulate_page_load(const std::string& webview_label,
                                      const PageLoadEvent& event) = 0;

    // What the program installed, as the person's system would show it: the
    // application menu (nullopt before one is set) and the activation policy
    // (nullopt before one is set).
    virtual std::optional<Menu> menu() const = 0;
    virtual std::optional<ActivationPolicy> activation_policy() const = 0;

    // Looks into a real page, for tests. Both wait for the page's process, so
    // never call them on the main thread. A backend without real pages keeps
    // these answers.
    //
    // Runs `function_body` as the body of an async function in the main world
    // of the window's page; answers its awaited result as JSON.
    virtual Result<Json> evaluate_script(const std::string& /*window_label*/,
                                         const std::string& /*function_body*/,
                                         std::chrono::milliseconds /*timeout*/) {
        return util::make_error("not available in this shell");
    }
    // Runs `script` in the window's own page once it has loaded, without
    // waiting for it; any thread. For what the native side asks of a page
    // (a reload), not for tests.
    virtual Status post_script(const std::string& /*window_label*/, const std::string& /*script*/) {
        return util::make_error("not available in this shell");
    }
    // Writes a PNG of the window's visible page.
    virtual Status snapshot_png(const std::string& /*window_label*/, const std::string& /*path*/,
                                std::chrono::milliseconds /*timeout*/) {
        return util::make_error("not available in this shell");
    }
    // The person's real pointer over a window's page, for the simulated
    // Mac's pointer where a desktop shell runs; nullopt where there is none
    // (a shell without a real pointer) or the window is not shown. Main thread.
    virtual std::optional<PagePointer> pointer_over(const std::string& /*window_label*/) {
        return std::nullopt;
    }
    // The menu that the person's tray host shows for the icon where it
    // reports no clicks (separators left out; empty where there is none), and
    // the person choosing its entry `index`. Main thread.
    virtual std::vector<TrayMenuEntry> tray_menu_entries() { return {}; }
    virtual Status choose_tray_menu_entry(std::size_t /*index*/) {
        return util::make_error("there is no tray menu in this shell");
    }
    // The person's real keyboard, for the simulated Mac's keyboard where a
    // desktop shell runs: `feed` hears every key pressed or let go while one
    // of the program's windows has the focus, and the key `global_keysym`
    // wherever the focus is; that key never reaches the program's pages (it
    // stands for a key the real keyboard lacks). Main thread; call before
    // the loop runs. A shell without a real keyboard never calls `feed`.
    virtual void set_key_feed(std::uint32_t /*global_keysym*/,
                              std::function<void(const RealKey&)> /*feed*/) {}
    // Windows of simulated applications. show_app_window makes the window
    // or brings it up to date (shown without taking the focus; a window the
    // person closed comes back); remove_app_window closes it. Any thread;
    // they take effect on the main thread, in call order. `on_focus` (main
    // thread) hears the id of a window that the person gave the focus; set
    // before the loop runs.
    virtual Status show_app_window(const AppWindowView& /*view*/) {
        return util::make_error("not available in this shell");
    }
    virtual Status remove_app_window(std::int32_t /*id*/) {
        return util::make_error("not available in this shell");
    }
    virtual void set_app_window_focus_feed(std::function<void(std::int32_t id)> /*on_focus*/) {}
    // The windows of simulated applications there are. Main thread.
    virtual std::vector<AppWindowFacts> app_windows() { return {}; }
};

}  // namespace quillmorne::shell
