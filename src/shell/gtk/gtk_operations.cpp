// The shell operations a page may call, once the page access list let the
// call through. Same names and arguments as the headless shell: members of the
// call's object; a window operation acts on the calling page's window unless
// "label" names another one.

#include "shell/gtk/bridge.h"
#include "shell/gtk/gtk_internal.h"
#include "shell/page_args.h"

namespace quillmorne::shell::gtk::detail {
using util::make_error;
using namespace page_args;

// Offers the call to the window, event and app dispatchers in turn; the first that returns a value
// has claimed the operation, even when that value is an error. A true return means the call has
// been answered here, so the caller must not answer it again; false leaves the call as it came.
bool AppImpl::shell_operation(const std::string& operation, Invocation& call) {
    std::optional<Result<Json>> answer;
    try {
        answer = window_operation(operation, call);
        if (!answer) answer = event_operation(operation, call);
        if (!answer) answer = app_operation(operation, call);
    } catch (const std::exception& e) {
        // An exception from a dispatcher becomes the error the page receives, so a throwing
        // operation still settles the page's call and counts as handled.
        answer = Result<Json>(make_error(e.what()));
    }
    if (!answer) return false;
    respond(call, std::move(*answer));
    return true;
}

// An empty optional means "not an operation of this group", which is different from a Result
// holding an error: the first lets the next dispatcher try, the second ends the search in
// shell_operation().
std::optional<Result<Json>> AppImpl::window_operation(const std::string& op,
                                                      const Invocation& call) {
    const Json& a = call.args;
    if (op == "window:create" || op == "webview:create-webview-window") {
        // Arguments are checked in two stages, first that `options` is there and then that
        // window_options() accepts it, so no window is made from a half-read request. Success
        // answers null rather than a handle; the page addresses the window by its label
        // afterwards.
        auto options = required<Json>(a, "options");
        if (!options) return invalid(op, options.error());
        auto parsed = window_options(*options);
        if (!parsed) return invalid(op, parsed.error());
        auto made = create_window(*parsed);
        if (!made) return Result<Json>(make_error(made.error()));
        return Json(nullptr);
    }
    if (op == "window:get-all-windows") {
        Json labels = Json::array();
        for (const auto& w : windows()) labels.push_back(w->label());
        return labels;
    }
    if (op == "window:primary-monitor") return value_of(primary_monitor());
    if (op == "window:available-monitors") {
        auto all = monitors();
        if (!all) return Result<Json>(make_error(all.error()));
        Json out = Json::array();
        for (const auto& m : *all) out.push_back(to_json(m));
        return out;
    }
    if (op == "window:cursor-position") return value_of(cursor_position());
    // rfind with position 0 is a starts-with test. The operations above need no target window, so
    // they must stay ahead of the lookup below; names without the prefix go on to the event and
    // app dispatchers.
    if (op.rfind("window:", 0) != 0) return std::nullopt;

    // Everything else acts on one window.
    auto label = member<std::string>(a, "label");
    if (!label) return invalid(op, label.error());
    // A call from window "main" without `label` acts on "main"; with `label` set to "panel" it
    // acts on "panel". A label of the wrong type is an error and does not fall back to the caller.
    const std::string target = label->value_or(call.window_label);
    auto window = find_window(target);
    if (!window || !window->alive()) return Result<Json>(make_error("no window " + target));
    GtkWindow* gtk_window = window->gtk_window();
    // Shared by the on/off setters: `set` runs only once `value` has been read as a boolean, so a
    // bad argument changes nothing. It captures by reference and must stay within this call.
    auto boolean_value = [&](auto set) -> Result<Json> {
        auto v = required<bool>(a, "value");
        if (!v) return invalid(op, v.error());
        return status_value(set(*v));
    };

    if (op == "window:show") return status_value(window->show());
    if (op == "window:hide") return status_value(window->hide());
    if (op == "window:set-focus") return status_value(window->set_focus());
    if (op == "window:close" || op == "window:destroy") {
        // Later, so that a page may close its own window from inside its call.
        const bool close = op == "window:close";
        // The page is answered null before the window goes. Since time passes until the task runs,
        // it checks again that the shell runs, that it is on the GTK thread and that the window
        // still lives.
        alive_->queue.post([alive = alive_, window, close]() {
            if (!alive->load() || !util::is_main_thread() || !window->alive()) return;
            if (close)
                window->request_close();
            else
                (void)window->destroy();
        });
        return Json(nullptr);
    }
    if (op == "window:minimize") return status_value(window->minimize());
    if (op == "window:unminimize") return status_value(window->unminimize());
    if (op == "window:start-dragging") return status_value(window->start_dragging());
    if (op == "window:toggle-maximize" || op == "window:internal-toggle-maximize") {
        if (gtk_window_is_maximized(gtk_window))
            gtk_window_unmaximize(gtk_window);
        else
            gtk_window_maximize(gtk_window);
        return Json(nullptr);
    }
    if (op == "window:set-always-on-top")
        return boolean_value([&](bool v) { return window->set_always_on_top(v); });
    if (op == "window:set-ignore-cursor-events")
        return boolean_value([&](bool v) { return window->set_ignore_cursor_events(v); });
    if (op == "window:set-content-protected")
        return boolean_value([&](bool v) { return window->set_content_protected(v); });
    if (op == "window:set-position") {
        auto x = required<double>(a, "x");
        auto y = required<double>(a, "y");
        auto physical = member<bool>(a, "physical");
        // The three arguments are read first and then reported in a fixed order, so a call with
        // both x and y wrong hears about x. Without `physical` the position counts as logical
        // points.
        if (!x) return invalid(op, x.error());
        if (!y) return invalid(op, y.error());
        if (!physical) return invalid(op, physical.error());
        const Position p{*x, *y};
        return status_value(physical->value_or(false) ? window->set_position_physical(p)
                                                      : window->set_position_logical(p));
    }
    if (op == "window:set-size") {
        auto w = required<double>(a, "width");
        auto h = required<double>(a, "height");
        if (!w) return invalid(op, w.error());
        if (!h) return invalid(op, h.error());
        return status_value(window->set_size_logical({*w, *h}));
    }
    if (op == "window:is-visible") return value_of(window->is_visible());
    if (op == "window:is-focused") return value_of(window->is_focused());
    if (op == "window:is-minimized") return value_of(window->is_minimized());
    if (op == "window:is-maximized")
        return Json(static_cast<bool>(gtk_window_is_maximized(gtk_window)));
    // Answered from the stored option, which set_always_on_top() keeps up to date on each change.
    if (op == "window:is-always-on-top") return Json(window->options().always_on_top);
    if (op == "window:is-decorated")
        return Json(static_cast<bool>(gtk_window_get_decorated(gtk_window)));
    if (op == "window:is-resizable")
        return Json(static_cast<bool>(gtk_window_get_resizable(gtk_window)));
    if (op == "window:is-closable")
        return Json(static_cast<bool>(gtk_window_get_deletable(gtk_window)));
    if (op == "window:is-fullscreen") return Json(window->options().fullscreen);
    if (op == "window:title") {
        // GTK returns null for a window that has no title, and a JSON string cannot be built from
        // null, so that case answers an empty string.
        const char* title = gtk_window_get_title(gtk_window);
        return Json(title ? title : "");
    }
    if (op == "window:scale-factor") return value_of(window->scale_factor());
    if (op == "window:inner-size" || op == "window:outer-size")
        return value_of(window->inner_size());
    if (op == "window:inner-position" || op == "window:outer-position")
        return value_of(window->outer_position());
    if (op == "window:current-monitor") return value_of(window->current_monitor());
    // A "window:" name that matched nothing is passed on, not refused here. It gets this far only
    // when its target window exists; otherwise the missing window is what the page hears about.
    return std::nullopt;
}

// Listeners belong to the page that calls, so the window comes from the call itself and a `label`
// argument has no effect here.
std::optional<Result<Json>> AppImpl::event_operation(const std::string& op,
                                                     const Invocation& call) {
    const Json& a = call.args;
    if (op == "event:listen" || op == "event:unlisten") {
        auto event = required<std::string>(a, "event");
        if (!event) return invalid(op, event.error());
        if (!is_valid_event_name(*event)) return invalid(op, "`event` is not a valid event name");
        auto window = find_window(call.window_label);
        if (!window || !window->alive())
            return Result<Json>(make_error("no window " + call.window_label));
        // The answer is the listener id, which the page must send back as `eventId` together with
        // the same event name to stop listening.
        if (op == "event:listen") return Json(window->listen(*event));
        if (!a.contains("eventId")) return invalid(op, "missing `eventId`");
        auto id = util::as_uint64(a.at("eventId"));
        if (!id) return invalid(op, "`eventId` must be a listener id");
        // An id that is unknown or was registered for another event removes nothing, and the page
        // still gets null, so unlistening twice does no harm.
        window->unlisten(*event, *id);
        return Json(nullptr);
    }
    return std::nullopt;
}

// Passes only the arguments on, not the whole call, so these operations cannot depend on which
// window asked.
std::optional<Result<Json>> AppImpl::app_operation(const std::string& op, const Invocation& call) {
    return app_level_operation(*this, op, call.args);
}

}  // namespace quillmorne::shell::gtk::detail
