#pragma once
// The pages' diagnostics: one sanitised log line per report.

#include <optional>
#include <string>

#include "util/json.h"

namespace quillmorne::logging {

// Keeps ASCII letters, digits, '.', '_' and '-' of a JSON string, at most 48;
// the fallback when the value is not a string or nothing is kept.
std::string sanitize_log_token(const util::Json* value, const std::string& fallback);
// "[RUNTIME] level={} source={} event={}" plus accepted extra fields.
std::string log_runtime_event(const util::Json* report);
// The line for one report of the pages (does not write it).
std::string debug_log_line(const util::Json& report);
// The command: builds the line and appends it to the log file.
void append_debug_log(const util::Json& report);

}  // namespace quillmorne::logging
