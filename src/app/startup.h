#pragma once
// What the start-up does itself: the start instant, the login-launch flag, the
// phase lines, the web-view arguments variable, the clean-up of old log
// files, and the start-up stop (exit status 101).

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>

#include "platform/clock.h"
#include "util/json.h"

namespace quillmorne::storage {
class Storage;
}

namespace quillmorne::app {

inline constexpr int kStartupStopStatus = 101;

// The start-up's timing, one per run: the start instant (the origin of
// sinceProcessMs), the login-launch flag and the "window" phase that is
// written once. Threads: any; the flags are atomics, the instant never changes.
class StartupPhases {
  public:
    StartupPhases(std::shared_ptr<platform::Clock> clock, std::uint64_t start_ns);

    std::uint64_t start_ns() const { return start_ns_; }

    // True after a launch as a login item or with "--minimized"; written once
    // by the set-up step, read without a lock by the phase lines.
    void set_login_launch(bool login) { login_.store(login); }
    bool login_launch() const { return login_.load(); }

    // "[startup] phase={} sinceProcessMs={} sinceBootMs={} login={}" at info
    // with target quillmorne::startup. Returns at once (before reading the
    // uptime) when info is filtered out.
    void log(std::string_view phase) const;
    // The "window" line, the first time only.
    void log_window_once();
    bool window_logged() const { return window_logged_.load(); }

  private:
    std::shared_ptr<platform::Clock> clock_;
    std::uint64_t start_ns_;
    std::atomic<bool> login_{false};
    std::atomic<bool> window_logged_{false};
};

// The phase line's values, as texts.
// Whole milliseconds from the start instant to now; "0" without a start instant.
std::string since_process_ms_text(std::optional<std::uint64_t> start_ns, std::uint64_t now_ns);
// Uptime x 1000 truncated and saturated to u64; "?" for NaN, infinite or
// negative (negative zero counts as 0).
std::string since_boot_ms_text(double uptime_seconds);
std::string phase_line_text(std::string_view phase, std::string_view since_process,
                            std::string_view since_boot, bool login);

// The extra browser arguments variable: kept when set and valid UTF-8 (empty
// counts as set), else set to the default. Answers (source, length in bytes).
inline constexpr std::string_view kWebviewArgsVariable = "WEBVIEW2_ADDITIONAL_BROWSER_ARGUMENTS";
inline constexpr std::string_view kDefaultWebviewArgs =
    "--disable-backgrounding-occluded-windows --disable-renderer-backgrounding "
    "--disable-background-timer-throttling";
struct WebviewArgs {
    std::string_view source;  // "inherited" or "app-default"
    std::size_t length = 0;
};
WebviewArgs prepare_webview_args_variable();

// Retention from the stored logRetentionDays: a JSON integer in the i64 range
// as it is, anything else 30. Zero or below turns the clean-up off.
std::int64_t log_retention_days(const util::Json& value);
// Deletes regular files (symbolic links judged by their target) other than
// "quillmorne.log" whose modification time lies before now - retention days.
// Folders are never deleted; unreadable entries and failed deletions are
// skipped. Answers the number of files deleted.
std::size_t cleanup_log_folder(const std::filesystem::path& logs_dir, std::int64_t retention_days,
                               std::int64_t now_unix_seconds);
// Reads the setting, cleans the logs folder of the data directory by the
// clock's wall time, and writes "Log cleanup: deleted {} expired files" when
// it deleted any.
void cleanup_old_logs(const storage::Storage& storage, platform::Clock& clock);

// Creates the folder and every missing parent (0700 each), and narrows the
// folder itself to 0700 when it is ours and open to others (an older version
// or the earlier identity may have left it so). Failures are left to the
// caller that opens files inside.
void ensure_private_folder(const std::filesystem::path& folder);

// A start-up stop: the panic line in the log (once the hook is installed) and
// the message on standard error; then throws StartupStopped, which app_main
// answers with exit status 101 after unwinding what it built. Main thread,
// inside app_main only.
struct StartupStopped {};
[[noreturn]] void startup_stop(const std::string& message,
                               std::source_location where = std::source_location::current());

}  // namespace quillmorne::app
