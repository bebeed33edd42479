/* The anchor of the headless start figure (startup.sh): the least a program
 * does to answer one store_get line. It opens the settings database as the
 * store does (folders 0700, WAL, the settings table), reads one line from
 * standard input, looks the key up and answers {"id":1,"ok":true,"value":...}
 * on standard output, then waits for the end of its input.
 * Usage: bench_app_answer_anchor <database path> */
#include <sqlite3.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>

int main(int argc, char** argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: %s <database path>\n", argv[0]);
        return 2;
    }
    char path[4096];
    snprintf(path, sizeof path, "%s", argv[1]);
    for (char* at = strchr(path + 1, '/'); at != NULL; at = strchr(at + 1, '/')) {
        *at = '\0';
        mkdir(path, 0700);
        *at = '/';
    }
    sqlite3* db = NULL;
    const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX |
                      SQLITE_OPEN_NOFOLLOW;
    if (sqlite3_open_v2(path, &db, flags, NULL) != SQLITE_OK) return 1;
    sqlite3_busy_timeout(db, 5000);
    if (sqlite3_exec(db,
                     "PRAGMA journal_mode = WAL;"
                     "CREATE TABLE IF NOT EXISTS app_settings (key TEXT PRIMARY KEY,"
                     " value_json TEXT NOT NULL, updated_at INTEGER NOT NULL);",
                     NULL, NULL, NULL) != SQLITE_OK)
        return 1;
    char line[4096];
    if (fgets(line, sizeof line, stdin) == NULL) return 1;
    /* The key of {"...","args":{"key":"<key>"},...}. */
    char key[256] = "";
    const char* k = strstr(line, "\"key\":\"");
    if (k != NULL) sscanf(k + 7, "%255[^\"]", key);
    sqlite3_stmt* read = NULL;
    sqlite3_prepare_v2(db, "SELECT value_json FROM app_settings WHERE key = ?1", -1, &read, NULL);
    sqlite3_bind_text(read, 1, key, -1, SQLITE_STATIC);
    const char* value = "null";
    if (sqlite3_step(read) == SQLITE_ROW) value = (const char*)sqlite3_column_text(read, 0);
    printf("{\"id\":1,\"ok\":true,\"value\":%s}\n", value);
    fflush(stdout);
    sqlite3_finalize(read);
    while (fgets(line, sizeof line, stdin) != NULL) {
    }
    sqlite3_close(db);
    return 0;
}
