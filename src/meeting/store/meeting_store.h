#pragma once
// The meeting store: each signed-in account's meeting records in the local
// SQLite database "meetings.db", and the search over them.
//
// Rows belong to an account scope key (32 lower-case hex digits derived from
// the session's subject), so two accounts on one computer never see each
// other's meetings; the same key names the account's recording folders.
//
// Connection: one per process, opened by the first operation and kept until
// the store goes away. Every operation takes the store's own mutex for its
// statements only; the caller obtains the scope key first (account_scope_key
// takes and releases the AuthState lock), so the two locks are never held
// together.
//
// Errors: every failure is kStorageError (the database's own message is
// neither answered nor logged); a missing session is kSignInRequired.
//
// A damaged file (SQLite reports it corrupt or not a database, at open or to
// any call) is set aside under a dated name beside it and never written
// again; the meetings that can still be read are carried into a fresh
// "meetings.db" (the search index is built anew), the log gets a warning,
// and take_recovery_notice() hands what was done to the caller once. The
// call that met the damage is run once more on the fresh file, a save
// included. Only a file that cannot be set aside answers kDamagedError.

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/json.h"
#include "util/result.h"
#include "util/thread_annotations.h"

namespace quillmorne::auth {
class AuthState;
}
namespace quillmorne::platform {
class Clock;
}
namespace quillmorne::storage {
class Database;
}

namespace quillmorne::meeting::store {

inline constexpr const char* kStorageError = "quillmorne_error:meeting:storage";
// The file is damaged and could not be set aside: nothing is read or written
// in this run.
inline constexpr const char* kDamagedError = "quillmorne_error:meeting:damaged";
// The code of the notice that a damaged file was set aside and its readable
// meetings carried over; kRecoveredKey is the settings key under which the
// commands leave it for the Meetings page ({code, carried, kept}).
inline constexpr const char* kRecoveredCode = "quillmorne_error:meeting:recovered";
inline constexpr const char* kRecoveredKey = "device:meetingsRecovered";
inline constexpr const char* kSignInRequired = "quillmorne_error:sign_in_required:required";
inline constexpr const char* kSavedEvent = "meeting://saved";
inline constexpr const char* kSavedEventWindow = "main";
inline constexpr const char* kRecordingsFolder = "meeting-recordings";
// A recording folder being deleted is first renamed to "." + id + this, in
// its own account folder; the store's open finishes (or undoes) such folders
// that a kill left behind.
inline constexpr const char* kDeletingSuffix = ".deleting";

inline constexpr std::size_t kMaxDataBytes = 8388608;  // the compact data text
inline constexpr std::size_t kTitleChars = 200;
inline constexpr std::size_t kSummaryChars = 600;
inline constexpr std::size_t kListLimit = 500;
inline constexpr std::size_t kMaxParticipants = 50;

// 1 to 64 bytes of ASCII letters, digits, '-' and '_': safe as one path
// component and as a key (util::valid_name, the one rule for ids and scopes).
bool valid_meeting_id(std::string_view id);

// The first 32 hex digits of the SHA-256 of the subject (Unicode white space
// trimmed at both ends).
std::string scope_key_for_subject(std::string_view subject);
// The signed-in session's scope key, or kSignInRequired. Copies the subject
// under the AuthState lock and releases it; expiry is not looked at.
util::Result<std::string> account_scope_key(const auth::AuthState& auth);

// The page's record. `data` belongs to the page; the store keeps its compact
// JSON text.
struct MeetingRecord {
    std::string id;
    std::string title;
    std::int64_t started_at = 0;
    std::int64_t duration_ms = 0;
    std::string summary;
    util::Json data;
};

// The list digest of a record.
struct MeetingMeta {
    std::vector<std::string> participants;
    std::optional<std::string> app;
    std::uint64_t tasks = 0;
    bool recording = false;
    std::optional<std::string> project;
    bool operator==(const MeetingMeta&) const = default;
};

MeetingMeta meeting_meta_from_data(const util::Json& data);
// A stored digest read leniently (wrong types count as absent, no limits).
MeetingMeta meeting_meta_from_stored(const util::Json& stored);
// {participants, app, tasks, recording, project}, in that order.
util::Json meeting_meta_json(const MeetingMeta& meta);
// The compact text of meeting_meta_json.
std::string serialize_meeting_meta(const MeetingMeta& meta);

// Lower-cases with the full Unicode mapping of the root locale (a final
// capital sigma becomes the final small sigma), as ICU does, but with a fast
// path for the common characters. Invalid UTF-8 is read as U+FFFD.
std::string search_lower(std::string_view text);

// One search hit: where the query was found in a meeting.
struct SearchHit {
    std::string id;
    std::string kind;  // "title", "summary", "line", "note", "screen", "report"
    std::string text;  // at most 160 characters, "…" where cut
    std::optional<std::int64_t> at_ms;
};
util::Json search_hits_json(const std::vector<SearchHit>& hits);

// The snippet of `text` around the first place where `lowered_query` occurs
// in its lower-case form, or nothing when it does not occur. Positions are
// mapped character by character from the lower-case form back to `text`, so
// the cut is right even where lower-casing changes a text's length.
std::optional<std::string> search_snippet(std::string_view text, std::string_view lowered_query);

// Whether search_lower(text) contains the lower-cased query (without
// lower-casing the text where that cannot change the answer).
bool lowered_contains(std::string_view text, std::string_view lowered_query);

// A lower-cased query made ready once for the many texts of one search:
// found_in(text) answers lowered_contains(text, query).
//
// The query's longest ASCII stretch is its anchor: every place where the
// lower-case form of a text holds the query has the anchor in the raw text,
// ASCII letters in either case, except through U+0130 (whose lower-case form
// ends with "i" and a mark) and U+212A (a "k"). Around each place of the
// anchor, the rest of the query is compared character by character with the
// text's characters lower-cased one at a time; the text is lower-cased whole
// only where that could differ (damaged bytes, a capital sigma or U+0130
// next to the anchor, or the two characters above in the text).
class LoweredQuery {
  public:
    explicit LoweredQuery(std::string_view lowered_query);

