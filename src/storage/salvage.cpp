#include "storage/salvage.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <optional>
#include <vector>

#include "util/os.h"

namespace quillmorne::storage {
namespace {

namespace fs = std::filesystem;

bool exists_no_follow(const fs::path& path) {
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0;
}

bool taken(const fs::path& path) {
    if (exists_no_follow(path)) return true;
    for (auto suffix : kCompanionSuffixes)
        if (exists_no_follow(path.string() + std::string(suffix))) return true;
    return false;
}

// Copies one file into a new private file (never through a link).
util::Status copy_private_file(const fs::path& from, const fs::path& to) {
    const util::UniqueFd in(::open(from.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!in) return util::make_error("cannot read " + from.string() + ": " + std::strerror(errno));
    const util::UniqueFd out(
        ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!out) return util::make_error("cannot write " + to.string() + ": " + std::strerror(errno));
    char buffer[65536];
    for (;;) {
        const ssize_t got = ::read(in.get(), buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return util::make_error("cannot read " + from.string());
        if (got == 0) return {};
        if (!util::write_all(out.get(), std::string_view(buffer, static_cast<std::size_t>(got))))
            return util::make_error("cannot write " + to.string());
    }
}

void remove_with_companions(const fs::path& path) {
    std::error_code ignored;
    fs::remove(path, ignored);
    for (auto suffix : kCompanionSuffixes) fs::remove(path.string() + std::string(suffix), ignored);
}

// Rowids mapped onto unsigned numbers in the same order, so that stepping
// past a stretch cannot overflow.
std::uint64_t order_of(std::int64_t rowid) {
    return static_cast<std::uint64_t>(rowid) ^ (std::uint64_t{1} << 63);
}
std::int64_t rowid_of(std::uint64_t order) {
    return static_cast<std::int64_t>(order ^ (std::uint64_t{1} << 63));
}

std::string quoted_name(std::string_view name) {
    std::string out = "\"";
    for (const char c : name) {
        out += c;
        if (c == '"') out += '"';
    }
    return out + '"';
}

// The columns of `columns` that the table of the damaged file has (all of
// them when its description cannot be read).
std::vector<std::string> present_columns(Database& from, std::string_view table,
                                         std::initializer_list<std::string_view> columns) {
    std::vector<std::string> all(columns.begin(), columns.end());
    auto info = from.prepare("SELECT name FROM pragma_table_info(?1)");
    if (!info || !info->bind(1, table)) return all;
    std::vector<std::string> present;
    for (;;) {
        auto row = info->step();
        if (!row) return all;
        if (!*row) break;
        if (auto name = info->column_text(0)) present.push_back(std::move(*name));
    }
    if (present.empty()) return all;
    std::vector<std::string> out;
    for (const auto& name : all)
        for (const auto& have : present)
            if (name == have) out.push_back(name);
    return out;
}

// The stored type each column of the target must hold, from its declared
// type (TEXT or INTEGER; nullopt: any). A damaged page can yield a row whose
// values are of another type: such a row is not carried.
std::vector<std::optional<Statement::ColumnType>> declared_types(
    Database& to, std::string_view table, const std::vector<std::string>& names) {
    std::vector<std::optional<Statement::ColumnType>> out(names.size());
    auto info = to.prepare("SELECT name, upper(type) FROM pragma_table_info(?1)");
    if (!info || !info->bind(1, table)) return out;
    while (info->step().value_or(false)) {
        const auto name = info->column_text(0).value_or("");
        const auto type = info->column_text(1).value_or("");
        for (std::size_t i = 0; i < names.size(); ++i) {
            if (names[i] != name) continue;
            if (type == "TEXT") out[i] = Statement::ColumnType::Text;
            if (type == "INTEGER") out[i] = Statement::ColumnType::Integer;
        }
    }
    return out;
}

}  // namespace

fs::path damaged_name(const fs::path& db_path, std::int64_t unix_ms) {
    const std::time_t seconds = static_cast<std::time_t>(unix_ms / 1000);
    std::tm utc{};
    ::gmtime_r(&seconds, &utc);
    char stamp[32];
    std::snprintf(stamp, sizeof stamp, "%04d%02d%02d-%02d%02d%02d", utc.tm_year + 1900,
                  utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec);
    const std::string base =
        db_path.stem().string() + "-damaged-" + stamp;  // "meetings-damaged-20261218-043100"
    const std::string ext = db_path.extension().string();
    fs::path candidate = db_path.parent_path() / (base + ext);
    for (int n = 2; taken(candidate) && n < 1000; ++n)
        candidate = db_path.parent_path() / (base + "-" + std::to_string(n) + ext);
    return candidate;
}

util::Result<fs::path> set_aside_damaged(Database damaged, const fs::path& db_path,
                                         std::int64_t unix_ms) {
    damaged.close_without_checkpoint();
    const fs::path kept = damaged_name(db_path, unix_ms);
    if (taken(kept)) return util::make_error("no free name to keep " + db_path.string());
    // The file first: a companion moved without it would be taken for the
    // fresh file's own.
    if (::rename(db_path.c_str(), kept.c_str()) != 0)
        return util::make_error("cannot keep " + db_path.string() + ": " + std::strerror(errno));
    for (auto suffix : kCompanionSuffixes) {
        const std::string from = db_path.string() + std::string(suffix);
        if (!exists_no_follow(from)) continue;
        const std::string to = kept.string() + std::string(suffix);
        if (::rename(from.c_str(), to.c_str()) != 0) {
            // A companion left behind would be read as the new file's: the
            // file goes back to its place and nothing is set aside.
            const int err = errno;
            for (auto moved : kCompanionSuffixes) {
                if (moved == suffix) break;
                const std::string back = kept.string() + std::string(moved);
                if (exists_no_follow(back))
                    (void)::rename(back.c_str(), (db_path.string() + std::string(moved)).c_str());
            }
            (void)::rename(kept.c_str(), db_path.c_str());
            return util::make_error("cannot keep " + from + ": " + std::strerror(err));
        }
    }
    return kept;
}

util::Result<std::unique_ptr<SalvageCopy>> SalvageCopy::open(const fs::path& kept) {
    const fs::path copy = kept.string() + ".reading";
    remove_with_companions(copy);  // a copy an earlier run left behind
    if (auto st = copy_private_file(kept, copy); !st) {
        remove_with_companions(copy);
        return util::make_error(st.error());
    }
    const std::string wal = kept.string() + "-wal";
    if (exists_no_follow(wal)) {
        if (auto st = copy_private_file(wal, copy.string() + "-wal"); !st) {
            remove_with_companions(copy);
            return util::make_error(st.error());
        }
    }
    auto db =
        Database::open(copy, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_NOFOLLOW);
    if (!db) {
        remove_with_companions(copy);
        return util::make_error(db.error());
    }
    // A file cut short is refused whole unless the schema may be "written":
    // then SQLite goes by the file's size and reads the pages that are there.
    // Nothing is written to the copy.
    (void)db->exec("PRAGMA writable_schema = ON");
    return std::unique_ptr<SalvageCopy>(new SalvageCopy(copy, std::move(*db)));
}

SalvageCopy::~SalvageCopy() {
    // Closed without a checkpoint: the copy is thrown away anyway.
    if (db_) db_->close_without_checkpoint();
    db_.reset();
    remove_with_companions(path_);
}

util::Result<CarriedRows> carry_readable_rows(Database& from, Database& to, std::string_view table,
                                              std::initializer_list<std::string_view> columns) {
    CarriedRows out;
    const auto names = present_columns(from, table, columns);
    if (names.empty()) return out;
    std::string list;
    std::string marks;
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i > 0) {
            list += ", ";
            marks += ", ";
        }
        list += quoted_name(names[i]);
        marks += '?';
        marks += std::to_string(i + 1);
    }
    const std::string name = quoted_name(table);
    const std::string scan =
        "SELECT rowid, " + list + " FROM " + name + " WHERE rowid >= ?1 ORDER BY rowid";
    const std::string probe =
        "SELECT rowid FROM " + name + " WHERE rowid >= ?1 ORDER BY rowid LIMIT 1";
    const auto types = declared_types(to, table, names);
    auto insert = to.prepare("INSERT INTO " + name + " (" + list + ") VALUES (" + marks + ")");
    if (!insert) return util::make_error(insert.error());
    auto txn = Transaction::begin(to);
    if (!txn) return util::make_error(txn.error());

