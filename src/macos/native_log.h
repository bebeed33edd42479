#pragma once
// Where this module's log lines go. The objects that log take a sink at
// construction; the app's is the log file (its one shared writer), a test's
// may collect the lines.

#include <functional>
#include <string>
#include <string_view>

namespace quillmorne::macos {

using LogSink = std::function<void(std::string_view line)>;

// Appends each line to the log file (never fails towards the caller).
LogSink log_file_sink();

// The bracketed tag that marks a line as written by the native side.
inline constexpr std::string_view kNativeTag = "[native]";
// "[native] " + message.
std::string native_line(std::string_view message);

}  // namespace quillmorne::macos
