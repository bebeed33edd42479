#include "meeting/store/meeting_store.h"

#include <dirent.h>
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "auth/auth_state.h"
#include "logging/log.h"
#include "meeting/store/search_index.h"
#include "platform/clock.h"
#include "storage/salvage.h"
#include "storage/sqlite.h"
#include "util/os.h"
#include "util/sha256.h"
#include "util/text.h"
#include "util/thread_annotations.h"

namespace quillmorne::meeting::store {
namespace {

using storage::Database;
using storage::Statement;
using util::Json;

constexpr std::string_view kSchema =
    "PRAGMA journal_mode = WAL;\n"
    "CREATE TABLE IF NOT EXISTS meetings (account TEXT NOT NULL, id TEXT NOT NULL, "
    "title TEXT NOT NULL, started_at INTEGER NOT NULL, duration_ms INTEGER NOT NULL, "
    "summary TEXT NOT NULL, data_json TEXT NOT NULL, updated_at INTEGER NOT NULL, "
    "PRIMARY KEY (account, id));\n"
    "CREATE INDEX IF NOT EXISTS meetings_by_start ON meetings (account, started_at DESC);";

constexpr std::string_view kUpsert =
    "INSERT INTO meetings (account, id, title, started_at, duration_ms, summary, data_json, "
    "updated_at, meta_json)\n"
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)\n"
    "ON CONFLICT (account, id) DO UPDATE SET title = excluded.title, started_at = "
    "excluded.started_at,\n"
    "duration_ms = excluded.duration_ms, summary = excluded.summary, data_json = "
    "excluded.data_json,\n"
    "updated_at = excluded.updated_at, meta_json = excluded.meta_json";

constexpr std::string_view kSelectData =
    "SELECT data_json FROM meetings WHERE account = ?1 AND id = ?2";

constexpr std::string_view kSelectList =
    "SELECT id, title, started_at, duration_ms, summary, meta_json, CASE WHEN meta_json IS NULL "
    "THEN data_json END\n"
    "FROM meetings WHERE account = ?1 ORDER BY started_at DESC LIMIT 500";

constexpr std::string_view kDelete = "DELETE FROM meetings WHERE account = ?1 AND id = ?2";

util::Error storage_error() { return util::make_error(kStorageError); }

// The first `count` characters of valid UTF-8 text.
std::string first_chars(const std::string& text, std::size_t count) {
    std::size_t i = 0;
    for (std::size_t n = 0; n < count && i < text.size(); ++n) (void)util::decode_utf8(text, i);
    return text.substr(0, i);
}

// Object members sorted by key at every depth, as the stored compact form
// has them (a row written elsewhere may not).
void sort_members(Json& value) {
    if (value.is_object()) {
        // Keys of the container are const: move the members out and back.
        auto& members = static_cast<Json::object_t::Container&>(value.get_ref<Json::object_t&>());
        std::vector<std::pair<std::string, Json>> items;
        items.reserve(members.size());
        for (auto& [key, child] : members) items.emplace_back(key, std::move(child));
        std::sort(items.begin(), items.end(),
                  [](const auto& a, const auto& b) { return a.first < b.first; });
        members.clear();
        for (auto& [key, child] : items) {
            sort_members(child);
            members.emplace_back(std::move(key), std::move(child));
        }
    } else if (value.is_array()) {
        for (auto& child : value) sort_members(child);
    }
}

const Json* member(const Json& object, std::string_view key) {
    if (!object.is_object()) return nullptr;
    auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

// Opens the file and brings its schema and search index up to date. A file
// SQLite finds damaged on the way is answered open, its damage noted (the
// caller sets it aside); `search_tables` says whether the index's tables
// exist.
util::Result<Database> open_connection(const std::filesystem::path& db_path, bool& search_tables) {
    search_tables = false;
    const auto folder = db_path.parent_path();
    if (!folder.empty())
        (void)util::open_private_dir(folder, util::DirCreate::WithParents);  // open reports it
    // Created private before SQLite sees it (SQLite would make it 0644); its
    // journal files take the same mode.
    if (db_path.native().find('\0') == std::string::npos) {
        util::UniqueFd file(
            ::open(db_path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600));
    }
    auto opened =
        Database::open(db_path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI |
                                    SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_NOFOLLOW);
    if (!opened) return storage_error();
    if (sqlite3_busy_timeout(opened->handle(), Database::kBusyTimeoutMs) != SQLITE_OK)
        return storage_error();
    // Room for the pages a search reads (the newest meetings' titles and
    // search index), so repeated searches are served from memory; the cache
    // grows only as pages are read.
    (void)opened->exec("PRAGMA cache_size = -16384");
    // No memory-mapped reads: a file cut short under a mapping ends the
    // process with SIGBUS, where a read answers an error.
    if (!opened->exec(kSchema) || !detail::migrate_meetings_meta_column(*opened)) {
        if (opened->damaged()) return opened;
        return storage_error();
    }
    // Without the index's tables (a file this process may not change) the
    // store still works: searches read every row and saves skip the index.
    search_tables = detail::open_search_index(*opened).ok();
    return opened;
}

// ---- recording folders ----

constexpr int kMaxRemoveDepth = 64;

// Removes everything inside the open folder `dir`, never following a link.
bool remove_contents(int dir, int depth) {
    if (depth > kMaxRemoveDepth) return false;
    const int listing = ::dup(dir);
    if (listing < 0) return false;
    DIR* stream = ::fdopendir(listing);
    if (stream == nullptr) {
        ::close(listing);
        return false;
    }
    bool ok = true;
    while (const dirent* entry = ::readdir(stream)) {
        const std::string_view name = entry->d_name;
        if (name == "." || name == "..") continue;
        struct stat info {};
        if (::fstatat(dir, entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0) {
            ok = false;
            continue;
        }
        if (S_ISDIR(info.st_mode)) {
            util::UniqueFd child(
                ::openat(dir, entry->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (!child || !remove_contents(child.get(), depth + 1) ||
                ::unlinkat(dir, entry->d_name, AT_REMOVEDIR) != 0)
                ok = false;
        } else if (::unlinkat(dir, entry->d_name, 0) != 0) {
            ok = false;
        }
    }
    ::closedir(stream);
    return ok;
}

// Opens a folder below `parent` without following a link at its place.
util::UniqueFd open_folder_at(int parent, const char* name) {
    return util::UniqueFd(::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

// data_dir/meeting-recordings, without following a link on the way.
util::UniqueFd open_recordings(const std::filesystem::path& data_dir) {
    util::UniqueFd data(::open(data_dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!data) return {};
    return open_folder_at(data.get(), kRecordingsFolder);
}

bool entry_exists(int folder, const std::string& name) {
    struct stat info {};
    return ::fstatat(folder, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0;
}

// Removes the entry `name` of `folder`: a folder with everything in it, or a
// link or file itself. A missing entry is no failure.
bool remove_entry_at(int folder, const std::string& name) {
    struct stat info {};
    if (::fstatat(folder, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT;
    if (!S_ISDIR(info.st_mode)) return ::unlinkat(folder, name.c_str(), 0) == 0;
    auto inner = open_folder_at(folder, name.c_str());
    if (!inner || !remove_contents(inner.get(), 0)) return false;
    return ::unlinkat(folder, name.c_str(), AT_REMOVEDIR) == 0;
}

std::string deleting_name(std::string_view id) {
    std::string name = ".";
    name.append(id);
    name += kDeletingSuffix;
    return name;
}

// The id of a marked folder's name, or nothing for any other name.
std::optional<std::string> marked_id(std::string_view name) {
    const std::string_view suffix = kDeletingSuffix;
    if (name.size() <= suffix.size() + 1 || name[0] != '.' ||
        name.substr(name.size() - suffix.size()) != suffix)
        return std::nullopt;
    const auto id = name.substr(1, name.size() - suffix.size() - 1);
    if (!valid_meeting_id(id)) return std::nullopt;
    return std::string(id);
}

// Entries of an open folder (without "." and ".."); nothing when unreadable.
std::optional<std::vector<std::string>> folder_entries(int folder) {
    const int listing = ::dup(folder);
    if (listing < 0) return std::nullopt;
    DIR* stream = ::fdopendir(listing);
    if (stream == nullptr) {
        ::close(listing);
        return std::nullopt;
    }
    std::vector<std::string> names;
    while (const dirent* entry = ::readdir(stream)) {
        const std::string_view name = entry->d_name;
        if (name != "." && name != "..") names.emplace_back(name);
    }
    ::closedir(stream);
    return names;
}

// The account's folder of recordings, when there is one.
util::UniqueFd open_account_folder(const std::filesystem::path& data_dir,
                                   const std::string& scope) {
    auto recordings = open_recordings(data_dir);
    if (!recordings) return {};
    return open_folder_at(recordings.get(), scope.c_str());
}

// The recording of a meeting being deleted takes its hidden name, so that a
// kill after its row went leaves nothing readable under the id.
enum class Mark { Absent, Marked, Failed };
Mark mark_recording(int account, const std::string& id) {
    if (!entry_exists(account, id)) return errno == ENOENT ? Mark::Absent : Mark::Failed;
    const std::string marked = deleting_name(id);
    // What an earlier delete of the same id left marked goes first.
    if (!remove_entry_at(account, marked)) return Mark::Failed;
    if (::renameat(account, id.c_str(), account, marked.c_str()) != 0) return Mark::Failed;
    return Mark::Marked;
}

// Puts a marked folder back under its id (the row stayed); an entry that
// took the id meanwhile wins, and the marked one goes.
void unmark_recording(int account, const std::string& id) {
    const std::string marked = deleting_name(id);
    if (entry_exists(account, id) || ::renameat(account, marked.c_str(), account, id.c_str()) != 0)
        (void)remove_entry_at(account, marked);
}

}  // namespace

namespace detail {

util::Status migrate_meetings_meta_column(Database& db) {
    auto columns = db.prepare("PRAGMA table_info(meetings)");
    if (!columns) return util::make_error(columns.error());
    bool has_meta = false;
    for (;;) {
        auto row = columns->step();
        if (!row) return util::make_error(row.error());
        if (!*row) break;
        // Column names compare without ASCII case in SQLite.
        if (util::ascii_lower(columns->column_text(1).value_or("")) == "meta_json") has_meta = true;
    }
    if (has_meta) return {};
    return db.exec("ALTER TABLE meetings ADD COLUMN meta_json TEXT");
}

}  // namespace detail

bool valid_meeting_id(std::string_view id) { return util::valid_name(id); }

std::string scope_key_for_subject(std::string_view subject) {
    return util::sha256_hex(util::trim_unicode_whitespace(subject)).substr(0, 32);
}

util::Result<std::string> account_scope_key(const auth::AuthState& auth) {
    // subject() copies under the AuthState lock and releases it before we go on.
    auto subject = auth.subject();
    if (!subject) return util::make_error(kSignInRequired);
    return scope_key_for_subject(*subject);
}

// ---- digest ----

MeetingMeta meeting_meta_from_data(const Json& data) {
    MeetingMeta meta;
    if (!data.is_object()) return meta;
    if (const Json* names = member(data, "participants"); names && names->is_array()) {
        for (const auto& name : *names)
            if (name.is_string()) meta.participants.push_back(name.get<std::string>());
    }
    if (const Json* lines = member(data, "lines"); lines && lines->is_array()) {
        for (const auto& line : *lines) {
            const Json* name = member(line, "name");
            if (name == nullptr || !name->is_string()) continue;
            const auto& text = name->get_ref<const std::string&>();
            if (std::find(meta.participants.begin(), meta.participants.end(), text) ==
                meta.participants.end())
                meta.participants.push_back(text);
        }
    }
    if (meta.participants.size() > kMaxParticipants) meta.participants.resize(kMaxParticipants);
    if (const Json* call = member(data, "call")) {
        if (const Json* app = member(*call, "app"); app && app->is_string())
            meta.app = app->get<std::string>();
    }
    if (const Json* report = member(data, "report")) {
        if (const Json* tasks = member(*report, "tasks"); tasks && tasks->is_array())
            meta.tasks = tasks->size();
    }
    if (const Json* recording = member(data, "recording")) meta.recording = recording->is_object();
    if (const Json* project = member(data, "projectId");
        project && project->is_string() && !project->get_ref<const std::string&>().empty())
        meta.project = project->get<std::string>();
    return meta;
}

MeetingMeta meeting_meta_from_stored(const Json& stored) {
    MeetingMeta meta;
    if (!stored.is_object()) return meta;
    if (const Json* names = member(stored, "participants"); names && names->is_array()) {
        for (const auto& name : *names)
            if (name.is_string()) meta.participants.push_back(name.get<std::string>());
    }
    if (const Json* app = member(stored, "app"); app && app->is_string())
        meta.app = app->get<std::string>();
    if (const Json* tasks = member(stored, "tasks"))
        meta.tasks = util::as_uint64(*tasks).value_or(0);
    if (const Json* recording = member(stored, "recording"); recording && recording->is_boolean())
        meta.recording = recording->get<bool>();
    if (const Json* project = member(stored, "project"); project && project->is_string())
        meta.project = project->get<std::string>();
    return meta;
}

Json meeting_meta_json(const MeetingMeta& meta) {
    Json out = Json::object();
    out["participants"] = meta.participants;
    out["app"] = meta.app ? Json(*meta.app) : Json(nullptr);
    out["tasks"] = meta.tasks;
    out["recording"] = meta.recording;
    out["project"] = meta.project ? Json(*meta.project) : Json(nullptr);
    return out;
}

std::string serialize_meeting_meta(const MeetingMeta& meta) {
    return util::dump_compact(meeting_meta_json(meta));
}

// ---- the store ----

MeetingStore::MeetingStore(std::filesystem::path db_path, std::filesystem::path data_dir,
                           std::shared_ptr<platform::Clock> clock)
    : db_path_(std::move(db_path)), data_dir_(std::move(data_dir)), clock_(std::move(clock)) {}

MeetingStore::MeetingStore(std::filesystem::path db_path, std::shared_ptr<platform::Clock> clock)
    : MeetingStore(db_path, db_path.parent_path(), std::move(clock)) {}

MeetingStore::~MeetingStore() = default;

std::optional<std::filesystem::path> MeetingStore::recording_dir(std::string_view scope,
                                                                 std::string_view id) const {
    if (!valid_meeting_id(scope) || !valid_meeting_id(id)) return std::nullopt;
    return data_dir_ / kRecordingsFolder / std::string(scope) / std::string(id);
}

util::Result<MeetingStore::Lock> MeetingStore::lock() {
    util::UniqueLock guard(mutex_);
    // A damaged file is neither read nor written again in this run.
    if (refused_) return util::make_error(kDamagedError);
    if (db_) {
        if (db_->damaged()) return storage_error();
        return Lock(guard.hand_over(), db_.get(), search_tables_, &newest_bound_);
    }
    bool tables = false;
    auto opened = open_connection(db_path_, tables);
    if (!opened) return storage_error();  // nothing kept: the next call opens again
    // Kept even when damaged: the calls set it aside without opening it again.
    db_ = std::make_unique<Database>(std::move(*opened));
    search_tables_ = tables;
    newest_bound_ = {};
    if (db_->damaged()) return storage_error();
    sweep_marked_folders(*db_);
    return Lock(guard.hand_over(), db_.get(), search_tables_, &newest_bound_);
}

util::Json RecoveryNotice::json() const {
    util::Json out = util::Json::object();
    out["code"] = kRecoveredCode;
    out["carried"] = carried;
    out["kept"] = kept.filename().string();
    return out;
}

std::optional<RecoveryNotice> MeetingStore::take_recovery_notice() {
    util::MutexLock guard(mutex_);
    return std::exchange(notice_, std::nullopt);
}

bool MeetingStore::recover(std::uint64_t seen) {
    // Written after the lock is released.
    std::vector<std::string> lines;
    const bool recovered = [&] {
        util::MutexLock guard(mutex_);
        if (generation_ != seen) return true;  // another call set the file aside meanwhile
        if (refused_ || !db_ || !db_->damaged()) return false;
        const std::int64_t now = clock_ ? clock_->unix_ms() : 0;
        Database damaged = std::move(*db_);
        db_.reset();
        auto kept = storage::set_aside_damaged(std::move(damaged), db_path_, now);
        if (!kept) {
            refused_ = true;
            lines.push_back("[STORE] meetings.db is damaged and could not be set aside (" +
                            kept.error() + "); it is neither read nor written in this run");
            return false;
        }
        ++generation_;
        bool tables = false;
        auto fresh = open_connection(db_path_, tables);
        if (!fresh || fresh->damaged()) {
            lines.push_back("[STORE] meetings.db was damaged and kept as " +
                            kept->filename().string() + "; a new file could not be made");
            return false;
        }
        storage::CarriedRows carried;
        if (auto copy = storage::SalvageCopy::open(*kept); !copy) {
            lines.push_back("[STORE] the damaged meetings.db could not be read: " + copy.error());
        } else if (auto moved = storage::carry_readable_rows(
                       (*copy)->db(), *fresh, "meetings",
                       {"account", "id", "title", "started_at", "duration_ms", "summary",
                        "data_json", "updated_at", "meta_json"});
                   !moved) {
            lines.push_back(
                "[STORE] the meetings of the damaged meetings.db could not be carried "
                "over: " +
                moved.error());
        } else {
            carried = *moved;
        }
        // The carried rows were queued by the index's triggers.
        if (tables) (void)detail::index_queued(*fresh);
        db_ = std::make_unique<Database>(std::move(*fresh));
        search_tables_ = tables;
        newest_bound_ = {};
        notice_ = RecoveryNotice{carried.carried, carried.unreadable, *kept};
        lines.push_back("[STORE] meetings.db was damaged: set aside as " +
                        kept->filename().string() + "; " + std::to_string(carried.carried) +
                        " meetings carried over into a new meetings.db, " +
                        std::to_string(carried.unreadable) +
                        " unreadable stretches of rows left in the kept file");
        return true;
    }();
    for (const auto& line : lines)
        logging::log(logging::Level::Warn, "quillmorne::meeting::store", line);
    return recovered;
}

template <typename Op>
auto MeetingStore::recovering(Op&& op) -> decltype(op()) {
    std::uint64_t seen = 0;
    {
        util::MutexLock guard(mutex_);
        seen = generation_;
    }
    auto first = op();
    if (first.ok() || !recover(seen)) return first;
    return op();
}

util::Status MeetingStore::save(const std::string& scope, const MeetingRecord& record) {
    return recovering([&] { return save_once(scope, record); });
}

util::Result<Json> MeetingStore::get(const std::string& scope, std::string_view id) {
    return recovering([&] { return get_once(scope, id); });
}

util::Result<Json> MeetingStore::list(const std::string& scope) {
    return recovering([&] { return list_once(scope); });
}

util::Status MeetingStore::remove(const std::string& scope, std::string_view id) {
    return recovering([&] { return remove_once(scope, id); });
}

util::Result<Json> MeetingStore::search(const std::string& scope, std::string_view query) {
    return recovering([&] { return search_once(scope, query); });
}

util::Status MeetingStore::save_once(const std::string& scope, const MeetingRecord& record) {
    if (!valid_meeting_id(record.id) || !clock_) return storage_error();
    std::string data_text;
    try {
        data_text = util::dump_sorted(record.data);
    } catch (const std::exception&) {
        return storage_error();
    }
    if (data_text.size() > kMaxDataBytes) return storage_error();
    const std::string title = first_chars(record.title, kTitleChars);
    const std::string summary = first_chars(record.summary, kSummaryChars);
    const std::string meta_text = serialize_meeting_meta(meeting_meta_from_data(record.data));
    const detail::SearchIndex index = detail::build_search_index(title, data_text);

    auto locked = lock();
    if (!locked) return util::make_error(locked.error());
    const std::int64_t updated_at = clock_->unix_ms();
    // The row and its index change together.
    auto txn = storage::Transaction::begin(locked->db());
    if (!txn) return storage_error();
    auto stmt = locked->db().prepare(kUpsert);
    if (!stmt) return storage_error();
    const bool bound =
        stmt->bind(1, scope) && stmt->bind(2, record.id) && stmt->bind(3, title) &&
        stmt->bind(4, record.started_at) &&
        stmt->bind(5, record.duration_ms < 0 ? std::int64_t{0} : record.duration_ms) &&
        stmt->bind(6, summary) && stmt->bind(7, data_text) && stmt->bind(8, updated_at) &&
        stmt->bind(9, meta_text);
    if (!bound || !stmt->run()) return storage_error();
    // A key whose index could not be written stays queued; the next search
    // indexes it first.
    if (locked->search_tables())
        (void)detail::write_search_index(locked->db(), scope, record.id, index);
    // Nothing more goes into a file SQLite found damaged.
    if (locked->db().damaged() || !txn->commit()) return storage_error();
    return {};
}

util::Result<Json> MeetingStore::get_once(const std::string& scope, std::string_view id) {
    if (!valid_meeting_id(id)) return Json(nullptr);
    std::optional<std::string> text;
    {
        auto locked = lock();
        if (!locked) return util::make_error(locked.error());
        auto stmt = locked->db().prepare(kSelectData);
        if (!stmt || !stmt->bind(1, scope) || !stmt->bind(2, id)) return storage_error();
        auto row = stmt->step();
        if (!row) return storage_error();
        if (!*row) return Json(nullptr);
        if (stmt->column_type(0) != Statement::ColumnType::Text) return storage_error();
        text = stmt->column_text(0);
        if (!text) return storage_error();
    }
    auto parsed = util::parse_strict(*text);
    if (!parsed) return Json(nullptr);
    sort_members(*parsed);
    return std::move(*parsed);
}

util::Result<Json> MeetingStore::list_once(const std::string& scope) {
    auto locked = lock();
    if (!locked) return util::make_error(locked.error());
    auto stmt = locked->db().prepare(kSelectList);
    if (!stmt || !stmt->bind(1, scope)) return storage_error();
    using Type = Statement::ColumnType;
    Json entries = Json::array();
    for (;;) {
        auto row = stmt->step();
        if (!row) return storage_error();
        if (!*row) break;
        auto id = stmt->column_text(0);
        auto title = stmt->column_text(1);
        auto summary = stmt->column_text(4);
        if (!id || !title || !summary || stmt->column_type(2) != Type::Integer ||
            stmt->column_type(3) != Type::Integer)
            return storage_error();
        MeetingMeta meta;
        const Type meta_type = stmt->column_type(5);
        if (meta_type == Type::Text) {
            if (auto stored = util::parse_strict(*stmt->column_text(5)))
                meta = meeting_meta_from_stored(*stored);
        } else if (meta_type == Type::Null) {
            if (stmt->column_type(6) != Type::Text) return storage_error();
            if (auto data = util::parse_strict(*stmt->column_text(6)))
                meta = meeting_meta_from_data(*data);
        } else {
            return storage_error();
        }
        Json entry = Json::object();
        entry["id"] = std::move(*id);
        entry["title"] = std::move(*title);
        entry["startedAt"] = stmt->column_int64(2);
        entry["durationMs"] = stmt->column_int64(3);
        entry["summary"] = std::move(*summary);
        entry["meta"] = meeting_meta_json(meta);
        entries.push_back(std::move(entry));
    }
    return entries;
}

util::Status MeetingStore::remove_once(const std::string& scope, std::string_view id_view) {
    if (!valid_meeting_id(id_view) || !valid_meeting_id(scope)) return {};
    const std::string id(id_view);
    auto step = [this](DeleteStep at) {
        if (delete_step_hook_) delete_step_hook_(at);
    };
    util::UniqueFd account;
    Mark mark = Mark::Absent;
    {
        auto locked = lock();
        if (!locked) return util::make_error(locked.error());
        account = open_account_folder(data_dir_, scope);
        // Marked before the row goes: a kill from here on leaves nothing
        // readable under the id, and the next open finishes or undoes it.
        if (account) mark = mark_recording(account.get(), id);
        step(DeleteStep::FolderMarked);
        auto txn = storage::Transaction::begin(locked->db());
        bool deleted = txn.ok();
        if (deleted) {
            auto stmt = locked->db().prepare(kDelete);
            deleted = stmt && stmt->bind(1, scope) && stmt->bind(2, id) && stmt->run();
        }
        if (deleted && locked->search_tables())
            (void)detail::drop_search_index(locked->db(), scope, id);
        if (deleted) deleted = !locked->db().damaged() && txn->commit().ok();
        if (!deleted) {
            // The row stays, and so does its recording.
            if (mark == Mark::Marked) unmark_recording(account.get(), id);
            return storage_error();
        }
        step(DeleteStep::RowDeleted);
    }
    // Outside the store's lock: a long recording takes a while to remove.
    if (account) {
        if (mark == Mark::Marked)
            (void)remove_entry_at(account.get(), deleting_name(id));
        else if (mark == Mark::Failed)
            (void)remove_entry_at(account.get(), id);
    }
    return {};
}

util::Result<std::vector<std::string>> MeetingStore::ids(const std::string& scope) {
    auto locked = lock();
    if (!locked) return storage_error();
    auto stmt = locked->db().prepare("SELECT id FROM meetings WHERE account = ?1");
    if (!stmt || !stmt->bind(1, scope)) return storage_error();
    std::vector<std::string> out;
    for (;;) {
        auto row = stmt->step();
        if (!row) return storage_error();
        if (!*row) break;
        auto id = stmt->column_text(0);
        if (!id) return storage_error();
        out.push_back(std::move(*id));
    }
    return out;
}

util::Result<bool> MeetingStore::has_row(const std::string& scope, std::string_view id) {
    auto locked = lock();
    if (!locked) return storage_error();
    auto stmt = locked->db().prepare("SELECT 1 FROM meetings WHERE account = ?1 AND id = ?2");
    if (!stmt || !stmt->bind(1, scope) || !stmt->bind(2, id)) return storage_error();
    auto row = stmt->step();
    if (!row) return storage_error();
    return *row;
}

util::Result<bool> MeetingStore::remove_unsaved_recording(const std::string& scope,
                                                          std::string_view id_view) {
    if (!valid_meeting_id(id_view) || !util::valid_name(scope)) return storage_error();
    const std::string id(id_view);
    util::UniqueFd account;
    {
        auto locked = lock();
        if (!locked) return storage_error();
        auto stmt = locked->db().prepare("SELECT 1 FROM meetings WHERE account = ?1 AND id = ?2");
        if (!stmt || !stmt->bind(1, scope) || !stmt->bind(2, id)) return storage_error();
        auto row = stmt->step();
        if (!row) return storage_error();
        if (*row) return false;
        account = open_account_folder(data_dir_, scope);
        if (!account) return true;
        // Marked under the lock: a save of this id that comes after finds no
        // recording under its name, never half of one.
        if (mark_recording(account.get(), id) == Mark::Failed) return storage_error();
    }
    if (!remove_entry_at(account.get(), deleting_name(id))) return storage_error();
    return true;
}

void MeetingStore::sweep_marked_folders(Database& db) {
    auto recordings = open_recordings(data_dir_);
    if (!recordings) return;
    auto scopes = folder_entries(recordings.get());
    if (!scopes) return;
    auto row = db.prepare("SELECT 1 FROM meetings WHERE account = ?1 AND id = ?2");
    if (!row) return;
    for (const auto& scope : *scopes) {
        if (!valid_meeting_id(scope)) continue;
        auto account = open_folder_at(recordings.get(), scope.c_str());
        if (!account) continue;  // links and files are not ours to walk into
        auto entries = folder_entries(account.get());
        if (!entries) continue;
        // Only marked folders: a recording whose row is not saved yet keeps
        // its plain name and is never touched here.
        for (const auto& name : *entries) {
            const auto id = marked_id(name);
            if (!id) continue;
            row->reset();
            if (!row->bind(1, scope) || !row->bind(2, *id)) continue;
            auto found = row->step();
            if (!found) continue;  // unknown: leave it for a later start
            if (*found)
                unmark_recording(account.get(), *id);  // the delete never took the row
            else
                (void)remove_entry_at(account.get(), name);
        }
    }
    row->reset();
}

}  // namespace quillmorne::meeting::store
