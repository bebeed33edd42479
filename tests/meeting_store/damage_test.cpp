// The meeting store over a "meetings.db" that the disk damaged: one leaf page
// of the meetings table overwritten (a bad sector), the header overwritten,
// the file cut short. The store keeps working in the same run: the damaged
// file is kept aside byte for byte and never written again, the meetings
// that can be read are carried into a fresh file, the log says so, and the
// notice is handed over once.

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "meeting/store/meeting_store.h"
#include "support/damaged_db.h"
#include "support/sim_clock.h"
#include "support/temp_dir.h"

namespace quillmorne::meeting::store::damage {
namespace {

namespace fs = std::filesystem;
using testing::file_bytes;
using testing::kept_files;
using util::Json;

const std::string kAlice = scope_key_for_subject("alice");
const std::string kBob = scope_key_for_subject("bob");
constexpr int kMeetings = 60;

std::string id_of(int n) { return std::string("m").append(std::to_string(n)); }

MeetingRecord record(const std::string& id, std::int64_t started_at, const std::string& word) {
    // About 300 bytes a row: several leaf pages, no overflow pages.
    Json data{{"notes", {{{"text", word + " " + std::string(200, 'x')}}}}};
    return MeetingRecord{id, "Sync " + id, started_at, 60000, "summary of " + id, std::move(data)};
}

class DamageTest : public ::testing::Test {
  protected:
    DamageTest() { sim_.clock->set_unix_ms(1765000000000); }

    fs::path data_dir() const { return dir_.path() / "data"; }
    fs::path db_path() const { return data_dir() / "meetings.db"; }
    MeetingStore& store() {
        if (!store_) store_ = std::make_unique<MeetingStore>(db_path(), data_dir(), sim_.clock);
        return *store_;
    }

    // kMeetings meetings, the even ones Alice's and the odd ones Bob's; the
    // store is closed after (its journal folded into the file).
    void fill() {
        for (int n = 0; n < kMeetings; ++n)
            ASSERT_TRUE(store().save(n % 2 ? kBob : kAlice, record(id_of(n), n, "budget")));
        store_.reset();
        ASSERT_FALSE(fs::exists(db_path().string() + "-wal"));
        for (const auto& [rowid, id] : rowids()) ids_[rowid] = id;
        ASSERT_EQ(ids_.size(), static_cast<std::size_t>(kMeetings));
    }

