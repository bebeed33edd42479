// The meeting store's search index: its tables, the queue of keys to index,
// and the candidates of a query.

#include "meeting/store/search_index.h"

#include <algorithm>
#include <limits>
#include <vector>

#include "storage/sqlite.h"
#include "util/text.h"

namespace quillmorne::meeting::store::detail {
namespace {

using storage::Database;
using storage::Statement;

// The n-gram side tables of earlier versions: replaced by the text index.
constexpr std::string_view kDropOlderIndex =
    "DROP TRIGGER IF EXISTS meetings_search_on_insert;\n"
    "DROP TRIGGER IF EXISTS meetings_search_on_update;\n"
    "DROP TRIGGER IF EXISTS meetings_search_on_delete;\n"
    "DROP TABLE IF EXISTS meeting_search_filters;\n"
    "DROP TABLE IF EXISTS meeting_search_places;";

constexpr std::string_view kHasIndex =
    "SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'meeting_search_docs'";

// The triggers test for a queued key instead of relying on OR IGNORE: the
// conflict policy of the statement that fires them (an upsert's, say) would
// override theirs.
constexpr std::string_view kSearchTables =
    "CREATE TABLE IF NOT EXISTS meeting_search_docs (doc INTEGER PRIMARY KEY AUTOINCREMENT, "
    "account TEXT NOT NULL, id TEXT NOT NULL, state INTEGER NOT NULL, title TEXT NOT NULL, "
    "places BLOB, UNIQUE (account, id));\n"
    "CREATE INDEX IF NOT EXISTS meeting_search_docs_unindexed ON meeting_search_docs (account) "
    "WHERE state <> 1;\n"
    "CREATE VIRTUAL TABLE IF NOT EXISTS meeting_search_text USING fts5(body, "
    "tokenize = 'trigram case_sensitive 1', detail = none, content = '', columnsize = 0);\n"
    "CREATE TABLE IF NOT EXISTS meeting_search_pending (account TEXT NOT NULL, id TEXT NOT NULL, "
    "PRIMARY KEY (account, id)) WITHOUT ROWID;\n"
    "CREATE TRIGGER IF NOT EXISTS meetings_text_on_insert AFTER INSERT ON meetings BEGIN\n"
    "INSERT INTO meeting_search_pending (account, id) SELECT NEW.account, NEW.id WHERE NOT EXISTS "
    "(SELECT 1 FROM meeting_search_pending WHERE account = NEW.account AND id = NEW.id);\n"
    "END;\n"
    "CREATE TRIGGER IF NOT EXISTS meetings_text_on_update AFTER UPDATE OF account, id, title, "
    "data_json ON meetings BEGIN\n"
    "INSERT INTO meeting_search_pending (account, id) SELECT OLD.account, OLD.id WHERE NOT EXISTS "
    "(SELECT 1 FROM meeting_search_pending WHERE account = OLD.account AND id = OLD.id);\n"
    "INSERT INTO meeting_search_pending (account, id) SELECT NEW.account, NEW.id WHERE NOT EXISTS "
    "(SELECT 1 FROM meeting_search_pending WHERE account = NEW.account AND id = NEW.id);\n"
    "END;\n"
    "CREATE TRIGGER IF NOT EXISTS meetings_text_on_delete AFTER DELETE ON meetings BEGIN\n"
    "INSERT INTO meeting_search_pending (account, id) SELECT OLD.account, OLD.id WHERE NOT EXISTS "
    "(SELECT 1 FROM meeting_search_pending WHERE account = OLD.account AND id = OLD.id);\n"
    "END;";

// The one row of meeting_search_order holds:
// - the count of changes to which index rows are a scope's newest, kept by
//   triggers for every writer of the file: a meeting added (a replacing insert
//   removes the old row without firing a delete trigger), removed, or moved
//   to another key or start, and an index row written. It starts at a random
//   count, so a row made again (after someone removed it) does not repeat the
//   counts an open connection has seen.
// - the number the last index row took: numbers go down from -1 (below
//   those of older versions, which counted up from 1), so the text index
//   keeps the rows written last first and a search reads it only up to the
//   newest meetings' highest number. Never used twice while the row lives.
constexpr std::string_view kOrderTables =
    "CREATE TABLE IF NOT EXISTS meeting_search_order (one INTEGER PRIMARY KEY CHECK (one = 1), "
    "changes INTEGER NOT NULL, last_doc INTEGER NOT NULL);\n"
    "INSERT OR IGNORE INTO meeting_search_order (one, changes, last_doc) VALUES (1, random() & "
    "0xFFFFFFFFFFFF, min(0, coalesce((SELECT min(doc) FROM meeting_search_docs), 0)));\n"
    "CREATE TRIGGER IF NOT EXISTS meetings_order_on_insert AFTER INSERT ON meetings BEGIN\n"
    "UPDATE meeting_search_order SET changes = changes + 1;\n"
    "END;\n"
    "CREATE TRIGGER IF NOT EXISTS meetings_order_on_update AFTER UPDATE OF account, id, "
    "started_at ON meetings WHEN OLD.account IS NOT NEW.account OR OLD.id IS NOT NEW.id OR "
    "OLD.started_at IS NOT NEW.started_at BEGIN\n"
    "UPDATE meeting_search_order SET changes = changes + 1;\n"
    "END;\n"
    "CREATE TRIGGER IF NOT EXISTS meetings_order_on_delete AFTER DELETE ON meetings BEGIN\n"
    "UPDATE meeting_search_order SET changes = changes + 1;\n"
    "END;\n"
    "CREATE TRIGGER IF NOT EXISTS meeting_search_docs_order_on_insert AFTER INSERT ON "
    "meeting_search_docs BEGIN\n"
    "UPDATE meeting_search_order SET changes = changes + 1;\n"
    "END;";
// The number of the next index row (below every number in use, should the
// count row have been made again); no row when the count row is gone (the
// index row is then numbered as older versions number them).
constexpr std::string_view kNextDoc =
    "UPDATE meeting_search_order SET last_doc = min(last_doc, coalesce((SELECT min(doc) FROM "
    "meeting_search_docs), 0)) - 1 WHERE one = 1 RETURNING last_doc";
// The count; whether keys wait to be indexed (their index rows may be
// missing or stale); and the highest index row number among the scope's rows
// that start no earlier than the 500th newest (NULL when none has one): every
// row that starts with the 500th takes part, whichever of them a reading in
// start order puts first. One statement: one state of the file.
constexpr std::string_view kNewestBound =
    "SELECT changes, EXISTS (SELECT 1 FROM meeting_search_pending), (SELECT max(d.doc) FROM "
    "meetings AS m JOIN meeting_search_docs AS d ON d.account = m.account AND d.id = m.id WHERE "
    "m.account = ?1 AND m.started_at >= coalesce((SELECT started_at FROM meetings WHERE account = "
    "?1 ORDER BY started_at DESC LIMIT 1 OFFSET 499), -9223372036854775807 - 1)) FROM "
    "meeting_search_order WHERE one = 1";

constexpr std::string_view kMergeText =
    "INSERT INTO meeting_search_text (meeting_search_text) VALUES ('optimize')";
constexpr std::string_view kQueueEveryRow =
    "INSERT OR IGNORE INTO meeting_search_pending (account, id) SELECT account, id FROM meetings";
constexpr std::string_view kQueueKey =
    "INSERT OR IGNORE INTO meeting_search_pending (account, id) VALUES (?1, ?2)";
constexpr std::string_view kUnqueueKey =
    "DELETE FROM meeting_search_pending WHERE account = ?1 AND id = ?2";
constexpr std::string_view kQueuedKeys = "SELECT account, id FROM meeting_search_pending LIMIT 16";

constexpr std::string_view kReadDoc =
    "SELECT doc, state, title, places FROM meeting_search_docs WHERE account = ?1 AND id = ?2";
constexpr std::string_view kDropDoc = "DELETE FROM meeting_search_docs WHERE doc = ?1";
constexpr std::string_view kDropText =
    "INSERT INTO meeting_search_text (meeting_search_text, rowid, body) VALUES ('delete', ?1, ?2)";
constexpr std::string_view kWriteDoc =
    "INSERT INTO meeting_search_docs (doc, account, id, state, title, places) "
    "VALUES (?6, ?1, ?2, ?3, ?4, ?5) RETURNING doc";
constexpr std::string_view kWriteText =
    "INSERT INTO meeting_search_text (rowid, body) VALUES (?1, ?2)";
constexpr std::string_view kReadRow =
    "SELECT title, data_json FROM meetings WHERE account = ?1 AND id = ?2";

// The numbers of the indexed rows whose text holds every trigram of the
// query, in ascending order; the scope's rows that are always read (data read
// as text, data that is not JSON, a state this version does not know); and a
// row of NULLs when keys wait to be indexed (one statement, one read). No row
// is joined here: a common word is in nearly every meeting stored, and the
// search reads only the newest 500. The text index is read up to ?4 (the
// highest number among the scope's newest rows, when known) and no further;
// the count of order changes comes last, as (NULL, count), to tell whether
// that bound still holds.
constexpr std::string_view kCandidates =
    "SELECT rowid, 1 FROM meeting_search_text WHERE meeting_search_text MATCH ?2 AND rowid <= ?4\n"
    "UNION ALL SELECT doc, state FROM meeting_search_docs WHERE account = ?1 AND state <> 1\n"
    "UNION ALL SELECT NULL, NULL WHERE EXISTS (SELECT 1 FROM meeting_search_pending)\n"
    "UNION ALL SELECT NULL, changes FROM meeting_search_order WHERE one = 1";
// The same, when one trigram of the query (?3) is looked up first: FTS5
// looks up every term of an AND before it can find that one has no row, so a
// query that matches nothing costs one look-up instead of all of them.
constexpr std::string_view kProbedCandidates =
    "SELECT t.rowid, 1 FROM (SELECT 1 FROM meeting_search_text WHERE meeting_search_text MATCH ?3 "
    "AND rowid <= ?4 LIMIT 1) AS probe CROSS JOIN meeting_search_text AS t WHERE "
    "t.meeting_search_text MATCH ?2 AND t.rowid <= ?4\n"
    "UNION ALL SELECT doc, state FROM meeting_search_docs WHERE account = ?1 AND state <> 1\n"
    "UNION ALL SELECT NULL, NULL WHERE EXISTS (SELECT 1 FROM meeting_search_pending)\n"
    "UNION ALL SELECT NULL, changes FROM meeting_search_order WHERE one = 1";

constexpr std::int64_t kNoBound = std::numeric_limits<std::int64_t>::max();

// At most this many trigrams of a query are asked for: any of them narrow
// the candidates, and a long query stays a short index query.
constexpr std::size_t kMaxTrigrams = 8;

util::Error failed() { return util::make_error(kStorageError); }

// A kept statement is reset when its use ends, so it holds no read open.
struct ResetAfterUse {
    Statement* stmt;
    ~ResetAfterUse() {
        if (stmt != nullptr) stmt->reset();
    }
};

util::Status run_keyed(Database& db, std::string_view sql, std::string_view scope,
                       std::string_view id) {
    auto stmt = db.prepare(sql);
    if (!stmt || !stmt->bind(1, scope) || !stmt->bind(2, id) || !stmt->run()) return failed();
    return {};
}

// Removes the key's docs row and what the text index holds of it.
util::Status drop_entries(Database& db, std::string_view scope, std::string_view id) {
    std::optional<std::int64_t> doc;
    std::optional<std::string> text;
    {
        auto read = db.prepare(kReadDoc);
        if (!read || !read->bind(1, scope) || !read->bind(2, id)) return failed();
        auto row = read->step();
        if (!row) return failed();
        if (!*row) return {};
        doc = read->column_int64(0);
        const auto title = read->column_text_view(2);
        const auto places = read->column_blob_view(3);
        if (read->column_int64(1) == static_cast<std::int64_t>(IndexKind::Indexed) && title &&
            places)
            text = index_text(*title, *places);
    }
    // Without its text (damaged places) the index keeps what it held of the
    // number: it points at no docs row any more, and numbers are not reused.
    if (text) {
        auto drop = db.prepare(kDropText);
        if (!drop || !drop->bind(1, *doc) || !drop->bind(2, *text) || !drop->run()) return failed();
    }
    auto drop = db.prepare(kDropDoc);
    if (!drop || !drop->bind(1, *doc) || !drop->run()) return failed();
    return {};
}

// Indexes one queued key from its row (or drops its index when the row is
// gone).
util::Status index_from_row(Database& db, const std::string& scope, const std::string& id) {
    std::optional<SearchIndex> index;
    {
        auto read = db.prepare(kReadRow);
        if (!read || !read->bind(1, scope) || !read->bind(2, id)) return failed();
        auto row = read->step();
        if (!row) return failed();
        if (*row) {
            const auto title = read->column_text_view(0).value_or("");
            const auto data = read->column_text_view(1);
            index = data ? build_search_index(title, *data)
                         : SearchIndex{IndexKind::NotJson, std::string(title), {}, {}};
        }
    }
    if (index) return write_search_index(db, scope, id, *index);
    return drop_search_index(db, scope, id);
}

}  // namespace

SearchIndex build_search_index(std::string_view title, std::string_view data_text) {
    SearchIndex index;
    index.title = std::string(title);
    auto places = read_places(data_text);
    if (!places) return index;
    if (!only_store_escapes(data_text)) {
        index.kind = IndexKind::ReadText;
        return index;
    }
    index.kind = IndexKind::Indexed;
    index.places = encode_places(*places);
    index.text = index_text(title, index.places).value_or("");
    return index;
}

std::optional<std::string> index_text(std::string_view title, std::string_view encoded) {
    std::string text;
    auto add = [&text](std::string_view part) {
        if (!text.empty()) text += '\n';
        const std::size_t from = text.size();
        text += search_lower(part);
        for (std::size_t i = from; i < text.size(); ++i)
            if (static_cast<unsigned char>(text[i]) < 0x20) text[i] = '\n';
    };
    add(title);
    PlaceDecoder places(encoded);
    Place place;
    for (;;) {
        const int got = places.next(place);
        if (got < 0) return std::nullopt;
        if (got == 0) break;
        // A line takes part only through its text; its speaker's name alone
        // never makes a hit.
        add(place.text);
    }
    return text;
}

namespace {

// The trigrams of a query that the index is asked for: they cover every
// character once (the last one ends with the query), as narrow a filter as
// all of them at a third of the terms; sorted, at most kMaxTrigrams spread
// over the query.
std::vector<std::string_view> query_trigrams(std::string_view q) {
    std::vector<std::size_t> starts;  // byte offset of each character
    for (std::size_t i = 0; i < q.size();) {
        starts.push_back(i);
        (void)util::decode_utf8(q, i);
    }
    const std::size_t chars = starts.size();
    if (chars < 3) return {};
    starts.push_back(q.size());
    std::vector<std::size_t> at;
    for (std::size_t k = 0; k + 3 <= chars; k += 3) at.push_back(k);
    if (at.back() != chars - 3) at.push_back(chars - 3);
    std::vector<std::string_view> grams;
    for (const std::size_t k : at) grams.push_back(q.substr(starts[k], starts[k + 3] - starts[k]));
    std::sort(grams.begin(), grams.end());
    grams.erase(std::unique(grams.begin(), grams.end()), grams.end());
    const std::size_t take = std::min(grams.size(), kMaxTrigrams);
    std::vector<std::string_view> out;
    for (std::size_t n = 0; n < take; ++n) out.push_back(grams[n * grams.size() / take]);
    return out;
}

void append_term(std::string& out, std::string_view gram) {
    out += '"';
    for (const char c : gram) {
        out += c;
        if (c == '"') out += '"';
    }
    out += '"';
}

// How unlikely a trigram is to be in a text: the rarer its letters in
// English, the higher; other characters count as rare, spaces as common.
int rareness(std::string_view gram) {
    constexpr std::string_view kByFrequency = "etaoinshrdlcumwfgypbvkjxqz";
    int score = 0;
    for (const char c : gram) {
        if (c == ' ') continue;
        const auto at = kByFrequency.find(c);
        score += at == std::string_view::npos ? static_cast<int>(kByFrequency.size())
                                              : static_cast<int>(at);
    }
    return score;
}

}  // namespace

std::string trigram_query(std::string_view q) {
    std::string out;
    for (const auto gram : query_trigrams(q)) {
        if (!out.empty()) out += " AND ";
        append_term(out, gram);
    }
    return out;
}

std::string probe_trigram(std::string_view q) {
    const auto grams = query_trigrams(q);
    if (grams.size() < 2) return {};
    const auto rarest = std::max_element(
        grams.begin(), grams.end(),
        [](std::string_view a, std::string_view b) { return rareness(a) < rareness(b); });
    std::string out;
    append_term(out, *rarest);
    return out;
}

util::Status open_search_index(Database& db) {
    {
        auto txn = storage::Transaction::begin(db);
        if (!txn) return failed();
        auto exists = db.prepare(kHasIndex);
        if (!exists) return failed();
        auto found = exists->step();
        if (!found) return failed();
        const bool is_new = !*found;
        exists->reset();
        if (!db.exec(kDropOlderIndex) || !db.exec(kSearchTables) || !db.exec(kOrderTables))
            return failed();
        // A new index starts with every meeting queued.
        if (is_new && !db.exec(kQueueEveryRow)) return failed();
        if (!txn->commit()) return failed();
    }
    // Keys that stay queued are indexed before the next search reads the
    // index (or the search reads every row).
    (void)index_queued(db);
    // One segment per save makes every term a look-up in each: they are
    // merged into one once per start (quick when they already are).
    if (!db.damaged()) (void)db.exec(kMergeText);
    return {};
}

util::Status write_search_index(Database& db, std::string_view scope, std::string_view id,
                                const SearchIndex& index) {
    if (auto dropped = drop_entries(db, scope, id); !dropped) return dropped;
    const bool indexed = index.kind == IndexKind::Indexed;
    // Without the count row (or with one this version cannot read) the row
    // is numbered as older versions number it.
    std::optional<std::int64_t> next;
    if (auto number = db.prepare(kNextDoc)) {
        auto row = number->step();
        if (row && *row && number->column_type(0) == Statement::ColumnType::Integer)
            next = number->column_int64(0);
        if (row && !number->run()) return failed();
    }
    if (db.damaged()) return failed();
    std::int64_t doc = 0;
    {
        auto write = db.prepare(kWriteDoc);
        if (!write || !write->bind(1, scope) || !write->bind(2, id) ||
            !write->bind(3, static_cast<std::int64_t>(index.kind)) ||
            !write->bind(4, index.title) || (indexed && !write->bind_blob(5, index.places)) ||
            (next && !write->bind(6, *next)))
            return failed();
        auto row = write->step();
        if (!row || !*row) return failed();
        doc = write->column_int64(0);
        if (!write->run()) return failed();
    }
    if (indexed) {
        auto text = db.prepare(kWriteText);
        if (!text || !text->bind(1, doc) || !text->bind(2, index.text) || !text->run())
            return failed();
    }
    return run_keyed(db, kUnqueueKey, scope, id);
}

util::Status drop_search_index(Database& db, std::string_view scope, std::string_view id) {
    if (auto dropped = drop_entries(db, scope, id); !dropped) return dropped;
    return run_keyed(db, kUnqueueKey, scope, id);
}

util::Status queue_key(Database& db, std::string_view scope, std::string_view id) {
    return run_keyed(db, kQueueKey, scope, id);
}

util::Status index_queued(Database& db) {
    for (;;) {
        std::vector<std::pair<std::string, std::string>> keys;
        {
            auto stmt = db.prepare(kQueuedKeys);
            if (!stmt) return failed();
            for (;;) {
                auto row = stmt->step();
                if (!row) return failed();
                if (!*row) break;
                auto scope = stmt->column_text(0);
                auto id = stmt->column_text(1);
                if (!scope || !id) return failed();
                keys.emplace_back(std::move(*scope), std::move(*id));
            }
        }
        if (keys.empty()) return {};
        auto txn = storage::Transaction::begin(db);
        if (!txn) return failed();
        for (const auto& [scope, id] : keys)
            if (auto done = index_from_row(db, scope, id); !done) return done;
        if (db.damaged() || !txn->commit()) return failed();
    }
}

std::optional<IndexKind> Candidates::find(std::int64_t doc) const {
    for (const auto& [number, kind] : others)
        if (number == doc) return kind;
    if (std::binary_search(indexed.begin(), indexed.end(), doc)) return IndexKind::Indexed;
    return std::nullopt;
}

util::Result<NewestBound> find_newest_bound(Database& db, std::string_view scope) {
    auto cached = db.prepare_cached(kNewestBound);
    if (!cached) return failed();
    Statement* stmt = *cached;
    ResetAfterUse done{stmt};
    if (!stmt->bind(1, scope)) return failed();
    auto row = stmt->step();
    if (!row) return failed();
    NewestBound out;
    // Without a count (a file changed by hand), or while keys wait, no bound
    // can be kept.
    if (!*row || stmt->column_type(0) != Statement::ColumnType::Integer ||
        stmt->column_int64(1) != 0)
        return out;
    out.known = true;
    out.scope = std::string(scope);
    out.changes = stmt->column_int64(0);
    // None of the newest rows has an index row: no indexed row can give a
    // hit.
    out.highest = stmt->column_type(2) == Statement::ColumnType::Null
                      ? std::numeric_limits<std::int64_t>::min()
                      : stmt->column_int64(2);
    return out;
}

util::Result<Candidates> find_newest_candidates(Database& db, std::string_view scope,
                                                std::string_view match, std::string_view probe,
                                                NewestBound& kept) {
    const bool bounded = kept.known && kept.scope == scope;
    auto found = find_candidates(db, scope, match, probe, bounded ? kept.highest : kNoBound);
    if (!found || found->queued) return found;
    if (bounded && found->order_changes == kept.changes) return found;
    // No bound yet, or the rows changed since it was found: found again for
    // the searches to come (an answer read without a bound stands).
    kept = NewestBound{};
    if (!found->order_changes) return bounded ? find_candidates(db, scope, match, probe) : found;
    auto fresh = find_newest_bound(db, scope);
    if (!fresh) return util::make_error(fresh.error());
    kept = std::move(*fresh);
    if (!bounded) return found;
    if (!kept.known) return find_candidates(db, scope, match, probe);
    found = find_candidates(db, scope, match, probe, kept.highest);
    if (!found || found->queued || found->order_changes == kept.changes) return found;
    return find_candidates(db, scope, match, probe);  // changed again meanwhile
}

util::Result<Candidates> find_candidates(Database& db, std::string_view scope,
                                         std::string_view match, std::string_view probe,
                                         std::int64_t highest_doc) {
    if (match.empty()) return failed();
    auto cached = db.prepare_cached(probe.empty() ? kCandidates : kProbedCandidates);
    if (!cached) return failed();
    Statement* stmt = *cached;
    ResetAfterUse done{stmt};
    if (!stmt->bind(1, scope) || !stmt->bind(2, match) ||
        (!probe.empty() && !stmt->bind(3, probe)) || !stmt->bind(4, highest_doc))
        return failed();
    Candidates out;
    bool sorted = true;
    for (;;) {
        auto row = stmt->step();
        if (!row) return failed();
        if (!*row) break;
        if (stmt->column_type(0) == Statement::ColumnType::Null) {
            const auto second = stmt->column_type(1);
            if (second == Statement::ColumnType::Null)
                out.queued = true;
            else if (second == Statement::ColumnType::Integer)
                out.order_changes = stmt->column_int64(1);
            continue;
        }
        const std::int64_t doc = stmt->column_int64(0);
        const auto kind = static_cast<IndexKind>(stmt->column_int64(1));
        if (kind != IndexKind::Indexed) {
            out.others.emplace_back(doc, kind);
        } else {
            sorted = sorted && (out.indexed.empty() || out.indexed.back() < doc);
            out.indexed.push_back(doc);
        }
    }
    if (!sorted) {
        std::sort(out.indexed.begin(), out.indexed.end());
        out.indexed.erase(std::unique(out.indexed.begin(), out.indexed.end()), out.indexed.end());
    }
    return out;
}

}  // namespace quillmorne::meeting::store::detail
