/*
 * Lower-cases, trims, counts and cuts UTF-8 text by turning it into UTF-16, working there, and
 * turning string results back. Case, white space and conversion use ICU when util::icu() gives it
 * and a small fallback otherwise; stepping needs no such branch, because the U16 macros are header
 * code. Damaged input comes back repaired, even where nothing was trimmed or cut.
 */
#include "meeting/unicode_text.h"

#include <unicode/utf16.h>

#include <algorithm>
#include <climits>

#include "util/icu.h"
#include "util/text.h"

namespace quillmorne::meeting {

namespace {

// The texts as ICU reads them; should ICU be missing, as our own UTF-8 reader
// does (U+FFFD for damage), with ASCII rules for case and white space.
std::u16string from_utf8(std::string_view text) {
    if (const auto& icu = util::icu()) return util::icu_from_utf8(*icu, text);
    const std::string repaired = util::utf8_lossy(text);
    std::u16string out;
    std::size_t i = 0;
    while (i < repaired.size()) {
        const auto c = util::decode_utf8(repaired, i);
        const char32_t cp = c ? *c : 0xFFFD;
        // Code points above U+FFFF take two units: U+1F600 becomes D83D DE00.
        if (cp > 0xFFFF) {
            out += static_cast<char16_t>(U16_LEAD(cp));
            out += static_cast<char16_t>(U16_TRAIL(cp));
        } else {
            out += static_cast<char16_t>(cp);
        }
    }
    return out;
}

std::string to_utf8(std::u16string_view s) {
    if (const auto& icu = util::icu()) return util::icu_to_utf8(*icu, s);
    std::string out;
    for (std::size_t i = 0; i < s.size();) {
        UChar32 c;
        // U16_NEXT moves i itself, by two units for a pair, hence the loop without an increment.
        U16_NEXT(s.data(), i, s.size(), c);
        util::append_utf8(out, U_IS_SURROGATE(c) ? 0xFFFD : static_cast<char32_t>(c));
    }
    return out;
}

std::u16string lower(std::u16string_view s) {
    if (const auto& icu = util::icu()) return util::icu_lower(*icu, s);
    std::u16string out(s);
    for (auto& c : out)
        if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c - u'A' + u'a');
    return out;
}

bool is_white_space(UChar32 c) {
    if (const auto& icu = util::icu()) return icu->is_white_space(c);
    return c == ' ' || (c >= 0x09 && c <= 0x0D);
}

// Offsets into well-formed UTF-16 (the reading above gives no lone
// surrogates): one character on, one back, `count` on (pinned at the end).
std::size_t next(std::u16string_view s, std::size_t i) {
    U16_FWD_1(s.data(), i, s.size());
    return i;
}
std::size_t previous(std::u16string_view s, std::size_t i) {
    U16_BACK_1(s.data(), 0, i);
    return i;
}
UChar32 char_at(std::u16string_view s, std::size_t i) {
    UChar32 c;
    // Here i is a copy, so reading a character leaves the caller's offset where it was.
    U16_NEXT(s.data(), i, s.size(), c);
    return c;
}

}  // namespace

std::string unicode_lower(std::string_view text) { return to_utf8(lower(from_utf8(text))); }

std::string trim_unicode_space(std::string_view text) {
    const auto s = from_utf8(text);
    std::size_t start = 0, end = s.size();
    while (start < end && is_white_space(char_at(s, start))) start = next(s, start);
    // Looks at the character before end and never passes start, so text that is all white space
    // gives an empty string.
    while (end > start) {
        const std::size_t prev = previous(s, end);
        if (!is_white_space(char_at(s, prev))) break;
        end = prev;
    }
    return to_utf8(std::u16string_view(s).substr(start, end - start));
}

std::size_t char_count(std::string_view text) {
    const auto s = from_utf8(text);
    std::size_t count = 0;
    // Counts code points, not units: "a" followed by U+1F600 is three units but counts 2.
    for (std::size_t i = 0; i < s.size(); i = next(s, i)) ++count;
    return count;
}

std::string first_chars(std::string_view text, std::size_t count) {
    const auto s = from_utf8(text);
    std::size_t end = 0;
    // Steps over whole characters, so no pair is split: for "a", U+1F600, "b" and count 2, end
    // goes 0, 1, 3. A count past the end gives the whole text.
    for (std::size_t n = 0; n < count && end < s.size(); ++n) end = next(s, end);
    return to_utf8(std::u16string_view(s).substr(0, end));
}

}  // namespace quillmorne::meeting
