/*
 * Drives the settings store against real SQLite files in a temporary folder and checks the outcome
 * through a second connection, which sees what is in the table and not what the store keeps in
 * memory. Time comes from a simulated clock, so the timestamp of a row can be compared exactly and
 * tells which step wrote it. Failures are produced inside SQLite, with triggers that abort,
 * dropped tables, an authorizer, a progress handler or damaged file bytes, and each such test then
 * compares the rows, the active account scope or the value read back with the state before. Tests
 * that need the store's own connection open it first, keep its handle and pass the connection on
 * to the store. The later parts cover the wrapper around SQLite and the start over a damaged
 * settings file.
 */
#include "storage/storage.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <map>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include "logging/log.h"
#include "platform/sim/sim_platform.h"
#include "storage/sqlite.h"
#include "support.h"
#include "support/damaged_db.h"
#include "support/sim_clock.h"

namespace {

using namespace storage_test;
namespace st = quillmorne::storage;
using st::Json;

// Five characters of prefix and sixteen hex digits, 21 in all. The digits are the first eight
// bytes of the digest, and the tests below use this as the row prefix for the subject "abc".
constexpr const char* kScopeAbc =
    "user:ba7816bf8f01cfea";  // SHA-256("abc") begins ba7816bf8f01cfea

// GoogleTest builds a new fixture object for each test, so tests share neither folder, file nor
// clock. The members depend on their order: db_path_ is built from dir_, and clock_ is taken from
// sim_.
class StoreTest : public ::testing::Test {
  protected:
    // Calling this again after the earlier pointer was reset plays the next start of the
    // application over the same file and clock. A failed open is recorded as a test failure and
    // gives a null pointer.
    std::shared_ptr<st::Storage> open() {
        auto storage = st::Storage::open(db_path_, clock_);
        EXPECT_TRUE(storage.ok()) << storage.error();
        return storage.ok() ? *storage : nullptr;
    }

    TempDir dir_;
    // The "data" folder does not exist at first. Storage::open has to create it, while tests that
    // open the connection themselves create it beforehand.
    fs::path db_path_ = dir_.path() / "data" / "quillmorne.db";
    quillmorne::platform::sim::SimPlatform sim_ = quillmorne::testing::make_sim();
    std::shared_ptr<quillmorne::platform::sim::SimClock> clock_ = sim_.clock;
};

// ---- opening: default rows, retired keys, files ----

TEST_F(StoreTest, DefaultRowsAreWrittenOnceAndChangesSurviveTheNextStart) {
    auto storage = open();
    // Each row pairs the JSON text with the time of writing in milliseconds. Strings therefore
    // carry their own quotation marks inside the C++ literal, and the empty microphone name is two
    // quotes, not an empty text.
    const Rows expected = {
        {"shortcutPTT", {"\"ControlRight\"", clock_->unix_ms()}},
        {"shortcutHandsFree", {"\"AltRight\"", clock_->unix_ms()}},
        {"selectedMic", {"\"\"", clock_->unix_ms()}},
        {"automaticMicSelection", {"false", clock_->unix_ms()}},
        {"shortcutPTTCombo", {"\"Alt+Q\"", clock_->unix_ms()}},
        {"autoLaunch", {"true", clock_->unix_ms()}},
        {"activePresetId", {"\"intent\"", clock_->unix_ms()}},
    };
    RawDb raw(db_path_);
    EXPECT_EQ(raw.rows(), expected);

    // Moving the clock between steps gives each writer its own time. With the first open at T, the
    // change is written at T+1000 and the second open happens at T+2000, so the checks below
    // expect T+1000 for autoLaunch, T+2000 for activePresetId and T for shortcutPTT.
    clock_->advance(std::chrono::seconds(1));
    ASSERT_TRUE(storage->set("autoLaunch", false).ok());
    ASSERT_TRUE(storage->remove("activePresetId").ok());
    // The store has to be closed here, or the open below would be a second store beside the first
    // and not a restart.
    storage.reset();

    clock_->advance(std::chrono::seconds(1));
    storage = open();
    auto rows = raw.rows();
    EXPECT_EQ(rows["autoLaunch"], (Row{"false", clock_->unix_ms() - 1000}));    // kept
    EXPECT_EQ(rows["activePresetId"], (Row{"\"intent\"", clock_->unix_ms()}));  // written again
    EXPECT_EQ(rows["shortcutPTT"], expected.at("shortcutPTT"));                 // untouched
}

TEST_F(StoreTest, RetiredKeysGoAtOpenButOtherLegacyKeysStay) {
    // The first open exists for its side effect: it creates the table the raw connection inserts
    // into. The rows are then planted behind the store's back, and the second open is the one
    // under test.
    open().reset();
    RawDb raw(db_path_);
    const char* retired[] = {"backendBaseUrl",     "cloudAi.apiKey",    "cloudAi.apiUrl",
                             "cloudAi.provider",   "cloudAi.profiles",  "cloudAsr.apiKey",
                             "cloudAsr.appId",     "cloudAsr.provider", "cloudAsr.profiles",
                             "localAsr.modelsDir", "localAsr.modelId"};
    for (const char* key : retired) raw.put(key, "\"x\"");
    raw.put("serverBaseUrl", "\"https://example.invalid\"");
    // Shares its prefix with several retired keys. That it survives shows that removal goes by the
    // full name, not by everything under "cloudAi.".
    raw.put("cloudAi.other", "1");

    auto storage = open();
    auto rows = raw.rows();
    for (const char* key : retired) EXPECT_EQ(rows.count(key), 0u) << key;
    EXPECT_EQ(rows.count("serverBaseUrl"), 1u);
    EXPECT_EQ(rows.count("cloudAi.other"), 1u);
}

TEST_F(StoreTest, DatabaseFilesArePrivate) {
    auto storage = open();
    ASSERT_TRUE(storage->set("k", 1).ok());
    EXPECT_EQ(mode_of(db_path_.parent_path()), 0700u);
    // The log and shared memory files exist while a WAL connection is open and SQLite normally
    // deletes them when the last one closes, so they are checked before the store is reset.
    for (const char* suffix : {"", "-wal", "-shm"}) {
        const fs::path file = db_path_.string() + suffix;
        ASSERT_TRUE(fs::exists(file)) << file;
        EXPECT_EQ(mode_of(file), 0600u) << file;
    }
    storage.reset();

    // A file left readable by others is tightened at the next open.
    ::chmod(db_path_.c_str(), 0644);
    storage = open();
    EXPECT_EQ(mode_of(db_path_), 0600u);
}

TEST_F(StoreTest, OpenAnswersAnErrorForAPathSQLiteCannotUse) {
    fs::create_directories(db_path_);  // a folder where the file should be
    auto storage = st::Storage::open(db_path_, clock_);
    ASSERT_FALSE(storage.ok());
    EXPECT_FALSE(storage.error().empty());

    // The explicit length of 3 keeps the NUL inside the path. Built from a plain C string the path
    // would end after "a" and be a perfectly usable relative file name.
    auto with_nul = st::Storage::open(fs::path(std::string("a\0b", 3)), clock_);
    EXPECT_FALSE(with_nul.ok());
}

TEST_F(StoreTest, LinkedDatabaseFilesAreRefusedAndTheirTargetsLeftAlone) {
    struct Case {
        const char* name;
        // A suffix added to the database path; the empty one means the database file itself.
        const char* linked;  // which file of the store is a link
        bool dangling;
    } cases[] = {
        {"database", "", false},
        {"database, dangling", "", true},
        {"write-ahead log", "-wal", false},
        {"shared memory", "-shm", false},
    };
    // Each case has a folder of its own, so a link left by one case cannot be the reason another
    // one is refused.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const fs::path db = dir.path() / "data" / "quillmorne.db";
        const fs::path link = db.string() + c.linked;
        const fs::path target = dir.path() / "elsewhere";
        fs::create_directories(db.parent_path());
        if (!c.dangling) {
            write_file(target, "not yours");
            ::chmod(target.c_str(), 0644);
        }
        fs::create_symlink(target, link);

        auto storage = st::Storage::open(db, clock_);
        ASSERT_FALSE(storage.ok());
        // The message names the link and not what it points to. For the "-wal" case it ends in
        // "quillmorne.db-wal through a symbolic link".
        EXPECT_EQ(storage.error(),
                  "refusing to open " + link.string() + " through a symbolic link");
        EXPECT_TRUE(fs::is_symlink(link));
        // Opening through a dangling link with permission to create would bring the target into
        // being. For an existing target the mode is the telling sign: the store tightens its own
        // files to 0600, so 0644 shows that the link was not followed.
        if (c.dangling) {
            EXPECT_FALSE(fs::exists(target));
        } else {
            EXPECT_EQ(mode_of(target), 0644u);
            EXPECT_EQ(read_file(target), "not yours");
        }
    }
}

