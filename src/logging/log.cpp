#include "logging/log.h"

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "environment/environment.h"
#include "platform/clock.h"
#include "runtime/owned_thread.h"
#include "util/os.h"
#include "util/text.h"
#include "util/thread_annotations.h"
#include "util/thread_name.h"

namespace quillmorne::logging {
namespace {

constexpr const char* kFileName = "quillmorne.log";
// The backups, newest first: the rotation moves each one place down.
constexpr const char* kBackupNames[] = {"quillmorne.1.log", "quillmorne.2.log", "quillmorne.3.log"};

// The process's log file. The folder's descriptor carries the advisory lock
// that every process of the app takes around the checks, the rotation and the
// write of one line; all file work is relative to it, so a folder that is
// moved or replaced by a link is never written through.
//
// Another process's rotation, a deleted or moved file and a moved or removed
// folder are learnt from an inotify watch on the folder, read under the lock
// (a rename by another process is queued before its lock is released). Where
// no watch can be had, the file and the folder are looked up on each line.
//
// The size the rotation rule compares is known without asking the file as
// long as this process is its only writer: the size at our open plus what we
// wrote since. Another process of the app opens the file under the lock
// before it writes, so an open of the file by anyone else (an IN_OPEN of its
// name in the watch, our own being read off right after we open) or a writer
// of the app already present at our open (its shared flock on the file) makes
// us read the size at each line of that file. A size that reaches the threshold is read
// from the file before rotating, so a file shrunk by hand rotates on time.
enum class Change { None, File, Folder };  // ordered: the larger one wins

struct Slot {
    // Set by init_log_file; until then the folder follows the data directory
    // of the environment at each line, and time stamps the system clock.
    bool fixed = false;
    std::shared_ptr<platform::Clock> clock;
    std::string home_key;  // environment mode: HOME the path was built from
    std::string dir_path;

    util::UniqueFd dir;
    dev_t dir_dev = 0;
    ino_t dir_ino = 0;
    util::UniqueFd watch;  // inotify on the folder; invalid: look up each line
    util::UniqueFd file;
    dev_t file_dev = 0;
    ino_t file_ino = 0;
    std::int64_t size = -1;         // of the file after our last write; -1: read it
    bool shared = false;            // another process may write the file: read its size
    Change pending = Change::None;  // seen while opening the file, for the next line

    // The folder lock, kept between the lines of a burst once the folder is
    // fixed (the lock keeper lets it go); held_since and last_line (when the
    // last line came) on the steady clock.
    bool lock_held = false;
    bool keep_lock = false;
    std::chrono::steady_clock::time_point held_since;
    std::chrono::steady_clock::time_point last_line;
    std::chrono::steady_clock::time_point keep_lock_after;  // before: one line a lock
    int quick_lines = 0;      // lines in a row that came within kQuickLine of the one before
    int unwatched_lines = 0;  // lines written since the watch was last read

