/*
 * Turns the JSON arguments of a page call into typed values or fails with a text that names the
 * command and key. The decoders in detail see only a value and throw Mismatch when it does not
 * fit. The readers of Call look up the key, run a decoder through decode_value and turn its
 * Mismatch into an ArgumentError. Fields looks up members inside a record but lets Mismatch pass,
 * so a fault in a record is reported under the key of the whole argument. Call::any moves its
 * value out of the arguments, so that key must not be read again.
 */
#include "commands/call.h"

#include <cmath>
#include <limits>

#include "commands/table.h"
#include "util/text.h"

namespace quillmorne::commands {
namespace detail {
namespace {

// How the JSON reader names a value it did not expect. String contents are
// shown only when short, so an error never echoes a page's large payload.
std::string describe(const Json& v) {
    switch (v.type()) {
        case Json::value_t::null:
            return "null";
        case Json::value_t::boolean:
            return v.get<bool>() ? "boolean `true`" : "boolean `false`";
        case Json::value_t::number_integer:
        case Json::value_t::number_unsigned:
            return "integer `" + v.dump() + "`";
        case Json::value_t::number_float: {
            double d = v.get<double>();
            // JSON has no form for NaN or infinity and dump would write null, so they are named
            // before dump is reached.
            if (std::isnan(d)) return "floating point `NaN`";
            if (std::isinf(d)) return d > 0 ? "floating point `inf`" : "floating point `-inf`";
            return "floating point `" + v.dump() + "`";
        }
        case Json::value_t::string: {
            const auto& s = v.get_ref<const std::string&>();
            // dump throws on invalid UTF-8, so validity is tested first. It also adds the quotes
            // and escapes; the limit of 64 counts the bytes before that.
            if (s.size() <= 64 && util::is_valid_utf8(s)) return "string " + v.dump();
            return "string";
        }
        case Json::value_t::array:
            return "sequence";
        case Json::value_t::object:
            return "map";
        default:
            return "bytes";
    }
}

// Integers only: a float (1.5, and 2.0 or 1e3 as written) is the wrong type;
// a negative or too large integer the wrong value.
std::uint64_t decode_unsigned(const Json& v, std::uint64_t max, std::string_view expected) {
    // Must come before the signed test, which is also true for unsigned values. Read as signed, a
    // number above 2^63 - 1 would turn negative.
    if (v.is_number_unsigned()) {
        auto u = v.get<std::uint64_t>();
        if (u > max)
            mismatch("invalid value: integer `" + v.dump() + "`, expected " +
                     std::string(expected));
        return u;
    }
    if (v.is_number_integer()) {
        auto i = v.get<std::int64_t>();
        // The sign is tested before the cast: as an unsigned 64-bit value -1 becomes 2^64 - 1,
        // which would pass the u64 limit.
        if (i < 0 || static_cast<std::uint64_t>(i) > max)
            mismatch("invalid value: integer `" + v.dump() + "`, expected " +
                     std::string(expected));
        return static_cast<std::uint64_t>(i);
    }
    wrong_type(v, expected);
}

}  // namespace

void mismatch(std::string reason) { throw Mismatch{std::move(reason)}; }

void wrong_type(const Json& value, std::string_view expected) {
    mismatch("invalid type: " + describe(value) + ", expected " + std::string(expected));
}

std::string decode_text(const Json& value) {
    if (!value.is_string()) wrong_type(value, "a string");
    const auto& s = value.get_ref<const std::string&>();
    if (!util::is_valid_utf8(s)) mismatch("invalid UTF-8 in string");
    return s;
}

bool decode_boolean(const Json& value) {
    if (!value.is_boolean()) wrong_type(value, "a boolean");
    return value.get<bool>();
}

// The limit makes the narrowing cast lossless: 4294967295 passes and 4294967296 is refused.
std::uint32_t decode_u32(const Json& value) {
    return static_cast<std::uint32_t>(
        decode_unsigned(value, std::numeric_limits<std::uint32_t>::max(), "u32"));
}

std::uint64_t decode_u64(const Json& value) {
    return decode_unsigned(value, std::numeric_limits<std::uint64_t>::max(), "u64");
}

std::int32_t decode_i32(const Json& value) {
    if (value.is_number_unsigned() || value.is_number_integer()) {
        // Large unsigned values are refused before the signed read below. Otherwise 2^64 - 1 would
        // be read as -1 and pass as a valid i32.
        if (value.is_number_unsigned() &&
            value.get<std::uint64_t>() >
                static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max()))
            mismatch("invalid value: integer `" + value.dump() + "`, expected i32");
        auto i = value.get<std::int64_t>();
        if (i < std::numeric_limits<std::int32_t>::min() ||
            i > std::numeric_limits<std::int32_t>::max())
            mismatch("invalid value: integer `" + value.dump() + "`, expected i32");
        return static_cast<std::int32_t>(i);
    }
    wrong_type(value, "i32");
}

// Integers are accepted as well; beyond 2^53 they may be rounded to the nearest double.
double decode_number(const Json& value) {
    if (!value.is_number()) wrong_type(value, "f64");
    return value.get<double>();
}

// One bad element fails the whole list, and the reason describes that element without giving its
// position.
std::vector<std::string> decode_texts(const Json& value) {
    if (!value.is_array()) wrong_type(value, "a sequence");
    std::vector<std::string> out;
    out.reserve(value.size());
    for (const auto& element : value) out.push_back(decode_text(element));
    return out;
}

void check_any(const Json& value) {
    // Iterative, so a deep value cannot exhaust the stack here.
    std::vector<std::pair<const Json*, std::size_t>> pending{{&value, 0}};
    while (!pending.empty()) {
        // Copied rather than referenced, because pop_back and the later emplace_back calls would
        // leave a reference dangling.
        auto [v, depth] = pending.back();
        pending.pop_back();
        // Only arrays and objects count: 128 nested arrays have depths 0 to 127 and pass, while a
        // 129th is refused. A plain value inside the 128th is still fine.
        if (v->is_structured() && depth >= kMaxNesting) mismatch("recursion limit exceeded");
        if (v->is_string()) {
            if (!util::is_valid_utf8(v->get_ref<const std::string&>()))
                mismatch("invalid UTF-8 in string");
        } else if (v->is_object()) {
            for (auto it = v->begin(); it != v->end(); ++it) {
                if (!util::is_valid_utf8(it.key())) mismatch("invalid UTF-8 in string");
                pending.emplace_back(&it.value(), depth + 1);
            }
        } else if (v->is_array()) {
            for (const auto& element : *v) pending.emplace_back(&element, depth + 1);
        } else if (v->is_binary()) {
            wrong_type(*v, "any valid JSON value");
        }
    }
}

// The array form must give every field, with null for one that is left out. For
// TranscriptionContext, ["u1"] fails with "invalid length 1, expected struct TranscriptionContext
// with 2 elements", and three values fail with the other length message.
Json record_object(const Json& value, const std::string& name,
                   const std::vector<std::string>& fields) {
    if (value.is_object()) return value;
    if (!value.is_array()) wrong_type(value, "struct " + name);
    if (value.size() < fields.size())
        mismatch("invalid length " + std::to_string(value.size()) + ", expected struct " + name +
                 " with " + std::to_string(fields.size()) + " elements");
    if (value.size() > fields.size())
        mismatch("invalid length " + std::to_string(value.size()) +
                 ", expected fewer elements in array");
    Json object = Json::object();
    for (std::size_t i = 0; i < fields.size(); ++i) object[fields[i]] = value[i];
    return object;
}

}  // namespace detail

