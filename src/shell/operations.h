#pragma once
// The shell's own operations that pages call ("window:show", "event:listen",
// ...): one dispatcher for every backend, over the App and Window interfaces.
// The names come from shell/operation_names.h; route_page_call has checked
// the page access list before a call gets here.
//
// Arguments are members of the call's object (camelCase). A window operation
// acts on the calling page's window unless "label" names another one.
// "window:close" and "window:destroy" answer at once and act on the next turn
// of the event loop, so that a page may close its own window from inside its
// call. Errors are answered as texts; an exception never leaves the
// dispatcher.
//
// Threads: the main thread (where route_page_call runs).

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "shell/shell.h"

namespace quillmorne::shell {

// What a window answers beyond the Window interface.
struct WindowFacts {
    std::string title;
    bool maximized = false;
    bool always_on_top = false;
    bool decorated = true;
    bool resizable = true;
    bool closable = true;
    bool fullscreen = false;
};

// What truly differs between backends. Main thread. A label that names no
// window answers an error.
class OperationHooks {
  public:
    virtual ~OperationHooks() = default;
    // A page listener for `event` in the calling page (its window label),
    // valid while that page's document lasts; answers its id.
    virtual Result<std::uint64_t> listen(const std::string& window_label,
                                         const std::string& event) = 0;
    // Drops the listener when it is the calling page's for `event`; an
    // unknown id is no error (the page may have reloaded).
    virtual Status unlisten(const std::string& window_label, const std::string& event,
                            std::uint64_t id) = 0;
    virtual Result<WindowFacts> window_facts(const std::string& label) = 0;
    virtual Status toggle_maximize(const std::string& label) = 0;
    // Starts moving the window with the pointer.
    virtual Status start_dragging(const std::string& label) = 0;
};

// Answers `call` and returns true, or returns false without answering when
// no operation has that name.
bool dispatch_operation(App& app, OperationHooks& hooks, Invocation& call);

// The names the dispatcher answers (all of them in the name table).
std::vector<std::string_view> dispatched_operations();

}  // namespace quillmorne::shell
