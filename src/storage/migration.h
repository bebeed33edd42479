#pragma once
// Taking over data that earlier versions left under other names. Both steps
// are idempotent and run at every start, before anything else opens a file in
// the data directory; they take no locks (start-up runs them on one thread).
//
// "Exists" means a status query of the path that succeeds, following symbolic
// links; a path whose status cannot be read counts as absent. A current file
// is never overwritten: renames refuse to replace an existing target, even
// one that appears between the check and the rename.

#include <filesystem>
#include <functional>
#include <string_view>
#include <system_error>

#include "util/result.h"

namespace quillmorne::storage {

inline constexpr std::string_view kPreviousIdentityFolder = "de.qvd.orvel";
inline constexpr std::string_view kMigrationMarkerName = ".quillmorne-identity-migration-pending";
inline constexpr std::string_view kBothProfilesError =
    "Both old and new app profiles exist; automatic data migration is unsafe";
inline constexpr std::string_view kLegacyDatabaseError =
    "failed to migrate the legacy quillmorne database";

// The earlier identity's folder for a data directory name: "de.qvd.orvel",
// or "de.qvd.orvel.dev" when the name ends with ".dev" (byte for byte).
std::filesystem::path previous_identity_dir(const std::filesystem::path& app_support_dir,
                                            std::string_view data_directory_name);

// Moves the earlier identity's folder to app_support_dir/data_directory_name
// and renames its database and log files to their current names. Answers the
// migration-pending flag (the marker file is in the data directory), or the
// error text of the first failed operation (the caller prefixes it with
// "Could not migrate the previous desktop profile: ").
util::Result<bool> migrate_previous_identity(const std::filesystem::path& app_support_dir,
                                             std::string_view data_directory_name);

// Removes the marker file; an already absent marker is a success.
util::Status finish_identity_migration(const std::filesystem::path& app_support_dir,
                                       std::string_view data_directory_name);

// Renames `from` to `to` when `from` exists and `to` does not; otherwise does
// nothing and succeeds. Error: the rename's error text.
util::Status move_if_present(const std::filesystem::path& from, const std::filesystem::path& to);

// rename(2) that never replaces an existing target: errc::file_exists when
// `to` exists. Falls back to a plain rename only where the file system cannot
// refuse a replacement (the caller has checked `to` just before).
std::error_code rename_no_replace(const std::filesystem::path& from,
                                  const std::filesystem::path& to);

// Points of the legacy database step at which a test can stop it, as a crash
// would (the hook may end the process right there).
enum class LegacyStep {
    Checkpointed,  // the legacy WAL is folded into "velno.db"; its connection still open
    BeforeRename,  // "velno.db" is whole on its own, about to be renamed
    Renamed,       // "quillmorne.db" is in place; companions not moved yet
    Copied,        // the copy is complete under its temporary name, not yet in place
};

// What the legacy database step does to the file system and the log;
// replaceable in tests. Empty members use the real ones.
struct LegacyDatabaseOps {
    std::function<std::error_code(const std::filesystem::path&, const std::filesystem::path&)>
        rename;
    // Receives the whole warning line; the real one logs it at warn level
    // with target "quillmorne".
    std::function<void(std::string_view)> warn;
    std::function<void(LegacyStep)> at_step;
};

// The temporary name of a copy of the legacy database before it is complete.
inline constexpr std::string_view kLegacyCopyName = "quillmorne.db-legacy-copy";

// Moves "velno.db" in data_dir to "quillmorne.db" (then its "-wal" and "-shm"
// companions), unless "quillmorne.db" exists.
//
// Crash safety: rows that sit only in "velno.db-wal" are first checkpointed
// into "velno.db", so the one rename of the main file moves everything and is
// the commit point; a start that was killed before it simply runs the step
// again. Companions of a "quillmorne.db" that does not exist belong to no
// database (SQLite would discard them) and are removed first, so they can
// never be joined to the legacy data.
//
// When the checkpoint or the rename fails, warns "Could not move legacy
// database; copying instead: {}" and copies the database through SQLite's
// backup (which reads "velno.db-wal" too) under a temporary name that is
// renamed into place once complete; the legacy files stay where they are.
// Error (start-up must stop): "failed to migrate the legacy quillmorne
// database: {copy error}".
util::Status migrate_legacy_database(const std::filesystem::path& data_dir,
                                     const LegacyDatabaseOps& ops = {});

}  // namespace quillmorne::storage
