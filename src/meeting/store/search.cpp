// Meeting search: candidates from the text index, then the exact matching
// of each candidate's places, newest meeting first, within the limits.

#include <algorithm>
#include <optional>
#include <unordered_map>
#include <vector>

#include "meeting/store/meeting_store.h"
#include "meeting/store/places.h"
#include "meeting/store/search_index.h"
#include "storage/sqlite.h"
#include "util/text.h"

namespace quillmorne::meeting::store {
namespace {

using detail::Place;
using detail::PlaceDecoder;
using detail::PlaceKind;
using util::Json;

// A kept statement is reset when its use ends, so it holds no read open.
struct ResetAfterUse {
    storage::Statement* stmt;
    ~ResetAfterUse() {
        if (stmt != nullptr) stmt->reset();
    }
};

constexpr std::size_t kMaxHitsPerMeeting = 6;
constexpr std::size_t kMaxHits = 300;

constexpr std::string_view kSelectRows =
    "SELECT id, title, data_json FROM meetings WHERE account = ?1 ORDER BY started_at DESC LIMIT "
    "500";
// The same rows in the same order, read from the index alone.
constexpr std::string_view kSelectNewest =
    "SELECT rowid FROM meetings WHERE account = ?1 ORDER BY started_at DESC LIMIT 500";
constexpr std::string_view kSelectTitle = "SELECT id, title FROM meetings WHERE rowid = ?1";
// The newest rows again, each with the number of its index row (NULL when it
// has none).
constexpr std::string_view kSelectNewestDocs =
    "SELECT m.rowid, m.id, m.title, d.doc FROM meetings AS m LEFT JOIN meeting_search_docs AS d "
    "ON d.account = m.account AND d.id = m.id WHERE m.account = ?1 ORDER BY m.started_at DESC "
    "LIMIT 500";
// The start of the 500th newest row (no row when there are fewer).
constexpr std::string_view kSelectLastStart =
    "SELECT started_at FROM meetings WHERE account = ?1 ORDER BY started_at DESC LIMIT 1 OFFSET "
    "499";
// The row of a candidate and its start, when it is of the scope.
constexpr std::string_view kSelectCandidateRow =
    "SELECT m.rowid, m.started_at FROM meeting_search_docs AS d JOIN meetings AS m ON m.account = "
    "d.account AND "
    "m.id = d.id WHERE d.doc = ?1 AND d.account = ?2";
constexpr std::string_view kSelectRowData = "SELECT data_json FROM meetings WHERE rowid = ?1";
constexpr std::string_view kSelectPlaces = "SELECT places FROM meeting_search_docs WHERE doc = ?1";

// One meeting's hits while its places are offered in order.
class Collector {
  public:
    Collector(const std::string& id, const LoweredQuery& query) : id_(id), query_(query) {}

    bool full() const { return hits_.size() >= kMaxHitsPerMeeting; }
    // `text` must contain the query (checked by the caller or here).
    void offer(std::string_view text, const char* kind, std::optional<std::int64_t> at_ms,
               bool checked = false) {
        if (full()) return;
        if (!checked && !query_.found_in(text)) return;
        auto snippet = search_snippet(text, query_.text());
        if (!snippet) return;
        hits_.push_back(SearchHit{id_, kind, std::move(*snippet), at_ms});
    }
    std::vector<SearchHit> take() { return std::move(hits_); }