    std::string line;                        // reused buffer
    std::int64_t offset_second = INT64_MIN;  // system-clock path: cached local offset
    std::int64_t offset_value = 0;
    // The time stamp up to its milliseconds ("2025-03-07 09:04:05."), for the
    // local second stamp_second: lines of the same second only add the rest.
    std::int64_t stamp_second = INT64_MIN;
    std::string stamp_head;
};

// Serialises the lines of this process. It spans the wait for the folder
// lock, which serialises them with the other processes of the app: a line
// waits for its turn either way.
util::Mutex g_mutex;
Slot g_slot QM_GUARDED_BY(g_mutex);
// Wakes the lock keeper when a line takes the folder lock; made with the
// keeper and ended with it (a forked child copies it with the keeper waiting
// on it, and could never destroy it).
std::condition_variable_any* g_lock_taken = nullptr;
// Set while this thread holds g_mutex, so that a panic raised inside the
// writer writes its line without waiting on itself.
thread_local bool t_holds_lock = false;

void let_go_folder_lock(Slot& s);

void close_folder(Slot& s) {
    let_go_folder_lock(s);
    s.file.reset();
    s.size = -1;
    s.pending = Change::None;
    s.watch.reset();
    s.dir.reset();
}

// The log folder for this line in environment mode: rebuilt only when HOME
// changes (the rest of the path comes from the immutable profile).
void refresh_paths(Slot& s) {
    if (s.fixed) return;
    const char* home = std::getenv("HOME");
    const bool cacheable = home != nullptr && *home != '\0';
    if (cacheable && !s.dir_path.empty() && s.home_key == home) return;
    std::string dir = (environment::data_dir() / "logs").native();
    s.home_key = cacheable ? home : "";
    if (dir == s.dir_path) return;
    close_folder(s);
    s.dir_path = std::move(dir);
}

// Opens the folder (creating it and its parents 0700 when missing) and puts a
// watch on exactly the folder opened.
bool open_folder(Slot& s) {
    close_folder(s);
    auto dir = util::open_private_dir(s.dir_path, util::DirCreate::WithParents);
    if (!dir) return false;
    struct stat st;
    if (::fstat(dir->get(), &st) != 0) return false;
    s.dir = std::move(*dir);
    s.dir_dev = st.st_dev;
    s.dir_ino = st.st_ino;
    util::UniqueFd watch(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
    if (watch) {
        // Through the descriptor, not the path, which may already name another folder.
        const std::string self = "/proc/self/fd/" + std::to_string(s.dir.get());
        constexpr std::uint32_t kMask = IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE | IN_DELETE_SELF |
                                        IN_MOVE_SELF | IN_OPEN | IN_ONLYDIR;
        if (::inotify_add_watch(watch.get(), self.c_str(), kMask) >= 0) s.watch = std::move(watch);
    }
    return true;
}

struct Events {
    Change change = Change::None;
    bool opened = false;  // the file was opened by name
};

// What changed since the last read, from the queued events.
Events read_events(Slot& s) {
    Events events;
    alignas(struct inotify_event) char buf[4096];
    for (;;) {
        const ssize_t n = ::read(s.watch.get(), buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;  // EAGAIN: nothing (more) queued
        for (ssize_t at = 0; at < n;) {
            const auto* ev = reinterpret_cast<const struct inotify_event*>(buf + at);
            at += static_cast<ssize_t>(sizeof(struct inotify_event) + ev->len);
            if (ev->mask &
                (IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED | IN_Q_OVERFLOW | IN_UNMOUNT)) {
                events.change = Change::Folder;
            } else if (ev->len > 0 && std::strcmp(ev->name, kFileName) == 0) {
                if (ev->mask & IN_OPEN) {
                    events.opened = true;
                } else if (events.change == Change::None) {
                    events.change = Change::File;
                }
            }
        }
    }
    return events;
}

// Every writer of the app holds a shared flock on the file it has open (the
// file's, not the folder's), so a writer already there is seen at our open:
// the exclusive one cannot be had. Ours is then shared like theirs.
bool sole_writer(int fd) {
    const bool alone = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
    (void)::flock(fd, LOCK_SH | LOCK_NB);
    return alone;
}

// Opens (creating) the current file inside the folder; never through a link,
// never anything but a regular file. False when the folder itself is gone (a
// removed folder reports no event while its descriptor is open). A change the
// watch reports meanwhile is kept in pending for the next check.
bool open_file(Slot& s) {
    s.file.reset();
    s.size = -1;
    util::UniqueFd fd(::openat(s.dir.get(), kFileName,
                               O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC,
                               0600));
    if (!fd) return errno != ENOENT;
    struct stat st;
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return true;
    s.file = std::move(fd);
    s.file_dev = st.st_dev;
    s.file_ino = st.st_ino;
    s.size = st.st_size;
    s.shared = !s.watch || !sole_writer(s.file.get());
    if (s.watch) {
        // Our own open is queued: read it off now, under the lock, so that an
        // open seen later is always another's.
        const Events events = read_events(s);
        if (events.change != Change::None) {
            s.pending = std::max(s.pending, events.change);
            s.shared = true;
        }
    }
    return true;
}

// The same without a watch: look the file up by its path, and the folder
// when the file is not ours.
Change look_up(Slot& s) {
    struct stat st;
    const std::string file_path = s.dir_path + "/" + kFileName;
    if (s.file && ::lstat(file_path.c_str(), &st) == 0 && st.st_dev == s.file_dev &&
        st.st_ino == s.file_ino)
        return Change::None;
    if (::stat(s.dir_path.c_str(), &st) != 0 || st.st_dev != s.dir_dev || st.st_ino != s.dir_ino)
        return Change::Folder;
    return Change::File;
}

// flock on the folder: held across the checks, the rotation and the write, so
// that a second launch writing during its start-up never rotates twice, never
// splits a line and never writes into a backup.
//
// Taking and letting go of it costs two system calls a line, as much as the
// write, and reading the watch a third. A line on its own (the app's lines
// come a few a second) pays them and wakes nobody. Once the folder is fixed,
// the lock is kept through a burst, from its kBurstLines-th line on (lines in
// a row each within kQuickLine of the one before): the lock keeper (a thread
// of this file, woken once when a burst starts keeping the lock) lets it go
// once no line came for kLockLinger, and after kLockLongestHold in any case,
// so another process of the app waits at most that long. Lines that come less
// often never keep it: the keeper would be woken for every few of them.
//
// While the lock is held without a break, no other process of the app can
// open, rotate or move the file (each does so under the lock only). The
// lines of a kept burst therefore read the watch only every kWatchEvery
// lines, for what is done to the folder by hand (a file deleted or moved
// away). A line that takes the lock, and one that comes later than
// kQuickLine after the one before, reads it before it writes.
constexpr auto kQuickLine = std::chrono::microseconds(50);
constexpr int kBurstLines = 16;
constexpr int kWatchEvery = 64;
constexpr auto kLockLinger = std::chrono::milliseconds(2);
constexpr auto kLockLongestHold = std::chrono::milliseconds(20);
// After the longest hold, the lines of this long take and let go of the lock
// each, so that a process of the app that waits for it finds it free.
constexpr auto kLockPause = std::chrono::microseconds(500);

// Another process of the app lets the lock go within kLockLongestHold. One
// that keeps it far longer is stopped (a debugger, SIGSTOP) or stuck: the line
// is then written without the lock rather than held up until it goes on.
constexpr auto kLockPatience = std::chrono::seconds(1);
constexpr auto kLockRetry = std::chrono::microseconds(50);

void take_folder_lock(Slot& s) {
    if (s.lock_held) return;
    std::optional<std::chrono::steady_clock::time_point> give_up;
    while (::flock(s.dir.get(), LOCK_EX | LOCK_NB) != 0) {
        if (errno == EINTR) continue;
        // Unlockable (never seen on a local folder): write without it.
        if (errno != EWOULDBLOCK) return;
        const auto now = std::chrono::steady_clock::now();
        if (!give_up) {
            give_up = now + kLockPatience;
        } else if (now >= *give_up) {
            return;
        }
        std::this_thread::sleep_for(kLockRetry);
    }
    s.lock_held = true;
    s.held_since = std::chrono::steady_clock::now();
}

void let_go_folder_lock(Slot& s) {
    if (!s.lock_held) return;
    s.lock_held = false;
    if (s.dir) ::flock(s.dir.get(), LOCK_UN);
}

void rotate(Slot& s) {
    s.file.reset();
    const int dir = s.dir.get();
    // Failures are ignored: a backup that does not exist yet is simply not moved.
    ::renameat(dir, kBackupNames[1], dir, kBackupNames[2]);
    ::renameat(dir, kBackupNames[0], dir, kBackupNames[1]);
    ::renameat(dir, kFileName, dir, kBackupNames[0]);
    (void)open_file(s);
}

std::int64_t floor_div(std::int64_t a, std::int64_t b) {
    std::int64_t q = a / b;
    if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
    return q;
}

// Wall clock in ms and the local offset at that instant.
std::pair<std::int64_t, std::int64_t> local_now(Slot& s, bool use_cache) {
    if (s.clock) {
        const std::int64_t ms = s.clock->unix_ms();
        return {ms, s.clock->local_utc_offset_seconds(floor_div(ms, 1000))};
    }
    using namespace std::chrono;
    std::int64_t ms = duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
    std::int64_t sec = floor_div(ms, 1000);
    if (use_cache && s.offset_second == sec) return {ms, s.offset_value};
    std::time_t t = static_cast<std::time_t>(sec);
    std::tm tm{};
    std::int64_t offset = 0;
    if (::localtime_r(&t, &tm) != nullptr) offset = tm.tm_gmtoff;
    if (use_cache) {
        s.offset_second = sec;
        s.offset_value = offset;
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

// A clock may report anything; saturate instead of overflowing.
std::int64_t local_ms_of(std::int64_t unix_ms, std::int64_t offset_seconds) {
    std::int64_t offset_ms = 0;
    std::int64_t local_ms = 0;
    if (__builtin_mul_overflow(offset_seconds, 1000, &offset_ms)) {
        offset_ms = offset_seconds < 0 ? INT64_MIN : INT64_MAX;
    }
    if (__builtin_add_overflow(unix_ms, offset_ms, &local_ms)) {
        local_ms = offset_ms < 0 ? INT64_MIN : INT64_MAX;
    }
    return local_ms;
}

void append_local_time(std::string& out, std::int64_t local_ms) {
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

void append_timestamp(std::string& out, std::int64_t unix_ms, std::int64_t offset_seconds) {
    append_local_time(out, local_ms_of(unix_ms, offset_seconds));
}

void build_line(std::string& line, std::string_view message, Slot& s, bool use_cache) {
    auto [ms, offset] = local_now(s, use_cache);
    const std::int64_t local_ms = local_ms_of(ms, offset);
    line.clear();
    line += '[';
    if (use_cache) {
        // Only the milliseconds change within a second: the rest is formatted once.
        const std::int64_t second = floor_div(local_ms, 1000);
        if (second != s.stamp_second) {
            s.stamp_head.clear();
            append_local_time(s.stamp_head, local_ms);
            s.stamp_head.resize(s.stamp_head.size() - 3);
            s.stamp_second = second;
        }
        line += s.stamp_head;
        std::int64_t ms_of_second = local_ms % 1000;  // second * 1000 may not fit
        if (ms_of_second < 0) ms_of_second += 1000;
        put_digits(line, ms_of_second, 3);
    } else {
        append_local_time(line, local_ms);
    }
    line += "] ";
    line += message;
    line += '\n';
}

// Checks, rotation and write of one line, under the folder lock. Returns false,
// writing nothing, when the folder itself changed: the caller then opens the
// folder at the path again and comes back.
bool write_under_folder_lock(Slot& s, std::string_view message, bool read_watch) {
    Change change = std::exchange(s.pending, Change::None);
    if (!read_watch && s.unwatched_lines < kWatchEvery) {
        ++s.unwatched_lines;
    } else if (s.watch) {
        const Events events = read_events(s);
        change = std::max(change, events.change);
        if (events.opened) s.shared = true;
        s.unwatched_lines = 0;
    } else {
        change = std::max(change, look_up(s));
        s.unwatched_lines = 0;
    }
    if (change == Change::Folder) return false;
    // Rotated by another process, deleted, moved or replaced: follow the path.
    if ((change == Change::File || !s.file) && !open_file(s)) return false;
    if (!s.file) return true;  // the line is lost
    // The file is the one at the path: its end is the size the rule compares.
    const bool counted = !s.shared && s.size >= 0;
    std::int64_t size = counted ? s.size : ::lseek(s.file.get(), 0, SEEK_END);
    // A counted size is confirmed before the file is moved away.
    if (counted && static_cast<std::uint64_t>(size) >= kRotateBytes)
        size = ::lseek(s.file.get(), 0, SEEK_END);
    if (size >= 0 && static_cast<std::uint64_t>(size) >= kRotateBytes) {
        rotate(s);
        if (!s.file) return true;
        size = s.size;
    }
    build_line(s.line, message, s, true);
    const bool written = util::write_all(s.file.get(), s.line);
    s.size = written && size >= 0 ? size + static_cast<std::int64_t>(s.line.size()) : -1;
    return true;
}

// Answers true when the lock keeper should look at the lock (it was taken
// for this line and is kept).
bool append_locked(Slot& s, std::string_view message) {
    refresh_paths(s);
    const auto now = std::chrono::steady_clock::now();
    const bool quick = now - s.last_line < kQuickLine;
    s.last_line = now;
    s.quick_lines = quick ? std::min(s.quick_lines + 1, kBurstLines) : 0;
    for (int attempt = 0; attempt < 2; ++attempt) {
        if (!s.dir && !open_folder(s)) return false;  // no folder: the line is lost
        const bool was_held = s.lock_held;
        take_folder_lock(s);
        // Held since the watch was last read, and this line part of the burst
        // that keeps it: nobody of the app can have changed the file.
        const bool read_watch = !was_held || !quick;
        if (write_under_folder_lock(s, message, read_watch)) {
            if (!s.lock_held) return false;
            if (now - s.held_since >= kLockLongestHold) {
                // Held long enough: the lines of the next moment take and
                // let go of it each, as a waiting process cannot be seen
                // and would hardly ever find it free otherwise.
                s.keep_lock_after = now + kLockPause;
            }
            if (!s.keep_lock || s.quick_lines < kBurstLines || now < s.keep_lock_after) {
                let_go_folder_lock(s);
                return false;
            }
            return !was_held;
        }
        close_folder(s);
    }
    return false;
}

// The calling thread already holds the lock (a panic inside the writer): write
// straight to the open file, or to a freshly opened one, without rotating.
void append_reentrant(std::string_view message) {
    g_mutex.assert_held();  // by this thread, which is inside the writer
    Slot& s = g_slot;
    std::string line;
    build_line(line, message, s, false);
    if (s.file) {
        util::write_all(s.file.get(), line);
        return;
    }
    if (!s.dir) return;
    util::UniqueFd fd(::openat(s.dir.get(), kFileName,
                               O_WRONLY | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (fd) util::write_all(fd.get(), line);
}

// The folder init_log_file fixed, if any. Also asked by code running inside
// the writer on this thread (which holds the lock already): the analysis
// cannot follow a lock taken on one path only.
std::optional<std::string> fixed_logs_dir() QM_NO_THREAD_SAFETY_ANALYSIS {
    util::UniqueLock guard(g_mutex, std::defer_lock);
    if (!t_holds_lock) guard.lock();
    if (g_slot.fixed) return g_slot.dir_path;
    return std::nullopt;
}

// ---- the lock keeper ----
// Lets the folder lock go once no line came for kLockLinger, or once it was
// held for kLockLongestHold; waits for the next line that takes it.
void keep_lock_body(std::stop_token stop) {
    util::UniqueLock guard(g_mutex);
    Slot& s = g_slot;
    while (!stop.stop_requested()) {
        g_mutex.assert_held();
        if (!s.lock_held) {
            g_lock_taken->wait(guard.native(), stop, [&] {
                g_mutex.assert_held();
                return s.lock_held;
            });
            continue;
        }
        const auto due = std::min(s.last_line + kLockLinger, s.held_since + kLockLongestHold);
        if (std::chrono::steady_clock::now() >= due) {
            let_go_folder_lock(s);
            continue;
        }
        g_lock_taken->wait_until(guard.native(), stop, due, [] { return false; });
    }
    g_mutex.assert_held();
    let_go_folder_lock(s);
}

std::once_flag g_keeper_started;
// Started by the first init_log_file; stopped and joined at exit by the
// process that started it (a forked child has only the object, no thread).
runtime::OwnedThread* g_lock_keeper = nullptr;
pid_t g_lock_keeper_pid = 0;
struct LockKeeperOwner {
    ~LockKeeperOwner() {
        if (g_lock_keeper == nullptr || g_lock_keeper_pid != ::getpid()) return;
        {
            // Lines from here on let the lock go themselves and wake nobody.
            util::MutexLock guard(g_mutex);
            g_slot.keep_lock = false;
        }
        delete g_lock_keeper;
        delete g_lock_taken;
    }
} g_lock_keeper_owner;
thread_local bool t_forking_with_lock = false;

// fork() copies the slot in whatever state another thread left it: the
// prepare step takes the lock so the child starts from a whole one.
void before_fork() QM_NO_THREAD_SAFETY_ANALYSIS {
    t_forking_with_lock = !t_holds_lock;
    if (t_forking_with_lock) g_mutex.lock();
}
void after_fork_in_parent() QM_NO_THREAD_SAFETY_ANALYSIS {
    if (t_forking_with_lock) g_mutex.unlock();
}
// The child shares the folder's open description with the parent, and with
// it the parent's lock: letting go of it there would let go of the parent's;
// and reading the shared watch would take the parent's events. It drops both
// unclosed and opens its own at its next line (the file stays, for a panic
// line written before that). It has no lock keeper (threads do not survive
// fork), so it lets the lock go after each line.
void after_fork_in_child() QM_NO_THREAD_SAFETY_ANALYSIS {
    Slot& s = g_slot;
    (void)s.watch.release();
    (void)s.dir.release();
    s.lock_held = false;
    s.keep_lock = false;
    if (t_forking_with_lock) g_mutex.unlock();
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

void write_stderr(std::string_view text) { util::write_all(STDERR_FILENO, text); }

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
        util::MutexLock guard(g_mutex);
        t_holds_lock = true;
        try {
            if (append_locked(g_slot, message)) g_lock_taken->notify_one();
        } catch (...) {
            t_holds_lock = false;
            throw;
        }
        t_holds_lock = false;
    } catch (...) {
        // Never fails towards the caller: the line is dropped.
    }
}

void init_log_file(LogSetup setup) {
    bool keeper = false;
    std::call_once(g_keeper_started, [&] {
        ::pthread_atfork(before_fork, after_fork_in_parent, after_fork_in_child);
        try {
            g_lock_taken = new std::condition_variable_any;
            g_lock_keeper =
                new runtime::OwnedThread(runtime::OwnedThread::spawn("log-lock", keep_lock_body));
            g_lock_keeper_pid = ::getpid();
            keeper = true;
        } catch (...) {
            // No thread: the lock is let go after each line.
        }
    });
    util::MutexLock guard(g_mutex);
    Slot& s = g_slot;
    close_folder(s);
    s.last_line = {};  // the first line into the new folder is on its own
    if (keeper) s.keep_lock = true;
    s.fixed = true;
    s.dir_path = setup.logs_dir.native();
    s.home_key.clear();
    s.clock = std::move(setup.clock);
}

std::filesystem::path logs_dir() {
    if (auto fixed = fixed_logs_dir()) return std::move(*fixed);
    return environment::data_dir() / "logs";
}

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

void init_facade(LogSetup setup) {
    init_log_file(std::move(setup));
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

// ---- clean-up ----

std::size_t delete_expired_logs(const std::filesystem::path& logs_dir, std::int64_t retention_days,
                                std::int64_t now_unix_seconds) {
    if (retention_days <= 0) return 0;
    std::int64_t span = 0, cutoff = 0;
    // A retention whose cut-off falls before any representable time deletes nothing.
    if (__builtin_mul_overflow(retention_days, std::int64_t{86'400}, &span) ||
        __builtin_sub_overflow(now_unix_seconds, span, &cutoff))
        return 0;
    // The real folder only: a link at its place is not followed, a folder of
    // someone else is left alone.
    util::UniqueFd dir(::open(logs_dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!dir) return 0;
    struct stat st;
    if (::fstat(dir.get(), &st) != 0 || st.st_uid != ::geteuid()) return 0;
    // Every old file of the folder but the live log goes; subfolders stay. The folder's descriptor
    // is read through a duplicate so the names all stay relative to the real folder.
    util::UniqueFd listing(::dup(dir.get()));
    DIR* entries = listing ? ::fdopendir(listing.get()) : nullptr;
    if (entries == nullptr) return 0;
    (void)listing.release();  // owned by the DIR from here
    std::vector<std::string> expired;
    while (const dirent* entry = ::readdir(entries)) {
        const std::string_view name = entry->d_name;
        if (name == "." || name == ".." || name == kFileName) continue;
        // A link is judged by what it names; removing it removes only the link.
        if (::fstatat(dir.get(), entry->d_name, &st, 0) != 0 || !S_ISREG(st.st_mode)) continue;
        const std::int64_t modified = st.st_mtim.tv_sec < 0 ? 0 : st.st_mtim.tv_sec;
        if (modified < cutoff) expired.emplace_back(name);
    }
    ::closedir(entries);
    std::size_t deleted = 0;
    for (const auto& name : expired)
        if (::unlinkat(dir.get(), name.c_str(), 0) == 0) ++deleted;
    return deleted;
}

namespace detail {
void run_holding_log_lock(const std::function<void()>& fn) {
    util::MutexLock guard(g_mutex);
    t_holds_lock = true;
    fn();
    t_holds_lock = false;
}
}  // namespace detail

}  // namespace quillmorne::logging