// ---- Fields ----

const Json* Fields::find(std::string_view field) const {
    // The pointer refers into the record's own JSON, so it is valid only as long as that object
    // is.
    if (!object_.is_object()) return nullptr;
    auto it = object_.find(field);
    return it == object_.end() ? nullptr : &*it;
}

const Json& Fields::required(std::string_view field) const {
    const Json* v = find(field);
    if (v == nullptr) detail::mismatch("missing field `" + std::string(field) + "`");
    return *v;
}

// Missing and null both mean none, but a value of the wrong type still throws. The other optional
// readers of this class follow the same rule.
std::optional<std::string> Fields::optional_text(std::string_view field) const {
    const Json* v = find(field);
    if (v == nullptr || v->is_null()) return std::nullopt;
    return detail::decode_text(*v);
}

std::optional<bool> Fields::optional_boolean(std::string_view field) const {
    const Json* v = find(field);
    if (v == nullptr || v->is_null()) return std::nullopt;
    return detail::decode_boolean(*v);
}

std::optional<std::uint32_t> Fields::optional_integer(std::string_view field) const {
    const Json* v = find(field);
    if (v == nullptr || v->is_null()) return std::nullopt;
    return detail::decode_u32(*v);
}

// Null counts as a value here; only a missing field fails. The result is a copy, because the
// record is read through a const reference.
Json Fields::any(std::string_view field) const {
    const Json& v = required(field);
    detail::check_any(v);
    return v;
}

