#pragma once
// Shared helpers of the storage tests: the shared temporary folder and file
// helpers, and a second connection for looking at (and tampering with) a
// database behind the store's back.

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <map>
#include <string>
#include <utility>

#include "storage/sqlite.h"
#include "support/temp_dir.h"

namespace storage_test {

namespace fs = std::filesystem;

using quillmorne::testing::read_file;
using quillmorne::testing::TempDir;
using quillmorne::testing::write_file;

struct Row {
    std::string value_json;
    std::int64_t updated_at = 0;
    bool operator==(const Row&) const = default;
};
using Rows = std::map<std::string, Row>;

// A second connection to the same file (the store runs in WAL mode, so both
// see each other's commits).
class RawDb {
  public:
    explicit RawDb(const fs::path& path)
        : db_(std::move(
              quillmorne::storage::Database::open(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE)
                  .value())) {
        sqlite3_busy_timeout(db_.handle(), 5000);
    }

    void exec(const std::string& sql) {
        auto st = db_.exec(sql);
        ASSERT_TRUE(st.ok()) << sql << ": " << st.error();
    }

    void put(const std::string& key, const std::string& json, std::int64_t at = 1) {
        auto stmt = db_.prepare(
            "INSERT OR REPLACE INTO app_settings (key, value_json, updated_at) VALUES (?1, ?2, "
            "?3)");
        ASSERT_TRUE(stmt.ok()) << stmt.error();
        ASSERT_TRUE(stmt->bind(1, key).ok());
        ASSERT_TRUE(stmt->bind(2, json).ok());
        ASSERT_TRUE(stmt->bind(3, at).ok());
        ASSERT_TRUE(stmt->run().ok());
    }

    Rows rows() {
        Rows out;
        auto stmt = db_.prepare("SELECT key, value_json, updated_at FROM app_settings");
        EXPECT_TRUE(stmt.ok()) << stmt.error();
        if (!stmt.ok()) return out;
        while (stmt->step().value_or(false)) {
            out[stmt->column_text(0).value_or("<not text>")] = {
                stmt->column_text(1).value_or("<not text>"), stmt->column_int64(2)};
        }
        return out;
    }

    std::optional<std::string> value(const std::string& key) {
        auto all = rows();
        auto it = all.find(key);
        if (it == all.end()) return std::nullopt;
        return it->second.value_json;
    }

    quillmorne::storage::Database& db() { return db_; }

  private:
    quillmorne::storage::Database db_;
};

inline unsigned mode_of(const fs::path& path) {
    return static_cast<unsigned>(fs::status(path).permissions()) & 0777u;
}

}  // namespace storage_test
