/*
 * Checks how data kept under earlier names is taken over at start: a whole profile folder, a
 * single file, and a legacy SQLite database with its "-wal". Each test lays out a temporary
 * folder, runs the step and compares what is on disk. The profile move leaves a marker that keeps
 * reporting pending until the finishing call removes it. The database step tries a rename first
 * and falls back to a copy, and tests replace its rename, its warning and its step hook to force
 * failures or a kill. Throughout, existing current data must win and the earlier data must survive
 * whatever goes wrong.
 */
#include "storage/migration.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <vector>

#include "support.h"

namespace {

using namespace storage_test;
namespace st = quillmorne::storage;

// Every file below `root` with its content ("<dir>" for folders).
std::map<std::string, std::string> snapshot(const fs::path& root) {
    std::map<std::string, std::string> out;
    // A missing root gives an empty map, so a test can compare states without first checking that
    // the folder exists.
    if (!fs::exists(root)) return out;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        const std::string rel = fs::relative(entry.path(), root).string();
        out[rel] = entry.is_directory() ? "<dir>" : read_file(entry.path());
    }
    return out;
}

// The paths build on each other in the order of declaration, so that order matters. None of the
// folders exists until a test writes into it.
class IdentityMigrationTest : public ::testing::Test {
  protected:
    TempDir dir_;
    fs::path app_ = dir_.path() / "Application Support";
    fs::path earlier_ = app_ / "de.qvd.orvel";
    fs::path current_ = app_ / "de.quillmorne.desktop";
    static constexpr const char* kName = "de.quillmorne.desktop";
};

