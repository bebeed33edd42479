#include "shell/page_args.h"

namespace quillmorne::shell::page_args {

using util::make_error;

Result<Json> invalid(const std::string& operation, const std::string& why) {
    return make_error("invalid args for " + operation + ": " + why);
}

Json to_json(const Position& p) { return Json{{"x", p.x}, {"y", p.y}}; }
Json to_json(const Size& s) { return Json{{"width", s.width}, {"height", s.height}}; }
Json to_json(const Monitor& m) {
    return Json{{"name", m.name},
                {"position", to_json(m.position)},
                {"size", to_json(m.size)},
                {"scaleFactor", m.scale_factor}};
}

Result<Json> status_value(const Status& s) {
    if (!s) return make_error(s.error());
    return Json(nullptr);
}

Result<WindowOptions> window_options(const Json& o) {
    if (!o.is_object()) return make_error("`options` must be an object");
    WindowOptions w;
    auto label = required<std::string>(o, "label");
    if (!label) return make_error(label.error());
    w.label = *label;
    std::string err;
    auto text = [&](const char* key, std::string& out) {
        auto v = member<std::string>(o, key);
        if (!v)
            err = v.error();
        else if (*v)
            out = **v;
    };
    auto number = [&](const char* key, auto& out) {
        auto v = member<double>(o, key);
        if (!v)
            err = v.error();
        else if (*v)
            out = **v;
    };
    auto flag = [&](const char* key, bool& out) {
        auto v = member<bool>(o, key);
        if (!v)
            err = v.error();
        else if (*v)
            out = **v;
    };
    text("url", w.url);
    text("title", w.title);
    number("width", w.width);
    number("height", w.height);
    number("minWidth", w.min_width);
    number("minHeight", w.min_height);
    number("maxWidth", w.max_width);
    number("maxHeight", w.max_height);
    number("x", w.x);
    number("y", w.y);
    flag("center", w.center);
    flag("visible", w.visible);
    flag("focus", w.focused);
    flag("focused", w.focused);
    flag("resizable", w.resizable);
    flag("decorations", w.decorations);
    flag("transparent", w.transparent);
    flag("alwaysOnTop", w.always_on_top);
    flag("contentProtected", w.content_protected);
    flag("skipTaskbar", w.skip_taskbar);
    if (!err.empty()) return make_error(err);
    w.create_at_start = false;
    return w;
}

void respond(Invocation& call, Result<Json> answer) {
    if (answer.ok()) {
        call.responder->resolve(std::move(answer).value());
    } else {
        call.responder->reject(answer.error());
    }
}

std::optional<Result<Json>> app_level_operation(App& app, const std::string& op, const Json& a) {
    if (op == "event:emit" || op == "event:emit-to") {
        auto event = required<std::string>(a, "event");
        if (!event) return invalid(op, event.error());
        const Json payload =
            a.is_object() && a.contains("payload") ? a.at("payload") : Json(nullptr);
        if (op == "event:emit") return status_value(app.emit(*event, payload));
        auto target = required<std::string>(a, "target");
        if (!target) return invalid(op, target.error());
        return status_value(app.emit_to(*target, *event, payload));
    }
    if (op == "autostart:enable") return status_value(app.autostart().enable());
    if (op == "autostart:disable") return status_value(app.autostart().disable());
    if (op == "autostart:is-enabled") return value_of(app.autostart().is_enabled());
    const auto& config = app.context().config;
    if (op == "app:name") return Json(config.product_name);
    if (op == "app:version") return Json(config.version);
    if (op == "app:identifier") return Json(config.identifier);
    return std::nullopt;
}

}  // namespace quillmorne::shell::page_args
