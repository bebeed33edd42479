/*
 * Owns SQLite handles and turns their result codes into util errors. A Database compiles SQL into
 * Statements, which are bound, stepped and reset before they are bound again; a Transaction wraps
 * BEGIN and COMMIT around such work on one Database. The connection and the statements it prepares
 * share one damage flag, so a corruption code met while executing, preparing or stepping marks
 * them together. The backup function at the end works on two connections of its own.
 */
#include "storage/sqlite.h"

#include <sqlite3.h>

#include <climits>
#include <utility>

namespace quillmorne::storage {
namespace {

// SQLite keeps only the message of the connection's latest call, so this must run before any other
// call on that connection.
util::Error error_of(sqlite3* db, int rc) {
    // Without a connection (failed allocation) only the code's text exists.
    if (db == nullptr) return util::make_error(sqlite3_errstr(rc));
    return util::make_error(sqlite3_errmsg(db));
}

// SQLITE_CORRUPT and SQLITE_NOTADB, whatever their extended codes.
bool reports_damage(int rc) {
    // The low byte of an extended code is its primary code: SQLITE_CORRUPT_VTAB is 267, and 267 &
    // 0xFF gives 11, SQLITE_CORRUPT.
    const int primary = rc & 0xFF;
    return primary == SQLITE_CORRUPT || primary == SQLITE_NOTADB;
}

// Sets the flag and never clears it. The pointer is null in an owner that was moved from.
void note_damage(const std::shared_ptr<std::atomic<bool>>& damaged, int rc) {
    if (damaged && reports_damage(rc)) damaged->store(true, std::memory_order_relaxed);
}

bool holds_nul(const std::string& text) { return text.find('\0') != std::string::npos; }

// SQLite takes lengths as int; a longer text cannot be handed over.
constexpr std::size_t kMaxText = static_cast<std::size_t>(INT_MAX);

}  // namespace

// ---- Database ----

util::Result<Database> Database::open(const std::filesystem::path& path, int flags) {
    const std::string name = path.string();
    // SQLite reads the name up to its first NUL, so "a.db\0x" would open "a.db" instead.
    if (holds_nul(name)) return util::make_error("the database path holds a NUL byte");
    sqlite3* raw = nullptr;
    const int rc = sqlite3_open_v2(name.c_str(), &raw, flags, nullptr);
    Database db(raw);  // owns the handle even when the open failed
    // The error text is built before db goes out of scope and closes the handle it is read from.
    if (rc != SQLITE_OK) return error_of(raw, rc);
    sqlite3_extended_result_codes(raw, 1);
    return db;
}

util::Result<Database> Database::open_settings(const std::filesystem::path& path) {
    // NOMUTEX leaves it to the callers to keep two threads from using the connection at once.
    // NOFOLLOW refuses a path that holds a symbolic link, and URI lets a name starting with
    // "file:" be parsed as one.
    auto db = open(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI |
                             SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_NOFOLLOW);
    if (!db) return db;
    // A locked database is retried for this long before SQLITE_BUSY comes back; plain open() sets
    // no such wait.
    const int rc = sqlite3_busy_timeout(db->handle(), kBusyTimeoutMs);
    if (rc != SQLITE_OK) return error_of(db->handle(), rc);
    return db;
}

// Statements hold the raw handle, not the Database, so those already prepared keep working after
// the move.
Database::Database(Database&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)),
      damaged_(std::move(other.damaged_)),
      cached_(std::move(other.cached_)) {}

Database& Database::operator=(Database&& other) noexcept {
    if (this != &other) {
        cached_.reset();
        if (db_ != nullptr) sqlite3_close_v2(db_);
        db_ = std::exchange(other.db_, nullptr);
        damaged_ = std::move(other.damaged_);
        cached_ = std::move(other.cached_);
    }
    return *this;
}

// Cached statements are finalized first so that they do not hold up the close. If others are still
// alive, sqlite3_close_v2 puts off the real close until the last of them is finalized.
Database::~Database() {
    cached_.reset();
    if (db_ != nullptr) sqlite3_close_v2(db_);
}

util::Status Database::exec(std::string_view sql) {
    // sqlite3_exec needs a terminating NUL, which a string_view does not promise.
    const std::string text(sql);
    char* message = nullptr;
    const int rc = sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &message);
    if (rc == SQLITE_OK) return {};
    note_damage(damaged_, rc);
    std::string why = message != nullptr ? message : sqlite3_errstr(rc);
    sqlite3_free(message);
    return util::make_error(std::move(why));
}

