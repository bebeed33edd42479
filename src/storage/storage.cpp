#include "storage/storage.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <unordered_map>
#include <utility>
#include <vector>

#include "logging/log.h"
#include "platform/clock.h"
#include "storage/salvage.h"
#include "storage/sqlite.h"
#include "util/os.h"
#include "util/thread_annotations.h"

namespace quillmorne::storage {
namespace {

constexpr std::string_view kSchema =
    "PRAGMA journal_mode = WAL;\n"
    "CREATE TABLE IF NOT EXISTS app_settings (\n"
    "    key TEXT PRIMARY KEY,\n"
    "    value_json TEXT NOT NULL,\n"
    "    updated_at INTEGER NOT NULL\n"
    ");";
constexpr std::string_view kInsertDefault =
    "INSERT OR IGNORE INTO app_settings (key, value_json, updated_at) VALUES (?1, ?2, ?3)";
constexpr std::string_view kRead = "SELECT value_json FROM app_settings WHERE key = ?1";
constexpr std::string_view kWrite =
    "INSERT INTO app_settings (key, value_json, updated_at) VALUES (?1, ?2, ?3)\n"
    "    ON CONFLICT(key) DO UPDATE SET value_json = excluded.value_json, updated_at = "
    "excluded.updated_at";
constexpr std::string_view kDelete = "DELETE FROM app_settings WHERE key = ?1";
constexpr std::string_view kClaimCheck = "SELECT 1 FROM app_settings WHERE key = ?1";
constexpr std::string_view kClaimKeys = "SELECT key FROM app_settings";
constexpr std::string_view kClaimCopy =
    "INSERT OR IGNORE INTO app_settings (key, value_json, updated_at)\n"
    "    SELECT ?1, value_json, updated_at FROM app_settings WHERE key = ?2";
constexpr std::string_view kClaimMarker =
    "INSERT INTO app_settings (key, value_json, updated_at) VALUES (?1, ?2, ?3)";

constexpr std::string_view kRetiredKeys[] = {
    "backendBaseUrl",    "cloudAi.apiKey",     "cloudAi.apiUrl",   "cloudAi.provider",
    "cloudAi.profiles",  "cloudAsr.apiKey",    "cloudAsr.appId",   "cloudAsr.provider",
    "cloudAsr.profiles", "localAsr.modelsDir", "localAsr.modelId",
};

constexpr mode_t kFileMode = 0600;

// Keys stored as they are whatever the scope: device keys, account keys and
// the device-wide settings. The length tests keep "device:"/"user:" exact.
bool is_unscoped_key(std::string_view key) {
    return (key.size() >= 5 && key.starts_with("user:")) ||
           (key.size() >= 7 && key.starts_with("device:")) || is_device_setting_key(key);
}

// Binds the texts, then the time when given, and runs the statement to its
// end. The statement is reset afterwards whatever happened, so a kept one is
// ready for the next call and holds no lock.
util::Status run_bound(Statement& stmt, std::initializer_list<std::string_view> texts,
                       std::optional<std::int64_t> time = std::nullopt) {
    struct ResetAtEnd {
        Statement& stmt;
        ~ResetAtEnd() { stmt.reset(); }
    } reset_at_end{stmt};
    int index = 1;
    for (auto text : texts) {
        if (auto st = stmt.bind(index++, text); !st) return st;
    }
    if (time) {
        if (auto st = stmt.bind(index, *time); !st) return st;
    }
    return stmt.run();
}

util::Status run_statement(Database& db, std::string_view sql,
                           std::initializer_list<std::string_view> texts,
                           std::optional<std::int64_t> time = std::nullopt) {
    auto stmt = db.prepare(sql);
    if (!stmt) return util::make_error(stmt.error());
    return run_bound(*stmt, texts, time);
}

void log_store_warning(std::string text) { logging::log(logging::Level::Warn, "quillmorne", text); }

// Opens `file` without following a link and makes it 0600. SQLite would
// create it 0644, and a link would have the mode of whatever it points at
// changed. Missing companions are fine; a missing database file is created.
util::Status make_private_file(const std::filesystem::path& file, bool create) {
    const int flags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | (create ? O_CREAT : 0);
    const util::UniqueFd fd(::open(file.c_str(), flags, kFileMode));
    if (!fd) {
        if (errno == ENOENT && !create) return {};
        if (errno == ELOOP)
            return util::make_error("refusing to open " + file.string() +
                                    " through a symbolic link");
        return util::make_error("cannot open " + file.string() + ": " + std::strerror(errno));
    }
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0)
        return util::make_error("cannot read " + file.string() + ": " + std::strerror(errno));
    if (!S_ISREG(info.st_mode)) return util::make_error(file.string() + " is not a regular file");
    // Best effort, as SQLite's own files are: a file of another owner keeps
    // its mode and still opens.
    if ((info.st_mode & 0777) != kFileMode) (void)::fchmod(fd.get(), kFileMode);
    return {};
}

util::Status make_companions_private(const std::filesystem::path& db_path) {
    for (const char* suffix : {"-wal", "-shm"}) {
        if (auto st = make_private_file(db_path.string() + suffix, /*create=*/false); !st)
            return st;
    }
    return {};
}

// Statements of one transaction; a failure rolls all of them back.
template <typename Body>
util::Status in_transaction(Database& db, Body&& body) {
    auto tx = Transaction::begin(db);
    if (!tx) return util::make_error(tx.error());
    if (auto st = body(); !st) return st;  // the destructor rolls back
    return tx->commit();
}

// Whether SQLite finds the file damaged: not a database, or a quick check
// that finds a page it cannot read. A check that cannot run for another
// reason (the file busy in another process) is no damage.
bool found_damaged(Database& db) {
    auto check = db.prepare("PRAGMA quick_check(1)");
    if (!check) return db.damaged();
    auto row = check->step();
    if (!row) return db.damaged();
    return db.damaged() || (*row && check->column_text(0).value_or("") != "ok");
}

struct Recovered {
    Database db;
    std::filesystem::path kept;
    std::uint64_t carried = 0;
};

// Sets the damaged file aside and carries what can be read into a fresh one.
util::Result<Recovered> recover_damaged(Database damaged, const std::filesystem::path& db_path,
                                        std::int64_t now) {
    auto kept = set_aside_damaged(std::move(damaged), db_path, now);
    if (!kept)
        return util::make_error("the settings file is damaged and could not be set aside: " +
                                kept.error());
    if (auto st = make_private_file(db_path, /*create=*/true); !st)
        return util::make_error(st.error());
    auto fresh = Database::open_settings(db_path);
    if (!fresh) return util::make_error(fresh.error());
    if (auto st = fresh->exec(kSchema); !st) return util::make_error(st.error());
    Recovered out{std::move(*fresh), *kept, 0};
    if (auto copy = SalvageCopy::open(*kept); !copy) {
        log_store_warning("[STORE] the damaged quillmorne.db could not be read: " + copy.error());
    } else if (auto carried = carry_readable_rows((*copy)->db(), out.db, "app_settings",
                                                  {"key", "value_json", "updated_at"});
               !carried) {
        log_store_warning(
            "[STORE] the settings of the damaged quillmorne.db could not be carried over: " +
            carried.error());
    } else {
        out.carried = carried->carried;
    }
    return out;
}

}  // namespace

