#pragma once
// Reading the arguments of the shell operations that pages call, and writing
// their answers; shared by every backend so that pages see one shape.
// Arguments are members of the call's object (camelCase), answers are JSON.

#include <cmath>
#include <optional>
#include <string>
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

// The operations that need nothing of a backend beyond the App interface:
// "event:emit", "event:emit-to", "autostart:*", "app:name|version|identifier".
// nullopt for any other operation.
std::optional<Result<Json>> app_level_operation(App& app, const std::string& op, const Json& args);

}  // namespace quillmorne::shell::page_args
