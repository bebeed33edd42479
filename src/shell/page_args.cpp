/*
 * Turns the JSON a page sends into checked C++ values and turns results back into JSON answers.
 * Parsing and range checks are separate steps: window_options checks only the presence of the
 * label and the types of the members, and check_window_options then judges the label's characters
 * and the numbers. Failures travel as error results until respond settles the call with a resolve
 * or a reject.
 */
#include "shell/page_args.h"

#include "util/text.h"

namespace quillmorne::shell::page_args {

using util::make_error;

Result<Json> invalid(const std::string& operation, const std::string& why) {
    return make_error("invalid args for " + operation + ": " + why);
}

Json to_json(const Position& p) { return Json{{"x", p.x}, {"y", p.y}}; }
Json to_json(const Size& s) { return Json{{"width", s.width}, {"height", s.height}}; }
// The work area is not part of the answer, so pages see the whole monitor only.
Json to_json(const Monitor& m) {
    return Json{{"name", m.name},
                {"position", to_json(m.position)},
                {"size", to_json(m.size)},
                {"scaleFactor", m.scale_factor}};
}

// Success without a value becomes JSON null, so that respond still has something to resolve with.
Result<Json> status_value(const Status& s) {
    if (!s) return make_error(s.error());
    return Json(nullptr);
}

Result<WindowOptions> window_options(const Json& o) {
    // Checked here so that the error names `options`; required() would speak of the arguments
    // instead.
    if (!o.is_object()) return make_error("`options` must be an object");
    WindowOptions w;
    auto label = required<std::string>(o, "label");
    if (!label) return make_error(label.error());
    w.label = *label;
    // Shared by the three readers below. Each failure overwrites the one before, so with a bad
    // "title" and a bad "width" the page reads about "width".
    std::string err;
    auto text = [&](const char* key, std::string& out) {
        auto v = member<std::string>(o, key);
        if (!v)
            err = v.error();
        else if (*v)
            out = **v;
    };
    // `out` is generic because width and height are plain doubles while the limits and the
    // position are optional. An absent or null member leaves the default in place.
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
    // Two spellings of one field; "focused" is read later, so it wins when both are given.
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

// Needs a responder, which route_page_call ensures before it dispatches an operation.
void respond(Invocation& call, Result<Json> answer) {
    if (answer.ok()) {
        call.responder->resolve(std::move(answer).value());
    } else {
        call.responder->reject(answer.error());
    }
}

namespace {

// Locale-independent: GTK switches the C locale to the user's.
bool name_character(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '/' || c == ':' || c == '_';
}

bool is_name(std::string_view text) {
    if (text.empty()) return false;
    for (char c : text) {
        if (!name_character(c)) return false;
    }
    return true;
}

constexpr std::string_view kChannelPrefix = "__CHANNEL__:";
constexpr std::size_t kChannelDigits = 15;

}  // namespace

bool is_valid_window_label(std::string_view label) { return is_name(label); }

bool is_valid_event_name(std::string_view name) { return is_name(name); }

Status check_window_options(const WindowOptions& o) {
    if (!is_valid_window_label(o.label)) {
        return make_error("window label \"" + util::excerpt(o.label) +
                          "\" is not valid: use letters, digits, '-', '/', ':' and '_'");
    }
    // Both ends count: 1 and 100000 pass, 0.5 and infinity do not.
    auto extent = [](double v) { return std::isfinite(v) && v >= 1 && v <= kMaxExtent; };
    if (!extent(o.width) || !extent(o.height)) {
        return make_error("window size must be from 1 to " +
                          std::to_string(static_cast<int>(kMaxExtent)));
    }
    // Limits are optional, and an unset one is skipped.
    for (const auto& limit : {o.min_width, o.min_height, o.max_width, o.max_height}) {
        if (limit && !extent(*limit)) {
            return make_error("window size limits must be from 1 to " +
                              std::to_string(static_cast<int>(kMaxExtent)));
        }
    }
    // Negative positions are fine, down to -1000000.
    for (const auto& at : {o.x, o.y}) {
        if (at && !(std::isfinite(*at) && std::abs(*at) <= kMaxOffset)) {
            return make_error("window position must be within " +
                              std::to_string(static_cast<int>(kMaxOffset)) + " of the origin");
        }
    }
    return {};
}

std::optional<std::uint64_t> channel_ref(const Json& value) {
    if (!value.is_string()) return std::nullopt;
    const std::string& text = value.get_ref<const std::string&>();
    // A bare prefix without digits is refused here too.
    if (text.size() <= kChannelPrefix.size() ||
        text.compare(0, kChannelPrefix.size(), kChannelPrefix) != 0)
        return std::nullopt;
    const std::string_view digits = std::string_view(text).substr(kChannelPrefix.size());
    // Fifteen digits stay below 2^53, and the sum below cannot overflow.
    if (digits.size() > kChannelDigits) return std::nullopt;
    std::uint64_t id = 0;
    // For "__CHANNEL__:42" the id goes 0, 4, 42. Signs and spaces are refused, while leading zeros
    // pass: "007" gives 7.
    for (char c : digits) {
        if (c < '0' || c > '9') return std::nullopt;
        id = id * 10 + static_cast<std::uint64_t>(c - '0');
    }
    if (id == 0) return std::nullopt;
    return id;
}

}  // namespace quillmorne::shell::page_args