// Counts the transactions the connection commits.
int count_commits(void* counter) {
    // SQLite hands back the pointer given at registration, here the address of the test's counter,
    // which must live as long as the connection.
    ++*static_cast<int*>(counter);
    // Any other value would make SQLite turn the commit into a rollback.
    return 0;  // go on with the commit
}

TEST_F(StoreTest, DefaultRowsAreWrittenInOneTransaction) {
    fs::create_directories(db_path_.parent_path());
    auto connection = st::Database::open_settings(db_path_);
    ASSERT_TRUE(connection.ok());
    int commits = 0;
    // The hook is set before the store takes the connection over, so the commits of the schema
    // set-up are counted too. Moving the wrapper hands over the same SQLite handle, and the hook
    // stays with it.
    sqlite3_commit_hook(connection->handle(), &count_commits, &commits);
    auto opened = st::Storage::open_on(std::move(*connection), clock_);
    ASSERT_TRUE(opened.ok()) << opened.error();
    // The schema batch (journal mode, table), then all seven default rows,
    // then all eleven retired keys: not one commit, and one sync, per row.
    EXPECT_EQ(commits, 4);
    // The raw connection can see committed rows only, so the seven are really in the table and not
    // in a transaction still open.
    EXPECT_EQ(RawDb(db_path_).rows().size(), 7u);
}

TEST_F(StoreTest, AFailedDefaultRowFailsTheOpenAndWritesNoneOfThem) {
    fs::create_directories(db_path_.parent_path());
    {
        // The table is made by hand, before the store has ever run, because the trigger needs a
        // table to hang on. The block closes this connection before the store opens the file.
        RawDb raw(db_path_);
        raw.exec(
            "CREATE TABLE app_settings (key TEXT PRIMARY KEY, value_json TEXT NOT NULL, "
            "updated_at INTEGER NOT NULL)");
        // Fires for one of the seven default keys and lets the others pass. RAISE(ABORT) gives its
        // text as the SQLite error message, which is how the test recognises its own failure in
        // the answer of the open.
        raw.exec(
            "CREATE TRIGGER no_mic BEFORE INSERT ON app_settings WHEN NEW.key = 'selectedMic' "
            "BEGIN SELECT RAISE(ABORT, 'disk I/O error'); END;");
    }
    auto storage = st::Storage::open(db_path_, clock_);
    ASSERT_FALSE(storage.ok());
    EXPECT_EQ(storage.error(), "disk I/O error");
    // An empty table means that rows inserted ahead of the failing one were rolled back with it.
    EXPECT_TRUE(RawDb(db_path_).rows().empty());
}

// ---- the store commands ----

TEST_F(StoreTest, LegacyKeysCanNeitherBeReadNorWrittenByPages) {
    auto storage = open();
    RawDb raw(db_path_);
    for (const char* key :
         {"backendBaseUrl", "serverBaseUrl", "cloudAsr.appId", "cloudAi.x", "localAsr.y"}) {
        // Planted past the store, so there is a value to find. The null answer below then comes
        // from the refusal and not from a missing row.
        raw.put(key, "\"stored\"");
        EXPECT_EQ(st::store_get(*storage, key), Json(nullptr)) << key;
        auto answer = st::store_set(*storage, key, "new");
        ASSERT_FALSE(answer.ok()) << key;
        EXPECT_EQ(answer.error(), "this setting is managed by quillmorne");
        // Read through the raw connection, since the store itself would answer null whether or not
        // the refused write had changed the row.
        EXPECT_EQ(raw.value(key), "\"stored\"") << key;
    }
    // Only exact names and dotted prefixes are legacy.
    for (const char* key :
         {"serverBaseUrlX", "backendBaseUrl2", "cloudAiX", "cloudAsr", "LocalAsr.y"}) {
        // The five near misses differ by a longer name, a missing dot or the case of one letter.
        // "cloudAsr" alone is an ordinary key, while "cloudAsr.appId" above is refused.
        auto answer = st::store_set(*storage, key, "v");
        ASSERT_TRUE(answer.ok()) << key;
        EXPECT_EQ(*answer, Json(nullptr));
        EXPECT_EQ(st::store_get(*storage, key), Json("v")) << key;
    }
}

// The claim moves a legacy row into the account like any plain key; under
// that account's name it stays out of the pages' reach all the same.
TEST_F(StoreTest, LegacyKeysClaimedIntoAnAccountStayOutOfReach) {
    auto storage = open();
    RawDb raw(db_path_);
    raw.put("serverBaseUrl", "\"https://old.example\"");
    raw.put("cloudAsr.secret", "\"stored secret\"");
    ASSERT_TRUE(storage->set_active_account("abc").ok());
    // The subject is not blank, so the optional holds a value and may be dereferenced.
    const std::string scope = *st::account_scope_for("abc");
    for (const char* name : {"serverBaseUrl", "cloudAsr.secret"}) {
        // Already in its full form, "user:" and sixteen digits, then the name. Such a key gets no
        // second prefix, so the refusal has to look at the part behind the scope; testing the
        // start of the key alone would let it through.
        const std::string key = scope + ":" + name;
        const auto stored = raw.value(key);
        ASSERT_TRUE(stored) << key;  // the claim moved it
        EXPECT_EQ(st::store_get(*storage, key), Json(nullptr)) << key;
        auto answer = st::store_set(*storage, key, "new");
        ASSERT_FALSE(answer.ok()) << key;
        EXPECT_EQ(answer.error(), "this setting is managed by quillmorne");
        EXPECT_EQ(raw.value(key), stored) << key;
    }
    // An account's own settings under the same form stay readable.
    const std::string own = scope + ":cloudAsrNotes";
    ASSERT_TRUE(st::store_set(*storage, own, "v").ok());
    EXPECT_EQ(st::store_get(*storage, own), Json("v"));
}

TEST_F(StoreTest, KeysAreScopedByKindWithByteWisePrefixes) {
    auto storage = open();
    // The flag says whether a key gets the account's prefix once an account is active. Keys that
    // start with "device:" or "user:" and named device settings such as selectedMic are left as
    // they are.
    struct Case {
        const char* key;
        bool scoped;
    } cases[] = {
        {"activePresetId", true},
        {"device:updates.attempt", false},
        {"device:", false},
        {"user:0123456789abcdef:x", false},
        {"user:", false},
        {"selectedMic", false},
        {"muteSystemAudioWhileRecording", false},
        {"Device:x", true},  // letter case counts
        {"USER:x", true},
        {"selectedmic", true},
        {"device", true},
        {"", true},
    };
    // Without an active account even the keys marked as scoped come back unchanged.
    for (const auto& c : cases)
        EXPECT_EQ(storage->scoped_key(c.key), c.key) << "no scope: " << c.key;
    EXPECT_EQ(st::get_history_storage_key(*storage), "localHistoryRecords");

    ASSERT_TRUE(storage->set_active_account("abc").ok());
    ASSERT_EQ(storage->active_scope(), kScopeAbc);
    for (const auto& c : cases) {
        // For "activePresetId" this gives "user:ba7816bf8f01cfea:activePresetId". The empty key is
        // scoped as well and becomes the prefix with its colon and nothing after it.
        const std::string expected = c.scoped ? std::string(kScopeAbc) + ":" + c.key : c.key;
        EXPECT_EQ(storage->scoped_key(c.key), expected) << c.key;
    }
    EXPECT_EQ(st::get_history_storage_key(*storage),
              std::string(kScopeAbc) + ":localHistoryRecords");

    // Reads and writes go to the scoped row only.
    RawDb raw(db_path_);
    ASSERT_TRUE(st::store_set(*storage, "activePresetId", "mine").ok());
    EXPECT_EQ(raw.value(std::string(kScopeAbc) + ":activePresetId"), "\"mine\"");
    // Puts a plain row beside the scoped one under the same name. The read must still give "mine",
    // so there is no mixing of the two while an account is active.
    raw.put("activePresetId", "\"plain\"");
    EXPECT_EQ(st::store_get(*storage, "activePresetId"), Json("mine"));
}

