#pragma once
// The meeting window's life: built hidden, opened as a floating
// non-activating panel on the pointer's screen, reopened, presented when the
// page is ready, closed (kept hidden, page reloaded), keyboard focus taken
// and given back, content protection, and a stored meeting shown in the main
// window.
//
// Threads: any thread. Panel work runs on the main thread: at once when the
// caller is there, otherwise queued without waiting, so a caller elsewhere
// returns before the native effects are visible.

#include <optional>
#include <string>
#include <string_view>

#include "meeting/meeting_state.h"
#include "shell/shell.h"
#include "util/json.h"
#include "util/result.h"

namespace quillmorne::meeting {

inline constexpr const char* kMeetingPage = "meeting.html";
inline constexpr const char* kMeetingTitle = "quillmorne Meeting";

// "quillmorne_error:meeting:{code}".
std::string meeting_error(std::string_view code);

// Shows the window, building it when it does not exist.
util::Status open_meeting_window(shell::App& app, MeetingState& state);
// Builds the window hidden (window_open is left as it is).
util::Status create_meeting_window(shell::App& app, MeetingState& state);
// Posts raise_meeting_panel to the main thread.
void present_meeting_panel(shell::App& app, MeetingState& state);
// Starts the click-through poller "meeting-pass-through" (a newer one
// replaces the older at its next check).
void spawn_pointer_pass_through(shell::App& app, MeetingState& state);

// ---- commands ----
util::Status meeting_open_window(shell::App& app, MeetingState& state, bool protect);
void meeting_close_window(shell::App& app, MeetingState& state);
util::Status meeting_window_ready(shell::App& app, MeetingState& state,
                                  const std::string& caller_label);
util::Status meeting_keyboard(shell::App& app, MeetingState& state, const std::string& caller_label,
                              bool held);
util::Status meeting_set_protected(shell::App& app, MeetingState& state, bool protect);
util::Status meeting_show_in_app(shell::App& app, const std::optional<std::string>& meeting_id);

// 1 to 64 characters, each an ASCII letter, digit, "-" or "_".
bool valid_meeting_id(std::string_view id);

}  // namespace quillmorne::meeting
