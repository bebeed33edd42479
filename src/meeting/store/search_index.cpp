// The meeting store's search index: the encoding of a meeting's places, the
// n-gram filter, and the side tables that hold both.

#include "meeting/store/search_index.h"

#include <sqlite3.h>
#include <string.h>

#include "storage/sqlite.h"

namespace quillmorne::meeting::store::detail {
namespace {

// Bumped whenever the encoding or the filter's hashing changes: rows of
// another format are indexed again by the next search that meets them.
constexpr std::int64_t kFormat = 1;
constexpr std::size_t kFilterBits = kFilterBytes * 8;
constexpr std::uint8_t kEnd = 0;

constexpr std::string_view kSearchTables =
    "CREATE TABLE IF NOT EXISTS meeting_search_filters (account TEXT NOT NULL, id TEXT NOT NULL, "
    "state INTEGER NOT NULL, filter BLOB NOT NULL, PRIMARY KEY (account, id));\n"
    "CREATE TABLE IF NOT EXISTS meeting_search_places (account TEXT NOT NULL, id TEXT NOT NULL, "
    "places BLOB NOT NULL, PRIMARY KEY (account, id));\n"
    "CREATE TRIGGER IF NOT EXISTS meetings_search_on_insert AFTER INSERT ON meetings BEGIN\n"
    "DELETE FROM meeting_search_filters WHERE account = NEW.account AND id = NEW.id;\n"
    "DELETE FROM meeting_search_places WHERE account = NEW.account AND id = NEW.id;\n"
    "END;\n"
    "CREATE TRIGGER IF NOT EXISTS meetings_search_on_update AFTER UPDATE OF account, id, data_json "
    "ON meetings BEGIN\n"
    "DELETE FROM meeting_search_filters WHERE account = OLD.account AND id = OLD.id;\n"
    "DELETE FROM meeting_search_places WHERE account = OLD.account AND id = OLD.id;\n"
    "DELETE FROM meeting_search_filters WHERE account = NEW.account AND id = NEW.id;\n"
    "DELETE FROM meeting_search_places WHERE account = NEW.account AND id = NEW.id;\n"
    "END;\n"
    "CREATE TRIGGER IF NOT EXISTS meetings_search_on_delete AFTER DELETE ON meetings BEGIN\n"
    "DELETE FROM meeting_search_filters WHERE account = OLD.account AND id = OLD.id;\n"
    "DELETE FROM meeting_search_places WHERE account = OLD.account AND id = OLD.id;\n"
    "END;";

constexpr std::string_view kWriteFilter =
    "INSERT OR REPLACE INTO meeting_search_filters (account, id, state, filter) "
    "VALUES (?1, ?2, ?3, ?4)";
constexpr std::string_view kWritePlaces =
    "INSERT OR REPLACE INTO meeting_search_places (account, id, places) VALUES (?1, ?2, ?3)";
constexpr std::string_view kDropPlaces =
    "DELETE FROM meeting_search_places WHERE account = ?1 AND id = ?2";
constexpr std::string_view kReadFilter =
    "SELECT state, filter FROM meeting_search_filters WHERE account = ?1 AND id = ?2";
constexpr std::string_view kReadPlaces =
    "SELECT places FROM meeting_search_places WHERE account = ?1 AND id = ?2";

// ---- encoding ----

void put_u8(std::string& out, std::uint8_t v) { out.push_back(static_cast<char>(v)); }

void put_u64(std::string& out, std::uint64_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

void put_text(std::string& out, std::string_view text) {
    put_u64(out, text.size(), 4);
    out.append(text);
}

void put_time(std::string& out, const std::optional<std::int64_t>& at) {
    put_u8(out, at ? 1 : 0);
    if (at) put_u64(out, static_cast<std::uint64_t>(*at), 8);
}

std::uint64_t get_u64(std::string_view bytes) {
    std::uint64_t v = 0;
    for (std::size_t i = bytes.size(); i-- > 0;)
        v = (v << 8) | static_cast<unsigned char>(bytes[i]);
    return v;
}

// ---- filter ----

std::size_t gram_bit(const unsigned char* p, std::size_t n) {
    std::uint32_t x = 0x811C9DC5u ^ static_cast<std::uint32_t>(n);
    for (std::size_t i = 0; i < n; ++i) x = (x ^ p[i]) * 0x01000193u;
    x ^= x >> 15;
    x *= 0x2C1B3C6Du;
    x ^= x >> 12;
    return x % kFilterBits;
}

void add_grams(std::string& filter, std::string_view lowered) {
    const auto* p = reinterpret_cast<const unsigned char*>(lowered.data());
    for (std::size_t i = 0; i + 2 <= lowered.size(); ++i) {
        for (std::size_t n = 2; n <= 3 && i + n <= lowered.size(); ++n) {
            const std::size_t bit = gram_bit(p + i, n);
            filter[bit / 8] =
                static_cast<char>(static_cast<unsigned char>(filter[bit / 8]) | (1u << (bit % 8)));
        }
    }
}

bool has_bit(std::string_view filter, std::size_t bit) {
    return (static_cast<unsigned char>(filter[bit / 8]) >> (bit % 8)) & 1u;
}

// ---- statements ----

sqlite3_stmt* prepare_raw(storage::Database& db, std::string_view sql) {
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db.handle(), sql.data(), static_cast<int>(sql.size()), &stmt, nullptr) !=
        SQLITE_OK) {
        sqlite3_finalize(stmt);
        return nullptr;
    }
    return stmt;
}

bool bind_text(sqlite3_stmt* stmt, int index, std::string_view text) {
    return sqlite3_bind_text64(stmt, index, text.data(), text.size(), SQLITE_STATIC, SQLITE_UTF8) ==
           SQLITE_OK;
}

bool bind_blob(sqlite3_stmt* stmt, int index, std::string_view bytes) {
    return sqlite3_bind_blob64(stmt, index, bytes.data(), bytes.size(), SQLITE_STATIC) == SQLITE_OK;
}

// Runs a statement that answers no rows and finalizes it.
bool run_once(sqlite3_stmt* stmt) {
    const bool ok = stmt != nullptr && sqlite3_step(stmt) == SQLITE_DONE;
    sqlite3_finalize(stmt);
    return ok;
}

std::string_view column_bytes(sqlite3_stmt* stmt, int column) {
    const void* data = sqlite3_column_blob(stmt, column);
    const int size = sqlite3_column_bytes(stmt, column);
    if (data == nullptr || size <= 0) return {};
    return {static_cast<const char*>(data), static_cast<std::size_t>(size)};
}

util::Error statement_error() { return util::make_error(kStorageError); }

}  // namespace

