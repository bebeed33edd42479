#pragma once
// The keyboard hook thread: owns the event tap and its run loop, feeds every
// key event to the key state machine, tears the tap down while Accessibility
// is withheld and installs it again when it returns, and with Input
// Monitoring runs the HID monitor that catches the Fn presses another tap
// took away and the Caps Lock presses the tap ignores. It creates the message
// channel and the "ptt-dispatcher" thread, and joins that thread on exit.
//
// The thread sleeps until a key event, a HID value, the system's notice of
// an Accessibility change, its stop, or a deadline of its own (80 ms after an
// unexplained Fn press; every 50 ms while a binding holds keys). An idle hook
// never wakes.
//
// Threads: run_hook_thread is the body of the hook thread (started and
// stopped by KeyboardHookManager through its stop token).

#include <memory>
#include <stop_token>

#include "keyboard/hook_manager.h"
#include "keyboard/hook_shared.h"
#include "platform/ports.h"

namespace quillmorne::keyboard {

// The ports the hook thread and its dispatcher use.
struct HookPorts {
    std::shared_ptr<platform::Clock> clock;
    std::shared_ptr<platform::KeyboardTap> tap;
    std::shared_ptr<platform::HidInput> hid;
    std::shared_ptr<platform::InputSynth> input;
    std::shared_ptr<platform::Accessibility> accessibility;
    std::shared_ptr<platform::Privacy> privacy;
    std::shared_ptr<platform::Workspace> workspace;
    std::int64_t own_pid = 0;
};
HookPorts hook_ports_from(const platform::Ports& ports);

// Sends the report (1) once the dispatcher runs; returns soon after `stop`.
void run_hook_thread(const HookPorts& ports, std::shared_ptr<HookShared> shared,
                     HookReporter report, std::stop_token stop);

// The manager's thread body on these ports (the idle body when one is missing).
HookThreadBody make_hook_thread_body(HookPorts ports);

}  // namespace quillmorne::keyboard
