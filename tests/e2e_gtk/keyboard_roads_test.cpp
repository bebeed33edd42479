// A person at this desktop: their own keyboard dictates into a simulated
// text application shown in a window of its own, and the tray's menu brings a
// closed main window back and quits.

#include <cstdlib>
#include <functional>

#include "road.h"
// After the program's headers: Xlib's macros (Status, None) would meet their names.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

namespace quillmorne::testing::roads {
namespace {

constexpr int kTypedInto = 611;

// A key of the real keyboard pressed or let go (XTest), named as X names its
// keysyms; false when it cannot be played.
bool real_key_state(const std::string& key, bool down) {
    Display* display = XOpenDisplay(nullptr);
    if (!display) return false;
    int event = 0, error = 0, major = 0, minor = 0;
    const KeySym sym = XStringToKeysym(key.c_str());
    const KeyCode code = sym == NoSymbol ? 0 : XKeysymToKeycode(display, sym);
    const bool played = code != 0 && XTestQueryExtension(display, &event, &error, &major, &minor) &&
                        XTestFakeKeyEvent(display, code, down ? True : False, CurrentTime);
    XSync(display, False);
    XCloseDisplay(display);
    return played;
}

// The windows of the simulated applications, as the shell shows them.
Json app_window(Road& road, int id) {
    const auto answer = road.request({{"shell", "app-windows"}});
    if (answer["ok"] != true) return Json();
    for (const auto& w : answer["value"])
        if (w["id"] == id) return w;
    return Json();
}

ScreenRect rect_of(const Json& window) {
    return ScreenRect{window["x"].get<int>(), window["y"].get<int>(), window["width"].get<int>(),
                      window["height"].get<int>()};
}

// Of the points on a grid inside `area`: how many are dark (text).
int dark_points(const ScreenPicture& picture, const ScreenRect& area) {
    int dark = 0;
    for (int y = std::max(0, area.y); y < std::min(picture.height, area.y + area.height); y += 2)
        for (int x = std::max(0, area.x); x < std::min(picture.width, area.x + area.width);
             x += 2) {
            const auto rgb = picture.at(x, y);
            const int light =
                static_cast<int>(((rgb >> 16) & 0xff) + ((rgb >> 8) & 0xff) + (rgb & 0xff));
            if (light < 3 * 110) ++dark;
        }
    return dark;
}

}  // namespace

TEST_F(Roads, RightControlHeldOnTheRealKeyboardDictatesIntoTheTextApplicationsWindow) {
    sign_in();
    AtRoadEnd cleanup([&] {
        real_key_state("Control_R", false);
        r().sim("apps.quit", {{"pid", kTypedInto}});
    });
    ASSERT_EQ(r().sim("apps.add_text_app", {{"pid", kTypedInto},
                                            {"name", "Scratchpad"},
                                            {"focused", true},
                                            {"pickUpDelayMs", 0}})["ok"],
              true);
    // The application has a window on the screen, showing its empty field.
    Json window;
    ASSERT_TRUE(r().pump_until(
        [&] {
            window = app_window(r(), kTypedInto);
            return window.is_object() && window["visible"] == true && window["width"] > 0;
        },
        kPatience))
        << r().request({{"shell", "app-windows"}});
    EXPECT_EQ(window["title"], "Scratchpad");
    EXPECT_EQ(window["text"], "");
    const ScreenRect shown = rect_of(window);
    // The field: the window below the line that says which key stands for
    // Fn (its first 32 pixels, at either scale of the window's points).
    const int k = scale();
    const ScreenRect field{shown.x + 12 * k, shown.y + 32 * k, shown.width - 24 * k,
                           shown.height - 44 * k};
    const auto before = r().screen("keyboard-text-window-empty");
    EXPECT_EQ(dark_points(before, field), 0);

    // The person clicks into it: it has the focus, and its application is
    // the frontmost one (the paste below lands there and nowhere else).
    r().sim("workspace.set_frontmost", {{"pid", nullptr}});
    ASSERT_TRUE(real_pointer_to(field.x + field.width / 2, field.y + field.height / 2));
    r().idle(300ms);
    ASSERT_TRUE(real_left_click());
    ASSERT_TRUE(
        r().pump_until([&] { return app_window(r(), kTypedInto)["focused"] == true; }, kPatience))
        << app_window(r(), kTypedInto);

    // Right Control held: the bubble listens while the person speaks.
    ASSERT_TRUE(real_key_state("Control_R", true));
    ASSERT_TRUE(r().page_until("overlay",
                               "document.getElementById('bubble').dataset.state === 'listening'"))
        << r().sim("keys.state") << r().log();
    r().idle(1500ms);
    r().screen("keyboard-listening");
    ASSERT_TRUE(real_key_state("Control_R", false));

    // The transcript arrives in the field, and the window shows it.
    ASSERT_TRUE(r().pump_until(
        [&] {
            return app_window(r(), kTypedInto)["text"].dump().find(kTranscript) !=
                   std::string::npos;
        },
        kPatience))
        << app_window(r(), kTypedInto) << r().log();
    EXPECT_EQ(r().sim("apps.field_text", {{"pid", kTypedInto}})["value"], kTranscript);
    r().idle(500ms);
    const auto after = r().screen("keyboard-text-window-dictated");
    EXPECT_GT(dark_points(after, field), 20) << "the field shows no text";
    const auto [changed, looked] = changed_inside(before, after, field);
    EXPECT_GT(changed, 0) << "of " << looked;
}

// The tray ends the program: a program of its own, whose exit is checked for
// leaks. Its allocations are unwound in full, so that the toolkit's own
// leaks meet their suppressions (the roads' fast unwinding cuts their stacks
// at GLib's allocator).
class TrayRoads : public Roads {
  protected:
    static void SetUpTestSuite() {
        const char* before = std::getenv("LSAN_OPTIONS");
        const std::string kept = before ? before : "";
        ::setenv("LSAN_OPTIONS",
                 (kept + (kept.empty() ? "" : ":") + "fast_unwind_on_malloc=0").c_str(), 1);
        Roads::SetUpTestSuite();
        if (before)
            ::setenv("LSAN_OPTIONS", kept.c_str(), 1);
        else
            ::unsetenv("LSAN_OPTIONS");
    }
};

TEST_F(TrayRoads, TheTrayMenuBringsBackAClosedMainWindowAndItsPopupQuits) {
    // What the tray host shows for the icon: the popup, About, Open, Quit.
    const auto menu = r().request({{"shell", "tray-menu"}});
    ASSERT_EQ(menu["ok"], true) << menu;
    std::vector<std::string> texts;
    for (const auto& entry : menu["value"]) texts.push_back(entry["text"]);
    EXPECT_EQ(texts, (std::vector<std::string>{"Show Menu", "About quillmorne", "Open quillmorne",
                                               "Quit quillmorne"}));
    const auto main = r().window_on_screen("main");
    ASSERT_TRUE(main);
    const auto open = r().screen("tray-main-open");

    // The person closes the main window: it goes to the tray.
    EXPECT_EQ(r().request({{"shell", "close-window"}, {"args", {{"label", "main"}}}})["ok"], true);
    ASSERT_TRUE(r().pump_until(
        [&] {
            return r().command("window:is-visible", {{"label", "main"}})["value"] == false;
        },
        kPatience));
    const auto closed = r().screen("tray-main-closed");
    EXPECT_GT(changed_inside(open, closed, *main).first, 0) << "the main window is still shown";

    // Open in the tray's menu brings it back.
    ASSERT_EQ(r().request({{"shell", "tray-menu"}, {"args", {{"choose", 2}}}})["ok"], true);
    ASSERT_TRUE(r().pump_until(
        [&] {
            return r().command("window:is-visible", {{"label", "main"}})["value"] == true;
        },
        kPatience));
    const auto reopened = r().screen("tray-main-reopened");
    EXPECT_GT(changed_inside(closed, reopened, *main).first, 0) << "the main window is not shown";

    // Closed again, and back through the popup's Open, clicked.
    r().request({{"shell", "close-window"}, {"args", {{"label", "main"}}}});
    ASSERT_TRUE(r().pump_until(
        [&] {
            return r().command("window:is-visible", {{"label", "main"}})["value"] == false;
        },
        kPatience));
    ASSERT_EQ(r().request({{"shell", "tray-menu"}, {"args", {{"choose", 0}}}})["ok"], true);
    ASSERT_TRUE(r().page_until("tray-menu",
                               "document.getElementById('open-main') &&"
                               " document.visibilityState === 'visible'"));
    r().screen("tray-popup");
    // Both items are inside the popup, where a person can click them.
    EXPECT_EQ(r().value("tray-menu",
                        "return ['open-main', 'quit'].filter((id) => {"
                        " const b = document.getElementById(id).getBoundingClientRect();"
                        " return b.top < 0 || b.bottom > innerHeight || b.height === 0; });"),
              Json::array());
    ASSERT_TRUE(r().press("tray-menu", "#open-main"));
    ASSERT_TRUE(r().pump_until(
        [&] {
            return r().command("window:is-visible", {{"label", "main"}})["value"] == true;
        },
        kPatience));
    EXPECT_EQ(r().command("window:is-visible", {{"label", "tray-menu"}})["value"], false);

    // The popup's Quit ends the program through its normal exit.
    ASSERT_EQ(r().request({{"shell", "tray-menu"}, {"args", {{"choose", 0}}}})["ok"], true);
    ASSERT_TRUE(r().page_until("tray-menu", "document.visibilityState === 'visible'"));
    ASSERT_TRUE(r().press("tray-menu", "#quit"));
    const auto status = r().child->wait_exit(std::chrono::seconds(60));
    ASSERT_TRUE(status) << "the program did not end";
    EXPECT_EQ(*status, 0) << r().child->error_output();
}

}  // namespace quillmorne::testing::roads
