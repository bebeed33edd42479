#pragma once
// Reading the arguments of the shell operations that pages call, and writing
// their answers; shared by every backend so that pages see one shape.
// Arguments are members of the call's object (camelCase), answers are JSON.

#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "shell/shell.h"

namespace quillmorne::shell::page_args {

Result<Json> invalid(const std::string& operation, const std::string& why);

Json to_json(const Position& p);
Json to_json(const Size& s);
Json to_json(const Monitor& m);

Result<Json> status_value(const Status& s);

template <class T>
Result<Json> value_of(const Result<T>& r) {
    if (!r) return util::make_error(r.error());
    if constexpr (std::is_same_v<T, Position> || std::is_same_v<T, Size> ||
                  std::is_same_v<T, Monitor>) {
        return to_json(*r);
    } else {
        return Json(*r);
    }
}

// An optional member of the argument object with the asked type (bool,
// finite double, std::string, or Json for any value).
template <class T>
Result<std::optional<T>> member(const Json& args, const char* key) {
    using util::make_error;
    if (!args.is_object()) return make_error("arguments must be an object");
    auto it = args.find(key);
    if (it == args.end() || it->is_null()) return std::optional<T>();
    if constexpr (std::is_same_v<T, bool>) {
        if (!it->is_boolean()) return make_error(std::string("`") + key + "` must be a boolean");
        return std::optional<T>(it->get<bool>());
    } else if constexpr (std::is_same_v<T, double>) {
        if (!it->is_number() || !std::isfinite(it->get<double>())) {
            return make_error(std::string("`") + key + "` must be a number");
        }
        return std::optional<T>(it->get<double>());
    } else if constexpr (std::is_same_v<T, std::string>) {
        if (!it->is_string()) return make_error(std::string("`") + key + "` must be a text");
        return std::optional<T>(it->get<std::string>());
    } else {
        return std::optional<T>(*it);
    }
}

template <class T>
Result<T> required(const Json& args, const char* key) {
    auto v = member<T>(args, key);
    if (!v) return util::make_error(v.error());
    if (!*v) return util::make_error(std::string("missing `") + key + "`");
    return **v;
}

// Window options as pages give them (camelCase members); never created at start.
Result<WindowOptions> window_options(const Json& options);

// Settles the page's call with an operation's answer.
void respond(Invocation& call, Result<Json> answer);

// Values pages pass, with one rule for every backend.
//
// Window labels and event names: non-empty, ASCII letters, digits, '-', '/',
// ':' and '_' only.
bool is_valid_window_label(std::string_view label);
bool is_valid_event_name(std::string_view name);

// Window geometry a page may ask for, in logical points: sizes from 1 to
// kMaxExtent, positions within kMaxOffset of the origin. Beyond that no
// screen exists, and the numbers would overflow a backend's integers.
inline constexpr double kMaxExtent = 100000;
inline constexpr double kMaxOffset = 1000000;

// The checks every backend makes before it creates a window: a valid label
// and a size within the limits.
Status check_window_options(const WindowOptions& options);

// A channel reference, "__CHANNEL__:<id>" with an id from 1 to 15 digits, so
// that it is an exact number in the page's JavaScript. nullopt for any other
// value.
std::optional<std::uint64_t> channel_ref(const Json& value);

}  // namespace quillmorne::shell::page_args