TEST(AccountScope, IsDerivedFromTheTrimmedSubject) {
    EXPECT_EQ(st::account_scope_for("abc"), kScopeAbc);
    EXPECT_EQ(st::account_scope_for("  abc\t\n"), kScopeAbc);
    // The literal is split because a, b and c are hex digits: written together, the escape before
    // them would run on into "abc" and no longer stand for one byte.
    EXPECT_EQ(st::account_scope_for("\xE3\x80\x80"
                                    "abc\xC2\xA0"),
              kScopeAbc);  // U+3000, U+00A0
    // Trimming is the one change made to the subject. Letter case is kept, so "ABC" is another
    // account.
    EXPECT_NE(st::account_scope_for("ABC"), kScopeAbc);
    EXPECT_EQ(st::account_scope_for(""), std::nullopt);
    // When nothing is left after trimming there is no scope at all, rather than one derived from
    // an empty text that all blank subjects would share.
    EXPECT_EQ(st::account_scope_for(" \t\r\n\xE2\x80\x83"), std::nullopt);

    for (const char* subject : {"a", "google-oauth2|1234567890", "\xF0\x9F\x98\x80"}) {
        auto scope = st::account_scope_for(subject);
        ASSERT_TRUE(scope);
        // Five characters for "user:" plus sixteen digits. The search below starts at index 5 to
        // skip the prefix, whose letters are not all hex digits, and accepts lower case only.
        ASSERT_EQ(scope->size(), 21u);
        EXPECT_TRUE(scope->starts_with("user:"));
        EXPECT_EQ(scope->find_first_not_of("0123456789abcdef", 5), std::string::npos) << *scope;
    }
}

// ---- the claim ----

class ClaimTest : public StoreTest {
  protected:
    // The store is opened before the raw connection, because that open creates the folder and the
    // table. No account has been set at this point, so each test starts with the claim still to be
    // made.
    void SetUp() override {
        StoreTest::SetUp();
        storage_ = open();
        raw_ = std::make_unique<RawDb>(db_path_);
    }
    std::shared_ptr<st::Storage> storage_;
    std::unique_ptr<RawDb> raw_;
};

TEST_F(ClaimTest, BlankSubjectClearsTheScopeAndClaimsNothing) {
    ASSERT_TRUE(storage_->set_active_account("abc").ok());
    // Removing the marker makes a claim possible again. Without this step the row "plain" would
    // stay in place even if a blank subject did start a claim, and the test would prove nothing.
    raw_->exec("DELETE FROM app_settings WHERE key = 'device:legacy-user-data-claimed'");
    raw_->put("plain", "1");
    // A subject of white space and no subject at all have to behave alike. Both rounds start from
    // the same rows, as neither may change them.
    for (const std::optional<std::string>& subject :
         {std::optional<std::string>(" \t "), std::optional<std::string>()}) {
        ASSERT_TRUE(storage_->set_active_account(subject).ok());
        EXPECT_EQ(storage_->active_scope(), std::nullopt);
        EXPECT_FALSE(raw_->value("device:legacy-user-data-claimed"));
        EXPECT_EQ(raw_->value("plain"), "1");
    }
}

TEST_F(ClaimTest, MovesPlainKeysIntoTheFirstScopeOnce) {
    // The last argument is the row's time. The values 11 to 16 are all different, so the checks
    // below can tell that a moved row brought its own time along and was not stamped anew.
    raw_->put("theme", "\"dark\"", 11);
    raw_->put("activePresetId", "\"plain\"", 12);
    // The account already has a row of this name. The claim must keep it and drop the plain one,
    // and the time of 13 rather than 12 shows which of the two remained.
    raw_->put(std::string(kScopeAbc) + ":activePresetId", "\"scoped\"", 13);
    raw_->put("device:updates.attempt", "2", 14);
    raw_->put("user:ffffffffffffffff:x", "3", 15);
    // With a capital D this is no device key, so it counts as a plain one and moves like "theme".
    raw_->put("Device:odd", "4", 16);
    const Rows before = raw_->rows();

    ASSERT_TRUE(storage_->set_active_account("abc").ok());
    // Left non-const for the lookups with []. A row that is absent gives an empty Row, which makes
    // the comparison fail instead of throwing.
    Rows after = raw_->rows();
    const std::string s = kScopeAbc;
    EXPECT_EQ(after[s + ":theme"], (Row{"\"dark\"", 11}));             // value and time kept
    EXPECT_EQ(after[s + ":activePresetId"], (Row{"\"scoped\"", 13}));  // scoped value wins
    EXPECT_EQ(after[s + ":Device:odd"], (Row{"4", 16}));
    EXPECT_EQ(after[s + ":shortcutPTT"], before.at("shortcutPTT"));
    EXPECT_EQ(after["device:updates.attempt"], (Row{"2", 14}));
    EXPECT_EQ(after["user:ffffffffffffffff:x"], (Row{"3", 15}));
    EXPECT_EQ(after["selectedMic"], before.at("selectedMic"));
    // The marker's value is the claiming scope as JSON text, hence the added quotes, and its time
    // is that of the claim.
    EXPECT_EQ(after["device:legacy-user-data-claimed"], (Row{"\"" + s + "\"", clock_->unix_ms()}));
    // Goes over the whole table rather than the planted keys, so the default rows written at open
    // are covered as well: what remains is under an account, under "device:" or a named device
    // setting.
    for (const auto& [key, row] : after) {
        EXPECT_TRUE(key.starts_with("user:") || key.starts_with("device:") ||
                    st::is_device_setting_key(key))
            << "plain key left: " << key;
    }

    // Plain keys written later stay where they are, for every later account.
    ASSERT_TRUE(storage_->set_active_account(std::nullopt).ok());
    // With no account active this writes a plain row, the kind a claim would take if a second one
    // were made.
    ASSERT_TRUE(storage_->set("later", true).ok());
    ASSERT_TRUE(storage_->set_active_account("someone else").ok());
    EXPECT_EQ(storage_->active_scope(), st::account_scope_for("someone else"));
    EXPECT_EQ(raw_->value("later"), "true");
    // The marker still names the first account, although another one is active now.
    EXPECT_EQ(raw_->value("device:legacy-user-data-claimed"), "\"" + s + "\"");
}

