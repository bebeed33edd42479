#pragma once
// Call detection and call offers. A call is an application that records
// from the microphone and is a known meeting application, or a known browser
// whose window title shows a web meeting. "meeting-detect" looks every 4 s
// while meeting mode and detection are on; a new call is offered once
// ("meeting://detected" to an open window, else the offer slot and the
// window opened); a declined application is not offered again until a poll
// finds no call at all.
//
// Threads: recognition runs on the calling thread (Accessibility and
// running-application calls); icons are drawn on the main thread.

#include <cstdint>
#include <map>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "meeting/meeting_state.h"
#include "shell/shell.h"
#include "util/json.h"

namespace quillmorne::meeting {

inline constexpr const char* kGoogleMeetHost = "meet.google.com";

struct CallCandidate {
    std::int32_t pid = 0;
    std::string app_id;  // lower-case bundle identifier, helpers mapped to their application
    bool operator==(const CallCandidate&) const = default;
};

struct DetectedCall {
    std::string app;
    std::optional<std::string> browser;
    std::int32_t pid = 0;
    bool operator==(const DetectedCall&) const = default;
};

// From the processes recording input (CoreAudio's process objects, as the
// capture side reads them), helpers mapped to their applications.
std::vector<CallCandidate> call_app_audio_pids(MeetingState& state);
std::optional<DetectedCall> classify_call(MeetingState& state,
                                          const std::vector<CallCandidate>& candidates);
// The non-empty titles of the application's first 40 windows.
std::vector<std::string> app_window_titles(MeetingState& state, std::int32_t pid);
std::optional<std::string> call_title_tokens(const std::vector<std::string>& tokens);
// The meeting title a list of window titles gives, or none.
std::optional<std::string> meeting_title(const std::vector<std::string>& titles);
// Command meeting_current_call: null, or {app, title}.
util::Json meeting_current_call(MeetingState& state);

// icon key -> Base64 icon or none (a failed read is cached too).
using IconCache = std::map<std::string, std::optional<std::string>>;
// Stopped while the icon is read on the main thread: no offer.
void deliver_offer(shell::App& app, MeetingState& state, const DetectedCall& call, IconCache& icons,
                   const std::stop_token& stop = {});
// Body of "meeting-detect"; releases the detection claim as its last step.
void run_call_detection(shell::App& app, MeetingState& state, const std::stop_token& stop);

// ---- offer commands ----
util::Json meeting_take_pending(MeetingState& state);
void meeting_decline_offer(MeetingState& state, const std::string& app_name);

}  // namespace quillmorne::meeting
