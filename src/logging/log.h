#pragma once
// The log file and the logging facade.
//
// append_log_line is the one writer every subsystem uses: one line per call,
// "[local time] message\n", rotated at 5 MiB into three numbered backups.
// It never fails towards the caller. Facade records (level + target) pass a
// level filter and are bridged into the same file and to standard error.
//
// Threads: every function may be called from any thread. One process-wide
// lock plus an advisory lock on the logs folder (shared with other processes
// of the app) serialise the checks, rotation and write of each line. Once
// init_log_file has fixed the folder, the folder lock is kept through a burst
// (from its 16th line in a row, each within 50 us of the one before): a
// thread of the writer ("log-lock", started by the first init_log_file,
// joined at exit, woken once when a burst starts keeping the lock) lets it go
// 2 ms after the last line, and after 20 ms of lines in any case, so another
// process waits at most that long. Any other line takes the lock and lets it
// go itself, and wakes nobody.
// A line waits about a second at most for a lock that another process keeps
// longer (stopped, or in a debugger), and is then written without it.
//
// The log file is process-wide by nature (one file per process, written by
// the panic hook and the terminate handler of any thread), so its state is
// one object in log.cpp; init_log_file hands it its folder and clock.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>

namespace quillmorne::platform {
class Clock;
}

namespace quillmorne::logging {

// ---- log file ----
// What the log file needs, handed over once the data directory is known.
struct LogSetup {
    std::filesystem::path logs_dir;          // holds quillmorne.log and its backups
    std::shared_ptr<platform::Clock> clock;  // time stamps; nullptr: system clock and zone
};
// Fixes the folder and the clock of the process's log file. Until then each
// line follows the data directory of the environment (HOME) at that moment
// and takes the system clock (tests and tools that never start the app).
void init_log_file(LogSetup setup);

// One line, written with a single write(2): on disk when this returns. The
// folder (0700) and the file (0600) are created when missing, also when they
// vanish or are moved away while the app runs. Neither the folder nor the
// file is ever opened through a symbolic link (such a line is dropped), nor
// anything but a regular file. Lines that cannot be written are dropped.
void append_log_line(std::string_view message);
std::filesystem::path logs_dir();       // the folder of init_log_file, else data_dir() / "logs"
std::filesystem::path log_file_path();  // logs_dir() / "quillmorne.log"
inline constexpr std::uint64_t kRotateBytes = 0x500000;

// The clean-up at start-up: deletes every regular file of the logs folder but
// "quillmorne.log" modified more than retention_days days before now; nothing
// when retention_days <= 0. A link inside is judged by the file it names and
// only the link itself is removed. Works inside the real folder only: a link
// at the folder's place and a folder of another user are left alone, as are
// subfolders. Answers the number of files deleted.
std::size_t delete_expired_logs(const std::filesystem::path& logs_dir, std::int64_t retention_days,
                                std::int64_t now_unix_seconds);

// "%Y-%m-%d %H:%M:%S.mmm" for a wall-clock instant and its local UTC offset
// (milliseconds truncated). The writer takes both from the clock given to
// init_log_file, else from the system clock and time zone.
std::string format_timestamp(std::int64_t unix_ms, std::int64_t utc_offset_seconds);

// ---- facade ----
enum class Level { Error = 1, Warn, Info, Debug, Trace };
const char* level_name(Level level);  // "ERROR", "WARN", ...

// Installs the log file (init_log_file) and the facade: filter from
// QUILLMORNE_LOG (default "info"; a bare level name "error", "warn", "info",
// "debug", "trace" or "off", any case; anything else means info), colour
// style from QUILLMORNE_LOG_STYLE ("always", "never", else auto). Records
// before this reach no output. Also receives the runtime profile's fallback
// records from then on.
void init_facade(LogSetup setup);
// Tests: install with an explicit filter text (e.g. "warn", "off").
void init_facade_with(std::string_view filter, std::string_view style = "never");
bool facade_installed();
bool enabled(Level level, std::string_view target = "quillmorne");
// Emits a record when the filter lets its level through.
void log(Level level, std::string_view target, std::string_view text);
// The bridged record line: "[LIB] level={} target={} {}" into the file, same
// line to standard error (without the time stamp). No filter applied here.
void format_log_record(Level level, std::string_view target, std::string_view text);

// ---- fatal failures ----
// Installs the panic hook: a panic writes "[PANIC] thread={} at={}" to the
// log (never waiting on a log lock its own thread holds), then calls the
// handler installed before it (which prints the message and aborts). Also
// installs a std::terminate handler that does the same for uncaught
// exceptions (location "<unknown>") before the earlier terminate handler.
void install_panic_hook();
bool panic_hook_installed();
// An unrecoverable internal failure: runs the hook chain, then aborts.
[[noreturn]] void panic(std::string_view message,
                        std::source_location where = std::source_location::current());
// Writes the panic line alone (thread name: the thread's own, else "main" on
// the main thread, else "<unnamed>"); for a caller that stops the process
// itself, e.g. a start-up stop with its own exit status. Writes nothing while
// the hook is not installed.
void log_panic_line(std::source_location where = std::source_location::current());
void log_panic_line_at(std::string_view location);
// "file:line:column".
std::string location_text(const std::source_location& where);

namespace detail {
// Tests: runs fn while the calling thread holds the log lock.
void run_holding_log_lock(const std::function<void()>& fn);
}  // namespace detail

}  // namespace quillmorne::logging