std::string encode_places(const Places& places) {
    std::string out;
    put_u8(out, static_cast<std::uint8_t>(kFormat));
    put_u8(out, static_cast<std::uint8_t>(PlaceKind::Summary));
    put_text(out, places.summary);
    for (const auto& line : places.lines) {
        put_u8(out, static_cast<std::uint8_t>(line.name ? PlaceKind::NamedLine : PlaceKind::Line));
        if (line.name) put_text(out, *line.name);
        put_text(out, line.text);
        put_time(out, line.start_ms);
    }
    for (const auto& note : places.notes) {
        put_u8(out, static_cast<std::uint8_t>(PlaceKind::Note));
        put_text(out, note.text);
        put_time(out, note.at);
    }
    for (const auto& shot : places.screen) {
        put_u8(out, static_cast<std::uint8_t>(PlaceKind::Screen));
        put_text(out, shot.text);
        put_time(out, shot.at);
    }
    for (const auto& list : places.report_lists) {
        for (const auto& item : list) {
            put_u8(out, static_cast<std::uint8_t>(PlaceKind::Report));
            put_text(out, item);
        }
    }
    put_u8(out, kEnd);  // a text cut short is seen as damaged
    return out;
}

PlaceDecoder::PlaceDecoder(std::string_view encoded) : rest_(encoded) {
    std::string_view format;
    if (!take(1, format) || static_cast<unsigned char>(format[0]) != kFormat) damaged_ = true;
}

