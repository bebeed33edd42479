#pragma once
// What is done with a database file that SQLite reports damaged (corrupt, or
// not a database): the file and its companions are set aside under a dated
// name in the same folder, never written again and never deleted; the rows
// that can still be read are carried into a fresh file by their owner.
//
// The kept files are never opened by SQLite again (a read-only open of a WAL
// database may still write its "-shm", and a close may fold the "-wal" into
// the file): rows are read from a private working copy that goes away when
// the reading ends.

#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "storage/sqlite.h"
#include "util/result.h"

namespace quillmorne::storage {

// The files SQLite keeps beside a database, by the suffix of their name.
inline constexpr std::string_view kCompanionSuffixes[] = {"-wal", "-shm", "-journal"};

// "<stem>-damaged-YYYYMMDD-HHMMSS<ext>" (UTC) beside the file, with "-2",
// "-3"... after the time when such a name is taken already (by the file or a
// companion).
std::filesystem::path damaged_name(const std::filesystem::path& db_path, std::int64_t unix_ms);

// Closes the damaged connection without folding its "-wal" into the file,
// then renames the file and each companion present to the dated name (the
// companion keeping its suffix). Answers the kept path of the file. Nothing
// is copied or rewritten: the kept files are the damaged ones, byte for byte.
util::Result<std::filesystem::path> set_aside_damaged(Database damaged,
                                                      const std::filesystem::path& db_path,
                                                      std::int64_t unix_ms);

// A private working copy of a kept file (and its "-wal"), opened for reading
// rows; the copy and whatever SQLite made beside it are removed when it goes.
class SalvageCopy {
  public:
    static util::Result<std::unique_ptr<SalvageCopy>> open(const std::filesystem::path& kept);
    ~SalvageCopy();
    SalvageCopy(const SalvageCopy&) = delete;
    SalvageCopy& operator=(const SalvageCopy&) = delete;
    Database& db() { return *db_; }

  private:
    SalvageCopy(std::filesystem::path path, Database db)
        : path_(std::move(path)), db_(std::move(db)) {}
    std::filesystem::path path_;
    std::optional<Database> db_;  // closed before the copy is removed
};

struct CarriedRows {
    std::uint64_t carried = 0;
    // Stretches of rows that could not be read (each one or more rows).
    std::uint64_t unreadable = 0;
};

// Copies every row of `table` that can be read from `from` into the same
// table of `to`, in one transaction of `to`. Rows are read in rowid order; a
// read that fails is resumed past the rows it could not read (found by
// seeking further and further, then back), so one bad page loses only its
// own rows. A row the target refuses (a NOT NULL column, a duplicate key) is
// counted unreadable. `columns` name the columns, the same in both; a table
// the damaged file no longer shows carries nothing. Fails only when `to`
// cannot be written.
util::Result<CarriedRows> carry_readable_rows(Database& from, Database& to, std::string_view table,
                                              std::initializer_list<std::string_view> columns);

}  // namespace quillmorne::storage
