/*
 * Supplies the log file sink and builds tagged lines; the sink adds no tag, so callers apply
 * native_line themselves.
 */
#include "macos/native_log.h"

#include "logging/log.h"

namespace quillmorne::macos {

LogSink log_file_sink() {
    return [](std::string_view line) { logging::append_log_line(line); };
}

std::string native_line(std::string_view message) {
    std::string line(kNativeTag);
    line += ' ';
    line += message;
    return line;
}

}  // namespace quillmorne::macos
