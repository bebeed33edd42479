#pragma once
// The X Shape of a toplevel's X window, set directly. GDK keeps its own
// record of a window's shape and recomputes it from the window's clip as the
// window is shown and sized; a shape set through it while the window was not
// yet viewable could end up unset. The X window's own shape is set here and
// left alone by GDK (which never set one). GTK thread.

#include <gdk/gdk.h>

#include <vector>

namespace quillmorne::shell::gtk::detail {

// Cuts the window to the rectangles (in the window's points); with `whole`,
// gives it back whole. False where the window is not an X11 one.
bool set_x11_bounding_shape(GdkWindow* window, const std::vector<GdkRectangle>& rects, bool whole);

// Likewise where the window takes clicks: only on the rectangles (none: every
// click passes through), or, with `whole`, everywhere.
bool set_x11_input_shape(GdkWindow* window, const std::vector<GdkRectangle>& rects, bool whole);

}  // namespace quillmorne::shell::gtk::detail