bool PlaceDecoder::take(std::size_t n, std::string_view& out) {
    if (n > rest_.size()) {
        damaged_ = true;
        return false;
    }
    out = rest_.substr(0, n);
    rest_.remove_prefix(n);
    return true;
}

int PlaceDecoder::next(Place& out) {
    if (damaged_ || ended_) return damaged_ ? -1 : 0;
    std::string_view bytes;
    auto text = [&](std::string_view& into) {
        return take(4, bytes) && take(static_cast<std::size_t>(get_u64(bytes)), into);
    };
    auto time = [&](std::optional<std::int64_t>& into) {
        if (!take(1, bytes)) return false;
        if (bytes[0] == 0) {
            into.reset();
            return true;
        }
        if (bytes[0] != 1 || !take(8, bytes)) return false;
        into = static_cast<std::int64_t>(get_u64(bytes));
        return true;
    };
    if (!take(1, bytes)) return -1;
    if (static_cast<unsigned char>(bytes[0]) == kEnd) {
        ended_ = true;
        damaged_ = !rest_.empty();
        return damaged_ ? -1 : 0;
    }
    out = Place{};
    out.kind = static_cast<PlaceKind>(static_cast<unsigned char>(bytes[0]));
    bool ok = true;
    switch (out.kind) {
        case PlaceKind::Summary:
        case PlaceKind::Report:
            ok = text(out.text);
            break;
        case PlaceKind::NamedLine:
            ok = text(out.name) && text(out.text) && time(out.at);
            break;
        case PlaceKind::Line:
        case PlaceKind::Note:
        case PlaceKind::Screen:
            ok = text(out.text) && time(out.at);
            break;
        default:
            ok = false;
    }
    if (!ok) {
        damaged_ = true;
        return -1;
    }
    return 1;
}

std::string build_filter(const Places& places) {
    std::string filter(kFilterBytes, '\0');
    add_grams(filter, search_lower(places.summary));
    for (const auto& line : places.lines) add_grams(filter, search_lower(line.text));
    for (const auto& note : places.notes) add_grams(filter, search_lower(note.text));
    for (const auto& shot : places.screen) add_grams(filter, search_lower(shot.text));
    for (const auto& list : places.report_lists)
        for (const auto& item : list) add_grams(filter, search_lower(item));
    return filter;
}

bool filter_may_hold(std::string_view filter, std::string_view q) {
    if (filter.size() != kFilterBytes || q.size() < 2) return true;
    const auto* p = reinterpret_cast<const unsigned char*>(q.data());
    const std::size_t n = q.size() == 2 ? 2 : 3;
    for (std::size_t i = 0; i + n <= q.size(); ++i)
        if (!has_bit(filter, gram_bit(p + i, n))) return false;
    return true;
}

bool query_needs_raw_text(std::string_view q) {
    for (const char c : q)
        if (c == '"' || c == '\\' || static_cast<unsigned char>(c) < 0x20) return true;
    return false;
}

bool only_store_escapes(std::string_view text) {
    auto hex = [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    };
    std::size_t i = 0;
    while (i < text.size()) {
        const void* found = ::memchr(text.data() + i, '\\', text.size() - i);
        if (found == nullptr) return true;
        i = static_cast<std::size_t>(static_cast<const char*>(found) - text.data());
        if (i + 1 >= text.size()) return false;
        const char c = text[i + 1];
        if (c == '"' || c == '\\' || c == 'b' || c == 'f' || c == 'n' || c == 'r' || c == 't') {
            i += 2;
        } else if (c == 'u' && i + 5 < text.size() && text[i + 2] == '0' && text[i + 3] == '0' &&
                   (text[i + 4] == '0' || text[i + 4] == '1') && hex(text[i + 5])) {
            i += 6;
        } else {
            return false;
        }
    }
    return true;
}