    std::map<std::int64_t, std::string> rowids() {
        std::map<std::int64_t, std::string> out;
        sqlite3* db = nullptr;
        sqlite3_open_v2(db_path().c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
        sqlite3_stmt* stmt = nullptr;
        sqlite3_prepare_v2(db, "SELECT rowid, id FROM meetings", -1, &stmt, nullptr);
        while (stmt && sqlite3_step(stmt) == SQLITE_ROW)
            out[sqlite3_column_int64(stmt, 0)] =
                reinterpret_cast<const char*>(sqlite3_column_text(stmt, 1));
        sqlite3_finalize(stmt);
        sqlite3_close(db);
        return out;
    }

    // The ids whose row SQLite cannot read any more, asked one by one through
    // a connection of the test's own.
    std::set<std::string> unreadable_ids() {
        std::set<std::string> out;
        sqlite3* db = nullptr;
        sqlite3_open_v2(db_path().c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
        // As the store reads a damaged file: by the file's own size.
        sqlite3_exec(db, "PRAGMA writable_schema = ON", nullptr, nullptr, nullptr);
        for (const auto& [rowid, id] : ids_) {
            sqlite3_stmt* stmt = nullptr;
            const int prepared = sqlite3_prepare_v2(
                db,
                "SELECT id FROM meetings WHERE rowid = ?1 AND typeof(id) = 'text' AND "
                "typeof(title) = 'text' AND typeof(data_json) = 'text' AND "
                "typeof(summary) = 'text' AND typeof(started_at) = 'integer'",
                -1, &stmt, nullptr);
            if (prepared == SQLITE_OK) sqlite3_bind_int64(stmt, 1, rowid);
            if (prepared != SQLITE_OK || sqlite3_step(stmt) != SQLITE_ROW) out.insert(id);
            sqlite3_finalize(stmt);
        }
        sqlite3_close(db);
        return out;
    }

    // Every id the store lists now, both accounts.
    std::set<std::string> listed() {
        std::set<std::string> out;
        for (const auto& scope : {kAlice, kBob}) {
            auto list = store().list(scope);
            EXPECT_TRUE(list.ok()) << list.error();
            if (list)
                for (const auto& entry : *list) out.insert(entry["id"].get<std::string>());
        }
        return out;
    }

    testing::TempDir dir_{"qm-meeting-damage"};
    platform::sim::SimPlatform sim_ = testing::make_sim();
    std::unique_ptr<MeetingStore> store_;
    std::map<std::int64_t, std::string> ids_;
};

// One bad leaf page of the meetings table: whichever call meets it first,
// the call is answered from the fresh file, every other meeting is carried
// over, and the damaged file is kept as it was.
TEST_F(DamageTest, ABadLeafPageOfTheMeetingsTableLosesOnlyItsOwnRows) {
    enum class First { List, Get, Save, Remove, Search };
    for (const First first : {First::List, First::Get, First::Save, First::Remove, First::Search}) {
        SCOPED_TRACE(static_cast<int>(first));
        store_.reset();
        fs::remove_all(data_dir());
        ids_.clear();
        fill();
        const auto leaves = testing::leaf_pages(db_path(), "meetings");
        ASSERT_GE(leaves.size(), 4u);
        testing::damage_page(db_path(), leaves[leaves.size() / 2]);
        const auto lost = unreadable_ids();
        ASSERT_FALSE(lost.empty());
        ASSERT_LT(lost.size(), 20u);
        const std::string damaged = file_bytes(db_path());
        // A meeting of the bad page (an even one: Alice's), met first.
        std::string victim;
        for (const auto& id : lost)
            if (std::stoi(id.substr(1)) % 2 == 0) victim = id;
        ASSERT_FALSE(victim.empty());

        std::size_t search_hits = 0;
        ::testing::internal::CaptureStderr();
        switch (first) {
            case First::List:
                EXPECT_EQ(
                    store().list(kAlice)->size(), kMeetings / 2 - [&] {
                        std::size_t even = 0;
                        for (const auto& id : lost) even += std::stoi(id.substr(1)) % 2 == 0;
                        return even;
                    }());
                break;
            case First::Get:
                EXPECT_TRUE(store().get(kAlice, victim)->is_null());
                break;
            case First::Save: {
                // The save that met the damage is not lost: it is in the new file.
                ASSERT_TRUE(store().save(kAlice, record(victim, 7, "rescued")));
                EXPECT_EQ(
                    (*store().get(kAlice, victim))["notes"][0]["text"].get<std::string>().substr(0,
                                                                                                 7),
                    "rescued");
                break;
            }
            case First::Remove:
                EXPECT_TRUE(store().remove(kAlice, victim));
                break;
            case First::Search:
                search_hits = store().search(kAlice, "budget")->size();
                break;
        }
        const std::string log = ::testing::internal::GetCapturedStderr();

        // What was done is told once.
        auto notice = store().take_recovery_notice();
        ASSERT_TRUE(notice);
        EXPECT_FALSE(store().take_recovery_notice());
        EXPECT_EQ(notice->carried, static_cast<std::uint64_t>(kMeetings) - lost.size());
        EXPECT_EQ(notice->json()["code"], kRecoveredCode);
        EXPECT_EQ(notice->json()["carried"], notice->carried);
        EXPECT_EQ(notice->json()["kept"], notice->kept.filename().string());
        EXPECT_NE(
            log.find("meetings.db was damaged: set aside as " + notice->kept.filename().string() +
                     "; " + std::to_string(notice->carried) + " meetings carried over"),
            std::string::npos)
            << log;

        // Every readable meeting is there, nothing of the bad page (but the
        // save that met it).
        std::set<std::string> expected;
        for (const auto& [rowid, id] : ids_)
            if (!lost.contains(id)) expected.insert(id);
        if (first == First::Save) expected.insert(victim);
        EXPECT_EQ(listed(), expected);
        for (const auto& id : expected) {
            if (std::stoi(id.substr(1)) % 2 == 0) continue;
            const auto text = (*store().get(kBob, id))["notes"][0]["text"].get<std::string>();
            EXPECT_EQ(text.substr(0, 6), "budget") << id;
            break;
        }
        if (first == First::Search) {
            EXPECT_EQ(search_hits, store().list(kAlice)->size());
        }
        // The search index was built anew for the carried meetings.
        EXPECT_EQ(store().search(kBob, "budget")->size(), store().list(kBob)->size());

        // Saving works again, and the damaged file stays as it was, alone.
        ASSERT_TRUE(store().save(kAlice, record("after", 99, "later")));
        EXPECT_FALSE(store().get(kAlice, "after")->is_null());
        const auto kept = kept_files(db_path());
        ASSERT_EQ(kept.size(), 1u);
        EXPECT_EQ(kept[0], notice->kept);
        EXPECT_EQ(kept[0].parent_path(), data_dir());
        EXPECT_EQ(file_bytes(kept[0]), damaged);
    }
}

// A header SQLite cannot read (refused at open) and a file cut short: the
// store works in the same run, with what could be read.
TEST_F(DamageTest, AFileThatIsNoDatabaseOrCutShortIsSetAsideAtTheFirstCall) {
    struct Case {
        const char* name;
        void (*damage)(const fs::path&);
        bool some_carried;
    } cases[] = {{"header", testing::damage_header, false}, {"cut", testing::cut_file, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        store_.reset();
        fs::remove_all(data_dir());
        ids_.clear();
        fill();
        c.damage(db_path());
        const std::string damaged = file_bytes(db_path());
        const auto lost = unreadable_ids();
        EXPECT_EQ(lost.size() < static_cast<std::size_t>(kMeetings), c.some_carried);

        const auto first = listed();
        auto notice = store().take_recovery_notice();
        ASSERT_TRUE(notice);
        EXPECT_EQ(notice->carried, first.size());
        EXPECT_EQ(notice->carried, kMeetings - lost.size());
        ASSERT_TRUE(store().save(kAlice, record("after", 99, "later")));
        EXPECT_EQ(store().search(kAlice, "later")->size(), 1u);
        const auto kept = kept_files(db_path());
        ASSERT_EQ(kept.size(), 1u);
        EXPECT_EQ(file_bytes(kept[0]), damaged);
        // The next start opens the fresh file as it is: nothing set aside again.
        store_.reset();
        EXPECT_EQ(listed().size(), first.size() + 1);
        EXPECT_FALSE(store().take_recovery_notice());
        EXPECT_EQ(kept_files(db_path()).size(), 1u);
    }
}

// A save whose row went in but whose search index met a damaged page is not
// committed into the damaged file: the file is set aside as it was before
// the save, and the save goes into the fresh one.
TEST_F(DamageTest, ASaveThatMetTheDamageIsNotCommittedIntoTheDamagedFile) {
    fill();
    const auto root = testing::db_scalar(
        db_path(),
        "SELECT rootpage FROM sqlite_master WHERE name = 'sqlite_autoindex_meeting_search_docs_1'");
    ASSERT_FALSE(root.empty());
    testing::damage_page(db_path(), std::stoll(root));
    // Opened and read, the damaged page not yet met.
    ASSERT_FALSE(store().get(kAlice, id_of(2))->is_null());
    const std::string before = file_bytes(db_path());
    const std::string wal_before = file_bytes(db_path().string() + "-wal");

    ASSERT_TRUE(store().save(kAlice, record("new", 100, "fresh")));
    auto notice = store().take_recovery_notice();
    ASSERT_TRUE(notice);
    EXPECT_EQ(notice->carried, static_cast<std::uint64_t>(kMeetings));
    EXPECT_EQ(file_bytes(notice->kept), before);
    EXPECT_EQ(file_bytes(notice->kept.string() + "-wal"), wal_before);
    EXPECT_EQ(store().search(kAlice, "fresh")->size(), 1u);
    EXPECT_EQ(store().list(kAlice)->size(), static_cast<std::size_t>(kMeetings / 2 + 1));
}

// SQLite reports the file damaged ("not a database") in the middle of a
// save whose other writes went in and whose commit would go through (the
// report comes from a trigger of the test's on the store's connection):
// nothing is committed into the file, which is set aside as it was; the save
// goes into the fresh file.
TEST_F(DamageTest, NothingIsCommittedAfterSqliteReportedDamage) {
    fill();
    {
        auto locked = store().lock();
        ASSERT_TRUE(locked.ok());
        sqlite3* db = locked->db().handle();
        ASSERT_EQ(sqlite3_create_function(
                      db, "report_damage", 0, SQLITE_UTF8, nullptr,
                      [](sqlite3_context* context, int, sqlite3_value**) {
                          sqlite3_result_error_code(context, SQLITE_NOTADB);
                      },
                      nullptr, nullptr),
                  SQLITE_OK);
        ASSERT_EQ(sqlite3_exec(db,
                               "CREATE TEMP TRIGGER damage_on_index AFTER INSERT ON "
                               "meeting_search_docs BEGIN SELECT report_damage(); END",
                               nullptr, nullptr, nullptr),
                  SQLITE_OK);
    }
    const std::string before = file_bytes(db_path());
    const std::string wal_before = file_bytes(db_path().string() + "-wal");

    ASSERT_TRUE(store().save(kAlice, record("new", 100, "fresh")));
    auto notice = store().take_recovery_notice();
    ASSERT_TRUE(notice);
    EXPECT_EQ(file_bytes(notice->kept), before);
    EXPECT_EQ(file_bytes(notice->kept.string() + "-wal"), wal_before);
    EXPECT_EQ(notice->carried, static_cast<std::uint64_t>(kMeetings));
    EXPECT_EQ(store().search(kAlice, "fresh")->size(), 1u);
}

// The working copy the rows are read from goes away; names never collide.
TEST_F(DamageTest, TwoDamagedFilesInOneSecondAreKeptUnderTwoNames) {
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        store_.reset();
        ids_.clear();
        fs::remove(db_path());
        fill();
        testing::damage_header(db_path());
        EXPECT_TRUE(store().list(kAlice)->empty());
    }
    const auto kept = kept_files(db_path());
    ASSERT_EQ(kept.size(), 2u);
    EXPECT_NE(kept[0], kept[1]);
    for (const auto& entry : fs::directory_iterator(data_dir()))
        EXPECT_EQ(entry.path().string().find(".reading"), std::string::npos) << entry.path();
}

}  // namespace
}  // namespace quillmorne::meeting::store::damage
