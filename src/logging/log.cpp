#include "logging/log.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <exception>
#include <mutex>
#include <string>
#include <utility>

#include "environment/environment.h"
#include "platform/ports.h"
#include "util/text.h"
#include "util/thread_name.h"

namespace quillmorne::logging {
namespace {

constexpr const char* kFileName = "quillmorne.log";

// The open log file and the folder it lives in. The folder's descriptor also
// carries the advisory lock that other processes of the app take.
struct Slot {
    std::string home_key;  // HOME the paths below were built from ("" = not cached)
    std::string dir_path;
    std::string file_path;
    int dir_fd = -1;
    dev_t dir_dev = 0;
    ino_t dir_ino = 0;
    int file_fd = -1;
    dev_t file_dev = 0;
    ino_t file_ino = 0;
    std::string line;                        // reused buffer
    std::int64_t offset_second = INT64_MIN;  // system-clock path: cached local offset
    std::int64_t offset_value = 0;
};

std::mutex g_mutex;
Slot g_slot;
// Set while this thread holds g_mutex, so that a panic raised inside the
// writer writes its line without waiting on itself.
thread_local bool t_holds_lock = false;

void close_fd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

// Like mkdir -p, but every folder it creates is private to the user.
bool make_private_dirs(const std::string& path) {
    if (path.empty()) return false;
    if (::mkdir(path.c_str(), 0700) == 0 || errno == EEXIST) return true;
    if (errno != ENOENT) return false;
    std::size_t end = path.find_last_not_of('/');
    if (end == std::string::npos) return false;
    std::size_t slash = path.find_last_of('/', end);
    if (slash == std::string::npos) return false;
    std::string parent = slash == 0 ? std::string("/") : path.substr(0, slash);
    if (!make_private_dirs(parent)) return false;
    return ::mkdir(path.c_str(), 0700) == 0 || errno == EEXIST;
}

void write_all(int fd, const char* data, std::size_t size) {
    // One call per line in practice; the loop only matters on a short write.
    while (size > 0) {
        ssize_t n = ::write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            return;
        }
        data += n;
        size -= static_cast<std::size_t>(n);
    }
}

int open_file(const std::string& path) {
    return ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
}

// Opens (creating when needed) the folder and the current file into the slot.
void open_log_file(Slot& s) {
    close_fd(s.file_fd);
    int fd = open_file(s.file_path);
    if (fd < 0 && errno == ENOENT && make_private_dirs(s.dir_path)) fd = open_file(s.file_path);
    if (fd < 0) return;
    struct stat st;
    if (::fstat(fd, &st) != 0) {
        ::close(fd);
        return;
    }
    s.file_fd = fd;
    s.file_dev = st.st_dev;
    s.file_ino = st.st_ino;
}

// The logs folder for this line. The path depends only on HOME (when set) and
// the immutable profile, so it is rebuilt only when HOME changes.
void refresh_paths(Slot& s) {
    const char* home = std::getenv("HOME");
    const bool cacheable = home != nullptr && *home != '\0';
    if (cacheable && !s.dir_path.empty() && s.home_key == home) return;
    std::string dir = logs_dir().native();
    s.home_key = cacheable ? home : "";
    if (dir == s.dir_path) return;
    close_fd(s.dir_fd);
    close_fd(s.file_fd);
    s.dir_path = std::move(dir);
    s.file_path = s.dir_path + "/" + kFileName;
}

// (Re)opens the folder descriptor, creating the folder when missing.
void open_dir(Slot& s) {
    close_fd(s.dir_fd);
    make_private_dirs(s.dir_path);
    int fd = ::open(s.dir_path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    struct stat st;
    if (::fstat(fd, &st) != 0) {
        ::close(fd);
        return;
    }
    s.dir_fd = fd;
    s.dir_dev = st.st_dev;
    s.dir_ino = st.st_ino;
}

// Whether the folder at the path is no longer the one whose descriptor we hold
// (removed, moved away, replaced).
bool folder_changed(const Slot& s) {
    if (s.dir_fd < 0) return true;
    struct stat st;
    if (::stat(s.dir_path.c_str(), &st) != 0) return true;
    return st.st_dev != s.dir_dev || st.st_ino != s.dir_ino;
}

// flock on the folder: held across size test, rotation and write, so a second
// launch writing during its start-up never rotates twice or splits a line.
class FolderLock {
  public:
    explicit FolderLock(int fd) : fd_(fd) {
        if (fd_ < 0) return;
        while (::flock(fd_, LOCK_EX) != 0) {
            if (errno != EINTR) {
                fd_ = -1;
                return;
            }
        }
    }
    ~FolderLock() {
        if (fd_ >= 0) ::flock(fd_, LOCK_UN);
    }
    FolderLock(const FolderLock&) = delete;
    FolderLock& operator=(const FolderLock&) = delete;

  private:
    int fd_;
};

void rotate(Slot& s) {
    close_fd(s.file_fd);
    const std::string base = s.dir_path + "/quillmorne.";
    // Failures are ignored: a backup that does not exist yet is simply not moved.
    ::rename((base + "2.log").c_str(), (base + "3.log").c_str());
    ::rename((base + "1.log").c_str(), (base + "2.log").c_str());
    ::rename((base + "log").c_str(), (base + "1.log").c_str());
    open_log_file(s);
}

std::int64_t floor_div(std::int64_t a, std::int64_t b) {
    std::int64_t q = a / b;
    if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
    return q;
}

// Wall clock in ms and the local offset at that instant.
std::pair<std::int64_t, std::int64_t> local_now(Slot* cache) {
    if (platform::ports_installed()) {
        auto& ports = platform::ports();
        if (ports.clock) {
            std::int64_t ms = ports.clock->unix_ms();
            return {ms, ports.clock->local_utc_offset_seconds(floor_div(ms, 1000))};
        }
    }
    using namespace std::chrono;
    std::int64_t ms = duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
    std::int64_t sec = floor_div(ms, 1000);
    if (cache != nullptr && cache->offset_second == sec) return {ms, cache->offset_value};
    std::time_t t = static_cast<std::time_t>(sec);
    std::tm tm{};
    std::int64_t offset = 0;
    if (::localtime_r(&t, &tm) != nullptr) offset = tm.tm_gmtoff;
    if (cache != nullptr) {
        cache->offset_second = sec;
        cache->offset_value = offset;
    }
    return {ms, offset};
}

void put_digits(std::string& out, std::int64_t value, int width) {
    char buf[24];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value < 0 ? -value : value);
    (void)ec;
    if (value < 0) out += '-';
    for (int pad = width - static_cast<int>(end - buf); pad > 0; --pad) out += '0';
    out.append(buf, end);
}

void append_timestamp(std::string& out, std::int64_t unix_ms, std::int64_t offset_seconds) {
    // A clock may report anything; saturate instead of overflowing.
    std::int64_t offset_ms = 0;
    std::int64_t local_ms = 0;
    if (__builtin_mul_overflow(offset_seconds, 1000, &offset_ms)) {
        offset_ms = offset_seconds < 0 ? INT64_MIN : INT64_MAX;
    }
    if (__builtin_add_overflow(unix_ms, offset_ms, &local_ms)) {
        local_ms = offset_ms < 0 ? INT64_MIN : INT64_MAX;
    }
    const std::int64_t days = floor_div(local_ms, 86'400'000);
    std::int64_t ms_of_day = local_ms % 86'400'000;
    if (ms_of_day < 0) ms_of_day += 86'400'000;
    // Days since 1970-01-01 to a civil date (proleptic Gregorian calendar).
    const std::int64_t z = days + 719468;
    const std::int64_t era = floor_div(z, 146097);
    const std::int64_t doe = z - era * 146097;
    const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const std::int64_t mp = (5 * doy + 2) / 153;
    const std::int64_t day = doy - (153 * mp + 2) / 5 + 1;
    const std::int64_t month = mp < 10 ? mp + 3 : mp - 9;
    const std::int64_t year = yoe + era * 400 + (month <= 2 ? 1 : 0);
    put_digits(out, year, 4);
    out += '-';
    put_digits(out, month, 2);
    out += '-';
    put_digits(out, day, 2);
    out += ' ';
    put_digits(out, ms_of_day / 3'600'000, 2);
    ms_of_day %= 3'600'000;
    out += ':';
    put_digits(out, ms_of_day / 60'000, 2);
    ms_of_day %= 60'000;
    out += ':';
    put_digits(out, ms_of_day / 1000, 2);
    out += '.';
    put_digits(out, ms_of_day % 1000, 3);
}

void build_line(std::string& line, std::string_view message, Slot* cache) {
    auto [ms, offset] = local_now(cache);
    line.clear();
    line += '[';
    append_timestamp(line, ms, offset);
    line += "] ";
    line += message;
    line += '\n';
}

// Size test, rotation and write of one line, under the folder lock. Returns
// false, writing nothing, when the folder itself changed and may_recheck is
// set: the caller then locks the new folder and comes back.
bool write_under_folder_lock(Slot& s, std::string_view message, bool may_recheck) {
    struct stat st;
    const bool found = ::stat(s.file_path.c_str(), &st) == 0;
    const int stat_errno = errno;
    const bool ours = found && s.file_fd >= 0 && st.st_dev == s.file_dev && st.st_ino == s.file_ino;
    if (!ours && (found || stat_errno == ENOENT) && may_recheck && folder_changed(s)) return false;
    if (found) {
        if (static_cast<std::uint64_t>(st.st_size) >= kRotateBytes) {
            rotate(s);
        } else if (!ours) {
            // Rotated by another process, or replaced: follow the path.
            open_log_file(s);
        }
    } else if (stat_errno == ENOENT) {
        // Deleted or moved away: lines must not go into the void.
        open_log_file(s);
    }
    // Any other status failure: no rotation, the open file keeps the line.
    if (s.file_fd < 0) open_log_file(s);
    if (s.file_fd < 0) return true;  // the line is lost
    build_line(s.line, message, &s);
    write_all(s.file_fd, s.line.data(), s.line.size());
    return true;
}

void append_locked(Slot& s, std::string_view message) {
    refresh_paths(s);
    if (s.dir_fd < 0) open_dir(s);
    for (int attempt = 0; attempt < 2; ++attempt) {
        {
            FolderLock folder_lock(s.dir_fd);
            if (write_under_folder_lock(s, message, attempt == 0)) return;
        }
        open_dir(s);
    }
}

// The calling thread already holds the lock (a panic inside the writer): write
// straight to the open file, or to a freshly opened one, without rotating.
void append_reentrant(std::string_view message) {
    std::string line;
    build_line(line, message, nullptr);
    if (g_slot.file_fd >= 0) {
        write_all(g_slot.file_fd, line.data(), line.size());
        return;
    }
    int fd = open_file(log_file_path().native());
    if (fd < 0) return;
    write_all(fd, line.data(), line.size());
    ::close(fd);
}

// ---- facade state ----
constexpr int kNotInstalled = -1;
constexpr int kOff = 0;
std::atomic<int> g_max_level{kNotInstalled};
std::atomic<int> g_style{0};  // 0 auto, 1 always, 2 never; the bridged line carries no colour

int parse_filter(std::string_view text) {
    const std::string lower = util::ascii_lower(text);
    if (lower == "off") return kOff;
    if (lower == "error") return static_cast<int>(Level::Error);
    if (lower == "warn") return static_cast<int>(Level::Warn);
    if (lower == "info") return static_cast<int>(Level::Info);
    if (lower == "debug") return static_cast<int>(Level::Debug);
    if (lower == "trace") return static_cast<int>(Level::Trace);
    return static_cast<int>(Level::Info);
}

int parse_style(std::string_view text) {
    if (text == "always") return 1;
    if (text == "never") return 2;
    return 0;
}

void environment_record(std::string_view target, std::string_view text) {
    log(Level::Error, target, text);
}

// ---- panic state ----
std::atomic<bool> g_hook_installed{false};
std::atomic<std::terminate_handler> g_previous_terminate{nullptr};
thread_local bool t_panicking = false;

std::string panic_thread_name() {
    std::string name = util::current_thread_name();
    if (!name.empty()) return name;
    if (util::is_main_thread()) return "main";
    return "<unnamed>";
}

void write_stderr(std::string_view text) { write_all(STDERR_FILENO, text.data(), text.size()); }

[[noreturn]] void on_terminate() {
    if (!t_panicking) {
        t_panicking = true;
        log_panic_line_at("<unknown>");
    }
    if (std::terminate_handler previous = g_previous_terminate.load()) previous();
    std::abort();
}

}  // namespace

// ---- log file ----

void append_log_line(std::string_view message) {
    try {
        if (t_holds_lock) {
            append_reentrant(message);
            return;
        }
        std::lock_guard<std::mutex> guard(g_mutex);
        t_holds_lock = true;
        try {
            append_locked(g_slot, message);
        } catch (...) {
            t_holds_lock = false;
            throw;
        }
        t_holds_lock = false;
    } catch (...) {
        // Never fails towards the caller: the line is dropped.
    }
}

std::filesystem::path logs_dir() { return environment::data_dir() / "logs"; }

std::filesystem::path log_file_path() { return logs_dir() / kFileName; }

std::string format_timestamp(std::int64_t unix_ms, std::int64_t utc_offset_seconds) {
    std::string out;
    append_timestamp(out, unix_ms, utc_offset_seconds);
    return out;
}

// ---- facade ----

const char* level_name(Level level) {
    switch (level) {
        case Level::Error:
            return "ERROR";
        case Level::Warn:
            return "WARN";
        case Level::Info:
            return "INFO";
        case Level::Debug:
            return "DEBUG";
        case Level::Trace:
            return "TRACE";
    }
    return "INFO";
}

void init_facade() {
    const char* filter = std::getenv("QUILLMORNE_LOG");
    const char* style = std::getenv("QUILLMORNE_LOG_STYLE");
    init_facade_with(filter != nullptr ? filter : "info", style != nullptr ? style : "");
}

void init_facade_with(std::string_view filter, std::string_view style) {
    g_style.store(parse_style(style));
    g_max_level.store(parse_filter(filter));
    environment::set_error_record_sink(&environment_record);
}

bool facade_installed() { return g_max_level.load() != kNotInstalled; }

bool enabled(Level level, std::string_view /*target*/) {
    return static_cast<int>(level) <= g_max_level.load();
}

void log(Level level, std::string_view target, std::string_view text) {
    if (!enabled(level, target)) return;
    format_log_record(level, target, text);
}

void format_log_record(Level level, std::string_view target, std::string_view text) {
    try {
        std::string line = "[LIB] level=";
        line += level_name(level);
        line += " target=";
        line += target;
        line += ' ';
        line += text;
        append_log_line(line);
        line += '\n';
        write_stderr(line);
    } catch (...) {
    }
}

// ---- fatal failures ----

void install_panic_hook() {
    if (g_hook_installed.exchange(true)) return;
    g_previous_terminate.store(std::set_terminate(&on_terminate));
}

bool panic_hook_installed() { return g_hook_installed.load(); }

std::string location_text(const std::source_location& where) {
    std::string text = where.file_name();
    text += ':';
    text += std::to_string(where.line());
    text += ':';
    text += std::to_string(where.column());
    return text;
}

void log_panic_line(std::source_location where) { log_panic_line_at(location_text(where)); }

void log_panic_line_at(std::string_view location) {
    if (!g_hook_installed.load()) return;
    try {
        std::string line = "[PANIC] thread=" + panic_thread_name() + " at=";
        line += location;
        append_log_line(line);
    } catch (...) {
    }
}

void panic(std::string_view message, std::source_location where) {
    // A panic raised while writing the panic line goes straight to the end.
    if (!t_panicking) {
        t_panicking = true;
        log_panic_line(where);
    }
    // The earlier handler: the message on standard error, then abort.
    try {
        std::string text =
            "thread '" + panic_thread_name() + "' panicked at " + location_text(where) + ":\n";
        text += message;
        text += '\n';
        write_stderr(text);
    } catch (...) {
    }
    std::abort();
}

namespace detail {
void run_holding_log_lock(const std::function<void()>& fn) {
    std::lock_guard<std::mutex> guard(g_mutex);
    t_holds_lock = true;
    fn();
    t_holds_lock = false;
}
}  // namespace detail

}  // namespace quillmorne::logging