TEST_F(IdentityMigrationTest, EarlierFolderFollowsTheDevSuffix) {
    // Only an exact, lower-case ".dev" at the very end picks the development folder. ".DEV" and
    // ".dev2" fall back to the production one, while a bare ".dev" counts.
    struct Case {
        const char* data_directory;
        const char* earlier;
    } cases[] = {
        {"de.quillmorne.desktop.dev", "de.qvd.orvel.dev"},
        {"de.quillmorne.desktop", "de.qvd.orvel"},
        {"de.quillmorne.desktop.DEV", "de.qvd.orvel"},
        {"de.quillmorne.desktop.dev2", "de.qvd.orvel"},
        {".dev", "de.qvd.orvel.dev"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(st::previous_identity_dir(app_, c.data_directory), app_ / c.earlier)
            << c.data_directory;

    // The development profile never takes the production profile's data.
    write_file(app_ / "de.qvd.orvel" / "qvd-orvel.db", "production");
    // Both earlier folders exist now, so taking the wrong one would show in the content below.
    write_file(app_ / "de.qvd.orvel.dev" / "qvd-orvel.db", "development");
    auto pending = st::migrate_previous_identity(app_, "de.quillmorne.desktop.dev");
    ASSERT_TRUE(pending.ok()) << pending.error();
    // True means that data was taken over and the migration still has to be finished.
    EXPECT_TRUE(*pending);
    EXPECT_EQ(read_file(app_ / "de.quillmorne.desktop.dev" / "quillmorne.db"), "development");
    EXPECT_EQ(read_file(app_ / "de.qvd.orvel" / "qvd-orvel.db"), "production");
    EXPECT_FALSE(fs::exists(app_ / "de.qvd.orvel.dev"));
}

// Follows one migration through all its states: moved, still pending on a second start, finished,
// and finished once more.
TEST_F(IdentityMigrationTest, MovesTheFolderRenamesItsFilesAndStaysPendingUntilFinished) {
    write_file(earlier_ / "qvd-orvel.db", "db");
    write_file(earlier_ / "qvd-orvel.db-wal", "wal");
    write_file(earlier_ / "logs" / "qvd-orvel.log", "log0");
    write_file(earlier_ / "logs" / "qvd-orvel.1.log", "log1");
    write_file(earlier_ / "logs" / "qvd-orvel.2.log", "log2");
    // A name that is not one of the app's own moves along with the folder but is not renamed.
    write_file(earlier_ / "other.txt", "kept");

    auto pending = st::migrate_previous_identity(app_, kName);
    ASSERT_TRUE(pending.ok()) << pending.error();
    EXPECT_TRUE(*pending);
    EXPECT_FALSE(fs::exists(earlier_));
    // The empty marker file is what carries the pending state from one start to the next. In the
    // other names only the stem changes; "-wal" and the log numbers stay.
    const std::map<std::string, std::string> expected = {
        {".quillmorne-identity-migration-pending", ""},
        {"quillmorne.db", "db"},
        {"quillmorne.db-wal", "wal"},
        {"logs", "<dir>"},
        {"logs/quillmorne.log", "log0"},
        {"logs/quillmorne.1.log", "log1"},
        {"logs/quillmorne.2.log", "log2"},
        {"other.txt", "kept"},
    };
    EXPECT_EQ(snapshot(current_), expected);

    // A start that did not get through set-up reports pending again.
    pending = st::migrate_previous_identity(app_, kName);
    ASSERT_TRUE(pending.ok());
    EXPECT_TRUE(*pending);
    EXPECT_EQ(snapshot(current_), expected);

    ASSERT_TRUE(st::finish_identity_migration(app_, kName).ok());
    EXPECT_FALSE(fs::exists(current_ / ".quillmorne-identity-migration-pending"));
    pending = st::migrate_previous_identity(app_, kName);
    ASSERT_TRUE(pending.ok());
    EXPECT_FALSE(*pending);
    EXPECT_TRUE(st::finish_identity_migration(app_, kName).ok());  // nothing left to remove
}

TEST_F(IdentityMigrationTest, NothingToTakeOverChangesNothing) {
    auto pending = st::migrate_previous_identity(app_, kName);
    ASSERT_TRUE(pending.ok());
    EXPECT_FALSE(*pending);
    // With no data to move, not even an empty current folder may be created.
    EXPECT_FALSE(fs::exists(current_));
}

// The two log names lie side by side in the current folder. Renaming the earlier one would destroy
// the newer log, so both stay, and no migration is reported.
TEST_F(IdentityMigrationTest, CurrentNamesAreNeverOverwritten) {
    write_file(current_ / "logs" / "qvd-orvel.log", "earlier");
    write_file(current_ / "logs" / "quillmorne.log", "current");
    const auto before = snapshot(current_);
    auto pending = st::migrate_previous_identity(app_, kName);
    ASSERT_TRUE(pending.ok()) << pending.error();
    EXPECT_FALSE(*pending);
    EXPECT_EQ(snapshot(current_), before);
}

TEST_F(IdentityMigrationTest, BothFoldersStopWithoutTouchingAnything) {
    write_file(earlier_ / "qvd-orvel.db", "old");
    write_file(current_ / "quillmorne.db", "new");
    const auto before = snapshot(app_);
    // The second round shows that a refusal leaves nothing behind, such as a marker, that would
    // let the next start go ahead.
    for (int start = 0; start < 2; ++start) {
        auto pending = st::migrate_previous_identity(app_, kName);
        ASSERT_FALSE(pending.ok());
        EXPECT_EQ(pending.error(),
                  "Both old and new app profiles exist; automatic data migration is unsafe");
        // The snapshot starts at the parent, so it covers both profiles at once.
        EXPECT_EQ(snapshot(app_), before);
    }
}

TEST_F(IdentityMigrationTest, AMarkerThatCannotBeWrittenStopsBeforeTheMove) {
    write_file(earlier_ / "qvd-orvel.db", "db");
    // A folder under the marker's name makes writing the marker fail. It sits in the earlier
    // folder because the marker is written there before the move and travels with it; a start
    // killed in between cannot lose it.
    fs::create_directories(earlier_ / ".quillmorne-identity-migration-pending");  // not a file
    auto pending = st::migrate_previous_identity(app_, kName);
    ASSERT_FALSE(pending.ok());
    // The wording comes from the failing call, so only its presence is checked.
    EXPECT_FALSE(pending.error().empty());
    EXPECT_TRUE(fs::exists(earlier_ / "qvd-orvel.db"));
    EXPECT_FALSE(fs::exists(current_));
}

// ---- move_if_present ----

class MoveTest : public ::testing::Test {
  protected:
    TempDir dir_;
    fs::path from_ = dir_.path() / "earlier";
    fs::path to_ = dir_.path() / "current";
};

TEST_F(MoveTest, MovesOnlyWhenTheEarlierExistsAndTheCurrentDoesNot) {
    ASSERT_TRUE(st::move_if_present(from_, to_).ok());  // nothing at all
    EXPECT_FALSE(fs::exists(to_));

    write_file(from_, "a");
    write_file(to_, "b");
    // Two existing files are not an error: the call succeeds and leaves both as they are.
    ASSERT_TRUE(st::move_if_present(from_, to_).ok());
    EXPECT_EQ(read_file(from_), "a");
    EXPECT_EQ(read_file(to_), "b");

    // With the current file out of the way the same call now moves, so it was only that file which
    // held it back.
    fs::remove(to_);
    ASSERT_TRUE(st::move_if_present(from_, to_).ok());
    EXPECT_FALSE(fs::exists(from_));
    EXPECT_EQ(read_file(to_), "a");
}

TEST_F(MoveTest, ACurrentEntryThatTheCheckCannotSeeIsStillNotReplaced) {
    // A dangling link fails the status query, so the check finds no current
    // file; the same holds for a file that appears right after the check.
    // The rename must refuse the replacement in both cases.
    write_file(from_, "a");
    fs::create_symlink(dir_.path() / "nowhere", to_);
    // The refused rename counts as success here, because a current entry exists after all.
    ASSERT_TRUE(st::move_if_present(from_, to_).ok());
    EXPECT_EQ(read_file(from_), "a");
    EXPECT_TRUE(fs::is_symlink(to_));

    fs::remove(to_);
    write_file(to_, "b");
    // Called directly, the rename reports the taken name as an error. move_if_present above is
    // what turns that into success.
    EXPECT_EQ(st::rename_no_replace(from_, to_), std::errc::file_exists);
    EXPECT_EQ(read_file(from_), "a");
    EXPECT_EQ(read_file(to_), "b");
    // A missing source gives a different error, so callers can tell the two cases apart.
    EXPECT_EQ(st::rename_no_replace(dir_.path() / "missing", dir_.path() / "x"),
              std::errc::no_such_file_or_directory);
}

// ---- the legacy database ----

// A WAL database whose last `wal_only` rows are committed to its "-wal" file
// only (no checkpoint on close), as a crash or a busy reader would leave it.
void make_wal_database(const fs::path& path, int main_rows, int wal_only) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    // Closing the last connection would otherwise write the "-wal" back into the main file and
    // delete it, and the database would lose the state the tests need.
    ASSERT_EQ(sqlite3_db_config(db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr), SQLITE_OK);
    auto exec = [&](const std::string& sql) {
        ASSERT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sql;
    };
    // Automatic checkpoints are off, so rows reach the main file only through the explicit
    // checkpoint below.
    exec("PRAGMA journal_mode = WAL; PRAGMA wal_autocheckpoint = 0;");
    exec("CREATE TABLE t (n INTEGER)");
    for (int i = 0; i < main_rows; ++i) exec("INSERT INTO t VALUES (" + std::to_string(i) + ")");
    // Moves everything so far into the main file and empties the "-wal". What is inserted after
    // this line stays in the "-wal" alone: with 3 and 2, rows 0 to 2 are in the main file and 3
    // and 4 are not.
    exec("PRAGMA wal_checkpoint(TRUNCATE)");
    for (int i = 0; i < wal_only; ++i)
        exec("INSERT INTO t VALUES (" + std::to_string(main_rows + i) + ")");
    sqlite3_close(db);
}

// Gives -1 when the file is missing or cannot be read as a database with this table, so a test can
// tell that from an empty table.
int count_rows(const fs::path& path) {
    sqlite3* db = nullptr;
    int count = -1;
    // Read-only also means that a missing file is not created by the check itself.
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_stmt* stmt = nullptr;
        if (sqlite3_prepare_v2(db, "SELECT count(*) FROM t", -1, &stmt, nullptr) == SQLITE_OK &&
            sqlite3_step(stmt) == SQLITE_ROW)
            count = sqlite3_column_int(stmt, 0);
        sqlite3_finalize(stmt);
    }
    // SQLite can hand out a connection even when opening fails, so it is closed in either case;
    // closing null does nothing.
    sqlite3_close(db);
    return count;
}