// ---- Call ----

Json* Call::find(std::string_view key) {
    // Raw bytes have no keys, so even a read of an optional argument fails on such a call.
    if (invocation_.raw_payload) throw ArgumentError(raw_payload_error(command(), key));
    auto& args = invocation_.args;
    // Arguments that are not an object act as if every key were missing: optional readers return
    // none, required ones report the missing key.
    if (!args.is_object()) return nullptr;
    auto it = args.find(key);
    return it == args.end() ? nullptr : &*it;
}

const Json& Call::required(std::string_view key) {
    const Json* v = find(key);
    if (v == nullptr) throw ArgumentError(missing_key_error(command(), key));
    return *v;
}

const Json* Call::optional(std::string_view key) { return find(key); }

void Call::invalid(std::string_view key, const std::string& reason) const {
    throw ArgumentError(invalid_args_error(command(), key, reason));
}

std::string Call::state_missing(std::string_view key) const {
    return state_missing_error(command(), key);
}

std::string Call::text(std::string_view key) { return decode(key, detail::decode_text); }

// An empty string is a value and is returned as such; only a missing key or null gives none.
std::optional<std::string> Call::optional_text(std::string_view key) {
    const Json* v = optional(key);
    if (v == nullptr || v->is_null()) return std::nullopt;
    return decode_value(key, *v, detail::decode_text);
}

bool Call::boolean(std::string_view key) { return decode(key, detail::decode_boolean); }

std::optional<bool> Call::optional_boolean(std::string_view key) {
    const Json* v = optional(key);
    if (v == nullptr || v->is_null()) return std::nullopt;
    return decode_value(key, *v, detail::decode_boolean);
}

std::optional<std::uint32_t> Call::optional_integer(std::string_view key) {
    const Json* v = optional(key);
    if (v == nullptr || v->is_null()) return std::nullopt;
    return decode_value(key, *v, detail::decode_u32);
}

std::optional<std::int32_t> Call::optional_i32(std::string_view key) {
    const Json* v = optional(key);
    if (v == nullptr || v->is_null()) return std::nullopt;
    return decode_value(key, *v, detail::decode_i32);
}

std::uint64_t Call::unsigned_integer(std::string_view key) {
    return decode(key, detail::decode_u64);
}

// Uses find because required returns a const reference, which could not be moved from. The check
// runs before the move, so a refused value stays in place.
Json Call::any(std::string_view key) {
    Json* v = find(key);
    if (v == nullptr) throw ArgumentError(missing_key_error(command(), key));
    decode_value(key, *v, detail::check_any);
    return std::move(*v);  // each key is read once; the call owns its arguments
}

std::vector<std::string> Call::texts(std::string_view key) {
    return decode(key, detail::decode_texts);
}

std::shared_ptr<shell::Channel> Call::channel(std::string_view key) {
    // The lookup runs inside decode so that the Mismatch from wrong_type is reported under this
    // key. No channel_for function and a null result from it fail in the same way, so the returned
    // channel is not null.
    return decode(key, [this](const Json& v) {
        std::shared_ptr<shell::Channel> channel;
        if (invocation_.channel_for) channel = invocation_.channel_for(v);
        if (!channel) detail::wrong_type(v, "a channel reference");
        return channel;
    });
}

}  // namespace quillmorne::commands
