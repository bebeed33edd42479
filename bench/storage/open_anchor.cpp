// The anchor of the headless start-up figure: the least a program can do to
// have the settings database ready. It opens the file as the store does, runs
// the same schema batch and one read, says "[startup] phase=setup" on standard
// error and then waits for the end of standard input, so that its memory can
// be read at the same point as the app's.
// Usage: bench_storage_open_anchor <database path>

#include <sqlite3.h>
#include <sys/stat.h>

#include <cstdio>
#include <iostream>
#include <string>

int main(int argc, char** argv) {
    if (argc != 2) {
        std::cerr << "usage: " << argv[0] << " <database path>\n";
        return 2;
    }
    const std::string path = argv[1];
    if (auto slash = path.rfind('/'); slash != std::string::npos && slash > 0) {
        // Parents one by one, as the store creates its folder.
        for (std::size_t at = path.find('/', 1); at != std::string::npos && at <= slash;
             at = path.find('/', at + 1))
            ::mkdir(path.substr(0, at).c_str(), 0700);
    }
    sqlite3* db = nullptr;
    const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI |
                      SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_NOFOLLOW;
    if (sqlite3_open_v2(path.c_str(), &db, flags, nullptr) != SQLITE_OK) {
        std::cerr << "open: " << sqlite3_errmsg(db) << "\n";
        return 1;
    }
    sqlite3_extended_result_codes(db, 1);
    sqlite3_busy_timeout(db, 5000);
    char* message = nullptr;
    if (sqlite3_exec(db,
                     "PRAGMA journal_mode = WAL;\n"
                     "CREATE TABLE IF NOT EXISTS app_settings (\n"
                     "    key TEXT PRIMARY KEY,\n"
                     "    value_json TEXT NOT NULL,\n"
                     "    updated_at INTEGER NOT NULL\n"
                     ");",
                     nullptr, nullptr, &message) != SQLITE_OK) {
        std::cerr << "schema: " << (message ? message : "?") << "\n";
        return 1;
    }
    sqlite3_stmt* read = nullptr;
    sqlite3_prepare_v2(db, "SELECT value_json FROM app_settings WHERE key = ?1", -1, &read,
                       nullptr);
    sqlite3_bind_text(read, 1, "shortcutPTT", -1, SQLITE_STATIC);
    (void)sqlite3_step(read);
    sqlite3_finalize(read);

    std::cerr << "[startup] phase=setup" << std::endl;
    std::string line;
    while (std::getline(std::cin, line)) {
    }
    sqlite3_close(db);
    return 0;
}
