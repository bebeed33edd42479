#include "storage/migration.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <stdio.h>  // renameat2, RENAME_NOREPLACE (glibc >= 2.28 with _GNU_SOURCE)
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "logging/log.h"
#include "storage/sqlite.h"
#include "util/os.h"

namespace quillmorne::storage {
namespace {

namespace fs = std::filesystem;

std::error_code last_errno() { return {errno, std::system_category()}; }

bool path_exists(const fs::path& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0;
}

util::Error error_of(std::error_code ec) { return util::make_error(ec.message()); }

fs::path with_suffix(const fs::path& path, std::string_view suffix) {
    return fs::path(path.native() + std::string(suffix));
}

// The data directory's files of the earlier identity, in the order they move.
struct Rename {
    bool in_logs;
    const char* earlier;
    const char* current;
};
constexpr Rename kIdentityRenames[] = {
    {false, "qvd-orvel.db", "quillmorne.db"},
    {false, "qvd-orvel.db-wal", "quillmorne.db-wal"},
    {false, "qvd-orvel.db-shm", "quillmorne.db-shm"},
    {true, "qvd-orvel.log", "quillmorne.log"},
    {true, "qvd-orvel.1.log", "quillmorne.1.log"},
    {true, "qvd-orvel.2.log", "quillmorne.2.log"},
    {true, "qvd-orvel.3.log", "quillmorne.3.log"},
};

// An empty file, 0600 when created; `flags` are added to the opening's.
util::Status write_empty_file(const fs::path& path, int flags) {
    const util::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | flags, 0600));
    if (!fd) return error_of(last_errno());
    return {};
}

// Removes the companions of a database file that does not exist. SQLite
// would discard them when it creates the file; a database renamed into their
// place would instead take them as its own and replay foreign pages.
void remove_orphan_companions(const fs::path& db) {
    for (const char* suffix : {"-wal", "-shm", "-journal"})
        (void)::unlink(with_suffix(db, suffix).c_str());
}

// Makes the renames in `dir` survive a power loss, not only a kill.
void sync_folder(const fs::path& dir) {
    const util::UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd) (void)::fsync(fd.get());
}

// Folds whatever "-wal" holds into the legacy main file, so that the file on
// its own carries every committed row. Fails when that cannot be made sure.
util::Status checkpoint_legacy(const fs::path& legacy, const std::function<void(LegacyStep)>& at) {
    const fs::path wal = with_suffix(legacy, "-wal");
    if (!path_exists(wal)) return {};
    {
        auto db = Database::open(legacy, SQLITE_OPEN_READWRITE);
        if (!db) return util::make_error(db.error());
        sqlite3_busy_timeout(db->handle(), Database::kBusyTimeoutMs);
        {
            auto stmt = db->prepare("PRAGMA wal_checkpoint(TRUNCATE)");
            if (!stmt) return util::make_error(stmt.error());
            auto row = stmt->step();
            if (!row) return util::make_error(row.error());
            // The first column is 1 when a reader kept the checkpoint from finishing.
            if (*row && stmt->column_int64(0) != 0)
                return util::make_error("the legacy database is in use");
        }
        at(LegacyStep::Checkpointed);
    }  // closing the last connection removes the emptied "-wal"
    struct stat info {};
    if (::stat(wal.c_str(), &info) == 0 && info.st_size > 0)
        return util::make_error("rows remain in " + wal.filename().string());
    return {};
}

// Copies the legacy database to `to` through a temporary file that is renamed
// into place once complete, so a killed copy never passes for a database.
// Answers false without copying when `to` appeared meanwhile: the current one
// wins.
util::Result<bool> copy_database(const fs::path& from, const fs::path& to,
                                 const std::function<void(LegacyStep)>& at) {
    const fs::path temp = to.parent_path() / kLegacyCopyName;
    // What a killed copy left behind is incomplete: start afresh.
    (void)::unlink(temp.c_str());
    remove_orphan_companions(temp);
    if (auto st = write_empty_file(temp, O_EXCL | O_NOFOLLOW); !st)
        return util::make_error(st.error());
    auto discard = [&] {
        (void)::unlink(temp.c_str());
        remove_orphan_companions(temp);
    };
    // A byte copy of the main file alone would drop whatever is committed
    // only in its "-wal" file; the backup reads through SQLite instead.
    if (auto st = backup_database(from, temp); !st) {
        discard();
        return util::make_error(st.error());
    }
    at(LegacyStep::Copied);
    const std::error_code ec = rename_no_replace(temp, to);
    if (ec) {
        discard();
        if (ec == std::errc::file_exists) return false;
        return error_of(ec);
    }
    sync_folder(to.parent_path());
    return true;
}