  private:
    const std::string& id_;
    const LoweredQuery& query_;
    std::vector<SearchHit> hits_;
};

std::vector<SearchHit> match_data(const std::string& id, std::string_view title,
                                  std::string_view data_text, const LoweredQuery& query) {
    auto places = detail::read_places(data_text);
    if (!places) return {};

    Collector hits(id, query);
    hits.offer(title, "title", std::nullopt);
    hits.offer(places->summary, "summary", std::nullopt);
    for (const auto& line : places->lines) {
        if (hits.full()) break;
        if (!query.found_in(line.text)) continue;
        if (line.name)
            hits.offer(*line.name + ": " + line.text, "line", line.start_ms, /*checked=*/true);
        else
            hits.offer(line.text, "line", line.start_ms, /*checked=*/true);
    }
    for (const auto& note : places->notes) {
        if (hits.full()) break;
        hits.offer(note.text, "note", note.at);
    }
    for (const auto& shot : places->screen) {
        if (hits.full()) break;
        hits.offer(shot.text, "screen", shot.at);
    }
    for (const auto& list : places->report_lists) {
        for (const auto& item : list) {
            if (hits.full()) break;
            hits.offer(item, "report", std::nullopt);
        }
    }
    return hits.take();
}

std::vector<SearchHit> search_data(const std::string& id, std::string_view title,
                                   std::string_view data_text, const LoweredQuery& query) {
    if (!query.found_in(data_text) && !query.found_in(title)) return {};
    return match_data(id, title, data_text, query);
}

}  // namespace

std::vector<SearchHit> search_meeting(const std::string& id, std::string_view title,
                                      std::string_view data_text, std::string_view query) {
    return search_data(id, title, data_text, LoweredQuery(query));
}

std::vector<SearchHit> match_meeting(const std::string& id, std::string_view title,
                                     std::string_view data_text, std::string_view query) {
    return match_data(id, title, data_text, LoweredQuery(query));
}

std::optional<std::vector<SearchHit>> detail::match_indexed(const std::string& id,
                                                            std::string_view title,
                                                            std::string_view encoded,
                                                            const LoweredQuery& query) {
    Collector hits(id, query);
    hits.offer(title, "title", std::nullopt);
    PlaceDecoder places(encoded);
    Place place;
    std::string joined;
    // The places are searched for the query's anchor at once: a place that
    // ends before its next occurrence is passed over.
    const bool skip = query.can_skip_in(encoded);
    const std::size_t anchor = query.anchor_size();
    std::size_t next = 0;
    while (!hits.full()) {
        const int got = places.next(place);
        if (got < 0) return std::nullopt;
        if (got == 0) break;
        if (skip) {
            const auto from = static_cast<std::size_t>(place.text.data() - encoded.data());
            if (next < from) next = query.next_anchor(encoded, from);
            if (next + anchor > from + place.text.size()) continue;
        }
        switch (place.kind) {
            case PlaceKind::Summary:
                hits.offer(place.text, "summary", std::nullopt);
                break;
            case PlaceKind::Line:
                if (query.found_in(place.text))
                    hits.offer(place.text, "line", place.at, /*checked=*/true);
                break;
            case PlaceKind::NamedLine:
                if (query.found_in(place.text)) {
                    joined.assign(place.name);
                    joined += ": ";
                    joined += place.text;
                    hits.offer(joined, "line", place.at, /*checked=*/true);
                }
                break;
            case PlaceKind::Note:
                hits.offer(place.text, "note", place.at);
                break;
            case PlaceKind::Screen:
                hits.offer(place.text, "screen", place.at);
                break;
            case PlaceKind::Report:
                hits.offer(place.text, "report", std::nullopt);
                break;
        }
    }
    return hits.take();
}

Json search_hits_json(const std::vector<SearchHit>& hits) {
    Json out = Json::array();
    for (const auto& hit : hits) {
        Json entry = Json::object();
        entry["id"] = hit.id;
        entry["kind"] = hit.kind;
        entry["text"] = hit.text;
        entry["atMs"] = hit.at_ms ? Json(*hit.at_ms) : Json(nullptr);
        out.push_back(std::move(entry));
    }
    return out;
}

namespace {

// The query trimmed and lower-cased; empty when it has fewer than 2
// characters.
util::Result<std::string> normalized_query(std::string_view query) {
    // A query longer than the largest text a meeting stores is refused
    // before it costs a pass over every meeting.
    if (query.size() > kMaxDataBytes) return util::make_error(kStorageError);
    std::string lowered = search_lower(util::trim_unicode_whitespace(query));
    std::size_t chars = 0;
    for (std::size_t b = 0; b < lowered.size() && chars < 2; ++b)
        if ((static_cast<unsigned char>(lowered[b]) & 0xC0) != 0x80) ++chars;
    if (chars < 2) lowered.clear();
    return lowered;
}

void append_hits(std::vector<SearchHit>& hits, std::vector<SearchHit>&& found) {
    for (auto& hit : found) {
        if (hits.size() >= kMaxHits) break;
        hits.push_back(std::move(hit));
    }
}

// Up to this many candidates are each looked up (their row, then their place
// among the newest 500); more are met by walking the newest rows with their
// index numbers, which stops at the last hit a search gives.
constexpr std::size_t kFewCandidates = 64;

// The indexed search of the candidates the text index gave: the newest 500
// rows are walked in order, inside one read transaction, and each candidate
// matched exactly. A candidate whose places are damaged is matched from its
// data text and queued to be indexed again; a row that went meanwhile (another
// program) is passed over.
util::Result<Json> search_indexed(storage::Database& db, const std::string& scope,
                                  const LoweredQuery& q, const detail::Candidates& candidates) {
    if (candidates.size() == 0) return Json::array();
    std::vector<std::string> requeue;
    // Room for a full answer at once: grown step by step, the copies and the
    // fresh pages of each step cost more than the hits' own work.
    std::vector<SearchHit> hits;
    hits.reserve(kMaxHits);
    {
        auto txn = storage::Transaction::begin(db);
        if (!txn) return util::make_error(kStorageError);
        auto data_cached = db.prepare_cached(kSelectRowData);
        auto places_cached = db.prepare_cached(kSelectPlaces);
        if (!data_cached || !places_cached) return util::make_error(kStorageError);
        storage::Statement* data_stmt = *data_cached;
        storage::Statement* places_stmt = *places_cached;
        ResetAfterUse data_done{data_stmt};
        ResetAfterUse places_done{places_stmt};

        // One candidate among the newest rows, matched exactly.
        auto match = [&](std::int64_t rowid, const std::string& id, const std::string& title,
                         std::int64_t doc, detail::IndexKind kind) -> bool {
            if (kind == detail::IndexKind::Indexed) {
                places_stmt->reset();
                if (!places_stmt->bind(1, doc)) return false;
                auto places_row = places_stmt->step();
                if (!places_row) return false;
                if (*places_row) {
                    if (auto places = places_stmt->column_blob_view(0)) {
                        if (auto matched = detail::match_indexed(id, title, *places, q)) {
                            append_hits(hits, std::move(*matched));
                            return true;
                        }
                    }
                }
                requeue.push_back(id);
            } else if (kind != detail::IndexKind::ReadText && kind != detail::IndexKind::NotJson) {
                requeue.push_back(id);  // a state this version does not know
            }
            data_stmt->reset();
            if (!data_stmt->bind(1, rowid)) return false;
            auto data_row = data_stmt->step();
            if (!data_row) return false;
            if (!*data_row) return true;
            auto data = data_stmt->column_text_view(0);
            if (!data) return false;
            append_hits(hits, search_data(id, title, *data, q));
            return true;
        };

        if (candidates.size() > kFewCandidates) {
            // The newest rows with their index numbers, until the hits are
            // complete.
            auto cached = db.prepare_cached(kSelectNewestDocs);
            if (!cached) return util::make_error(kStorageError);
            storage::Statement* stmt = *cached;
            ResetAfterUse done{stmt};
            if (!stmt->bind(1, scope)) return util::make_error(kStorageError);
            while (hits.size() < kMaxHits) {
                auto row = stmt->step();
                if (!row) return util::make_error(kStorageError);
                if (!*row) break;
                if (stmt->column_type(3) == storage::Statement::ColumnType::Null) continue;
                const std::int64_t doc = stmt->column_int64(3);
                const auto kind = candidates.find(doc);
                if (!kind) continue;
                auto id = stmt->column_text(1);
                auto title = stmt->column_text(2);
                if (!id || !title) return util::make_error(kStorageError);
                if (!match(stmt->column_int64(0), *id, *title, doc, *kind))
                    return util::make_error(kStorageError);
            }
        } else {
            // The candidates' rows of this scope, then the newest rows in
            // order.
            struct Row {
                std::int64_t doc = 0;
                detail::IndexKind kind = detail::IndexKind::Indexed;
                std::int64_t start = 0;
            };
            std::unordered_map<std::int64_t, Row> rows;
            {
                auto cached = db.prepare_cached(kSelectCandidateRow);
                if (!cached) return util::make_error(kStorageError);
                storage::Statement* stmt = *cached;
                ResetAfterUse done{stmt};
                auto look_up = [&](std::int64_t doc, detail::IndexKind kind) {
                    stmt->reset();
                    if (!stmt->bind(1, doc) || !stmt->bind(2, scope)) return false;
                    auto row = stmt->step();
                    if (!row) return false;
                    if (*row) rows[stmt->column_int64(0)] = Row{doc, kind, stmt->column_int64(1)};
                    return true;
                };
                for (const std::int64_t doc : candidates.indexed) {
                    const auto kind = candidates.find(doc);  // another kind wins
                    if (kind == detail::IndexKind::Indexed && !look_up(doc, *kind))
                        return util::make_error(kStorageError);
                }
                for (const auto& [doc, kind] : candidates.others)
                    if (!look_up(doc, kind)) return util::make_error(kStorageError);
            }
            if (rows.empty()) return Json::array();
            // Their order among the newest 500 follows from their starts
            // when no two are alike and none is the 500th's (the order of
            // rows that start together is the index's); otherwise the newest
            // rows are read in order.
            std::optional<std::int64_t> last_start;
            {
                auto stmt = db.prepare_cached(kSelectLastStart);
                if (!stmt) return util::make_error(kStorageError);
                ResetAfterUse done{*stmt};
                if (!(*stmt)->bind(1, scope)) return util::make_error(kStorageError);
                auto row = (*stmt)->step();
                if (!row) return util::make_error(kStorageError);
                if (*row) last_start = (*stmt)->column_int64(0);
            }
            std::vector<std::pair<std::int64_t, std::int64_t>> by_start;  // start, rowid
            bool plain = true;
            for (const auto& [rowid, row] : rows) {
                if (last_start && row.start <= *last_start) {
                    plain = plain && row.start < *last_start;
                    continue;
                }
                by_start.emplace_back(row.start, rowid);
            }
            std::sort(by_start.begin(), by_start.end(),
                      [](const auto& a, const auto& b) { return a.first > b.first; });
            for (std::size_t k = 1; plain && k < by_start.size(); ++k)
                plain = by_start[k - 1].first != by_start[k].first;
            std::vector<std::int64_t> newest;
            if (plain) {
                for (const auto& [start, rowid] : by_start) newest.push_back(rowid);
            } else {
                auto stmt = db.prepare_cached(kSelectNewest);
                if (!stmt) return util::make_error(kStorageError);
                ResetAfterUse done{*stmt};
                if (!(*stmt)->bind(1, scope)) return util::make_error(kStorageError);
                for (;;) {
                    auto row = (*stmt)->step();
                    if (!row) return util::make_error(kStorageError);
                    if (!*row) break;
                    newest.push_back((*stmt)->column_int64(0));
                }
            }
            auto title_cached = db.prepare_cached(kSelectTitle);
            if (!title_cached) return util::make_error(kStorageError);
            storage::Statement* title_stmt = *title_cached;
            ResetAfterUse title_done{title_stmt};
            for (const std::int64_t rowid : newest) {
                if (hits.size() >= kMaxHits) break;
                const auto found = rows.find(rowid);
                if (found == rows.end()) continue;
                title_stmt->reset();
                if (!title_stmt->bind(1, rowid)) return util::make_error(kStorageError);
                auto row = title_stmt->step();
                if (!row) return util::make_error(kStorageError);
                if (!*row) continue;
                auto id = title_stmt->column_text(0);
                auto title = title_stmt->column_text(1);
                if (!id || !title) return util::make_error(kStorageError);
                if (!match(rowid, *id, *title, found->second.doc, found->second.kind))
                    return util::make_error(kStorageError);
            }
        }
    }
    // Damaged index rows are replaced by the next search (best effort).
    if (!db.damaged())
        for (const auto& id : requeue) (void)detail::queue_key(db, scope, id);
    return search_hits_json(hits);
}

}  // namespace

util::Result<Json> MeetingStore::search_once(const std::string& scope, std::string_view query) {
    auto lowered = normalized_query(query);
    if (!lowered) return util::make_error(lowered.error());
    if (lowered->empty()) return Json::array();
    // Two characters make no trigram; quotes, backslashes and control
    // characters must be found in the raw data text.
    const std::string match =
        detail::query_needs_raw_text(*lowered) ? std::string() : detail::trigram_query(*lowered);
    if (!match.empty()) {
        const std::string probe = detail::probe_trigram(*lowered);
        auto locked = lock();
        if (!locked) return util::make_error(locked.error());
        if (locked->search_tables()) {
            // What other writers changed is indexed first; when it cannot be
            // (a file this process may not change), every row is read.
            auto& db = locked->db();
            for (int attempt = 0; attempt < 2; ++attempt) {
                auto found =
                    detail::find_newest_candidates(db, scope, match, probe, locked->newest_bound());
                if (!found) return util::make_error(kStorageError);
                if (!found->queued) {
                    if (found->size() == 0) return Json::array();
                    return search_indexed(db, scope, LoweredQuery(*lowered), *found);
                }
                if (attempt > 0 || !detail::index_queued(db)) break;
            }
            if (db.damaged()) return util::make_error(kStorageError);
        }
    }
    return search_rows(scope, *lowered);
}

util::Result<Json> MeetingStore::search_every_row(const std::string& scope,
                                                  std::string_view query) {
    auto lowered = normalized_query(query);
    if (!lowered) return util::make_error(lowered.error());
    if (lowered->empty()) return Json::array();
    return search_rows(scope, *lowered);
}

util::Result<Json> MeetingStore::search_rows(const std::string& scope, std::string_view lowered) {
    // Rows that pass the pre-test are copied out; the pre-test runs on the
    // statement's own buffer, so the text of a meeting that cannot match is
    // never copied. JSON reading and snippets run after the lock is released.
    struct Row {
        std::string id, title, data;
    };
    const LoweredQuery query(lowered);
    std::vector<Row> rows;
    {
        auto locked = lock();
        if (!locked) return util::make_error(locked.error());
        auto stmt = locked->db().prepare(kSelectRows);
        if (!stmt || !stmt->bind(1, scope)) return util::make_error(kStorageError);
        for (;;) {
            auto row = stmt->step();
            if (!row) return util::make_error(kStorageError);
            if (!*row) break;
            auto id = stmt->column_text_view(0);
            auto title = stmt->column_text_view(1);
            auto data = stmt->column_text_view(2);
            if (!id || !title || !data) return util::make_error(kStorageError);
            if (!query.found_in(*data) && !query.found_in(*title)) continue;
            rows.push_back(Row{std::string(*id), std::string(*title), std::string(*data)});
        }
    }

    std::vector<SearchHit> hits;
    for (const auto& row : rows) {
        append_hits(hits, match_data(row.id, row.title, row.data, query));
        if (hits.size() >= kMaxHits) break;
    }
    return search_hits_json(hits);
}

}  // namespace quillmorne::meeting::store
