#pragma once
// The person's real keyboard on an X display, seen whatever window has the
// focus: XInput 2 raw key events selected on the root window (no grab, so
// every other application keeps its keys). GTK thread.

#include <gdk/gdk.h>

#include <cstdint>
#include <functional>
#include <memory>

namespace quillmorne::shell::gtk::detail {

class X11KeyWatch {
  public:
    // `wanted(keysym)` decides on the GTK thread whether a key goes to
    // `feed(keysym, down)`; the key `held_back` never reaches the program's
    // own windows as a key event. Null where the display is not an X one or
    // lacks XInput 2.
    static std::unique_ptr<X11KeyWatch> start(GdkDisplay* display, std::uint32_t held_back,
                                              std::function<bool(std::uint32_t keysym)> wanted,
                                              std::function<void(std::uint32_t, bool)> feed);
    ~X11KeyWatch();
    X11KeyWatch(const X11KeyWatch&) = delete;
    X11KeyWatch& operator=(const X11KeyWatch&) = delete;

  private:
    X11KeyWatch() = default;
    static GdkFilterReturn on_event(GdkXEvent* xevent, GdkEvent* event, gpointer self);

    GdkDisplay* display_ = nullptr;
    int xi_opcode_ = 0;
    std::uint32_t held_back_ = 0;
    std::function<bool(std::uint32_t)> wanted_;
    std::function<void(std::uint32_t, bool)> feed_;
};

}  // namespace quillmorne::shell::gtk::detail
