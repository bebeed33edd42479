#pragma once
// The stdio driver: a line protocol through which tests and scripts work the
// running program as its pages and its person would. Usable with any backend
// that is Drivable. Each input line is one JSON object:
//
//   {"window":"main","cmd":"store_get","args":{"key":"x"},"id":7}
//       a page call from that window ("origin":"remote" with an optional
//       "url" makes it a remote page; "webview" names another web view);
//       answered {"id":7,"ok":true,"value":...} or {"id":7,"ok":false,"value":<error>}
//   {"sim":"clock.advance","args":{"ms":100},"id":8}
//       an operation of the simulated platform, answered the same way
//   {"shell":"close-window","args":{"label":"main"}}
//       a person's action: "close-window" {label} (answers {"closed":bool}),
//       "reopen", "tray" {kind,button,state,x,y}, "menu" {id},
//       "second-launch" {args,cwd}, "page-load" {label,url,kind}, "exit" {code};
//       what the person's system shows: "installed-menu" answers null before a
//       menu is set, else {"submenus":[{"title","enabled","items":[{"id",
//       "text","enabled","accelerator" (text or null),"predefined" (null or
//       "separator", "hide", "quit", "undo", "redo", "cut", "copy", "paste",
//       "select-all", "minimize", "close-window")}]}]};
//       "activation-policy" answers "regular", "accessory" or null (not set);
//       "tray-menu" answers the menu the tray host shows for the icon where
//       it reports no clicks, [{"text","enabled"}] (separators left out), and
//       with {"choose": index} plays the person choosing that entry;
//       "app-windows" answers the windows of simulated applications as
//       [{"id","title","text","visible","focused","x","y","width","height"}]
//       (physical pixels; empty where the backend shows none);
//       and, where the backend has real pages, looks into them:
//       "eval" {label,script,timeoutMs?} answers the awaited result of
//       `script` run as an async function body in the window's page;
//       "snapshot" {label,path,timeoutMs?} writes a PNG of the visible page.
//       These two wait for the page off the main thread (in input order
//       among themselves), so their answers may pass later lines' answers.
//
// The id is echoed only when the line has one. Output lines besides answers:
//   {"event":"name","target":"<label or *>","payload":...}
//   {"channel":<id>,"message":...}     (a command's channel, "__CHANNEL__:<id>")
// A line that cannot be read is answered {"ok":false,"value":"<why>"}.
// End of input (after the calls already made were answered), SIGTERM or
// SIGINT end the program with exit code 0 through the normal exit path. At
// end of input the input-end hook first ends what waits for a person (no one
// is left to finish a browser sign-in), so the end is prompt.
//
// Threads: lines are read on a thread of the driver's own and handled on the
// main thread through runtime::MainQueue, in input order: every whole line
// already read goes over in one task. Output lines are written whole under a
// lock; the answers of one such task are written together once its lines are
// handled (nothing waits for input not yet read), anything else at once.

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "runtime/owned_thread.h"
#include "shell/drivable.h"
#include "shell/driver/line_source.h"
#include "shell/shell.h"
#include "shell/stop_signals.h"

namespace quillmorne::shell::driver {

namespace detail {
struct Output;
struct PageLooks;
}  // namespace detail

using SimHandler =
    std::function<util::Result<Json>(const std::string& operation, const Json& args)>;

class Driver {
  public:
    // How long end of input waits for calls still running before exiting.
    static constexpr std::chrono::seconds kDrainPatience{10};
    // How long "eval" and "snapshot" wait for the page unless told otherwise.
    static constexpr std::chrono::seconds kPageLookPatience{30};

    Driver(App& app, Drivable& backend, SimHandler sim, std::unique_ptr<LineSource> input,
           std::ostream& output);
    ~Driver();  // stop()
    Driver(const Driver&) = delete;
    Driver& operator=(const Driver&) = delete;

    // Called once every line read has been handled at end of input, before
    // the calls still running are waited for: ends the app's waits for a
    // person. Main thread (the reader's, when the loop has gone). Before start().
    void set_input_end_hook(std::function<void()> hook);
    // Watches the backend's events and channels and starts reading.
    void start();
    // SIGTERM and SIGINT ask the app to exit with code 0 (until stop()).
    void watch_signals();
    // Stops reading and watching, joins the threads, and drops output that
    // arrives later. Not from the reader thread.
    void stop();

    // Handles the lines in order, their answers written together once all
    // are handled (a line answered later, from another thread, goes out when
    // it is answered); main thread (what the reader posts).
    void handle_lines(const std::vector<Line>& lines);
    // Handles one input line; main thread.
    void handle_line(const std::string& line);

  private:
    // One per line kind ("window", "sim", "shell"); each answers the line.
    void page_call_line(const Json& line, Json args, const std::optional<Json>& id);
    void sim_line(const Json& line, Json args, const std::optional<Json>& id);
    void shell_line(const Json& line, Json args, const std::optional<Json>& id);
    void read_loop();
    // "eval" / "snapshot": queued for the page-look thread.
    void look_into_page(const std::string& action, const Json& args, std::optional<Json> id);

    App& app_;
    Drivable& backend_;
    SimHandler sim_;
    std::function<void()> input_end_hook_;
    std::unique_ptr<LineSource> input_;
    std::shared_ptr<detail::Output> output_;
    runtime::OwnedThread reader_;  // stopped by closing its line source
    std::unique_ptr<detail::PageLooks> looks_;
    std::optional<StopSignals> stop_signals_;
    std::atomic<bool> stopped_{false};
    std::shared_ptr<int> alive_ = std::make_shared<int>(0);
};

}  // namespace quillmorne::shell::driver
