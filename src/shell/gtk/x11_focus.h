#pragma once
// The X keyboard focus of a toplevel, where no window manager hands it out:
// a window the page asks the keyboard for takes it at once, and gives it
// back to the window that had it. Kept out of the unity sources (Xlib's
// macros). GTK thread.

#include <gdk/gdk.h>

namespace quillmorne::shell::gtk::detail {

// The X window that holds the keyboard focus now; 0 when none, when the
// focus follows the pointer, or where the display is not an X11 one.
unsigned long x11_keyboard_holder(GdkWindow* any);

// Whether `window`'s X window holds the keyboard focus.
bool x11_holds_keyboard(GdkWindow* window);

// Gives the keyboard focus to `window` (through the window manager where
// one hands it out). False where the display is not an X11 one.
bool x11_take_keyboard(GdkWindow* window);

// Gives the keyboard back from `ours` to `previous` (a holder answered by
// x11_keyboard_holder; 0: the focus follows the pointer), only while `ours`
// still holds it: where the person has moved on, the focus stays. The
// window below is not raised.
void x11_give_back_keyboard(GdkWindow* ours, unsigned long previous);

}  // namespace quillmorne::shell::gtk::detail