void log_warning(std::string_view text) { logging::log(logging::Level::Warn, "quillmorne", text); }

}  // namespace

std::error_code rename_no_replace(const fs::path& from, const fs::path& to) {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return {};
    const int err = errno;
    if (err != EINVAL && err != ENOSYS) return {err, std::system_category()};
    // This file system cannot refuse a replacement; check as closely as we can.
    struct stat info {};
    if (::lstat(to.c_str(), &info) == 0) return std::make_error_code(std::errc::file_exists);
    if (::rename(from.c_str(), to.c_str()) == 0) return {};
    return last_errno();
}

util::Status move_if_present(const fs::path& from, const fs::path& to) {
    if (!path_exists(from) || path_exists(to)) return {};
    const std::error_code ec = rename_no_replace(from, to);
    // A current file that appeared after the check is kept; nothing moved.
    if (!ec || ec == std::errc::file_exists) return {};
    return error_of(ec);
}

fs::path previous_identity_dir(const fs::path& app_support_dir,
                               std::string_view data_directory_name) {
    std::string name(kPreviousIdentityFolder);
    if (data_directory_name.ends_with(".dev")) name += ".dev";
    return app_support_dir / name;
}

util::Result<bool> migrate_previous_identity(const fs::path& app_support_dir,
                                             std::string_view data_directory_name) {
    const fs::path earlier = previous_identity_dir(app_support_dir, data_directory_name);
    const fs::path current = app_support_dir / fs::path(std::string(data_directory_name));

    if (path_exists(earlier) && !path_exists(current)) {
        // The marker travels with the folder and tells set-up to finish the move.
        if (auto st = write_empty_file(earlier / kMigrationMarkerName, O_TRUNC); !st)
            return util::make_error(st.error());
        const std::error_code ec = rename_no_replace(earlier, current);
        // A new folder that appeared meanwhile is left alone; the check below
        // then finds both folders.
        if (ec && ec != std::errc::file_exists) return error_of(ec);
    }
    if (!path_exists(current)) return false;
    if (path_exists(earlier)) return util::make_error(std::string(kBothProfilesError));

    const fs::path logs = current / "logs";
    for (const auto& rename : kIdentityRenames) {
        const fs::path& folder = rename.in_logs ? logs : current;
        if (auto st = move_if_present(folder / rename.earlier, folder / rename.current); !st)
            return util::make_error(st.error());
    }
    return path_exists(current / kMigrationMarkerName);
}

util::Status finish_identity_migration(const fs::path& app_support_dir,
                                       std::string_view data_directory_name) {
    const fs::path marker =
        app_support_dir / fs::path(std::string(data_directory_name)) / kMigrationMarkerName;
    if (::unlink(marker.c_str()) == 0 || errno == ENOENT) return {};
    return error_of(last_errno());
}

util::Status migrate_legacy_database(const fs::path& data_dir, const LegacyDatabaseOps& ops) {
    const fs::path current = data_dir / "quillmorne.db";
    const fs::path legacy = data_dir / "velno.db";
    if (path_exists(current) || !path_exists(legacy)) return {};
    const auto at = [&ops](LegacyStep step) {
        if (ops.at_step) ops.at_step(step);
    };

    remove_orphan_companions(current);
    std::string why;
    if (auto folded = checkpoint_legacy(legacy, at); !folded) {
        why = folded.error();
    } else {
        at(LegacyStep::BeforeRename);
        const std::error_code ec =
            ops.rename ? ops.rename(legacy, current) : rename_no_replace(legacy, current);
        if (ec == std::errc::file_exists) return {};  // a current database appeared: it wins
        if (!ec) {
            sync_folder(data_dir);
            at(LegacyStep::Renamed);
            // Companions follow their database; the checkpoint has emptied
            // them, so a failure here loses nothing and is not worth a stop.
            for (const char* suffix : {"-wal", "-shm"})
                (void)move_if_present(with_suffix(legacy, suffix), with_suffix(current, suffix));
            return {};
        }
        why = ec.message();
    }

    const std::string warning = "Could not move legacy database; copying instead: " + why;
    if (ops.warn) {
        ops.warn(warning);
    } else {
        log_warning(warning);
    }
    // The copy holds what the legacy "-wal" held; the legacy files stay
    // together, so the left-behind database is still whole.
    auto copied = copy_database(legacy, current, at);
    if (!copied) return util::make_error(std::string(kLegacyDatabaseError) + ": " + copied.error());
    return {};
}

}  // namespace quillmorne::storage