    const std::string& text() const { return query_; }
    bool found_in(std::string_view text) const;

    // For texts that lie inside a larger buffer (the encoded places of a
    // meeting): whether the buffer can be searched for the anchor once
    // instead of each text on its own, and where the anchor next occurs at or
    // after `from` (buffer.size() when nowhere). A text of the buffer that
    // ends before that place plus anchor_size() cannot hold the query.
    bool can_skip_in(std::string_view buffer) const;
    std::size_t next_anchor(std::string_view buffer, std::size_t from) const;
    std::size_t anchor_size() const { return anchor_ < count_ ? stretches_[anchor_].size : 0; }

  private:
    // An ASCII stretch of the query, looked for without case: two of its
    // rarest bytes are compared 16 places at a time.
    struct Stretch {
        std::size_t at = 0;  // in query_
        std::size_t size = 0;
        std::size_t k1 = 0, k2 = 0;
        unsigned char c1 = 0, c2 = 0, f1 = 0, f2 = 0;
        bool via_dotted_i = false;  // may come from U+0130
        bool via_kelvin = false;    // may come from U+212A
    };
    std::size_t find(const Stretch& stretch, std::string_view text, std::size_t from) const;
    // Whether U+0130 or U+212A in `text` could give the stretch.
    static bool may_come_otherwise(const Stretch& stretch, std::string_view text);
    // 1: the query is at the anchor found at `at`; 0: it is not; -1: the
    // characters around cannot be lower-cased one at a time.
    int matches_around(std::string_view text, std::size_t at) const;
    bool found_lowering_all(std::string_view text) const;

