#pragma once
// Privacy permissions (microphone, Input Monitoring, the private TCC
// database functions) and the late-bound system functions behind them.
//
// Threads: any thread. Completion callbacks may run later, on any thread,
// or never.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace quillmorne::platform {

using LibraryHandle = std::uint64_t;

class Privacy {
  public:
    virtual ~Privacy() = default;

    // ---- microphone (AVCaptureDevice, audio media type) ----
    virtual bool capture_device_class_present() = 0;
    // authorizationStatusForMediaType: 0 not determined, 1 restricted,
    // 2 denied, 3 authorised (other values possible).
    virtual std::int64_t microphone_authorization_status() = 0;
    // requestAccessForMediaType:completionHandler:; the BOOL as a signed char.
    virtual void request_microphone_access(std::function<void(signed char granted)> completion) = 0;

    // ---- Input Monitoring (IOHID, listen-event request type) ----
    virtual bool input_monitoring_granted() = 0;  // IOHIDCheckAccess == granted
    virtual bool request_input_monitoring() = 0;  // IOHIDRequestAccess

    // ---- late-bound functions ----
    // dlopen with immediate binding; nullopt when it does not open. Handles
    // are never closed.
    virtual std::optional<LibraryHandle> open_library(const std::string& path) = 0;
    virtual bool library_has_symbol(LibraryHandle library, const std::string& name) = 0;
    // dlsym in the default global scope of the process.
    virtual bool process_has_symbol(const std::string& name) = 0;

    // Calls through the functions found above; callers make them only after
    // the lookup succeeded. Options are always null.
    virtual std::int32_t tcc_preflight(const std::string& service) = 0;
    virtual void tcc_request(const std::string& service,
                             std::function<void(signed char granted)> completion) = 0;
    virtual std::int32_t responsible_pid_for(std::int32_t pid) = 0;

    // ---- screen recording (CoreGraphics) ----
    virtual bool screen_capture_preflight() = 0;  // CGPreflightScreenCaptureAccess
    virtual bool request_screen_capture() = 0;    // CGRequestScreenCaptureAccess
};

}  // namespace quillmorne::platform
