#pragma once
// Meeting mode: the settings the meeting page sends (kept in memory only),
// the window letter of the hot key, content protection, the detection
// thread, the hidden meeting window and the hot keys.
//
// Threads: apply_meeting_config runs on a command worker; it takes the
// settings and open-key locks one after the other and hands all hot-key
// work to the main thread without waiting.

#include <optional>
#include <string>

#include "meeting/meeting_state.h"
#include "shell/shell.h"

namespace quillmorne::meeting {

// Meeting mode exists on macOS 14.2 and later.
bool meeting_mode_supported(const platform::OsVersion& version);
// The trimmed text when it is exactly one of 'B'..'Z' other than E, K and Q;
// 'M' otherwise.
char32_t window_letter(const std::optional<std::string>& open_key);

void apply_meeting_config(shell::App& app, MeetingState& state, bool enabled, bool detect,
                          bool hotkey, const std::optional<std::string>& open_key, bool protect);

}  // namespace quillmorne::meeting