TEST_F(ClaimTest, FailureHalfWayLeavesTableAndScopeAsTheyWere) {
    ASSERT_TRUE(storage_->set_active_account(std::nullopt).ok());
    // Three rows, so that the failing one has neighbours. Whatever the claim did to "a" or "c"
    // before it came to "b" has to be undone.
    raw_->put("a", "1");
    raw_->put("b", "2");
    raw_->put("c", "3");
    // The copy of "b" fails as a full disk would.
    raw_->exec(std::string("CREATE TRIGGER fail_b BEFORE INSERT ON app_settings WHEN NEW.key = '") +
               kScopeAbc + ":b' BEGIN SELECT RAISE(ABORT, 'database or disk is full'); END;");
    const Rows before = raw_->rows();

    auto status = storage_->set_active_account("abc");
    ASSERT_FALSE(status.ok());
    EXPECT_EQ(status.error(), "database or disk is full");
    // Comparing the whole table catches both halves of a partial move, copies left under the
    // account and plain rows already deleted.
    EXPECT_EQ(raw_->rows(), before);
    EXPECT_EQ(storage_->active_scope(), std::nullopt);

    // The marker was not written, so the next call claims.
    raw_->exec("DROP TRIGGER fail_b");
    ASSERT_TRUE(storage_->set_active_account("abc").ok());
    // The same rows move without being planted again, which shows that the failed attempt lost
    // none of them.
    EXPECT_EQ(raw_->value(std::string(kScopeAbc) + ":b"), "2");
    EXPECT_FALSE(raw_->value("b"));
}

TEST_F(ClaimTest, FailureKeepsThePreviousScope) {
    ASSERT_TRUE(storage_->set_active_account("abc").ok());
    // With the marker in place the second account would not start a claim and so could not fail.
    // Taking it out forces the claim to run, and the trigger below stops it when it writes the
    // marker.
    raw_->exec("DELETE FROM app_settings WHERE key = 'device:legacy-user-data-claimed'");
    raw_->exec(
        "CREATE TRIGGER no_marker BEFORE INSERT ON app_settings WHEN NEW.key = "
        "'device:legacy-user-data-claimed' BEGIN SELECT RAISE(ABORT, 'marker refused'); END;");
    auto status = storage_->set_active_account("other");
    ASSERT_FALSE(status.ok());
    EXPECT_EQ(status.error(), "marker refused");
    // The scope must stay with the earlier account, not go to the new one and not be cleared, or
    // later reads and writes would use rows that do not belong to the account still in force.
    EXPECT_EQ(storage_->active_scope(), kScopeAbc);
}

// Refuses the next SELECT prepared on the connection: the claim's check.
struct SelectRefuser {
    // Works for one refusal: the callback clears it, so the call after the failed one runs
    // normally without the test having to switch anything off.
    std::atomic<bool> armed{false};
    static int callback(void* self, int action, const char*, const char*, const char*,
                        const char*) {
        auto* refuser = static_cast<SelectRefuser*>(self);
        // SQLite asks the authorizer while it compiles a statement, and a denial makes the
        // preparation fail with "not authorized". The order of the test matters: the flag is
        // cleared when a SELECT is seen, so other actions asked about first do not use it up.
        if (action == SQLITE_SELECT && refuser->armed.exchange(false)) return SQLITE_DENY;
        return SQLITE_OK;
    }
};

TEST_F(StoreTest, AFailedClaimCheckIsAnErrorAndNeverASecondClaim) {
    fs::create_directories(db_path_.parent_path());
    auto connection = st::Database::open_settings(db_path_);
    ASSERT_TRUE(connection.ok());
    // Declared before the store, and so destroyed after it. SQLite keeps the bare pointer for as
    // long as the connection is open.
    SelectRefuser refuser;
    sqlite3_set_authorizer(connection->handle(), &SelectRefuser::callback, &refuser);
    auto opened = st::Storage::open_on(std::move(*connection), clock_);
    ASSERT_TRUE(opened.ok()) << opened.error();
    auto storage = *opened;
    RawDb raw(db_path_);

    ASSERT_TRUE(storage->set_active_account("abc").ok());  // the first claim
    ASSERT_TRUE(storage->set_active_account(std::nullopt).ok());
    // A plain row written after the claim. If a failed check were taken for a missing marker, this
    // row would be moved into the second account.
    ASSERT_TRUE(storage->set("written later", 1).ok());
    const Rows before = raw.rows();

    refuser.armed = true;
    auto status = storage->set_active_account("other");
    ASSERT_FALSE(status.ok());
    EXPECT_EQ(status.error(), "not authorized");
    EXPECT_EQ(storage->active_scope(), std::nullopt);
    EXPECT_EQ(raw.rows(), before);

    // Once the check answers, the earlier claim is seen and nothing moves.
    ASSERT_TRUE(storage->set_active_account("other").ok());
    EXPECT_EQ(raw.rows(), before);
}

// Interrupts the claim's key list once it has handed out a row, as a read
// error in the middle of the table would.
struct ListInterrupter {
    // Stays set until the test clears it, unlike the flag of SelectRefuser, since the handler is
    // asked many times before the list is under way.
    std::atomic<bool> armed{false};
    // Must be filled in before the flag is set, because the callback walks the statements of this
    // connection. It is not owned here.
    sqlite3* db = nullptr;
    // A progress handler that returns anything but 0 makes SQLite abandon the running operation
    // with the error "interrupted".
    static int callback(void* self) {
        auto* interrupter = static_cast<ListInterrupter*>(self);
        if (!interrupter->armed) return 0;
        for (sqlite3_stmt* stmt = sqlite3_next_stmt(interrupter->db, nullptr); stmt != nullptr;
             stmt = sqlite3_next_stmt(interrupter->db, stmt)) {
            // Matches the SQL text exactly, so it has to change together with the store's
            // statement. If the two drifted apart, the handler would let the claim succeed and the
            // test would fail at its first check of the status.
            if (std::string_view(sqlite3_sql(stmt)) == "SELECT key FROM app_settings" &&
                sqlite3_stmt_busy(stmt))
                return 1;
        }
        return 0;
    }
};

TEST_F(StoreTest, AClaimWhoseKeyListFailsHalfWayMovesNothing) {
    fs::create_directories(db_path_.parent_path());
    auto connection = st::Database::open_settings(db_path_);
    ASSERT_TRUE(connection.ok());
    ListInterrupter interrupter;
    interrupter.db = connection->handle();
    // The interval of 1 makes SQLite call the handler as often as it can, so that the short run
    // over a few rows is not missed. Until the flag is set the callback returns at once and the
    // open goes through undisturbed.
    sqlite3_progress_handler(connection->handle(), 1, &ListInterrupter::callback, &interrupter);
    auto opened = st::Storage::open_on(std::move(*connection), clock_);
    ASSERT_TRUE(opened.ok()) << opened.error();
    auto storage = *opened;
    RawDb raw(db_path_);
    for (const char* key : {"a", "b", "c", "d"}) raw.put(key, "1");
    const Rows before = raw.rows();

    interrupter.armed = true;
    auto status = storage->set_active_account("abc");
    ASSERT_FALSE(status.ok());
    EXPECT_EQ(status.error(), "interrupted");
    // Going on with the keys read so far would have moved some rows and written the marker, and
    // the remaining rows would then have stayed behind for good.
    EXPECT_EQ(raw.rows(), before);  // no key moved, no marker
    EXPECT_EQ(storage->active_scope(), std::nullopt);

    interrupter.armed = false;
    ASSERT_TRUE(storage->set_active_account("abc").ok());
    for (const char* key : {"a", "b", "c", "d"})
        EXPECT_EQ(raw.value(std::string(kScopeAbc) + ":" + key), "1") << key;
}

// ---- values ----

TEST_F(StoreTest, ValuesAreStoredCompactWithSortedMembersAndReadBack) {
    auto storage = open();
    RawDb raw(db_path_);
    const Json value = Json::parse(R"({"z":1,"a":[true,null,{"y":"\u00e9","b":2.5}],"m":{}})");
    ASSERT_TRUE(storage->set("nested", value).ok());
    // Members are sorted at each level: z, a, m becomes a, m, z, and the inner y, b becomes b, y.
    // Arrays keep their order, and the escaped letter is stored as its two UTF-8 bytes.
    EXPECT_EQ(raw.value("nested"),
              "{\"a\":[true,null,{\"b\":2.5,\"y\":\"\xC3\xA9\"}],\"m\":{},\"z\":1}");
    // Both sides are dumped with sorted members, so the comparison is about content and not about
    // the order the source text happened to use.
    EXPECT_EQ(quillmorne::util::dump_sorted(storage->get("nested")),
              quillmorne::util::dump_sorted(value));

    // The same key is overwritten with one kind of value after another. A stored null is a value
    // too and reads back as null.
    for (const Json& v : {Json(nullptr), Json(false), Json(-7), Json("text"), Json::array()}) {
        ASSERT_TRUE(storage->set("v", v).ok());
        EXPECT_EQ(storage->get("v"), v);
    }
}