class LegacyDatabaseTest : public ::testing::Test {
  protected:
    // Makes the step believe the rename crossed file systems, which sends it to the copy. The
    // calls and warnings are collected in the fixture, so they add up over several starts in one
    // test.
    st::LegacyDatabaseOps failing_rename() {
        st::LegacyDatabaseOps ops;
        ops.rename = [this](const fs::path& from, const fs::path& to) {
            ++renames_;
            EXPECT_EQ(from, legacy_);
            EXPECT_EQ(to, current_);
            return std::make_error_code(std::errc::cross_device_link);
        };
        // The view is copied into a string, because the text behind it need not outlive the call.
        ops.warn = [this](std::string_view line) { warnings_.emplace_back(line); };
        return ops;
    }

    TempDir dir_;
    fs::path legacy_ = dir_.path() / "velno.db";
    fs::path current_ = dir_.path() / "quillmorne.db";
    int renames_ = 0;
    std::vector<std::string> warnings_;
};

TEST_F(LegacyDatabaseTest, MovesTheDatabaseWithEverythingItsWalHeld) {
    make_wal_database(legacy_, 3, 2);
    // Without a "-wal" at this point the test would prove nothing about the rows in it.
    ASSERT_TRUE(fs::exists(dir_.path() / "velno.db-wal"));
    ASSERT_TRUE(st::migrate_legacy_database(dir_.path()).ok());
    // Three rows from the main file and two from the "-wal".
    EXPECT_EQ(count_rows(current_), 5);
    for (const char* name : {"velno.db", "velno.db-wal", "velno.db-shm"})
        EXPECT_FALSE(fs::exists(dir_.path() / name)) << name;
}

