#pragma once
// Permission status and requests: the pages' permission report and requests
// (Accessibility, Input Monitoring), and the blocking microphone and
// system-audio permission checks of the meeting code.
//
// Threads: any thread. The report runs ioreg (a child process) at most once
// per 10 s, so its row is a blocking one. The ensure functions block their
// caller for up to 120 s (plus one 200 ms slice): call them from a capture
// thread or the blocking pool, never from a command worker or the main thread.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "macos/late_bound.h"
#include "platform/ports.h"
#include "util/json.h"
#include "util/result.h"
#include "util/thread_annotations.h"

namespace quillmorne::macos {

enum class PermissionState { Granted = 0, Denied = 1, NotDetermined = 2, Unknown = 3 };
const char* permission_state_name(PermissionState state);  // "Granted", ...

enum class PermissionAnswer { No, Yes, NoAnswer };

class Permissions {
  public:
    Permissions(const platform::Ports& ports, std::shared_ptr<LateBound> late_bound);

    // Command get_macos_permissions. `hotkeys` is the keyboard hook's
    // event-tap flag read once by the caller. Never fails.
    util::Json get_macos_permissions(bool hotkeys);
    // Command request_macos_permission: "accessibility" or
    // "input_monitoring"; any other kind fails with "unknown permission:
    // {kind}" (a short prefix of it).
    // The system only puts its question up; nothing here waits for it.
    util::Result<bool> request_macos_permission(const std::string& kind);

    PermissionState ensure_microphone_permission(const std::function<bool()>& cancel);
    PermissionState ensure_audio_capture_permission(const std::function<bool()>& cancel);

    // The cached probe (ioreg runs at most once per 10 s): "apple", "other"
    // or "none". A second caller waits for a running probe and takes its answer.
    std::string fn_keyboard();

  private:
    std::shared_ptr<platform::Clock> clock_;
    std::shared_ptr<platform::SystemInfo> system_info_;
    std::shared_ptr<platform::Privacy> privacy_;
    std::shared_ptr<platform::Accessibility> accessibility_;
    std::shared_ptr<platform::MachineInfo> machine_;
    std::shared_ptr<platform::Process> process_;
    std::shared_ptr<LateBound> late_bound_;
    util::Mutex fn_mutex_;
    std::optional<std::uint64_t> fn_taken_ns_ QM_GUARDED_BY(fn_mutex_);
    std::string fn_answer_ QM_GUARDED_BY(fn_mutex_);
};

// ---- pieces, public for their tests ----

// A one-shot channel of bool whose sending end lives in a completion block.
class PermissionChannel {
  public:
    PermissionChannel();
    // The completion block: sends value != NO; dropping it unsent closes the
    // channel. Sending after the receiver gave up goes nowhere.
    std::function<void(signed char)> make_block();
    // Waits at most 120 s in 200 ms slices on the clock, asking `cancel`
    // before each slice.
    PermissionAnswer wait(platform::Clock& clock, const std::function<bool()>& cancel);

  private:
    struct State;
    std::shared_ptr<State> state_;
};

// "translocated", "applications" or "elsewhere" for a bundle path (none:
// "applications"); `home` is the HOME variable's value when set.
std::string app_location_for(const std::optional<std::filesystem::path>& bundle,
                             const std::optional<std::string>& home);
// The value of `key` in one ioreg block, trimmed; none without a line for it.
std::optional<std::string> ioreg_value(std::string_view block, std::string_view key);
// "apple", "other" or "none" from an ioreg listing of IOHIDDevice.
std::string fn_keyboard_from_listing(std::string_view listing);

}  // namespace quillmorne::macos
