// Roads of what the desktop shell itself draws and where a person's input
// goes, on a screen without a window manager or a compositor (as the README
// runs it under Xvfb): the meeting panel shows its current frame after every
// change, a real click into its question field gives it the keyboard (and
// leaving the field gives the keyboard back), a click the moment the pointer
// arrives on the panel reaches it, and the main window's own buttons cover
// nothing of what its page shows.

#include <gdk-pixbuf/gdk-pixbuf.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "road.h"

// After the harness: Xlib's macros would meet its names.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace quillmorne::testing::roads {
namespace {

// A page's own picture of itself (the web view's snapshot), device pixels,
// colours as the page paints them and their coverage.
struct PagePicture {
    int width = 0, height = 0;
    std::vector<std::uint32_t> argb;  // 0xAARRGGBB, not premultiplied
    std::uint32_t at(int x, int y) const {
        return argb[static_cast<std::size_t>(y) * static_cast<std::size_t>(width) +
                    static_cast<std::size_t>(x)];
    }
};

PagePicture page_picture(Road& road, const std::string& label, const std::string& name) {
    PagePicture picture;
    const auto path = screenshot_dir() / (name + ".png");
    fs::create_directories(path.parent_path());
    fs::remove(path);
    const auto answer = road.request(
        {{"shell", "snapshot"}, {"args", {{"label", label}, {"path", path.string()}}}});
    EXPECT_EQ(answer["ok"], true) << name << ": " << answer;
    GdkPixbuf* png = gdk_pixbuf_new_from_file(path.c_str(), nullptr);
    if (!png) return picture;
    picture.width = gdk_pixbuf_get_width(png);
    picture.height = gdk_pixbuf_get_height(png);
    const int channels = gdk_pixbuf_get_n_channels(png);
    const bool alpha = gdk_pixbuf_get_has_alpha(png);
    const int stride = gdk_pixbuf_get_rowstride(png);
    const guchar* pixels = gdk_pixbuf_get_pixels(png);
    picture.argb.resize(static_cast<std::size_t>(picture.width) *
                        static_cast<std::size_t>(picture.height));
    for (int y = 0; y < picture.height; ++y)
        for (int x = 0; x < picture.width; ++x) {
            const guchar* p = pixels + y * stride + x * channels;
            const std::uint32_t a = alpha ? p[3] : 255u;
            picture.argb[static_cast<std::size_t>(y) * static_cast<std::size_t>(picture.width) +
                         static_cast<std::size_t>(x)] =
                (a << 24) | (std::uint32_t{p[0]} << 16) | (std::uint32_t{p[1]} << 8) | p[2];
        }
    g_object_unref(png);
    return picture;
}

// Of the points on a grid inside `area` (screen pixels): how many do not
// show the page's picture, whose top-left lies at (dx, dy) of the screen,
// and how many were looked at. Where the page covers a point wholly the
// screen shows the page's colour; where it lets some of what lies below
// through (the panel's glass), what comes through is one even colour at
// every point, the window's clear backdrop: nothing of an earlier frame.
std::pair<int, int> not_shown(const ScreenPicture& screen, const PagePicture& page,
                              const ScreenRect& area, int dx, int dy, int step = 2) {
    struct Point {
        std::uint32_t s, p;
    };
    std::vector<Point> points;
    for (int y = std::max(0, area.y); y < std::min(screen.height, area.y + area.height); y += step)
        for (int x = std::max(0, area.x); x < std::min(screen.width, area.x + area.width);
             x += step) {
            const int px = x - dx, py = y - dy;
            if (px < 0 || py < 0 || px >= page.width || py >= page.height) continue;
            points.push_back({screen.at(x, y), page.at(px, py)});
        }
    const auto channel = [](std::uint32_t v, int shift) {
        return static_cast<double>((v >> shift) & 0xff);
    };
    // The backdrop: the median of what comes through where enough does.
    double backdrop[3] = {0, 0, 0};
    for (int c = 0; c < 3; ++c) {
        const int shift = 16 - 8 * c;
        std::vector<double> through;
        for (const auto& pt : points) {
            const double a = channel(pt.p, 24);
            if (a >= 224) continue;
            through.push_back((channel(pt.s, shift) - channel(pt.p, shift) * a / 255) * 255 /
                              (255 - a));
        }
        if (through.empty()) continue;
        std::nth_element(through.begin(), through.begin() + through.size() / 2, through.end());
        backdrop[c] = through[through.size() / 2];
    }
    int wrong = 0;
    for (const auto& pt : points) {
        const double a = channel(pt.p, 24);
        for (int c = 0; c < 3; ++c) {
            const int shift = 16 - 8 * c;
            const double expected = channel(pt.p, shift) * a / 255 + (255 - a) * backdrop[c] / 255;
            if (std::abs(channel(pt.s, shift) - expected) > 24) {
                ++wrong;
                break;
            }
        }
    }
    return {wrong, static_cast<int>(points.size())};
}

ScreenRect inset(const ScreenRect& r, int by) {
    return ScreenRect{r.x + by, r.y + by, std::max(0, r.width - 2 * by),
                      std::max(0, r.height - 2 * by)};
}

// The title of the top-level window that holds the X keyboard focus; empty
// when no window of a title holds it.
std::string keyboard_holder() {
    Display* display = XOpenDisplay(nullptr);
    if (!display) return {};
    ::Window focus = 0;
    int revert = 0;
    XGetInputFocus(display, &focus, &revert);
    std::string title;
    const ::Window root = DefaultRootWindow(display);
    for (::Window w = focus; w != 0 && w != PointerRoot && w != root;) {
        char* name = nullptr;
        if (XFetchName(display, w, &name) && name) {
            title = name;
            XFree(name);
            break;
        }
        ::Window parent = 0, root_return = 0;
        ::Window* children = nullptr;
        unsigned count = 0;
        if (!XQueryTree(display, w, &root_return, &parent, &children, &count)) break;
        if (children) XFree(children);
        w = parent;
    }
    XCloseDisplay(display);
    return title;
}

// Lower-case letters and spaces typed on the real keyboard.
bool real_typing(const std::string& text) {
    for (const char c : text)
        if (!real_key(c == ' ' ? std::string("space") : std::string(1, c))) return false;
    return true;
}

const std::string kView = "document.getElementById('panel').dataset.view";

// The meeting panel shown and settled in its first view (the road has
// closed any earlier one).
bool panel_at_rest(Road& road);
void open_panel(Road& road) {
    ASSERT_EQ(road.command("meeting_open_window", {{"protected", false}})["ok"], true);
    ASSERT_TRUE(
        road.page_until("meeting", "document.documentElement.dataset.ready === 'true'", kFirstLoad))
        << road.log();
    ASSERT_TRUE(road.page_until("meeting", kView + " === 'idle'"));
    ASSERT_TRUE(panel_at_rest(road));
}

// The panel grows and shrinks with what it shows: true once it has kept its
// place for a while.
bool panel_at_rest(Road& road) {
    auto at = road.element_on_screen("meeting", "#panel");
    for (int look = 0; look < 40; ++look) {
        road.idle(300ms);
        const auto now = road.element_on_screen("meeting", "#panel");
        if (now && at && now->x == at->x && now->y == at->y && now->width == at->width &&
            now->height == at->height)
            return true;
        at = now;
    }
    return false;
}

// Every frame a person sees of the panel is the page's current one: after
// each change of its content the screen shows what the page shows, with no
// line of an earlier frame left under it.
TEST_F(Roads, ThePanelOnTheScreenIsThePagesCurrentFrame) {
    AtRoadEnd cleanup([&] { without_meeting_window(); });
    without_meeting_window();
    ASSERT_NO_FATAL_FAILURE(open_panel(r()));
    // The changes a meeting brings: a call offered over the idle text, a
    // status that comes and goes, a heading that changes, the idle view back.
    const std::vector<std::pair<std::string, std::string>> changes = {
        {"idle", "return true;"},
        {"offer",
         "for (const v of ['idle','offer','live','saved','finish'])"
         " document.getElementById('view-' + v).hidden = v !== 'offer';"
         " document.getElementById('panel').dataset.view = 'offer';"
         " document.getElementById('offer-title').textContent ="
         " 'A call in zoom.us: take notes of it?'; return true;"},
        {"status",
         "document.getElementById('meeting-status').textContent ="
         " 'Listening to both sides of the call. The notes appear below as they are heard.';"
         " return true;"},
        {"heading",
         "document.getElementById('meeting-heading').textContent = 'Weekly planning';"
         " document.getElementById('meeting-status').textContent = ''; return true;"},
        {"idle-again",
         "for (const v of ['idle','offer','live','saved','finish'])"
         " document.getElementById('view-' + v).hidden = v !== 'idle';"
         " document.getElementById('panel').dataset.view = 'idle'; return true;"},
    };
    for (const auto& [name, script] : changes) {
        SCOPED_TRACE(name);
        ASSERT_EQ(r().eval("meeting", script)["ok"], true);
        ASSERT_TRUE(panel_at_rest(r()));
        const auto panel = r().element_on_screen("meeting", "#panel");
        const auto window = r().window_on_screen("meeting");
        ASSERT_TRUE(panel && window);
        const auto screen = r().screen("screen-panel-frame-" + name);
        const auto page = page_picture(r(), "meeting", "page-panel-frame-" + name);
        ASSERT_GT(page.width, 0);
        // Inside the rounded border, where the panel paints every point.
        const auto [wrong, looked] =
            not_shown(screen, page, inset(*panel, 16 * scale()), window->x, window->y);
        ASSERT_GT(looked, 1000);
        EXPECT_LT(wrong * 200, looked)
            << wrong << " of " << looked << " points of the panel on the screen are not the "
            << "page's current frame (see screen-panel-frame-" << name << ".png)";
    }
}

// A click the moment the pointer arrives on the panel is the panel's: Start
// works at the first try. Then a real click into the question field gives the
// panel the keyboard: real keys type into it. Leaving the field (Tab) gives
// the keyboard back to the window that had it.
TEST_F(Roads, TheFirstClickOnThePanelAndTypingIntoItsField) {
    ASSERT_NO_FATAL_FAILURE(signed_in_page());
    AtRoadEnd cleanup([&] {
        // The notes end unsaved.
        if (r().value("meeting", "return " + kView + ";") == "live") {
            r().click("meeting", "#meeting-stop");
            r().page_until("meeting", kView +
                                          " === 'finish' && "
                                          "!document.getElementById('meeting-discard').disabled");
        }
        if (r().value("meeting", "return " + kView + ";") == "finish")
            r().click("meeting", "#meeting-discard");
        without_meeting_window();
    });
    without_meeting_window();
    ASSERT_NO_FATAL_FAILURE(open_panel(r()));
    ASSERT_TRUE(r().click("meeting", "#opt-record"));  // the notes alone
    ASSERT_TRUE(panel_at_rest(r()));
    // Whichever window has the keyboard now gets it back in the end.
    const std::string before = keyboard_holder();
    ASSERT_NE(before, "quillmorne Meeting");

    // The pointer rests away from the panel (clicks there pass through),
    // then goes onto Start and clicks at once.
    const auto start = r().element_on_screen("meeting", "#meeting-start");
    const auto panel = r().element_on_screen("meeting", "#panel");
    ASSERT_TRUE(start && panel);
    ASSERT_TRUE(real_pointer_to(std::max(0, panel->x - 300), panel->y + panel->height / 2));
    r().idle(800ms);
    ASSERT_TRUE(real_pointer_to(start->x + start->width / 2, start->y + start->height / 2));
    ASSERT_TRUE(real_left_click());
    ASSERT_TRUE(r().page_until("meeting", kView + " === 'live'"))
        << "the first click on Start did not reach the panel\n"
        << r().text("meeting", "#meeting-status");
    ASSERT_TRUE(panel_at_rest(r()));

    // A click into the question field, and the person types.
    ASSERT_TRUE(r().press("meeting", "#question"));
    ASSERT_TRUE(r().page_until("meeting",
                               "document.activeElement === "
                               "document.getElementById('question')"));
    ASSERT_TRUE(real_typing("when is the launch"));
    EXPECT_TRUE(r().page_until("meeting",
                               "document.getElementById('question').value === "
                               "'when is the launch'"))
        << "typed: '"
        << r().value("meeting", "return document.getElementById('question').value;").dump()
        << "'; the keyboard is with '" << keyboard_holder() << "'";
    r().screen("screen-panel-question-typed");

    EXPECT_EQ(keyboard_holder(), "quillmorne Meeting");

    // Tab leaves the field: the keyboard goes back.
    ASSERT_TRUE(real_key("Tab"));
    EXPECT_TRUE(r().pump_until([&] { return keyboard_holder() == before; }, kPatience))
        << "the keyboard is with '" << keyboard_holder() << "', not with '" << before << "'";
}

// The main window's close, minimise and zoom buttons lie over its page: they
// cover nothing of what the page shows at its top (the app's icon and name),
// and they are on the screen.
TEST_F(Roads, TheMainWindowsButtonsCoverNothingOfItsPage) {
    without_meeting_window();
    r().command("window:show", {{"label", "main"}});
    go("home");
    const auto window = r().window_on_screen("main");
    ASSERT_TRUE(window);
    r().idle(500ms);
    const auto screen = r().screen("screen-main-title-area");
    const auto page = page_picture(r(), "main", "page-main-title-area");
    ASSERT_GT(page.width, 0);
    const int k = scale();
    // Where the page lies on the screen: the sidebar's links (nothing of the
    // frame is over them) match there.
    const auto box = [&](const std::string& selector) {
        const auto b =
            r().value("main", "const r = document.querySelector(" + Json(selector).dump() +
                                  ").getBoundingClientRect();"
                                  " return [r.left, r.top, r.width, r.height];");
        EXPECT_TRUE(b.is_array() && b.size() == 4) << selector << ": " << b;
        if (!b.is_array() || b.size() != 4) return ScreenRect{};
        return ScreenRect{static_cast<int>(b[0].get<double>() * k),
                          static_cast<int>(b[1].get<double>() * k),
                          static_cast<int>(b[2].get<double>() * k) + 1,
                          static_cast<int>(b[3].get<double>() * k) + 1};
    };
    const ScreenRect links = box(".sidebar a[data-nav=home]");
    int best_x = window->x, best_y = window->y, best = -1;
    for (int dy = -48 * k; dy <= 48 * k; ++dy)
        for (int dx = -48 * k; dx <= 48 * k; ++dx) {
            const int ox = window->x + dx, oy = window->y + dy;
            const ScreenRect on{links.x + ox, links.y + oy, links.width, links.height};
            const auto [wrong, looked] = not_shown(screen, page, on, ox, oy, 3);
            const int score = looked - wrong;
            if (score > best) best = score, best_x = ox, best_y = oy;
        }
    {
        const auto [wrong, looked] = not_shown(
            screen, page, ScreenRect{links.x + best_x, links.y + best_y, links.width, links.height},
            best_x, best_y);
        ASSERT_GT(looked, 100);
        ASSERT_LT(wrong * 50, looked) << "the main page is not found on the screen";
    }
    // The icon and the name as the page draws them are what the screen shows.
    for (const char* selector : {"#titlebar img", "#titlebar [data-product]"}) {
        const ScreenRect part = box(selector);
        const auto [wrong, looked] = not_shown(
            screen, page, ScreenRect{part.x + best_x, part.y + best_y, part.width, part.height},
            best_x, best_y, 1);
        ASSERT_GT(looked, 50) << selector;
        EXPECT_LT(wrong * 50, looked) << selector << ": " << wrong << " of " << looked
                                      << " of its points are covered on the screen";
    }
    // The buttons themselves are on the screen where the page puts nothing.
    const ScreenRect buttons{best_x + 16 * k, best_y + 22 * k, 40 * k, 14 * k};
    const auto [drawn, looked] = not_shown(screen, page, buttons, best_x, best_y, 1);
    EXPECT_GT(drawn * 20, looked) << "the window's buttons are not on the screen";
}

}  // namespace
}  // namespace quillmorne::testing::roads
