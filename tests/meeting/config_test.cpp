// Meeting mode: meeting_configure's arguments and window letter, the
// supported systems, the one detection thread, the prepared window.

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <climits>

#include "fixture.h"
#include "meeting/meeting_config.h"
#include "meeting/unicode_text.h"

namespace quillmorne::meeting::test {
namespace {

TEST(WindowLetter, OnlyOneUpperCaseLetterOutsideTheFixedKeysCounts) {
    struct Case {
        std::optional<std::string> key;
        char32_t letter;
    } cases[] = {
        {" m ", U'M'},    {"MM", U'M'},
        {"", U'M'},       {std::nullopt, U'M'},
        {"A", U'M'},      {"E", U'M'},
        {"K", U'M'},      {"Q", U'M'},
        {" J ", U'J'},    {"j", U'M'},
        {"7", U'M'},      {"\xF0\x9F\x98\x80", U'M'} /* emoji */,
        {"\u00C4", U'M'}, {"\u2003Z\u3000", U'Z'} /* Unicode spaces around */,
        {"B", U'B'},      {"Z", U'Z'},
    };
    for (const auto& c : cases)
        EXPECT_EQ(window_letter(c.key), c.letter) << (c.key ? *c.key : "<none>");
}

TEST(UnicodeText, LowerCasingIsFullNotByteWise) {
    EXPECT_EQ(unicode_lower("US.ZOOM.XOS"), "us.zoom.xos");
    EXPECT_EQ(unicode_lower("PERSÖNLICH"), "persönlich");
    // A special casing: dotted capital I lowers to i with a combining dot.
    EXPECT_EQ(unicode_lower("\u0130"), "i\u0307");
    EXPECT_EQ(unicode_lower("\u03A3\u039F\u03A3"), "\u03C3\u03BF\u03C2");  // final sigma
    EXPECT_EQ(trim_unicode_space("\u00A0 x y\u2003"), "x y");
    EXPECT_EQ(char_count("Hé"), 2u);
    EXPECT_EQ(first_chars("aé\U0001F600b", 3), "aé\U0001F600");
}

// The helpers load ICU at their first use and work on its C functions; they
// answer as ICU's own string class does, damaged input and all.
TEST(UnicodeText, AnswersAsIcusStringClass) {
    auto from = [](const std::string& text) { return icu::UnicodeString::fromUTF8(text); };
    auto utf8 = [](const icu::UnicodeString& s) {
        std::string out;
        s.toUTF8String(out);
        return out;
    };
    const std::string texts[] = {
        "",
        " \t\n ",
        "Plain ASCII",
        "\xC3",  // cut short
        "a\xFF\xFE\xC0\xAF"
        "b",                          // bytes that never start a character, an overlong form
        "\xED\xA0\x80x",              // an encoded surrogate
        "\xF0\x9F\x98",               // four bytes cut short
        "\u0085\u00A0x\u180E\u3000",  // Unicode white space around, and a former one
        "\U0001F600 \U00010400\U0001F600",
        "\u0130STANBUL \u03A3\u0391\u03A3 \u1E9E\u212A",
        "\u2028\u2029",
    };
    for (const auto& text : texts) {
        SCOPED_TRACE(::testing::PrintToString(text));
        auto lowered = from(text);
        lowered.toLower(icu::Locale::getRoot());
        EXPECT_EQ(unicode_lower(text), utf8(lowered));

        const auto s = from(text);
        int32_t start = 0, end = s.length();
        while (start < end && u_isUWhiteSpace(s.char32At(start))) start = s.moveIndex32(start, 1);
        while (end > start && u_isUWhiteSpace(s.char32At(s.moveIndex32(end, -1))))
            end = s.moveIndex32(end, -1);
        EXPECT_EQ(trim_unicode_space(text), utf8(s.tempSubStringBetween(start, end)));

        EXPECT_EQ(char_count(text), static_cast<std::size_t>(s.countChar32()));
        for (std::size_t count : {std::size_t{0}, std::size_t{1}, std::size_t{2}, std::size_t{5},
                                  std::numeric_limits<std::size_t>::max()}) {
            const int32_t cut =
                s.moveIndex32(0, static_cast<int32_t>(std::min<std::size_t>(count, INT32_MAX)));
            EXPECT_EQ(first_chars(text, count), utf8(s.tempSubStringBetween(0, cut))) << count;
        }
    }
}

TEST(Supported, FourteenPointTwoAndLater) {
    EXPECT_FALSE(meeting_mode_supported({13, 6, 0}));
    EXPECT_FALSE(meeting_mode_supported({14, 1, 9}));
    EXPECT_TRUE(meeting_mode_supported({14, 2, 0}));
    EXPECT_TRUE(meeting_mode_supported({15, 0, 0}));
}

using Config = MeetingFixture;

TEST_F(Config, BadArgumentsAreRefusedBeforeAnythingApplies) {
    const std::string prefix = "invalid args ";
    Json cases[] = {
        Json{{"enabled", true}, {"detect", true}, {"hotkey", true}},  // protected missing
        Json{{"enabled", "yes"}, {"detect", true}, {"hotkey", true}, {"protected", true}},
        Json{{"enabled", true}, {"detect", 1}, {"hotkey", true}, {"protected", true}},
        Json{{"enabled", true}, {"detect", true}, {"hotkey", nullptr}, {"protected", true}},
        Json{{"enabled", true},
             {"detect", true},
             {"hotkey", true},
             {"protected", false},
             {"openKey", 5}},
        Json{{"enabled", true},
             {"detect", true},
             {"hotkey", true},
             {"protected", false},
             {"openKey", Json::array({"J"})}},
    };
    for (const auto& args : cases) {
        auto r = call("meeting_configure", args);
        EXPECT_FALSE(r.ok) << args.dump();
        EXPECT_TRUE(r.value.is_string()) << args.dump();
    }
    EXPECT_FALSE(core_->settings().enabled);
    EXPECT_TRUE(window_->content_protected());
    EXPECT_EQ(starts_of("meeting-detect"), 0);
    EXPECT_FALSE(meeting_window());
    EXPECT_TRUE(services().hot_keys->registered().empty());
}

// Through the command: every shape of a bad letter leaves the window key on M.
TEST_F(Config, OpenKeysOfEveryShapeThroughTheCommand) {
    const Json keys[] = {"m", " m ", "MM", "A",     "E",  "K", "Q", "\xF0\x9F\x98\x80",
                         "",  "Mm",  "1",  nullptr, " J "};
    for (const auto& key : keys) {
        configure(true, false, true, key);
        std::uint32_t toggle_code = 0;
        for (const auto& k : services().hot_keys->registered())
            if (k.id.id == 1) toggle_code = k.key_code;
        const bool j = key == Json(" J ");
        EXPECT_EQ(hot_keys_->open_key(), j ? U'J' : U'M') << key.dump();
        EXPECT_EQ(toggle_code, j ? 38u : 46u) << key.dump();
    }
}

TEST_F(Config, OnFourteenPointOneMeetingModeStaysOff) {
    services().machine->set_os_version({14, 1, 0});
    EXPECT_EQ(configure(true, true, true), Json(nullptr));
    EXPECT_FALSE(core_->settings().enabled);
    EXPECT_TRUE(core_->settings().detect);
    EXPECT_EQ(starts_of("meeting-detect"), 0);
    EXPECT_FALSE(meeting_window());
    EXPECT_FALSE(services().hot_keys->handler_installed());
    // protected is stored all the same.
    configure(true, true, true, nullptr, false);
    EXPECT_FALSE(window_->content_protected());
}

TEST_F(Config, MeetingModeOnPreparesTheWindowHiddenAndRegistersTheKeys) {
    configure(true, false, true);
    EXPECT_TRUE(core_->settings().enabled);
    auto w = meeting_window();
    ASSERT_TRUE(w);
    EXPECT_FALSE(w->visible);
    EXPECT_FALSE(window_->window_open());
    EXPECT_EQ(services().hot_keys->registered().size(), 3u);
    // Configuring again keeps the prepared window.
    configure(true, false, true);
    EXPECT_EQ(app_->windows().size(), 2u);
}

TEST_F(Config, TwoConfigurationsStartOneDetectionThreadAndOffStopsIt) {
    configure(true, true, false);
    configure(true, true, false);
    EXPECT_EQ(starts_of("meeting-detect"), 1);
    EXPECT_TRUE(calls_->detection_running());
    // Detection off: the thread ends at its next poll and clears the flag.
    configure(true, false, false);
    advance(std::chrono::seconds(4), 2);  // the detector and the prepared window's poller
    EXPECT_FALSE(calls_->detection_running());
    configure(true, true, false);
    EXPECT_EQ(starts_of("meeting-detect"), 2);
}

// The detection thread that cannot start: the flag goes back, a warning is
// written, and a later configuration starts detection.
TEST_F(Config, AFailedDetectionStartClearsTheFlagSoALaterOneWorks) {
    fail_start("meeting-detect", true);
    configure(true, true, false);
    EXPECT_FALSE(calls_->detection_running());
    bool warned = false;
    for (const auto& line : logs())
        if (line.find("quillmorne::meeting [meeting] call detection could not be started") == 0)
            warned = true;
    EXPECT_TRUE(warned);
    fail_start("meeting-detect", false);
    configure(true, true, false);
    EXPECT_EQ(starts_of("meeting-detect"), 2);
    EXPECT_TRUE(calls_->detection_running());
}

TEST_F(Config, AWindowThatCannotBePreparedIsWarnedAndTheRestStands) {
    app_->set_monitors({});  // no monitor at all
    configure(true, false, true);
    EXPECT_FALSE(meeting_window());
    bool warned = false;
    for (const auto& line : logs())
        if (line ==
            "quillmorne::meeting [meeting] meeting window could not be prepared: "
            "quillmorne_error:meeting:no_display")
            warned = true;
    EXPECT_TRUE(warned);
    EXPECT_TRUE(core_->settings().enabled);
    EXPECT_EQ(services().hot_keys->registered().size(), 3u);
}

}  // namespace
}  // namespace quillmorne::meeting::test