    std::string query_;
    std::array<Stretch, 8> stretches_{};  // longest first
    std::size_t count_ = 0;
    std::size_t anchor_ = SIZE_MAX;  // the longest stretch looked for, when there is one
    bool around_ = false;            // found_in compares around the anchor
    // The query's characters before the anchor (last first) and after it.
    std::vector<char32_t> before_, after_;
};

// Matches one meeting's row (title column and stored data text) against the
// lower-cased query; at most 6 hits, in the order of the places searched.
// search_meeting runs the pre-test on the raw texts first; match_meeting
// assumes it passed.
std::vector<SearchHit> search_meeting(const std::string& id, std::string_view title,
                                      std::string_view data_text, std::string_view lowered_query);
std::vector<SearchHit> match_meeting(const std::string& id, std::string_view title,
                                     std::string_view data_text, std::string_view lowered_query);

namespace detail {
// Adds meta_json to a meetings table made before it existed; only a missing
// column is added, and every failure (reading the columns, adding one) is
// answered.
util::Status migrate_meetings_meta_column(storage::Database& db);

// The highest search index row number among a scope's newest 500 rows, as
// found at a count of the file's order changes (one connection's memory of
// it; see search_index.h).
struct NewestBound {
    bool known = false;
    std::string scope;
    std::int64_t changes = 0;
    std::int64_t highest = 0;
};
}  // namespace detail

// What was done with a damaged file: how many meetings were carried into the
// fresh file, how many stretches of rows could not be read, and where the
// damaged file is kept.
struct RecoveryNotice {
    std::uint64_t carried = 0;
    std::uint64_t unreadable = 0;
    std::filesystem::path kept;
    // {code, carried, kept}: the code, the count and the kept file's name.
    util::Json json() const;
};

// The steps of a delete, for tests that end the process between them.
enum class DeleteStep {
    FolderMarked,  // the recording folder carries its hidden name; the row is still there
    RowDeleted,    // the row is gone; the marked folder is not yet removed
};

class MeetingStore {
  public:
    // db_path: "meetings.db" in the data directory; recordings live under
    // data_dir / "meeting-recordings" / scope / id. The clock gives the save
    // time; it is required (a store without one answers kStorageError to
    // every save).
    MeetingStore(std::filesystem::path db_path, std::filesystem::path data_dir,
                 std::shared_ptr<platform::Clock> clock);
    // The data directory is the folder of db_path.
    MeetingStore(std::filesystem::path db_path, std::shared_ptr<platform::Clock> clock);
    ~MeetingStore();
    MeetingStore(const MeetingStore&) = delete;
    MeetingStore& operator=(const MeetingStore&) = delete;

    const std::filesystem::path& db_path() const { return db_path_; }
    const std::filesystem::path& data_dir() const { return data_dir_; }
    // data_dir / "meeting-recordings" / scope / id; nullopt for an id or a
    // scope that is not a single safe path component.
    std::optional<std::filesystem::path> recording_dir(std::string_view scope,
                                                       std::string_view id) const;

    // Upsert of the record under the scope. kStorageError for an invalid id,
    // data over kMaxDataBytes and every database failure.
    util::Status save(const std::string& scope, const MeetingRecord& record);
    // The stored data (compact, object members sorted), or null (no row, an
    // invalid id, stored text that is not JSON).
    util::Result<util::Json> get(const std::string& scope, std::string_view id);
    // The newest 500 of the scope as list entries, newest first.
    util::Result<util::Json> list(const std::string& scope);
    // Deletes the row and the recording folder. The folder is first renamed
    // to its hidden deleting name, then the row goes, then the folder; a kill
    // between the steps is finished or undone by the next open (a marked
    // folder whose row is still there comes back). A folder that cannot be
    // marked is removed in place after the row; failing to remove it is
    // ignored. A symbolic link at the id's place is removed itself; nothing is
    // followed through a link on the way. Invalid ids: nothing done.
    util::Status remove(const std::string& scope, std::string_view id);
    // Every saved meeting id of the scope (no limit).
    util::Result<std::vector<std::string>> ids(const std::string& scope);
    // Whether the scope has a row of this id.
    util::Result<bool> has_row(const std::string& scope, std::string_view id);
    // Removes the recording folder of `id` when no row names it (checked and
    // marked under the store's lock, so a save cannot slip in between):
    // true; false when a row names it (nothing done). Marked as a delete
    // marks it, so a kill is finished by the next open.
    util::Result<bool> remove_unsaved_recording(const std::string& scope, std::string_view id);

