// The meeting store on a real "meetings.db" in a temporary folder: records
// per scope, the digest, the connection's open and migration, deletion of
// recording folders, and the search with its snippets.

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "meeting/store/meeting_store.h"
#include "storage/sqlite.h"
#include "support/sim_clock.h"
#include "support/temp_dir.h"
#include "util/text.h"

namespace quillmorne::meeting::store {
namespace {

namespace fs = std::filesystem;
using util::Json;

// A scope key is the first 32 hex digits of a digest, so it holds no quote and can be spliced into
// the SQL text of these tests as it stands. The same key names the account column of a row and the
// account's folder under the recordings folder.
const std::string kAlice = scope_key_for_subject("alice");
const std::string kBob = scope_key_for_subject("bob");
const std::string kStorage = kStorageError;

// Tests that spell out a whole listed row depend on these fixed values: the title "Weekly sync",
// 60000 ms and the summary "notes". Data defaults to an empty object, so a record made without
// data has nothing in it to search.
MeetingRecord record(std::string id, std::int64_t started_at = 1000, Json data = Json::object()) {
    return MeetingRecord{std::move(id), "Weekly sync", started_at, 60000, "notes", std::move(data)};
}

// Runs SQL on the file through a connection of the test's own.
void sql(const fs::path& db_path, const std::string& text) {
    // The text may hold several statements, as sqlite3_exec runs them one after another. SQLite
    // creates an absent file but not an absent folder, so a test that calls this before the store
    // has made its data folder must create that folder first. A failed ASSERT here returns from
    // this helper only; the calling test goes on.
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(db_path.c_str(), &db), SQLITE_OK);
    char* message = nullptr;
    const int rc = sqlite3_exec(db, text.c_str(), nullptr, nullptr, &message);
    EXPECT_EQ(rc, SQLITE_OK) << (message ? message : "");
    sqlite3_free(message);
    sqlite3_close(db);
}

// Reads the column names in table order, so a column added later by a migration comes last and
// back() finds it. Field 1 of each table_info row is the name.
std::vector<std::string> columns(const fs::path& db_path) {
    std::vector<std::string> out;
    sqlite3* db = nullptr;
    sqlite3_open(db_path.c_str(), &db);
    sqlite3_stmt* stmt = nullptr;
    sqlite3_prepare_v2(db, "PRAGMA table_info(meetings)", -1, &stmt, nullptr);
    // A failed prepare leaves stmt null. The test then gets an empty list, and its size check
    // fails instead of the process crashing.
    while (stmt && sqlite3_step(stmt) == SQLITE_ROW)
        out.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 1)));
    sqlite3_finalize(stmt);
    sqlite3_close(db);
    return out;
}

// The store is built on first use. A test can therefore lay out files first and have them met by a
// real open, and store_.reset() followed by store() stands for a process that ends and starts
// again on the same files. The SQL helpers use connections of their own, so they see what was
// committed to the file and not what the store holds in memory.
class StoreTest : public ::testing::Test {
  protected:
    // A fixed start time makes updated_at predictable; tests that look at it set the clock again
    // themselves.
    StoreTest() { sim_.clock->set_unix_ms(1700000000000); }

    fs::path data_dir() const { return dir_.path() / "data"; }
    fs::path db_path() const { return data_dir() / "meetings.db"; }
    MeetingStore& store() {
        if (!store_) store_ = std::make_unique<MeetingStore>(db_path(), data_dir(), sim_.clock);
        return *store_;
    }
    std::string scalar(const std::string& query) {
        sqlite3* db = nullptr;
        sqlite3_open(db_path().c_str(), &db);
        sqlite3_stmt* stmt = nullptr;
        std::string out = "<none>";
        if (sqlite3_prepare_v2(db, query.c_str(), -1, &stmt, nullptr) == SQLITE_OK &&
            sqlite3_step(stmt) == SQLITE_ROW) {
            const auto* text = sqlite3_column_text(stmt, 0);
            // The text belongs to the statement and is gone after sqlite3_finalize, so it is
            // copied into out before that.
            out = text ? reinterpret_cast<const char*>(text) : "<null>";
        }
        sqlite3_finalize(stmt);
        sqlite3_close(db);
        return out;
    }

    // Members are destroyed in reverse order: the store goes first and closes its connection, then
    // the simulated platform with the clock, and last the folder that holds the database. Moving
    // store_ further up would let the folder go while the database is still open.
    testing::TempDir dir_{"qm-meeting-store"};
    platform::sim::SimPlatform sim_ = testing::make_sim();
    std::unique_ptr<MeetingStore> store_;
};

// ---- keys and ids ----

TEST(MeetingStoreKeys, ScopeKeyIsTheTrimmedSubjectsDigestPrefix) {
    // SHA-256("abc") = ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad
    EXPECT_EQ(scope_key_for_subject("abc"), "ba7816bf8f01cfea414140de5dae2223");
    // Trimming covers Unicode spaces too: a no-break space (U+00A0) and an ideographic space
    // (U+3000) go along with the tab, the blank and the newline. Without that, one subject typed
    // in two ways would own two separate sets of meetings.
    EXPECT_EQ(scope_key_for_subject(" \t\u00A0abc\u3000\n"), "ba7816bf8f01cfea414140de5dae2223");
    EXPECT_NE(scope_key_for_subject("alice"), scope_key_for_subject("bob"));
}

TEST(MeetingStoreKeys, IdRule) {
    EXPECT_TRUE(valid_meeting_id("a"));
    EXPECT_TRUE(valid_meeting_id(std::string(64, 'Z')));
    EXPECT_TRUE(valid_meeting_id("m-2024_01"));
    // The bounds are 1 and 64 bytes, so both the empty id and 65 letters fail. The last entry
    // needs its explicit length of 3: built from the bare literal, the string would end at the NUL
    // byte and become "a", which is a valid id.
    for (const std::string& bad :
         {std::string(), std::string(65, 'a'), std::string("a.b"), std::string("a b"),
          std::string(".."), std::string("a/b"), std::string("a\\b"), std::string("\xC3\xA9"),
          std::string("a\0b", 3)})
        EXPECT_FALSE(valid_meeting_id(bad)) << bad;
}

// ---- save, get, list, delete ----

TEST_F(StoreTest, AccountsSeeOnlyTheirOwnRows) {
    // Both accounts use the id "m1" on purpose. A row is identified by the pair of account and id,
    // so the second save must not replace the first, and removing Alice's "m1" must leave Bob's.
    // Of the three rows saved, Bob's two are left at the end.
    ASSERT_TRUE(store().save(kAlice, record("m1", 1, Json{{"who", "alice"}})));
    ASSERT_TRUE(store().save(kBob, record("m1", 2, Json{{"who", "bob"}})));
    ASSERT_TRUE(store().save(kBob, record("m2", 3)));
    EXPECT_EQ(*store().get(kAlice, "m1"), (Json{{"who", "alice"}}));
    EXPECT_EQ(*store().get(kBob, "m1"), (Json{{"who", "bob"}}));
    // An id without a row is a successful answer that holds null, not an error; the result is
    // dereferenced without a check because of that.
    EXPECT_TRUE(store().get(kAlice, "m2")->is_null());
    EXPECT_EQ(store().list(kAlice)->size(), 1u);
    EXPECT_EQ(store().list(kBob)->size(), 2u);
    ASSERT_TRUE(store().remove(kAlice, "m1"));
    EXPECT_TRUE(store().get(kAlice, "m1")->is_null());
    EXPECT_FALSE(store().get(kBob, "m1")->is_null());
    EXPECT_EQ(scalar("SELECT count(*) FROM meetings"), "2");
}

