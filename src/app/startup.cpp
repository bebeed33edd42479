#include "app/startup.h"

#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <limits>

#include "environment/environment.h"
#include "logging/log.h"
#include "storage/storage.h"
#include "util/text.h"

namespace quillmorne::app {
namespace {

constexpr std::int64_t kDefaultRetentionDays = 30;
constexpr std::int64_t kSecondsPerDay = 86'400;

// Field 22 of /proc/<pid>/stat; the fields after the command name, which is
// in parentheses and may hold any byte, start with field 3.
constexpr int kStartTimeField = 22;

}  // namespace

std::optional<std::uint64_t> stat_start_ticks(std::string_view line) {
    const auto close = line.rfind(')');
    if (close == std::string_view::npos) return std::nullopt;
    std::string_view rest = line.substr(close + 1);
    int field = 2;
    while (!rest.empty()) {
        const auto begin = rest.find_first_not_of(' ');
        if (begin == std::string_view::npos) break;
        rest.remove_prefix(begin);
        const auto end = std::min(rest.find(' '), rest.size());
        if (++field == kStartTimeField) {
            std::uint64_t ticks = 0;
            const auto token = rest.substr(0, end);
            const auto [ptr, ec] =
                std::from_chars(token.data(), token.data() + token.size(), ticks);
            if (ec != std::errc() || ptr != token.data() + token.size()) return std::nullopt;
            return ticks;
        }
        rest.remove_prefix(end);
    }
    return std::nullopt;
}

std::optional<std::uint64_t> process_age_ns() {
    std::ifstream in("/proc/self/stat");
    std::string line;
    if (!std::getline(in, line)) return std::nullopt;
    const auto ticks = stat_start_ticks(line);
    const long per_second = ::sysconf(_SC_CLK_TCK);
    timespec now{};
    if (!ticks || per_second <= 0 || ::clock_gettime(CLOCK_BOOTTIME, &now) != 0)
        return std::nullopt;
    const auto started_ns =
        static_cast<unsigned __int128>(*ticks) * 1'000'000'000u / static_cast<unsigned>(per_second);
    const auto now_ns = static_cast<unsigned __int128>(now.tv_sec) * 1'000'000'000u +
                        static_cast<unsigned>(now.tv_nsec);
    if (now_ns < started_ns) return 0;
    return static_cast<std::uint64_t>(now_ns - started_ns);
}

std::uint64_t start_instant_from_age(std::uint64_t now_ns, std::optional<std::uint64_t> age_ns) {
    if (!age_ns) return now_ns;
    return now_ns - std::min(now_ns, *age_ns);
}

StartupPhases::StartupPhases(std::shared_ptr<platform::Clock> clock, std::uint64_t start_ns)
    : clock_(std::move(clock)), start_ns_(start_ns) {}

std::shared_ptr<StartupPhases> StartupPhases::from_process_start(
    std::shared_ptr<platform::Clock> clock) {
    const auto now = clock->uptime_raw_ns();
    return std::make_shared<StartupPhases>(std::move(clock),
                                           start_instant_from_age(now, process_age_ns()));
}

void StartupPhases::log(std::string_view phase) const {
    constexpr std::string_view kTarget = "quillmorne::startup";
    if (!logging::enabled(logging::Level::Info, kTarget)) return;
    const auto since_process = since_process_ms_text(start_ns_, clock_->uptime_raw_ns());
    const auto since_boot = since_boot_ms_text(clock_->system_uptime_seconds());
    logging::log(logging::Level::Info, kTarget,
                 phase_line_text(phase, since_process, since_boot, login_launch()));
}

void StartupPhases::log_window_once() {
    if (window_logged_.exchange(true)) return;
    log("window");
}

std::string since_process_ms_text(std::optional<std::uint64_t> start_ns, std::uint64_t now_ns) {
    if (!start_ns || now_ns < *start_ns) return "0";
    return std::to_string((now_ns - *start_ns) / 1'000'000);
}

std::string since_boot_ms_text(double uptime_seconds) {
    if (std::isnan(uptime_seconds) || std::isinf(uptime_seconds) || uptime_seconds < 0) return "?";
    const double ms = std::trunc(uptime_seconds * 1000.0);
    // 2^64 is exactly representable; everything at or above it saturates.
    if (ms >= 18446744073709551616.0)
        return std::to_string(std::numeric_limits<std::uint64_t>::max());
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
    if (retention_days <= 0) return 0;
    std::int64_t span = 0, cutoff = 0;
    // A retention whose cut-off falls before any representable time deletes nothing.
    if (__builtin_mul_overflow(retention_days, kSecondsPerDay, &span) ||
        __builtin_sub_overflow(now_unix_seconds, span, &cutoff))
        return 0;

    std::error_code ec;
    std::filesystem::directory_iterator it(logs_dir, ec);
    if (ec) return 0;
    std::size_t deleted = 0;
    for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        const auto& path = it->path();
        if (path.filename() == "quillmorne.log") continue;
        struct stat st {};
        if (::stat(path.c_str(), &st) != 0) continue;  // follows symbolic links
        if (!S_ISREG(st.st_mode)) continue;
        const std::int64_t modified = st.st_mtim.tv_sec < 0 ? 0 : st.st_mtim.tv_sec;
        if (modified < cutoff && ::unlink(path.c_str()) == 0) ++deleted;
    }
    return deleted;
}

void cleanup_old_logs(const storage::Storage& storage, platform::Clock& clock) {
    const auto retention =
        log_retention_days(storage.get("logRetentionDays", util::Json(kDefaultRetentionDays)));
    if (retention <= 0) return;
    const auto now_s = clock.unix_ms() / 1000;
    const auto deleted = cleanup_log_folder(environment::data_dir() / "logs", retention, now_s);
    if (deleted > 0)
        logging::log(logging::Level::Info, "quillmorne",
                     "Log cleanup: deleted " + std::to_string(deleted) + " expired files");
}

void ensure_private_folder(const std::filesystem::path& folder) {
    std::filesystem::path built;
    for (const auto& part : folder) {
        built /= part;
        if (part.empty() || part == "/") continue;
        if (::mkdir(built.c_str(), 0700) != 0 && errno != EEXIST) return;
    }
    struct stat st {};
    if (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid())
        return;
    if ((st.st_mode & 077) != 0) ::chmod(folder.c_str(), 0700);
}

void startup_stop(const std::string& message, std::source_location where) {
    logging::log_panic_line(where);
    std::fputs((message + "\n").c_str(), stderr);
    std::fflush(nullptr);
    throw StartupStopped{};
}

}  // namespace quillmorne::app
