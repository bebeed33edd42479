#include "meeting/unicode_text.h"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

namespace quillmorne::meeting {

namespace {
icu::UnicodeString from_utf8(std::string_view text) {
    return icu::UnicodeString::fromUTF8(
        icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
}
std::string to_utf8(const icu::UnicodeString& s) {
    std::string out;
    s.toUTF8String(out);
    return out;
}
}  // namespace

std::string unicode_lower(std::string_view text) {
    auto s = from_utf8(text);
    s.toLower(icu::Locale::getRoot());
    return to_utf8(s);
}

std::string trim_unicode_space(std::string_view text) {
    auto s = from_utf8(text);
    int32_t start = 0, end = s.length();
    while (start < end && u_isUWhiteSpace(s.char32At(start))) start = s.moveIndex32(start, 1);
    while (end > start) {
        const int32_t prev = s.moveIndex32(end, -1);
        if (!u_isUWhiteSpace(s.char32At(prev))) break;
        end = prev;
    }
    return to_utf8(s.tempSubStringBetween(start, end));
}

std::size_t char_count(std::string_view text) {
    return static_cast<std::size_t>(from_utf8(text).countChar32());
}

std::string first_chars(std::string_view text, std::size_t count) {
    auto s = from_utf8(text);
    const int32_t end =
        s.moveIndex32(0, static_cast<int32_t>(std::min<std::size_t>(count, INT32_MAX)));
    return to_utf8(s.tempSubStringBetween(0, end));
}

}  // namespace quillmorne::meeting
