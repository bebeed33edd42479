/*
 * Stands in for the desktop shell so code under test can run without real windows, a real
 * clipboard or a real process exit. Most calls append to or overwrite a record and report success,
 * and the test then reads copies of those records through const getters. Each fake locks its own
 * mutex, and that mutex is not recursive, so methods that delegate to a locking sibling take no
 * lock themselves. For page calls, make_call builds an invocation whose responder stores the first
 * answer and wakes waiting threads. A test that wants the answer passes in its own
 * RecordingResponder and keeps the pointer.
 */
#pragma once
// The one fake shell of the tests: an App whose windows are records of the
// calls made on them, and that records exits, restarts, activation policies,
// emitted events, the menu, the tray, plugins, the clipboard, the global
// shortcuts and the start-at-login switch. Its main queue is real; the test
// thread serves it. A responder records the one answer of a page call.
//
// Threads: every method may be called from any thread.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "runtime/runtime.h"
#include "shell/shell.h"

namespace quillmorne::testing {

using shell::Json;
using shell::Result;
using shell::Status;

// Only calls are recorded, not state: after hide(), is_visible() still says true, and positions
// and sizes read back as default values whatever was set. Assert on calls(), not on the getters.
// Arguments are dropped too, so a test can see that set_always_on_top was called but not with
// which flag.
class FakeWindow : public shell::Window {
  public:
    explicit FakeWindow(std::string label) : label_(std::move(label)) {}

    // The calls made on the window, by name, in order.
    std::vector<std::string> calls() const {
        // The copy is made under the lock, so the caller gets a snapshot that later calls on the
        // window do not change.
        std::lock_guard lock(mutex_);
        return calls_;
    }

    // Handed out by reference without the lock, which holds because the label is set in the
    // constructor and not written afterwards.
    const std::string& label() const override { return label_; }
    Status show() override { return record("show"); }
    Status hide() override { return record("hide"); }
    Status set_focus() override { return record("set_focus"); }
    Status unminimize() override { return record("unminimize"); }
    Status minimize() override { return record("minimize"); }
    Status close() override { return record("close"); }
    // Adds a record like the others; the app's window map is not touched, so get_window() still
    // finds the window afterwards.
    Status destroy() override { return record("destroy"); }
    Result<bool> is_visible() override { return true; }
    Result<bool> is_minimized() override { return false; }
    Result<bool> is_focused() override { return false; }
    Result<double> scale_factor() override { return 1.0; }
    Result<shell::Position> outer_position() override { return shell::Position{}; }
    Result<shell::Size> inner_size() override { return shell::Size{}; }
    Status set_position_logical(shell::Position) override { return record("set_position_logical"); }
    Status set_position_physical(shell::Position) override {
        return record("set_position_physical");
    }
    Status set_size_logical(shell::Size) override { return record("set_size_logical"); }
    Status set_size_physical(shell::Size) override { return record("set_size_physical"); }
    Status set_always_on_top(bool) override { return record("set_always_on_top"); }
    Status set_ignore_cursor_events(bool) override { return record("set_ignore_cursor_events"); }
    Status set_content_protected(bool) override { return record("set_content_protected"); }
    Status set_icon(const std::vector<std::uint8_t>&) override { return record("set_icon"); }
    Result<shell::Monitor> current_monitor() override { return shell::Monitor{}; }
    // Runs `fn` at once, on the calling thread and before returning, with a null pointer in place
    // of a webview. A callback used with this fake therefore has to cope with null.
    Status with_webview(std::function<void(void*)> fn) override {
        fn(nullptr);
        return {};
    }
    // The handler is discarded, so no window event reaches code that subscribes here.
    void on_event(std::function<void(shell::WindowEvent&)>) override {}

