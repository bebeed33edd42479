/*
 * Checks the shortcut parser and the key tables against fixed values, then the query for keys that
 * are held down. A table of texts runs through one parameterized test: a valid text must come back
 * unchanged with its key ids, a broken one must yield the complete fallback. Ids and macOS codes
 * are separate numberings, so ControlRight is id 163 but code 62. The physical-state test presses
 * by code on a simulated keyboard and asks by id, which makes it cross from one numbering to the
 * other.
 */
#include "keyboard/keys.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "keyboard/hook_shared.h"
#include "support/sim_clock.h"

using namespace quillmorne::keyboard;

namespace {

struct ParseCase {
    std::string text;
    std::string expect_text;  // the fallback's text when the input is invalid
    std::vector<std::uint32_t> keys;
    // Bit i is set when keys[i] is a modifier: "ControlLeft+MetaLeft" gives 0b11, "Fn+KeyA" only
    // bit 0.
    std::uint64_t mask;
};

class ParseShortcut : public ::testing::TestWithParam<ParseCase> {};

TEST_P(ParseShortcut, GivesKeysMaskOrTheFallback) {
    const auto& c = GetParam();
    const auto parsed = parse_shortcut(c.text);
    EXPECT_EQ(parsed.text, c.expect_text);
    EXPECT_EQ(parsed.keys, c.keys);
    EXPECT_EQ(parsed.modifier_mask, c.mask);
}

// Joins n names with "+" and starts over after the sixth, so a text of seven or more names also
// repeats a modifier.
std::string many_names(int n) {
    static const char* names[] = {"ControlLeft", "ShiftLeft", "AltLeft", "MetaLeft", "Fn", "KeyA"};
    std::string text;
    for (int i = 0; i < n; ++i) text += std::string(i ? "+" : "") + names[i % 6];
    return text;
}

const ParseCase kFallback{"", "ControlRight", {163}, 1};
// Replaces only the input; the expected text, keys and mask stay those of the fallback.
ParseCase fallback_for(std::string text) {
    auto c = kFallback;
    c.text = std::move(text);
    return c;
}

// The NUL case passes its length of 3 explicitly; as a plain literal it would end at the NUL and
// become the valid "Fn".
INSTANTIATE_TEST_SUITE_P(
    Table, ParseShortcut,
    ::testing::Values(
        ParseCase{"Fn", "Fn", {256}, 1}, ParseCase{"ControlRight", "ControlRight", {163}, 1},
        ParseCase{"Space", "Space", {32}, 0}, ParseCase{"F5", "F5", {116}, 0},
        ParseCase{"CapsLock", "CapsLock", {20}, 0}, ParseCase{"MButton", "MButton", {4}, 0},
        ParseCase{"ControlLeft+MetaLeft", "ControlLeft+MetaLeft", {162, 91}, 0b11},
        ParseCase{"MetaLeft+ShiftLeft+Space", "MetaLeft+ShiftLeft+Space", {91, 160, 32}, 0b011},
        ParseCase{"Fn+KeyA", "Fn+KeyA", {256, 65}, 0b01},
        ParseCase{"", "", {}, 0},  // the empty shortcut, not the fallback
        fallback_for("KeyA"), fallback_for("Escape"), fallback_for("MetaLeft"),
        fallback_for("Fn+Fn"), fallback_for("ShiftLeft+ShiftRight"),
        fallback_for("ControlLeft+ControlRight"), fallback_for("ControlLeft+MButton"),
        fallback_for("fn"), fallback_for(" Fn"), fallback_for("Fn+"), fallback_for("+Fn"),
        fallback_for("Fn++KeyA"), fallback_for("CapsLock+KeyA"),
        fallback_for("ControlLeft+KeyA+KeyB"), fallback_for(many_names(64)),
        // Texts from anywhere: never more than the fallback.
        fallback_for("+"), fallback_for(std::string(10'000, 'A')), fallback_for(many_names(1700)),
        fallback_for("F\xC3\xBCn"), fallback_for("\xEF\xBC\xA6n"),
        fallback_for(std::string("Fn\0", 3)), fallback_for("\xFF\xFE"),
        fallback_for("CONTROLLEFT+METALEFT")));

TEST(Keys, NamesIdsAndCodes) {
    EXPECT_EQ(key_name_for_id(256), "Fn");
    EXPECT_FALSE(key_name_for_id(0));
    EXPECT_FALSE(key_name_for_id(255));
    EXPECT_EQ(key_id_for_name("KeyZ"), 90u);
    EXPECT_FALSE(key_id_for_name("keyz"));
    EXPECT_EQ(key_code_for_name("ControlRight"), 62);
    EXPECT_EQ(key_code_for_name("KeyV"), 9);
    // Pause has an id, 19, but no macOS code, so a lookup by name can succeed in one table and
    // fail in the other.
    EXPECT_FALSE(key_code_for_name("Pause"));
    auto meta = key_for_code(55);
    // Stops the test here when the lookup is empty, because the next lines dereference it.
    ASSERT_TRUE(meta);
    EXPECT_EQ(meta->name, "MetaLeft");
    EXPECT_EQ(meta->id, 91u);
    auto caps = key_for_code(57);
    ASSERT_TRUE(caps);
    EXPECT_EQ(caps->name, "CapsLock");
    EXPECT_FALSE(key_for_code(127));
    EXPECT_EQ(modifier_family("Fn"), ModifierFamily::Fn);
    EXPECT_EQ(modifier_family("AltRight"), ModifierFamily::Alt);
    EXPECT_FALSE(modifier_family("CapsLock"));
}

TEST(Keys, PhysicalStateReadsTheHidSystemAndTheCapsLockFlag) {
    auto sim = quillmorne::testing::make_sim();
    auto& keyboard = *sim.services.keyboard;
    auto& input = *sim.ports->input_synth;
    HookControls controls;
    // Nothing is released in this test, so the held keys add up; the checks for the right Control
    // must therefore come before code 62 is pressed.
    keyboard.press(59);  // left Control only
    EXPECT_TRUE(is_key_physically_down(162, input, controls));
    EXPECT_FALSE(is_key_physically_down(163, input, controls));
    keyboard.press(62);
    EXPECT_TRUE(is_key_physically_down(163, input, controls));
    keyboard.press(0);  // KeyA
    EXPECT_TRUE(is_key_physically_down(65, input, controls));
    EXPECT_FALSE(is_key_physically_down(19, input, controls));  // Pause: no macOS code
    EXPECT_FALSE(is_key_physically_down(0, input, controls));   // no name
    // Caps Lock is what the hook's HID monitor saw, not the lock state.
    keyboard.press(57);
    EXPECT_FALSE(is_key_physically_down(20, input, controls));
    controls.hid_caps_lock_down.store(true);
    EXPECT_TRUE(is_key_physically_down(20, input, controls));
}

TEST(Keys, FallbackIsTheDefaultPushToTalkKey) {
    const auto fallback = fallback_shortcut();
    EXPECT_EQ(fallback.text, "ControlRight");
    // The braces make a vector with the one element 163; parentheses would make 163 zeros.
    EXPECT_EQ(fallback.keys, std::vector<std::uint32_t>{163});
    EXPECT_EQ(fallback.modifier_mask, 1u);
}

}  // namespace