TEST_F(StoreTest, AStoredValueThatIsNotJsonReadsAsTheDefaultAndIsLogged) {
    auto storage = open();
    RawDb raw(db_path_);
    // A bare word, valid JSON followed by more text, an empty text, and an object that names one
    // member twice.
    for (const char* bad : {"bare", "true x", "", "{\"a\":1,\"a\":2}"}) {
        raw.put("bad", bad);
        ::testing::internal::CaptureStderr();
        EXPECT_EQ(st::store_get(*storage, "bad"), Json(nullptr)) << bad;
        EXPECT_EQ(storage->get("bad", Json(5)), Json(5)) << bad;
        const std::string log = ::testing::internal::GetCapturedStderr();
        // The message is expected in each round although the key stays the same, so a read that
        // failed to parse must not be remembered. It names the key but must not show the value,
        // which may be private.
        EXPECT_NE(log.find("[STORE] read of \"bad\" failed: the stored value is not valid JSON"),
                  std::string::npos)
            << log;
        // The empty text is left out because a search for it succeeds in any string.
        if (*bad != '\0') {
            EXPECT_EQ(log.find(bad), std::string::npos) << "value leaked into the log";
        }
    }
    // Stores the value with the type BLOB in place of TEXT. A TEXT column does not convert blobs,
    // so the store meets a value of the wrong type and has to fall back to the default.
    raw.exec("UPDATE app_settings SET value_json = x'7472756520' WHERE key = 'bad'");  // a blob
    EXPECT_EQ(storage->get("bad", Json("d")), Json("d"));
    EXPECT_EQ(storage->get("missing", Json("d")), Json("d"));
}

TEST_F(StoreTest, DatabaseErrorsGiveTheDefaultOnReadAndTheErrorTextOnWrite) {
    auto storage = open();
    RawDb raw(db_path_);
    raw.exec("DROP TABLE app_settings");

    ::testing::internal::CaptureStderr();
    EXPECT_EQ(storage->get("k", Json(3)), Json(3));
    // A failed read takes the same way out as a missing row, so the shortcut keeps its built-in
    // text even when the table is gone.
    EXPECT_EQ(storage->get_string_or_default("studio.shortcut.flow"), "Fn");
    const std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("[STORE] read of \"k\" failed: no such table: app_settings"),
              std::string::npos)
        << log;

    // Writes report what reads hide: the caller gets SQLite's own message and can tell that
    // nothing was saved.
    auto answer = st::store_set(*storage, "k", 1);
    ASSERT_FALSE(answer.ok());
    EXPECT_EQ(answer.error(), "no such table: app_settings");
    EXPECT_FALSE(storage->remove("k").ok());
}

TEST_F(StoreTest, StringReadsFallBackToTheShortcutDefaults) {
    auto storage = open();
    // An earlier account took the plain rows; the start-up defaults are
    // unscoped, so this account has no row of its own.
    ASSERT_TRUE(storage->set_active_account("first").ok());
    ASSERT_TRUE(storage->set_active_account("abc").ok());
    // The plain read gives null for the same key that the string read below answers from its table
    // of defaults.
    EXPECT_EQ(st::store_get(*storage, "shortcutPTT"), Json(nullptr));
    EXPECT_EQ(storage->get_string_or_default("shortcutPTT"), "ControlRight");
    EXPECT_EQ(storage->get_string_or_default("studio.shortcut.flow"), "Fn");
    EXPECT_EQ(storage->get_string_or_default("studio.shortcut.true"), "ControlLeft+MetaLeft");
    EXPECT_EQ(storage->get_string_or_default("unknown"), "");

    // A stored number is not a string, so it is passed over and the default is used.
    ASSERT_TRUE(storage->set("studio.shortcut.flow", 42).ok());
    EXPECT_EQ(storage->get_string_or_default("studio.shortcut.flow"), "Fn");
    ASSERT_TRUE(storage->set("studio.shortcut.flow", "AltLeft").ok());
    EXPECT_EQ(storage->get_string_or_default("studio.shortcut.flow"), "AltLeft");
    // An empty string is a real answer and is returned as it is; the default stands in for a
    // missing or non-string value, not for an empty one.
    ASSERT_TRUE(storage->set("studio.shortcut.flow", "").ok());
    EXPECT_EQ(storage->get_string_or_default("studio.shortcut.flow"), "");
}

TEST(ShortcutDefaults, GiveTextsForStringRowsOnly) {
    EXPECT_EQ(st::shortcut_setting_default("shortcutPTT"), "ControlRight");
    EXPECT_EQ(st::shortcut_setting_default("shortcutHandsFree"), "AltRight");
    // Here the default is present and empty, which is different from the std::nullopt of the names
    // below that have no text.
    EXPECT_EQ(st::shortcut_setting_default("selectedMic"), "");
    EXPECT_EQ(st::shortcut_setting_default("studio.shortcut.true"), "ControlLeft+MetaLeft");
    EXPECT_EQ(st::shortcut_setting_default("automaticMicSelection"), std::nullopt);
    // This key does have a default row holding a JSON string, yet it gives no text here.
    EXPECT_EQ(st::shortcut_setting_default("shortcutPTTCombo"), std::nullopt);
    EXPECT_EQ(st::shortcut_setting_default("ShortcutPTT"), std::nullopt);
    EXPECT_EQ(st::shortcut_setting_default_json("automaticMicSelection"), "false");
}

// ---- values kept in memory ----

TEST_F(StoreTest, ReadsAreServedFromMemoryOnceTheDatabaseAnswered) {
    auto storage = open();
    RawDb raw(db_path_);
    // One of three ways a key becomes known to the store: by a write, by a read that finds a row,
    // and by a read that finds none.
    ASSERT_TRUE(storage->set("written", Json::parse(R"({"z":1,"a":2})")).ok());
    raw.put("read", "[1]");
    EXPECT_EQ(storage->get("read"), Json::parse("[1]"));
    // What is remembered is that the row is absent, not the 7. Asked again below with 8 as the
    // default, the store answers 8.
    EXPECT_EQ(storage->get("absent", Json(7)), Json(7));

    // With the table gone only memory can answer.
    raw.exec("DROP TABLE app_settings");
    ::testing::internal::CaptureStderr();
    // Members in stored order, as a read of the row gives them.
    EXPECT_EQ(storage->get("written").dump(), R"({"a":2,"z":1})");
    EXPECT_EQ(storage->get("read"), Json::parse("[1]"));
    EXPECT_EQ(storage->get("absent", Json(8)), Json(8));
    // An empty log is the proof that memory answered: a trip to the database would have failed on
    // the missing table and been reported.
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");

    // A key never read still goes to the database, and its failure is reported.
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(storage->get("other", Json(3)), Json(3));
    EXPECT_NE(::testing::internal::GetCapturedStderr().find(
                  "[STORE] read of \"other\" failed: no such table: app_settings"),
              std::string::npos);
}

