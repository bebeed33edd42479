#pragma once
// The search index of the meeting store (internal to the module and its
// tests).
//
// A search must answer exactly what reading every row's data text would
// answer, without reading 500 transcripts each time. Each save therefore
// also writes, for its (account, id):
// - a row of meeting_search_docs: whether the data text is strict JSON, the
//   title as indexed, and the meeting's places (texts and times in the order
//   they are offered), so a candidate meeting is not parsed as JSON again;
// - a row of the FTS5 table meeting_search_text (trigram tokenizer, no
//   stored content, no positions) holding the lower-cased title and places,
//   whose rowid is the docs row's number. Numbers are never used twice, so
//   whatever an index row keeps of a deleted meeting points nowhere; each
//   index row written takes a number below all others (older versions
//   counted up from 1), so the text index holds the rows written last first.
// The FTS5 query only picks candidate meetings (every trigram of the query
// must be among the meeting's); the exact matching stays ours.
//
// Triggers on "meetings" queue a key in meeting_search_pending whenever its
// title or data changes or the row goes, whoever writes the file; a save
// indexes its own key at once, and queued keys are indexed at open and
// before a search reads the index. Other triggers count, in the one row of
// meeting_search_order, every change to which index rows are a scope's
// newest (a meeting added, removed, or given another key or start; an index
// row written), so a search can keep the highest index row number of the
// newest 500 between changes and read the text index no further.
//
// Why the index may skip the raw-text pre-test: a searched text appears in
// a data text written by the store unchanged except that '"', '\' and
// control characters are escaped (each escape starts with '\'). A query
// without those characters that a searched text holds is therefore also in
// the lower-cased data text. Queries with them are searched by reading the
// rows, and meetings whose data text holds other escapes are always read.

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "meeting/store/meeting_store.h"
#include "meeting/store/places.h"
#include "util/result.h"

namespace quillmorne::storage {
class Database;
}

namespace quillmorne::meeting::store::detail {

enum class IndexKind : std::int64_t {
    NotJson = 0,   // the data text is not strict JSON: the meeting never gives hits
    Indexed = 1,   // the places and the text index hold what a search needs
    ReadText = 2,  // valid, but with escapes a store write never makes: read the row
};

struct SearchIndex {
    IndexKind kind = IndexKind::NotJson;
    std::string title;   // the title column as indexed
    std::string places;  // the encoded places when Indexed
    std::string text;    // the text of the FTS5 row when Indexed
};

// The index of one meeting (its title column and data text).
SearchIndex build_search_index(std::string_view title, std::string_view data_text);

// The FTS5 row of a title and encoded places: their lower-cased texts, one
// per line, control characters as line breaks (no query of the index holds
// one). nullopt when the places are damaged.
std::optional<std::string> index_text(std::string_view title, std::string_view encoded_places);

// The FTS5 query that every text holding the lower-cased query matches:
// trigrams covering the query, all required (at most 8). Empty for a query
// under 3 characters.
std::string trigram_query(std::string_view lowered_query);
// One trigram of trigram_query, the one least likely to be in a text, as an
// FTS5 query: when no text holds it, no text matches trigram_query either.
// Empty when trigram_query has fewer than 2 trigrams.
std::string probe_trigram(std::string_view lowered_query);

// Creates the tables and triggers (dropping the older n-gram side tables),
// queues every meeting when the index is new, and indexes what is queued.
util::Status open_search_index(storage::Database& db);

// Replaces the key's index with `index` and takes it off the queue.
util::Status write_search_index(storage::Database& db, std::string_view scope, std::string_view id,
                                const SearchIndex& index);
// Drops the key's index and takes it off the queue (the row is gone).
util::Status drop_search_index(storage::Database& db, std::string_view scope, std::string_view id);

// Indexes every queued key from its row, in transactions of a few keys.
// An error leaves the rest queued.
util::Status index_queued(storage::Database& db);
// Queues a key (its index is not to be trusted).
util::Status queue_key(storage::Database& db, std::string_view scope, std::string_view id);

// The hits of one indexed meeting (title column first, then its places);
// nullopt when the encoded places are damaged.
std::optional<std::vector<SearchHit>> match_indexed(const std::string& id, std::string_view title,
                                                    std::string_view places,
                                                    const LoweredQuery& query);

// The index rows that may hold a query, by their number ("doc"): the
// indexed ones whose text holds every trigram of the query (of any account:
// the search meets only its own scope's through the scope's newest rows), and
// the scope's rows of the other kinds, which are always read. Only numbers are
// read here; which rows they belong to is asked for the newest 500 alone.
struct Candidates {
    std::vector<std::int64_t> indexed;                       // ascending
    std::vector<std::pair<std::int64_t, IndexKind>> others;  // not of the indexed kind
    // Keys wait to be indexed: the answer cannot be trusted yet.
    bool queued = false;
    // The file's count of order changes, read with the candidates.
    std::optional<std::int64_t> order_changes;

    std::size_t size() const { return indexed.size() + others.size(); }
    // The kind of a candidate row; nullopt when the row is none.
    std::optional<IndexKind> find(std::int64_t doc) const;
};
// The candidates of a query, given its trigram_query (not empty) and its
// probe_trigram (may be empty), which is looked up first. Indexed rows
// numbered above `highest_doc` are left out (see find_newest_bound).
util::Result<Candidates> find_candidates(
    storage::Database& db, std::string_view scope, std::string_view match,
    std::string_view probe = {},
    std::int64_t highest_doc = std::numeric_limits<std::int64_t>::max());

// The bound of the scope's newest rows as the file is now: the highest number
// an index row of its newest 500 rows has, and the count of order changes it
// holds at (while the count stays, no index row of the newest 500 is above
// it). Not known while keys wait to be indexed or when the file has no count.
util::Result<NewestBound> find_newest_bound(storage::Database& db, std::string_view scope);
// find_candidates, with the text index read only from the bound in `kept`
// when the count read with the candidates shows it still holds; otherwise the
// bound is found again (and kept for the searches to come). The same
// candidates of the newest rows as an unbounded read gives. `kept` belongs to
// this connection alone.
util::Result<Candidates> find_newest_candidates(storage::Database& db, std::string_view scope,
                                                std::string_view match, std::string_view probe,
                                                NewestBound& kept);

}  // namespace quillmorne::meeting::store::detail