struct Storage::Impl {
    Impl(Database connection, std::shared_ptr<platform::Clock> wall_clock)
        : db(std::move(connection)), clock(std::move(wall_clock)) {}

    // Connection lock: guards db, the cache and every statement sequence.
    util::Mutex connection_mutex;
    Database db QM_GUARDED_BY(connection_mutex);
    std::shared_ptr<platform::Clock> clock;
    // The hot statements, each prepared at its first use and kept (SQLite
    // prepares one again by itself when the schema changes under it).
    // Declared after db: finalised before it closes.
    std::optional<Statement> read_statement QM_GUARDED_BY(connection_mutex);
    std::optional<Statement> write_statement QM_GUARDED_BY(connection_mutex);
    std::optional<Statement> delete_statement QM_GUARDED_BY(connection_mutex);
    // Values by scoped key as this connection last read or wrote them
    // (nullopt: no row). The store's connection is the only writer, so a value
    // stays true until this store changes it; reads then skip SQLite, whose
    // read transaction per call is most of a read's cost. Entries are added
    // only after SQLite answered, so a failed write leaves the cache as it was.
    std::unordered_map<std::string, std::optional<Json>> cache QM_GUARDED_BY(connection_mutex);
    // Page-chosen keys that are never stored would let the cache grow without
    // end; past this many entries it starts afresh.
    static constexpr std::size_t kCacheLimit = 4096;
    // Scope lock: never held together with the connection lock.
    mutable util::Mutex scope_mutex;
    std::optional<std::string> scope QM_GUARDED_BY(scope_mutex);

