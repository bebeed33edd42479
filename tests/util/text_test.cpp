#include "util/text.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

using namespace quillmorne::util;

TEST(Text, Utf8Validation) {
    EXPECT_TRUE(is_valid_utf8("plain"));
    EXPECT_TRUE(is_valid_utf8("\xC3\x9C" "ber"));
    EXPECT_FALSE(is_valid_utf8("\xC3"));
    EXPECT_FALSE(is_valid_utf8("\xED\xA0\x80"));  // surrogate
    EXPECT_FALSE(is_valid_utf8("\xC0\xAF"));      // overlong
    EXPECT_EQ(utf8_lossy("a\xFFz"), "a\xEF\xBF\xBDz");
}

TEST(Text, TrimsUnicodeWhiteSpaceOnly) {
    EXPECT_EQ(trim_unicode_whitespace("  sub \t\n"), "sub");
    EXPECT_EQ(trim_unicode_whitespace("\xE3\x80\x80sub\xC2\xA0"), "sub");  // ideographic space, NBSP
    EXPECT_EQ(trim_unicode_whitespace("a b"), "a b");
    EXPECT_EQ(trim_unicode_whitespace(" \xE2\x80\x8B "), "\xE2\x80\x8B");  // zero-width space is not white space
    EXPECT_EQ(trim_unicode_whitespace("   "), "");
}

TEST(Text, DecodesUtf8OneSequenceAtATime) {
    struct Case {
        std::string text;
        std::vector<std::optional<char32_t>> decoded;  // one entry per step
    };
    const Case cases[] = {
        {"a", {U'a'}},
        {"\xC3\xA9", {U'\u00E9'}},
        {"\xE2\x82\xAC", {U'\u20AC'}},
        {"\xF0\x9F\x98\x80", {U'\U0001F600'}},
        {"\xF4\x8F\xBF\xBF", {U'\U0010FFFF'}},
        {"\x80z", {std::nullopt, U'z'}},                               // stray continuation
        {"\xC3", {std::nullopt}},                                      // cut short by the end
        {"\xE2\x82z", {std::nullopt, std::nullopt, U'z'}},             // missing continuation
        {"\xC0\xAF", {std::nullopt, std::nullopt}},                    // overlong
        {"\xED\xA0\x80", {std::nullopt, std::nullopt, std::nullopt}},  // surrogate
        {"\xF4\x90\x80\x80",
         {std::nullopt, std::nullopt, std::nullopt, std::nullopt}},  // > U+10FFFF
        {"\xFF", {std::nullopt}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        std::size_t i = 0;
        std::vector<std::optional<char32_t>> got;
        while (i < c.text.size()) got.push_back(decode_utf8(c.text, i));
        EXPECT_EQ(got, c.decoded);
    }
}

TEST(Text, EncodesUtf8AndUtf16) {
    struct Case {
        char32_t code_point;
        const char* utf8;
    };
    const Case cases[] = {
        {U'a', "a"},
        {0x7FF, "\xDF\xBF"},
        {0x800, "\xE0\xA0\x80"},
        {0xFFFF, "\xEF\xBF\xBF"},
        {0x10000, "\xF0\x90\x80\x80"},
        {0xD800, "\xEF\xBF\xBD"},    // a surrogate is no character
        {0x110000, "\xEF\xBF\xBD"},  // beyond Unicode
    };
    for (const auto& c : cases) {
        std::string out;
        append_utf8(out, c.code_point);
        EXPECT_EQ(out, c.utf8) << static_cast<std::uint32_t>(c.code_point);
    }
    EXPECT_EQ(utf16_to_utf8(u"Gr\u00FC\u00DFe \U0001F600"),
              "Gr\xC3\xBC\xC3\x9F"
              "e \xF0\x9F\x98\x80");
    EXPECT_EQ(utf16_to_utf8(u""), "");
    const char16_t lone_high[] = {u'a', 0xD83D};
    const char16_t lone_low[] = {0xDE00, u'a'};
    const char16_t high_then_text[] = {0xD83D, u'a'};
    EXPECT_FALSE(utf16_to_utf8(std::u16string_view(lone_high, 2)));
    EXPECT_FALSE(utf16_to_utf8(std::u16string_view(lone_low, 2)));
    EXPECT_FALSE(utf16_to_utf8(std::u16string_view(high_then_text, 2)));
}

TEST(Text, TrimsAsciiSpaceOnly) {
    struct Case {
        const char* text;
        const char* trimmed;
    };
    const Case cases[] = {
        {"  a b \t\n", "a b"},
        {"\r\f\va\v", "a"},
        {"", ""},
        {" \t ", ""},
        {"\xC2\xA0"
         "a\xC2\xA0",
         "\xC2\xA0"
         "a\xC2\xA0"},  // NBSP is not ASCII space
        {"x", "x"},
    };
    for (const auto& c : cases) EXPECT_EQ(trim_ascii_space(c.text), c.trimmed) << c.text;
    EXPECT_FALSE(is_ascii_space('\0'));
    EXPECT_FALSE(is_ascii_space('\xA0'));
}

TEST(Text, ExcerptsQuoteShortPrintablePrefixes) {
    const struct {
        std::string in;
        std::size_t max;
        std::string out;
    } cases[] = {
        {"Cancel_processing", 64, "Cancel_processing"},
        {std::string(100'000, 'x'), 64, std::string(64, 'x') + "..."},
        {std::string("a\0b\n", 4), 64, "a\\u{0}b\\u{a}"},
        {"\xC3\xA4\xC3\xB6\xC3\xBC", 2, "\xC3\xA4\xC3\xB6..."},  // cut between code points
        {"\xFF" "ok", 64, "\xEF\xBF\xBD" "ok"},                 // invalid UTF-8
        {"", 64, ""},
    };
    for (const auto& c : cases) EXPECT_EQ(excerpt(c.in, c.max), c.out) << c.in.size();
}
