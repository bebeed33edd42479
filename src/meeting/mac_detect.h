#pragma once
// The meeting hot keys: Control+Option with the window letter ("toggle"),
// A ("assist"), Q ("ask") and, on request, the digits 1 to 9
// ("question:N"). One hot-key handler on the application's event target.
//
// Threads: registration, the handler and the action run on the main thread;
// meeting_question_keys only posts there; meeting_hotkeys_taken reads the
// taken list on any thread.

#include <cstdint>
#include <optional>
#include <string>

#include "meeting/meeting_state.h"
#include "shell/shell.h"
#include "util/json.h"

namespace quillmorne::meeting {

// The ANSI-layout virtual key code of an upper-case letter or a digit; none
// for any other character.
std::optional<std::uint32_t> ansi_key_code(char32_t character);
// "toggle" (1 and any unknown id), "assist" (2), "ask" (3), "question:N" (10 + N).
std::string hotkey_action_name(std::uint32_t id);

void register_meeting_hotkeys(shell::App& app, MeetingState& state, std::uint32_t window_key_code,
                              bool supported, bool hotkey, bool changed);
void set_question_hotkeys(MeetingState& state, bool on);
void meeting_hotkey_action(shell::App& app, MeetingState& state, std::uint32_t id);

// ---- commands ----
void meeting_question_keys(shell::App& app, MeetingState& state, bool enabled);
util::Json meeting_hotkeys_taken(MeetingState& state);

}  // namespace quillmorne::meeting
