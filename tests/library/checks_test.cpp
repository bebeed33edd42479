// The shared argument checks and the path and body builders.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "library/library.h"

namespace quillmorne::library {
namespace {

// Counts units, not bytes: 80 times a two-byte character makes 160 bytes.
std::string repeat(const std::string& unit, std::size_t n) {
    std::string s;
    for (std::size_t i = 0; i < n; ++i) s += unit;
    return s;
}

TEST(Checks, UuidText) {
    const std::string good = "a1b2c3d4-e5f6-4a5b-9c8d-0e1f2a3b4c5d";
    EXPECT_TRUE(is_uuid_text(good));
    EXPECT_TRUE(is_uuid_text("A1B2C3D4-E5F6-4A5B-9C8D-0E1F2A3B4C5D"));
    EXPECT_TRUE(is_uuid_text("a1B2c3D4-e5F6-0000-ffff-0e1f2a3b4c5d"));  // no version checked
    // Apart from the empty, the 35 and the 37 character text, these all have the full length of
    // 36, so the length alone can't reject them. The braced one, for instance, is 1 + 34 + 1
    // characters, and the last one ends in a NUL.
    for (const auto& bad : std::vector<std::string>{
             std::string(), good.substr(0, 35), std::string(good).append("a"),
             std::string("{").append(good, 1, 34).append("}"),
             "a1b2c3d4e5f64a5b9c8d0e1f2a3b4c5d1234", std::string("g").append(good, 1),
             good.substr(0, 8).append("_").append(good, 9), std::string(36, '-'),
             good.substr(0, 35).append(1, '\0')})
        EXPECT_FALSE(is_uuid_text(bad)) << bad;
}

// Pins the length at 1 to 64 and the characters at lower-case letters, digits, "_" and "-", where
// the two signs may not come first.
TEST(Checks, PackId) {
    EXPECT_TRUE(is_pack_id("a"));
    EXPECT_TRUE(is_pack_id("1_a-b"));
    EXPECT_TRUE(is_pack_id(repeat("z", 64)));
    for (const auto& bad :
         std::vector<std::string>{std::string(), repeat("z", 65), std::string("Abc"),
                                  std::string("_abc"), std::string("-abc"), std::string("a.b"),
                                  std::string("a/b"), std::string("a b"), std::string("\xC3\xA4")})
        EXPECT_FALSE(is_pack_id(bad)) << bad;
}

TEST(Checks, TermsCountCharactersOfTheUntrimmedText) {
    EXPECT_TRUE(is_valid_term(repeat("\xF0\x9F\x98\x80", 100)));  // 400 bytes, 100 characters
    EXPECT_TRUE(is_valid_term(repeat("a", 100)));
    EXPECT_FALSE(is_valid_term(repeat("a", 101)));
    // Holds 1 + 98 + 4 = 103 characters. Trimmed first, it would be 98 and valid, so this fails if
    // the check ever trims before it counts.
    EXPECT_FALSE(is_valid_term(std::string(" ").append(repeat("a", 98)).append("    ")));
    EXPECT_FALSE(is_valid_term(" \n\t\r"));
    EXPECT_FALSE(is_valid_term("\u00A0\u2003\u3000"));  // Unicode white space only
    EXPECT_FALSE(is_valid_term(""));
    EXPECT_TRUE(is_valid_term("\u200B"));  // a zero-width space is no white space
}

// The trigger may have 80 characters and the expansion 4000. Each failing case breaks one side
// only, so neither check can hide behind the other.
TEST(Checks, Snippets) {
    EXPECT_TRUE(is_valid_snippet(repeat("t", 80), repeat("r", 4000)));
    EXPECT_FALSE(is_valid_snippet(repeat("t", 81), "r"));
    EXPECT_FALSE(is_valid_snippet("t", repeat("r", 4001)));
    EXPECT_FALSE(is_valid_snippet(" ", "r"));
    EXPECT_FALSE(is_valid_snippet("t", "\n"));
    // 160 bytes but 80 characters, so the limit must count characters.
    EXPECT_TRUE(is_valid_snippet(repeat("\xC3\xA4", 80), "r"));
}

// Both ends of the length are tested from either side: 3 fails and 4 passes, 2200 passes and 2201
// fails.
TEST(Checks, BrainIds) {
    EXPECT_TRUE(is_brain_id("aZ-_"));
    EXPECT_TRUE(is_brain_id(repeat("9", 2200)));
    for (const auto& bad : std::vector<std::string>{
             std::string("abc"), repeat("a", 2201), std::string("ab.cd"), std::string("ab/cd"),
             std::string("ab cd"), std::string("abc%"), std::string("abc\xC3\xA4")})
        EXPECT_FALSE(is_brain_id(bad)) << bad;
}

TEST(Checks, ContentPathsAndPackSnippets) {
    // Upper case on purpose: the path must carry the id as given, not in lower case.
    const std::string org = "FEDCBA98-7654-4321-8FED-CBA987654321";
    const std::string entry = "a1b2c3d4-e5f6-4a5b-9c8d-0e1f2a3b4c5d";
    EXPECT_EQ(*organization_content_path(org, "dictionary", std::nullopt),
              "/api/v1/organizations/" + org + "/content/dictionary");
    EXPECT_EQ(*organization_content_path(org, "snippets", entry),
              "/api/v1/organizations/" + org + "/content/snippets/" + entry);
    const std::string invalid = "quillmorne_error:library:invalid_library_content";
    EXPECT_EQ(organization_content_path("x", "snippets", "y").error(), invalid);
    // The organization is valid here, so only the check of the entry can refuse it; otherwise
    // "../x" would become part of the path.
    EXPECT_EQ(organization_content_path(org, "snippets", std::string("../x")).error(), invalid);
    // Compares the serialized text, which also fixes the order of the two fields and the absence
    // of spaces.
    EXPECT_EQ(pack_snippet_json("a", "b").dump(), R"({"trigger":"a","expansion":"b"})");
}

}  // namespace
}  // namespace quillmorne::library