TEST_F(StoreTest, SaveReplacesEveryColumnOfThePair) {
    ASSERT_TRUE(store().save(kAlice, record("m1", 10, Json{{"projectId", "p"}})));
    // Moving the clock by 999 ms lets the updated_at check tell the second save's stamp from the
    // first one's.
    sim_.clock->set_unix_ms(1700000000999);
    // The two negative numbers are treated differently: a start of -7 is stored as it is, while a
    // duration of -5 becomes 0. The new data has no projectId, so a digest left over from the
    // first save would still show project "p" instead of null.
    MeetingRecord second{"m1", "Renamed", -7,
                         -5,   "new",     Json{{"z", 1}, {"a", {{"y", 2}, {"b", 3}}}}};
    ASSERT_TRUE(store().save(kAlice, second));
    EXPECT_EQ(scalar("SELECT count(*) FROM meetings"), "1");
    EXPECT_EQ(scalar("SELECT title || '|' || started_at || '|' || duration_ms || '|' || summary || "
                     "'|' || updated_at FROM meetings"),
              "Renamed|-7|0|new|1700000000999");
    // Stored data has its keys sorted at every level: z, a{y, b} goes in and a{b, y}, z comes out.
    // The digest checked next keeps a fixed member order of its own, starting with participants,
    // and is not sorted.
    EXPECT_EQ(scalar("SELECT data_json FROM meetings"), R"({"a":{"b":3,"y":2},"z":1})");
    EXPECT_EQ(scalar("SELECT meta_json FROM meetings"),
              R"({"participants":[],"app":null,"tasks":0,"recording":false,"project":null})");
    // Get answers the members sorted by key, whatever order they were saved in.
    EXPECT_EQ(store().get(kAlice, "m1")->dump(), R"({"a":{"b":3,"y":2},"z":1})");
}

TEST_F(StoreTest, TitleAndSummaryAreCutByCharacters) {
    // 250 characters alternate between one byte and two, which makes 375 bytes. The first 200
    // characters take 300 bytes, so a cut at 200 bytes would keep far too little, and a cut at an
    // arbitrary byte could split an é.
    std::string title;
    for (int i = 0; i < 250; ++i) title += i % 2 ? "\xC3\xA9" : "a";  // é counts as one
    // The data is JSON null here, which save accepts just like an object.
    MeetingRecord r{"m1", title, 0, 0, std::string(700, 's'), nullptr};
    ASSERT_TRUE(store().save(kAlice, r));
    auto list = *store().list(kAlice);
    const auto stored = list[0]["title"].get<std::string>();
    // utf8_lossy gives back the same bytes only if there was nothing to replace, so equality shows
    // that the cut did not leave half a character at the end.
    EXPECT_EQ(util::utf8_lossy(stored), stored);
    std::size_t chars = 0;
    // decode_utf8 moves i past the character it read, so each turn of the loop counts exactly one
    // character.
    for (std::size_t i = 0; i < stored.size();) {
        (void)util::decode_utf8(stored, i);
        ++chars;
    }
    EXPECT_EQ(chars, 200u);
    EXPECT_EQ(stored, title.substr(0, stored.size()));
    EXPECT_EQ(list[0]["summary"].get<std::string>().size(), 600u);
}

TEST_F(StoreTest, BadRecordsWriteNothing) {
    // Data whose compact text is exactly the limit is stored; one byte more is not.
    const std::size_t overhead = std::string(R"("")").size();
    // The compact text of a JSON string of plain letters is the letters plus two quotes. With
    // kMaxDataBytes - 2 letters the text is exactly kMaxDataBytes long, and one more letter puts
    // it over.
    Json exact = std::string(kMaxDataBytes - overhead, 'x');
    Json over = std::string(kMaxDataBytes - overhead + 1, 'x');
    struct Case {
        const char* name;
        MeetingRecord record;
        bool ok;
    };
    // The order matters: the first case is one that succeeds, so the table exists before the first
    // refused record. From then on the row count taken before each save is a real number that the
    // count after a refusal can be compared with.
    const Case cases[] = {
        {"data at the limit", record("big", 1, exact), true},
        {"data over the limit", record("bigger", 1, over), false},
        {"empty id", record(""), false},
        {"id of 65", record(std::string(65, 'a')), false},
        {"id with a dot", record("a.b"), false},
        {"id with a blank", record("a b"), false},
        {"id with a slash", record("../x"), false},
        {"id of 64", record(std::string(64, 'a')), true},
    };
    for (const auto& c : cases) {
        const auto rows = scalar("SELECT count(*) FROM meetings");
        auto saved = store().save(kAlice, c.record);
        EXPECT_EQ(saved.ok(), c.ok) << c.name;
        if (!c.ok) {
            EXPECT_EQ(saved.error(), kStorage) << c.name;
            EXPECT_EQ(scalar("SELECT count(*) FROM meetings"), rows) << c.name;
        }
    }
    // SQLite's length() counts characters of a text. The data is ASCII, so that equals the number
    // of bytes that the limit is about, and it also shows that the text was stored whole.
    EXPECT_EQ(scalar("SELECT length(data_json) FROM meetings WHERE id = 'big'"),
              std::to_string(kMaxDataBytes));
}

TEST_F(StoreTest, InvalidIdsOnGetAndDeleteAnswerNullAndTouchNothing) {
    // An id that breaks the rule cannot have a row, so get answers null and remove reports
    // success, just as for a valid id that was never saved. The path-like id must be turned down
    // before it is used to build a folder path.
    for (const std::string& id :
         {std::string(), std::string("../../etc"), std::string("a.b"), std::string(65, 'a')}) {
        auto got = store().get(kAlice, id);
        ASSERT_TRUE(got.ok());
        EXPECT_TRUE(got->is_null());
        EXPECT_TRUE(store().remove(kAlice, id).ok());
    }
    EXPECT_FALSE(fs::exists(db_path()));  // the database was not even opened
}

TEST_F(StoreTest, ListIsNewestFirstCappedAndDerivesMissingDigests) {
    // Starts run from 0 to 509. Newest first with a cap of 500 keeps 509 down to 10, so the first
    // entry is m509, the last is m10, and m0 to m9 fall off.
    for (int i = 0; i < 510; ++i)
        ASSERT_TRUE(store().save(kAlice, record(std::string("m").append(std::to_string(i)), i)));
    auto list = *store().list(kAlice);
    ASSERT_EQ(list.size(), 500u);
    EXPECT_EQ(list[0]["id"], "m509");
    EXPECT_EQ(list[499]["id"], "m10");
    // Comparing the dumped text also pins the order of the members, which JSON equality might not
    // notice.
    EXPECT_EQ(list[0].dump(),
              R"({"id":"m509","title":"Weekly sync","startedAt":509,"durationMs":60000,)"
              R"("summary":"notes","meta":{"participants":[],"app":null,"tasks":0,)"
              R"("recording":false,"project":null}})");

    // A row without a digest gets one from its data; a damaged digest or data
    // gives the default one.
    sql(db_path(),
        "DELETE FROM meetings;"
        "INSERT INTO meetings VALUES ('" +
            kAlice +
            R"(', 'a', 't', 3, 0, 's',
                     '{"call":{"app":"Zoom"},"projectId":"p1","recording":{}}', 0, NULL);)"
            "INSERT INTO meetings VALUES ('" +
            kAlice +
            R"(', 'b', 't', 2, 0, 's', '{', 0, NULL);)"
            "INSERT INTO meetings VALUES ('" +
            kAlice +
            R"(', 'c', 't', 1, 0, 's', '{}', 0,
                     '{"participants":["x",1],"app":5,"tasks":-1,"recording":"yes","project":""}');)"
            "INSERT INTO meetings VALUES ('" +
            kAlice + R"(', 'd', 't', 0, 0, 's', '{}', 0, 'nope');)");
    // Row a has a NULL digest, so its digest is computed from the data; an empty "recording"
    // object is enough to count as a recording. Row b has unreadable data. Row c's stored digest
    // is used member by member: the 1 is dropped from the participants, and a wrong type or a
    // negative count falls back to its default. Row d's digest is not JSON at all.
    list = *store().list(kAlice);
    ASSERT_EQ(list.size(), 4u);
    EXPECT_EQ(list[0]["meta"].dump(),
              R"({"participants":[],"app":"Zoom","tasks":0,"recording":true,"project":"p1"})");
    EXPECT_EQ(list[1]["meta"], meeting_meta_json({}));
    // An empty project in a stored digest stays an empty string. A digest computed from data
    // treats an empty projectId as no project, so the two ways differ here.
    EXPECT_EQ(list[2]["meta"].dump(),
              R"({"participants":["x"],"app":null,"tasks":0,"recording":false,"project":""})");
    EXPECT_EQ(list[3]["meta"], meeting_meta_json({}));
    EXPECT_EQ(store().list(kBob)->dump(), "[]");
}

