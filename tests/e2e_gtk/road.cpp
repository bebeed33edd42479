/*
 * Gives screen-level tests their hands and eyes on X11: it plays pointer, button and key input
 * through XTest, reads the root window into memory and a PNG, and compares two such pictures on a
 * grid. The input and capture functions open their own display connection and close it on return,
 * so they share no state and can be called in any order. A comparison needs one picture from
 * before a window appears and one from after, both of the same size. Failures come back as false,
 * an empty picture or zero counts, not as exceptions.
 */
#include "road.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <gdk-pixbuf/gdk-pixbuf.h>

#include <algorithm>
#include <cmath>

namespace quillmorne::testing::roads {

// The crop replaces the file at the same path. With a 2560 pixel wide picture of a 1280 pixel wide
// page the ratio is 2, so x = 10.3 starts at pixel 20 and width = 100.2 becomes 201 pixels. A
// css_width of zero or less means no scaling.
bool crop_png(const std::string& path, double x, double y, double width, double height,
              double css_width) {
    GError* error = nullptr;
    GdkPixbuf* whole = gdk_pixbuf_new_from_file(path.c_str(), &error);
    if (!whole) {
        if (error) g_error_free(error);
        return false;
    }
    // The picture is in device pixels; the page measures in CSS pixels.
    const int full_width = gdk_pixbuf_get_width(whole);
    const int full_height = gdk_pixbuf_get_height(whole);
    const double ratio = css_width > 0 ? full_width / css_width : 1.0;
    // The start is held inside the picture, so at least one column and one row remain and the size
    // clamps below have a valid range.
    const int left = std::clamp(static_cast<int>(std::floor(x * ratio)), 0, full_width - 1);
    const int top = std::clamp(static_cast<int>(std::floor(y * ratio)), 0, full_height - 1);
    const int w = std::clamp(static_cast<int>(std::ceil(width * ratio)), 1, full_width - left);
    const int h = std::clamp(static_cast<int>(std::ceil(height * ratio)), 1, full_height - top);
    // The part shares the pixels of the whole instead of copying them, so saving must come before
    // both are released.
    GdkPixbuf* part = gdk_pixbuf_new_subpixbuf(whole, left, top, w, h);
    const bool saved = part && gdk_pixbuf_save(part, path.c_str(), "png", &error, nullptr);
    if (error) g_error_free(error);
    if (part) g_object_unref(part);
    g_object_unref(whole);
    return saved;
}

namespace {

// The display of the program (DISPLAY, as xvfb-run sets it), with XTest.
struct XDisplay {
    // Opened before the constructor body runs; null afterwards means that either the display or
    // XTest is unavailable.
    Display* display = XOpenDisplay(nullptr);
    XDisplay() {
        int event = 0, error = 0, major = 0, minor = 0;
        if (display && !XTestQueryExtension(display, &event, &error, &major, &minor)) {
            XCloseDisplay(display);
            display = nullptr;
        }
    }
    ~XDisplay() {
        if (display) XCloseDisplay(display);
    }
    XDisplay(const XDisplay&) = delete;
    XDisplay& operator=(const XDisplay&) = delete;
};

}  // namespace

bool real_pointer_to(int x, int y) {
    XDisplay x11;
    if (!x11.display) return false;
    XTestFakeMotionEvent(x11.display, DefaultScreen(x11.display), x, y, CurrentTime);
    // Waits until the server has handled the motion, before the connection closes on return.
    XSync(x11.display, False);
    return true;
}

bool real_left_click() {
    XDisplay x11;
    if (!x11.display) return false;
    XTestFakeButtonEvent(x11.display, 1, True, CurrentTime);
    // Press and release are synced separately, so the server has taken the press before the
    // release is sent.
    XSync(x11.display, False);
    XTestFakeButtonEvent(x11.display, 1, False, CurrentTime);
    XSync(x11.display, False);
    return true;
}

bool real_key(const std::string& key) {
    XDisplay x11;
    if (!x11.display) return false;
    const KeySym sym = XStringToKeysym(key.c_str());
    // Zero is no valid keycode, so it covers both an unknown name and a keysym that no key on the
    // current layout carries.
    const KeyCode code = sym == NoSymbol ? 0 : XKeysymToKeycode(x11.display, sym);
    if (code == 0) return false;
    XTestFakeKeyEvent(x11.display, code, True, CurrentTime);
    XSync(x11.display, False);
    XTestFakeKeyEvent(x11.display, code, False, CurrentTime);
    XSync(x11.display, False);
    return true;
}

ScreenPicture take_screen(const std::string& path) {
    ScreenPicture picture;
    XDisplay x11;
    if (!x11.display) return picture;
    const Window root = DefaultRootWindow(x11.display);
    XWindowAttributes attributes{};
    if (!XGetWindowAttributes(x11.display, root, &attributes)) return picture;
    XImage* image = XGetImage(x11.display, root, 0, 0, static_cast<unsigned>(attributes.width),
                              static_cast<unsigned>(attributes.height), AllPlanes, ZPixmap);
    if (!image) return picture;
    picture.width = attributes.width;
    picture.height = attributes.height;
    picture.rgb.resize(static_cast<std::size_t>(picture.width) *
                       static_cast<std::size_t>(picture.height));
    GdkPixbuf* png = gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, picture.width, picture.height);
    // Rows may be padded beyond width * 3 bytes, so the PNG side is addressed by stride while
    // picture.rgb is packed.
    const int stride = gdk_pixbuf_get_rowstride(png);
    guchar* pixels = gdk_pixbuf_get_pixels(png);
    for (int y = 0; y < picture.height; ++y) {
        for (int x = 0; x < picture.width; ++x) {
            // A TrueColor screen of 24 bits: 0xRRGGBB.
            const auto rgb = static_cast<std::uint32_t>(XGetPixel(image, x, y) & 0xffffff);
            picture.rgb[static_cast<std::size_t>(y) * static_cast<std::size_t>(picture.width) +
                        static_cast<std::size_t>(x)] = rgb;
            guchar* p = pixels + y * stride + x * 3;
            // The casts keep the low byte: 0x336699 gives 0x33, 0x66 and 0x99.
            p[0] = static_cast<guchar>(rgb >> 16);
            p[1] = static_cast<guchar>(rgb >> 8);
            p[2] = static_cast<guchar>(rgb);
        }
    }
    XDestroyImage(image);
    gdk_pixbuf_save(png, path.c_str(), "png", nullptr, nullptr);
    g_object_unref(png);
    return picture;
}

