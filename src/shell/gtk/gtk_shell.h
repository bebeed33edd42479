#pragma once
// The desktop shell on GTK 3 + WebKitGTK 4.1.
//
// Pages are served from the context's assets as quillmorne://localhost/<path>
// under the configured content security policy (plus the asset store's script
// hashes). Each page's top frame gets, before its own scripts, the bridge
// (window.__QUILLMORNE_IPC__, see shell/gtk/bridge.h) and then every plugin's
// init script in registration order. The bridge answers only messages of our
// own pages' top frames: the view must show our origin and the message must
// carry the per-process token that only the injected bridge knows.
//
// Page calls go through shell::route_page_call: operations ("window:show")
// pass the page access list first and then the one operation dispatcher of
// every backend (shell/operations.h). A page listener ("event:listen")
// belongs to the page's current document. Events reach a page only while it
// listens and shows one of our own pages.
//
// Every view of one of our pages (not incognito) is related to an existing
// one and shares its web process: one web process for all our windows; a
// window made for another origin gets a process of its own. First page loads run one
// at a time: a window made while another page makes its first load (the
// hidden tray popup while the main page loads) starts its own when that one
// has finished, or at once when it is shown. When the web process ends, the
// pages load again in a new one. The tray indicator (which looks for a
// session bus) is made once the first page has finished loading.
//
// No tray host, Dock or global menu bar can be relied on here: the tray icon
// is an Ayatana indicator whose menu's first item stands for a click on the
// icon (reported at the pointer) followed by the plain items of the app's menu
// and the tray's own entries (TrayOptions::menu_items); a template icon is
// tinted light for the dark panels most desktops have. The activation policy
// and the menu are kept as data; Drivable's simulate_* play what a person
// does. Autostart and global shortcuts are kept in memory. The real keyboard
// is watched through XInput 2 raw events (Drivable::set_key_feed), and the
// windows of simulated applications are small GTK windows of their own
// (Drivable::show_app_window).
//
// Threads: every App/Window method may be called from any thread; work is
// carried to the GTK thread with runtime::MainQueue::run_sync (inline there).
// Handlers are called on the GTK thread. The methods below that wait for a web
// process (evaluate_script, snapshot_png) must not be called on the GTK thread.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "shell/drivable.h"
#include "shell/shell.h"

namespace quillmorne::shell::gtk {

class GtkApp : public App, public Runner, public Drivable {
  public:
    // Runs `function_body` as the body of an async function in the main world
    // of the window's page and answers its (awaited) result as JSON
    // (undefined becomes null). Not on the GTK thread.
    virtual Result<Json> evaluate_script(const std::string& window_label,
                                         const std::string& function_body,
                                         std::chrono::milliseconds timeout) = 0;
    // Writes a PNG of the window's visible page. Not on the GTK thread.
    virtual Status snapshot_png(const std::string& window_label, const std::string& path,
                                std::chrono::milliseconds timeout) = 0;

    // Recorded facts (no Dock and no global menu bar on this platform; the
    // menu and the activation policy are Drivable's).
    virtual std::optional<TrayOptions> tray() const = 0;
    virtual std::vector<std::string> plugin_names() const = 0;
    // restart() ends the loop with code 0; the composition root starts the
    // program again when this says so.
    virtual bool restart_requested() const = 0;

    // A build for the local run talks to the service stand-in, whose
    // certificate comes from a test authority: the pages' own connections to
    // it (the transcription and meeting sessions) trust exactly the
    // certificate the stand-in shows when it verifies against `ca_file`, for
    // its host only. Call before run(); checked again as windows are made
    // until it succeeded once.
    virtual void trust_service_authority(const std::string& origin, const std::string& ca_file) = 0;

    // A transparent window's page is drawn on an opaque background: on a
    // clear one the web view piles each frame over the last (and without a
    // compositing manager, as on Xvfb and plain desktops, its clear pixels
    // paint black). The window is cut (X Shape) to the rectangles its page
    // reports in the page call `command`, as the argument `key`: a list of
    // {x, y, width, height} in page points (an empty list hides the window;
    // a window whose page reported nothing yet shows nothing), composited or
    // not. Call before run().
    virtual void shape_from_page_call(const std::string& command, const std::string& key) = 0;
    // Where no window manager hands the keyboard out (and a click never
    // moves it), a window whose page calls `command` with the argument `key`
    // true takes the X keyboard focus at once; with false it gives it back to
    // the window that had it, if it still holds it. Call before run().
    virtual void keyboard_from_page_call(const std::string& command, const std::string& key) = 0;
};

// Assembles the application; nothing of GTK is touched before run().
std::unique_ptr<GtkApp> build(Builder builder, AppContext context, std::vector<std::string> args);

// True when a display is reachable (DISPLAY or WAYLAND_DISPLAY set and GTK can
// open it). Initialises GTK on the calling thread when it answers true.
bool display_available();

}  // namespace quillmorne::shell::gtk
