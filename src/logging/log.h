#pragma once
// The log file and the logging facade.
//
// append_log_line is the one writer every subsystem uses: one line per call,
// "[local time] message\n", rotated at 5 MiB into three numbered backups.
// It never fails towards the caller. Facade records (level + target) pass a
// level filter and are bridged into the same file and to standard error.

#include <filesystem>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>

namespace quillmorne::logging {

// ---- log file ----
void append_log_line(std::string_view message);
std::filesystem::path logs_dir();
std::filesystem::path log_file_path();  // logs_dir() / "quillmorne.log"
inline constexpr std::uint64_t kRotateBytes = 0x500000;

// ---- facade ----
enum class Level { Error = 1, Warn, Info, Debug, Trace };
const char* level_name(Level level);  // "ERROR", "WARN", ...

// Installs the facade: filter from QUILLMORNE_LOG (default "info"), colour
// style from QUILLMORNE_LOG_STYLE ("always", "never", else auto). Records
// before this reach no output.
void init_facade();
// Tests: install with an explicit filter text (e.g. "warn", "off").
void init_facade_with(std::string_view filter, std::string_view style = "never");
bool facade_installed();
bool enabled(Level level, std::string_view target = "quillmorne");
void log(Level level, std::string_view target, std::string_view text);
// The bridged record line: "[LIB] level={} target={} {}" into the file, same
// line to standard error.
void format_log_record(Level level, std::string_view target, std::string_view text);

// ---- fatal failures ----
// Installs the panic hook: a panic writes "[PANIC] thread={} at={}" to the
// log (never waiting on a log lock its own thread holds), then calls the
// handler installed before it (which prints the message and aborts).
void install_panic_hook();
// An unrecoverable internal failure: runs the hook chain, then aborts.
[[noreturn]] void panic(std::string_view message,
                        std::source_location where = std::source_location::current());

}  // namespace quillmorne::logging