std::pair<int, int> turned_black(const ScreenPicture& before, const ScreenPicture& after,
                                 const ScreenRect& area, const ScreenRect& shown) {
    constexpr int kMargin = 24, kStep = 16;
    // A shown rectangle at 100,100 of 200x50 grows to one at 76,76 of 248x98.
    const ScreenRect kept{shown.x - kMargin, shown.y - kMargin, shown.width + 2 * kMargin,
                          shown.height + 2 * kMargin};
    int black = 0, looked = 0;
    // Points are compared by position, so differing sizes give {0, 0}. Two empty pictures give the
    // same, which makes a zero second count mean that nothing was examined.
    if (before.width != after.width || before.height != after.height) return {0, 0};
    // Clipping to the picture is required because at() does no bounds check; an area may reach
    // past the screen's edges.
    for (int y = std::max(0, area.y); y < std::min(after.height, area.y + area.height); y += kStep)
        for (int x = std::max(0, area.x); x < std::min(after.width, area.x + area.width);
             x += kStep) {
            if (kept.contains(x, y) || before.at(x, y) == 0) continue;
            ++looked;
            if (after.at(x, y) == 0) ++black;
        }
    return {black, looked};
}

std::pair<int, int> changed_inside(const ScreenPicture& before, const ScreenPicture& after,
                                   const ScreenRect& shown) {
    // A finer grid than in turned_black: a 40x20 rectangle wholly on the screen gives 10 by 5, so
    // 50 points.
    constexpr int kStep = 4;
    int changed = 0, looked = 0;
    if (before.width != after.width || before.height != after.height) return {0, 0};
    for (int y = std::max(0, shown.y); y < std::min(after.height, shown.y + shown.height);
         y += kStep)
        for (int x = std::max(0, shown.x); x < std::min(after.width, shown.x + shown.width);
             x += kStep) {
            ++looked;
            if (after.at(x, y) != before.at(x, y)) ++changed;
        }
    return {changed, looked};
}

}  // namespace quillmorne::testing::roads
