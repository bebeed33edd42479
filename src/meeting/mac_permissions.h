#pragma once
// The meeting's privacy permissions: microphone, system audio (the privacy
// service "kTCCServiceAudioCapture") and screen recording, read and
// requested for the meeting page. Nothing is remembered between calls.
//
// Threads: any thread. A request may block its caller for up to 120 s while
// the system's question is open: its command row is a blocking one.

#include <string>

#include "meeting/meeting_state.h"
#include "util/json.h"
#include "util/result.h"

namespace quillmorne::meeting {

// {microphone, systemAudio, screen}, each "granted", "denied",
// "not_determined" or "unknown"; asks for nothing.
util::Json meeting_permissions(MeetingState& state);
// "screen", "system_audio" or "microphone" (exactly): the state text after
// asking; meeting error "invalid" for any other kind.
util::Result<util::Json> meeting_request_permission(MeetingState& state, const std::string& kind);

}  // namespace quillmorne::meeting
