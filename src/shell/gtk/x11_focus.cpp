// Kept out of the unity sources: Xlib's macros (Status, None, Bool) would
// meet the shell's names.

#include "shell/gtk/x11_focus.h"

#include <X11/Xlib.h>
#include <gdk/gdkx.h>

namespace quillmorne::shell::gtk::detail {

namespace {

bool is_x11(GdkWindow* window) { return window && GDK_IS_X11_WINDOW(window); }

bool window_manager_focuses(GdkWindow* window) {
    return gdk_x11_screen_supports_net_wm_hint(gdk_window_get_screen(window),
                                               gdk_atom_intern_static_string("_NET_ACTIVE_WINDOW"));
}

}  // namespace

unsigned long x11_keyboard_holder(GdkWindow* any) {
    if (!is_x11(any)) return 0;
    ::Window focus = 0;
    int revert = 0;
    XGetInputFocus(GDK_WINDOW_XDISPLAY(any), &focus, &revert);
    if (focus == None || focus == PointerRoot) return 0;
    return focus;
}

bool x11_holds_keyboard(GdkWindow* window) {
    if (!is_x11(window)) return false;
    const unsigned long holder = x11_keyboard_holder(window);
    return holder != 0 && holder == GDK_WINDOW_XID(window);
}

bool x11_take_keyboard(GdkWindow* window) {
    if (!is_x11(window)) return false;
    GdkDisplay* display = gdk_window_get_display(window);
    if (window_manager_focuses(window)) {
        gdk_window_focus(window, gdk_x11_get_server_time(window));
    } else {
        // Nothing hands the focus out: take it (the window may be going
        // away meanwhile, which X answers with an error).
        gdk_x11_display_error_trap_push(display);
        XSetInputFocus(GDK_WINDOW_XDISPLAY(window), GDK_WINDOW_XID(window), RevertToParent,
                       CurrentTime);
        gdk_x11_display_error_trap_pop_ignored(display);
    }
    // Keys typed right after the click reach the window only once the
    // request is with the X server.
    gdk_display_flush(display);
    return true;
}

void x11_give_back_keyboard(GdkWindow* ours, unsigned long previous) {
    if (!x11_holds_keyboard(ours)) return;
    GdkDisplay* display = gdk_window_get_display(ours);
    Display* xdisplay = GDK_WINDOW_XDISPLAY(ours);
    if (previous != 0 && window_manager_focuses(ours)) {
        // One of our own windows: through the window manager, which keeps
        // the stacking it decided on.
        if (GdkWindow* mine = gdk_x11_window_lookup_for_display(display, previous)) {
            gdk_window_focus(gdk_window_get_toplevel(mine), gdk_x11_get_server_time(ours));
            gdk_display_flush(display);
            return;
        }
    }
    // The holder may be gone meanwhile: X answers that with an error, and
    // the focus then follows the pointer.
    gdk_x11_display_error_trap_push(display);
    bool given = false;
    if (previous != 0) {
        XWindowAttributes attributes{};
        if (XGetWindowAttributes(xdisplay, previous, &attributes) &&
            attributes.map_state == IsViewable) {
            XSetInputFocus(xdisplay, previous, RevertToPointerRoot, CurrentTime);
            given = true;
        }
    }
    if (!given) XSetInputFocus(xdisplay, PointerRoot, RevertToPointerRoot, CurrentTime);
    gdk_x11_display_error_trap_pop_ignored(display);
    gdk_display_flush(display);
}

}  // namespace quillmorne::shell::gtk::detail
