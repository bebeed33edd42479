#pragma once
// Text helpers for outside input: UTF-8 checks, Unicode-aware trimming.

#include <string>
#include <string_view>

namespace quillmorne::util {

bool is_valid_utf8(std::string_view text);
// Invalid sequences become U+FFFD.
std::string utf8_lossy(std::string_view bytes);
// Trims the Unicode White_Space characters at both ends.
std::string trim_unicode_whitespace(std::string_view text);
bool starts_with(std::string_view text, std::string_view prefix);
std::string ascii_lower(std::string_view text);

}  // namespace quillmorne::util