// Runs the step in a child process that dies at `crash_at` as a kill would:
// no destructor runs and an open connection is never closed.
void run_and_die_at(const fs::path& dir, st::LegacyStep crash_at, st::LegacyDatabaseOps ops) {
    // ops was passed by value, so the hook set here does not reach the caller, whose next start
    // runs to its end.
    ops.at_step = [crash_at](st::LegacyStep step) {
        if (step == crash_at) ::_exit(0);
    };
    // The child works on the same files but has its own memory. _exit skips destructors and exit
    // handlers, so SQLite gets no chance to tidy up.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        (void)st::migrate_legacy_database(dir, ops);
        ::_exit(3);  // ran to the end without passing the crash point
    }
    int status = 0;
    // Waiting first makes sure the child is gone, and its file locks with it, before the caller
    // starts again.
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    // Status 0 comes from the hook and 3 from a run that passed it by, so a crash point that is no
    // longer reached cannot go unnoticed.
    ASSERT_EQ(WEXITSTATUS(status), 0) << "the crash point was never reached";
}

TEST_F(LegacyDatabaseTest, AKilledStartLosesNoRowAndTheNextStartFinishes) {
    struct Case {
        const char* name;
        st::LegacyStep crash_at;
        // Chooses the path: Renamed can be reached only when the rename works, Copied only when it
        // fails.
        bool rename_fails;  // the copy path
    } cases[] = {
        {"after the checkpoint", st::LegacyStep::Checkpointed, false},
        {"before the rename", st::LegacyStep::BeforeRename, false},
        {"after the rename", st::LegacyStep::Renamed, false},
        {"copy: after the checkpoint", st::LegacyStep::Checkpointed, true},
        {"copy: before the copy", st::LegacyStep::BeforeRename, true},
        {"copy: copied, not in place", st::LegacyStep::Copied, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets its own folder, so nothing left by one kill can help or disturb the next.
        TempDir dir;
        const fs::path legacy = dir.path() / "velno.db";
        const fs::path current = dir.path() / "quillmorne.db";
        make_wal_database(legacy, 0, 50);  // every row only in "-wal"
        st::LegacyDatabaseOps ops;
        if (c.rename_fails) {
            ops.rename = [](const fs::path&, const fs::path&) {
                return std::make_error_code(std::errc::cross_device_link);
            };
        }
        ops.warn = [](std::string_view) {};

        run_and_die_at(dir.path(), c.crash_at, ops);
        ASSERT_TRUE(st::migrate_legacy_database(dir.path(), ops).ok());  // the next start
        EXPECT_EQ(count_rows(current), 50);
        // The copy path keeps the legacy database with its 50 rows. After a rename the file is
        // gone and count_rows gives -1.
        EXPECT_EQ(count_rows(legacy), c.rename_fails ? 50 : -1);
        // A copy that the killed start had not yet put in place must not stay behind.
        EXPECT_FALSE(fs::exists(dir.path() / std::string(st::kLegacyCopyName)));
        if (!c.rename_fails) {
            EXPECT_FALSE(fs::exists(dir.path() / "velno.db-wal"));
        }

        // A third start finds nothing left to do.
        ASSERT_TRUE(st::migrate_legacy_database(dir.path(), ops).ok());
        EXPECT_EQ(count_rows(current), 50);
    }
}

// SQLite finds a "-wal" by the database's name alone. A stray one waiting under the new name would
// be taken for the moved database's own, so the step must not let the two meet.
TEST_F(LegacyDatabaseTest, CompanionsOfAMissingCurrentDatabaseAreNeverJoinedToTheLegacyOne) {
    make_wal_database(legacy_, 0, 50);
    // A WAL of some other database, left where "quillmorne.db-wal" goes.
    const fs::path other = dir_.path() / "other" / "x.db";
    fs::create_directories(other.parent_path());
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(other.c_str(), &db), SQLITE_OK);
    // Keeps the foreign rows in that database's "-wal", which is the only part copied next to the
    // legacy file.
    ASSERT_EQ(sqlite3_db_config(db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db,
                           "PRAGMA journal_mode = WAL; CREATE TABLE u (s TEXT);"
                           "INSERT INTO u VALUES ('foreign');",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(db);
    fs::copy_file(other.string() + "-wal", dir_.path() / "quillmorne.db-wal");

    ASSERT_TRUE(st::migrate_legacy_database(dir_.path()).ok());
    EXPECT_EQ(count_rows(current_), 50);
}

TEST_F(LegacyDatabaseTest, LeavesBothAloneWhenTheCurrentDatabaseExists) {
    // Plain text is enough here, since the contents are only compared.
    write_file(legacy_, "legacy");
    write_file(current_, "current");
    st::LegacyDatabaseOps ops = failing_rename();
    ASSERT_TRUE(st::migrate_legacy_database(dir_.path(), ops).ok());
    // The check comes before any attempt, so the rename is not even tried.
    EXPECT_EQ(renames_, 0);
    EXPECT_EQ(read_file(legacy_), "legacy");
    EXPECT_EQ(read_file(current_), "current");

    fs::remove(legacy_);
    ASSERT_TRUE(st::migrate_legacy_database(dir_.path(), ops).ok());  // no legacy: nothing
    EXPECT_EQ(renames_, 0);
}

TEST_F(LegacyDatabaseTest, AFailedRenameCopiesEverythingCommittedIncludingTheWal) {
    make_wal_database(legacy_, 3, 2);
    // The fault this guards against: a copy of the main file alone loses the
    // rows that sit only in "-wal".
    const fs::path main_only = dir_.path() / "main-only" / "x.db";
    fs::create_directories(main_only.parent_path());
    fs::copy_file(legacy_, main_only);
    // Confirms the setup: without its "-wal" the database has only 3 of its 5 rows.
    ASSERT_EQ(count_rows(main_only), 3);

    ASSERT_TRUE(st::migrate_legacy_database(dir_.path(), failing_rename()).ok());
    ASSERT_EQ(warnings_.size(), 1u);
    EXPECT_EQ(warnings_[0], "Could not move legacy database; copying instead: " +
                                std::make_error_code(std::errc::cross_device_link).message());
    EXPECT_EQ(count_rows(current_), 5);
    // The copy is a new file, so its mode is set by the step and not taken over by a rename: only
    // the owner may read or write it.
    EXPECT_EQ(mode_of(current_), 0600u);
    // The legacy database stays whole.
    EXPECT_TRUE(fs::exists(legacy_));
    EXPECT_EQ(count_rows(legacy_), 5);

    // The next start finds the current database and does nothing more.
    ASSERT_TRUE(st::migrate_legacy_database(dir_.path(), failing_rename()).ok());
    // Still 1 from the first start, as both sets of ops count in the same fixture.
    EXPECT_EQ(renames_, 1);
    EXPECT_EQ(warnings_.size(), 1u);
}

TEST_F(LegacyDatabaseTest, NeitherMovedNorCopiedStopsAndLeavesNoHalfCopy) {
    // The content has no SQLite header, so the copy fails after the rename did and neither way is
    // left.
    write_file(legacy_, std::string(8192, 'x'));  // not a database
    auto status = st::migrate_legacy_database(dir_.path(), failing_rename());
    ASSERT_FALSE(status.ok());
    // A fixed opening followed by SQLite's own message.
    EXPECT_EQ(status.error(),
              "failed to migrate the legacy quillmorne database: file is not a database");
    // The warning about the rename is given before the copy is tried, so it is there even though
    // the copy fails too.
    EXPECT_EQ(warnings_.size(), 1u);
    EXPECT_FALSE(fs::exists(current_));
    EXPECT_EQ(read_file(legacy_), std::string(8192, 'x'));
}

TEST_F(LegacyDatabaseTest, ACurrentDatabaseThatAppearsBeforeTheRenameWins) {
    make_wal_database(legacy_, 1, 1);
    st::LegacyDatabaseOps ops;
    // Puts the current file in place after the step has looked for it and just before the real
    // rename, the moment another process could do the same.
    ops.rename = [this](const fs::path& from, const fs::path& to) {
        write_file(current_, "arrived meanwhile");
        return st::rename_no_replace(from, to);
    };
    ops.warn = [this](std::string_view line) { warnings_.emplace_back(line); };
    ASSERT_TRUE(st::migrate_legacy_database(dir_.path(), ops).ok());
    EXPECT_EQ(read_file(current_), "arrived meanwhile");
    EXPECT_EQ(count_rows(legacy_), 2);
    // A taken name is not a reason to copy, so the step ends without the warning that goes with
    // the fallback.
    EXPECT_TRUE(warnings_.empty());
}

TEST_F(LegacyDatabaseTest, TheWarningGoesToTheLog) {
    make_wal_database(legacy_, 1, 0);
    // warn is left unset on purpose, so the line takes the default way to the log, which the test
    // environment opens at level "warn".
    st::LegacyDatabaseOps ops;
    ops.rename = [](const fs::path&, const fs::path&) {
        return std::make_error_code(std::errc::permission_denied);
    };
    ::testing::internal::CaptureStderr();
    ASSERT_TRUE(st::migrate_legacy_database(dir_.path(), ops).ok());
    const std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(
        log.find("level=WARN target=quillmorne Could not move legacy database; copying instead: "
                 "Permission denied"),
        std::string::npos)
        << log;
}

}  // namespace
