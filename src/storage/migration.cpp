#include "storage/migration.h"

#include <fcntl.h>
#include <stdio.h>  // renameat2, RENAME_NOREPLACE (glibc >= 2.28 with _GNU_SOURCE)
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "logging/log.h"
#include "storage/sqlite.h"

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

util::Status write_empty_file(const fs::path& path) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return error_of(last_errno());
    ::close(fd);
    return {};
}

// Copies the legacy database into a new `to` (created here, 0600). Answers
// false without copying when `to` appeared meanwhile: the current one wins.
util::Result<bool> copy_database(const fs::path& from, const fs::path& to) {
    const int fd = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
        if (errno == EEXIST) return false;
        return error_of(last_errno());
    }
    ::close(fd);
    // A byte copy of the main file alone would drop whatever is committed
    // only in its "-wal" file; the backup reads through SQLite instead.
    if (auto st = backup_database(from, to); !st) {
        // Leave nothing half-made behind: the next start tries again.
        ::unlink(to.c_str());
        ::unlink(with_suffix(to, "-journal").c_str());
        return util::make_error(st.error());
    }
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
        if (auto st = write_empty_file(earlier / kMigrationMarkerName); !st)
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

    const std::error_code ec =
        ops.rename ? ops.rename(legacy, current) : rename_no_replace(legacy, current);
    if (ec == std::errc::file_exists) return {};  // a current database appeared: it wins
    if (!ec) {
        // Companions follow their database; a failure here is not worth a stop.
        for (const char* suffix : {"-wal", "-shm"})
            (void)move_if_present(with_suffix(legacy, suffix), with_suffix(current, suffix));
        return {};
    }

    const std::string warning = "Could not move legacy database; copying instead: " + ec.message();
    if (ops.warn) {
        ops.warn(warning);
    } else {
        log_warning(warning);
    }
    // The copy already holds what the legacy "-wal" held; the legacy files stay
    // together, so the left-behind database is still whole.
    auto copied = copy_database(legacy, current);
    if (!copied) return util::make_error(std::string(kLegacyDatabaseError) + ": " + copied.error());
    return {};
}

}  // namespace quillmorne::storage
