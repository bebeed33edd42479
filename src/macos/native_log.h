#pragma once
// The log lines of this module. Every line goes to the log file through the
// shared writer; tests can watch the lines with a capture hook.

#include <functional>
#include <string>
#include <string_view>

namespace quillmorne::macos {

// The bracketed tag that marks a line as written by the native side.
inline constexpr std::string_view kNativeTag = "[native]";

// Appends "message" to the log file (never fails towards the caller).
void log_line(std::string_view message);
// "[native] " + message.
void log_native(std::string_view message);

// Tests: every line also goes to the hook (null to remove). Any thread.
void set_log_hook(std::function<void(const std::string&)> hook);

}  // namespace quillmorne::macos
