#pragma once
// A small RAII layer over SQLite 3: a connection, prepared statements with
// bound parameters, and a transaction that rolls back unless committed.
//
// Threads: a Database is opened without SQLite's own mutex; its owner must
// serialise every use of it and of its statements. Errors carry the database
// library's own message text.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "util/result.h"

struct sqlite3;
struct sqlite3_stmt;

namespace quillmorne::storage {

class Statement;

class Database {
  public:
    // Flags are SQLite's open flags (SQLITE_OPEN_*). Fails for a path that
    // holds a NUL byte or when SQLite cannot open it.
    static util::Result<Database> open(const std::filesystem::path& path, int flags);
    // The flags of the settings store: read-write, create, URI names, no
    // mutex, no symbolic link as the file; extended result codes on, busy
    // timeout of kBusyTimeoutMs.
    static util::Result<Database> open_settings(const std::filesystem::path& path);
    static constexpr int kBusyTimeoutMs = 5000;

    Database(Database&& other) noexcept;
    Database& operator=(Database&& other) noexcept;
    Database(const Database&) = delete;
    Database& operator=(const Database&) = delete;
    ~Database();

    // Runs one or more statements without parameters.
    util::Status exec(std::string_view sql);
    util::Result<Statement> prepare(std::string_view sql);
    // A statement of this connection prepared once and kept for its later
    // uses (hot statements); it comes reset, its bindings cleared. The
    // pointer stays valid while the connection lives; one use at a time.
    util::Result<Statement*> prepare_cached(std::string_view sql);

    // True while an explicit transaction is open on this connection.
    bool in_transaction() const;
    // The message of the most recent failure on this connection.
    std::string last_error() const;
    // True once SQLite has reported the file damaged (SQLITE_CORRUPT) or not
    // a database (SQLITE_NOTADB) to any call on this connection or its
    // statements; it stays true, whatever the calls after it answer.
    bool damaged() const { return damaged_ && damaged_->load(std::memory_order_relaxed); }
    // Closes the connection now without folding its "-wal" into the file (a
    // damaged file must not be written); the object is left without one.
    void close_without_checkpoint();
    // For tests and for the backup copy; the connection stays owned here.
    sqlite3* handle() const { return db_; }

  private:
    explicit Database(sqlite3* db)
        : db_(db), damaged_(std::make_shared<std::atomic<bool>>(false)) {}
    sqlite3* db_ = nullptr;
    // Shared with the connection's statements, which may note damage too.
    std::shared_ptr<std::atomic<bool>> damaged_;
    // Finalized before the connection closes (declared after db_).
    std::unique_ptr<std::unordered_map<std::string, Statement>> cached_;
};

class Statement {
  public:
    Statement(Statement&& other) noexcept;
    Statement& operator=(Statement&& other) noexcept;
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;
    ~Statement();

    // Parameters are numbered from 1, as ?1, ?2 ... in the statement text.
    util::Status bind(int index, std::string_view text);
    util::Status bind(int index, std::int64_t value);
    util::Status bind_blob(int index, std::string_view bytes);
    // The value of `column` in the current row of `from`, whatever its type.
    util::Status bind_column(int index, const Statement& from, int column);

    // true: a row is ready; false: the statement has finished.
    util::Result<bool> step();
    // Steps to the end (for statements that return no rows).
    util::Status run();

    // The column's text when its stored type is TEXT; nullopt for NULL,
    // numbers and blobs (they cannot be read as text).
    std::optional<std::string> column_text(int column) const;
    // The same without a copy; valid until the next step, reset or column
    // call on this statement.
    std::optional<std::string_view> column_text_view(int column) const;
    // The column's bytes when its stored type is BLOB (an empty blob is an
    // empty view); nullopt otherwise. Valid as column_text_view.
    std::optional<std::string_view> column_blob_view(int column) const;
    std::int64_t column_int64(int column) const;
    // The stored type of the column in the current row.
    enum class ColumnType { Integer, Float, Text, Blob, Null };
    ColumnType column_type(int column) const;

    // Makes the statement ready to run again (bindings cleared), so a hot
    // statement is prepared once.
    void reset();

  private:
    friend class Database;
    Statement(sqlite3* db, sqlite3_stmt* stmt, std::shared_ptr<std::atomic<bool>> damaged)
        : db_(db), stmt_(stmt), damaged_(std::move(damaged)) {}
    util::Error error() const;
    void note(int rc) const;
    sqlite3* db_ = nullptr;
    sqlite3_stmt* stmt_ = nullptr;
    std::shared_ptr<std::atomic<bool>> damaged_;
};

// "BEGIN DEFERRED" on construction through begin(); a transaction that is
// neither committed nor already ended is rolled back when destroyed.
class Transaction {
  public:
    static util::Result<Transaction> begin(Database& db);
    Transaction(Transaction&& other) noexcept;
    Transaction& operator=(Transaction&&) = delete;
    Transaction(const Transaction&) = delete;
    Transaction& operator=(const Transaction&) = delete;
    ~Transaction();

    // On failure the transaction is rolled back when it is still open, and
    // the commit's error is returned.
    util::Status commit();
    void rollback();

  private:
    explicit Transaction(Database* db) : db_(db) {}
    Database* db_ = nullptr;
};

// Copies a whole database, including content that sits only in its "-wal"
// file, through SQLite's online backup. The source is opened read-only and
// left as it is; `to` must be an existing file that SQLite may overwrite
// (an empty file is fine).
util::Status backup_database(const std::filesystem::path& from, const std::filesystem::path& to);

}  // namespace quillmorne::storage
