// A person typing quickly on the real keyboard into a field of a page: every
// character arrives, the ones that need Shift and the ones after them too,
// while the watch on the real keyboard hands the same keys to the simulated
// Mac and leaves no key down there.

#include <thread>

#include "road.h"
// After the program's headers: Xlib's macros (Status, None) would meet their names.
#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

namespace quillmorne::testing::roads {
namespace {

// Typed as a fast typist types (XTest, the real keyboard): each key goes
// down before the one before it comes up, Shift is held for the characters
// that need it, and a key comes every `spacing`. False when a character has
// no key or the display cannot be reached.
bool fast_typing(const std::string& text, std::chrono::milliseconds spacing) {
    Display* display = XOpenDisplay(nullptr);
    if (!display) return false;
    int event = 0, error = 0, major = 0, minor = 0;
    if (!XTestQueryExtension(display, &event, &error, &major, &minor)) {
        XCloseDisplay(display);
        return false;
    }
    struct Key {
        KeyCode code = 0;
        bool shift = false;
    };
    std::vector<Key> keys;
    for (const char c : text) {
        const std::string name = c == '@' ? "at" : c == '.' ? "period" : std::string(1, c);
        const KeySym sym = XStringToKeysym(name.c_str());
        const KeyCode code = sym == NoSymbol ? 0 : XKeysymToKeycode(display, sym);
        if (code == 0) {
            XCloseDisplay(display);
            return false;
        }
        keys.push_back({code, XkbKeycodeToKeysym(display, code, 0, 0) != sym});
    }
    const KeyCode shift = XKeysymToKeycode(display, XStringToKeysym("Shift_L"));
    const auto send = [&](KeyCode code, bool down) {
        XTestFakeKeyEvent(display, code, down ? True : False, CurrentTime);
        XFlush(display);
    };
    bool shifted = false;
    for (std::size_t i = 0; i < keys.size(); ++i) {
        if (keys[i].shift != shifted) {
            send(shift, keys[i].shift);
            shifted = keys[i].shift;
        }
        send(keys[i].code, true);
        std::this_thread::sleep_for(spacing / 2);
        if (i > 0) send(keys[i - 1].code, false);
        std::this_thread::sleep_for(spacing / 2);
    }
    if (!keys.empty()) send(keys.back().code, false);
    if (shifted) send(shift, false);
    XSync(display, False);
    XCloseDisplay(display);
    return true;
}

}  // namespace

// The sign-in form's e-mail address typed with 30 ms between keys: the page
// holds the whole address, and the field keeps the focus throughout.
TEST_F(Roads, AnAddressTypedQuicklyOnTheRealKeyboardArrivesWhole) {
    ASSERT_NO_FATAL_FAILURE(start_signed_out());
    ASSERT_NO_FATAL_FAILURE(go("account"));
    ASSERT_TRUE(r().page_until("main", "!!document.getElementById('signin-email')"));
    const std::string field = "document.getElementById('signin-email')";
    for (const std::string typed : {"someone@example.com", "Mixed.Case@Example.COM"}) {
        SCOPED_TRACE(typed);
        r().eval("main", field + ".value = ''; return true;");
        ASSERT_TRUE(r().press("main", "#signin-email"));
        ASSERT_TRUE(r().page_until("main", "document.activeElement === " + field))
            << r().value("main", "return document.activeElement && document.activeElement.id;");
        ASSERT_TRUE(fast_typing(typed, 30ms));
        EXPECT_TRUE(r().page_until("main", field + ".value === " + Json(typed).dump()))
            << r().value("main", "return " + field + ".value;");
        // No key left down on the simulated Mac: nothing stuck after Shift.
        EXPECT_TRUE(r().pump_until(
            [&] { return r().sim("keys.state")["value"]["down"] == Json::array(); }, kPatience))
            << r().sim("keys.state");
    }
    r().eval("main", field + ".value = ''; return true;");
}

}  // namespace quillmorne::testing::roads