  private:
    // The one place that writes calls_. The logical and physical setters pass different names, so
    // a test can tell which unit the code chose.
    Status record(const char* what) {
        std::lock_guard lock(mutex_);
        calls_.emplace_back(what);
        return {};
    }
    std::string label_;
    mutable std::mutex mutex_;
    std::vector<std::string> calls_;
};

class FakeGlobalShortcuts : public shell::GlobalShortcuts {
  public:
    // Accepts whatever it is given, without checking the text or looking for duplicates:
    // registering the same accelerator twice leaves two entries.
    Status register_shortcut(const std::string& accelerator) override {
        std::lock_guard lock(mutex_);
        registered_.push_back(accelerator);
        return {};
    }
    // Counts each call, even when nothing was registered. Registering A, clearing, then
    // registering B leaves registered() at {B} and clears() at 1, which shows that the old set was
    // dropped first.
    Status unregister_all() override {
        std::lock_guard lock(mutex_);
        registered_.clear();
        ++clears_;
        return {};
    }
    std::vector<std::string> registered() override {
        std::lock_guard lock(mutex_);
        return registered_;
    }
    int clears() const {
        std::lock_guard lock(mutex_);
        return clears_;
    }

  private:
    mutable std::mutex mutex_;
    std::vector<std::string> registered_;
    int clears_ = 0;
};

class FakeAutostart : public shell::Autostart {
  public:
    Status enable() override {
        std::lock_guard lock(mutex_);
        enabled_ = true;
        return {};
    }
    // Counted even when the switch is already off, so a test can tell a needless disable() from
    // none at all.
    Status disable() override {
        std::lock_guard lock(mutex_);
        enabled_ = false;
        ++disables_;
        return {};
    }
    Result<bool> is_enabled() override {
        std::lock_guard lock(mutex_);
        return enabled_;
    }
    // Sets the starting state for a test without touching disables_, so the counter reflects only
    // calls made through disable().
    void set_enabled(bool enabled) {
        std::lock_guard lock(mutex_);
        enabled_ = enabled;
    }
    int disables() const {
        std::lock_guard lock(mutex_);
        return disables_;
    }

  private:
    mutable std::mutex mutex_;
    bool enabled_ = false;
    int disables_ = 0;
};

class FakeApp : public shell::App {
  public:
    FakeApp() = default;
    explicit FakeApp(std::vector<std::string> args, shell::AppContext context = {})
        : context_(std::move(context)), args_(std::move(args)) {}
    // The destructor body runs before any member is destroyed, so the queue is closed while the
    // windows and records still exist.
    ~FakeApp() override { queue_.close(); }

    // ---- what the test sets up ----
    std::shared_ptr<FakeWindow> add_window(const std::string& label) {
        // Returns the concrete type so the test can read calls() later. A second window with the
        // same label replaces the first in the map, while handles already given out keep the old
        // one alive.
        auto w = std::make_shared<FakeWindow>(label);
        std::lock_guard lock(mutex_);
        windows_[label] = w;
        return w;
    }
    void set_monitors(std::vector<shell::Monitor> monitors) {
        std::lock_guard lock(mutex_);
        monitors_ = std::move(monitors);
    }
    // The clipboard answers as when another party holds it.
    void set_clipboard_fails(bool fails) {
        std::lock_guard lock(mutex_);
        clipboard_fails_ = fails;
    }

    // ---- what the test reads back ----
    std::vector<int> exit_codes() const {
        std::lock_guard lock(mutex_);
        return exit_codes_;
    }
    int restarts() const {
        std::lock_guard lock(mutex_);
        return restarts_;
    }
    std::vector<shell::ActivationPolicy> policies() const {
        std::lock_guard lock(mutex_);
        return policies_;
    }
    std::vector<std::pair<std::string, Json>> events() const {
        std::lock_guard lock(mutex_);
        return events_;
    }
    std::optional<shell::Menu> menu() const {
        std::lock_guard lock(mutex_);
        return menu_;
    }
    std::optional<shell::TrayOptions> tray() const {
        std::lock_guard lock(mutex_);
        return tray_;
    }
    std::vector<std::string> plugins() const {
        std::lock_guard lock(mutex_);
        return plugins_;
    }
    std::string clipboard() const {
        std::lock_guard lock(mutex_);
        return clipboard_;
    }
    // Returned without the app's lock: the shortcut and autostart fakes guard their own state with
    // their own mutexes.
    FakeGlobalShortcuts& shortcuts() { return shortcuts_; }
    FakeAutostart& autostart_switch() { return autostart_; }

