#pragma once
// The settings store: one SQLite database "quillmorne.db" of key -> JSON text,
// with per-account scoping of plain keys and the one-time claim of the plain
// settings into the first account's scope.
//
// Threads: every method may be called from any thread. The connection lock
// and the scope lock are never held together.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/clock.h"
#include "util/json.h"
#include "util/result.h"

namespace quillmorne::storage {

using util::Json;

class Database;  // storage/sqlite.h

class Storage {
  public:
    // Opens (creating) the database, runs the schema, writes the default rows
    // and deletes the retired keys. Error text: the database's message.
    // A file SQLite finds damaged (its quick check at open fails, or it is
    // not a database) is set aside under a dated name beside it and never
    // written again; the settings that can still be read are carried into a
    // fresh file, the rest start from their defaults, the log gets a
    // warning, and kSettingsRecoveredKey holds the notice for the Home page.
    // Creates a missing parent folder (0700); the database file and its
    // "-wal"/"-shm" companions are kept at 0600. A database or companion that
    // is a symbolic link is refused (the error names it): neither the mode nor
    // the content of whatever it points at is touched. `clock` gives the
    // updated_at times (wall clock).
    static util::Result<std::shared_ptr<Storage>> open(const std::filesystem::path& db_path,
                                                       std::shared_ptr<platform::Clock> clock);
    // The same set-up on a connection opened by the caller (tests use it to
    // install faults on the connection before the store takes it over).
    static util::Result<std::shared_ptr<Storage>> open_on(Database connection,
                                                          std::shared_ptr<platform::Clock> clock);
    ~Storage();

    // Values are kept in memory behind the database: this store must be the
    // only writer of its file (the app is), or reads may miss a change made
    // behind its back. Writes reach the database first and the memory only
    // once the database took them.
    std::string scoped_key(std::string_view key) const;
    // Never fails: a missing row, a value that is not JSON text, or a database
    // error gives the fallback (or null). Database errors and invalid values
    // are written to the log.
    Json get(std::string_view key, const std::optional<Json>& fallback = std::nullopt) const;
    util::Status set(std::string_view key, const Json& value);
    util::Status remove(std::string_view key);  // "delete"
    std::string get_string_or_default(std::string_view key) const;

    // Sets or clears the active account scope; with a subject, runs the claim
    // first. On a claim error the scope is unchanged and the error returned.
    // A failed check for an earlier claim is a claim error too: claiming again
    // could move settings written after the first claim into another account.
    util::Status set_active_account(const std::optional<std::string>& subject);
    std::optional<std::string> active_scope() const;

  private:
    struct PassKey {
        explicit PassKey() = default;
    };

  public:
    explicit Storage(PassKey);  // only open() can name the key

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// "user:" + first 16 lower-case hex digits of SHA-256 of the trimmed subject;
// nullopt for a blank subject.
std::optional<std::string> account_scope_for(std::string_view subject);
bool is_legacy_setting_key(std::string_view key);
// A legacy key, also in the account form the claim gives it; the store
// commands refuse both.
bool is_legacy_setting_reference(std::string_view key);
bool is_device_setting_key(std::string_view key);

inline constexpr std::string_view kClaimMarkerKey = "device:legacy-user-data-claimed";
inline constexpr std::string_view kHistoryRecordsKey = "localHistoryRecords";
// Left by an open that set a damaged file aside: {code, carried, kept} (the
// code kSettingsRecoveredCode, how many settings were carried over, the kept
// file's name). The Home page tells it once and clears it.
inline constexpr std::string_view kSettingsRecoveredKey = "device:settingsRecovered";
inline constexpr std::string_view kSettingsRecoveredCode = "quillmorne_error:settings:recovered";

// The built-in defaults of the shortcut and microphone settings.
std::optional<std::string> shortcut_setting_default(std::string_view key);
// The JSON text of a row of that table, when the key has one.
std::optional<std::string_view> shortcut_setting_default_json(std::string_view key);

// ---- the store commands' logic (the dispatcher decodes the arguments) ----
inline constexpr std::string_view kManagedSettingError = "this setting is managed by quillmorne";
Json store_get(const Storage& storage, std::string_view key);
util::Result<Json> store_set(Storage& storage, std::string_view key, const Json& value);
std::string get_history_storage_key(const Storage& storage);

}  // namespace quillmorne::storage
