// The values pages pass, read by one set of rules for every backend.

#include "shell/page_args.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>

using namespace quillmorne;
using namespace quillmorne::shell;
using util::Json;

// A reference is the exact prefix followed by decimal digits, and the value comes back as a
// number, so "__CHANNEL__:12" gives 12.
TEST(ChannelRefs, OnlyTheBridgeFormWithExactIds) {
    EXPECT_EQ(page_args::channel_ref(Json("__CHANNEL__:12")), 12u);
    EXPECT_EQ(page_args::channel_ref(Json("__CHANNEL__:1")), 1u);
    // 15 digits stay exact numbers in a page's JavaScript; 16 may not.
    EXPECT_EQ(page_args::channel_ref(Json("__CHANNEL__:999999999999999")), 999999999999999u);
    // Each entry breaks one rule: no digits, a value of zero, trailing text, a sign or space, too
    // many digits, something before the prefix, or the wrong case. 18446744073709551616 is 2^64,
    // which would wrap to 0 in an unsigned 64-bit integer. The last three are not strings, so even
    // the bare number 12 is refused.
    for (const Json& bad : {Json("__CHANNEL__:"), Json("__CHANNEL__:0"), Json("__CHANNEL__:000"),
                            Json("__CHANNEL__:1x"), Json("__CHANNEL__:-1"), Json("__CHANNEL__:+1"),
                            Json("__CHANNEL__: 1"), Json("__CHANNEL__:9999999999999999"),
                            Json("__CHANNEL__:18446744073709551616"), Json("x__CHANNEL__:1"),
                            Json("__channel__:1"), Json(12), Json(nullptr), Json::object()}) {
        EXPECT_FALSE(page_args::channel_ref(bad)) << bad.dump();
    }
}

// Both checkers get the same two lists, so a change to the character set of one has to be made in
// the other or this test fails.
TEST(Names, AsciiWordsAndSeparatorsOnly) {
    for (const char* good :
         {"open-about", "meeting://started", "tray-menu-open", "a_b/c:d", "X9"}) {
        EXPECT_TRUE(page_args::is_valid_event_name(good)) << good;
        EXPECT_TRUE(page_args::is_valid_window_label(good)) << good;
    }
    // The \xC3\xA9 pair is the UTF-8 form of one accented letter, so bytes above ASCII are refused
    // even when they are well formed.
    for (const char* bad : {"", "a b", "x;y", "caf\xC3\xA9", "a.b", "a\"b", "tab\t"}) {
        EXPECT_FALSE(page_args::is_valid_event_name(bad)) << bad;
        EXPECT_FALSE(page_args::is_valid_window_label(bad)) << bad;
    }
}

// A page's refused label comes back as a short prefix with its control
// characters shown, never as the whole text.
TEST(WindowOptionChecks, RefusedLabelIsQuotedShort) {
    WindowOptions o;
    // The label is 5004 bytes long with a newline and a bell character near its start, so both
    // fall inside whatever short prefix is quoted.
    o.label = "a\nb\x07" + std::string(5000, 'z');
    const auto checked = page_args::check_window_options(o);
    ASSERT_FALSE(checked);
    const std::string& error = checked.error();
    EXPECT_NE(error.find("is not valid"), std::string::npos) << error;
    EXPECT_NE(error.find("a\\u{a}b\\u{7}z"), std::string::npos) << error;
    EXPECT_LT(error.size(), 300u);
    // The cast matters where char is signed: a byte of 0x80 or above would be negative there and
    // count as a control character.
    EXPECT_EQ(std::count_if(error.begin(), error.end(),
                            [](char c) { return static_cast<unsigned char>(c) < 0x20; }),
              0)
        << error.substr(0, 300);
}

TEST(WindowOptionChecks, LabelSizeLimitsAndPosition) {
    // Each case changes one thing in otherwise default options, and its text must occur in the
    // error. NaN needs its own case because it compares false with every bound, so a check for
    // "too small or too large" alone would let it through.
    struct Case {
        const char* what;
        void (*change)(WindowOptions&);
        const char* error;  // nullptr: accepted
    } cases[] = {
        {"defaults", [](WindowOptions&) {}, nullptr},
        {"bad label", [](WindowOptions& o) { o.label = "a b"; }, "is not valid"},
        {"empty label", [](WindowOptions& o) { o.label.clear(); }, "is not valid"},
        {"zero width", [](WindowOptions& o) { o.width = 0; }, "window size"},
        {"negative height", [](WindowOptions& o) { o.height = -5; }, "window size"},
        {"huge width", [](WindowOptions& o) { o.width = 1e9; }, "window size"},
        {"nan height", [](WindowOptions& o) { o.height = std::nan(""); }, "window size"},
        {"largest size", [](WindowOptions& o) { o.width = o.height = page_args::kMaxExtent; },
         nullptr},
        {"zero minimum", [](WindowOptions& o) { o.min_width = 0; }, "size limits"},
        {"huge maximum", [](WindowOptions& o) { o.max_height = 1e12; }, "size limits"},
        {"far position", [](WindowOptions& o) { o.x = 5e6; }, "window position"},
        {"negative position", [](WindowOptions& o) { o.y = -200; }, nullptr},
    };
    for (const auto& c : cases) {
        WindowOptions o;
        // The label is set before the change so that size and position cases are not refused for
        // their label, while the label cases can still overwrite it.
        o.label = "main";
        c.change(o);
        const auto checked = page_args::check_window_options(o);
        if (c.error == nullptr) {
            EXPECT_TRUE(checked) << c.what << ": " << checked.error();
        } else {
            ASSERT_FALSE(checked) << c.what;
            EXPECT_NE(checked.error().find(c.error), std::string::npos)
                << c.what << ": " << checked.error();
        }
    }
}
