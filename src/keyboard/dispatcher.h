#pragma once
// "ptt-dispatcher": turns the hook's messages into log lines and events for
// the pages ("studio-mode-ptt", "escape-action", "mouse-shortcut-captured",
// "shortcut-blocked"), so that the tap callback never waits on either.
//
// Threads: run_hook_event_emitter is the body of its own thread; the ports
// it is given may be called from it. secure_input_holder_pid: any thread.

#include <cstdint>
#include <memory>
#include <optional>

#include "keyboard/hook_shared.h"
#include "platform/clock.h"
#include "platform/workspace.h"
#include "shell/shell.h"

namespace quillmorne::keyboard {

// The fixed origin named in every "studio-mode-ptt" and its log line.
inline constexpr std::string_view kStudioSource = "macos_tap";

// None when Secure Input is off; otherwise the pid of the process that turned
// it on, or 0 when the system gives no usable pid.
std::optional<std::int32_t> secure_input_holder_pid(platform::Workspace& workspace);

struct DispatcherPorts {
    std::shared_ptr<platform::Clock> clock;  // the 15 s limit of blocked reports
    std::shared_ptr<platform::Workspace> workspace;
    std::int64_t own_pid = 0;
};

// Handles messages in arrival order until Stop or until the channel closes.
void run_hook_event_emitter(MessageReceiver receiver, shell::App& app, DispatcherPorts ports);

}  // namespace quillmorne::keyboard
