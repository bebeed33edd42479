// Kept out of the unity sources: Xlib's macros (Status, None, Bool) would
// meet the shell's names.

#include "shell/gtk/x11_keys.h"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>
#include <gdk/gdkx.h>

namespace quillmorne::shell::gtk::detail {

std::unique_ptr<X11KeyWatch> X11KeyWatch::start(GdkDisplay* display, std::uint32_t held_back,
                                                std::function<bool(std::uint32_t)> wanted,
                                                std::function<void(std::uint32_t, bool)> feed) {
    if (!display || !GDK_IS_X11_DISPLAY(display)) return nullptr;
    Display* x = GDK_DISPLAY_XDISPLAY(display);
    int opcode = 0, first_event = 0, first_error = 0;
    if (!XQueryExtension(x, "XInputExtension", &opcode, &first_event, &first_error)) return nullptr;
    // 2.2: GDK asks for that or later on the same connection, and the
    // server refuses an older one after a newer.
    int major = 2, minor = 2;
    gdk_x11_display_error_trap_push(display);
    const bool versioned = XIQueryVersion(x, &major, &minor) == Success;
    if (gdk_x11_display_error_trap_pop(display) != 0 || !versioned || major < 2) return nullptr;
    unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {};
    XISetMask(bits, XI_RawKeyPress);
    XISetMask(bits, XI_RawKeyRelease);
    // Our own selection on the root window (GDK selects for all devices
    // there, which is a selection of its own).
    XIEventMask mask{XIAllMasterDevices, static_cast<int>(sizeof bits), bits};
    XISelectEvents(x, DefaultRootWindow(x), &mask, 1);
    XFlush(x);

    std::unique_ptr<X11KeyWatch> watch(new X11KeyWatch());
    watch->display_ = display;
    watch->xi_opcode_ = opcode;
    watch->held_back_ = held_back;
    watch->wanted_ = std::move(wanted);
    watch->feed_ = std::move(feed);
    gdk_window_add_filter(nullptr, &X11KeyWatch::on_event, watch.get());
    return watch;
}

X11KeyWatch::~X11KeyWatch() {
    gdk_window_remove_filter(nullptr, &X11KeyWatch::on_event, this);
    if (!display_) return;
    Display* x = GDK_DISPLAY_XDISPLAY(display_);
    unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {};
    XIEventMask mask{XIAllMasterDevices, static_cast<int>(sizeof bits), bits};
    XISelectEvents(x, DefaultRootWindow(x), &mask, 1);
    XFlush(x);
}

GdkFilterReturn X11KeyWatch::on_event(GdkXEvent* xevent, GdkEvent*, gpointer data) {
    auto* self = static_cast<X11KeyWatch*>(data);
    auto* event = static_cast<XEvent*>(xevent);
    Display* x = GDK_DISPLAY_XDISPLAY(self->display_);
    auto keysym_of = [x](unsigned int keycode) {
        return static_cast<std::uint32_t>(
            XkbKeycodeToKeysym(x, static_cast<KeyCode>(keycode), 0, 0));
    };
    // The key that stands for another never reaches our windows' pages.
    if (event->type == KeyPress || event->type == KeyRelease)
        return keysym_of(event->xkey.keycode) == self->held_back_ ? GDK_FILTER_REMOVE
                                                                  : GDK_FILTER_CONTINUE;
    if (event->type != GenericEvent || event->xcookie.extension != self->xi_opcode_ ||
        !event->xcookie.data)  // GDK has fetched the cookie's data before the filters
        return GDK_FILTER_CONTINUE;
    const int type = event->xcookie.evtype;
    if (type == XI_KeyPress || type == XI_KeyRelease) {
        const auto* key = static_cast<const XIDeviceEvent*>(event->xcookie.data);
        return keysym_of(static_cast<unsigned int>(key->detail)) == self->held_back_
                   ? GDK_FILTER_REMOVE
                   : GDK_FILTER_CONTINUE;
    }
    if (type != XI_RawKeyPress && type != XI_RawKeyRelease) return GDK_FILTER_CONTINUE;
    const auto* raw = static_cast<const XIRawEvent*>(event->xcookie.data);
    const std::uint32_t keysym = keysym_of(static_cast<unsigned int>(raw->detail));
    try {
        if (keysym != 0 && self->wanted_(keysym)) self->feed_(keysym, type == XI_RawKeyPress);
    } catch (...) {
        // Nothing may unwind through GDK's frames; the key is lost.
    }
    return GDK_FILTER_REMOVE;
}

}  // namespace quillmorne::shell::gtk::detail
