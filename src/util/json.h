#pragma once
// JSON helpers. Json keeps the order in which members were inserted, because
// key order is observable in several places (events, profile texts, records).
// Outside input is parsed with parse_strict only.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "util/result.h"

namespace quillmorne::util {

using Json = nlohmann::ordered_json;

// One JSON value, JSON whitespace around it allowed, nothing else after it.
// Rejects duplicate object keys, invalid UTF-8 inside strings and values nested
// deeper than 128 levels.
Result<Json> parse_strict(std::string_view text);
// The same reader and limits for outside input that is read as a generic
// JSON value: a repeated object key keeps its last value and members come
// out in ascending byte order of their names.
Result<Json> parse_generic(std::string_view text);

// Compact text with object members in ascending byte order of their names at
// every depth (the form stored in the settings database).
std::string dump_sorted(const Json& value);

// Compact text; invalid UTF-8 in strings is replaced instead of throwing.
std::string dump_compact(const Json& value);
// The same text, appended to out.
void append_compact(const Json& value, std::string& out);

// One JSON value kept as its compact text: what dump_compact writes for the
// value parse_strict reads. Only compact_strict makes one, so the text is
// always one whole, strictly valid JSON value, and an answer passed on
// unchanged needs no document built and freed.
class JsonText {
  public:
    const std::string& text() const& { return text_; }
    std::string&& text() && { return std::move(text_); }
    // The value itself, for a reader that needs it after all.
    Json value() const;

  private:
    friend Result<JsonText> compact_strict(std::string_view text);
    explicit JsonText(std::string text) : text_(std::move(text)) {}
    std::string text_;
};

// dump_compact(parse_strict(text)) without building the value; the error is
// parse_strict's, word for word.
Result<JsonText> compact_strict(std::string_view text);

// A JSON integer (not a float, not written with a fraction or exponent) that
// fits the asked range; nullopt otherwise.
std::optional<std::int64_t> as_int64(const Json& value);
std::optional<std::uint64_t> as_uint64(const Json& value);

}  // namespace quillmorne::util
