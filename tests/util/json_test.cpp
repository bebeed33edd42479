#include "util/json.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

using quillmorne::util::as_int64;
using quillmorne::util::as_uint64;
using quillmorne::util::dump_sorted;
using quillmorne::util::Json;
using quillmorne::util::parse_generic;
using quillmorne::util::parse_strict;

TEST(StrictJson, RejectsWhatALenientParserWouldAccept) {
    struct Case {
        const char* text;
        bool ok;
    } cases[] = {
        {R"({"a":1})", true},
        {" \t\r\n{\"a\":1}\n ", true},
        {R"({"a":1,"a":2})", false},        // duplicate key
        {R"({"x":{"a":1,"a":1}})", false},  // duplicate key, nested
        {R"([{"a":1},{"a":1}])", true},     // same key in two objects
        {R"({"a":1} x)", false},            // trailing bytes
        {R"({"a":1}{})", false},            // two values
        {"", false},
        {"\xEF\xBB\xBF{}", false},  // byte order mark
        {"\"\xC3\x28\"", false},    // invalid UTF-8 in a string
        {"[1,]", false},
        {"nul", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(parse_strict(c.text).ok(), c.ok) << c.text;
    }
}

TEST(StrictJson, KeepsMemberOrderAndNesting) {
    auto v = parse_strict(R"({"z":1,"a":[1,{"k":true}],"m":null})");
    ASSERT_TRUE(v.ok());
    EXPECT_EQ(v->dump(), R"({"z":1,"a":[1,{"k":true}],"m":null})");
    EXPECT_EQ(dump_sorted(*v), R"({"a":[1,{"k":true}],"m":null,"z":1})");
}

// A large object parses in about linear time (inserting through the ordered
// map took minutes here) and is still checked for a repeated key at its end.
TEST(StrictJson, LargeObjectsParseFastAndStayStrict) {
    constexpr int kKeys = 200'000;
    std::string text = "{";
    for (int i = 0; i < kKeys; ++i)
        text += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
    const std::string tail = "\"last\":{\"inner\":[1,2]}}";
    struct Case {
        const char* name;
        std::string text;
        bool ok;
    };
    const Case cases[] = {
        {"unique keys", text + tail, true},
        {"first key again at the end", text + "\"k0\":1}", false},
        {"middle key again at the end", text + "\"k100000\":1}", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto start = std::chrono::steady_clock::now();
        auto parsed = parse_strict(c.text);
        const auto took = std::chrono::steady_clock::now() - start;
        // Generous for a sanitized build on a busy machine; quadratic takes minutes.
        EXPECT_LT(took, std::chrono::seconds(10));
        ASSERT_EQ(parsed.ok(), c.ok);
        if (!c.ok) {
            EXPECT_NE(parsed.error().find("duplicate key"), std::string::npos) << parsed.error();
            continue;
        }
        ASSERT_EQ(parsed->size(), static_cast<std::size_t>(kKeys + 1));
        // Member order is the text's order.
        auto it = parsed->begin();
        EXPECT_EQ(it.key(), "k0");
        std::advance(it, kKeys - 1);
        EXPECT_EQ(it.key(), "k199999");
        EXPECT_EQ(it.value(), kKeys - 1);
        ++it;
        EXPECT_EQ(it.key(), "last");
        EXPECT_EQ(it.value().dump(), R"({"inner":[1,2]})");
        EXPECT_EQ((*parsed)["k123456"], 123456);
    }
}

TEST(StrictJson, DeepNestingIsRefusedWithoutCrashing) {
    auto nested = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
    EXPECT_TRUE(parse_strict(nested(128)).ok());
    EXPECT_FALSE(parse_strict(nested(129)).ok());
    EXPECT_FALSE(parse_strict(nested(100000)).ok());
    // A deep member followed by a sibling once overflowed the stack while the
    // object grew.
    EXPECT_FALSE(parse_strict(R"({"a":)" + nested(10000) + R"(,"b":1})").ok());
}

// The generic reading (a repeated key keeps its last value, members sorted)
// keeps every other limit of the strict reader.
TEST(StrictJson, GenericReadingSortsKeepsTheLastAndKeepsTheLimits) {
    auto nested = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
    struct Case {
        std::string text;
        const char* dump;  // null: refused
    };
    const Case cases[] = {
        {R"({"b":1,"a":1,"a":[2],"c":{"z":1,"y":2,"z":3}})",
         R"({"a":[2],"b":1,"c":{"y":2,"z":3}})"},
        {R"([{"b":1,"b":2,"a":0}])", R"([{"a":0,"b":2}])"},
        {"\"x\"", "\"x\""},
        {nested(128), nullptr},  // dumped below
        {nested(129), nullptr},
        {nested(100000), nullptr},
        {R"({"a":1} x)", nullptr},
        {"\xEF\xBB\xBF{}", nullptr},
        {"\"\xC3\x28\"", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text.substr(0, 60));
        auto v = parse_generic(c.text);
        if (c.text == nested(128)) {
            ASSERT_TRUE(v.ok()) << v.error();
            EXPECT_EQ(v->dump(), c.text);
        } else if (c.dump == nullptr) {
            EXPECT_FALSE(v.ok());
        } else {
            ASSERT_TRUE(v.ok()) << v.error();
            EXPECT_EQ(v->dump(), c.dump);
        }
    }
}

// A refusal quotes what it read only short.
TEST(StrictJson, RefusalsQuoteTheirInputShort) {
    const std::string huge(1 << 20, 'k');
    for (const std::string& text :
         {"{\"" + huge + "\":1,\"" + huge + "\":2}", "\"" + huge + "\x01\"", "[" + huge + "]"}) {
        auto v = parse_strict(text);
        ASSERT_FALSE(v.ok());
        EXPECT_LT(v.error().size(), 300u);
    }
}

TEST(StrictJson, IntegerReadersRejectFloatsAndRange) {
    EXPECT_EQ(as_int64(Json::parse("7")), 7);
    EXPECT_EQ(as_int64(Json::parse("-3")), -3);
    EXPECT_FALSE(as_int64(Json::parse("7.5")));
    EXPECT_FALSE(as_int64(Json::parse("2.0")));
    EXPECT_FALSE(as_int64(Json::parse("1e3")));
    EXPECT_FALSE(as_int64(Json::parse("\"7\"")));
    EXPECT_FALSE(as_int64(Json::parse("9223372036854775808")));
    EXPECT_EQ(as_uint64(Json::parse("18446744073709551615")), UINT64_MAX);
    EXPECT_FALSE(as_uint64(Json::parse("-1")));
}

TEST(StrictJson, DuplicateKeysAreFoundAtEverySizeAndOnlyWithinOneObject) {
    // Objects of 1 to 40 members with the first member repeated last; the
    // same keys in sibling and nested objects are no repetition.
    for (int n = 1; n <= 40; ++n) {
        std::string members;
        for (int i = 0; i < n; ++i)
            members += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
        EXPECT_FALSE(parse_strict("{" + members + "\"k0\":1}")) << n;
        EXPECT_FALSE(parse_strict("[{" + members + "\"k" + std::to_string(n - 1) + "\":1}]")) << n;
        members.pop_back();
        auto sibling =
            parse_strict("[{" + members + "},{" + members + "},{\"x\":{" + members + "}}]");
        ASSERT_TRUE(sibling) << n << ": " << sibling.error();
        EXPECT_EQ((*sibling)[1].size(), static_cast<std::size_t>(n));
    }
    EXPECT_TRUE(parse_strict(R"({"a":{"a":{"a":1},"b":2},"b":{"a":3,"b":{"b":4}}})"));
    EXPECT_FALSE(parse_strict(R"({"a":{"a":{"a":1},"b":2},"b":{"a":3,"a":{"b":4}}})"));
}

TEST(CompactJson, WritesTheLibraryDumpByteForByte) {
    // dump_compact writes what nlohmann's compact dump with replacement
    // writes, for every kind of value and for text that is not valid UTF-8.
    const std::string texts[] = {
        "",
        "plain",
        "quote \" back \\ slash /",
        std::string("\0\x01\x1f\x7f", 4),
        "\b\f\n\r\t",
        "Größe Übergabe €",
        "\xF0\x9F\x98\x80 emoji",
        "\xC3",
        "a\xC0\xAFz",
        "\xE0\x80\xAF",
        "\xED\xA0\x80",
        "\xF4\x90\x80\x80",
        "\xF5\x80",
        "\xE2\x82",
        "ok\xFF",
        "\xC3\xA9\x80",
        "x\xF0\x9F\x98",
    };
    Json doc = Json::object();
    Json list = Json::array();
    for (const auto& t : texts) {
        list.push_back(t);
        doc[t.empty() ? std::string("empty") : t] = Json::array({t, 1});
    }
    doc["numbers"] = Json::array({0, -1, 42u, INT64_MIN, UINT64_MAX, 1.5, -0.0, 1e300, 3.0});
    doc["others"] = Json::array({nullptr, true, false, Json::object(), Json::array()});
    doc["list"] = list;
    const auto reference = [](const Json& v) {
        return v.dump(-1, ' ', false, Json::error_handler_t::replace);
    };
    EXPECT_EQ(quillmorne::util::dump_compact(doc), reference(doc));
    for (const auto& t : texts)
        EXPECT_EQ(quillmorne::util::dump_compact(Json(t)), reference(Json(t)));
    // Every two-byte string, and random longer ones.
    for (int a = 0; a < 256; ++a)
        for (int b = 0; b < 256; ++b) {
            const Json v(std::string{static_cast<char>(a), static_cast<char>(b)});
            ASSERT_EQ(quillmorne::util::dump_compact(v), reference(v)) << a << " " << b;
        }
    std::uint32_t seed = 12345;
    for (int n = 0; n < 20000; ++n) {
        std::string s;
        for (int i = 0; i < 6; ++i) {
            seed = seed * 1664525u + 1013904223u;
            s.push_back(static_cast<char>(seed >> 24));
        }
        const Json v(s);
        ASSERT_EQ(quillmorne::util::dump_compact(v), reference(v)) << n;
    }
    std::string appended = "x";
    quillmorne::util::append_compact(doc, appended);
    std::string expected = "x";
    expected += reference(doc);
    EXPECT_EQ(appended, expected);
}

// Every text one byte away from a seed: each byte replaced, or one inserted
// at each place, by each of `replacements`. Stops at a fatal failure.
template <std::size_t Seeds, std::size_t Replacements>
void for_each_one_byte_change(const std::string (&seeds)[Seeds],
                              const char (&replacements)[Replacements],
                              const std::function<void(const std::string&)>& check) {
    for (const auto& seed : seeds)
        for (std::size_t at = 0; at <= seed.size(); ++at)
            for (char r : replacements)
                for (int insert = 0; insert < 2; ++insert) {
                    std::string text = seed;
                    if (insert) {
                        text.insert(at, 1, r);
                    } else {
                        if (at == seed.size()) continue;
                        text[at] = r;
                    }
                    check(text);
                    if (::testing::Test::HasFatalFailure()) return;
                }
}

TEST(StrictJson, NeverAcceptsWhatTheLibraryRefusesAndReadsTheSameValues) {
    // Texts one byte away from valid documents (changed or inserted), read
    // strictly and by the JSON library itself.
    const std::string seeds[] = {
        R"({"a":[1,-2,0,-0,123456789012345678,1234567890123456789,18446744073709551616,1.5,2e3],"bb":{"ccc":"x\u00fc\ud83d\ude00\n\"\\\/"},"dddd":[true,false,null,{},[]]})",
        "[\"Gr\xC3\xB6\xC3\x9F"
        "e \xE2\x82\xAC \xF0\x9F\x98\x80\", \"\\u0000\\u001f\\uDBFF\\uDFFF\", -9223372036854775808 "
        "]",
        " {\"a\" : { \"bb\" : [ 0 , 1 ] } }\r\n",
    };
    const char replacements[] = {'"',    '\\',   '{',    '}',    '[',    ']',    ',', ':',
                                 '0',    '9',    '-',    '.',    'e',    'u',    'd', ' ',
                                 '\x01', '\x7f', '\x80', '\xC3', '\xED', '\xF4', 'x'};
    int compared = 0;
    for_each_one_byte_change(seeds, replacements, [&](const std::string& text) {
        const Json library = Json::parse(text, nullptr, false);
        const auto strict = parse_strict(text);
        if (library.is_discarded()) {
            EXPECT_FALSE(strict) << text;
        } else if (strict) {
            EXPECT_EQ(*strict, library) << text;
            EXPECT_EQ(strict->dump(), library.dump()) << text;
            ++compared;
        }
    });
    EXPECT_GT(compared, 1000);
}