util::Status create_search_tables(storage::Database& db) {
    auto txn = storage::Transaction::begin(db);
    if (!txn) return util::make_error(txn.error());
    if (auto made = db.exec(kSearchTables); !made) return made;
    return txn->commit();
}

util::Status write_search_index(storage::Database& db, std::string_view scope, std::string_view id,
                                const SearchIndex& index) {
    sqlite3_stmt* filter = prepare_raw(db, kWriteFilter);
    const bool bound =
        filter != nullptr && bind_text(filter, 1, scope) && bind_text(filter, 2, id) &&
        sqlite3_bind_int64(filter, 3, kFormat * 16 + static_cast<std::int64_t>(index.kind)) ==
            SQLITE_OK &&
        bind_blob(filter, 4, index.filter);
    if (!bound) {
        sqlite3_finalize(filter);
        return statement_error();
    }
    if (!run_once(filter)) return statement_error();
    const bool indexed = index.kind == IndexKind::Indexed;
    sqlite3_stmt* places = prepare_raw(db, indexed ? kWritePlaces : kDropPlaces);
    if (places == nullptr || !bind_text(places, 1, scope) || !bind_text(places, 2, id) ||
        (indexed && !bind_blob(places, 3, index.places))) {
        sqlite3_finalize(places);
        return statement_error();
    }
    if (!run_once(places)) return statement_error();
    return {};
}

void IndexReader::finish() {
    if (filter_) sqlite3_reset(filter_);
    if (places_) sqlite3_reset(places_);
}

IndexReader::~IndexReader() {
    sqlite3_finalize(filter_);
    sqlite3_finalize(places_);
}

util::Result<std::optional<SearchIndex>> IndexReader::filter(std::string_view scope,
                                                             std::string_view id) {
    if (filter_ == nullptr && (filter_ = prepare_raw(db_, kReadFilter)) == nullptr)
        return statement_error();
    sqlite3_reset(filter_);
    if (!bind_text(filter_, 1, scope) || !bind_text(filter_, 2, id)) return statement_error();
    const int rc = sqlite3_step(filter_);
    if (rc == SQLITE_DONE) return std::optional<SearchIndex>();
    if (rc != SQLITE_ROW) return statement_error();
    std::optional<SearchIndex> out;
    if (sqlite3_column_type(filter_, 0) == SQLITE_INTEGER &&
        sqlite3_column_type(filter_, 1) == SQLITE_BLOB) {
        const std::int64_t state = sqlite3_column_int64(filter_, 0);
        const std::int64_t kind = state - kFormat * 16;
        const auto bytes = column_bytes(filter_, 1);
        if (kind == static_cast<std::int64_t>(IndexKind::Indexed) && bytes.size() == kFilterBytes)
            out = SearchIndex{IndexKind::Indexed, std::string(bytes), {}};
        else if (kind == static_cast<std::int64_t>(IndexKind::NotJson) ||
                 kind == static_cast<std::int64_t>(IndexKind::ReadText))
            out = SearchIndex{static_cast<IndexKind>(kind), {}, {}};
    }
    sqlite3_reset(filter_);
    return out;
}

util::Result<std::optional<std::string_view>> IndexReader::places(std::string_view scope,
                                                                  std::string_view id) {
    if (places_ == nullptr && (places_ = prepare_raw(db_, kReadPlaces)) == nullptr)
        return statement_error();
    sqlite3_reset(places_);
    if (!bind_text(places_, 1, scope) || !bind_text(places_, 2, id)) return statement_error();
    const int rc = sqlite3_step(places_);
    if (rc == SQLITE_DONE) return std::optional<std::string_view>();
    if (rc != SQLITE_ROW) return statement_error();
    if (sqlite3_column_type(places_, 0) != SQLITE_BLOB) return std::optional<std::string_view>();
    return std::optional<std::string_view>(column_bytes(places_, 0));
}

}  // namespace quillmorne::meeting::store::detail
