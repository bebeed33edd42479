#include <gtest/gtest.h>

#include "util/text.h"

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
