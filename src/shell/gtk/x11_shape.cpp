// Kept out of the unity sources: Xlib's macros (Status, None, Bool) would
// meet the shell's names.

#include "shell/gtk/x11_shape.h"

#include <X11/Xlib.h>
#include <X11/extensions/shape.h>
#include <gdk/gdkx.h>

#include <algorithm>
#include <limits>

namespace quillmorne::shell::gtk::detail {

namespace {

short clamp_short(long v) {
    return static_cast<short>(
        std::clamp<long>(v, std::numeric_limits<short>::min(), std::numeric_limits<short>::max()));
}

unsigned short clamp_ushort(long v) {
    return static_cast<unsigned short>(
        std::clamp<long>(v, 0, std::numeric_limits<unsigned short>::max()));
}

}  // namespace

namespace {

bool set_x11_shape(GdkWindow* window, int kind, const std::vector<GdkRectangle>& rects,
                   bool whole) {
    if (!window || !GDK_IS_X11_WINDOW(window)) return false;
    Display* display = GDK_WINDOW_XDISPLAY(window);
    const ::Window xid = GDK_WINDOW_XID(window);
    if (whole) {
        XShapeCombineMask(display, xid, kind, 0, 0, None, ShapeSet);
        return true;
    }
    // The X window counts device pixels.
    const long scale = std::max(1, gdk_window_get_scale_factor(window));
    std::vector<XRectangle> xrects;
    xrects.reserve(rects.size());
    for (const auto& r : rects)
        xrects.push_back(XRectangle{clamp_short(r.x * scale), clamp_short(r.y * scale),
                                    clamp_ushort(r.width * scale), clamp_ushort(r.height * scale)});
    XShapeCombineRectangles(display, xid, kind, 0, 0, xrects.data(),
                            static_cast<int>(xrects.size()), ShapeSet, Unsorted);
    return true;
}

}  // namespace

bool set_x11_bounding_shape(GdkWindow* window, const std::vector<GdkRectangle>& rects, bool whole) {
    return set_x11_shape(window, ShapeBounding, rects, whole);
}

bool set_x11_input_shape(GdkWindow* window, const std::vector<GdkRectangle>& rects, bool whole) {
    return set_x11_shape(window, ShapeInput, rects, whole);
}

}  // namespace quillmorne::shell::gtk::detail