util::Result<Statement> Database::prepare(std::string_view sql) {
    if (sql.size() > kMaxText) return util::make_error("statement too long");
    sqlite3_stmt* stmt = nullptr;
    // Compiles only the first statement in the text; with no tail pointer passed, whatever follows
    // it is ignored.
    const int rc =
        sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
    if (rc != SQLITE_OK) {
        note_damage(damaged_, rc);
        sqlite3_finalize(stmt);
        return error_of(db_, rc);
    }
    // Blank or comment-only SQL compiles to SQLITE_OK with no statement.
    if (stmt == nullptr) return util::make_error("empty statement");
    return Statement(db_, stmt, damaged_);
}

// Keyed by the exact text, with no eviction. The pointer survives later insertions, since map
// elements do not move, but ends when the cache is dropped. Asking again for the same text resets
// the statement, which cuts short a read still under way through the earlier pointer.
util::Result<Statement*> Database::prepare_cached(std::string_view sql) {
    if (!cached_) cached_ = std::make_unique<std::unordered_map<std::string, Statement>>();
    auto found = cached_->find(std::string(sql));
    if (found == cached_->end()) {
        auto stmt = prepare(sql);
        if (!stmt) return util::make_error(stmt.error());
        found = cached_->emplace(std::string(sql), std::move(*stmt)).first;
    }
    found->second.reset();
    return &found->second;
}

// The last connection to close a WAL database normally folds the "-wal" into the file and deletes
// it, so the setting has to come before the close. A second call, or the destructor afterwards,
// finds a null handle and does nothing.
void Database::close_without_checkpoint() {
    cached_.reset();
    if (db_ == nullptr) return;
    (void)sqlite3_db_config(db_, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
    sqlite3_close_v2(std::exchange(db_, nullptr));
}

bool Database::in_transaction() const { return db_ != nullptr && sqlite3_get_autocommit(db_) == 0; }

std::string Database::last_error() const {
    return db_ != nullptr ? sqlite3_errmsg(db_) : "no connection";
}

// ---- Statement ----

Statement::Statement(Statement&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)),
      stmt_(std::exchange(other.stmt_, nullptr)),
      damaged_(std::move(other.damaged_)) {}

Statement& Statement::operator=(Statement&& other) noexcept {
    if (this != &other) {
        sqlite3_finalize(stmt_);
        db_ = std::exchange(other.db_, nullptr);
        stmt_ = std::exchange(other.stmt_, nullptr);
        damaged_ = std::move(other.damaged_);
    }
    return *this;
}

Statement::~Statement() { sqlite3_finalize(stmt_); }

util::Error Statement::error() const { return util::make_error(sqlite3_errmsg(db_)); }

void Statement::note(int rc) const { note_damage(damaged_, rc); }

// Indexes start at 1, and a statement that has been stepped must be reset first. SQLITE_TRANSIENT
// makes SQLite copy the text, so the caller's buffer may go away at once.
util::Status Statement::bind(int index, std::string_view text) {
    if (text.size() > kMaxText) return util::make_error("text too long to bind");
    if (sqlite3_bind_text(stmt_, index, text.data(), static_cast<int>(text.size()),
                          SQLITE_TRANSIENT) != SQLITE_OK)
        return error();
    return {};
}

util::Status Statement::bind_blob(int index, std::string_view bytes) {
    if (bytes.size() > kMaxText) return util::make_error("blob too long to bind");
    // A null pointer would bind NULL: an empty blob needs a real one.
    static constexpr char kEmpty = 0;
    if (sqlite3_bind_blob(stmt_, index, bytes.empty() ? &kEmpty : bytes.data(),
                          static_cast<int>(bytes.size()), SQLITE_TRANSIENT) != SQLITE_OK)
        return error();
    return {};
}

// Carries the value over with its stored type. `from` must be standing on a row; its columns count
// from 0 while `index` counts from 1.
util::Status Statement::bind_column(int index, const Statement& from, int column) {
    if (sqlite3_bind_value(stmt_, index, sqlite3_column_value(from.stmt_, column)) != SQLITE_OK)
        return error();
    return {};
}

util::Status Statement::bind(int index, std::int64_t value) {
    if (sqlite3_bind_int64(stmt_, index, value) != SQLITE_OK) return error();
    return {};
}

util::Result<bool> Statement::step() {
    const int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    note(rc);
    return error();
}

// sqlite3_reset repeats the error of the last step, already reported there, so its result is
// dropped. Bindings would outlive a reset; clearing them makes a parameter left unbound NULL
// instead of the previous run's value.
void Statement::reset() {
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
}

// Discards any rows and does not reset, so a caller that reuses the statement resets it first.
util::Status Statement::run() {
    for (;;) {
        auto row = step();
        if (!row) return util::make_error(row.error());
        if (!*row) return {};
    }
}

