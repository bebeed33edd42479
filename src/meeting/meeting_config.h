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

#include "meeting/call_detection.h"
#include "meeting/meeting_core.h"
#include "meeting/meeting_hot_keys.h"
#include "meeting/meeting_window.h"
#include "shell/shell.h"

namespace quillmorne::meeting {

// The trimmed text when it is exactly one of 'B'..'Z' other than E, K and Q;
// 'M' otherwise.
char32_t window_letter(const std::optional<std::string>& open_key);

// The owners one configuration touches.
struct MeetingMode {
    MeetingCore& core;
    MeetingWindow& window;
    MeetingCalls& calls;
    MeetingHotKeys& hot_keys;
};

void apply_meeting_config(shell::App& app, const MeetingMode& mode, bool enabled, bool detect,
                          bool hotkey, const std::optional<std::string>& open_key, bool protect);

}  // namespace quillmorne::meeting
