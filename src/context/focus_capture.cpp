/*
 * Reads the frontmost application and its focused accessibility element into one AppContext, and
 * keeps that element for later when a recording starts. A capture fills the process fields first
 * and the element fields last, and returns early with the rest at their defaults as soon as a step
 * yields nothing. Elements obtained here carry a reference: capture releases them itself or hands
 * the focused one to the pending slot, which then owes the release. The slot and the
 * manual-accessibility table are the state shared between concurrent captures.
 */
#include "context/focus_capture.h"

#include <vector>

#include "macos/runtime_info.h"
#include "util/thread_annotations.h"

namespace quillmorne::context {

PendingFocusTarget::PendingFocusTarget(std::shared_ptr<platform::Accessibility> accessibility)
    : accessibility_(std::move(accessibility)) {}

PendingFocusTarget::~PendingFocusTarget() { clear(); }

void PendingFocusTarget::clear() {
    std::optional<Target> old;
    {
        // The lock covers just the swap; the release is an Accessibility call and runs after the
        // mutex is free, so a slow application cannot block set or take.
        util::MutexLock lock(mutex_);
        old.swap(target_);
    }
    if (old) accessibility_->release(old->element);
}

void PendingFocusTarget::set(Target target) {
    std::optional<Target> old;
    {
        util::MutexLock lock(mutex_);
        // Each call brings its own reference, so the old one is released even if both targets name
        // the same element.
        old = target_;
        target_ = target;
    }
    if (old) accessibility_->release(old->element);
}

std::optional<PendingFocusTarget::Target> PendingFocusTarget::take() {
    util::MutexLock lock(mutex_);
    std::optional<Target> out;
    // The swap leaves the slot empty, so a later clear, set or destructor does not release the
    // element the caller now owns.
    out.swap(target_);
    return out;
}

FocusCapture::FocusCapture(const platform::Ports& ports)
    : clock_(ports.clock),
      system_info_(ports.system_info),
      workspace_(ports.workspace),
      accessibility_(ports.accessibility),
      pending_(ports.accessibility) {}

std::int64_t FocusCapture::now_unix_ms() { return clock_->unix_ms(); }

std::int64_t FocusCapture::own_pid() { return system_info_->process_id(); }

std::optional<std::string> FocusCapture::ax_text(platform::AxElement element,
                                                 const std::string& attribute) {
    auto result = accessibility_->copy_attribute(element, attribute);
    // An error code and a missing value look the same to the caller; capture turns both into an
    // empty string.
    if (result.error != 0 || !result.value) return std::nullopt;
    return macos::cfstring_to_string(result.value);
}

void FocusCapture::apply_manual_accessibility(std::int32_t pid) {
    const std::uint64_t now = clock_->uptime_raw_ns();
    const std::uint64_t interval =
        std::chrono::duration_cast<std::chrono::nanoseconds>(kManualAccessibilityInterval).count();
    {
        util::MutexLock lock(manual_mutex_);
        auto it = manual_applied_.find(pid);
        // Check and stamp share one lock, so a second capture of the same pid finds the stamp.
        // With a stamp at 100 s, a call at 650 s returns here (550 < 600) and one at 700 s goes
        // on.
        if (it != manual_applied_.end() && now - it->second < interval) return;
        // Dropping expired entries keeps the table from growing with every pid ever seen.
        std::erase_if(manual_applied_,
                      [&](const auto& entry) { return now - entry.second >= interval; });
        // Stamped before the attempt, so a failed one also waits out the interval.
        manual_applied_[pid] = now;
    }
    auto app = accessibility_->create_application_element(pid);
    if (!app) return;
    accessibility_->set_messaging_timeout(*app, kContextAxTimeout);
    (void)accessibility_->set_bool_attribute(*app, "AXManualAccessibility", true);
    accessibility_->release(*app);
}

AppContext FocusCapture::capture(const std::string& reason) {
    AppContext c;
    c.reason = reason;
    c.timestamp = clock_->unix_ms();

    auto front = workspace_->frontmost_application();
    if (!front || front->pid < 1) return c;
    const std::int32_t pid = front->pid;
    c.frontmost_pid = pid;
    c.focus_pid = pid;
    c.pid = static_cast<std::uint32_t>(pid);
    c.window_class = front->bundle_id.value_or("");
    if (front->executable_path) {
        const auto& path = *front->executable_path;
        // "/A/MacOS/Foo" gives "Foo"; without a slash, npos + 1 wraps to 0 and the whole text is
        // kept.
        c.process_name = path.substr(path.find_last_of('/') + 1);
    } else {
        c.process_name = front->localized_name.value_or("");
    }
    c.exe_path = front->bundle_path.value_or("");

    if (!accessibility_->is_process_trusted()) {
        c.focus_class = std::string(kAccessibilityPermissionRequired);
        return c;
    }
    const bool recording_start = reason == kReasonRecordingStart;
    if (recording_start || reason == kReasonForegroundChange) apply_manual_accessibility(pid);
    // Cleared before the element is read, so if that read fails the slot does not keep the element
    // of an earlier recording.
    if (recording_start) pending_.clear();

    auto app = accessibility_->create_application_element(pid);
    if (!app) return c;
    accessibility_->set_messaging_timeout(*app, kContextAxTimeout);
    auto focused = accessibility_->copy_element_attribute(*app, "AXFocusedUIElement");
    if (focused.error != 0 || !focused.element) {
        accessibility_->release(*app);
        return c;
    }
    const auto element = *focused.element;
    accessibility_->set_messaging_timeout(element, kContextAxTimeout);
    c.control_type = ax_text(element, "AXRole").value_or("");
    c.focus_class = ax_text(element, "AXSubrole").value_or("");
    c.automation_id = ax_text(element, "AXIdentifier").value_or("");
    c.is_password = c.focus_class == "AXSecureTextField";
    auto enabled = accessibility_->copy_attribute(element, "AXEnabled");
    // Only a readable boolean can say "disabled"; an error, a missing value or another type counts
    // as enabled.
    c.is_enabled = enabled.error == 0 && enabled.value &&
                           enabled.value->type == platform::CfValue::Type::Boolean
                       ? enabled.value->boolean
                       : true;
    auto value_settable = accessibility_->is_attribute_settable(element, "AXValue");
    c.is_value_pattern_available = value_settable.error == 0 && value_settable.settable;
    auto range = accessibility_->copy_attribute(element, "AXSelectedTextRange");
    // True when the selection range can be read at all; its length is not looked at.
    c.has_caret = range.error == 0 && range.value.has_value();
    if (c.has_caret) {
        auto range_settable = accessibility_->is_attribute_settable(element, "AXSelectedTextRange");
        c.is_text_pattern_available = range_settable.error == 0 && range_settable.settable;
    }
    // Not queried: a focused element was read, which is taken as proof. window_title, tid,
    // is_read_only and is_text_pattern2_available are not set by a capture and keep their
    // defaults.
    c.is_keyboard_focusable = true;
    c.has_keyboard_focus = true;
    if (recording_start)
        pending_.set({element, pid});
    else
        accessibility_->release(element);
    accessibility_->release(*app);
    return c;
}

}  // namespace quillmorne::context