    // ---- shell::App ----
    const shell::AppContext& context() const override { return context_; }
    const std::vector<std::string>& args() const override { return args_; }
    Status emit(const std::string& event, const Json& payload) override {
        std::lock_guard lock(mutex_);
        events_.emplace_back(event, payload);
        return {};
    }
    // Drops the target label, so events() shows a targeted event exactly like a broadcast one. The
    // lock is left to emit(); taking it here as well would deadlock.
    Status emit_to(const std::string&, const std::string& event, const Json& payload) override {
        return emit(event, payload);
    }
    std::shared_ptr<shell::Window> get_window(const std::string& label) override {
        std::lock_guard lock(mutex_);
        auto it = windows_.find(label);
        return it == windows_.end() ? nullptr : it->second;
    }
    // Comes back sorted by label, not in order of creation, because windows_ is a std::map.
    std::vector<std::shared_ptr<shell::Window>> windows() override {
        std::lock_guard lock(mutex_);
        std::vector<std::shared_ptr<shell::Window>> out;
        for (auto& [label, w] : windows_) out.push_back(w);
        return out;
    }
    // Uses only the label from the options. It must not hold mutex_ here, since add_window() locks
    // it.
    Result<std::shared_ptr<shell::Window>> create_window(
        const shell::WindowOptions& options) override {
        return std::shared_ptr<shell::Window>(add_window(options.label));
    }
    Status set_activation_policy(shell::ActivationPolicy policy) override {
        std::lock_guard lock(mutex_);
        policies_.push_back(policy);
        return {};
    }
    // Keeps the latest menu and drops the click handler, so a test can inspect the menu but not
    // fire its items through this fake. menu() stays empty until the first call.
    Status set_menu(const shell::Menu& menu,
                    std::function<void(App&, const std::string&)>) override {
        std::lock_guard lock(mutex_);
        menu_ = menu;
        return {};
    }
    Status create_tray(const shell::TrayOptions& options,
                       std::function<void(App&, const shell::TrayEvent&)>) override {
        std::lock_guard lock(mutex_);
        tray_ = options;
        return {};
    }
    Result<std::vector<shell::Monitor>> monitors() override {
        std::lock_guard lock(mutex_);
        return monitors_;
    }
    // A default monitor regardless of set_monitors(), which changes only what monitors() returns.
    Result<shell::Monitor> primary_monitor() override { return shell::Monitor{}; }
    Result<shell::Position> cursor_position() override { return shell::Position{}; }
    Status clipboard_write_text(const std::string& text) override {
        std::lock_guard lock(mutex_);
        // Checked before the assignment, so a refused write leaves the earlier text in place.
        // Reads do not look at the flag and keep succeeding.
        if (clipboard_fails_)
            return util::make_error(
                "The native clipboard is not accessible due to being held by another party.");
        clipboard_ = text;
        return {};
    }
    Result<std::string> clipboard_read_text() override {
        std::lock_guard lock(mutex_);
        return clipboard_;
    }
    shell::GlobalShortcuts& global_shortcuts() override { return shortcuts_; }
    shell::Autostart& autostart() override { return autostart_; }
    Status register_plugin(const std::string& name) override {
        std::lock_guard lock(mutex_);
        plugins_.push_back(name);
        return {};
    }
    // Returns to the caller, unlike a real exit: code after the call keeps running, and several
    // calls leave several codes, in order.
    void exit(int code) override {
        std::lock_guard lock(mutex_);
        exit_codes_.push_back(code);
    }
    void restart() override {
        std::lock_guard lock(mutex_);
        ++restarts_;
    }
    runtime::MainQueue& main_queue() override { return queue_; }

  private:
    runtime::MainQueue queue_;
    mutable std::mutex mutex_;
    shell::AppContext context_;
    std::vector<std::string> args_;
    std::map<std::string, std::shared_ptr<FakeWindow>> windows_;
    std::vector<shell::Monitor> monitors_{shell::Monitor{}};
    std::vector<int> exit_codes_;
    int restarts_ = 0;
    std::vector<shell::ActivationPolicy> policies_;
    std::vector<std::pair<std::string, Json>> events_;
    std::optional<shell::Menu> menu_;
    std::optional<shell::TrayOptions> tray_;
    std::vector<std::string> plugins_;
    std::string clipboard_;
    bool clipboard_fails_ = false;
    FakeGlobalShortcuts shortcuts_;
    FakeAutostart autostart_;
};

// Records the one answer of a call (and counts extra ones, which are faults).
class RecordingResponder : public shell::Responder {
  public:
    struct Reply {
        bool ok;
        Json value;
        std::string code = {};  // the code sent beside a failure text, if any
        // A success given as its checked compact text: that text (value
        // holds what it reads as).
        std::optional<std::string> text = {};
    };

