#pragma once
// One page call as a handler sees it: the page's arguments read by key and
// kind, the managed states by type, and the application handle.
//
// Reading: each reader either returns the decoded value or throws
// ArgumentError carrying the shell's failure text; the dispatcher catches it
// and answers the call with that text. A handler therefore reads every
// argument before it does anything, so a bad argument leaves no trace.
//
// Threads: a Call belongs to the one thread that runs its handler.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <typeinfo>
#include <utility>
#include <vector>

#include "shell/shell.h"
#include "util/json.h"

namespace quillmorne::commands {

using util::Json;

// The shell's failure for an argument that cannot be obtained. Caught by the
// dispatcher; never leaves the command layer.
class ArgumentError {
  public:
    explicit ArgumentError(std::string message) : message_(std::move(message)) {}
    const std::string& message() const { return message_; }

  private:
    std::string message_;
};

namespace detail {

// Why a JSON value does not fit a kind, in the JSON reader's words. Thrown
// by the value decoders; the reader that knows the key turns it into an
// ArgumentError.
struct Mismatch {
    std::string reason;
};

[[noreturn]] void mismatch(std::string reason);
// "invalid type: <what the value is>, expected <expected>"
[[noreturn]] void wrong_type(const Json& value, std::string_view expected);

std::string decode_text(const Json& value);
bool decode_boolean(const Json& value);
std::uint32_t decode_u32(const Json& value);
std::int32_t decode_i32(const Json& value);
std::uint64_t decode_u64(const Json& value);
double decode_number(const Json& value);
std::vector<std::string> decode_texts(const Json& value);
// Arrays and objects nested deeper than this are refused, as a JSON reader's
// recursion limit would: the store, the log and every answer handle values
// recursively, and a page's value must not be able to exhaust a stack there.
inline constexpr std::size_t kMaxNesting = 128;

// Any JSON value: every string in it valid UTF-8, nested at most kMaxNesting
// levels.
void check_any(const Json& value);

}  // namespace detail

class Fields;

// How a record is read: its name (for messages), its fields in order (the
// array form lists the values in this order) and the decoder that builds the
// value from its fields.
template <class T>
struct RecordSpec {
    std::string name;
    std::vector<std::string> fields;
    std::function<T(const Fields&)> decode;
};

// The fields of one record in object form. Missing or ill-typed fields fail
// with the JSON reader's reason; unknown fields are ignored.
class Fields {
  public:
    explicit Fields(const Json& object) : object_(object) {}

    std::string text(std::string_view field) const { return detail::decode_text(required(field)); }
    std::optional<std::string> optional_text(std::string_view field) const;
    bool boolean(std::string_view field) const { return detail::decode_boolean(required(field)); }
    std::optional<bool> optional_boolean(std::string_view field) const;
    std::optional<std::uint32_t> optional_integer(std::string_view field) const;
    std::uint64_t unsigned_integer(std::string_view field) const {
        return detail::decode_u64(required(field));
    }
    double number(std::string_view field) const { return detail::decode_number(required(field)); }
    Json any(std::string_view field) const;
    std::vector<std::string> texts(std::string_view field) const {
        return detail::decode_texts(required(field));
    }

    template <class T>
    T record(std::string_view field, const RecordSpec<T>& shape) const;
    template <class T>
    std::optional<T> optional_record(std::string_view field, const RecordSpec<T>& shape) const;
    template <class T>
    std::vector<T> records(std::string_view field, const RecordSpec<T>& shape) const;

