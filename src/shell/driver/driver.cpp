/*
 * Reads JSON lines from a LineSource, runs each as a page call, a simulated platform operation or
 * a shell action, and writes the answers as JSON lines to one stream. A reader thread collects the
 * lines and posts them in batches to the main queue; the main thread handles them, while "eval"
 * and "snapshot" go on to a worker thread. Answers, events and channel messages meet in one shared
 * Output, which orders the text and counts the open calls. At end of input the reader waits for
 * that count to reach zero, within a time limit, and then asks the app to exit. Call start() once
 * the hook is set; stop(), also run by the destructor, ends the threads before it lets go of the
 * stream.
 */
#include "shell/driver/driver.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>
#include <utility>

#include "runtime/runtime.h"
#include "util/json.h"
#include "util/text.h"
#include "util/thread_annotations.h"

namespace quillmorne::shell::driver {

using util::make_error;

// Shared with responders that may answer after the driver is gone.
struct detail::Output {
    // Guards the text and the stream, while pending_lock guards the counters below. The two are
    // taken one after the other and never nested, so they need no order between them.
    util::Mutex lock;
    std::ostream* stream QM_GUARDED_BY(lock) = nullptr;  // null once the driver stopped
    // Lines written by the thread handling a batch of input lines, kept for
    // one write when the batch is done; anyone else's line takes them along.
    std::string held QM_GUARDED_BY(lock);
    std::thread::id holder QM_GUARDED_BY(lock);  // the thread handling a batch
    int hold_depth QM_GUARDED_BY(lock) = 0;      // batches nest when a handler drains the queue
    util::Mutex pending_lock;
    std::condition_variable pending_changed;
    // Calls started and not yet answered: one for each LineResponder and one for each page look
    // handed to the worker. Being unsigned, it must be raised before the answer can arrive.
    std::size_t pending QM_GUARDED_BY(pending_lock) = 0;
    bool lines_handled QM_GUARDED_BY(pending_lock) = false;  // end of input reached the main thread
    bool stopping QM_GUARDED_BY(pending_lock) = false;

    void write_text(std::string_view text) {
        util::MutexLock guard(lock);
        if (stream == nullptr) return;
        // New text goes behind whatever is held, so lines leave in the order they were handed in,
        // even when another thread's line triggers the write.
        held.append(text);
        held.push_back('\n');
        if (hold_depth > 0 && holder == std::this_thread::get_id()) return;
        flush_locked();
    }
    // A whole line taken over: when nothing waits before it, its text is
    // written without another copy (a large answer is megabytes).
    void write_text(std::string&& text) {
        util::MutexLock guard(lock);
        if (stream == nullptr) return;
        // The swap hands over the buffer itself. It is right only while nothing is held; otherwise
        // the earlier lines would be lost, so the text is appended.
        if (held.empty())
            held.swap(text);
        else
            held.append(text);
        held.push_back('\n');
        if (hold_depth > 0 && holder == std::this_thread::get_id()) return;
        flush_locked();
    }
    void write(const Json& line) { write_text(util::dump_compact(line)); }
    // The same text as writing the object {"id","ok","value"}, without building it.
    void answer(const std::optional<Json>& id, bool ok, const Json& value) {
        std::string text = answer_head(id, ok);
        util::append_compact(value, text);
        text += '}';
        write_text(std::move(text));
    }
    // The same, for a success value kept as its compact text.
    void answer_text(const std::optional<Json>& id, std::string_view value) {
        std::string text = answer_head(id, true);
        // The one extra byte is for the closing brace, so a large value is copied into place
        // without the string growing again.
        text.reserve(text.size() + value.size() + 1);
        text.append(value);
        text += '}';
        write_text(std::move(text));
    }
    // Builds the text up to the value; the caller adds the value and the closing brace. With id 7
    // and a null value the full line is {"id":7,"ok":true,"value":null}; without an id that member
    // is left out, as in {"ok":false,"value":"line too long"}.
    static std::string answer_head(const std::optional<Json>& id, bool ok) {
        std::string text = "{";
        if (id) {
            text += "\"id\":";
            util::append_compact(*id, text);
            text += ',';
        }
        text += ok ? "\"ok\":true,\"value\":" : "\"ok\":false,\"value\":";
        return text;
    }
    void hold() {
        util::MutexLock guard(lock);
        // Only the outermost hold records the thread. A nested batch takes the depth from 1 to 2
        // and leaves the holder as it is.
        if (hold_depth++ == 0) holder = std::this_thread::get_id();
    }
    void release() {
        util::MutexLock guard(lock);
        // An inner release, 2 down to 1, leaves the text held; the outermost one, 1 down to 0,
        // writes it. Each hold() needs exactly one release().
        if (--hold_depth > 0) return;
        holder = {};
        if (stream != nullptr) flush_locked();
    }
    // Writes the held lines at once and flushes, so a reader at the other end sees them without
    // delay. The caller must have checked that stream is not null.
    void flush_locked() QM_REQUIRES(lock) {
        if (held.empty()) return;
        *stream << held;
        stream->flush();
        held.clear();
    }
    // Must come before the call is handed to anyone who could answer it, or call_answered() could
    // take the count below zero.
    void call_started() {
        util::MutexLock guard(pending_lock);
        ++pending;
    }
    void call_answered() {
        {
            util::MutexLock guard(pending_lock);
            // Only the end of input waits, once every line was handled, and
            // only for none left: waking it for every answer would cost two
            // thread switches per line.
            if (--pending > 0 || !lines_handled) return;
        }
        // Sent after the lock is let go, so the woken reader can take it straight away. No wake-up
        // is lost when lines_handled was still false: the reader tests the count itself before it
        // sleeps.
        pending_changed.notify_all();
    }
};

// "eval" and "snapshot" block until the page's own process answers, which
// the main (GTK) thread must never do: a thread of their own runs them, one
// after the other. Jobs still queued when the driver stops are dropped.
struct detail::PageLooks {
    util::Mutex lock;
    std::condition_variable_any changed;
    std::deque<std::function<void()>> jobs QM_GUARDED_BY(lock);
    bool closed QM_GUARDED_BY(lock) = false;
    // Started by the first push(), so a driver that gets no "eval" or "snapshot" has no such
    // thread.
    runtime::OwnedThread worker;