    // Whether a read from `order` on gets past its first step.
    auto readable_from = [&](std::uint64_t order) {
        auto stmt = from.prepare(probe);
        return stmt && stmt->bind(1, rowid_of(order)) && stmt->step().ok();
    };

    std::uint64_t next = 0;  // the smallest rowid
    for (;;) {
        auto stmt = from.prepare(scan);
        if (!stmt) {
            ++out.unreadable;  // the table itself cannot be found any more
            break;
        }
        if (!stmt->bind(1, rowid_of(next))) return util::make_error(from.last_error());
        std::optional<std::uint64_t> failed_at;
        for (;;) {
            auto row = stmt->step();
            if (!row) {
                failed_at = next;
                break;
            }
            if (!*row) break;
            const std::uint64_t at = order_of(stmt->column_int64(0));
            next = at + 1;
            insert->reset();
            bool bound = true;
            for (std::size_t i = 0; i < names.size() && bound; ++i) {
                const auto type = stmt->column_type(static_cast<int>(i + 1));
                if (types[i] && type != *types[i] && type != Statement::ColumnType::Null) {
                    bound = false;
                    break;
                }
                bound = insert->bind_column(static_cast<int>(i + 1), *stmt, static_cast<int>(i + 1))
                            .ok();
            }
            if (bound && insert->run()) {
                ++out.carried;
            } else {
                if (to.damaged()) return util::make_error(to.last_error());
                ++out.unreadable;
            }
            if (at == UINT64_MAX) break;
        }
        if (!failed_at) break;
        ++out.unreadable;
        // Seek further and further past the place that failed; then back to
        // the first place that reads, so that the rows of the next page are
        // not skipped with the bad one.
        const std::uint64_t base = *failed_at;
        std::uint64_t failing = base;
        std::optional<std::uint64_t> reads;
        for (std::uint64_t step = 1; step != 0 && UINT64_MAX - base >= step; step <<= 1) {
            if (readable_from(base + step)) {
                reads = base + step;
                break;
            }
            failing = base + step;
        }
        if (!reads) break;
        while (*reads - failing > 1) {
            const std::uint64_t mid = failing + (*reads - failing) / 2;
            if (readable_from(mid))
                reads = mid;
            else
                failing = mid;
        }
        next = *reads;
    }
    insert->reset();
    if (auto st = txn->commit(); !st) return util::make_error(st.error());
    return out;
}

}  // namespace quillmorne::storage
