#include "road.h"

#include <gdk-pixbuf/gdk-pixbuf.h>

#include <algorithm>
#include <cmath>

namespace quillmorne::testing::roads {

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
    const int left = std::clamp(static_cast<int>(std::floor(x * ratio)), 0, full_width - 1);
    const int top = std::clamp(static_cast<int>(std::floor(y * ratio)), 0, full_height - 1);
    const int w = std::clamp(static_cast<int>(std::ceil(width * ratio)), 1, full_width - left);
    const int h = std::clamp(static_cast<int>(std::ceil(height * ratio)), 1, full_height - top);
    GdkPixbuf* part = gdk_pixbuf_new_subpixbuf(whole, left, top, w, h);
    const bool saved = part && gdk_pixbuf_save(part, path.c_str(), "png", &error, nullptr);
    if (error) g_error_free(error);
    if (part) g_object_unref(part);
    g_object_unref(whole);
    return saved;
}

}  // namespace quillmorne::testing::roads
