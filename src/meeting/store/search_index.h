#pragma once
// The search index of the meeting store (internal to the module and its
// tests).
//
// A search must answer exactly what reading every row's data text would
// answer, without reading 500 transcripts each time. Each save therefore
// also writes, in two side tables keyed like "meetings":
// - meeting_search_filters: whether the data text is strict JSON, and a
//   bitmap of the byte pairs and triples of the lower-cased searched texts,
//   which rules out most meetings for a query without touching their text;
// - meeting_search_places: the searched texts and times in the order they
//   are offered, so a matching meeting is not parsed as JSON again.
// Triggers on "meetings" drop a key's side rows whenever its data changes
// or the row goes, whoever writes the file; rows without side rows (older
// files, other writers) are indexed by the next search that meets them.
//
// Why the index may skip the raw-text pre-test: a searched text appears in
// a data text written by the store unchanged except that '"', '\' and
// control characters are escaped (each escape starts with '\'). A query
// without those characters that a searched text holds is therefore also in
// the lower-cased data text. Queries with them, and data texts with other
// escapes, are searched by reading the rows.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "meeting/store/meeting_store.h"
#include "util/result.h"

struct sqlite3_stmt;
namespace quillmorne::storage {
class Database;
}

namespace quillmorne::meeting::store::detail {

// The searched places of one meeting's data, in the order they are offered.
struct Places {
    struct Line {
        std::optional<std::string> name;
        std::string text;
        std::optional<std::int64_t> start_ms;
    };
    struct Timed {
        std::string text;
        std::optional<std::int64_t> at;
    };
    std::string summary;
    std::vector<Line> lines;
    std::vector<Timed> notes, screen;
    std::array<std::vector<std::string>, 3> report_lists;  // points, decisions, open
};

// The places of a data text, or nothing when it is not strict JSON (read as
// strictly as util::parse_strict, without building the value).
std::optional<Places> read_places(std::string_view data_text);

enum class IndexKind : std::int64_t {
    NotJson = 0,   // the data text is not strict JSON: the meeting never gives hits
    Indexed = 1,   // filter and places hold what a search needs
    ReadText = 2,  // valid, but with escapes a store write never makes: read the row
};

struct SearchIndex {
    IndexKind kind = IndexKind::NotJson;
    std::string filter;  // kFilterBytes bytes when Indexed
    std::string places;  // the encoded places when Indexed
};

inline constexpr std::size_t kFilterBytes = 3584;  // keeps a filter row within one page

// The index of one data text.
SearchIndex build_search_index(std::string_view data_text);

// False when no searched text of the meeting can hold the lower-cased query.
bool filter_may_hold(std::string_view filter, std::string_view lowered_query);

// The hits of one indexed meeting (title column first, then its places);
// nullopt when the encoded places are damaged.
std::optional<std::vector<SearchHit>> match_indexed(const std::string& id, std::string_view title,
                                                    std::string_view places,
                                                    std::string_view lowered_query);

// The encoded places, read one at a time.
enum class PlaceKind : std::uint8_t { Summary = 1, Line, NamedLine, Note, Screen, Report };
struct Place {
    PlaceKind kind = PlaceKind::Summary;
    std::string_view name;  // NamedLine
    std::string_view text;
    std::optional<std::int64_t> at;
};
std::string encode_places(const Places& places);
class PlaceDecoder {
  public:
    explicit PlaceDecoder(std::string_view encoded);
    // 1: `out` holds the next place; 0: no more; -1: the encoding is damaged.
    int next(Place& out);

  private:
    bool take(std::size_t n, std::string_view& out);
    std::string_view rest_;
    bool damaged_ = false;
    bool ended_ = false;
};

// The filter of the lower-cased searched texts.
std::string build_filter(const Places& places);

// Queries that must be tested against the raw data text.
bool query_needs_raw_text(std::string_view lowered_query);

// Every escape of the text stands for '"', '\' or a control character.
bool only_store_escapes(std::string_view data_text);

// Creates the side tables and their triggers (in one transaction).
util::Status create_search_tables(storage::Database& db);

// Replaces a key's side rows.
util::Status write_search_index(storage::Database& db, std::string_view scope, std::string_view id,
                                const SearchIndex& index);

// Reads side rows with statements prepared once.
class IndexReader {
  public:
    explicit IndexReader(storage::Database& db) : db_(db) {}
    ~IndexReader();
    IndexReader(const IndexReader&) = delete;
    IndexReader& operator=(const IndexReader&) = delete;

    // The key's index without its places: nullopt when there is none of
    // this format (or a side row is malformed); a failed statement is an
    // error.
    util::Result<std::optional<SearchIndex>> filter(std::string_view scope, std::string_view id);
    // The key's encoded places (nullopt: none), valid until the next call.
    util::Result<std::optional<std::string_view>> places(std::string_view scope,
                                                         std::string_view id);

    // Ends the reads (the last places go).
    void finish();

  private:
    storage::Database& db_;
    sqlite3_stmt* filter_ = nullptr;
    sqlite3_stmt* places_ = nullptr;
};

}  // namespace quillmorne::meeting::store::detail