std::optional<std::string> Statement::column_text(int column) const {
    // Checked first because sqlite3_column_text would convert: an integer 5 would come back as
    // "5".
    if (sqlite3_column_type(stmt_, column) != SQLITE_TEXT) return std::nullopt;
    const auto* text = sqlite3_column_text(stmt_, column);
    if (text == nullptr) return std::nullopt;  // out of memory while converting
    const int size = sqlite3_column_bytes(stmt_, column);
    return std::string(reinterpret_cast<const char*>(text), static_cast<std::size_t>(size));
}

// The view points into SQLite's memory and ends with the next step, reset or finalize of this
// statement.
std::optional<std::string_view> Statement::column_text_view(int column) const {
    if (sqlite3_column_type(stmt_, column) != SQLITE_TEXT) return std::nullopt;
    const auto* text = sqlite3_column_text(stmt_, column);
    if (text == nullptr) return std::nullopt;
    const int size = sqlite3_column_bytes(stmt_, column);
    return std::string_view(reinterpret_cast<const char*>(text), static_cast<std::size_t>(size));
}

std::optional<std::string_view> Statement::column_blob_view(int column) const {
    if (sqlite3_column_type(stmt_, column) != SQLITE_BLOB) return std::nullopt;
    const void* data = sqlite3_column_blob(stmt_, column);
    const int size = sqlite3_column_bytes(stmt_, column);
    // SQLite gives a null pointer for a zero-length blob; the empty view keeps that apart from
    // nullopt, which means another type.
    if (data == nullptr || size <= 0) return std::string_view();
    return std::string_view(static_cast<const char*>(data), static_cast<std::size_t>(size));
}

// Converts instead of refusing: NULL reads as 0. Callers that care ask column_type() first.
std::int64_t Statement::column_int64(int column) const {
    return sqlite3_column_int64(stmt_, column);
}

Statement::ColumnType Statement::column_type(int column) const {
    switch (sqlite3_column_type(stmt_, column)) {
        case SQLITE_INTEGER:
            return ColumnType::Integer;
        case SQLITE_FLOAT:
            return ColumnType::Float;
        case SQLITE_TEXT:
            return ColumnType::Text;
        case SQLITE_BLOB:
            return ColumnType::Blob;
        default:
            return ColumnType::Null;
    }
}

// ---- Transaction ----

util::Result<Transaction> Transaction::begin(Database& db) {
    // DEFERRED takes no lock yet, so a busy database shows up at the first read or write. The
    // Transaction keeps the address of `db`, which must stay in place until it ends.
    if (auto st = db.exec("BEGIN DEFERRED"); !st) return util::make_error(st.error());
    return Transaction(&db);
}

Transaction::Transaction(Transaction&& other) noexcept : db_(std::exchange(other.db_, nullptr)) {}

Transaction::~Transaction() { rollback(); }

util::Status Transaction::commit() {
    if (db_ == nullptr) return util::make_error("no transaction");
    auto st = db_->exec("COMMIT");
    // A failed COMMIT can leave the transaction open; it must not linger.
    rollback();
    return st;
}

void Transaction::rollback() {
    // SQLite rolls back by itself after some errors, such as a full disk; a ROLLBACK would then
    // fail, hence the check. Clearing the pointer makes a later commit() answer "no transaction".
    if (db_ != nullptr && db_->in_transaction()) (void)db_->exec("ROLLBACK");
    db_ = nullptr;
}

// ---- backup ----

util::Status backup_database(const std::filesystem::path& from, const std::filesystem::path& to) {
    auto source = Database::open(from, SQLITE_OPEN_READONLY);
    if (!source) return util::make_error(source.error());
    // Without the CREATE flag, the target file has to exist already.
    auto target = Database::open(to, SQLITE_OPEN_READWRITE);
    if (!target) return util::make_error(target.error());
    sqlite3_busy_timeout(source->handle(), Database::kBusyTimeoutMs);
    sqlite3_busy_timeout(target->handle(), Database::kBusyTimeoutMs);

    sqlite3_backup* backup =
        sqlite3_backup_init(target->handle(), "main", source->handle(), "main");
    if (backup == nullptr) return util::make_error(target->last_error());
    // -1 copies all pages in one step, and success is SQLITE_DONE, not SQLITE_OK.
    const int step_rc = sqlite3_backup_step(backup, -1);
    // Runs after a failed step too, since it releases the backup. After a busy or locked step it
    // can still answer SQLITE_OK, so the step's code is kept separately.
    const int finish_rc = sqlite3_backup_finish(backup);
    if (step_rc != SQLITE_DONE) {
        // The step's own code is the cause; finish reports it on the target.
        return util::make_error(finish_rc != SQLITE_OK ? target->last_error()
                                                       : sqlite3_errstr(step_rc));
    }
    if (finish_rc != SQLITE_OK) return util::make_error(target->last_error());
    return {};
}

}  // namespace quillmorne::storage