    std::int64_t now_unix_ms() const { return clock->unix_ms(); }
    // The kept statement of `sql` in `slot`, prepared now when it is not yet;
    // a failed preparation is tried again at the next call.
    util::Result<Statement*> kept(std::optional<Statement>& slot, std::string_view sql)
        QM_REQUIRES(connection_mutex) {
        if (!slot) {
            auto prepared = db.prepare(sql);
            if (!prepared) return util::make_error(prepared.error());
            slot.emplace(std::move(prepared).value());
        }
        return &*slot;
    }
    void remember(const std::string& scoped, std::optional<Json> value)
        QM_REQUIRES(connection_mutex) {
        if (cache.size() >= kCacheLimit && !cache.contains(scoped)) cache.clear();
        cache.insert_or_assign(scoped, std::move(value));
    }
    util::Status claim(const std::string& scope_text) QM_EXCLUDES(connection_mutex);
};

Storage::Storage(PassKey) {}
Storage::~Storage() = default;

util::Result<std::shared_ptr<Storage>> Storage::open(const std::filesystem::path& db_path,
                                                     std::shared_ptr<platform::Clock> clock) {
    if (db_path.native().find('\0') != std::string::npos)
        return util::make_error("the database path holds a NUL byte");
    if (!db_path.parent_path().empty()) {
        auto folder = util::open_private_dir(db_path.parent_path(), util::DirCreate::WithParents);
        if (!folder) return util::make_error(folder.error());
    }
    // Links are refused before SQLite sees the files: SQLite follows a linked
    // "-wal" or "-shm" and would write through it.
    if (auto st = make_private_file(db_path, /*create=*/true); !st)
        return util::make_error(st.error());
    if (auto st = make_companions_private(db_path); !st) return util::make_error(st.error());
    auto db = Database::open_settings(db_path);
    if (!db) return util::make_error(db.error());
    std::optional<Recovered> recovered;
    if (found_damaged(*db)) {
        const std::int64_t now = clock ? clock->unix_ms() : 0;
        auto fresh = recover_damaged(std::move(*db), db_path, now);
        if (!fresh) return util::make_error(fresh.error());
        recovered.emplace(std::move(*fresh));
        *db = std::move(recovered->db);
    }
    auto storage = open_on(std::move(*db), std::move(clock));
    if (storage && recovered) {
        Json notice = Json::object();
        notice["code"] = kSettingsRecoveredCode;
        notice["carried"] = recovered->carried;
        notice["kept"] = recovered->kept.filename().string();
        if (auto st = (*storage)->set(kSettingsRecoveredKey, notice); !st)
            log_store_warning(
                "[STORE] the notice of the damaged quillmorne.db could not be kept: " + st.error());
        log_store_warning("[STORE] quillmorne.db was damaged: set aside as " +
                          recovered->kept.filename().string() + "; " +
                          std::to_string(recovered->carried) +
                          " settings carried over into a new quillmorne.db, the rest start from "
                          "their defaults");
    }
    // Companions SQLite has just created take the main file's mode already.
    if (storage) (void)make_companions_private(db_path);
    return storage;
}

