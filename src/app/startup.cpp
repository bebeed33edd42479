/*
 * Measures and logs the phases of the start, and holds the small steps around them: the web-view
 * variable, the log clean-up, the private folder and the fatal stop. A phase line is built from
 * two clock readings turned into text by separate functions, which take plain values and so need
 * no clock. The flags are atomics, so phases may be logged from several threads while the set-up
 * step sets the login flag.
 */
#include "app/startup.h"

#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>

#include "environment/environment.h"
#include "logging/log.h"
#include "storage/storage.h"
#include "util/os.h"
#include "util/text.h"

namespace quillmorne::app {
namespace {

constexpr std::int64_t kDefaultRetentionDays = 30;

}  // namespace

StartupPhases::StartupPhases(std::shared_ptr<platform::Clock> clock, std::uint64_t start_ns)
    : clock_(std::move(clock)), start_ns_(start_ns) {}

void StartupPhases::log(std::string_view phase) const {
    constexpr std::string_view kTarget = "quillmorne::startup";
    if (!logging::enabled(logging::Level::Info, kTarget)) return;
    const auto since_process = since_process_ms_text(start_ns_, clock_->uptime_raw_ns());
    const auto since_boot = since_boot_ms_text(clock_->system_uptime_seconds());
    logging::log(logging::Level::Info, kTarget,
                 phase_line_text(phase, since_process, since_boot, login_launch()));
}

void StartupPhases::log_window_once() {
    // The exchange returns the old value, so of several threads arriving together just one sees
    // false and writes the line.
    if (window_logged_.exchange(true)) return;
    log("window");
}

std::string since_process_ms_text(std::optional<std::uint64_t> start_ns, std::uint64_t now_ns) {
    // The subtraction is unsigned: a clock reading before the start instant would wrap to a huge
    // number, so it gives "0". A difference of 7,900,000 ns gives "7", as the division drops the
    // rest.
    if (!start_ns || now_ns < *start_ns) return "0";
    return std::to_string((now_ns - *start_ns) / 1'000'000);
}

std::string since_boot_ms_text(double uptime_seconds) {
    // NaN fails every comparison, so the test for negative values would let it through; it needs
    // its own check.
    if (std::isnan(uptime_seconds) || std::isinf(uptime_seconds) || uptime_seconds < 0) return "?";
    const double ms = std::trunc(uptime_seconds * 1000.0);
    // 2^64 is exactly representable; everything at or above it saturates.
    if (ms >= 18446744073709551616.0)
        return std::to_string(std::numeric_limits<std::uint64_t>::max());
    // Converting a double of 2^64 or more to this type is undefined, so the saturation has to come
    // first. An uptime of 12.3456 s gives "12345".
    return std::to_string(static_cast<std::uint64_t>(ms));
}

std::string phase_line_text(std::string_view phase, std::string_view since_process,
                            std::string_view since_boot, bool login) {
    std::string line = "[startup] phase=";
    line += phase;
    line += " sinceProcessMs=";
    line += since_process;
    line += " sinceBootMs=";
    line += since_boot;
    line += login ? " login=true" : " login=false";
    return line;
}

WebviewArgs prepare_webview_args_variable() {
    const std::string name(kWebviewArgsVariable);
    // A value that is set but not valid UTF-8 falls through to the default, which is why setenv is
    // told to overwrite.
    if (const char* value = std::getenv(name.c_str()); value && util::is_valid_utf8(value)) {
        return {"inherited", std::string_view(value).size()};
    }
    ::setenv(name.c_str(), std::string(kDefaultWebviewArgs).c_str(), 1);
    return {"app-default", kDefaultWebviewArgs.size()};
}

std::int64_t log_retention_days(const util::Json& value) {
    return util::as_int64(value).value_or(kDefaultRetentionDays);
}

std::size_t cleanup_log_folder(const std::filesystem::path& logs_dir, std::int64_t retention_days,
                               std::int64_t now_unix_seconds) {
    return logging::delete_expired_logs(logs_dir, retention_days, now_unix_seconds);
}

void cleanup_old_logs(const storage::Storage& storage, platform::Clock& clock) {
    const auto retention =
        log_retention_days(storage.get("logRetentionDays", util::Json(kDefaultRetentionDays)));
    // Must come before the clean-up: with 0 days the limit would be the present moment, and older
    // log files would all go.
    if (retention <= 0) return;
    // The clean-up counts in whole seconds, the clock in milliseconds.
    const auto now_s = clock.unix_ms() / 1000;
    const auto deleted = cleanup_log_folder(environment::data_dir() / "logs", retention, now_s);
    if (deleted > 0)
        logging::log(logging::Level::Info, "quillmorne",
                     "Log cleanup: deleted " + std::to_string(deleted) + " expired files");
}

void ensure_private_folder(const std::filesystem::path& folder) {
    // A folder that cannot be made private is left as it is: the store's own
    // open then says what is wrong with it.
    (void)util::open_private_dir(folder, util::DirCreate::WithParents);
}

void startup_stop(const std::string& message, std::source_location where) {
    logging::log_panic_line(where);
    std::fputs((message + "\n").c_str(), stderr);
    // A null argument flushes all open output streams, so the message is out before the unwinding
    // starts.
    std::fflush(nullptr);
    throw StartupStopped{};
}

}  // namespace quillmorne::app
