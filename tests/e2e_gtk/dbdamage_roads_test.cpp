// A damaged meetings file, walked in the real program on the GTK shell: a
// bad sector in the middle of the meetings table while the program runs.
// Meetings, opened with the real mouse, shows the meetings that could still
// be read and says once, in a sentence, how many were carried over and where
// the damaged file is kept; a new meeting is saved again.

#include <sqlite3.h>

#include <fstream>
#include <functional>
#include <memory>
#include <set>

#include "road.h"
#include "support/damaged_db.h"

namespace quillmorne::testing::roads {
namespace {

// Runs SQL on the file through a connection of the road's own.
bool run_sql(const fs::path& db_path, const std::string& text) {
    sqlite3* db = nullptr;
    bool ok = sqlite3_open_v2(db_path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK;
    if (ok) {
        sqlite3_busy_timeout(db, 10000);
        ok = sqlite3_exec(db, text.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK;
    }
    sqlite3_close(db);
    return ok;
}

std::set<std::int64_t> unreadable_rows(const fs::path& db_path,
                                       const std::map<std::int64_t, std::string>& rows) {
    std::set<std::int64_t> out;
    sqlite3* db = nullptr;
    sqlite3_open_v2(db_path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr);
    sqlite3_exec(db, "PRAGMA writable_schema = ON", nullptr, nullptr, nullptr);
    for (const auto& [rowid, id] : rows) {
        sqlite3_stmt* stmt = nullptr;
        const int rc =
            sqlite3_prepare_v2(db, "SELECT id FROM meetings WHERE rowid = ?1", -1, &stmt, nullptr);
        if (rc == SQLITE_OK) sqlite3_bind_int64(stmt, 1, rowid);
        if (rc != SQLITE_OK || sqlite3_step(stmt) != SQLITE_ROW) out.insert(rowid);
        sqlite3_finalize(stmt);
    }
    sqlite3_close(db);
    return out;
}

Json meeting(const std::string& id, int n) {
    return {{"id", id},
            {"title", "Damaged road " + std::to_string(n)},
            {"startedAt", 1700000000000 + n * 60000},
            {"durationMs", 60000},
            {"summary", ""},
            {"data", {{"notes", {{{"text", "agenda " + std::string(240, 'x')}}}}}}};
}

TEST_F(Roads, MeetingsOpenOverADamagedFileWithWhatCouldBeRead) {
    ASSERT_NO_FATAL_FAILURE(signed_in_page());
    const fs::path data = r().data_dir();
    ASSERT_FALSE(data.empty());
    const fs::path db_path = data / "meetings.db";
    constexpr int kSaved = 40;
    std::vector<std::string> ids;
    for (int n = 0; n < kSaved; ++n) ids.push_back("dmg-" + std::to_string(n));
    const std::unique_ptr<Road, std::function<void(Road*)>> cleanup(&r(), [&ids](Road* road) {
        for (const auto& id : ids) road->command("meeting_store_delete", {{"id", id}});
        road->command("meeting_store_delete", {{"id", "dmg-after"}});
    });
    for (int n = 0; n < kSaved; ++n)
        ASSERT_EQ(r().command("meeting_store_save", {{"record", meeting(ids[n], n)}})["ok"], true);

    // Everything folded into the file, then a bad sector in the middle of the
    // meetings table; a write of another program makes the running one read
    // the file again rather than what it remembers.
    ASSERT_TRUE(run_sql(db_path, "PRAGMA wal_checkpoint(TRUNCATE)"));
    const auto rows = texts_by_rowid(db_path, "meetings", "id");
    const auto leaves = leaf_pages(db_path, "meetings");
    ASSERT_GE(leaves.size(), 3u);
    // The file as the damage leaves it (the program may meet it at once).
    std::string damaged = file_bytes(db_path);
    const auto page_size = std::stoll(db_scalar(db_path, "PRAGMA page_size"));
    const auto bad = leaves[leaves.size() / 2];
    damaged.replace(static_cast<std::size_t>((bad - 1) * page_size),
                    static_cast<std::size_t>(page_size), static_cast<std::size_t>(page_size),
                    '\xAB');
    damage_page(db_path, bad);
    ASSERT_TRUE(run_sql(db_path, "CREATE TABLE road_touch (x); DROP TABLE road_touch;"));
    // What can be read, asked of a copy of the damaged file (the program
    // sets the file itself aside as soon as it meets the damage).
    const fs::path copy = r().home / "damaged-meetings.db";
    std::ofstream(copy, std::ios::binary) << damaged;
    const auto lost = unreadable_rows(copy, rows);
    ASSERT_FALSE(lost.empty());
    std::set<std::string> carried_ours;
    for (const auto& [rowid, id] : rows)
        if (!lost.contains(rowid) && id.starts_with("dmg-")) carried_ours.insert(id);
    ASSERT_LT(carried_ours.size(), static_cast<std::size_t>(kSaved));

    // Meetings, opened as a person does.
    go("home");
    ASSERT_TRUE(r().press("main", "a[data-nav=\"meetings\"]"));
    ASSERT_TRUE(r().page_until("main", "document.getElementById('meetings-recovered')"))
        << r().text("main", "#meetings-status");
    const auto kept = kept_files(db_path);
    ASSERT_EQ(kept.size(), 1u);
    const std::size_t carried = rows.size() - lost.size();
    EXPECT_EQ(r().text("main", "#meetings-recovered p"),
              "The file that holds your meetings was damaged. Meetings carried over into a new "
              "file: " +
                  std::to_string(carried) + ". The damaged file is kept as " +
                  kept[0].filename().string() + " in quillmorne’s data folder.");
    ASSERT_TRUE(r().page_until(
        "main", "document.querySelectorAll('#meetings-list li[data-id^=\"dmg-\"]').length === " +
                    std::to_string(carried_ours.size())));
    for (const auto& id : carried_ours)
        EXPECT_EQ(r().value("main",
                            "return Boolean(document.querySelector('#meetings-list "
                            "li[data-id=\"" +
                                id + "\"]'));"),
                  true)
            << id;
    EXPECT_NE(
        r().log().find("meetings.db was damaged: set aside as " + kept[0].filename().string() +
                       "; " + std::to_string(carried) + " meetings carried over"),
        std::string::npos);

    // What the person sees: the sentence drawn above the list.
    const auto picture = r().screen("dbdamage-meetings-recovered");
    const auto box = r().element_on_screen("main", "#meetings-recovered p");
    ASSERT_TRUE(box && picture.width > 0);
    std::set<std::uint32_t> colours;
    for (int y = box->y; y < box->y + box->height && y < picture.height; y += 2)
        for (int x = box->x; x < box->x + box->width && x < picture.width; x += 2)
            colours.insert(picture.at(x, y));
    EXPECT_GT(colours.size(), 8u) << "the sentence is not drawn";
    r().shot("main", "dbdamage-meetings-recovered-page");

    // Saving works again, into the new file; the damaged one stays as it was.
    ASSERT_EQ(r().command("meeting_store_save", {{"record", meeting("dmg-after", 99)}})["ok"],
              true);
    ASSERT_TRUE(r().press("main", "#meetings-recovered-dismiss"));
    ASSERT_TRUE(r().page_until("main", "!document.getElementById('meetings-recovered')"));
    go("home");
    ASSERT_TRUE(r().press("main", "a[data-nav=\"meetings\"]"));
    ASSERT_TRUE(r().page_until(
        "main", "document.querySelector('#meetings-list li[data-id=\"dmg-after\"]')"));
    // Told once: not again.
    r().idle(1000ms);
    EXPECT_EQ(r().value("main", "return Boolean(document.getElementById('meetings-recovered'));"),
              false);
    EXPECT_EQ(file_bytes(kept[0]), damaged);
    EXPECT_EQ(kept_files(db_path).size(), 1u);
}

// A Keep under Recovered recordings whose save fails (another program holds
// the meetings file longer than a save waits) leaves the recording where it
// was: still offered when the page comes back, and kept at the next try.
TEST_F(Roads, AKeepWhoseSaveFailsLeavesTheRecordingOffered) {
    ASSERT_NO_FATAL_FAILURE(signed_in_page());
    const fs::path data = r().data_dir();
    ASSERT_FALSE(data.empty());
    // Only this road's recording waits (earlier roads may leave theirs).
    const auto earlier = r().command("meeting_leftovers_list");
    if (earlier["ok"] == true)
        for (const auto& entry : earlier["value"])
            r().command("meeting_leftover_discard", {{"leftover", entry["id"]}});
    const fs::path folder = data / "meeting-recording-left-7";
    fs::create_directories(folder);
    std::string pcm(64'000, '\0');
    for (std::size_t i = 0; i + 1 < pcm.size(); i += 2) pcm[i + 1] = (i / 64) % 2 ? 0x10 : -0x10;
    std::ofstream(folder / "audio.pcm", std::ios::binary) << pcm;
    const std::unique_ptr<Road, std::function<void(Road*)>> cleanup(&r(), [](Road* road) {
        const auto left = road->command("meeting_leftovers_list");
        if (left["ok"] == true)
            for (const auto& entry : left["value"])
                road->command("meeting_leftover_discard", {{"leftover", entry["id"]}});
        const auto saved = road->command("meeting_store_list");
        if (saved["ok"] == true)
            for (const auto& entry : saved["value"])
                if (entry["title"].get<std::string>().starts_with("Recovered recording of"))
                    road->command("meeting_store_delete", {{"id", entry["id"]}});
    });
    const std::string entries = "document.querySelectorAll('#recordings-list li[data-leftover]')";
    go("home");
    go("meetings");
    ASSERT_TRUE(r().page_until("main", entries + ".length === 1"))
        << r().text("main", "#recordings");
    {
        sqlite3* other = nullptr;
        ASSERT_EQ(
            sqlite3_open_v2((data / "meetings.db").c_str(), &other, SQLITE_OPEN_READWRITE, nullptr),
            SQLITE_OK);
        sqlite3_busy_timeout(other, 10000);
        ASSERT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
        const bool pressed =
            r().press("main", "#recordings-list li[data-leftover] [data-action=keep]");
        const bool failed =
            pressed &&
            r().page_until(
                "main",
                "document.getElementById('recordings-status').dataset.kind === 'error' && "
                "!document.querySelector('#recordings-list [data-action=keep]').disabled");
        sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr);
        sqlite3_close(other);
        ASSERT_TRUE(pressed);
        ASSERT_TRUE(failed) << r().text("main", "#recordings-status");
    }
    // The recording is still there to keep: Keep tries the save again.
    ASSERT_TRUE(r().page_until("main", entries + ".length === 1"))
        << r().text("main", "#recordings");
    ASSERT_TRUE(r().press("main", "#recordings-list li[data-leftover] [data-action=keep]"));
    ASSERT_TRUE(r().page_until("main", entries + ".length === 0"))
        << r().text("main", "#recordings-status");
    EXPECT_EQ(r().text("main", "#recordings-status"), "The recording is now among your meetings.");
    std::string kept_id;
    const auto saved = r().command("meeting_store_list");
    for (const auto& entry : saved["value"])
        if (entry["title"].get<std::string>().starts_with("Recovered recording of"))
            kept_id = entry["id"].get<std::string>();
    ASSERT_FALSE(kept_id.empty());
    EXPECT_EQ(r().command("meeting_recording_audio", {{"id", kept_id}})["ok"], true);
}

}  // namespace
}  // namespace quillmorne::testing::roads
