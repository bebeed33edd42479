#pragma once
// The shared workspace: running and frontmost applications, bundles on disk
// and their icons.
//
// Threads: any thread, except the icon drawing calls, which are main-thread
// only (AppKit drawing).

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/cf_value.h"

namespace quillmorne::platform {

struct RunningApplication {
    std::int32_t pid = 0;
    std::optional<std::string> bundle_id;
    bool terminated = false;
};

// The frontmost application as the context capture reads it.
struct ApplicationDetails {
    std::int32_t pid = 0;  // processIdentifier as reported (may be <= 0)
    std::optional<std::string> bundle_id;
    std::optional<std::string> executable_path;  // path of executableURL
    std::optional<std::string> localized_name;
    std::optional<std::string> bundle_path;  // path of bundleURL
};

enum class ActivationStyle {
    // yieldActivationToApplication: from the shared application when it
    // answers it, then activate (or activateWithOptions: all windows).
    YieldThenActivate,
    // activateWithOptions: ignoring other applications.
    IgnoringOtherApps,
    // activateWithOptions: with no options (back to an application the
    // program took the focus from).
    WithoutOptions,
};

// 64 x 64 pixels, rows top to bottom, RGBA with premultiplied alpha, as
// drawing into a device-RGB bitmap leaves it (16,384 bytes when complete).
using DrawnIcon = std::vector<std::uint8_t>;

class Workspace {
  public:
    virtual ~Workspace() = default;
    // processIdentifier of frontmostApplication as reported (may be <= 0);
    // nullopt when no application is frontmost.
    virtual std::optional<std::int32_t> frontmost_application_pid() = 0;
    // runningApplicationsWithBundleIdentifier:, in the system's order.
    virtual std::vector<RunningApplication> running_applications_with_bundle_id(
        const std::string& bundle_id) = 0;
    // localizedName of the running application with that pid, as UTF-8;
    // nullopt when there is no such application or it has no name.
    virtual std::optional<std::string> localized_name_for_pid(std::int32_t pid) = 0;
    // bundleIdentifier of the bundle at the path; nullopt when there is no
    // bundle there; a value of CfValue::Type::Other when it has no identifier.
    virtual std::optional<CfValue> bundle_identifier_at(const std::string& path) = 0;
    // Main thread only. The file's icon (iconForFile:) drawn source-over into
    // a fresh 64 x 64 bitmap; nullopt when no bitmap or context can be made.
    virtual std::optional<DrawnIcon> draw_file_icon(const std::string& path) = 0;
    // Main thread only. The icon of the running application with that pid;
    // nullopt when there is no such application, no icon or no bitmap.
    virtual std::optional<DrawnIcon> draw_application_icon(std::int32_t pid) = 0;
    // accessibilityDisplayShouldReduceMotion.
    virtual bool reduce_motion() = 0;

    // ---- keyboard hook: Secure Input ----
    // The "kCGSSessionSecureInputPID" entry of the current login session's
    // dictionary (CGSessionCopyCurrentDictionary): nullopt when there is no
    // dictionary or no such key; otherwise the value read as a signed 32-bit
    // number, nullopt inside when it cannot be read as one.
    struct SecureInputEntry {
        std::optional<std::int32_t> value;
    };
    virtual std::optional<SecureInputEntry> session_secure_input_entry() = 0;
    // ---- processes, for call detection ----
    // bundleIdentifier of runningApplicationWithProcessIdentifier:; nullopt
    // when there is no such application or it has no identifier.
    virtual std::optional<std::string> bundle_id_of_pid(std::int32_t pid) = 0;
    // runningApplications, in the system's order.
    virtual std::vector<RunningApplication> running_applications() = 0;
    // proc_pidinfo(pid, PROC_PIDTBSDINFO, 0, buffer of 136 bytes): the bytes
    // answered (below 20: no information) and pbi_ppid.
    struct BsdInfo {
        int bytes = 0;
        std::int32_t parent_pid = 0;
    };
    virtual BsdInfo proc_bsd_info(std::int32_t pid) = 0;
    // ---- focused-application context and text insertion ----
    // The frontmost application's facts; nullopt when none is frontmost.
    virtual std::optional<ApplicationDetails> frontmost_application() = 0;
    // Whether a running application has that pid (the lookup of
    // NSRunningApplication by process identifier).
    virtual bool running_application_exists(std::int32_t pid) = 0;
    // Asks the running application to come to the front; false when there
    // is no such application or the request was refused.
    virtual bool activate_application(std::int32_t pid, ActivationStyle style) = 0;
};

}  // namespace quillmorne::platform