TEST_F(StoreTest, AFailedWriteLeavesTheKeptValue) {
    auto storage = open();
    RawDb raw(db_path_);
    ASSERT_TRUE(storage->set("k", 1).ok());
    // Setting a key whose row exists ends in an update, so this trigger stops the write. The
    // trigger for deletes is a separate one and can be dropped alone later on.
    raw.exec(
        "CREATE TRIGGER no_update BEFORE UPDATE ON app_settings WHEN NEW.key = 'k' "
        "BEGIN SELECT RAISE(ABORT, 'database or disk is full'); END;");
    raw.exec(
        "CREATE TRIGGER no_delete BEFORE DELETE ON app_settings WHEN OLD.key = 'k' "
        "BEGIN SELECT RAISE(ABORT, 'database or disk is full'); END;");
    EXPECT_FALSE(storage->set("k", 2).ok());
    // Were memory changed before the database agreed, this would read 2 while the row still holds
    // 1, and the setting would jump back at the next start.
    EXPECT_EQ(storage->get("k"), Json(1));
    EXPECT_FALSE(storage->remove("k").ok());
    EXPECT_EQ(storage->get("k"), Json(1));
    EXPECT_EQ(raw.value("k"), "1");

    raw.exec("DROP TRIGGER no_delete");
    ASSERT_TRUE(storage->remove("k").ok());
    // A successful removal has to clear the remembered value as well, otherwise the old 1 would
    // still be returned in place of the default.
    EXPECT_EQ(storage->get("k", Json("gone")), Json("gone"));
}

TEST_F(StoreTest, TheClaimLeavesNoStaleValueBehind) {
    auto storage = open();
    // Leaves "theme" in memory under its plain name. The claim then moves the row in the database,
    // and the last read shows whether the plain name was forgotten with it.
    ASSERT_TRUE(storage->set("theme", "dark").ok());
    EXPECT_EQ(storage->get("theme"), Json("dark"));
    ASSERT_TRUE(storage->set_active_account("abc").ok());
    EXPECT_EQ(storage->get("theme"), Json("dark"));  // now the account's row
    ASSERT_TRUE(storage->set_active_account(std::nullopt).ok());
    EXPECT_EQ(storage->get("theme"), Json(nullptr));  // the plain row moved away
}

TEST_F(StoreTest, ConcurrentCallersAreSerialised) {
    auto storage = open();
    std::vector<std::jthread> threads;
    std::atomic<int> failures{0};
    for (int t = 0; t < 4; ++t) {
        // The thread number is captured by value, as the loop variable changes while the threads
        // run; the store and the counter are shared by reference.
        threads.emplace_back([&, t] {
            for (int i = 0; i < 100; ++i) {
                // Device keys: the scope switches below must not move them.
                const std::string key = "device:k" + std::to_string(t);
                if (!storage->set(key, i).ok()) ++failures;
                // Each thread has a key of its own, so nobody else can have written between the
                // set and the get, and the value must be the one just stored.
                if (storage->get(key) != Json(i)) ++failures;
                // The first thread makes ten switches. At 0, 20, 40, 60 and 80 it activates "abc",
                // and at 10, 30, 50, 70 and 90 the blank subject clears the scope again.
                if (t == 0 && i % 10 == 0)
                    (void)storage->set_active_account(i % 20 == 0 ? "abc" : " ");
            }
        });
    }
    // Destroying a std::jthread joins it, so all four are done before the counter is read and
    // before it goes out of scope.
    threads.clear();
    EXPECT_EQ(failures.load(), 0);
}

// ---- kept statements ----

// The store's connection, opened here so the test can look at its statements.
class KeptStatementTest : public StoreTest {
  protected:
    // The handle is fetched before the connection is moved into the store, since the wrapper is
    // empty afterwards. The handle itself stays valid because the move passes it on.
    void SetUp() override {
        fs::create_directories(db_path_.parent_path());
        auto connection = st::Database::open_settings(db_path_);
        ASSERT_TRUE(connection.ok()) << connection.error();
        handle_ = connection->handle();
        auto opened = st::Storage::open_on(std::move(*connection), clock_);
        ASSERT_TRUE(opened.ok()) << opened.error();
        storage_ = *opened;
        raw_.emplace(db_path_);
    }

    // Statements of the store's connection that are in the middle of a run
    // (and so hold a read snapshot or a write lock).
    int busy_statements() const {
        int busy = 0;
        for (sqlite3_stmt* stmt = sqlite3_next_stmt(handle_, nullptr); stmt != nullptr;
             stmt = sqlite3_next_stmt(handle_, stmt))
            if (sqlite3_stmt_busy(stmt)) ++busy;
        return busy;
    }
    // Counts all statements prepared on the connection, running or not, so a growing number shows
    // that some call compiles its SQL anew.
    int statements() const {
        int count = 0;
        for (sqlite3_stmt* stmt = sqlite3_next_stmt(handle_, nullptr); stmt != nullptr;
             stmt = sqlite3_next_stmt(handle_, stmt))
            ++count;
        return count;
    }

    // Borrowed from the connection that storage_ owns, and to be used only while that store is
    // alive.
    sqlite3* handle_ = nullptr;
    std::shared_ptr<st::Storage> storage_;
    std::optional<RawDb> raw_;
};

TEST_F(KeptStatementTest, WritesAndDeletesArePreparedOnceAndLeftIdle) {
    ASSERT_TRUE(storage_->set("a", 1).ok());
    ASSERT_TRUE(storage_->remove("a").ok());
    // Taken after one write and one delete, so both of their statements are included. Reads have
    // not happened yet, which accounts for the one extra statement below.
    const int kept = statements();
    for (int i = 0; i < 20; ++i) {
        // The write goes to k0, k1, k2 in turn and the delete to the key after it. In the last
        // round, i = 19, k1 is set and k2 removed, which the final checks rely on.
        ASSERT_TRUE(storage_->set(std::string("k").append(std::to_string(i % 3)), i).ok());
        ASSERT_TRUE(storage_->remove(std::string("k").append(std::to_string((i + 1) % 3))).ok());
        (void)storage_->get(std::string("r").append(std::to_string(i)));
    }
    EXPECT_EQ(statements(), kept + 1);  // the read, kept since its first use
    EXPECT_EQ(busy_statements(), 0);

    // An idle connection lets another one check the whole log into the file.
    sqlite3_stmt* check = nullptr;
    // Run on the other connection. A TRUNCATE checkpoint cannot finish while a reader still uses
    // the log, so a statement of the store left in mid-run would show up here.
    ASSERT_EQ(sqlite3_prepare_v2(raw_->db().handle(), "PRAGMA wal_checkpoint(TRUNCATE)", -1, &check,
                                 nullptr),
              SQLITE_OK);
    ASSERT_EQ(sqlite3_step(check), SQLITE_ROW);
    // The first column of the result is the busy flag, with 0 for a checkpoint that ran to its
    // end.
    EXPECT_EQ(sqlite3_column_int(check, 0), 0) << "the checkpoint was blocked";
    sqlite3_finalize(check);
    EXPECT_EQ(raw_->value("k1"), "19");
    EXPECT_FALSE(raw_->value("k2"));
}

// A write that returned is on disk: no transaction is left open for later
// writes to join, the log is synced at every commit (SQLite's FULL level in
// WAL mode), and another connection reads the value at once.
TEST_F(KeptStatementTest, EveryWriteIsCommittedAndSyncedBeforeItReturns) {
    // Asks on the store's own handle, because the synchronous level belongs to a connection and
    // not to the file; the raw connection could give another answer. If preparation fails the
    // statement is null, the step gives no row and the result is an empty text.
    auto pragma = [&](const char* sql) {
        sqlite3_stmt* stmt = nullptr;
        EXPECT_EQ(sqlite3_prepare_v2(handle_, sql, -1, &stmt, nullptr), SQLITE_OK) << sql;
        std::string value;
        if (sqlite3_step(stmt) == SQLITE_ROW)
            value = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
        sqlite3_finalize(stmt);
        return value;
    };
    EXPECT_EQ(pragma("PRAGMA journal_mode"), "wal");
    EXPECT_EQ(pragma("PRAGMA synchronous"), "2");  // FULL
    for (int i = 0; i < 5; ++i) {
        const std::string key = std::string("k").append(std::to_string(i % 2));
        ASSERT_TRUE(storage_->set(key, i).ok());
        // Nonzero means autocommit mode, in which no transaction is open.
        EXPECT_NE(sqlite3_get_autocommit(handle_), 0) << "a transaction is still open";
        // Five writes go to two keys in turn, so new rows and overwritten ones are both covered.
        // The raw connection would not see a value that was still uncommitted.
        EXPECT_EQ(raw_->value(key), std::to_string(i));
    }
}