util::Result<std::shared_ptr<Storage>> Storage::open_on(Database connection,
                                                        std::shared_ptr<platform::Clock> clock) {
    if (!clock) return util::make_error("the settings store needs a clock");
    if (auto st = connection.exec(kSchema); !st) return util::make_error(st.error());

    auto storage = std::make_shared<Storage>(PassKey{});
    storage->impl_ = std::make_unique<Impl>(std::move(connection), std::move(clock));
    Impl& impl = *storage->impl_;
    util::MutexLock lock(impl.connection_mutex);
    // One transaction: one disk sync for the whole set, not one per row.
    auto defaults_written = in_transaction(impl.db, [&impl]() -> util::Status {
        impl.connection_mutex.assert_held();  // in_transaction runs the body in place
        const std::int64_t now = impl.now_unix_ms();
        const std::pair<std::string_view, std::string_view> defaults[] = {
            {"shortcutPTT", *shortcut_setting_default_json("shortcutPTT")},
            {"shortcutHandsFree", *shortcut_setting_default_json("shortcutHandsFree")},
            {"selectedMic", *shortcut_setting_default_json("selectedMic")},
            {"automaticMicSelection", *shortcut_setting_default_json("automaticMicSelection")},
            {"shortcutPTTCombo", "\"Alt+Q\""},
            {"autoLaunch", "true"},
            {"activePresetId", "\"intent\""},
        };
        // Prepared once for all the rows: each preparation parses the SQL anew.
        auto insert = impl.db.prepare(kInsertDefault);
        if (!insert) return util::make_error(insert.error());
        for (const auto& [key, json] : defaults) {
            if (auto st = run_bound(*insert, {key, json}, now); !st) return st;
        }
        return {};
    });
    if (!defaults_written) return util::make_error(defaults_written.error());

    // No scope is active yet, so these remove the unscoped rows. A failure
    // leaves a harmless leftover row and the next key follows; should SQLite
    // have ended the transaction over it, the rest run on their own.
    if (auto tx = Transaction::begin(impl.db)) {
        // The kept delete of `remove`: prepared once here and ready for later.
        for (auto key : kRetiredKeys) {
            if (auto stmt = impl.kept(impl.delete_statement, kDelete))
                (void)run_bound(**stmt, {key});
        }
        (void)tx->commit();
    }
    return storage;
}

std::string Storage::scoped_key(std::string_view key) const {
    if (is_unscoped_key(key)) return std::string(key);
    util::MutexLock lock(impl_->scope_mutex);
    if (!impl_->scope) return std::string(key);
    std::string out = *impl_->scope;
    out += ':';
    out += key;
    return out;
}

Json Storage::get(std::string_view key, const std::optional<Json>& fallback) const {
    const std::string scoped = scoped_key(key);
    std::string failure;
    {
        util::MutexLock lock(impl_->connection_mutex);
        if (auto it = impl_->cache.find(scoped); it != impl_->cache.end()) {
            if (it->second) return *it->second;
            return fallback.value_or(Json(nullptr));
        }
        auto kept_read = impl_->kept(impl_->read_statement, kRead);
        if (!kept_read) failure = kept_read.error();
        if (kept_read) {
            Statement& stmt = **kept_read;
            std::optional<Json> value;
            bool answered = false;
            if (auto st = stmt.bind(1, scoped); !st) {
                failure = st.error();
            } else if (auto row = stmt.step(); !row) {
                failure = row.error();
            } else if (!*row) {
                answered = true;  // no row
            } else if (auto text = stmt.column_text(0); !text) {
                failure = "the stored value is not text";
            } else if (auto parsed = util::parse_strict(*text); parsed) {
                value = std::move(*parsed);
                answered = true;
            } else {
                // The parser's message quotes the value; values stay out of the log.
                failure = "the stored value is not valid JSON";
            }
            // Ends the read at once, so no snapshot stays open between calls.
            stmt.reset();
            // Only a clean answer is kept: a failed read is tried (and
            // reported) again next time, as it would be without the cache.
            if (answered) {
                impl_->remember(scoped, value);
                if (value) return std::move(*value);
                return fallback.value_or(Json(nullptr));
            }
        }
    }
    log_store_warning("[STORE] read of " + util::dump_compact(Json(std::string(key))) +
                      " failed: " + failure);
    return fallback.value_or(Json(nullptr));
}

util::Status Storage::set(std::string_view key, const Json& value) {
    const std::string scoped = scoped_key(key);
    util::MutexLock lock(impl_->connection_mutex);
    const std::string json = util::dump_sorted(value);
    auto stmt = impl_->kept(impl_->write_statement, kWrite);
    if (!stmt) return util::make_error(stmt.error());
    auto written = run_bound(**stmt, {scoped, json}, impl_->now_unix_ms());
    if (!written) return written;
    // Kept as a read of the row would give it (members in stored order).
    if (auto stored = util::parse_strict(json)) {
        impl_->remember(scoped, std::move(*stored));
    } else {
        impl_->cache.erase(scoped);
    }
    return {};
}

