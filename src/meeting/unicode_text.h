#pragma once
// Unicode text helpers of the meeting side (ICU, loaded at first use): full
// lower-casing (the root locale's, special casings included), trimming of
// Unicode white space and lengths in characters (code points). Input that is
// not valid UTF-8 is read with U+FFFD for each bad sequence. Should ICU be
// missing, case and white space follow ASCII's rules.

#include <cstddef>
#include <string>
#include <string_view>

namespace quillmorne::meeting {

std::string unicode_lower(std::string_view text);
std::string trim_unicode_space(std::string_view text);
std::size_t char_count(std::string_view text);
// The first `count` characters.
std::string first_chars(std::string_view text, std::size_t count);

}  // namespace quillmorne::meeting
