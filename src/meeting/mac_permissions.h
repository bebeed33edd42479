#pragma once
// The meeting's privacy permissions: microphone, system audio (the privacy
// service "kTCCServiceAudioCapture") and screen recording, read and
// requested for the meeting page. Nothing is remembered between calls.
//
// Threads: any thread. A request may block its caller for up to 120 s while
// the system's question is open: its command row is a blocking one.

#include <memory>
#include <string>

#include "macos/late_bound.h"
#include "macos/permissions.h"
#include "platform/privacy.h"
#include "util/json.h"
#include "util/result.h"

namespace quillmorne::meeting {

// What the permission rows read and ask through.
class MeetingPermissions {
  public:
    MeetingPermissions(std::shared_ptr<platform::Privacy> privacy,
                       std::shared_ptr<macos::LateBound> late_bound,
                       std::shared_ptr<macos::Permissions> permissions)
        : privacy_(std::move(privacy)),
          late_bound_(std::move(late_bound)),
          permissions_(std::move(permissions)) {}

    platform::Privacy& privacy() { return *privacy_; }
    macos::LateBound& late_bound() { return *late_bound_; }
    macos::Permissions& permissions() { return *permissions_; }

  private:
    std::shared_ptr<platform::Privacy> privacy_;
    std::shared_ptr<macos::LateBound> late_bound_;
    std::shared_ptr<macos::Permissions> permissions_;
};

// {microphone, systemAudio, screen}, each "granted", "denied",
// "not_determined" or "unknown"; asks for nothing.
util::Json meeting_permissions(MeetingPermissions& permissions);
// "screen", "system_audio" or "microphone" (exactly): the state text after
// asking; meeting error "invalid" for any other kind.
util::Result<util::Json> meeting_request_permission(MeetingPermissions& permissions,
                                                    const std::string& kind);

}  // namespace quillmorne::meeting
