/*
 * Pins what the start-up helpers produce, from plain text and number conversions to their effects
 * on real files, the environment and stderr. The conversions are checked as tables of inputs and
 * exact results. The phase log, the retention setting and the log cleanup are then run against a
 * simulated clock and temporary folders, so ages and elapsed times are exact. Retention and
 * cleanup belong together: the setting yields a number of days, which the cleanup turns into a
 * cutoff against the time it is given.
 */
#include "app/startup.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>

#include <cmath>
#include <limits>

#include "app/support.h"

using namespace quillmorne;
using namespace quillmorne::testing;

namespace {

TEST(PhaseLine, SinceBootTable) {
    EXPECT_EQ(app::since_boot_ms_text(std::nan("")), "?");
    EXPECT_EQ(app::since_boot_ms_text(INFINITY), "?");
    EXPECT_EQ(app::since_boot_ms_text(-INFINITY), "?");
    EXPECT_EQ(app::since_boot_ms_text(-0.001), "?");
    EXPECT_EQ(app::since_boot_ms_text(-0.0), "0");
    EXPECT_EQ(app::since_boot_ms_text(12.3456), "12345");
    EXPECT_EQ(app::since_boot_ms_text(0.0009), "0");
    // Results beyond the unsigned 64-bit range stop at its maximum. 1.8e16 s is 1.8e19 ms, which
    // still fits and prints in full.
    EXPECT_EQ(app::since_boot_ms_text(1e30), "18446744073709551615");
    EXPECT_EQ(app::since_boot_ms_text(18446744073709552.0), "18446744073709551615");
    EXPECT_EQ(app::since_boot_ms_text(1.8e16), "18000000000000000000");
}

TEST(PhaseLine, SinceProcess) {
    // With no start instant the text is "0", whatever the second reading says.
    EXPECT_EQ(app::since_process_ms_text(std::nullopt, 5'000'000'000), "0");
    // The readings are nanoseconds, and a part of a millisecond is dropped: 2'999'999 ns gives 2.
    EXPECT_EQ(app::since_process_ms_text(1'000, 1'000 + 2'999'999), "2");
    // A present reading before the start gives "0" instead of an unsigned difference that wraps
    // round.
    EXPECT_EQ(app::since_process_ms_text(10, 5), "0");
    EXPECT_EQ(app::phase_line_text("hook", "7", "?", false),
              "[startup] phase=hook sinceProcessMs=7 sinceBootMs=? login=false");
}

TEST(PhaseLine, WrittenAtInfoOnlyWithTheClockValues) {
    TempHome home;
    auto sim = make_sim();
    // The start instant lies 250 ms before the clock's present reading.
    sim.clock->advance(std::chrono::milliseconds(250));
    // The 250 ms taken off here and the 1500 ms advanced below make up the 1750 in the expected
    // lines.
    app::StartupPhases phases(sim.clock, sim.clock->uptime_raw_ns() - 250'000'000);
    sim.clock->advance(std::chrono::milliseconds(1500));
    // The boot figure comes from this separate reading, so the advances above do not show in it.
    // Neither clock moves between the two info lines, which is why both carry the same numbers.
    sim.clock->set_system_uptime_seconds(12.3456);
    // At "warn" the phase line is dropped, which shows that it is written below that level; the
    // second initialisation lets the later lines through.
    logging::init_facade_with("warn");
    phases.log("quiet");
    logging::init_facade_with("info");
    phases.log("hook");
    phases.set_login_launch(true);
    phases.log("setup");
    const auto log = log_text();
    EXPECT_EQ(log.find("phase=quiet"), std::string::npos);
    EXPECT_NE(
        log.find(
            "[LIB] level=INFO target=quillmorne::startup [startup] phase=hook sinceProcessMs=1750 "
            "sinceBootMs=12345 login=false"),
        std::string::npos);
    EXPECT_NE(log.find("phase=setup sinceProcessMs=1750 sinceBootMs=12345 login=true"),
              std::string::npos);
}

// Only a JSON number written as an integer and fitting a signed 64-bit value is taken; everything
// else gives 30 days. So 7.0 and 1e1 fall back although their values are whole. Zero and negatives
// come through unchanged, since the folder cleanup is what reads them as "off".
TEST(LogRetention, Table) {
    auto parse = [](const char* text) { return util::parse_strict(text).value(); };
    EXPECT_EQ(app::log_retention_days(util::Json()), 30);
    // The raw string keeps its inner quotes, so this is the JSON string "7" and not the number.
    EXPECT_EQ(app::log_retention_days(parse(R"("7")")), 30);
    EXPECT_EQ(app::log_retention_days(parse("7.5")), 30);
    EXPECT_EQ(app::log_retention_days(parse("7.0")), 30);
    EXPECT_EQ(app::log_retention_days(parse("1e1")), 30);
    EXPECT_EQ(app::log_retention_days(parse("7")), 7);
    EXPECT_EQ(app::log_retention_days(parse("0")), 0);
    EXPECT_EQ(app::log_retention_days(parse("-3")), -3);
    EXPECT_EQ(app::log_retention_days(parse("9223372036854775807")),
              std::numeric_limits<std::int64_t>::max());
    // One above the signed maximum falls back to 30 instead of wrapping to a negative count, which
    // would turn the cleanup off.
    EXPECT_EQ(app::log_retention_days(parse("9223372036854775808")), 30);
}

// Gives each test a real logs folder whose files are aged against a fixed present. The cleanup
// receives that same kNow, so the wall clock has no part in the result.
class LogCleanup : public ::testing::Test {
  protected:
    void SetUp() override { fs::create_directory(dir_); }
    void file(const std::string& name, std::int64_t days_old) {
        std::ofstream(dir_ / name) << "x";
        age(dir_ / name, days_old);
    }
    // Sets both file times to kNow less whole days; 31 days is 2'678'400 seconds. utime follows
    // symbolic links, so ageing a link would change its target. The assertion leaves only this
    // helper, not the calling test.
    void age(const fs::path& path, std::int64_t days_old) {
        struct utimbuf times;
        times.actime = times.modtime = static_cast<time_t>(kNow - days_old * 86400);
        ASSERT_EQ(::utime(path.c_str(), &times), 0);
    }
    static constexpr std::int64_t kNow = 1'767'225'600;
    // The logs folder, with room beside it for what links point to.
    TempDir root_;
    // Built from root_, so it must stay declared after it.
    fs::path dir_ = root_.path() / "logs";
};

// With 30 days kept, the two files aged 31 days go and the one aged 29 stays. notes.txt shows that
// a file needs no log name to be deleted, and quillmorne.log survives 90 days by its name alone.
TEST_F(LogCleanup, SparesTheCurrentLogAndFoldersDeletesOldFiles) {
    file("quillmorne.log", 90);
    file("quillmorne.2.log", 31);
    file("notes.txt", 31);
    file("quillmorne.1.log", 29);
    fs::create_directory(dir_ / "old-folder");
    // At 400 days the folder would be long expired if it were a file, so its survival, and that of
    // the link to it, comes from being a folder.
    age(dir_ / "old-folder", 400);
    file("target.txt", 1);
    fs::create_symlink(dir_ / "old-folder", dir_ / "link-to-folder");

    EXPECT_EQ(app::cleanup_log_folder(dir_, 30, kNow), 2u);
    EXPECT_TRUE(fs::exists(dir_ / "quillmorne.log"));
    EXPECT_FALSE(fs::exists(dir_ / "quillmorne.2.log"));
    EXPECT_FALSE(fs::exists(dir_ / "notes.txt"));
    EXPECT_TRUE(fs::exists(dir_ / "quillmorne.1.log"));
    EXPECT_TRUE(fs::exists(dir_ / "old-folder"));
    EXPECT_TRUE(fs::is_symlink(dir_ / "link-to-folder"));
}

// The links themselves are made during the test, so only the target's age can account for the one
// deletion.
TEST_F(LogCleanup, ASymbolicLinkCountsByItsTarget) {
    const fs::path outside = root_.path() / "outside";
    fs::create_directory(outside);
    std::ofstream(outside / "old.txt") << "x";
    age(outside / "old.txt", 100);
    std::ofstream(outside / "new.txt") << "x";
    age(outside / "new.txt", 1);
    fs::create_symlink(outside / "old.txt", dir_ / "to-old.txt");
    fs::create_symlink(outside / "new.txt", dir_ / "to-new.txt");
    fs::create_symlink(outside / "missing.txt", dir_ / "dangling.txt");

    EXPECT_EQ(app::cleanup_log_folder(dir_, 30, kNow), 1u);
    EXPECT_FALSE(fs::is_symlink(dir_ / "to-old.txt"));  // the link goes, its target stays
    EXPECT_TRUE(fs::exists(outside / "old.txt"));
    EXPECT_TRUE(fs::is_symlink(dir_ / "to-new.txt"));
    EXPECT_TRUE(fs::is_symlink(dir_ / "dangling.txt"));  // status unreadable: skipped
}

// Zero and negative retention switch the cleanup off. The huge values guard the arithmetic: the
// signed maximum times 86400 would overflow, and 106'751'991'167'300 is the largest day count
// whose seconds still fit in 64 bits. A wrapped cutoff could make the old file look expired.
TEST_F(LogCleanup, OffMissingFolderAndHugeRetentionDeleteNothing) {
    file("old.txt", 1000);
    EXPECT_EQ(app::cleanup_log_folder(dir_, 0, kNow), 0u);
    EXPECT_EQ(app::cleanup_log_folder(dir_, -3, kNow), 0u);
    EXPECT_EQ(app::cleanup_log_folder(dir_, std::numeric_limits<std::int64_t>::max(), kNow), 0u);
    EXPECT_EQ(app::cleanup_log_folder(dir_, 106'751'991'167'300, kNow), 0u);
    // A folder that does not exist is an ordinary case with nothing to delete, not an error.
    EXPECT_EQ(app::cleanup_log_folder(dir_ / "missing", 30, kNow), 0u);
    EXPECT_TRUE(fs::exists(dir_ / "old.txt"));
}

TEST(LogCleanupStep, ReportsTheCountOnlyWhenFilesWentAway) {
    TempHome home;
    auto sim = make_sim();
    logging::init_facade_with("info");
    auto store =
        storage::Storage::open(environment::data_dir() / "quillmorne.db", sim.clock).value();
    const auto logs = environment::data_dir() / "logs";
    logging::append_log_line("first line");  // creates the folder and the current log
    std::ofstream(logs / "quillmorne.3.log") << "old";
    struct utimbuf times;
    // Forty days back on the simulated clock, the one handed to the cleanup, and so past the
    // default of 30.
    times.actime = times.modtime = static_cast<time_t>(sim.clock->unix_ms() / 1000 - 40 * 86400);
    ASSERT_EQ(::utime((logs / "quillmorne.3.log").c_str(), &times), 0);

    // A stored 0 turns the cleanup off: the file stays and no summary line is logged.
    ASSERT_TRUE(store->set("logRetentionDays", util::Json(0)).ok());
    app::cleanup_old_logs(*store, *sim.clock);
    EXPECT_TRUE(fs::exists(logs / "quillmorne.3.log"));
    EXPECT_EQ(log_text().find("Log cleanup"), std::string::npos);

    // Without the setting the default of 30 days applies, and the same file now goes.
    ASSERT_TRUE(store->remove("logRetentionDays").ok());
    app::cleanup_old_logs(*store, *sim.clock);
    EXPECT_FALSE(fs::exists(logs / "quillmorne.3.log"));
    EXPECT_NE(
        log_text().find("[LIB] level=INFO target=quillmorne Log cleanup: deleted 1 expired files"),
        std::string::npos);
}

TEST(WebviewArgs, KeptWhenSetAndValidElseTheDefault) {
    const char* name = "WEBVIEW2_ADDITIONAL_BROWSER_ARGUMENTS";
    ::unsetenv(name);
    auto args = app::prepare_webview_args_variable();
    EXPECT_EQ(args.source, "app-default");
    EXPECT_EQ(args.length, 111u);
    // The call does more than report: it puts the default into the environment.
    EXPECT_EQ(std::string(std::getenv(name)), std::string(app::kDefaultWebviewArgs));

    ::setenv(name, "", 1);
    args = app::prepare_webview_args_variable();
    // A variable set to the empty text counts as set and is kept; only an absent or invalid one is
    // replaced.
    EXPECT_EQ(args.source, "inherited");
    EXPECT_EQ(args.length, 0u);
    EXPECT_STREQ(std::getenv(name), "");

    ::setenv(name, "--x \xC3\xA9", 1);
    // The length counts bytes, not characters: four ASCII bytes and the two bytes of one accented
    // letter.
    EXPECT_EQ(app::prepare_webview_args_variable().length, 6u);

    ::setenv(name, "bad \xFF", 1);
    // The byte 0xFF cannot occur in UTF-8, so the inherited value is refused and the default takes
    // its place.
    EXPECT_EQ(app::prepare_webview_args_variable().source, "app-default");
    ::unsetenv(name);
}

TEST(StartupStop, WritesTheMessageThenUnwindsToTheEntry) {
    ::testing::internal::CaptureStderr();
    // The stop is an exception and not a direct exit, so destructors on the way up still run.
    EXPECT_THROW(app::startup_stop("failed to initialize SQLite storage: disk I/O error"),
                 app::StartupStopped);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "failed to initialize SQLite storage: disk I/O error\n");
}

}  // namespace

namespace {

TEST(PrivateFolder, CreatedOrNarrowedToOwnerOnly) {
    TempDir scratch;
    const fs::path& root = scratch.path();
    const auto mode = [](const fs::path& p) {
        // Zeroed first, so a failed stat reads as mode 0 and fails the comparison with 0700.
        struct stat st {};
        ::stat(p.c_str(), &st);
        return st.st_mode & 0777;
    };
    const auto fresh = root / "Library" / "Application Support" / "de.quillmorne.desktop";
    app::ensure_private_folder(fresh);
    EXPECT_EQ(mode(fresh), 0700u);
    // Missing parents are created with the same narrow mode, not just the last folder.
    EXPECT_EQ(mode(root / "Library"), 0700u);

    const auto open_folder = root / "open";
    // The chmod below fixes the starting mode, which the umask would otherwise decide.
    fs::create_directory(open_folder);
    ::chmod(open_folder.c_str(), 0755);
    std::ofstream(open_folder / "kept.db") << "data";
    app::ensure_private_folder(open_folder);
    EXPECT_EQ(mode(open_folder), 0700u);
    EXPECT_TRUE(fs::exists(open_folder / "kept.db"));
}

}  // namespace