    // False once closed (the job is not taken).
    bool push(std::function<void()> job) {
        {
            // The closed test, the queueing and the start of the worker share one locked section.
            // A job is therefore either refused or has a worker that close() will stop.
            util::MutexLock guard(lock);
            if (closed) return false;
            jobs.push_back(std::move(job));
            if (!worker.joinable())
                worker = runtime::OwnedThread::spawn("stdio-pages",
                                                     [this](std::stop_token stop) { run(stop); });
        }
        changed.notify_all();
        return true;
    }
    void close() {
        {
            // Set before the worker is stopped: from here on push() refuses, so no new worker can
            // start behind the stop.
            util::MutexLock guard(lock);
            closed = true;
        }
        // Called without the lock, because run() has to take it again to leave its wait.
        worker.stop();
        // Declared outside the locked block so that the dropped jobs, and whatever they captured,
        // are destroyed after the lock is released.
        std::deque<std::function<void()>> dropped;
        {
            util::MutexLock guard(lock);
            dropped.swap(jobs);
        }
    }

  private:
    void run(std::stop_token stop) {
        for (;;) {
            std::function<void()> job;
            {
                // The wait returns the state of its condition, which is also true when a stop
                // arrives with jobs still queued. Hence the separate stop test; without it the
                // worker would go on through the queue.
                util::UniqueLock guard(lock);
                // Stopped: jobs still queued are dropped.
                if (!changed.wait(guard, stop, [&]() QM_REQUIRES(lock) { return !jobs.empty(); }) ||
                    stop.stop_requested())
                    return;
                job = std::move(jobs.front());
                jobs.pop_front();
            }
            // Runs without the lock, so push() on the main thread is not held up while a page
            // takes its time to answer.
            job();
        }
    }
};

namespace {

// Answers one page call on its output line, exactly once; a call dropped
// unanswered still gets an answer so that its id does not hang.
class LineResponder final : public Responder {
  public:
    // Counts the call as open from the moment the responder exists; whichever path answers first
    // takes it off the count again.
    LineResponder(std::shared_ptr<detail::Output> out, std::optional<Json> id)
        : out_(std::move(out)), id_(std::move(id)) {
        out_->call_started();
    }
    // After a normal answer this does nothing, as answered_ is already set.
    ~LineResponder() override { finish(false, Json("the call was dropped without an answer")); }
    void resolve(Json value) override { finish(true, std::move(value)); }
    void resolve_text(util::JsonText text) override {
        // The exchange lets exactly one caller through, even when two threads answer together. A
        // later resolve, reject or destructor finds true and leaves.
        if (answered_.exchange(true)) return;
        out_->answer_text(id_, text.text());
        out_->call_answered();
    }
    void reject(Json error) override { finish(false, std::move(error)); }