    // The hits of the query in the scope's newest 500 meetings (at most 300).
    // Candidates come from the full-text index the saves keep (rows other
    // writers changed are indexed again first); the exact matching stays
    // ours. Queries the index cannot answer (under 3 characters, quotes,
    // backslashes, control characters) read every row.
    util::Result<util::Json> search(const std::string& scope, std::string_view query);
    // The same answer by reading every row's data text, index or not.
    util::Result<util::Json> search_every_row(const std::string& scope, std::string_view query);

    // The locked connection, opened when none is open yet (lock_meeting_store).
    class Lock {
      public:
        storage::Database& db() { return *db_; }
        // Whether the search index's tables exist (fixed while the lock is held).
        bool search_tables() const { return search_tables_; }
        // What the search keeps of this connection's file between searches.
        detail::NewestBound& newest_bound() { return *newest_bound_; }

      private:
        friend class MeetingStore;
        Lock(std::unique_lock<std::mutex> lock, storage::Database* db, bool search_tables,
             detail::NewestBound* newest_bound)
            : lock_(std::move(lock)),
              db_(db),
              search_tables_(search_tables),
              newest_bound_(newest_bound) {}
        std::unique_lock<std::mutex> lock_;
        storage::Database* db_;
        bool search_tables_;
        detail::NewestBound* newest_bound_;
    };
    // Once SQLite has reported the open file damaged, nothing more is read
    // from or written to it: lock() answers an error until the store's calls
    // have set it aside (they do so on their own).
    util::Result<Lock> lock();

    // What the last setting aside of a damaged file did, once (then nothing
    // until the next one).
    std::optional<RecoveryNotice> take_recovery_notice();

    // Called at each step of a delete (tests end the process there).
    void set_delete_step_hook(std::function<void(DeleteStep)> hook) {
        delete_step_hook_ = std::move(hook);
    }

  private:
    util::Status save_once(const std::string& scope, const MeetingRecord& record);
    util::Result<util::Json> get_once(const std::string& scope, std::string_view id);
    util::Result<util::Json> list_once(const std::string& scope);
    util::Status remove_once(const std::string& scope, std::string_view id);
    util::Result<util::Json> search_once(const std::string& scope, std::string_view query);
    // Runs `op`; when it failed because the file was found damaged, sets the
    // file aside, carries what it can, and runs `op` once more on the fresh
    // file.
    template <typename Op>
    auto recovering(Op&& op) -> decltype(op());
    // Sets the damaged file aside (when no other call has since `seen`).
    // True when a fresh file is open to run the call again on.
    bool recover(std::uint64_t seen);
    util::Result<util::Json> search_rows(const std::string& scope, std::string_view lowered);
    // The folders a killed delete left marked: removed when their row is
    // gone, renamed back when it is still there.
    void sweep_marked_folders(storage::Database& db);

    std::filesystem::path db_path_;
    std::filesystem::path data_dir_;
    std::shared_ptr<platform::Clock> clock_;
    util::Mutex mutex_;
    std::unique_ptr<storage::Database> db_ QM_GUARDED_BY(mutex_);
    bool search_tables_ QM_GUARDED_BY(mutex_) = false;  // the search index's tables exist
    // Belongs to the open connection: cleared whenever another one is opened.
    detail::NewestBound newest_bound_ QM_GUARDED_BY(mutex_);
    // The damaged file could not be set aside: it is not opened again.
    bool refused_ QM_GUARDED_BY(mutex_) = false;
    // Counts the files set aside, so a call knows whether another one did.
    std::uint64_t generation_ QM_GUARDED_BY(mutex_) = 0;
    std::optional<RecoveryNotice> notice_ QM_GUARDED_BY(mutex_);
    std::function<void(DeleteStep)> delete_step_hook_;
};

}  // namespace quillmorne::meeting::store
