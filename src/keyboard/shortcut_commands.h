#pragma once
// What the pages' shortcut commands do: capture mode for recording a new
// shortcut, the Escape action, and the physical state of keys. They change
// the manager's HookControls, which the running hook reads.
//
// Threads: any thread (atomics only, plus the shell's global shortcuts).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "keyboard/hook_shared.h"
#include "platform/clock.h"
#include "platform/input_synth.h"
#include "shell/shell.h"

namespace quillmorne::keyboard {

void begin_shortcut_capture(shell::App& app, HookControls& controls);
void end_shortcut_capture(shell::App& app, HookControls& controls);

// Arms ("cancel_processing" 120 s, "dismiss_fallback" 30 s,
// "cancel_recording" 660 s, from now on the monotonic clock) or disarms
// ("off") the Escape action. Any other text changes nothing and gives the
// error text "Unknown Escape action mode: {mode}".
std::optional<std::string> set_escape_action_mode(HookControls& controls, platform::Clock& clock,
                                                  std::string_view mode, std::uint64_t token);

// One answer per key name, in order: names in neither key table are not
// down; without an input port no key is.
std::vector<bool> ptt_physical_key_states(const std::vector<std::string>& names,
                                          platform::InputSynth* input,
                                          const HookControls& controls);

}  // namespace quillmorne::keyboard
