// The shell operations a page may call in the headless shell, once the page
// access list has let the call through. Arguments are members of the call's
// object; a window operation acts on the calling page's window unless "label"
// names another one.

#include "shell/page_args.h"
#include "shell/headless/headless.h"
#include "shell/headless/internal.h"

namespace quillmorne::shell::headless {
using util::make_error;
using namespace page_args;

// Offers the call to three groups in turn. An empty optional means the name is not the group's
// own; an error counts as an answer and ends the search. False leaves the call unanswered for the
// caller to deal with.
bool HeadlessApp::shell_operation(const std::string& operation, Invocation& call) {
    std::optional<Result<Json>> answer = window_operation(operation, call);
    if (!answer) answer = event_operation(operation, call);
    if (!answer) answer = app_operation(operation, call);
    if (!answer) return false;
    respond(call, std::move(*answer));
    return true;
}

std::optional<Result<Json>> HeadlessApp::window_operation(const std::string& op,
                                                          const Invocation& call) {
    const Json& a = call.args;
    // Handled before the label is read, since creation has no existing window to act on.
    if (op == "window:create" || op == "webview:create-webview-window") {
        auto options = required<Json>(a, "options");
        if (!options) return invalid(op, options.error());
        auto parsed = window_options(*options);
        if (!parsed) return invalid(op, parsed.error());
        auto made = create_window(*parsed);
        // Bad options are reported through invalid; a creation that fails for another reason
        // passes its own error on.
        if (!made) return make_error(made.error());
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
        if (!all) return make_error(all.error());
        Json out = Json::array();
        for (const auto& m : *all) out.push_back(to_json(m));
        return out;
    }
    if (op == "window:cursor-position") return value_of(cursor_position());
    // rfind with position 0 tests the prefix alone: "event:listen" leaves here and goes on to the
    // next group, while "window:show" stays.
    if (op.rfind("window:", 0) != 0) return std::nullopt;

    // Everything else acts on one window.
    auto label = member<std::string>(a, "label");
    if (!label) return invalid(op, label.error());
    // An absent label means the calling page's own window; the check above has already turned down
    // one that member could not read.
    const std::string target = label->value_or(call.window_label);
    // The cast is unchecked and relies on get_window of this app handing out HeadlessWindow
    // handles, whose id() is needed below. A null pointer stays null and is caught after the
    // lambdas.
    auto window = std::static_pointer_cast<HeadlessWindow>(get_window(target));
    auto record = [&]() -> Result<WindowRecord> {
        auto r = window_record(target);
        // A record marked destroyed counts as no window, just like a missing one.
        if (!r || r->destroyed) return make_error("no window " + target);
        return *r;
    };
    // Reads the record anew on each call; generic because the getters return bools, numbers and
    // strings.
    auto field = [&](auto get) -> Result<Json> {
        auto r = record();
        if (!r) return make_error(r.error());
        return Json(get(*r));
    };
    // The setter runs only once "value" has been read as a bool, so a bad argument changes
    // nothing.
    auto boolean_value = [&](auto set) -> Result<Json> {
        auto v = required<bool>(a, "value");
        if (!v) return invalid(op, v.error());
        return status_value(set(*v));
    };
    // Comes before the names are compared, so the code below can use window without a test. A name
    // that matches nothing gets this answer too if its window is missing.
    if (!window) return Result<Json>(make_error("no window " + target));

    if (op == "window:show") return status_value(window->show());
    if (op == "window:hide") return status_value(window->hide());
    if (op == "window:set-focus") return status_value(window->set_focus());
    // close does not wait for close_now, so a null answer says that the request was taken, not
    // that the window has closed.
    if (op == "window:close") return status_value(window->close());
    if (op == "window:destroy") return status_value(window->destroy());
    if (op == "window:minimize") return status_value(window->minimize());
    if (op == "window:unminimize") return status_value(window->unminimize());
    // Dragging needs a pointer; the headless shell has nothing to move.
    if (op == "window:start-dragging") return Json(nullptr);
    if (op == "window:toggle-maximize" || op == "window:internal-toggle-maximize") {
        // The handle has no setter for this flag, so the record is changed through the app, by id
        // and label. The recorded size stays as it is and no event is listed.
        return status_value(update_window(window->id(), target, [](Entry& e, Effects&) {
            e.record.maximized = !e.record.maximized;
            return Status{};
        }));
    }
    if (op == "window:set-always-on-top") {
        return boolean_value([&](bool v) { return window->set_always_on_top(v); });
    }
    if (op == "window:set-ignore-cursor-events") {
        return boolean_value([&](bool v) { return window->set_ignore_cursor_events(v); });
    }
    if (op == "window:set-content-protected") {
        return boolean_value([&](bool v) { return window->set_content_protected(v); });
    }
    if (op == "window:set-position") {
        auto x = required<double>(a, "x");
        auto y = required<double>(a, "y");
        auto physical = member<bool>(a, "physical");
        if (!x) return invalid(op, x.error());
        if (!y) return invalid(op, y.error());
        if (!physical) return invalid(op, physical.error());
        const Position p{*x, *y};
        // Without "physical" the values are logical: x 10 and y 20 at a scale of 2 are stored as
        // 20 and 40.
        return status_value(physical->value_or(false) ? window->set_position_physical(p)
                                                      : window->set_position_logical(p));
    }
    if (op == "window:set-size") {
        auto w = required<double>(a, "width");
        auto h = required<double>(a, "height");
        if (!w) return invalid(op, w.error());
        if (!h) return invalid(op, h.error());
        // Width and height are logical here; the setter refuses values that are not above zero and
        // applies the window's limits.
        return status_value(window->set_size_logical({*w, *h}));
    }
    if (op == "window:is-visible") return field([](const WindowRecord& r) { return r.visible; });
    if (op == "window:is-focused") return field([](const WindowRecord& r) { return r.focused; });
    if (op == "window:is-minimized")
        return field([](const WindowRecord& r) { return r.minimized; });
    if (op == "window:is-maximized")
        return field([](const WindowRecord& r) { return r.maximized; });
    if (op == "window:is-always-on-top")
        return field([](const WindowRecord& r) { return r.always_on_top; });
    // This and the next three come from the options held in the record, not from fields of their
    // own.
    if (op == "window:is-decorated")
        return field([](const WindowRecord& r) { return r.options.decorations; });
    if (op == "window:is-resizable")
        return field([](const WindowRecord& r) { return r.options.resizable; });
    if (op == "window:is-closable")
        return field([](const WindowRecord& r) { return r.options.closable; });
    if (op == "window:is-fullscreen")
        return field([](const WindowRecord& r) { return r.options.fullscreen; });
    if (op == "window:title") return field([](const WindowRecord& r) { return r.title; });
    if (op == "window:scale-factor")
        return field([](const WindowRecord& r) { return r.scale_factor; });
    // The record has one size and no separate frame, so both names give it, in physical units.
    if (op == "window:inner-size" || op == "window:outer-size") {
        auto r = record();
        if (!r) return make_error(r.error());
        return to_json(r->size);
    }
    if (op == "window:inner-position" || op == "window:outer-position") {
        auto r = record();
        if (!r) return make_error(r.error());
        return to_json(r->position);
    }
    if (op == "window:current-monitor") return value_of(window->current_monitor());
    // A "window:" name that matched nothing. The other groups are tried next, and if they decline
    // as well shell_operation returns false.
    return std::nullopt;
}

std::optional<Result<Json>> HeadlessApp::event_operation(const std::string& op,
                                                         const Invocation& call) {
    const Json& a = call.args;
    if (op == "event:listen") {
        auto event = required<std::string>(a, "event");
        if (!event) return invalid(op, event.error());
        // Covers both the counter and the list, so two listeners added at once cannot get the same
        // id.
        std::lock_guard lock(lock_);
        const std::uint64_t id = next_listener_id_++;
        page_listeners_.push_back({call.window_label, *event, id});
        return Json(id);
    }
    if (op == "event:unlisten") {
        auto event = required<std::string>(a, "event");
        if (!event) return invalid(op, event.error());
        if (!a.contains("eventId")) return invalid(op, "missing `eventId`");
        auto id = util::as_uint64(a.at("eventId"));
        if (!id) return invalid(op, "`eventId` must be a listener id");
        std::lock_guard lock(lock_);
        // Both the id and the event name must match: id 7 sent with another event's name removes
        // nothing, and the answer is null either way.
        std::erase_if(page_listeners_,
                      [&](const PageListener& l) { return l.id == *id && l.event == *event; });
        return Json(nullptr);
    }
    return std::nullopt;
}

std::optional<Result<Json>> HeadlessApp::app_operation(const std::string& op, const Invocation& call) {
    return app_level_operation(*this, op, call.args);
}

}  // namespace quillmorne::shell::headless
