#pragma once
// Text helpers for outside input: the one UTF-8 decoder and encoder, UTF-8
// checks, Unicode-aware and ASCII trimming.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace quillmorne::util {

// Decodes the UTF-8 sequence at text[i] and moves i past it. An invalid
// sequence (stray or missing continuation bytes, overlong forms, surrogates,
// beyond U+10FFFF, cut short by the end) gives nullopt and moves i by one
// byte, so that a loop over damaged text still advances. i < text.size().
std::optional<char32_t> decode_utf8(std::string_view text, std::size_t& i);
// Appends the UTF-8 form of a code point; surrogates and values beyond
// U+10FFFF become U+FFFD.
void append_utf8(std::string& out, char32_t code_point);
// UTF-16 code units to UTF-8; nullopt on an unpaired surrogate.
std::optional<std::string> utf16_to_utf8(std::u16string_view units);

bool is_valid_utf8(std::string_view text);
// Invalid sequences become U+FFFD.
std::string utf8_lossy(std::string_view bytes);
// Trims the Unicode White_Space characters at both ends.
std::string trim_unicode_whitespace(std::string_view text);
// ' ', '\t', '\n', '\r', '\f', '\v' (never the C locale's idea of space).
bool is_ascii_space(char c);
// Without the ASCII white space at both ends.
std::string_view trim_ascii_space(std::string_view text);
bool starts_with(std::string_view text, std::string_view prefix);
// The one rule for the names the pages and the store hand over as ids and
// account scopes (meeting ids, scope keys): 1 to 64 ASCII letters, digits,
// '-' and '_'. Such a name is safe as one path component (never "." or "..",
// no '/' or NUL) and as a key.
bool valid_name(std::string_view name);
std::string ascii_lower(std::string_view text);
// Outside input as an error text may quote it: at most `max_code_points` code
// points (then "..."), invalid UTF-8 as U+FFFD and control characters as
// \u{XX}, so an error never echoes a huge or unprintable value whole.
std::string excerpt(std::string_view text, std::size_t max_code_points = 64);

}  // namespace quillmorne::util