// The checked text of a strict reading is the compact text of the value that
// reading builds, byte for byte, and a text the reading refuses is refused
// with the same words.
TEST(CompactJson, CheckedTextIsTheDumpOfTheStrictReading) {
    using quillmorne::util::compact_strict;
    using quillmorne::util::dump_compact;
    std::string wide = "{";
    for (int i = 0; i < 40; ++i)
        wide += "\"k" + std::to_string(i) + "\" : [" + std::to_string(i) + "],";
    wide.back() = '}';
    struct Case {
        std::string text;
        const char* expected;  // null: the dump of the reading, checked below
    };
    const Case cases[] = {
        {R"({"terms":[{"id":"5e1f","term":"Größe"}],"next":null})",
         R"({"terms":[{"id":"5e1f","term":"Größe"}],"next":null})"},
        {" {\n\t\"a\" : [ 1 , -2 , 0 , true , false , null , { } , [ ] ] }\r\n",
         R"({"a":[1,-2,0,true,false,null,{},[]]})"},
        // Escapes are read and written the writer's way: no "\/", no
        // "\u" but for control characters, short forms where there are.
        {R"(["\u00fc\u00DF \u20ac \ud83d\ude00","\/\"\\","\u0008\u000c\n\r\t\u0000\u001F\u007f"])",
         "[\"\xC3\xBC\xC3\x9F \xE2\x82\xAC \xF0\x9F\x98\x80\",\"/\\\"\\\\\","
         "\"\\b\\f\\n\\r\\t\\u0000\\u001f\x7F\"]"},
        {"{\"\\u006b\\u0065y\":\"v\",\"k\\u00e9\":1}", "{\"key\":\"v\",\"k\xC3\xA9\":1}"},
        // Integers of every length, -0, and what only the full reading takes.
        {"[-0,123456789012345678,-123456789012345678,1234567890123456789,"
         "18446744073709551615,18446744073709551616,-9223372036854775808]",
         "[0,123456789012345678,-123456789012345678,1234567890123456789,"
         "18446744073709551615,1.8446744073709552e+19,-9223372036854775808]"},
        {"[1.5,-0.0,1e300,3.0,2E-3,0.1]", "[1.5,-0.0,1e+300,3.0,0.002,0.1]"},
        {R"({"a":{"b":{"c":{"d":[[[{"e":"deep"}]]]}}},"b":{"a":1}})",
         R"({"a":{"b":{"c":{"d":[[[{"e":"deep"}]]]}}},"b":{"a":1}})"},
        {std::string(128, '[') + std::string(128, ']'), nullptr},
        {wide, nullptr},
        {"\"\"", "\"\""},
        {"7", "7"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text.substr(0, 80));
        auto read = parse_strict(c.text);
        ASSERT_TRUE(read) << read.error();
        auto checked = compact_strict(c.text);
        ASSERT_TRUE(checked) << checked.error();
        EXPECT_EQ(checked->text(), dump_compact(*read));
        if (c.expected != nullptr) {
            EXPECT_EQ(checked->text(), c.expected);
        }
        EXPECT_EQ(checked->value(), *read);
    }
    const std::string refused[] = {
        "",
        " ",
        R"({"a":1,"a":2})",
        R"([{"x":{"a":1,"b":2,"a":3}}])",
        wide.substr(0, wide.size() - 1) + ",\"k39\":0}",
        "\xEF\xBB\xBF{}",
        "\"\xC3\x28\"",
        "\"\\ud800\"",
        "\"a\x01\"",
        "[01]",
        "[1,]",
        "{\"a\":1} x",
        std::string(129, '[') + std::string(129, ']'),
        "{\"a\":" + std::string(100000, '[') + std::string(100000, ']') + "}",
    };
    for (const auto& text : refused) {
        SCOPED_TRACE(text.substr(0, 80));
        auto read = parse_strict(text);
        ASSERT_FALSE(read);
        auto checked = compact_strict(text);
        ASSERT_FALSE(checked);
        EXPECT_EQ(checked.error(), read.error());
    }
}