TEST_F(KeptStatementTest, KeptStatementsFollowSchemaChangesAndAccountSwitches) {
    // This write and the delete after it get both statements prepared before the schema changes
    // beneath them.
    ASSERT_TRUE(storage_->set("theme", "dark").ok());
    ASSERT_TRUE(storage_->remove("gone").ok());

    // Another connection changes the schema under the kept statements.
    raw_->exec("CREATE INDEX by_time ON app_settings (updated_at)");
    raw_->exec("ALTER TABLE app_settings ADD COLUMN note TEXT");
    // A fixed time that the earlier write cannot have had, so the row checked below must come from
    // the write made after the schema change.
    clock_->set_unix_ms(1'700'000'000'123);
    ASSERT_TRUE(storage_->set("theme", "light").ok());
    ASSERT_TRUE(storage_->set("size", 3).ok());
    ASSERT_TRUE(storage_->remove("size").ok());
    EXPECT_EQ(raw_->rows().at("theme"), (Row{"\"light\"", 1'700'000'000'123}));
    EXPECT_FALSE(raw_->value("size"));

    // The claim moves the plain rows; the same statements then write and
    // delete under the account's scope, and under no scope again.
    ASSERT_TRUE(storage_->set_active_account("abc").ok());
    const std::string scoped = std::string(kScopeAbc) + ":";
    EXPECT_EQ(raw_->value(scoped + "theme"), "\"light\"");
    ASSERT_TRUE(storage_->set("theme", "blue").ok());
    ASSERT_TRUE(storage_->set("extra", true).ok());
    ASSERT_TRUE(storage_->remove("extra").ok());
    EXPECT_EQ(raw_->value(scoped + "theme"), "\"blue\"");
    EXPECT_FALSE(raw_->value(scoped + "extra"));
    // A write that still used the old key would bring the plain row back here.
    EXPECT_FALSE(raw_->value("theme"));

    ASSERT_TRUE(storage_->set_active_account(std::nullopt).ok());
    ASSERT_TRUE(storage_->set("theme", "plain").ok());
    EXPECT_EQ(raw_->value("theme"), "\"plain\"");
    // Both rows now exist side by side. The write without an account changed the plain one and
    // left the account's value alone.
    EXPECT_EQ(raw_->value(scoped + "theme"), "\"blue\"");
    EXPECT_EQ(busy_statements(), 0);
}

TEST_F(KeptStatementTest, ErrorsOfKeptStatementsAreReportedAndTheyRecover) {
    ASSERT_TRUE(storage_->set("k", 1).ok());
    ASSERT_TRUE(storage_->remove("other").ok());

    // The table goes away under the prepared write and delete.
    raw_->exec("DROP TABLE app_settings");
    auto answer = st::store_set(*storage_, "k", 2);
    ASSERT_FALSE(answer.ok());
    // The same text as for a statement prepared afresh, so callers need not know that the
    // statement was kept.
    EXPECT_EQ(answer.error(), "no such table: app_settings");
    auto removed = storage_->remove("k");
    ASSERT_FALSE(removed.ok());
    EXPECT_EQ(removed.error(), "no such table: app_settings");
    // Comes from memory, as the table no longer exists.
    EXPECT_EQ(storage_->get("k"), Json(1));  // the failed writes changed nothing
    EXPECT_EQ(busy_statements(), 0);

    // A refusal while running (a full disk, say) is reported the same way.
    raw_->exec(
        "CREATE TABLE app_settings (key TEXT PRIMARY KEY, value_json TEXT NOT NULL, "
        "updated_at INTEGER NOT NULL)");
    // Lets preparation succeed and fails the insert while it runs, unlike the missing table above.
    // The statement then has to be reset after the error, or it would count as busy.
    raw_->exec(
        "CREATE TRIGGER full BEFORE INSERT ON app_settings "
        "BEGIN SELECT RAISE(ABORT, 'database or disk is full'); END;");
    answer = st::store_set(*storage_, "k", 3);
    ASSERT_FALSE(answer.ok());
    EXPECT_EQ(answer.error(), "database or disk is full");
    EXPECT_EQ(busy_statements(), 0);

    // Once the table is usable again the same statements work.
    raw_->exec("DROP TRIGGER full");
    // The table was built anew, so this inserts a row where the first write's row is long gone.
    ASSERT_TRUE(storage_->set("k", 4).ok());
    EXPECT_EQ(raw_->value("k"), "4");
    ASSERT_TRUE(storage_->remove("k").ok());
    EXPECT_FALSE(raw_->value("k"));
    EXPECT_EQ(storage_->get("k", Json("none")), Json("none"));
}

}  // namespace