TEST_F(StoreTest, ColumnsOfTheWrongTypeFailTheList) {
    ASSERT_TRUE(store().save(kAlice, record("m1")));
    // The word cannot be turned into a number, so SQLite keeps it as text even in an integer
    // column. The store must report this as an error and not pass it on as a start of 0 or leave
    // the meeting out silently.
    sql(db_path(), "UPDATE meetings SET started_at = 'soon'");
    auto list = store().list(kAlice);
    ASSERT_FALSE(list.ok());
    EXPECT_EQ(list.error(), kStorage);
}

TEST_F(StoreTest, StoredTextThatIsNotStrictJsonReadsAsNull) {
    ASSERT_TRUE(store().save(kAlice, record("m1")));
    // A lenient reader would take one of the two values for "a". The strict one refuses a repeated
    // key, and get then answers null as if there were no data, without an error.
    sql(db_path(), R"(UPDATE meetings SET data_json = '{"a":1,"a":2}')");
    EXPECT_TRUE(store().get(kAlice, "m1")->is_null());
    sql(db_path(), R"(UPDATE meetings SET data_json = 'not json')");
    EXPECT_TRUE(store().get(kAlice, "m1")->is_null());
}

TEST(MeetingMeta, DigestOfData) {
    // The participants list comes first and keeps its own repeat of "Ann"; names from the lines
    // are added only if not there yet, so "Ann" is passed over and "Bo" is appended. Entries of
    // the wrong type (7, 3, "x") are skipped. An empty app name is kept, but an empty projectId
    // counts as none, and a recording must be an object, which an array is not.
    Json data = {{"participants", {"Ann", "Ann", 7}},
                 {"lines", {{{"name", "Ann"}}, {{"name", "Bo"}}, {{"name", 3}}, "x"}},
                 {"call", {{"app", ""}}},
                 {"report", {{"tasks", {1, 2, 3}}}},
                 {"recording", Json::array()},
                 {"projectId", ""}};
    const auto meta = meeting_meta_from_data(data);
    EXPECT_EQ(meta.participants, (std::vector<std::string>{"Ann", "Ann", "Bo"}));
    EXPECT_EQ(meta.app, std::optional<std::string>(""));
    EXPECT_EQ(meta.tasks, 3u);
    EXPECT_FALSE(meta.recording);
    EXPECT_EQ(meta.project, std::nullopt);

    // Sixty distinct names go in and fifty stay, which is the cap on participants in a digest.
    Json many = {{"participants", Json::array()}};
    for (int i = 0; i < 60; ++i)
        many["participants"].push_back(std::string("p").append(std::to_string(i)));
    EXPECT_EQ(meeting_meta_from_data(many).participants.size(), 50u);
    for (const Json& not_object : {Json("text"), Json::array({1}), Json(nullptr)})
        EXPECT_EQ(meeting_meta_from_data(not_object), MeetingMeta{});
}

// ---- the connection ----

TEST_F(StoreTest, OlderFilesGainTheDigestColumnOnce) {
    // The helper's connection cannot create the folder, and the store, which would, must not run
    // before the old file is in place.
    fs::create_directories(data_dir());
    sql(db_path(),
        "CREATE TABLE meetings (account TEXT NOT NULL, id TEXT NOT NULL, title TEXT NOT NULL, "
        "started_at INTEGER NOT NULL, duration_ms INTEGER NOT NULL, summary TEXT NOT NULL, "
        "data_json TEXT NOT NULL, updated_at INTEGER NOT NULL, PRIMARY KEY (account, id));"
        "INSERT INTO meetings VALUES ('" +
            kAlice + R"(', 'old', 'Old', 5, 1, 's',
            '{"participants":["Ann"]}', 0);)");
    // The first call opens the file and migrates it. The old row gets its new column without a
    // value, so its participants have to come from the data.
    auto list = *store().list(kAlice);
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0]["meta"]["participants"], Json::array({"Ann"}));
    auto cols = columns(db_path());
    // The table starts with eight columns; the ninth is the added one, and SQLite appends an added
    // column at the end.
    EXPECT_EQ(cols.back(), "meta_json");
    EXPECT_EQ(cols.size(), 9u);
    // WAL mode is recorded in the database file itself, so this separate connection sees the mode
    // that the store switched on.
    EXPECT_EQ(scalar("PRAGMA journal_mode"), "wal");
    EXPECT_EQ(scalar("SELECT name FROM sqlite_master WHERE type = 'index' AND name = "
                     "'meetings_by_start'"),
              "meetings_by_start");

    // A second process start opens the migrated file without trying again.
    store_.reset();
    // An attempt to add a column that already exists would be an SQL error and make this save
    // fail, so the save shows that the second open recognised the column.
    ASSERT_TRUE(store().save(kAlice, record("new")));
    EXPECT_EQ(columns(db_path()).size(), 9u);
}

TEST_F(StoreTest, AFileThatIsNotADatabaseIsSetAsideAndAFreshOneUsed) {
    // The bytes do not begin with SQLite's file header, so SQLite refuses the file once it is
    // read. The save that follows must still succeed on a new file, with nothing carried over, and
    // the old bytes must be kept unchanged next to it in the data folder.
    testing::write_file(db_path(), std::string(4096, 'x'));
    EXPECT_TRUE(store().save(kAlice, record("m1")));
    EXPECT_EQ(store().list(kAlice)->size(), 1u);
    auto notice = store().take_recovery_notice();
    ASSERT_TRUE(notice);
    EXPECT_EQ(notice->carried, 0u);
    EXPECT_EQ(testing::read_file(notice->kept), std::string(4096, 'x'));
    EXPECT_EQ(notice->kept.parent_path(), data_dir());
}

TEST_F(StoreTest, TheMigrationAddsOnlyAMissingColumnAndReportsFailures) {
    fs::create_directories(data_dir());
    // SQLite compares column names without regard to ASCII case, so META_JSON already is the
    // column and adding meta_json would fail as a duplicate. The table named other has no such
    // column and waits to take the place of meetings further down.
    sql(db_path(),
        "CREATE TABLE meetings (account TEXT, id TEXT, META_JSON TEXT);"
        "CREATE TABLE other (account TEXT, id TEXT);");
    auto db = storage::Database::open(db_path(), SQLITE_OPEN_READWRITE);
    ASSERT_TRUE(db.ok());
    // Present in another letter case: nothing to add.
    EXPECT_TRUE(detail::migrate_meetings_meta_column(*db));
    EXPECT_EQ(columns(db_path()).size(), 3u);

    // Now meetings lacks the column. A read-only connection can see that but cannot change it,
    // which gives a migration that is needed and must fail. The second call shows that a failure
    // is not remembered as done.
    sql(db_path(), "DROP TABLE meetings; ALTER TABLE other RENAME TO meetings;");
    auto read_only = storage::Database::open(db_path(), SQLITE_OPEN_READONLY);
    ASSERT_TRUE(read_only.ok());
    EXPECT_FALSE(detail::migrate_meetings_meta_column(*read_only));  // cannot be added
    EXPECT_FALSE(detail::migrate_meetings_meta_column(*read_only));  // and not ignored

    // Without a meetings table the columns cannot be read right either.
    sql(db_path(), "DROP TABLE meetings; CREATE VIEW meetings AS SELECT 1 AS account;");
    // SQLite cannot add a column to a view, so this has to be reported as a failure too. It runs
    // on the connection opened before the schema was changed, which SQLite notices by itself.
    EXPECT_FALSE(detail::migrate_meetings_meta_column(*db));
    // The store fails to open such a file and leaves it as it was.
    EXPECT_EQ(store().list(kAlice).error(), kStorage);
    // Asking again after the failed list must fail in the same way: a failed open does not leave
    // behind a store that half works.
    EXPECT_EQ(store().save(kAlice, record("m1")).error(), kStorage);
}

