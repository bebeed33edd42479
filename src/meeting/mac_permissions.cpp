/*
 * Answers the state of three privacy permissions as words for the page, or asks for one of them.
 * Reading goes through the privacy port and the TCC functions looked up at run time, while a
 * request is passed to the part that can put the question. The two can differ for the screen,
 * where only a request answers "denied".
 */
#include "meeting/mac_permissions.h"

#include "meeting/meeting_core.h"

namespace quillmorne::meeting {

namespace {

const char* state_text(macos::PermissionState s) {
    switch (s) {
        case macos::PermissionState::Granted:
            return "granted";
        case macos::PermissionState::Denied:
            return "denied";
        case macos::PermissionState::NotDetermined:
            return "not_determined";
        case macos::PermissionState::Unknown:
            return "unknown";
    }
    // Reached only by a value outside the enumeration; the switch has no default, so compilers can
    // warn about a newly added state.
    return "unknown";
}

}  // namespace

util::Json meeting_permissions(MeetingPermissions& permissions) {
    auto& privacy = permissions.privacy();
    // Stays so without a capture device class and for status 0.
    std::string microphone = "not_determined";
    if (privacy.capture_device_class_present()) {
        const auto status = privacy.microphone_authorization_status();
        // Status 1 is AVFoundation's "restricted": the user cannot grant it, so it is reported
        // like a refusal.
        if (status == 1 || status == 2)
            microphone = "denied";
        else if (status == 3)
            microphone = "granted";
    }
    std::string system_audio = "unknown";
    const auto& tcc = permissions.late_bound().tcc_functions();
    // Without the functions the state cannot be read, which is "unknown" rather than
    // "not_determined".
    if (tcc.available) {
        const auto answer = tcc.preflight(macos::kAudioCaptureService);
        system_audio = answer == 0 ? "granted" : answer == 1 ? "denied" : "not_determined";
    }
    util::Json j = util::Json::object();
    j["microphone"] = microphone;
    j["systemAudio"] = system_audio;
    // Screen recording is never reported as refused: the preflight cannot tell.
    j["screen"] = privacy.screen_capture_preflight() ? "granted" : "not_determined";
    return j;
}

util::Result<util::Json> meeting_request_permission(MeetingPermissions& permissions,
                                                    const std::string& kind) {
    const auto never = [] { return false; };
    // The request answers yes or no only, so a question still undecided also reads "denied" here.
    if (kind == "screen")
        return util::Json(permissions.privacy().request_screen_capture() ? "granted" : "denied");
    if (kind == "system_audio")
        return util::Json(
            state_text(permissions.permissions().ensure_audio_capture_permission(never)));
    if (kind == "microphone")
        return util::Json(
            state_text(permissions.permissions().ensure_microphone_permission(never)));
    return util::make_error(meeting_error("invalid"));
}

}  // namespace quillmorne::meeting
