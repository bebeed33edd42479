// Storage::set against the bare SQLite upsert it runs, on a real file in WAL
// mode with SQLite's default synchronous setting (every commit is synced), as
// the app's store uses it. CPU time is the figure to compare; real time is
// mostly the disk's.

#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "platform/sim/sim_platform.h"
#include "storage/storage.h"

namespace {

using namespace quillmorne;

constexpr const char* kUpsert =
    "INSERT INTO app_settings (key, value_json, updated_at) VALUES (?1, ?2, ?3)\n"
    "    ON CONFLICT(key) DO UPDATE SET value_json = excluded.value_json, updated_at = "
    "excluded.updated_at";

struct Folder {
    Folder() {
        std::string pattern = (std::filesystem::temp_directory_path() / "qm-bench-XXXXXX").string();
        path = mkdtemp(pattern.data());
    }
    ~Folder() { std::filesystem::remove_all(path); }
    std::filesystem::path path;
};

util::Json value_of(std::int64_t i) {
    return util::Json{{"n", i}, {"on", true}, {"text", "value " + std::to_string(i)}};
}

void BM_StorageSet(benchmark::State& state) {
    Folder folder;
    auto sim = platform::sim::make_sim_platform();
    auto storage = storage::Storage::open(folder.path / "quillmorne.db", sim.clock).value();
    std::int64_t i = 0;
    for (auto _ : state) {
        ++i;
        if (!storage->set("bench.k" + std::to_string(i % 50), value_of(i))) {
            state.SkipWithError("write failed");
            break;
        }
    }
}
BENCHMARK(BM_StorageSet);

// The same upsert on a bare connection; Arg(1): the statement kept between
// calls, Arg(0): prepared for each call.
void BM_SqliteUpsert(benchmark::State& state) {
    Folder folder;
    const bool keep = state.range(0) != 0;
    sqlite3* db = nullptr;
    sqlite3_open_v2((folder.path / "anchor.db").c_str(), &db,
                    SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
    sqlite3_exec(db,
                 "PRAGMA journal_mode = WAL; CREATE TABLE app_settings (key TEXT PRIMARY KEY, "
                 "value_json TEXT NOT NULL, updated_at INTEGER NOT NULL);",
                 nullptr, nullptr, nullptr);
    sqlite3_stmt* stmt = nullptr;
    std::int64_t i = 0;
    for (auto _ : state) {
        ++i;
        if (stmt == nullptr) sqlite3_prepare_v2(db, kUpsert, -1, &stmt, nullptr);
        const std::string key = "bench.k" + std::to_string(i % 50);
        const std::string json = value_of(i).dump();
        sqlite3_bind_text(stmt, 1, key.data(), static_cast<int>(key.size()), SQLITE_TRANSIENT);
        sqlite3_bind_text(stmt, 2, json.data(), static_cast<int>(json.size()), SQLITE_TRANSIENT);
        sqlite3_bind_int64(stmt, 3, 1'700'000'000'000 + i);
        if (sqlite3_step(stmt) != SQLITE_DONE) {
            state.SkipWithError(sqlite3_errmsg(db));
            break;
        }
        sqlite3_reset(stmt);
        if (!keep) {
            sqlite3_finalize(stmt);
            stmt = nullptr;
        }
    }
    sqlite3_finalize(stmt);
    sqlite3_close(db);
}
BENCHMARK(BM_SqliteUpsert)->Arg(1)->Arg(0);

}  // namespace