  private:
    void finish(bool ok, Json value) {
        if (answered_.exchange(true)) return;
        // The line is written before the call is counted as answered. In the other order the
        // reader could see zero open calls and end the program with this answer still unwritten.
        out_->answer(id_, ok, std::move(value));
        out_->call_answered();
    }
    std::shared_ptr<detail::Output> out_;
    std::optional<Json> id_;
    std::atomic<bool> answered_{false};
};

// ---- argument readers ------------------------------------------------------

util::Status only_members(const Json& obj, std::initializer_list<const char*> allowed) {
    // Stops at the first member outside the list, so a misspelt name such as "lable" gets an error
    // instead of being ignored.
    for (const auto& [key, value] : obj.items()) {
        bool known = false;
        for (const char* k : allowed) known = known || key == k;
        if (!known) return make_error("unknown member \"" + util::excerpt(key) + "\"");
    }
    return {};
}

// The fallback stands in for a missing member only; one that is present but null or a number is an
// error. Without a fallback the member is required.
util::Result<std::string> text_member(const Json& obj, const char* key,
                                      std::optional<std::string> fallback = {}) {
    auto it = obj.find(key);
    if (it == obj.end()) {
        if (fallback) return *fallback;
        return make_error(std::string("missing \"") + key + "\"");
    }
    if (!it->is_string()) return make_error(std::string("\"") + key + "\" must be a text");
    return it->get<std::string>();
}

// As with texts, the fallback covers a missing member only. The range is left to the caller.
util::Result<double> number_member(const Json& obj, const char* key, double fallback) {
    auto it = obj.find(key);
    if (it == obj.end()) return fallback;
    if (!it->is_number()) return make_error(std::string("\"") + key + "\" must be a number");
    return it->get<double>();
}

// Maps a text to an enum or bool value. A value of the wrong type and an unknown text end in the
// same error, which lists the names: "state":"left" for the tray gives "state" must be one of up,
// down.
template <class E>
util::Result<E> choice(const Json& obj, const char* key, E fallback,
                       std::initializer_list<std::pair<const char*, E>> choices) {
    auto it = obj.find(key);
    if (it == obj.end()) return fallback;
    if (it->is_string()) {
        for (const auto& [name, value] : choices) {
            if (*it == name) return value;
        }
    }
    std::string names;
    for (const auto& [name, value] : choices)
        names += std::string(names.empty() ? "" : ", ") + name;
    return make_error(std::string("\"") + key + "\" must be one of " + names);
}

}  // namespace

Driver::Driver(App& app, Drivable& backend, SimHandler sim, std::unique_ptr<LineSource> input,
               std::ostream& output)
    : app_(app),
      backend_(backend),
      sim_(std::move(sim)),
      input_(std::move(input)),
      output_(std::make_shared<detail::Output>()),
      looks_(std::make_unique<detail::PageLooks>()) {
    // Set without the lock because no other thread can reach output_ yet. The stream is borrowed
    // and has to stay valid until stop() has cleared this pointer.
    output_->stream = &output;
}

Driver::~Driver() { stop(); }

// Set it before start(): the reader thread copies the hook at end of input without taking a lock.
void Driver::set_input_end_hook(std::function<void()> hook) { input_end_hook_ = std::move(hook); }

void Driver::start() {
    // The observers hold the output weakly, so they neither keep it alive nor touch the driver; an
    // event that comes after it is gone is ignored.
    std::weak_ptr<detail::Output> out = output_;
    backend_.set_event_observer([out](const EmittedEvent& e) {
        if (auto o = out.lock())
            o->write(Json{{"event", e.event}, {"target", e.target}, {"payload", e.payload}});
    });
    backend_.set_channel_observer([out](std::uint64_t channel, const Json& message) {
        if (auto o = out.lock()) o->write(Json{{"channel", channel}, {"message", message}});
    });
    // Started after the observers are in place, so events caused by the very first line are
    // written too.
    reader_ = runtime::OwnedThread::spawn("stdio-driver", [this](std::stop_token) { read_loop(); });
}

void Driver::read_loop() {
    // A posted batch may run after the driver has been destroyed. The task tests this before it
    // uses the driver, and drops its lines if it has expired.
    std::weak_ptr<int> alive = alive_;
    // Every line already read goes to the main thread in one task: one
    // wake-up of the loop for all of them, not one per line.
    for (auto lines = input_->next_lines(); !lines.empty(); lines = input_->next_lines()) {
        // Blank lines get no answer and are removed here, but lines that are too long stay,
        // because they are answered with an error.
        std::erase_if(lines, [](const Line& line) {
            return !line.too_long && line.text.find_first_not_of(" \t\r") == std::string::npos;
        });
        // A batch of blank lines only is not the end of input; just an empty result from
        // next_lines() is.
        if (lines.empty()) continue;
        app_.main_queue().post([this, alive, lines = std::move(lines)] {
            if (!alive.expired()) handle_lines(lines);
        });
    }
    // Here the input ended because stop() ended it, so no exit is requested.
    if (stopped_) return;

    // End of input: once every line read has been handled (a marker behind
    // them in the queue) and their calls were answered, or the patience ran
    // out, the program ends through its normal exit path.
    auto out = output_;
    // Captures the output and a copy of the hook, not the driver, since it may run late. The hook
    // finishes before lines_handled is set, so it has run before the reader can ask for the exit.
    auto mark_handled = [out, hook = input_end_hook_] {
        if (hook) hook();
        {
            util::MutexLock guard(out->pending_lock);
            out->lines_handled = true;
        }
        out->pending_changed.notify_all();
    };
    // A closed queue has run every line it took already.
    if (!app_.main_queue().post(mark_handled)) mark_handled();
    {
        util::UniqueLock lock(out->pending_lock);
        // This wait has no time limit: handling the lines may take as long as it needs. The
        // patience below starts only when they are through.
        out->pending_changed.wait(lock.native(), [&]() QM_REQUIRES(out->pending_lock) {
            return out->lines_handled || out->stopping;
        });
        // Ends when the last open call is answered, on stop, or when the time is up. In the last
        // case the exit goes ahead with calls still open.
        out->pending_changed.wait_for(
            lock.native(), kDrainPatience,
            [&]() QM_REQUIRES(out->pending_lock) { return out->pending == 0 || out->stopping; });
        if (out->stopping) return;
    }
    // Captures the app alone, so the task does not depend on the driver still being there.
    app_.main_queue().post([&app = app_] { app.exit(0); });
}

void Driver::watch_signals() {
    // A second call keeps the watcher already in place; stop() removes it.
    if (!stop_signals_) stop_signals_.emplace(app_);
}

void Driver::stop() {
    // Only the first call does the work, so an explicit stop() followed by the destructor is fine.
    // The flag is set before the input is stopped, which is how read_loop() tells a stop from a
    // real end of input.
    if (stopped_.exchange(true)) return;
    {
        // Set under the lock so that the reader cannot miss it between testing its condition and
        // going to sleep.
        util::MutexLock guard(output_->pending_lock);
        output_->stopping = true;
    }
    output_->pending_changed.notify_all();
    // The input goes first because the reader may be blocked in next_lines(); only then is the
    // thread itself stopped.
    input_->stop();
    reader_.stop();
    looks_->close();
    stop_signals_.reset();
    backend_.set_event_observer(nullptr);
    backend_.set_channel_observer(nullptr);
    // Comes last, after the threads and observers are done, so that their final lines still go
    // out. Responders may live on; they find a null stream and their answers are dropped.
    util::MutexLock guard(output_->lock);
    if (output_->stream != nullptr) output_->flush_locked();
    output_->stream = nullptr;
}

namespace {

// ---- what a person does, and what they see -----------------------------------
// Each action reads its arguments and answers a value; the driver writes the
// answer line.

using ShellAction = util::Result<Json> (*)(App&, Drivable&, const Json& args);

// Turns a plain status into an action's result: a failure keeps its error text, and a success
// answers null unless a value is given.
util::Result<Json> done(const util::Status& s, Json value = nullptr) {
    if (!s) return make_error(s.error());
    return value;
}

util::Result<Json> close_window(App&, Drivable& backend, const Json& args) {
    auto label = text_member(args, "label");
    if (!label) return make_error(label.error());
    auto closed = backend.simulate_close_request(*label);
    if (!closed) return make_error(closed.error());
    return Json{{"closed", *closed}};
}

util::Result<Json> reopen(App&, Drivable& backend, const Json&) {
    return done(backend.simulate_reopen());
}

util::Result<Json> tray(App&, Drivable& backend, const Json& args) {
    // With empty arguments this is a left click with the button up at 0, 0. All members are read
    // first and then checked in order, so with several wrong ones the first of kind, button,
    // state, x and y is reported.
    auto kind = choice<TrayEventKind>(args, "kind", TrayEventKind::Click,
                                      {{"click", TrayEventKind::Click},
                                       {"double-click", TrayEventKind::DoubleClick},
                                       {"enter", TrayEventKind::Enter},
                                       {"move", TrayEventKind::Move},
                                       {"leave", TrayEventKind::Leave}});
    auto button = choice<MouseButton>(args, "button", MouseButton::Left,
                                      {{"left", MouseButton::Left},
                                       {"right", MouseButton::Right},
                                       {"middle", MouseButton::Middle}});
    auto state = choice<ButtonState>(args, "state", ButtonState::Up,
                                     {{"up", ButtonState::Up}, {"down", ButtonState::Down}});
    auto x = number_member(args, "x", 0);
    auto y = number_member(args, "y", 0);
    if (!kind) return make_error(kind.error());
    if (!button) return make_error(button.error());
    if (!state) return make_error(state.error());
    if (!x) return make_error(x.error());
    if (!y) return make_error(y.error());
    return done(backend.simulate_tray_event(TrayEvent{*kind, *button, *state, *x, *y, {}}));
}

util::Result<Json> choose_menu_item(App&, Drivable& backend, const Json& args) {
    auto item = text_member(args, "id");
    if (!item) return make_error(item.error());
    return done(backend.simulate_menu_event(*item));
}

util::Result<Json> second_launch(App&, Drivable& backend, const Json& args) {
    std::vector<std::string> launch_args;
    // This "args" sits inside the line's own:
    // {"shell":"second-launch","args":{"args":["--new"],"cwd":"/tmp"}}. One entry that is not a
    // text refuses the whole list before the backend is called.
    if (auto it = args.find("args"); it != args.end()) {
        if (!it->is_array()) return make_error("\"args\" must be a list of texts");
        for (const auto& v : *it) {
            if (!v.is_string()) return make_error("\"args\" must be a list of texts");
            launch_args.push_back(v.get<std::string>());
        }
    }
    auto cwd = text_member(args, "cwd", std::string());
    if (!cwd) return make_error(cwd.error());
    return done(backend.simulate_second_launch(launch_args, *cwd));
}

util::Result<Json> page_load(App&, Drivable& backend, const Json& args) {
    auto label = text_member(args, "label");
    auto url = text_member(args, "url", std::string());
    // Only the label is required; the url defaults to empty and the kind to finished.
    auto kind = choice<PageLoadKind>(
        args, "kind", PageLoadKind::Finished,
        {{"started", PageLoadKind::Started}, {"finished", PageLoadKind::Finished}});
    if (!label) return make_error(label.error());
    if (!url) return make_error(url.error());
    if (!kind) return make_error(kind.error());
    return done(backend.simulate_page_load(*label, PageLoadEvent{*url, *kind}));
}

util::Result<Json> exit_app(App& app, Drivable&, const Json& args) {
    int code = 0;
    if (auto it = args.find("code"); it != args.end()) {
        // The range is tested on the 64-bit value, so the cast to int below cannot change it: 256
        // is refused, not wrapped to 0.
        auto v = util::as_int64(*it);
        if (!v || *v < 0 || *v > 255)
            return make_error("\"code\" must be an integer from 0 to 255");
        code = static_cast<int>(*v);
    }
    // The loop ends on a later turn: this answer is written first.
    app.exit(code);
    return Json(nullptr);
}

const char* predefined_name(PredefinedItem item) {
    // There is no default case, so switch warnings can point at an item added to the enum. Keep
    // the names stable, since they are part of the answers.
    switch (item) {
        case PredefinedItem::Separator:
            return "separator";
        case PredefinedItem::Hide:
            return "hide";
        case PredefinedItem::Quit:
            return "quit";
        case PredefinedItem::Undo:
            return "undo";
        case PredefinedItem::Redo:
            return "redo";
        case PredefinedItem::Cut:
            return "cut";
        case PredefinedItem::Copy:
            return "copy";
        case PredefinedItem::Paste:
            return "paste";
        case PredefinedItem::SelectAll:
            return "select-all";
        case PredefinedItem::Minimize:
            return "minimize";
        case PredefinedItem::CloseWindow:
            return "close-window";
    }
    return "unknown";
}

util::Result<Json> installed_menu(App&, Drivable& backend, const Json&) {
    auto menu = backend.menu();
    // No menu answers null, while a menu without entries answers an empty "submenus" list.
    if (!menu) return Json(nullptr);
    Json submenus = Json::array();
    for (const auto& sub : menu->submenus) {
        Json items = Json::array();
        for (const auto& item : sub.items) {
            Json entry = Json::object();
            entry["id"] = item.id;
            entry["text"] = item.text;
            entry["enabled"] = item.enabled;
            // An absent accelerator or predefined item is written as null, so each entry has the
            // same members.
            entry["accelerator"] = item.accelerator ? Json(*item.accelerator) : Json(nullptr);
            entry["predefined"] =
                item.predefined ? Json(predefined_name(*item.predefined)) : Json(nullptr);
            items.push_back(std::move(entry));
        }
        Json entry = Json::object();
        entry["title"] = sub.title;
        entry["enabled"] = sub.enabled;
        entry["items"] = std::move(items);
        submenus.push_back(std::move(entry));
    }
    return Json{{"submenus", std::move(submenus)}};
}

util::Result<Json> activation_policy(App&, Drivable& backend, const Json&) {
    auto policy = backend.activation_policy();
    if (!policy) return Json(nullptr);
    // Any policy other than Regular is reported as "accessory".
    return Json(*policy == ActivationPolicy::Regular ? "regular" : "accessory");
}

util::Result<Json> tray_menu(App&, Drivable& backend, const Json& args) {
    // With "choose" the action picks an entry and answers null; without it, it lists the entries.
    // Negative numbers are refused before the cast, where -1 would become a huge index; the upper
    // bound is left to the backend.
    if (auto it = args.find("choose"); it != args.end()) {
        auto index = util::as_int64(*it);
        if (!index || *index < 0) return make_error("\"choose\" must be an entry's index");
        return done(backend.choose_tray_menu_entry(static_cast<std::size_t>(*index)));
    }
    Json out = Json::array();
    for (const auto& entry : backend.tray_menu_entries())
        out.push_back(Json{{"text", entry.text}, {"enabled", entry.enabled}});
    return out;
}

util::Result<Json> app_windows(App&, Drivable& backend, const Json&) {
    Json out = Json::array();
    for (const auto& w : backend.app_windows()) {
        Json entry = Json::object();
        entry["id"] = w.view.id;
        entry["title"] = w.view.title;
        entry["text"] = w.view.text;
        entry["visible"] = w.visible;
        entry["focused"] = w.focused;
        entry["x"] = w.x;
        entry["y"] = w.y;
        entry["width"] = w.width;
        entry["height"] = w.height;
        out.push_back(std::move(entry));
    }
    return out;
}

// Searched by shell_line(). The shared signature is why some actions have unused parameters.
// "eval" and "snapshot" are not listed, since they answer later from another thread.
constexpr std::pair<std::string_view, ShellAction> kShellActions[] = {
    {"close-window", close_window},
    {"reopen", reopen},
    {"tray", tray},
    {"menu", choose_menu_item},
    {"second-launch", second_launch},
    {"page-load", page_load},
    {"exit", exit_app},
    {"installed-menu", installed_menu},
    {"activation-policy", activation_policy},
    {"tray-menu", tray_menu},
    {"app-windows", app_windows},
};

}  // namespace

// ---- line kinds ----------------------------------------------------------------

void Driver::page_call_line(const Json& line, Json args, const std::optional<Json>& id) {
    // For refusals before a responder exists. From its creation on, the answer must come through
    // the responder, or the line would be answered twice.
    auto fail = [&](const std::string& why) { output_->answer(id, false, why); };
    if (auto ok = only_members(line, {"window", "cmd", "args", "id", "origin", "webview", "url"});
        !ok) {
        return fail(ok.error());
    }
    auto window = text_member(line, "window");
    auto cmd = text_member(line, "cmd");
    auto webview = text_member(line, "webview", std::string());
    auto url = text_member(line, "url", std::string());
    auto origin = choice<bool>(line, "origin", true, {{"local", true}, {"remote", false}});
    // The four text results share a type and are checked in one loop; origin holds a bool and
    // needs its own check.
    for (const auto* err : {&window, &cmd, &webview, &url}) {
        if (!*err) return fail(err->error());
    }
    if (!origin) return fail(origin.error());
    Invocation call;
    call.command = *cmd;
    call.args = std::move(args);
    call.window_label = *window;
    // A call that names no webview comes from the one labelled like its window: "window":"main"
    // alone gives "main" for both.
    call.webview_label = webview->empty() ? *window : *webview;
    call.local_origin = *origin;
    call.page_url = *url;
    // Made only after every check has passed, so a refused line never counts as an open call. The
    // backend may keep it and answer later from another thread.
    call.responder = std::make_shared<LineResponder>(output_, id);
    backend_.deliver(std::move(call));
}

void Driver::sim_line(const Json& line, Json args, const std::optional<Json>& id) {
    auto fail = [&](const std::string& why) { output_->answer(id, false, why); };
    if (auto ok = only_members(line, {"sim", "args", "id"}); !ok) return fail(ok.error());
    auto op = text_member(line, "sim");
    if (!op) return fail(op.error());
    // The handler is optional; without one each "sim" line gets this error.
    if (!sim_) return fail("there is no simulated platform here");
    // Runs to its end on the main thread and is answered before the next line, so it is not
    // counted as an open call.
    auto result = sim_(*op, args);
    if (!result) return fail(result.error());
    output_->answer(id, true, std::move(*result));
}

void Driver::shell_line(const Json& line, Json args, const std::optional<Json>& id) {
    auto fail = [&](const std::string& why) { output_->answer(id, false, why); };
    if (auto ok = only_members(line, {"shell", "args", "id"}); !ok) return fail(ok.error());
    auto action = text_member(line, "shell");
    if (!action) return fail(action.error());
    // Taken out before the table is searched, because these two wait for the page and must not do
    // so on this thread.
    if (*action == "eval" || *action == "snapshot") return look_into_page(*action, args, id);
    for (const auto& [name, run] : kShellActions) {
        if (name != *action) continue;
        auto answer = run(app_, backend_, args);
        if (!answer) return fail(answer.error());
        return output_->answer(id, true, std::move(*answer));
    }
    fail("unknown shell action \"" + util::excerpt(*action) + "\"");
}

void Driver::handle_lines(const std::vector<Line>& lines) {
    // The answers of the batch go out in one write once it is done; a line
    // answered from another thread meanwhile takes them along.
    struct Held {
        // The release sits in a destructor, so the held answers go out and the depth is restored
        // even if a handler throws.
        detail::Output& out;
        explicit Held(detail::Output& o) : out(o) { out.hold(); }
        ~Held() { out.release(); }
    } held(*output_);
    for (const auto& line : lines) {
        // The answer carries no id, as the text is not parsed.
        if (line.too_long)
            output_->answer(std::nullopt, false, "line too long");
        else
            handle_line(line.text);
    }
}

void Driver::handle_line(const std::string& text) {
    auto parsed = util::parse_strict(text);
    if (!parsed) {
        output_->answer(std::nullopt, false, "not JSON: " + parsed.error());
        return;
    }
    const Json& line = *parsed;
    if (!line.is_object()) {
        output_->answer(std::nullopt, false, "a line must be a JSON object");
        return;
    }
    std::optional<Json> id;
    // The id may be any JSON value and is given back unchanged. "id":null is repeated as null,
    // unlike a missing id, which leaves the member out of the answer.
    if (auto it = line.find("id"); it != line.end()) id = *it;
    auto fail = [&](const std::string& why) { output_->answer(id, false, why); };

    // After the loop has ended, posted work runs on the reader's thread.
    if (!util::is_main_thread()) return fail("the application has ended");

    using Kind = void (Driver::*)(const Json&, Json, const std::optional<Json>&);
    static constexpr std::pair<const char*, Kind> kKinds[] = {
        {"window", &Driver::page_call_line},
        {"sim", &Driver::sim_line},
        {"shell", &Driver::shell_line},
    };
    // Holds the last match, and is used only when the count is exactly one.
    // {"window":"main","sim":"x"} counts 2 and {"id":1} counts 0; both are refused.
    const std::pair<const char*, Kind>* kind = nullptr;
    int kinds = 0;
    for (const auto& k : kKinds) {
        if (line.contains(k.first)) {
            kind = &k;
            ++kinds;
        }
    }
    if (kinds != 1) return fail("a line needs exactly one of \"window\", \"sim\" or \"shell\"");
    // A line without "args" gets an empty object, so the handlers can look up members without
    // testing the type.
    Json args = Json::object();
    if (auto it = line.find("args"); it != line.end()) {
        if (!it->is_object()) return fail("\"args\" must be an object");
        args = *it;
    }
    (this->*(kind->second))(line, std::move(args), id);
}

void Driver::look_into_page(const std::string& action, const Json& args, std::optional<Json> id) {
    const bool eval = action == "eval";
    // Each action accepts its own member only: "path" given to "eval" is refused as unknown.
    const char* what = eval ? "script" : "path";
    if (auto ok = only_members(args, {"label", what, "timeoutMs"}); !ok)
        return output_->answer(id, false, ok.error());
    auto label = text_member(args, "label");
    auto text = text_member(args, what);
    if (!label) return output_->answer(id, false, label.error());
    if (!text) return output_->answer(id, false, text.error());
    auto patience_ms = number_member(
        args, "timeoutMs", std::chrono::duration<double, std::milli>(kPageLookPatience).count());
    if (!patience_ms) return output_->answer(id, false, patience_ms.error());
    // Up to an hour: a test's patience, not a way to park the thread for good.
    if (!std::isfinite(*patience_ms) || *patience_ms < 1 || *patience_ms > 3.6e6)
        return output_->answer(id, false,
                               "\"timeoutMs\" must be a number of milliseconds from 1 to 3600000");
    // The cast comes after the range test, so it cannot overflow. Fractions are cut off: 1.9
    // becomes 1 millisecond.
    const auto patience = std::chrono::milliseconds(static_cast<std::int64_t>(*patience_ms));

    // Counted before the job is queued, because the worker may finish before push() returns. The
    // open count also keeps the end of input waiting for this answer.
    output_->call_started();
    auto out = output_;
    // The job owns copies of its texts and a share of the output, but borrows the backend, which
    // must stay valid until stop() has ended the worker.
    const bool queued =
        looks_->push([out, &backend = backend_, eval, id, label = *label, text = *text, patience] {
            if (eval) {
                auto value = backend.evaluate_script(label, text, patience);
                if (value)
                    out->answer(id, true, std::move(*value));
                else
                    out->answer(id, false, value.error());
            } else {
                auto written = backend.snapshot_png(label, text, patience);
                if (written)
                    out->answer(id, true, nullptr);
                else
                    out->answer(id, false, written.error());
            }
            // Follows the answer, in the same order as in LineResponder, so the line is written
            // before the count can let the program end.
            out->call_answered();
        });
    // A refused job never runs, so its answer and its place in the count are settled here.
    if (!queued) {
        output_->answer(id, false, "the driver has stopped");
        output_->call_answered();
    }
}

}  // namespace quillmorne::shell::driver