TEST_F(StoreTest, TheDatabaseIsPrivate) {
    ASSERT_TRUE(store().save(kAlice, record("m1")));
    struct stat info {};
    // The mask keeps only the permission bits. The file may be read and written by its owner
    // alone, and the folder, which the store had to create itself here, is closed to everyone else
    // too.
    ASSERT_EQ(::stat(db_path().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat(data_dir().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);
}

TEST_F(StoreTest, TheSaveTimeComesFromTheClockOnly) {
    // Without a clock there is no time to stamp a save with: nothing is
    // written, rather than a time from elsewhere.
    MeetingStore clockless(db_path(), data_dir(), nullptr);
    // The save is refused before the database is opened, which is why not even an empty file is
    // there afterwards.
    EXPECT_EQ(clockless.save(kAlice, record("m1")).error(), kStorage);
    EXPECT_FALSE(fs::exists(db_path()));

    sim_.clock->set_unix_ms(1234);
    ASSERT_TRUE(store().save(kAlice, record("m1")));
    EXPECT_EQ(scalar("SELECT updated_at FROM meetings"), "1234");
}

// Overwrites one page of the file with bytes SQLite cannot read as a page.
void damage_page(const fs::path& db_path, std::int64_t page, std::int64_t page_size) {
    // Opening for both reading and writing keeps the existing contents; opening for output alone
    // would cut the file to nothing.
    std::fstream file(db_path, std::ios::in | std::ios::out | std::ios::binary);
    ASSERT_TRUE(file);
    // SQLite numbers pages from 1, so page 3 of a file with 4096-byte pages begins at byte 8192.
    file.seekp((page - 1) * page_size);
    const std::string garbage(static_cast<std::size_t>(page_size), '\xAB');
    file.write(garbage.data(), static_cast<std::streamsize>(garbage.size()));
    ASSERT_TRUE(file);
}

// Reads the file whole in binary, zero bytes included, so that two states of a database file can
// be compared byte for byte.
std::string file_bytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST_F(StoreTest, AFileSqliteFindsDamagedIsSetAsideAndNeverWrittenAgain) {
    for (int i = 0; i < 40; ++i)
        ASSERT_TRUE(store().save(kAlice, record(std::string("m").append(std::to_string(i)), i,
                                                Json{{"notes", {{{"text", "budget"}}}}})));
    store_.reset();  // the last connection folds the journal into the file
    // The root page of the index is looked up and not assumed, as its place depends on how the
    // file grew. Damaging only the index leaves the table readable, so every row can be rescued,
    // while a list ordered by start runs into the damage.
    const auto root =
        std::stoll(scalar("SELECT rootpage FROM sqlite_master WHERE name = 'meetings_by_start'"));
    const auto page_size = std::stoll(scalar("PRAGMA page_size"));
    damage_page(db_path(), root, page_size);
    // Taken after the damage and before the store opens the file again, so it is what the kept
    // file must still equal at the end.
    const std::string damaged = file_bytes(db_path());

    // The list reads the damaged index: SQLite reports it, the file is set
    // aside, and the list is answered from the rows carried into a new file
    // (the table's own pages are whole: every meeting).
    EXPECT_EQ(store().list(kAlice)->size(), 40u);
    auto notice = store().take_recovery_notice();
    ASSERT_TRUE(notice);
    EXPECT_EQ(notice->carried, 40u);
    EXPECT_EQ(store().get(kAlice, "m3")->at("notes")[0]["text"], "budget");
    EXPECT_TRUE(store().save(kAlice, record("new")));
    EXPECT_TRUE(store().save(kAlice, record("m5")));
    EXPECT_TRUE(store().remove(kAlice, "m6"));
    // All 40 carried meetings held the word. Saving "m5" again with empty data removes one match,
    // deleting "m6" removes another, and "new" never had it: 40 - 2 = 38.
    EXPECT_EQ(store().search(kAlice, "budget")->size(), 38u);
    // The saves and the delete above went to the new file; the one set aside still has the bytes
    // it had when the damage was found.
    EXPECT_EQ(file_bytes(notice->kept), damaged);
}

TEST_F(StoreTest, StoredJsonNestedBeyondTheLimitIsNotRead) {
    // Builds an array inside an array, depth levels deep: nested(3) is "[[[]]]".
    auto nested = [](int depth) {
        return std::string(static_cast<std::size_t>(depth), '[') +
               std::string(static_cast<std::size_t>(depth), ']');
    };
    struct Case {
        int depth;
        bool read;
    } cases[] = {{127, true}, {128, false}, {5000, false}};
    // The enclosing object is a level of its own, so nested(127) reaches 128 levels and is read,
    // while nested(128) reaches 129 and is not. The 5000 levels must be refused in the same quiet
    // way, without exhausting the stack.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.depth);
        const std::string data =
            R"({"notes":[{"text":"budget"}],"participants":["Ann"],"x":)" + nested(c.depth) + "}";
        const std::string meta = R"({"participants":["Bo"],"x":)" + nested(c.depth) + "}";
        ASSERT_TRUE(store().save(kAlice, record("m1")));
        // With the digest set to NULL the list must compute it from the data, so one row shows the
        // limit for get, list and search alike. The word "budget" stands before the deep part, so
        // a search that stopped reading early would wrongly find it.
        sql(db_path(), "UPDATE meetings SET data_json = '" + data + "', meta_json = NULL");
        EXPECT_EQ(!store().get(kAlice, "m1")->is_null(), c.read);
        EXPECT_EQ(store().list(kAlice)->at(0)["meta"]["participants"].size(), c.read ? 1u : 0u);
        EXPECT_EQ(store().search(kAlice, "budget")->size(), c.read ? 1u : 0u);
        // This time the stored digest itself is too deep, and the list must give the default
        // digest with no participants.
        sql(db_path(), "UPDATE meetings SET meta_json = '" + meta + "'");
        EXPECT_EQ(store().list(kAlice)->at(0)["meta"]["participants"].size(), c.read ? 1u : 0u);
    }
}

// ---- delete and recording folders ----

class DeleteTest : public StoreTest {
  protected:
    // A recording lives under data folder, recordings folder, scope key and meeting id, so both
    // the scope and the id become parts of a path.
    fs::path folder(const std::string& scope, const std::string& id) {
        return data_dir() / kRecordingsFolder / scope / id;
    }
    // One file lies at the top and one in a subfolder, so a delete that does not go down into
    // folders leaves something behind.
    void make_recording(const std::string& scope, const std::string& id) {
        testing::write_file(folder(scope, id) / "audio.flac", "flac");
        testing::write_file(folder(scope, id) / "frames" / "0000000001.jpg", "jpg");
    }
};

TEST_F(DeleteTest, RemovesTheRowAndThenTheFolder) {
    // Three recordings differ from each other in either the scope or the id. Only the one that
    // matches both may go.
    ASSERT_TRUE(store().save(kAlice, record("m1")));
    make_recording(kAlice, "m1");
    make_recording(kBob, "m1");
    make_recording(kAlice, "m2");
    ASSERT_TRUE(store().remove(kAlice, "m1"));
    EXPECT_FALSE(fs::exists(folder(kAlice, "m1")));
    EXPECT_TRUE(fs::exists(folder(kBob, "m1") / "audio.flac"));
    EXPECT_TRUE(fs::exists(folder(kAlice, "m2") / "audio.flac"));
    // An id without a row still loses its folder.
    ASSERT_TRUE(store().remove(kAlice, "m2"));
    EXPECT_FALSE(fs::exists(folder(kAlice, "m2")));
    // A missing folder is no error.
    EXPECT_TRUE(store().remove(kAlice, "m3"));
}

// A scope that is not one plain name never reaches the folders: ".." with
// the id "meeting-recordings" would name the recordings folder itself.
TEST_F(DeleteTest, ABadScopeDeletesNothing) {
    ASSERT_TRUE(store().save(kAlice, record("m1")));
    make_recording(kAlice, "m1");
    testing::write_file(data_dir() / "keep" / "m1" / "audio.flac", "flac");
    // Every id here is valid, so only the check of the scope can stop these. Joined to the
    // recordings folder, "../.." with "data" names the data folder itself, "." with the key names
    // Alice's whole folder, and "../keep" with "m1" names a real folder next to the recordings.
    // The last scope is one character over 64.
    const std::pair<std::string, std::string> cases[] = {{"..", kRecordingsFolder},
                                                         {"../..", "data"},
                                                         {".", kAlice},
                                                         {"", "m1"},
                                                         {"../keep", "m1"},
                                                         {kAlice + "/..", kAlice},
                                                         {std::string(65, 'a'), "m1"}};
    for (const auto& [scope, id] : cases) {
        SCOPED_TRACE(scope + " " + id);
        // A refused scope is reported as success, as with an invalid id: there is nothing stored
        // under it.
        EXPECT_TRUE(store().remove(scope, id));
        EXPECT_TRUE(fs::exists(folder(kAlice, "m1") / "audio.flac"));
        EXPECT_TRUE(fs::exists(data_dir() / "keep" / "m1" / "audio.flac"));
        EXPECT_FALSE(store().get(kAlice, "m1")->is_null());
    }
}

TEST_F(DeleteTest, AFailedRowDeleteKeepsTheRecording) {
    ASSERT_TRUE(store().save(kAlice, record("m1")));
    make_recording(kAlice, "m1");
    // The trigger makes SQLite abort a delete on the table, which is a way to fail just this step
    // on an otherwise healthy file.
    sql(db_path(),
        "CREATE TRIGGER keep BEFORE DELETE ON meetings BEGIN "
        "SELECT RAISE(ABORT, 'kept'); END;");
    auto removed = store().remove(kAlice, "m1");
    ASSERT_FALSE(removed.ok());
    EXPECT_EQ(removed.error(), kStorage);
    // A delete marks the folder by renaming it before it touches the row, so after a failed row
    // delete the recording has to be back under its own name and not left under the mark.
    EXPECT_TRUE(fs::exists(folder(kAlice, "m1") / "audio.flac"));
}

// Runs the delete in a child process that dies at `at` as a kill would: no
// destructor runs and the connection is never closed.
void delete_and_die_at(const fs::path& db_path, const fs::path& data_dir,
                       std::shared_ptr<platform::Clock> clock, const std::string& id,
                       DeleteStep at) {
    // The child gets a copy of the test's memory, so it builds a store of its own and leaves the
    // fixture's alone. Callers must have closed the fixture's store before this, because an open
    // SQLite connection must not be carried across a fork.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        MeetingStore store(db_path, data_dir, std::move(clock));
        // The hook is told of each step as it is passed. _exit ends the child on the spot; a
        // normal exit or return could run cleanup, and the fixture's copy in the child might then
        // remove the temporary folder that the parent still needs.
        store.set_delete_step_hook([at](DeleteStep step) {
            if (step == at) ::_exit(0);
        });
        (void)store.remove(kAlice, id);
        ::_exit(3);  // ran to the end without passing the kill point
    }
    int status = 0;
    // The exit code tells the parent what happened: 0 is the wanted kill point, 3 a delete that
    // ran to its end without meeting it. Checking WIFEXITED first keeps a crash from being read as
    // a code.
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(WEXITSTATUS(status), 0) << "the kill point was never reached";
}