namespace {

// ---- the SQLite wrapper's additions ----

TEST(SqliteWrapper, DamageReportedOnceStaysReported) {
    TempDir dir;
    const fs::path path = dir.path() / "w.db";
    {
        // The block closes the connection before the file is overwritten, so no open handle or
        // journal can bring the old content back.
        auto db = st::Database::open(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
        ASSERT_TRUE(db.ok());
        ASSERT_TRUE(db->exec("CREATE TABLE t (a TEXT); INSERT INTO t VALUES ('x');"));
        EXPECT_FALSE(db->damaged());
    }
    // The header's magic gone: the file is "not a database".
    write_file(path, std::string(4096, 'z'));
    // Opening works because SQLite does not look at the header until a statement needs it. That is
    // why the damage shows after the failed prepare and not before.
    auto db = st::Database::open(path, SQLITE_OPEN_READWRITE);
    ASSERT_TRUE(db.ok());
    EXPECT_FALSE(db->damaged());
    EXPECT_FALSE(db->prepare("SELECT a FROM t").ok());
    EXPECT_TRUE(db->damaged());
    // Later calls, whatever they answer, do not clear it; a moved
    // connection keeps it.
    (void)db->exec("SELECT 1");
    // The mark has to travel with the connection: code that takes it over would otherwise take the
    // file for a sound one.
    st::Database moved = std::move(*db);
    EXPECT_TRUE(moved.damaged());
}

TEST(SqliteWrapper, BlobsAndKeptStatements) {
    TempDir dir;
    auto db = st::Database::open(dir.path() / "w.db", SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    ASSERT_TRUE(db.ok());
    ASSERT_TRUE(db->exec("CREATE TABLE t (k INTEGER, b BLOB)"));
    // Four bytes, given by length: one is NUL, where a C string would stop, and the last cannot
    // occur in UTF-8 text.
    const std::string bytes("a\0b\xFF", 4);
    // The second value is empty. It must be stored as a blob of length 0 and not as NULL, which
    // the typeof column confirms when the row is read.
    for (const auto& [k, value] : {std::pair{1, bytes}, std::pair{2, std::string()}}) {
        // The second round gets the statement of the first one back, so it must be ready to be
        // bound and run again.
        auto insert = db->prepare_cached("INSERT INTO t VALUES (?1, ?2)");
        ASSERT_TRUE(insert.ok());
        // Parameters count from 1, while the columns read below count from 0. The cast picks the
        // 64-bit integer version of bind.
        ASSERT_TRUE((*insert)->bind(1, std::int64_t{k}) && (*insert)->bind_blob(2, value) &&
                    (*insert)->run());
    }
    auto read = db->prepare_cached("SELECT b, typeof(b) FROM t ORDER BY k");
    ASSERT_TRUE(read.ok());
    // Points into the connection's store of kept statements, which owns it, so it is neither
    // deleted here nor used after the connection is gone.
    st::Statement* first = *read;
    ASSERT_TRUE(*first->step());
    EXPECT_EQ(first->column_blob_view(0), std::optional<std::string_view>(bytes));
    // The views are strict about type: a blob is not handed out as text, and the text in column 1
    // is not handed out as a blob further down.
    EXPECT_FALSE(first->column_text_view(0));
    ASSERT_TRUE(*first->step());
    EXPECT_EQ(first->column_blob_view(0), std::optional<std::string_view>(""));
    EXPECT_EQ(first->column_text_view(1), std::optional<std::string_view>("blob"));
    EXPECT_FALSE(first->column_blob_view(1));
    // The same statement comes back, from its start.
    auto again = db->prepare_cached("SELECT b, typeof(b) FROM t ORDER BY k");
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(*again, first);
    // Two rows had been taken already. Getting the first one again shows that asking for the
    // statement rewound it.
    ASSERT_TRUE(*first->step());
    EXPECT_EQ(first->column_blob_view(0), std::optional<std::string_view>(bytes));
    first->reset();
    EXPECT_FALSE(db->prepare_cached("SELECT nothing FROM nowhere").ok());
}

}  // namespace

namespace {

// ---- a damaged settings file ----

// Settings written by the store over several pages, then the store closed
// (its journal folded into the file).
class DamagedSettings : public StoreTest {
  protected:
    static constexpr int kKeys = 60;
    // Sixty values of 200 letters come to 12,000 bytes of text, enough to spread over several
    // pages. The store closes when the function ends, which leaves everything in the one file that
    // is damaged afterwards.
    void fill() {
        auto storage = open();
        ASSERT_TRUE(storage);
        for (int n = 0; n < kKeys; ++n)
            ASSERT_TRUE(storage->set("key" + std::to_string(n),
                                     Json(std::string(200, static_cast<char>('a' + n % 26)))));
    }
    // The keys whose row SQLite cannot read any more, asked one rowid at a
    // time (taken before the damage).
    // With `json`, also the keys whose value reads but is no JSON text (a
    // row cut off in the middle): carried over, but read as the default.
    std::set<std::string> unreadable(const std::map<std::int64_t, std::string>& keys,
                                     bool json = false) {
        std::set<std::string> out;
        sqlite3* db = nullptr;
        // Opened read-only, so that looking at the damage does not alter the bytes that are
        // compared later.
        sqlite3_open_v2(db_path_.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
        // As the store reads a damaged file: by the file's own size.
        sqlite3_exec(db, "PRAGMA writable_schema = ON", nullptr, nullptr, nullptr);
        // A statement of its own for each row keeps the errors apart: a bad page costs the rows on
        // it, and the search goes on with the next rowid. One scan of the table would stop at the
        // first bad page.
        for (const auto& [rowid, key] : keys) {
            sqlite3_stmt* stmt = nullptr;
            // The type tests throw out rows that can be read but hold the wrong kind of value.
            // With ?2 = 0 the last condition is true for all rows, which switches the JSON test
            // off.
            const int rc = sqlite3_prepare_v2(db,
                                              "SELECT key FROM app_settings WHERE rowid = ?1 AND "
                                              "typeof(key) = 'text' AND typeof(value_json) = "
                                              "'text' AND typeof(updated_at) = 'integer' AND "
                                              "(?2 = 0 OR json_valid(value_json))",
                                              -1, &stmt, nullptr);
            if (rc == SQLITE_OK) sqlite3_bind_int(stmt, 2, json ? 1 : 0);
            if (rc == SQLITE_OK) sqlite3_bind_int64(stmt, 1, rowid);
            // A failed preparation, an error in the step and no matching row all count as
            // unreadable. If the table cannot be found in the file at all, each key ends up in the
            // set.
            if (rc != SQLITE_OK || sqlite3_step(stmt) != SQLITE_ROW) out.insert(key);
            sqlite3_finalize(stmt);
        }
        sqlite3_close(db);
        return out;
    }
    // Has to run while the file is still sound, since it supplies the list of what ought to be
    // there.
    std::map<std::int64_t, std::string> rowids() {
        return quillmorne::testing::texts_by_rowid(db_path_, "app_settings", "key");
    }
};

// The app starts over a damaged settings file: the file is kept aside as it
// was, the readable settings are kept, the rest start from their defaults,
// the log says so and the Home page finds the notice.
TEST_F(DamagedSettings, AreSetAsideAndWhatCanBeReadIsKept) {
    struct Case {
        const char* name;
        // A plain function pointer, which both the helper functions and the lambda without
        // captures convert to.
        void (*damage)(const fs::path&);
    } cases[] = {
        {"leaf",
         [](const fs::path& path) {
             const auto leaves = quillmorne::testing::leaf_pages(path, "app_settings");
             // With three or more leaves the middle one has neighbours on both sides: of three
             // leaves, index 1 is hit. Rows before and after it stay readable, so there is
             // something to carry over.
             ASSERT_GE(leaves.size(), 3u);
             quillmorne::testing::damage_page(path, leaves[leaves.size() / 2]);
         }},
        {"header", quillmorne::testing::damage_header},
        {"cut", quillmorne::testing::cut_file},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Clears the folder along with the file set aside by the case before, so that exactly one
        // such file can be expected below.
        fs::remove_all(db_path_.parent_path());
        fill();
        const auto keys = rowids();
        c.damage(db_path_);
        // Rows in this set cannot be carried over at all. The second set also takes in rows that
        // are carried over but whose value no longer parses, so it is at least as large.
        const auto lost = unreadable(keys);
        const auto unusable = unreadable(keys, /*json=*/true);
        // Guards the test itself: damage that hit no row would let the checks below pass without
        // testing any loss.
        ASSERT_FALSE(lost.empty());
        const std::string damaged = quillmorne::testing::file_bytes(db_path_);

        ::testing::internal::CaptureStderr();
        auto storage = open();
        const std::string log = ::testing::internal::GetCapturedStderr();
        ASSERT_TRUE(storage);
        const auto kept = quillmorne::testing::kept_files(db_path_);
        ASSERT_EQ(kept.size(), 1u);
        EXPECT_EQ(quillmorne::testing::file_bytes(kept[0]), damaged);
        const Json notice = storage->get(st::kSettingsRecoveredKey);
        EXPECT_EQ(notice["code"], st::kSettingsRecoveredCode);
        // The keys include the seven default rows, so there are 67 to begin with; if 20 were lost,
        // 47 would be reported. Rows with a broken value count as carried.
        EXPECT_EQ(notice["carried"], keys.size() - lost.size());
        EXPECT_EQ(notice["kept"], kept[0].filename().string());
        EXPECT_NE(
            log.find("quillmorne.db was damaged: set aside as " + kept[0].filename().string() +
                     "; " + std::to_string(keys.size() - lost.size()) + " settings carried over"),
            std::string::npos)
            << log;
        // Readable settings kept, unreadable ones back to their default (or none).
        for (const auto& [rowid, key] : keys) {
            // Default rows are skipped because the open writes them again when they are missing,
            // so they read as non-null even if they were lost.
            if (!key.starts_with("key")) continue;
            const Json value = storage->get(key);
            EXPECT_EQ(value.is_null(), unusable.contains(key)) << key;
        }
        // Holds for both ways the row can get here, carried over or written again, as the filled
        // file had the default value.
        EXPECT_EQ(storage->get("shortcutPTT"), Json("ControlRight"));
        ASSERT_TRUE(storage->set("after", Json(1)));
        storage.reset();
        // The new file has been written to and closed by now. The copy set aside must still match
        // the damaged bytes, which shows that the store did not go on working in it.
        EXPECT_EQ(quillmorne::testing::file_bytes(kept[0]), damaged);
        // The next start finds a sound file: nothing set aside again.
        EXPECT_EQ(open()->get("after"), Json(1));
        EXPECT_EQ(quillmorne::testing::kept_files(db_path_).size(), 1u);
    }
}

}  // namespace
