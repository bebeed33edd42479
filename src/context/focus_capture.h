#pragma once
// The focused-application capture: one AppContext per call, tagged with the
// caller's reason, plus its two side effects: the pending focus target at
// recording start, and AXManualAccessibility switched on at most once per
// 600 s per process for recording-start and foreground captures.
//
// Threads: capture may run on several threads at once. The manual-
// accessibility table and the pending focus target each have their own
// mutex, never held together nor across an Accessibility call.

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "context/app_context.h"
#include "platform/ports.h"
#include "util/thread_annotations.h"

namespace quillmorne::context {

inline constexpr float kContextAxTimeout = 0.15f;
inline constexpr auto kManualAccessibilityInterval = std::chrono::seconds(600);

// Reason tags of the callers.
inline constexpr const char* kReasonRecordingStart = "recording_start";
inline constexpr const char* kReasonForegroundChange = "foreground_change";
inline constexpr const char* kReasonProbe = "probe";
inline constexpr const char* kReasonQuery = "query";
inline constexpr const char* kReasonInject = "inject";
inline constexpr const char* kReasonDelivery = "delivery";

// The element that had the keyboard focus when the recording started, with
// its process id. Holds a reference on the element until it is cleared,
// replaced or taken.
class PendingFocusTarget {
  public:
    struct Target {
        platform::AxElement element = 0;
        std::int32_t pid = 0;
    };
    explicit PendingFocusTarget(std::shared_ptr<platform::Accessibility> accessibility);
    ~PendingFocusTarget();
    PendingFocusTarget(const PendingFocusTarget&) = delete;
    PendingFocusTarget& operator=(const PendingFocusTarget&) = delete;

    void clear();
    // Replaces the held target (releasing the old element); takes ownership.
    void set(Target target);
    // Empties the slot and hands the target over (the caller releases it).
    std::optional<Target> take();

  private:
    std::shared_ptr<platform::Accessibility> accessibility_;
    util::Mutex mutex_;
    std::optional<Target> target_ QM_GUARDED_BY(mutex_);
};

class FocusCapture {
  public:
    explicit FocusCapture(const platform::Ports& ports);

    // Never fails; blocks for its system queries (each Accessibility element
    // gets a 0.15 s messaging timeout first).
    AppContext capture(const std::string& reason);

    // Unix ms on the platform clock.
    std::int64_t now_unix_ms();
    std::int64_t own_pid();
    PendingFocusTarget& pending_focus_target() { return pending_; }

  private:
    void apply_manual_accessibility(std::int32_t pid);
    std::optional<std::string> ax_text(platform::AxElement element, const std::string& attribute);

    std::shared_ptr<platform::Clock> clock_;
    std::shared_ptr<platform::SystemInfo> system_info_;
    std::shared_ptr<platform::Workspace> workspace_;
    std::shared_ptr<platform::Accessibility> accessibility_;
    PendingFocusTarget pending_;
    util::Mutex manual_mutex_;
    std::unordered_map<std::int32_t, std::uint64_t> manual_applied_
        QM_GUARDED_BY(manual_mutex_);  // pid -> uptime ns
};

}  // namespace quillmorne::context