TEST_F(DeleteTest, AKilledDeleteIsFinishedOrUndoneByTheNextStart) {
    struct Case {
        const char* name;
        DeleteStep at;
        bool row_kept;
    } cases[] = {
        {"killed after the folder was marked", DeleteStep::FolderMarked, true},
        {"killed after the row went", DeleteStep::RowDeleted, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each round uses an id of its own, so that what one round leaves behind cannot make the
        // other pass.
        const std::string id = c.row_kept ? "kept" : "gone";
        ASSERT_TRUE(store().save(kAlice, record(id)));
        make_recording(kAlice, id);
        // A recording finished whose row is not saved yet is no orphan.
        make_recording(kAlice, "unsaved");
        // Closes the connection before the fork, and also makes the store() call after it a fresh
        // open, which is when leftovers of a killed delete are dealt with.
        store_.reset();

        delete_and_die_at(db_path(), data_dir(), sim_.clock, id, c.at);
        // The mark is a leading dot and the ending ".deleting" around the id, for example
        // ".kept.deleting". A meeting id cannot contain a dot, so a mark never clashes with a
        // meeting's own folder.
        const fs::path marked = data_dir() / kRecordingsFolder / kAlice / ("." + id + ".deleting");
        // At both kill points the folder is already renamed but its files are still there. Only
        // the row differs, and the row decides what the next open does.
        EXPECT_FALSE(fs::exists(folder(kAlice, id)));
        EXPECT_TRUE(fs::exists(marked / "audio.flac"));

        // The next start opens the store: the delete is finished or undone.
        ASSERT_TRUE(store().list(kAlice).ok());
        EXPECT_FALSE(fs::exists(marked));
        // If the row is still there the folder gets its name back, with its subfolder intact; if
        // the row is gone the marked folder is deleted. Either way the meeting and its recording
        // end up both present or both absent.
        EXPECT_EQ(!store().get(kAlice, id)->is_null(), c.row_kept);
        EXPECT_EQ(fs::exists(folder(kAlice, id) / "audio.flac"), c.row_kept);
        EXPECT_EQ(fs::exists(folder(kAlice, id) / "frames" / "0000000001.jpg"), c.row_kept);
        EXPECT_TRUE(fs::exists(folder(kAlice, "unsaved") / "audio.flac"));
        // A meeting still listed can be deleted again.
        ASSERT_TRUE(store().remove(kAlice, id));
        EXPECT_FALSE(fs::exists(folder(kAlice, id)));
        EXPECT_TRUE(store().get(kAlice, id)->is_null());
        store_.reset();
    }
    EXPECT_TRUE(fs::exists(folder(kAlice, "unsaved") / "audio.flac"));
}

TEST_F(DeleteTest, MarkedFoldersAreSweptOnlyByTheirOwnRule) {
    // Gives "back" the only row in the account, then closes the store so that the list call below
    // opens it anew and sweeps.
    ASSERT_TRUE(store().save(kAlice, record("back")));
    store_.reset();
    const fs::path account = data_dir() / kRecordingsFolder / kAlice;
    // Marked folders as killed deletes leave them: one whose row is gone,
    // one whose row stayed, and one whose id meanwhile holds a new recording.
    testing::write_file(account / ".orphan.deleting" / "audio.flac", "a");
    // The file contents tell the folders apart later: "b" under the plain name proves that the
    // marked folder was moved back, and "new" under "busy" proves that the old one did not
    // overwrite it.
    testing::write_file(account / ".back.deleting" / "audio.flac", "b");
    testing::write_file(account / ".busy.deleting" / "audio.flac", "old");
    testing::write_file(account / "busy" / "audio.flac", "new");
    // Names that are not marks of this store.
    testing::write_file(account / ".x.tmp-1" / "audio.flac", "staging");
    // Take the mark off "..deleting" and an empty id is left, and ".a b.deleting" leaves an id
    // with a blank. Neither is a valid id, so a delete could not have made these names and the
    // sweep must leave them alone.
    testing::write_file(account / "..deleting" / "audio.flac", "odd");
    testing::write_file(account / ".a b.deleting" / "audio.flac", "odd");
    // The result of the list does not matter here beyond its success; the call is made because it
    // opens the database and so starts the sweep.
    ASSERT_TRUE(store().list(kAlice).ok());
    EXPECT_FALSE(fs::exists(account / ".orphan.deleting"));
    EXPECT_EQ(testing::read_file(account / "back" / "audio.flac"), "b");
    EXPECT_FALSE(fs::exists(account / ".back.deleting"));
    EXPECT_EQ(testing::read_file(account / "busy" / "audio.flac"), "new");
    EXPECT_FALSE(fs::exists(account / ".busy.deleting"));
    EXPECT_TRUE(fs::exists(account / ".x.tmp-1" / "audio.flac"));
    EXPECT_TRUE(fs::exists(account / "..deleting" / "audio.flac"));
    EXPECT_TRUE(fs::exists(account / ".a b.deleting" / "audio.flac"));
}

TEST_F(DeleteTest, LinksAreNeverFollowed) {
    // Outside the account's folder, reachable only through links.
    const fs::path outside = dir_.path() / "outside";
    // The outside folder has an "m1" of its own, so a delete that went through a linked account
    // folder would find a folder with the right name there.
    testing::write_file(outside / "m1" / "keep.txt", "keep");
    testing::write_file(outside / "keep.txt", "keep");

    struct Case {
        const char* name;
        // Each case builds its own tree when it is its turn, after the one before has been
        // removed.
        std::function<void()> arrange;
    };
    const Case cases[] = {
        {"recordings folder is a link",
         [&] {
             fs::create_directories(data_dir());
             fs::create_directory_symlink(outside, data_dir() / kRecordingsFolder);
         }},
        {"account folder is a link",
         [&] {
             fs::create_directories(data_dir() / kRecordingsFolder);
             fs::create_directory_symlink(outside, data_dir() / kRecordingsFolder / kAlice);
         }},
        {"id is a link",
         [&] {
             fs::create_directories(data_dir() / kRecordingsFolder / kAlice);
             fs::create_directory_symlink(outside / "m1", folder(kAlice, "m1"));
         }},
        {"a folder inside the recording is a link",
         [&] {
             make_recording(kAlice, "m1");
             fs::create_directory_symlink(outside, folder(kAlice, "m1") / "frames" / "more");
         }},
    };
    for (const auto& c : cases) {
        // remove_all deletes a link itself and does not go through it, so clearing up between
        // cases cannot harm the outside files that are checked.
        fs::remove_all(data_dir() / kRecordingsFolder);
        c.arrange();
        // No row is saved for this id, so only the handling of folders is at work. A link where a
        // folder was expected is not reported as an error.
        EXPECT_TRUE(store().remove(kAlice, "m1")) << c.name;
        EXPECT_EQ(testing::read_file(outside / "m1" / "keep.txt"), "keep") << c.name;
        EXPECT_EQ(testing::read_file(outside / "keep.txt"), "keep") << c.name;
    }
    // The link at the id's place is removed itself, and so is a folder
    // holding a link (the link, not its target).
    EXPECT_FALSE(fs::exists(fs::symlink_status(folder(kAlice, "m1"))));
}

// ---- lower-casing and snippets ----

std::string icu_lower(const std::string& text) {
    // ICU is the reference for what lower case means. Malformed bytes become U+FFFD when ICU
    // converts the text, so search_lower must turn them into the same character to agree. The root
    // locale leaves out rules of single languages, such as the Turkish dotless i.
    auto s = icu::UnicodeString::fromUTF8(text);
    s.toLower(icu::Locale::getRoot());
    std::string out;
    s.toUTF8String(out);
    return out;
}

TEST(SearchLower, AgreesWithIcuForEveryCharacter) {
    // Every code point between two capitals, so context rules get neighbours.
    std::string text;
    // Zero is left out, and so are the surrogates, which are not characters and have no UTF-8
    // form.
    for (char32_t c = 1; c < 0x110000; ++c) {
        if (c >= 0xD800 && c <= 0xDFFF) continue;
        util::append_utf8(text, c);
        text += c % 2 ? "A" : "b";
        // The text is compared in chunks of about 64 KiB, so a failure names a code point near the
        // trouble and the neighbours inside a chunk still give context.
        if (text.size() > 1 << 16) {
            ASSERT_EQ(search_lower(text), icu_lower(text))
                << "near U+" << std::hex << static_cast<std::uint32_t>(c);
            text.clear();
        }
    }
    ASSERT_EQ(search_lower(text), icu_lower(text));
    // Sigma is tried at the end of a word, at its start and before a full stop, as its small form
    // depends on what surrounds it. The literals are split after some escapes because a hex escape
    // would take a following letter such as A as another digit.
    for (const std::string& s :
         std::vector<std::string>{"\xCE\x9F\xCE\xA3 \xCE\x9F\xCE\xA3.",
                                  "\xCE\xA3"
                                  "A",
                                  "a\xCE\xA3", "\xC4\xB0STANBUL", "\xFF\xFEok", "\xC3"})
        EXPECT_EQ(search_lower(s), icu_lower(s)) << s;
}

TEST(SearchLower, TheFastContainsTestAgreesWithLowerCasingEverything) {
    // Pieces that lower-case in every special way: longer (İ), into ASCII
    // (Kelvin sign), by context (Σ), not at all (ß), and damaged bytes.
    const std::vector<std::string> pieces = {"a",        "B",        "k",        "K",
                                             "i",        "I",        "\xC4\xB0", "\xE2\x84\xAA",
                                             "\xCE\xA3", "\xCF\x83", "\xCF\x82", "\xC3\xA9",
                                             "\xC3\x89", "\xC3\x9F", " ",        "x",
                                             "\xFF",     "\xCC\x87"};
    // The fixed seed repeats the same texts on every run, so a failure can be reproduced.
    std::mt19937 rng(42);
    auto random_text = [&](int max_pieces) {
        std::string out;
        const int n = static_cast<int>(rng() % static_cast<unsigned>(max_pieces + 1));
        for (int i = 0; i < n; ++i) out += pieces[rng() % pieces.size()];
        return out;
    };
    int found = 0;
    for (int round = 0; round < 20000; ++round) {
        const std::string text = random_text(24);
        const std::string lowered = search_lower(text);
        std::string query;
        // Even rounds cut the query out of the lowered text, so it is certain to occur. The cut is
        // made by bytes and may begin or end inside a character. Odd rounds build a query
        // independently, which may or may not occur and can be empty, and an empty query counts as
        // found.
        if (round % 2 == 0 && !lowered.empty()) {
            const std::size_t from = rng() % lowered.size();
            query = lowered.substr(from, 1 + rng() % 8);
        } else {
            query = search_lower(random_text(4));
        }
        const bool expected = lowered.find(query) != std::string::npos;
        found += expected;
        ASSERT_EQ(lowered_contains(text, query), expected)
            << "text " << ::testing::PrintToString(text) << " query "
            << ::testing::PrintToString(query);
    }
    // Guards the test itself: if the generator stopped producing matches, both sides would agree
    // on "not found" and prove little. The even rounds alone should give well over this number.
    EXPECT_GT(found, 5000);
}

TEST(SearchLower, AQueryMadeReadyAgreesWithLowerCasingEverything) {
    // Queries beyond ASCII are compared around their longest ASCII stretch:
    // pieces give such stretches next to every special case, and texts are
    // also met inside one buffer, where places without the stretch are
    // passed over.
    const std::vector<std::string> pieces = {
        "zeb",      "Be",       "ki",           "KI",       "i",        "b",
        " ",        "\xC4\xB0", "\xE2\x84\xAA", "\xCE\xA3", "\xCF\x83", "\xCF\x82",
        "\xC3\xA9", "\xC3\x89", "\xC3\x9F",     "\xFF",     "\xCC\x87", "\xF0\x9F\x98\x80",
        "\xE2\x80"};
    std::mt19937 rng(46);
    auto random_text = [&](int max_pieces) {
        std::string out;
        const int n = static_cast<int>(rng() % static_cast<unsigned>(max_pieces + 1));
        for (int i = 0; i < n; ++i) out += pieces[rng() % pieces.size()];
        return out;
    };
    int found = 0;
    int around = 0;
    for (int round = 0; round < 20000; ++round) {
        // The query is taken from one of four texts, so usually some texts hold it and others do
        // not, and the search through the shared buffer has places to pass over.
        std::vector<std::string> texts;
        for (int i = 0; i < 4; ++i) texts.push_back(random_text(10));
        std::string query;
        const std::string lowered = search_lower(texts[rng() % texts.size()]);
        if (round % 2 == 0 && !lowered.empty()) {
            const std::size_t from = rng() % lowered.size();
            query = lowered.substr(from, 1 + rng() % 10);
        } else {
            query = search_lower(random_text(4));
        }
        const LoweredQuery ready(query);
        // Counts the queries that really use the anchor: valid UTF-8 with an ASCII stretch of at
        // least two bytes that is shorter than the whole query. The check at the end makes sure
        // that enough of them came up.
        around += util::is_valid_utf8(query) && ready.anchor_size() >= 2 &&
                  ready.anchor_size() < query.size();
        std::string buffer;
        std::vector<std::size_t> starts;
        // The texts are joined with a \x01 byte in front of each, and starts holds where each text
        // begins. For "ab" and "c" the buffer is \x01 a b \x01 c, and the starts are 1 and 4.
        for (const auto& text : texts) {
            buffer += "\x01";
            starts.push_back(buffer.size());
            buffer += text;
        }
        const bool skip = ready.can_skip_in(buffer);
        for (std::size_t i = 0; i < texts.size(); ++i) {
            const bool expected = search_lower(texts[i]).find(query) != std::string::npos;
            found += expected;
            ASSERT_EQ(ready.found_in(texts[i]), expected)
                << "text " << ::testing::PrintToString(texts[i]) << " query "
                << ::testing::PrintToString(query);
            if (skip && expected) {
                // A caller that may skip jumps from the start of a text to the next anchor. If the
                // text matches, that anchor has to lie wholly inside it, or the jump would pass
                // over a hit. For a text of 5 bytes at 7 and an anchor of 3 bytes, next may be 9
                // at most.
                const std::size_t next = ready.next_anchor(buffer, starts[i]);
                EXPECT_LE(next + ready.anchor_size(), starts[i] + texts[i].size())
                    << "text " << ::testing::PrintToString(texts[i]) << " query "
                    << ::testing::PrintToString(query);
            }
        }
    }
    EXPECT_GT(found, 10000);
    EXPECT_GT(around, 2000);
}

TEST(SearchSnippet, CutsAroundTheFirstMatch) {
    // Replaces six dots by the six letters of "Budget", so the text keeps the requested length.
    // The capital also makes the snippet show the original spelling, not the lowered one.
    auto text_with_match_at = [](std::size_t at, std::size_t length) {
        std::string t(length, '.');
        t.replace(at, 6, "Budget");
        return t;
    };
    const std::string dots60(60, '.');
    struct Case {
        std::size_t at, length;
        std::string expected;
    };
    // A snippet starts 60 characters before the match and is 160 long, with an ellipsis on each
    // side where text was left out. A match at 100 of 300 gives characters 40 to 199 and two
    // ellipses; with a length of 200 the cut reaches the end and the second one goes. A match at
    // 60 starts at exactly 0, so nothing is left out in front.
    const Case cases[] = {
        {30, 100, text_with_match_at(30, 100)},
        {100, 300, "\xE2\x80\xA6" + text_with_match_at(100, 300).substr(40, 160) + "\xE2\x80\xA6"},
        {100, 200, "\xE2\x80\xA6" + text_with_match_at(100, 200).substr(40)},
        {0, 150, text_with_match_at(0, 150)},
        {10, 161, text_with_match_at(10, 161).substr(0, 160) + "\xE2\x80\xA6"},
        {60, 220, text_with_match_at(60, 220).substr(0, 160) + "\xE2\x80\xA6"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(search_snippet(text_with_match_at(c.at, c.length), "budget"), c.expected)
            << c.at << "/" << c.length;
    EXPECT_EQ(search_snippet("nothing here", "budget"), std::nullopt);
}

TEST(SearchSnippet, PositionsSurviveLowerCasingThatChangesLength) {
    // Each "İ" lower-cases to two characters; the cut must still start 60
    // characters of the original text before the match and keep the match.
    std::string prefix;
    // The match is at character 80 of the original but at 160 of the lowered text. The cut must
    // start at 80 - 60 = 20; counted in the lowered text it would start at 100, behind the match.
    for (int i = 0; i < 80; ++i) prefix += "\xC4\xB0";  // İ
    const std::string text = prefix + "Budget" + std::string(200, '-');
    const auto snippet = search_snippet(text, "budget");
    ASSERT_TRUE(snippet);
    std::string expected = "\xE2\x80\xA6";
    for (int i = 0; i < 60; ++i) expected += "\xC4\xB0";
    // 60 characters before the match, 6 for the word and 94 after it fill the 160.
    expected += "Budget" + std::string(94, '-') + "\xE2\x80\xA6";
    EXPECT_EQ(*snippet, expected);

    // At the very end of a text the match is still shown.
    const std::string tail = std::string(10, 'x') + prefix + "endword";
    const auto end = search_snippet(tail, "endword");
    ASSERT_TRUE(end);
    EXPECT_NE(end->find("endword"), std::string::npos);

    // A query that only exists in the lower-case form ("i̇" from "İ").
    const auto dotted = search_snippet("xx\xC4\xB0yy", "i\xCC\x87y");
    EXPECT_EQ(dotted, std::optional<std::string>("xx\xC4\xB0yy"));
    // A Kelvin sign is a "k" to the search.
    EXPECT_EQ(search_snippet("5 \xE2\x84\xAA"
                             "B",
                             "kb"),
              std::optional<std::string>("5 \xE2\x84\xAA"
                                         "B"));
}

// ---- search ----

Json meeting_data(int lines_matching) {
    // Holds the word in every place the search looks at, mixed with things it must pass by: a
    // number among the points and a decision without the word. The note's time has a fraction and
    // the slide's is negative, to show what becomes of each.
    Json data = {{"report",
                  {{"summary", "The summary mentions the Roadmap."},
                   {"points", {"Roadmap point", 7}},
                   {"decisions", {"no match"}},
                   {"open", {"roadmap open"}}}},
                 {"lines", Json::array()},
                 {"notes", {{{"text", "a roadmap note"}, {"at", 1500.5}}}},
                 {"screen", {{{"note", "roadmap slide"}, {"atMs", -40}}}}};
    for (int i = 0; i < lines_matching; ++i)
        data["lines"].push_back(
            {{"name", "Ann"}, {"text", "roadmap " + std::to_string(i)}, {"start_ms", 1000 * i}});
    return data;
}

TEST_F(StoreTest, SearchFindsPlacesInOrderWithinLimits) {
    MeetingRecord r{"m1", "Roadmap review", 1, 0, "roadmap summary column", meeting_data(1)};
    ASSERT_TRUE(store().save(kAlice, r));
    ASSERT_TRUE(store().save(kBob, r));
    auto hits = *store().search(kAlice, "  ROADMAP ");
    // One meeting gives at most six hits, so "roadmap open" is no longer listed. The summary hit
    // shows the report's text and not the summary column, though both match. The note's time of
    // 1500.5 is not a whole number and becomes null, while -40 is kept. Bob's identical meeting
    // adds nothing.
    EXPECT_EQ(
        hits.dump(),
        R"([{"id":"m1","kind":"title","text":"Roadmap review","atMs":null},)"
        R"({"id":"m1","kind":"summary","text":"The summary mentions the Roadmap.","atMs":null},)"
        R"({"id":"m1","kind":"line","text":"Ann: roadmap 0","atMs":0},)"
        R"({"id":"m1","kind":"note","text":"a roadmap note","atMs":null},)"
        R"({"id":"m1","kind":"screen","text":"roadmap slide","atMs":-40},)"
        R"({"id":"m1","kind":"report","text":"Roadmap point","atMs":null}])");

    // Ten matching lines: the title, the summary and four lines (six hits).
    ASSERT_TRUE(store().save(kAlice, MeetingRecord{"m2", "Roadmap", 2, 0, "", meeting_data(10)}));
    hits = *store().search(kAlice, "roadmap");
    // Six hits for each of the two meetings. "m2" started later and comes first, filling places 0
    // to 5, so its fourth line is hit 5 and "m1" begins at 6.
    ASSERT_EQ(hits.size(), 12u);
    EXPECT_EQ(hits[0]["id"], "m2");
    EXPECT_EQ(hits[5]["text"], "Ann: roadmap 3");
    EXPECT_EQ(hits[6]["id"], "m1");
}

TEST_F(StoreTest, SearchEdgeCases) {
    // Only the text of a line is searched, so the speaker "Budget Bob" gives no hit. A line whose
    // name is absent or not a string is shown without a "name: " prefix. The largest 64-bit start
    // must survive exactly, which a detour through a double would not allow, and a start given as
    // a string is ignored.
    Json data = {{"lines",
                  {{{"name", "Budget Bob"}, {"text", "hello"}},
                   {{"text", "no name budget"}, {"start_ms", 9223372036854775807LL}},
                   {{"name", 5}, {"text", "odd name budget"}, {"start_ms", "12"}}}},
                 {"points", {"budget only as a key elsewhere"}}};
    ASSERT_TRUE(store().save(kAlice, MeetingRecord{"m1", "t", 1, 0, "", data}));
    auto hits = *store().search(kAlice, "budget");
    ASSERT_EQ(hits.size(), 2u);
    EXPECT_EQ(hits[0]["text"], "no name budget");
    EXPECT_EQ(hits[0]["atMs"], 9223372036854775807LL);
    EXPECT_EQ(hits[1]["text"], "odd name budget");
    EXPECT_TRUE(hits[1]["atMs"].is_null());

    // Member names pass the pre-test but give no hits.
    EXPECT_EQ(store().search(kAlice, "start_ms")->dump(), "[]");
    // One character, even inside white space, answers nothing.
    EXPECT_EQ(store().search(kAlice, " b ")->dump(), "[]");
    // "İ" lowers to two characters, so it is searched for (and not found).
    EXPECT_EQ(store().search(kAlice, "\xC4\xB0")->size(), 0u);
    // A title match in a meeting whose data is not JSON gives nothing.
    ASSERT_TRUE(store().save(kAlice, MeetingRecord{"m2", "budget plan", 2, 0, "", Json::object()}));
    // The broken data is set by SQL after a normal save. The title column still matches, so an
    // empty answer shows that unreadable data rules out the whole meeting.
    sql(db_path(), "UPDATE meetings SET data_json = '{' WHERE id = 'm2'");
    EXPECT_EQ(store().search(kAlice, "budget plan")->dump(), "[]");
    // Queries over the largest stored text are refused.
    EXPECT_EQ(store().search(kAlice, std::string(kMaxDataBytes + 1, 'a')).error(), kStorage);
}

TEST(SearchMeeting, ReadsDataAsStrictlyAsTheProjectsReader) {
    auto nested = [](int depth) {
        return std::string(static_cast<std::size_t>(depth), '[') +
               std::string(static_cast<std::size_t>(depth), ']');
    };
    // Each text tries one point where JSON readers tend to differ: repeated keys, a byte order
    // mark, a second value, invalid UTF-8, depth and a trailing comma. No expected results are
    // listed, because the project's own strict reader is asked for each one and the search has to
    // agree with it.
    const std::string texts[] = {
        R"({"lines":[{"text":"x"}]})",
        R"({"report":{"a":1,"a":2}})",
        R"({"lines":[{"text":"budget","text":"other"}]})",
        "\xEF\xBB\xBF{}",
        "{} {}",
        "{\"a\":\"\xFF\"}",
        "{\"a\":" + nested(127) + "}",
        "{\"a\":" + nested(128) + "}",
        "[1, 2,]",
    };
    for (const auto& text : texts) {
        // The title matches: a hit comes exactly when the data is read.
        const auto hits = search_meeting("m1", "budget title", text, "budget");
        EXPECT_EQ(!hits.empty(), util::parse_strict(text).ok()) << text.substr(0, 40);
    }
    // Many members: repeats are still found beyond the first few.
    std::string many = "{";
    // Forty members named k0 to k39 are followed by one more. "k3" repeats an early name and makes
    // the text unreadable, while "k40" is new and leaves it valid, so the title gives its hit.
    for (int i = 0; i < 40; ++i) many += "\"k" + std::to_string(i) + "\":1,";
    EXPECT_TRUE(search_meeting("m1", "budget", many + "\"k3\":2}", "budget").empty());
    EXPECT_FALSE(search_meeting("m1", "budget", many + "\"k40\":2}", "budget").empty());
}

TEST_F(StoreTest, SearchStopsAtThreeHundredHits) {
    for (int i = 0; i < 60; ++i)
        ASSERT_TRUE(store().save(kAlice, MeetingRecord{std::string("m").append(std::to_string(i)),
                                                       "Roadmap", i, 0, "", meeting_data(10)}));
    // Each meeting would give six hits, 360 in all. The limit of 300 is used up after 50 meetings,
    // from m59 down to m10.
    auto hits = *store().search(kAlice, "roadmap");
    ASSERT_EQ(hits.size(), 300u);
    EXPECT_EQ(hits[0]["id"], "m59");
    EXPECT_EQ(hits[299]["id"], "m10");
}

TEST_F(StoreTest, SearchReadsOnlyTheFiveHundredNewestMeetings) {
    // 501 meetings; only the oldest holds the word.
    for (int i = 0; i < 501; ++i) {
        Json data = {{"notes", {{{"text", i == 0 ? "zebra crossing" : "nothing here"}}}}};
        ASSERT_TRUE(
            store().save(kAlice, record(std::string("m").append(std::to_string(i)), i, data)));
    }
    EXPECT_EQ(store().search(kAlice, "zebra")->dump(), "[]");
    // search and search_every_row have to agree on the limit of 500 meetings, not only on the
    // matches.
    EXPECT_EQ(store().search_every_row(kAlice, "zebra")->dump(), "[]");
    EXPECT_EQ(store().search(kAlice, "ze")->dump(), "[]");  // read row by row
    // One start later it is among the newest 500 again.
    sql(db_path(), "UPDATE meetings SET started_at = 1000 WHERE id = 'm0'");
    EXPECT_EQ(store().search(kAlice, "zebra")->size(), 1u);
    EXPECT_EQ(store().search(kAlice, "ze")->size(), 1u);
}

TEST_F(StoreTest, SearchIgnoresCaseOnBothSidesBeyondAscii) {
    const std::string capital_odos = "\xCE\x9F\xCE\x94\xCE\x9F\xCE\xA3";  // ΟΔΟΣ
    const std::string odos_medial = "\xCE\xBF\xCE\xB4\xCE\xBF\xCF\x83";   // οδοσ
    // The first line mixes small and capital umlauts with an ß, and the second is all capitals and
    // ends in a sigma.
    Json data = {{"lines",
                  {{{"text",
                     "Gr\xC3\xB6\xC3\x9F"
                     "e der \xC3\x96"
                     "FFNUNG"}},
                   {{"text", capital_odos}}}}};
    ASSERT_TRUE(store().save(kAlice, MeetingRecord{"m1", "t", 1, 0, "", data}));
    EXPECT_EQ(store()
                  .search(kAlice,
                          "\xC3\xB6"
                          "ffnung")
                  ->size(),
              1u);
    EXPECT_EQ(store().search(kAlice, "GR\xC3\x96SSE")->size(), 0u);  // ß stays ß
    EXPECT_EQ(store()
                  .search(kAlice,
                          "GR\xC3\x96\xC3\x9F"
                          "E")
                  ->at(0)["text"],
              "Gr\xC3\xB6\xC3\x9F"
              "e der \xC3\x96"
              "FFNUNG");
    // A final capital sigma becomes the final small sigma on both sides.
    EXPECT_EQ(store().search(kAlice, odos_medial)->size(), 0u);
    EXPECT_EQ(store().search(kAlice, capital_odos)->at(0)["text"], capital_odos);
}

}  // namespace
}  // namespace quillmorne::meeting::store