TEST(CompactJson, CheckedTextAgreesWithTheStrictReadingOnEveryOneByteChange) {
    // The seeds of the reading's own comparison with the JSON library, each
    // byte changed or one inserted: the same verdict, words and text.
    const std::string seeds[] = {
        R"({"a":[1,-2,0,-0,123456789012345678,1234567890123456789,18446744073709551616,1.5,2e3],"bb":{"ccc":"x\u00fc\ud83d\ude00\n\"\\\/"},"dddd":[true,false,null,{},[]]})",
        "[\"Gr\xC3\xB6\xC3\x9F"
        "e \xE2\x82\xAC \xF0\x9F\x98\x80\", \"\\u0000\\u001f\\uDBFF\\uDFFF\", -9223372036854775808 "
        "]",
        " {\"a\" : { \"bb\" : [ 0 , 1 ], \"a\" : 2 } }\r\n",
    };
    const char replacements[] = {'"',    '\\',   '{',    '}',    '[',    ']',    ',', ':',
                                 '0',    '9',    '-',    '.',    'e',    'u',    'd', ' ',
                                 '\x01', '\x7f', '\x80', '\xC3', '\xED', '\xF4', 'x', 'a'};
    int accepted = 0;
    int refused = 0;
    for_each_one_byte_change(seeds, replacements, [&](const std::string& text) {
        const auto read = parse_strict(text);
        const auto checked = quillmorne::util::compact_strict(text);
        ASSERT_EQ(checked.ok(), read.ok()) << text;
        if (read) {
            ASSERT_EQ(checked->text(), quillmorne::util::dump_compact(*read)) << text;
            ++accepted;
        } else {
            ASSERT_EQ(checked.error(), read.error()) << text;
            ++refused;
        }
    });
    EXPECT_GT(accepted, 1000);
    EXPECT_GT(refused, 1000);
}