    void resolve(Json value) override { put(true, std::move(value)); }
    void resolve_text(util::JsonText text) override {
        // The value has to be taken out before the next line moves `text` away.
        Json value = text.value();
        put(true, std::move(value), {}, std::move(text).text());
    }
    void reject(Json error) override { put(false, std::move(error)); }
    void reject_with_code(Json error, std::string code) override {
        put(false, std::move(error), std::move(code));
    }

    std::optional<Reply> reply() const {
        std::lock_guard lock(mutex_);
        return reply_;
    }
    int answers() const {
        std::lock_guard lock(mutex_);
        return answers_;
    }
    // Whether the answer was a success (none yet: empty), and its value (none
    // yet: null).
    std::optional<bool> ok() const {
        std::lock_guard lock(mutex_);
        return reply_ ? std::optional<bool>(reply_->ok) : std::nullopt;
    }
    Json value() const {
        // A null answer and no answer look the same here; ok() tells them apart.
        std::lock_guard lock(mutex_);
        return reply_ ? reply_->value : Json();
    }
    // Waits up to `timeout` for the answer and moves it out (no deep copy of
    // a large value).
    std::optional<Reply> take(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
        std::unique_lock lock(mutex_);
        // The predicate makes an answer that came before the wait return at once and ignores
        // spurious wakeups. On a timeout reply_ is still empty, so the caller gets an empty
        // optional.
        cv_.wait_for(lock, timeout, [&] { return answers_ > 0; });
        // Moving from an optional leaves it engaged, so take the reply once; later reads of its
        // value or text see moved-from contents, though ok() still holds.
        return std::move(reply_);
    }
    // Waits up to `timeout` for the answer.
    std::optional<Reply> wait(std::chrono::milliseconds timeout = std::chrono::seconds(10)) const {
        std::unique_lock lock(mutex_);
        cv_.wait_for(lock, timeout, [&] { return answers_ > 0; });
        return reply_;
    }

    // Called after every answer, on the answering thread (e.g. to wake a
    // main queue the test thread serves while it waits); empty: none.
    void on_answer(std::function<void()> wake) {
        std::lock_guard lock(mutex_);
        on_answer_ = std::move(wake);
    }

  private:
    void put(bool ok, Json value, std::string code = {},
             std::optional<std::string> text = std::nullopt) {
        std::function<void()> wake;
        {
            std::lock_guard lock(mutex_);
            // Only the first answer is stored. If resolve() is followed by reject(), ok() stays
            // true and answers() becomes 2, which is how a test notices the double answer.
            if (answers_++ == 0)
                reply_ = Reply{ok, std::move(value), std::move(code), std::move(text)};
            // Copied under the lock but called after it is released, so the callback may itself
            // call reply() or answers() without deadlocking.
            wake = on_answer_;
        }
        cv_.notify_all();
        if (wake) wake();
    }
    mutable std::mutex mutex_;
    mutable std::condition_variable cv_;
    std::optional<Reply> reply_;       // guarded by mutex_
    int answers_ = 0;                  // guarded by mutex_
    std::function<void()> on_answer_;  // guarded by mutex_
};

inline shell::Invocation make_call(std::string command, Json args = Json::object(),
                                   std::shared_ptr<RecordingResponder> responder = nullptr,
                                   std::string window_label = "main") {
    shell::Invocation inv;
    inv.command = std::move(command);
    inv.args = std::move(args);
    // Copied here and moved on the next line; swapping the two would leave window_label with a
    // moved-from string.
    inv.window_label = window_label;
    inv.webview_label = std::move(window_label);
    inv.responder = responder ? std::move(responder) : std::make_shared<RecordingResponder>();
    return inv;
}

}  // namespace quillmorne::testing
