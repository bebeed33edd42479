/*
 * Answers the shell operations that pages call, from one table that maps each name to a function.
 * dispatch_operation finds the row; run_row checks the arguments, looks up the window for rows
 * that need one, and hands the row a Call with what it may use. Rows do their work through App,
 * Window and OperationHooks. A row returns a value or an error and does not answer the page
 * itself: dispatch_operation does so once, also when a row throws. A name without a row is left to
 * the caller, unanswered.
 */
#include "shell/operations.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <exception>

#include "shell/operation_names.h"
#include "shell/page_args.h"
#include "util/text.h"

namespace quillmorne::shell {
namespace {

using names::operation;
using util::make_error;
using namespace page_args;

// One call as a row sees it. `window` is set for rows that act on a window.
struct Call {
    // These references are valid only while the row runs. Work that is put off must copy what it
    // needs, as later() does.
    App& app;
    OperationHooks& hooks;
    const Invocation& invocation;
    const std::string& op;
    const Json& args;
    // Empty for App rows. For Window rows run_row sets both this and window, and window is then
    // not null.
    std::string label;
    std::shared_ptr<Window> window;

    Result<Json> invalid(const std::string& why) const { return page_args::invalid(op, why); }
};

using Run = Result<Json> (*)(Call&);

enum class Target { App, Window };

struct Row {
    std::string_view name;
    Target target;
    // A plain function pointer, so the lambdas in the table must not capture anything.
    Run run;
};

// Takes a pointer to member, so one function serves the on/off setters; the call still reaches the
// override of the actual window class. Without a readable "value" the setter is not called.
Result<Json> boolean_value(Call& c, Status (Window::*set)(bool)) {
    auto v = required<bool>(c.args, "value");
    if (!v) return c.invalid(v.error());
    return status_value(((*c.window).*set)(*v));
}

Result<Json> fact(Call& c, bool WindowFacts::*member) {
    auto facts = c.hooks.window_facts(c.label);
    if (!facts) return make_error(facts.error());
    return Json((*facts).*member);
}

// A finite number from `low` to `high`.
Result<double> bounded(Call& c, const char* key, double low, double high) {
    auto v = required<double>(c.args, key);
    if (!v) return make_error(v.error());
    if (*v < low || *v > high) {
        // The casts keep the message short: std::to_string would print the double 1 as 1.000000.
        // They also drop any fraction, so the limits should be whole numbers.
        return make_error(std::string("`") + key + "` must be a number from " +
                          std::to_string(static_cast<long long>(low)) + " to " +
                          std::to_string(static_cast<long long>(high)));
    }
    return *v;
}

// Closing and destroying wait for the next turn of the loop: the calling page
// may be the one that goes, and its call is answered first.
Result<Json> later(Call& c, Status (Window::*act)()) {
    // Weak, so that the queued task does not keep the window alive; if the window is gone by then,
    // the task does nothing. The task copies window and act, because c does not last until it
    // runs.
    std::weak_ptr<Window> window = c.window;
    const bool queued = c.app.main_queue().post([window, act] {
        if (auto w = window.lock()) (void)((*w).*act)();
    });
    if (!queued) return make_error("the application has ended");
    // Null says that the request is queued, not that the window has closed.
    return Json(nullptr);
}

Result<Json> create(Call& c) {
    auto options = required<Json>(c.args, "options");
    if (!options) return c.invalid(options.error());
    auto parsed = window_options(*options);
    if (!parsed) return c.invalid(parsed.error());
    // Parsing reads the options, this step judges them. Both failures are reported as invalid
    // arguments, while a failure in create_window keeps its own error text.
    if (auto ok = check_window_options(*parsed); !ok) return c.invalid(ok.error());
    auto made = c.app.create_window(*parsed);
    if (!made) return make_error(made.error());
    return Json(nullptr);
}

Result<Json> emit(Call& c, bool to_one) {
    auto event = required<std::string>(c.args, "event");
    if (!event) return c.invalid(event.error());
    if (!is_valid_event_name(*event)) return c.invalid("`event` is not a valid event name");
    // A missing payload is sent as null, not refused.
    const Json payload = c.args.contains("payload") ? c.args.at("payload") : Json(nullptr);
    // The broadcast leaves before "target" is read, so event:emit ignores such an argument.
    if (!to_one) return status_value(c.app.emit(*event, payload));
    auto target = required<std::string>(c.args, "target");
    if (!target) return c.invalid(target.error());
    return status_value(c.app.emit_to(*target, *event, payload));
}

Result<Json> listening(Call& c, bool listen) {
    auto event = required<std::string>(c.args, "event");
    if (!event) return c.invalid(event.error());
    if (!is_valid_event_name(*event)) return c.invalid("`event` is not a valid event name");
    // Taken from the invocation, not from the arguments, so a page listens and unlistens under its
    // own label and a "label" argument has no effect.
    const std::string& page = c.invocation.window_label;
    if (listen) {
        auto id = c.hooks.listen(page, *event);
        if (!id) return make_error(id.error());
        return Json(*id);
    }
    // Tested apart from the conversion, so that a missing id and an unusable one get different
    // messages.
    if (!c.args.contains("eventId")) return c.invalid("missing `eventId`");
    auto id = util::as_uint64(c.args.at("eventId"));
    if (!id) return c.invalid("`eventId` must be a listener id");
    return status_value(c.hooks.unlisten(page, *event, *id));
}

// The order carries no meaning, but names must be unique: find_row returns the first match, so a
// second row of the same name would never run. A row whose function uses c.window must be marked
// Target::Window, or the pointer is null.
const auto kRows = std::to_array<Row>({
    // Windows as a whole.
    {operation("window:create"), Target::App, create},
    {operation("webview:create-webview-window"), Target::App, create},
    {operation("window:get-all-windows"), Target::App,
     [](Call& c) -> Result<Json> {
         Json labels = Json::array();
         for (const auto& w : c.app.windows()) labels.push_back(w->label());
         return labels;
     }},
    {operation("window:primary-monitor"), Target::App,
     [](Call& c) { return value_of(c.app.primary_monitor()); }},
    {operation("window:available-monitors"), Target::App,
     [](Call& c) -> Result<Json> {
         auto all = c.app.monitors();
         if (!all) return make_error(all.error());
         Json out = Json::array();
         for (const auto& m : *all) out.push_back(to_json(m));
         return out;
     }},
    {operation("window:cursor-position"), Target::App,
     [](Call& c) { return value_of(c.app.cursor_position()); }},

    // One window.
    {operation("window:show"), Target::Window,
     [](Call& c) { return status_value(c.window->show()); }},
    {operation("window:hide"), Target::Window,
     [](Call& c) { return status_value(c.window->hide()); }},
    {operation("window:set-focus"), Target::Window,
     [](Call& c) { return status_value(c.window->set_focus()); }},
    {operation("window:minimize"), Target::Window,
     [](Call& c) { return status_value(c.window->minimize()); }},
    {operation("window:unminimize"), Target::Window,
     [](Call& c) { return status_value(c.window->unminimize()); }},
    {operation("window:close"), Target::Window, [](Call& c) { return later(c, &Window::close); }},
    {operation("window:destroy"), Target::Window,
     [](Call& c) { return later(c, &Window::destroy); }},
    {operation("window:start-dragging"), Target::Window,
     [](Call& c) { return status_value(c.hooks.start_dragging(c.label)); }},
    {operation("window:toggle-maximize"), Target::Window,
     [](Call& c) { return status_value(c.hooks.toggle_maximize(c.label)); }},
    {operation("window:internal-toggle-maximize"), Target::Window,
     [](Call& c) { return status_value(c.hooks.toggle_maximize(c.label)); }},
    {operation("window:set-always-on-top"), Target::Window,
     [](Call& c) { return boolean_value(c, &Window::set_always_on_top); }},
    {operation("window:set-ignore-cursor-events"), Target::Window,
     [](Call& c) { return boolean_value(c, &Window::set_ignore_cursor_events); }},
    {operation("window:set-content-protected"), Target::Window,
     [](Call& c) { return boolean_value(c, &Window::set_content_protected); }},
    {operation("window:set-position"), Target::Window,
     [](Call& c) -> Result<Json> {
         // x is checked in full before y is read, so with both wrong the page hears about x.
         auto x = bounded(c, "x", -kMaxOffset, kMaxOffset);
         if (!x) return c.invalid(x.error());
         auto y = bounded(c, "y", -kMaxOffset, kMaxOffset);
         if (!y) return c.invalid(y.error());
         // Optional, and false when absent. It decides which setter runs; the bounds above apply
         // to the numbers as sent, in either unit.
         auto physical = member<bool>(c.args, "physical");
         if (!physical) return c.invalid(physical.error());
         const Position p{*x, *y};
         return status_value(physical->value_or(false) ? c.window->set_position_physical(p)
                                                       : c.window->set_position_logical(p));
     }},
    {operation("window:set-size"), Target::Window,
     [](Call& c) -> Result<Json> {
         // The lower bound of 1 keeps zero and negative sizes away from the window's setters. It
         // applies before any scaling.
         auto w = bounded(c, "width", 1, kMaxExtent);
         if (!w) return c.invalid(w.error());
         auto h = bounded(c, "height", 1, kMaxExtent);
         if (!h) return c.invalid(h.error());
         auto physical = member<bool>(c.args, "physical");
         if (!physical) return c.invalid(physical.error());
         const Size size{*w, *h};
         return status_value(physical->value_or(false) ? c.window->set_size_physical(size)
                                                       : c.window->set_size_logical(size));
     }},
    {operation("window:is-visible"), Target::Window,
     [](Call& c) { return value_of(c.window->is_visible()); }},
    {operation("window:is-focused"), Target::Window,
     [](Call& c) { return value_of(c.window->is_focused()); }},
    {operation("window:is-minimized"), Target::Window,
     [](Call& c) { return value_of(c.window->is_minimized()); }},
    {operation("window:is-maximized"), Target::Window,
     [](Call& c) { return fact(c, &WindowFacts::maximized); }},
    {operation("window:is-always-on-top"), Target::Window,
     [](Call& c) { return fact(c, &WindowFacts::always_on_top); }},
    {operation("window:is-decorated"), Target::Window,
     [](Call& c) { return fact(c, &WindowFacts::decorated); }},
    {operation("window:is-resizable"), Target::Window,
     [](Call& c) { return fact(c, &WindowFacts::resizable); }},
    {operation("window:is-closable"), Target::Window,
     [](Call& c) { return fact(c, &WindowFacts::closable); }},
    {operation("window:is-fullscreen"), Target::Window,
     [](Call& c) { return fact(c, &WindowFacts::fullscreen); }},
    {operation("window:title"), Target::Window,
     [](Call& c) -> Result<Json> {
         // fact() handles bool members only, so the text is fetched here directly.
         auto facts = c.hooks.window_facts(c.label);
         if (!facts) return make_error(facts.error());
         return Json(facts->title);
     }},
    {operation("window:scale-factor"), Target::Window,
     [](Call& c) { return value_of(c.window->scale_factor()); }},
    {operation("window:inner-size"), Target::Window,
     [](Call& c) { return value_of(c.window->inner_size()); }},
    {operation("window:outer-size"), Target::Window,
     [](Call& c) { return value_of(c.window->inner_size()); }},
    {operation("window:inner-position"), Target::Window,
     [](Call& c) { return value_of(c.window->outer_position()); }},
    {operation("window:outer-position"), Target::Window,
     [](Call& c) { return value_of(c.window->outer_position()); }},
    {operation("window:current-monitor"), Target::Window,
     [](Call& c) { return value_of(c.window->current_monitor()); }},

    // Events.
    {operation("event:listen"), Target::App, [](Call& c) { return listening(c, true); }},
    {operation("event:unlisten"), Target::App, [](Call& c) { return listening(c, false); }},
    {operation("event:emit"), Target::App, [](Call& c) { return emit(c, false); }},
    {operation("event:emit-to"), Target::App, [](Call& c) { return emit(c, true); }},

    // Start at login and the application's identity.
    {operation("autostart:enable"), Target::App,
     [](Call& c) { return status_value(c.app.autostart().enable()); }},
    {operation("autostart:disable"), Target::App,
     [](Call& c) { return status_value(c.app.autostart().disable()); }},
    {operation("autostart:is-enabled"), Target::App,
     [](Call& c) { return value_of(c.app.autostart().is_enabled()); }},
    {operation("app:name"), Target::App,
     [](Call& c) -> Result<Json> { return Json(c.app.context().config.product_name); }},
    {operation("app:version"), Target::App,
     [](Call& c) -> Result<Json> { return Json(c.app.context().config.version); }},
    {operation("app:identifier"), Target::App,
     [](Call& c) -> Result<Json> { return Json(c.app.context().config.identifier); }},
});

// A linear search for the exact name. The pointer leads into the static table, so it stays valid
// after the call; null means no such row.
const Row* find_row(std::string_view name) {
    auto it =
        std::find_if(kRows.begin(), kRows.end(), [&](const Row& row) { return row.name == name; });
    return it == kRows.end() ? nullptr : &*it;
}

Result<Json> run_row(const Row& row, App& app, OperationHooks& hooks, const Invocation& call) {
    static const Json kNoArguments = Json::object();
    // Pages that pass no arguments at all mean none.
    const Json& args = call.args.is_null() ? kNoArguments : call.args;
    // Comes after null has been replaced, so null passes as an empty object while an array or a
    // string is refused. A row that needs an argument then reports it as missing.
    if (!args.is_object()) return invalid(call.command, "arguments must be an object");
    Call c{app, hooks, call, call.command, args, {}, nullptr};
    if (row.target == Target::Window) {
        auto label = member<std::string>(args, "label");
        if (!label) return c.invalid(label.error());
        // For example, window:title without arguments asks about the calling page's own window.
        c.label = label->value_or(call.window_label);
        c.window = app.get_window(c.label);
        // The label can be text from the page, so it goes through util::excerpt before it enters
        // the message.
        if (!c.window) return make_error("no window " + util::excerpt(c.label));
    }
    return row.run(c);
}

}  // namespace

bool dispatch_operation(App& app, OperationHooks& hooks, Invocation& call) {
    const Row* row = find_row(call.command);
    // Returns before respond, so the caller can still answer the call.
    if (row == nullptr) return false;
    Result<Json> answer = Json(nullptr);
    try {
        answer = run_row(*row, app, hooks, call);
    } catch (const std::exception& e) {
        answer = make_error(call.command + " failed: " + e.what());
    } catch (...) {
        // Something other than a std::exception has no what() to quote, so the message carries the
        // operation's name alone.
        answer = make_error(call.command + " failed");
    }
    // Stands outside the try block, so an exception from respond does not lead to a second answer.
    respond(call, std::move(answer));
    return true;
}

std::vector<std::string_view> dispatched_operations() {
    std::vector<std::string_view> out;
    // Views of the table's own names, in table order; no text is copied.
    for (const auto& row : kRows) out.push_back(row.name);
    return out;
}

}  // namespace quillmorne::shell
