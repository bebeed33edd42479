/*
 * Checks small codecs and parsers against fixed vectors, so a change in their output or in what
 * they refuse shows up here. The tests share no state and can run in any order. Most walk a table
 * of inputs and print the failing entry. Where a decoder returns an optional, an empty optional
 * means refusal, which the tables keep apart from a successful empty result.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "util/base64.h"
#include "util/brotli.h"
#include "util/four_cc.h"
#include "util/language.h"
#include "util/sha256.h"

using namespace quillmorne::util;

TEST(Codec, Sha256KnownVectors) {
    EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(Codec, Base64RoundTripAndRejects) {
    // Lengths 0 to 6 reach each padding case, no, two or one "=". The last entry passes its length
    // because the constructor would otherwise stop at the leading NUL.
    for (const std::string& s : std::vector<std::string>{"", "f", "fo", "foo", "foob", "fooba", "foobar", std::string("\0\xff\x10", 3)}) {
        auto enc = base64_encode(s);
        auto dec = base64_decode(enc);
        // A fatal check, since the next line dereferences the optional.
        ASSERT_TRUE(dec.has_value()) << enc;
        EXPECT_EQ(*dec, s);
    }
    EXPECT_EQ(base64_encode("foobar"), "Zm9vYmFy");
    // The bits 111110 111111 1111(00) are the values 62, 63 and 60. The URL alphabet writes them
    // as "-", "_" and "8", and no "=" is added.
    EXPECT_EQ(base64url_encode("\xfb\xff"), "-_8");
    EXPECT_FALSE(base64_decode("Zm9"));
    // The length is a multiple of four, so the refusal has to come from the "!".
    EXPECT_FALSE(base64_decode("Zm9v!A=="));
}

TEST(Codec, BrotliWholeStreamsOnly) {
    const std::vector<std::uint8_t> hello = {0xa1, 0x90, 0x00, 0xc0, 0x6f, 0xa4, 0x74, 0xf3,
                                             0x26, 0x4a, 0x90, 0x32, 0xb4, 0x64, 0x63, 0x79,
                                             0x8b, 0x78, 0x22, 0x81, 0x8e, 0x03};
    const std::vector<std::uint8_t> empty = {0xa1, 0x01};
    // 300,000 zero bytes: more than one output chunk.
    const std::vector<std::uint8_t> zeros = {0x55, 0xdf, 0x93, 0x84, 0x7f, 0x02, 0x20,
                                             0x1e, 0x0b, 0x04, 0x32, 0x17, 0x09, 0x00};
    // Takes the bytes by value, so each change works on a copy and `hello` stays intact for the
    // other cases.
    auto with = [](std::vector<std::uint8_t> bytes, auto change) {
        change(bytes);
        return bytes;
    };
    struct Case {
        const char* name;
        std::vector<std::uint8_t> input;
        std::size_t max_size;
        std::optional<std::string> output;
    };
    // The limit is inclusive: 300000 bytes pass at 300000 and fail at 299999.
    const Case cases[] = {
        {"text", hello, SIZE_MAX, "hello, hello, hello"},
        {"empty stream", empty, SIZE_MAX, ""},
        {"many chunks", zeros, SIZE_MAX, std::string(300000, '\0')},
        {"exactly the limit", zeros, 300000, std::string(300000, '\0')},
        {"over the limit", zeros, 299999, std::nullopt},
        {"no bytes at all", {}, SIZE_MAX, std::nullopt},
        {"cut short", with(hello, [](auto& b) { b.erase(b.end() - 3, b.end()); }), SIZE_MAX,
         std::nullopt},
        {"bytes after the end", with(hello, [](auto& b) { b.push_back(0); }), SIZE_MAX,
         std::nullopt},
        {"garbage", {0xff, 0xff, 0xff, 0xff, 0xff}, SIZE_MAX, std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(brotli_decompress(c.input, c.max_size), c.output) << c.name;
    }
}

TEST(Codec, FourCharacterCodes) {
    // The first character lands in the highest byte: "o" is 0x6F. Being static_asserts, these also
    // require four_cc to work at compile time.
    static_assert(four_cc("oapp") == 0x6F617070);
    static_assert(four_cc("lgit") == 0x6C676974);
    struct Case {
        std::string text;
        std::optional<std::uint32_t> code;
    };
    const Case cases[] = {
        {"oapp", 0x6F617070},
        {"glob", four_cc("glob")},
        {std::string("\xFF\0\0\x01", 4), 0xFF000001},  // bytes, not signed chars
        {"abc", std::nullopt},
        {"abcde", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_four_cc(c.text), c.code) << c.text;
}

TEST(Codec, UiLanguageFromTheFirstPreferredLanguage) {
    struct Case {
        const char* identifier;
        UiLanguage language;
    };
    // The first two letters decide, in either case, if the text ends there or "-", "_" or "."
    // follows. A third letter or a blank in that place gives English, while a blank after the
    // region does no harm.
    const Case cases[] = {
        {"de", UiLanguage::De},
        {"de-AT", UiLanguage::De},
        {"DE_ch", UiLanguage::De},
        {"fr-CA", UiLanguage::Fr},
        {"es.UTF-8", UiLanguage::Es},
        {"it", UiLanguage::It},
        {"pt-BR", UiLanguage::En},
        {"en-US", UiLanguage::En},
        {"", UiLanguage::En},
        {"deu", UiLanguage::En},
        {"d", UiLanguage::En},
        {"-de", UiLanguage::En},
        // Blanks are part of the identifier, for the menu and the pages alike.
        {" de-DE", UiLanguage::En},
        {"de-DE ", UiLanguage::De},
        {"de ", UiLanguage::En},
        {"\tfr", UiLanguage::En},
        {"\xC3\xA9s", UiLanguage::En},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ui_language_for(c.identifier), c.language) << '"' << c.identifier << '"';
    }
    EXPECT_EQ(ui_language_code(UiLanguage::De), "de");
    EXPECT_EQ(ui_language_code(UiLanguage::En), "en");
    EXPECT_EQ(ui_language_code(UiLanguage::Fr), "fr");
    EXPECT_EQ(ui_language_code(UiLanguage::Es), "es");
    EXPECT_EQ(ui_language_code(UiLanguage::It), "it");
}
