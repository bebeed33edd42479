#include "logging/log.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <future>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "environment/environment.h"
#include "platform/sim/sim_platform.h"
#include "support/sim_clock.h"
#include "support/temp_home.h"
#include "util/thread_name.h"

extern char** environ;

using namespace quillmorne;
using quillmorne::testing::read_file;
using quillmorne::testing::TempDir;
using quillmorne::testing::TempHome;
namespace fs = std::filesystem;

#if defined(__SANITIZE_ADDRESS__)
// A child forked from this test's threads ends through exit(): the exit
// records of the parent's other threads stay behind in it, which is no leak
// of the code under test.
extern "C" const char* __lsan_default_suppressions() { return "leak:__cxa_thread_atexit_impl\n"; }
#endif

namespace {

// 2025-03-07 08:04:05.250 UTC; with one hour east of UTC the local time is
// 09:04:05.250.
constexpr std::int64_t kFixedMs = 1741334645250;

std::vector<std::string> split_lines(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

// Another process of the app writing `lines` lines of `bytes` bytes (without
// the line feed) into the log of the same HOME.
pid_t spawn_writer(const std::string& tag, int lines, int bytes) {
    std::vector<std::string> args = {QM_LOG_WRITER_PATH, tag, std::to_string(lines),
                                     std::to_string(bytes)};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    EXPECT_EQ(::posix_spawn(&pid, QM_LOG_WRITER_PATH, nullptr, nullptr, argv.data(), environ), 0);
    return pid;
}

bool exited_cleanly(pid_t pid) {
    int status = 0;
    return ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// A temporary HOME with a fixed clock: the log lands in
// <tmp>/Library/Application Support/de.quillmorne.desktop/logs.
class LogFile : public ::testing::Test {
  protected:
    void SetUp() override {
        sim_.clock->set_unix_ms(kFixedMs);
        sim_.clock->set_local_utc_offset_seconds(3600);
        dir_ = home_.path() / "Library" / "Application Support" / "de.quillmorne.desktop" / "logs";
        file_ = dir_ / "quillmorne.log";
        logging::init_log_file({dir_, sim_.clock});
    }

    fs::path backup(int n) const { return dir_ / ("quillmorne." + std::to_string(n) + ".log"); }
    // A current file of the given size without writing its bytes.
    void make_current_file(std::uint64_t size, const std::string& head) {
        logging::append_log_line("create");
        ASSERT_EQ(::truncate(file_.c_str(), 0), 0);
        { std::ofstream(file_, std::ios::binary | std::ios::app) << head; }
        ASSERT_EQ(::truncate(file_.c_str(), static_cast<off_t>(size)), 0);
    }

    TempHome home_;
    platform::sim::SimPlatform sim_ = quillmorne::testing::make_sim();
    fs::path dir_;
    fs::path file_;
};

TEST_F(LogFile, FirstLineCreatesPrivateFolderAndFileWithTheStampedLine) {
    ::umask(022);
    logging::append_log_line("[SESSION] start");
    EXPECT_EQ(logging::logs_dir(), dir_);
    EXPECT_EQ(logging::log_file_path(), file_);
    EXPECT_EQ(read_file(file_), "[2025-03-07 09:04:05.250] [SESSION] start\n");
    struct stat st;
    ASSERT_EQ(::stat(dir_.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    ASSERT_EQ(::stat(dir_.parent_path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    ASSERT_EQ(::stat(file_.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(LogFile, MessagesAreWrittenUnchanged) {
    logging::append_log_line("first\nsecond");
    logging::append_log_line("");
    logging::append_log_line("caf\xC3\xA9 \t %s {}");
    EXPECT_EQ(read_file(file_),
              "[2025-03-07 09:04:05.250] first\nsecond\n"
              "[2025-03-07 09:04:05.250] \n"
              "[2025-03-07 09:04:05.250] caf\xC3\xA9 \t %s {}\n");
}

TEST(Timestamp, LocalTimeWithTruncatedMilliseconds) {
    struct Case {
        std::int64_t unix_ms;
        std::int64_t offset;
        const char* text;
    };
    const Case cases[] = {
        {kFixedMs, 3600, "2025-03-07 09:04:05.250"},
        {0, 0, "1970-01-01 00:00:00.000"},
        {1735691400007, -3600, "2024-12-31 23:30:00.007"},  // offset crosses the year
        {1709251199999, 0, "2024-02-29 23:59:59.999"},      // leap day
        {1709164800000, 5 * 3600 + 1800, "2024-02-29 05:30:00.000"},
        {-1, 0, "1969-12-31 23:59:59.999"},
    };
    // Nonsense from a clock must not overflow.
    EXPECT_FALSE(logging::format_timestamp(INT64_MAX, INT64_MAX).empty());
    EXPECT_FALSE(logging::format_timestamp(INT64_MIN, INT64_MIN).empty());
    for (const auto& c : cases) {
        EXPECT_EQ(logging::format_timestamp(c.unix_ms, c.offset), c.text) << c.unix_ms;
    }
}

// The writer formats the part of the stamp before the milliseconds once per
// local second: every line still carries its own instant, whichever way the
// clock or the zone moves between lines.
TEST_F(LogFile, EachLineCarriesItsOwnInstant) {
    struct Step {
        std::int64_t unix_ms;
        std::int64_t offset;
        const char* stamp;  // nullptr: as format_timestamp has it
    };
    const Step steps[] = {
        {kFixedMs, 3600, "2025-03-07 09:04:05.250"},
        {kFixedMs + 749, 3600, "2025-03-07 09:04:05.999"},
        {kFixedMs + 750, 3600, "2025-03-07 09:04:06.000"},
        {kFixedMs + 1, 3600, "2025-03-07 09:04:05.251"},  // clock set back a second
        {kFixedMs + 1, 7200, "2025-03-07 10:04:05.251"},  // zone moves, same instant
        // Whole minutes apart: the same seconds, another head.
        {kFixedMs + 1, 7200 + 1800, "2025-03-07 10:34:05.251"},
        {kFixedMs + 1, 3600 + 60, "2025-03-07 09:05:05.251"},
        {1735689599999, 0, "2024-12-31 23:59:59.999"},
        {1735689600000, 0, "2025-01-01 00:00:00.000"},
        {-1, 0, "1969-12-31 23:59:59.999"},
        {-1000, 0, "1969-12-31 23:59:59.000"},
        // Nonsense from a clock: the ends of the range, as the formatter has them.
        {INT64_MIN, -1, nullptr},
        {INT64_MIN + 1, 0, nullptr},
        {INT64_MAX, 1, nullptr},
    };
    std::string expected;
    for (const auto& step : steps) {
        sim_.clock->set_unix_ms(step.unix_ms);
        sim_.clock->set_local_utc_offset_seconds(step.offset);
        logging::append_log_line("x");
        const std::string stamp =
            step.stamp ? step.stamp : logging::format_timestamp(step.unix_ms, step.offset);
        expected += "[" + stamp + "] x\n";
    }
    EXPECT_EQ(read_file(file_), expected);
}

TEST_F(LogFile, RotationBoundaries) {
    // One byte below the threshold: appended, the file ends above it.
    make_current_file(logging::kRotateBytes - 1, "old");
    logging::append_log_line("crosses");
    EXPECT_FALSE(fs::exists(backup(1)));
    EXPECT_GT(fs::file_size(file_), logging::kRotateBytes);
    // Now at or above it: the next line rotates first and starts a new file.
    logging::append_log_line("after");
    EXPECT_EQ(read_file(file_), "[2025-03-07 09:04:05.250] after\n");
    ASSERT_TRUE(fs::exists(backup(1)));
    EXPECT_FALSE(fs::exists(backup(2)));
    EXPECT_EQ(read_file(backup(1)).substr(0, 3), "old");

    // Exactly at the threshold rotates too.
    make_current_file(logging::kRotateBytes, "exact");
    logging::append_log_line("fresh");
    EXPECT_EQ(read_file(file_), "[2025-03-07 09:04:05.250] fresh\n");
    EXPECT_EQ(read_file(backup(1)).substr(0, 5), "exact");
    EXPECT_EQ(read_file(backup(2)).substr(0, 3), "old");
}

TEST_F(LogFile, FourthRotationDropsTheOldestBackup) {
    for (int generation = 1; generation <= 4; ++generation) {
        make_current_file(logging::kRotateBytes, "gen" + std::to_string(generation));
        logging::append_log_line("line");
    }
    EXPECT_EQ(read_file(backup(1)).substr(0, 4), "gen4");
    EXPECT_EQ(read_file(backup(2)).substr(0, 4), "gen3");
    EXPECT_EQ(read_file(backup(3)).substr(0, 4), "gen2");
    EXPECT_FALSE(fs::exists(dir_ / "quillmorne.4.log"));
    // Nothing but the log files themselves in the folder (no lock file).
    for (const auto& entry : fs::directory_iterator(dir_)) {
        const std::string name = entry.path().filename().string();
        EXPECT_TRUE(name == "quillmorne.log" || name == "quillmorne.1.log" ||
                    name == "quillmorne.2.log" || name == "quillmorne.3.log")
            << name;
    }
}

TEST_F(LogFile, FileDeletedOrMovedAwayIsCreatedAgain) {
    logging::append_log_line("one");
    ASSERT_EQ(::unlink(file_.c_str()), 0);
    logging::append_log_line("two");
    EXPECT_EQ(read_file(file_), "[2025-03-07 09:04:05.250] two\n");

    const fs::path moved = home_.path() / "moved.log";
    fs::rename(file_, moved);
    logging::append_log_line("three");
    EXPECT_EQ(read_file(moved), "[2025-03-07 09:04:05.250] two\n");
    EXPECT_EQ(read_file(file_), "[2025-03-07 09:04:05.250] three\n");

    // The whole folder moved away, then removed: folder and file come back.
    const fs::path moved_dir = home_.path() / "old-logs";
    fs::rename(dir_, moved_dir);
    logging::append_log_line("four");
    EXPECT_EQ(read_file(moved_dir / "quillmorne.log"), "[2025-03-07 09:04:05.250] three\n");
    EXPECT_EQ(read_file(file_), "[2025-03-07 09:04:05.250] four\n");
    fs::remove_all(dir_);
    logging::append_log_line("five");
    EXPECT_EQ(read_file(file_), "[2025-03-07 09:04:05.250] five\n");
    struct stat st;
    ASSERT_EQ(::stat(dir_.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(LogFile, UnwritableLocationDropsLinesUntilItBecomesWritable) {
    // A plain file where the data folder should be: no folder can be made.
    const fs::path data = dir_.parent_path();
    fs::create_directories(data.parent_path());
    { std::ofstream(data) << "in the way"; }
    logging::append_log_line("lost");
    EXPECT_FALSE(fs::exists(file_));
    EXPECT_EQ(read_file(data), "in the way");  // dropped, not written elsewhere
    fs::remove(data);
    logging::append_log_line("kept");
    EXPECT_EQ(read_file(file_), "[2025-03-07 09:04:05.250] kept\n");
}

// The calling thread without the capabilities that let root pass over file
// permissions (capabilities are per thread), while it lives; nothing to do
// for anyone else. The log writes on the calling thread.
class BoundByPermissions {
  public:
    BoundByPermissions() {
        if (::syscall(SYS_capget, &header_, saved_) != 0) return;
        __user_cap_data_struct bound[2] = {saved_[0], saved_[1]};
        for (int cap : {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH, CAP_FOWNER})
            bound[cap / 32].effective &= ~(1u << (cap % 32));
        changed_ = ::syscall(SYS_capset, &header_, bound) == 0;
    }
    ~BoundByPermissions() {
        if (changed_) (void)::syscall(SYS_capset, &header_, saved_);
    }
    BoundByPermissions(const BoundByPermissions&) = delete;
    BoundByPermissions& operator=(const BoundByPermissions&) = delete;
    // Root without them (or anyone else) is held back by a folder's mode.
    bool holds() const { return ::geteuid() != 0 || changed_; }

  private:
    __user_cap_header_struct header_{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct saved_[2] = {};
    bool changed_ = false;
};

TEST_F(LogFile, ReadOnlyFolderThenWritable) {
    const fs::path support = dir_.parent_path().parent_path();
    fs::create_directories(support);
    fs::permissions(support, fs::perms::owner_read | fs::perms::owner_exec);
    {
        BoundByPermissions bound;
        ASSERT_TRUE(bound.holds()) << "cannot drop the capabilities of root";
        logging::append_log_line("lost");
    }
    EXPECT_FALSE(fs::exists(dir_.parent_path()));  // nothing made, nothing written
    fs::permissions(support, fs::perms::owner_all);
    logging::append_log_line("kept");
    EXPECT_EQ(read_file(file_), "[2025-03-07 09:04:05.250] kept\n");
}

TEST_F(LogFile, ConcurrentThreadsNeverSplitLines) {
    constexpr int kThreads = 4;
    constexpr int kLines = 500;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t] {
            const std::string text = "thread" + std::to_string(t) + " " + std::string(200, 'a' + t);
            for (int i = 0; i < kLines; ++i) logging::append_log_line(text);
        });
    }
    for (auto& th : threads) th.join();
    auto lines = split_lines(read_file(file_));
    ASSERT_EQ(lines.size(), static_cast<std::size_t>(kThreads * kLines));
    for (const auto& line : lines) {
        ASSERT_EQ(line.size(), 26u + 8 + 200) << line;
    }
}

// A second process (as a second launch during its start-up) writing at the
// same time: every line survives intact, each rotation happens once, and
// nobody keeps writing into a file that was rotated away.
TEST_F(LogFile, TwoProcessesShareRotationSafely) {
    constexpr int kLinesEach = 10000;  // three rotations in all
    constexpr int kLineBytes = 1000;
    pid_t a = spawn_writer("A", kLinesEach, kLineBytes);
    pid_t b = spawn_writer("B", kLinesEach, kLineBytes);
    for (pid_t pid : {a, b}) {
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    std::size_t total = 0;
    for (const fs::path& p : {file_, backup(1), backup(2), backup(3)}) {
        ASSERT_TRUE(fs::exists(p)) << p;
        const std::string text = read_file(p);
        auto lines = split_lines(text);
        for (const auto& line : lines) {
            ASSERT_EQ(line.size(), static_cast<std::size_t>(kLineBytes)) << p;
        }
        total += lines.size();
        if (p != file_) {
            // Rotated once it reached the threshold, not before, and not grown after.
            EXPECT_GE(text.size(), logging::kRotateBytes) << p;
            EXPECT_LT(text.size(), logging::kRotateBytes + kLineBytes + 1) << p;
        }
    }
    EXPECT_EQ(total, static_cast<std::size_t>(2 * kLinesEach));
}

// Our file stays open while another process of the app writes one line in
// between: when that line rotates, our next one goes to the new file, never
// into the backup; when that line crosses the threshold, our next one rotates
// (our own count of the size knows nothing of it).
TEST_F(LogFile, NextLineFollowsWhatAnotherProcessDid) {
    constexpr int kTheirBytes = 100;
    const std::string ours_before = "[2025-03-07 09:04:05.250] ours before\n";
    const std::string ours_after = "[2025-03-07 09:04:05.250] ours after\n";
    struct Case {
        const char* name;
        std::uint64_t size_before_theirs;
        std::uint64_t backup_size;      // of quillmorne.1.log afterwards
        std::size_t current_lines;      // in quillmorne.log afterwards
        bool current_starts_with_ours;  // else with their line
    };
    const Case cases[] = {
        {"their line rotates", logging::kRotateBytes, logging::kRotateBytes, 2, false},
        {"their line crosses the threshold", logging::kRotateBytes - 50,
         logging::kRotateBytes - 50 + kTheirBytes + 1, 1, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(dir_);
        logging::append_log_line("ours before");
        ASSERT_EQ(::truncate(file_.c_str(), static_cast<off_t>(c.size_before_theirs)), 0);
        ASSERT_TRUE(exited_cleanly(spawn_writer("B", 1, kTheirBytes)));
        logging::append_log_line("ours after");

        const std::string backup_text = read_file(backup(1));
        EXPECT_EQ(backup_text.size(), c.backup_size);
        EXPECT_EQ(backup_text.substr(0, ours_before.size()), ours_before);
        EXPECT_EQ(backup_text.find("ours after"), std::string::npos);
        const std::string current = read_file(file_);
        const auto lines = split_lines(current);
        ASSERT_EQ(lines.size(), c.current_lines) << current;
        EXPECT_EQ(current.substr(current.size() - ours_after.size()), ours_after);
        EXPECT_EQ(current.rfind(ours_after, 0) == 0, c.current_starts_with_ours) << current;
    }
}

// A writer of the app that had the file open before ours (a process started
// earlier, holding the file's shared flock as every writer does) grows it
// without opening it again: the next line still sees the real size.
TEST_F(LogFile, WriterPresentBeforeOursIsNoticed) {
    fs::create_directories(dir_);
    const int other = ::open(file_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(other, 0);
    ASSERT_EQ(::flock(other, LOCK_SH), 0);
    logging::append_log_line("first");
    ASSERT_EQ(::ftruncate(other, static_cast<off_t>(logging::kRotateBytes)), 0);
    logging::append_log_line("second");
    ::close(other);
    EXPECT_EQ(read_file(file_), "[2025-03-07 09:04:05.250] second\n");
    EXPECT_EQ(read_file(backup(1)).substr(0, 32), "[2025-03-07 09:04:05.250] first\n");
}

// The folder lock is kept between the lines of a burst, and let go soon
// after the last one, and within a bound while lines keep coming: another
// process of the app (here a second open of the folder, which flock treats
// the same) waits only that long.
TEST_F(LogFile, KeptFolderLockIsLetGoSoon) {
    using Clock = std::chrono::steady_clock;
    std::atomic<bool> stop{false};  // ends the busy writer below
    // A blocking flock of a second open of the folder, as another process
    // of the app takes it; answers how long it waited, nothing after 10 s.
    const auto other_takes_lock = [&]() -> std::optional<Clock::duration> {
        const int dir = ::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        EXPECT_GE(dir, 0);
        std::promise<void> taken;
        auto taken_future = taken.get_future();
        const auto start = Clock::now();
        std::thread taker([&] {
            EXPECT_EQ(::flock(dir, LOCK_EX), 0);
            taken.set_value();
        });
        const bool in_time =
            taken_future.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
        const auto waited = Clock::now() - start;
        stop = true;  // the lock comes free once the writer rests
        taker.join();
        ::flock(dir, LOCK_UN);
        ::close(dir);
        if (!in_time) return std::nullopt;
        return waited;
    };

    // After one line.
    logging::append_log_line("one");
    EXPECT_TRUE(other_takes_lock().has_value());

    // While another thread writes without a pause (asked once it is under way).
    stop = false;
    std::promise<void> under_way;
    std::thread writer([&] {
        for (int written = 0; !stop; ++written) {
            logging::append_log_line("busy");
            if (written == 100) under_way.set_value();
        }
    });
    under_way.get_future().wait();
    const auto waited = other_takes_lock();
    stop = true;
    writer.join();
    ASSERT_TRUE(waited.has_value()) << "the lock was never let go while lines kept coming";
    for (const auto& line : split_lines(read_file(file_)))
        EXPECT_TRUE(line.ends_with("] one") || line.ends_with("] busy")) << line;
}

// A line on its own lets the folder lock go itself: another process finds
// it free at once, and no thread had to be woken to let it go.
TEST_F(LogFile, ALineOnItsOwnLetsTheFolderLockGoItself) {
    logging::append_log_line("one");  // the first into the folder: no burst
    const int dir = ::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(dir, 0);
    EXPECT_EQ(::flock(dir, LOCK_EX | LOCK_NB), 0);
    ::flock(dir, LOCK_UN);
    ::close(dir);
}

// Times the writer's lock keeper ("log-lock") was switched to, from its
// entry in /proc; nullopt while no such thread is found.
std::optional<long> lock_keeper_switches() {
    for (const auto& task : fs::directory_iterator("/proc/self/task")) {
        if (read_file(task.path() / "comm") != "log-lock\n") continue;
        long switches = 0;
        std::istringstream status(read_file(task.path() / "status"));
        for (std::string line; std::getline(status, line);) {
            if (line.starts_with("voluntary_ctxt_switches:") ||
                line.starts_with("nonvoluntary_ctxt_switches:"))
                switches += std::stol(line.substr(line.find(':') + 1));
        }
        return switches;
    }
    return std::nullopt;
}

// Lines that come a few hundred microseconds apart (far more often than the
// app's) each take and let go of the folder lock themselves: the lock keeper
// sleeps through them instead of being woken for every line or two.
TEST_F(LogFile, SpacedLinesWakeNoLockKeeper) {
    logging::append_log_line("first");
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // a keeper woken earlier rests
    const auto before = lock_keeper_switches();
    ASSERT_TRUE(before.has_value()) << "no lock keeper thread";
    constexpr int kLines = 100;
    for (int i = 0; i < kLines; ++i) {
        logging::append_log_line("spaced");
        std::this_thread::sleep_for(std::chrono::microseconds(300));
    }
    const auto after = lock_keeper_switches();
    ASSERT_TRUE(after.has_value());
    EXPECT_LE(*after - *before, 5) << "for " << kLines << " lines";
    EXPECT_EQ(split_lines(read_file(file_)).size(), 1u + kLines);
    // Each line let the lock go: another process finds it free at once.
    const int dir = ::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(dir, 0);
    EXPECT_EQ(::flock(dir, LOCK_EX | LOCK_NB), 0);
    ::flock(dir, LOCK_UN);
    ::close(dir);
}

// A burst keeps the folder lock and reads the watch less often, yet still
// follows a file deleted or moved away by hand while it goes on: the lines
// soon go to a new file at the path again.
TEST_F(LogFile, BurstFollowsAFileRemovedByHand) {
    const fs::path moved = home_.path() / "moved.log";
    const std::function<void()> removals[] = {
        [&] { fs::rename(file_, moved); },
        [&] { fs::remove(file_); },
    };
    for (const auto& remove : removals) {
        fs::remove_all(dir_);
        fs::remove(moved);
        std::atomic<bool> stop{false};
        std::atomic<int> written{0};
        std::thread writer([&] {
            for (; !stop; ++written) logging::append_log_line("busy");
        });
        while (written < 1000) std::this_thread::yield();
        remove();
        const int removed_at = written;
        // Within 10 s the burst's lines are at the path again.
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!fs::exists(file_) && std::chrono::steady_clock::now() < give_up)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        while (written < removed_at + 1000 && std::chrono::steady_clock::now() < give_up)
            std::this_thread::yield();
        stop = true;
        writer.join();
        ASSERT_TRUE(fs::exists(file_)) << "the burst kept writing into the removed file";
        EXPECT_FALSE(split_lines(read_file(file_)).empty());
    }
}

// A process of the app that keeps the lock far beyond its bound (stopped in
// a debugger, or by SIGSTOP) holds a line up for about a second, not until
// it goes on.
TEST_F(LogFile, ALockKeptByAStoppedProcessHoldsALineUpBriefly) {
    using Clock = std::chrono::steady_clock;
    logging::append_log_line("first");
    const int dir = ::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(dir, 0);
    ASSERT_EQ(::flock(dir, LOCK_EX), 0);  // ours is let go within milliseconds
    std::promise<void> written;
    auto written_future = written.get_future();
    const auto start = Clock::now();
    std::thread line([&] {
        logging::append_log_line("second");
        written.set_value();
    });
    const bool in_time =
        written_future.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    const auto waited = Clock::now() - start;
    ::flock(dir, LOCK_UN);  // lets a line that still waits through
    ::close(dir);
    line.join();
    ASSERT_TRUE(in_time) << "the line waited for the lock as long as it was kept";
    EXPECT_GE(waited, std::chrono::milliseconds(900));
    const auto lines = split_lines(read_file(file_));
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_TRUE(lines[1].ends_with("] second")) << lines[1];
}

// A child forked while the parent keeps the lock has no lock keeper and
// shares the parent's descriptors: it writes under a lock of its own and
// ends through exit() without waiting for a keeper it does not have.
TEST_F(LogFile, ForkedChildWritesAndExits) {
    logging::append_log_line("parent before");
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        logging::append_log_line("child");
        std::exit(0);  // with the static destructors, unlike _exit
    }
    int status = 0;
    std::promise<pid_t> ended;
    auto ended_future = ended.get_future();
    std::thread reaper([&] { ended.set_value(::waitpid(child, &status, 0)); });
    const bool in_time =
        ended_future.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
    if (!in_time) ::kill(child, SIGKILL);  // the reaper then returns
    reaper.join();
    ASSERT_TRUE(in_time) << "the child hung";
    ASSERT_EQ(ended_future.get(), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    logging::append_log_line("parent after");
    const auto lines = split_lines(read_file(file_));
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_TRUE(lines[1].ends_with("] child")) << lines[1];
    EXPECT_TRUE(lines[2].ends_with("] parent after")) << lines[2];
}

// Links inside the data folder are never followed: not for the file, not for
// the folder, not when the folder is swapped for a link while the app runs.
TEST_F(LogFile, SymbolicLinksAreNotFollowed) {
    const fs::path outside = home_.path() / "outside";
    fs::create_directories(outside);
    const fs::path target = outside / "target.txt";
    struct Case {
        const char* name;
        const fs::path& link;  // still a link afterwards
        std::function<void()> prepare;
    };
    const Case cases[] = {
        {"log file is a link", file_,
         [&] {
             fs::create_directories(dir_);
             fs::create_symlink(target, file_);
         }},
        {"logs folder is a link", dir_,
         [&] {
             fs::create_directories(dir_.parent_path());
             fs::create_directory_symlink(outside, dir_);
         }},
        {"logs folder swapped for a link while open", dir_,
         [&] {
             logging::append_log_line("before the swap");
             fs::rename(dir_, home_.path() / "old-logs");
             fs::create_directory_symlink(outside, dir_);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(dir_);
        fs::remove_all(home_.path() / "old-logs");
        { std::ofstream(target, std::ios::trunc) << "keep"; }
        c.prepare();
        logging::append_log_line("must not land outside");
        EXPECT_EQ(read_file(target), "keep");
        EXPECT_FALSE(fs::exists(outside / "quillmorne.log"));
        EXPECT_TRUE(fs::is_symlink(fs::symlink_status(c.link)));
    }
    // Once the link is gone, the next line makes the real folder and file.
    fs::remove(dir_);
    logging::append_log_line("back");
    EXPECT_FALSE(fs::is_symlink(fs::symlink_status(dir_)));
    EXPECT_EQ(read_file(file_), "[2025-03-07 09:04:05.250] back\n");
}

// The start-up clean-up: only the log's own backups, only in the real folder.
class LogCleanup : public LogFile {
  protected:
    static constexpr std::int64_t kNow = kFixedMs / 1000;
    static constexpr std::int64_t kDay = 86'400;

    void file(const fs::path& path, std::int64_t age_days) {
        fs::create_directories(path.parent_path());
        { std::ofstream(path) << "x"; }
        const timespec when{static_cast<time_t>(kNow - age_days * kDay), 0};
        const timespec times[2] = {when, when};
        ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
    }
};

TEST_F(LogCleanup, DeletesEveryExpiredFileButTheLiveLog) {
    file(dir_ / "quillmorne.log", 90);
    file(backup(1), 2);
    file(backup(2), 31);
    file(backup(3), 400);
    file(dir_ / "notes.txt", 400);
    file(dir_ / "quillmorne.4.log", 10);
    fs::create_directories(dir_ / "quillmorne.3.log.d");
    EXPECT_EQ(logging::delete_expired_logs(dir_, 30, kNow), 3u);
    EXPECT_TRUE(fs::exists(dir_ / "quillmorne.log"));
    EXPECT_TRUE(fs::exists(backup(1)));
    EXPECT_FALSE(fs::exists(backup(2)));
    EXPECT_FALSE(fs::exists(backup(3)));
    EXPECT_FALSE(fs::exists(dir_ / "notes.txt"));
    EXPECT_TRUE(fs::exists(dir_ / "quillmorne.4.log"));
    EXPECT_TRUE(fs::exists(dir_ / "quillmorne.3.log.d"));

    // Off, or a cut-off before any representable time: nothing goes.
    file(backup(3), 400);
    for (std::int64_t retention : {std::int64_t{0}, std::int64_t{-3}, INT64_MAX}) {
        EXPECT_EQ(logging::delete_expired_logs(dir_, retention, kNow), 0u) << retention;
    }
    EXPECT_TRUE(fs::exists(backup(3)));
    EXPECT_EQ(logging::delete_expired_logs(dir_ / "missing", 30, kNow), 0u);
}

TEST_F(LogCleanup, NeverLeavesTheRealFolder) {
    const fs::path outside = home_.path() / "outside";
    file(outside / "quillmorne.1.log", 400);
    file(outside / "notes.txt", 400);
    // The logs folder is a link: nothing in its target goes.
    fs::create_directories(dir_.parent_path());
    fs::create_directory_symlink(outside, dir_);
    EXPECT_EQ(logging::delete_expired_logs(dir_, 30, kNow), 0u);
    EXPECT_TRUE(fs::exists(outside / "quillmorne.1.log"));
    EXPECT_TRUE(fs::exists(outside / "notes.txt"));
    // A link inside to an old file elsewhere: the link goes, its target stays.
    fs::remove(dir_);
    fs::create_directories(dir_);
    fs::create_symlink(outside / "quillmorne.1.log", backup(2));
    EXPECT_EQ(logging::delete_expired_logs(dir_, 30, kNow), 1u);
    EXPECT_FALSE(fs::is_symlink(fs::symlink_status(backup(2))));
    EXPECT_TRUE(fs::exists(outside / "quillmorne.1.log"));
    // A folder of another user is left alone.
    if (::geteuid() == 0) {
        file(backup(3), 400);
        ASSERT_EQ(::chown(dir_.c_str(), 65534, 65534), 0);
        EXPECT_EQ(logging::delete_expired_logs(dir_, 30, kNow), 0u);
        EXPECT_TRUE(fs::exists(backup(3)));
    }
}

// ---- facade ----

class Facade : public LogFile {
  protected:
    void TearDown() override {
        ::unsetenv("QUILLMORNE_LOG");
        LogFile::TearDown();
    }
};

TEST_F(Facade, RecordIsBridgedToFileAndStandardError) {
    logging::init_facade_with("info");
    ::testing::internal::CaptureStderr();
    logging::log(logging::Level::Warn, "quillmorne::keyboard", "hook restarted");
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, "[LIB] level=WARN target=quillmorne::keyboard hook restarted\n");
    EXPECT_EQ(
        read_file(file_),
        "[2025-03-07 09:04:05.250] [LIB] level=WARN target=quillmorne::keyboard hook restarted\n");
}

TEST_F(Facade, LevelFilterFromTheEnvironment) {
    using logging::Level;
    struct Case {
        const char* value;  // nullptr: unset
        Level most_verbose_enabled;
        bool off;
    };
    const Case cases[] = {
        {nullptr, Level::Info, false},
        {"warn", Level::Warn, false},
        {"ERROR", Level::Error, false},
        {"debug", Level::Debug, false},
        {"trace", Level::Trace, false},
        {"off", Level::Error, true},
        {"nonsense", Level::Info, false},
        {"", Level::Info, false},
        {"quillmorne=debug", Level::Info, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value ? c.value : "unset");
        if (c.value) {
            ::setenv("QUILLMORNE_LOG", c.value, 1);
        } else {
            ::unsetenv("QUILLMORNE_LOG");
        }
        logging::init_facade({dir_, sim_.clock});
        ASSERT_TRUE(logging::facade_installed());
        for (int l = 1; l <= 5; ++l) {
            const bool expected = !c.off && l <= static_cast<int>(c.most_verbose_enabled);
            EXPECT_EQ(logging::enabled(static_cast<Level>(l)), expected)
                << logging::level_name(static_cast<Level>(l));
        }
    }
    // A filtered record reaches neither the file nor standard error.
    logging::init_facade_with("warn");
    ::testing::internal::CaptureStderr();
    logging::log(Level::Info, "quillmorne", "not shown");
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    EXPECT_FALSE(fs::exists(file_));
}

TEST_F(Facade, ProfileFallbackRecordGoesThroughTheFacade) {
    logging::init_facade_with("info");
    TempDir bundle;
    const fs::path exe = bundle.path() / "A.app" / "Contents" / "MacOS" / "quillmorne";
    const fs::path channel =
        bundle.path() / "A.app" / "Contents" / "Resources" / "channel" / "channel.json";
    fs::create_directories(channel.parent_path());
    { std::ofstream(channel) << "{}"; }
    ::testing::internal::CaptureStderr();
    auto r = environment::load_runtime_environment(exe);
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(r.source, "compiled");
    const std::string line =
        "[LIB] level=ERROR target=quillmorne::environment [environment] Invalid " +
        channel.string() + "; using the compiled profile";
    EXPECT_EQ(err, line + "\n");
    EXPECT_EQ(read_file(file_), "[2025-03-07 09:04:05.250] " + line + "\n");
}

// ---- panics ----

class Panic : public LogFile {
  protected:
    void SetUp() override {
        LogFile::SetUp();
        // Death tests fork without exec, so the child writes into this
        // test's temporary HOME.
        GTEST_FLAG_SET(death_test_style, "fast");
        logging::install_panic_hook();
    }
};

TEST_F(Panic, LineNamesTheThreadAndTheLocation) {
    util::mark_main_thread();
    const auto here = std::source_location::current();
    logging::log_panic_line(here);
    std::thread([here] { logging::log_panic_line(here); }).join();
    std::thread([here] {
        util::set_current_thread_name("meeting-capture-0");
        logging::log_panic_line(here);
    }).join();
    const std::string at = std::string(here.file_name()) + ":" + std::to_string(here.line()) + ":" +
                           std::to_string(here.column());
    EXPECT_EQ(read_file(file_),
              "[2025-03-07 09:04:05.250] [PANIC] thread=main at=" + at + "\n" +
                  "[2025-03-07 09:04:05.250] [PANIC] thread=<unnamed> at=" + at + "\n" +
                  "[2025-03-07 09:04:05.250] [PANIC] thread=meeting-capture-0 at=" + at + "\n");
}

TEST_F(Panic, PanicLogsThenPrintsTheMessageAndAborts) {
    EXPECT_DEATH(logging::panic("state missing"),
                 "panicked at .*log_test.cpp:[0-9]+:[0-9]+:\nstate missing");
    const std::string text = read_file(file_);
    EXPECT_NE(text.find("] [PANIC] thread="), std::string::npos) << text;
    EXPECT_NE(text.find("log_test.cpp:"), std::string::npos) << text;
}

TEST_F(Panic, PanicWhileHoldingTheLogLockDoesNotDeadlock) {
    logging::append_log_line("before");
    EXPECT_DEATH(
        {
            ::alarm(5);  // a deadlock would end here, without the message below
            logging::detail::run_holding_log_lock([] { logging::panic("inside the writer"); });
        },
        "inside the writer");
    const std::string text = read_file(file_);
    EXPECT_NE(text.find("] [PANIC] thread="), std::string::npos) << text;
}

TEST_F(Panic, UncaughtExceptionWritesThePanicLine) {
    EXPECT_DEATH(
        {
            std::thread([] {
                util::set_current_thread_name("worker-7");
                throw std::runtime_error("boom");
            }).join();
        },
        "boom");
    EXPECT_NE(read_file(file_).find("] [PANIC] thread=worker-7 at=<unknown>\n"), std::string::npos);
}

}  // namespace