util::Status Storage::remove(std::string_view key) {
    const std::string scoped = scoped_key(key);
    util::MutexLock lock(impl_->connection_mutex);
    auto stmt = impl_->kept(impl_->delete_statement, kDelete);
    if (!stmt) return util::make_error(stmt.error());
    auto removed = run_bound(**stmt, {scoped});
    if (removed) impl_->remember(scoped, std::nullopt);
    return removed;
}

std::string Storage::get_string_or_default(std::string_view key) const {
    const Json value = get(key);
    if (value.is_string()) return value.get<std::string>();
    return shortcut_setting_default(key).value_or(std::string());
}

util::Status Storage::set_active_account(const std::optional<std::string>& subject) {
    const std::optional<std::string> scope = subject ? account_scope_for(*subject) : std::nullopt;
    if (scope) {
        // The claim holds the connection lock only; the scope lock follows.
        if (auto st = impl_->claim(*scope); !st) return st;
    }
    util::MutexLock lock(impl_->scope_mutex);
    impl_->scope = scope;
    return {};
}

std::optional<std::string> Storage::active_scope() const {
    util::MutexLock lock(impl_->scope_mutex);
    return impl_->scope;
}

util::Status Storage::Impl::claim(const std::string& scope_text) {
    util::MutexLock lock(connection_mutex);
    {
        // An unanswered check is not "no claim yet": claiming on a failed check
        // could hand later settings to a second account.
        auto check = db.prepare(kClaimCheck);
        if (!check) return util::make_error(check.error());
        if (auto st = check->bind(1, kClaimMarkerKey); !st) return st;
        auto row = check->step();
        if (!row) return util::make_error(row.error());
        if (*row) return {};
    }

    // All or nothing: any failure below rolls the whole claim back, the
    // marker included, so a later call claims again from the same table.
    auto claimed = in_transaction(db, [&]() -> util::Status {
        connection_mutex.assert_held();  // in_transaction runs the body in place
        std::vector<std::string> keys;
        {
            auto list = db.prepare(kClaimKeys);
            if (!list) return util::make_error(list.error());
            for (;;) {
                auto row = list->step();
                // A list cut short would move some settings and mark the
                // claim done, stranding the rest: a stepping failure fails it.
                if (!row) return util::make_error(row.error());
                if (!*row) break;
                if (auto key = list->column_text(0)) keys.push_back(std::move(*key));
            }
        }
        std::optional<Statement> copy;
        for (const auto& key : keys) {
            if (is_unscoped_key(key)) continue;
            if (!copy) {
                auto prepared = db.prepare(kClaimCopy);
                if (!prepared) return util::make_error(prepared.error());
                copy.emplace(std::move(prepared).value());
            }
            auto remove = kept(delete_statement, kDelete);
            if (!remove) return util::make_error(remove.error());
            const std::string target = scope_text + ":" + key;
            if (auto st = run_bound(*copy, {target, key}); !st) return st;
            if (auto st = run_bound(**remove, {key}); !st) return st;
        }
        const std::string marker_value = util::dump_sorted(Json(scope_text));
        return run_statement(db, kClaimMarker, {kClaimMarkerKey, marker_value}, now_unix_ms());
    });
    // Rows moved under other keys; what the cache holds may be gone.
    if (claimed) cache.clear();
    return claimed;
}

// ---- commands ----

Json store_get(const Storage& storage, std::string_view key) {
    if (is_legacy_setting_reference(key)) return Json(nullptr);
    return storage.get(key);
}

util::Result<Json> store_set(Storage& storage, std::string_view key, const Json& value) {
    if (is_legacy_setting_reference(key))
        return util::make_error(std::string(kManagedSettingError));
    if (auto st = storage.set(key, value); !st) return util::make_error(st.error());
    return Json(nullptr);
}

std::string get_history_storage_key(const Storage& storage) {
    return storage.scoped_key(kHistoryRecordsKey);
}

}  // namespace quillmorne::storage
