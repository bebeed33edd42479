#pragma once
// Damages a real SQLite file the ways a disk does: one page overwritten with
// bytes that are no page (a bad sector), the header overwritten, the file cut
// short. Also finds the leaf pages of a table and the files kept aside.

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

namespace quillmorne::testing {

// One answer of a query through a connection of the test's own ("" when none).
inline std::string db_scalar(const std::filesystem::path& db_path, const std::string& query) {
    sqlite3* db = nullptr;
    sqlite3_open_v2(db_path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
    sqlite3_stmt* stmt = nullptr;
    std::string out;
    if (sqlite3_prepare_v2(db, query.c_str(), -1, &stmt, nullptr) == SQLITE_OK &&
        sqlite3_step(stmt) == SQLITE_ROW && sqlite3_column_text(stmt, 0) != nullptr)
        out = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
    sqlite3_finalize(stmt);
    sqlite3_close(db);
    return out;
}

// A text column of every row a table still reads, by rowid.
inline std::map<std::int64_t, std::string> texts_by_rowid(const std::filesystem::path& db_path,
                                                          const std::string& table,
                                                          const std::string& column) {
    std::map<std::int64_t, std::string> out;
    sqlite3* db = nullptr;
    sqlite3_open_v2(db_path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
    sqlite3_stmt* stmt = nullptr;
    const std::string query = "SELECT rowid, " + column + " FROM " + table;
    sqlite3_prepare_v2(db, query.c_str(), -1, &stmt, nullptr);
    while (stmt && sqlite3_step(stmt) == SQLITE_ROW)
        out[sqlite3_column_int64(stmt, 0)] =
            reinterpret_cast<const char*>(sqlite3_column_text(stmt, 1));
    sqlite3_finalize(stmt);
    sqlite3_close(db);
    return out;
}

// The leaf pages of a table's b-tree, in page order.
inline std::vector<std::int64_t> leaf_pages(const std::filesystem::path& db_path,
                                            const std::string& table) {
    std::vector<std::int64_t> out;
    sqlite3* db = nullptr;
    sqlite3_open_v2(db_path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
    sqlite3_stmt* stmt = nullptr;
    const std::string sql =
        "SELECT pageno FROM dbstat WHERE name = ?1 AND pagetype = 'leaf' ORDER BY pageno";
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr) == SQLITE_OK) {
        sqlite3_bind_text(stmt, 1, table.c_str(), -1, SQLITE_TRANSIENT);
        while (sqlite3_step(stmt) == SQLITE_ROW) out.push_back(sqlite3_column_int64(stmt, 0));
    }
    sqlite3_finalize(stmt);
    sqlite3_close(db);
    return out;
}

inline std::string file_bytes(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Writes `size` bytes of garbage at `offset`, as a bad sector reads.
inline void overwrite(const std::filesystem::path& path, std::int64_t offset, std::int64_t size) {
    std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
    ASSERT_TRUE(file);
    file.seekp(offset);
    const std::string garbage(static_cast<std::size_t>(size), '\xAB');
    file.write(garbage.data(), static_cast<std::streamsize>(garbage.size()));
    ASSERT_TRUE(file);
}

// Overwrites the whole page `page` (numbered from 1).
inline void damage_page(const std::filesystem::path& db_path, std::int64_t page) {
    const auto page_size = std::stoll(db_scalar(db_path, "PRAGMA page_size"));
    overwrite(db_path, (page - 1) * page_size, page_size);
}

// The header's 100 bytes: SQLite then reads the file as no database at all.
inline void damage_header(const std::filesystem::path& db_path) { overwrite(db_path, 0, 100); }

// Keeps the first three quarters of the file.
inline void cut_file(const std::filesystem::path& db_path) {
    std::filesystem::resize_file(db_path, std::filesystem::file_size(db_path) / 4 * 3);
}

// The database files set aside beside `db_path` ("<stem>-damaged-...<ext>",
// without their companions), sorted.
inline std::vector<std::filesystem::path> kept_files(const std::filesystem::path& db_path) {
    std::vector<std::filesystem::path> out;
    const std::string prefix = db_path.stem().string() + "-damaged-";
    const std::string ext = db_path.extension().string();
    for (const auto& entry : std::filesystem::directory_iterator(db_path.parent_path())) {
        const std::string name = entry.path().filename().string();
        if (name.starts_with(prefix) && name.ends_with(ext)) out.push_back(entry.path());
    }
    std::sort(out.begin(), out.end());
    return out;
}

}  // namespace quillmorne::testing