  private:
    const Json* find(std::string_view field) const;
    const Json& required(std::string_view field) const;
    const Json& object_;
};

namespace detail {

// The record's array form turned into its object form by field order (an
// object is returned as it is).
Json record_object(const Json& value, const std::string& name,
                   const std::vector<std::string>& fields);

template <class T>
T decode_record(const Json& value, const RecordSpec<T>& shape) {
    if (value.is_object()) return shape.decode(Fields(value));
    Json object = record_object(value, shape.name, shape.fields);
    return shape.decode(Fields(object));
}

template <class T>
std::vector<T> decode_records(const Json& value, const RecordSpec<T>& shape) {
    if (!value.is_array()) wrong_type(value, "a sequence");
    std::vector<T> out;
    out.reserve(value.size());
    for (const auto& element : value) out.push_back(decode_record(element, shape));
    return out;
}

}  // namespace detail

template <class T>
T Fields::record(std::string_view field, const RecordSpec<T>& shape) const {
    return detail::decode_record(required(field), shape);
}

template <class T>
std::optional<T> Fields::optional_record(std::string_view field, const RecordSpec<T>& shape) const {
    const Json* v = find(field);
    if (v == nullptr || v->is_null()) return std::nullopt;
    return detail::decode_record(*v, shape);
}

template <class T>
std::vector<T> Fields::records(std::string_view field, const RecordSpec<T>& shape) const {
    return detail::decode_records(required(field), shape);
}

class Call {
  public:
    Call(shell::App& app, shell::Invocation& invocation) : app_(app), invocation_(invocation) {}

    const std::string& command() const { return invocation_.command; }
    shell::App& app() { return app_; }
    const shell::Invocation& invocation() const { return invocation_; }

    // ---- page arguments, by key ----
    std::string text(std::string_view key);
    std::optional<std::string> optional_text(std::string_view key);
    bool boolean(std::string_view key);
    std::optional<bool> optional_boolean(std::string_view key);
    // A non-negative integer below 2^32.
    std::optional<std::uint32_t> optional_integer(std::string_view key);
    // A signed 32-bit integer, or none for null or a missing key.
    std::optional<std::int32_t> optional_i32(std::string_view key);
    std::uint64_t unsigned_integer(std::string_view key);
    // Any JSON value, null included (required). Moved out of the call.
    Json any(std::string_view key);
    std::vector<std::string> texts(std::string_view key);
    template <class T>
    T record(std::string_view key, const RecordSpec<T>& shape) {
        return decode(key, [&](const Json& v) { return detail::decode_record(v, shape); });
    }
    template <class T>
    std::optional<T> optional_record(std::string_view key, const RecordSpec<T>& shape) {
        const Json* v = optional(key);
        if (v == nullptr || v->is_null()) return std::nullopt;
        return decode_value(key, *v, [&](const Json& j) { return detail::decode_record(j, shape); });
    }
    template <class T>
    std::vector<T> records(std::string_view key, const RecordSpec<T>& shape) {
        return decode(key, [&](const Json& v) { return detail::decode_records(v, shape); });
    }
    // The shell's channel reference to the calling page.
    std::shared_ptr<shell::Channel> channel(std::string_view key);

    // ---- managed states, by type (the key names the handler's parameter) ----
    template <class T>
    T& state(std::string_view key) {
        auto s = app_.template try_state<T>();
        if (!s) throw ArgumentError(state_missing(key));
        T& ref = *s;
        held_.push_back(std::move(s));  // kept alive while the handler runs
        return ref;
    }

  private:
    // The member under the key; throws for raw bytes and a missing key.
    const Json& required(std::string_view key);
    // The member, or null when absent; throws for raw bytes.
    const Json* optional(std::string_view key);
    Json* find(std::string_view key);
    [[noreturn]] void invalid(std::string_view key, const std::string& reason) const;
    std::string state_missing(std::string_view key) const;

    template <class F>
    auto decode_value(std::string_view key, const Json& value, F&& fn) -> decltype(fn(value)) {
        try {
            return fn(value);
        } catch (const detail::Mismatch& m) {
            invalid(key, m.reason);
        }
    }
    template <class F>
    auto decode(std::string_view key, F&& fn) -> decltype(fn(std::declval<const Json&>())) {
        return decode_value(key, required(key), std::forward<F>(fn));
    }

    shell::App& app_;
    shell::Invocation& invocation_;
    std::vector<std::shared_ptr<void>> held_;
};

}  // namespace quillmorne::commands
