// Meeting search: the lower-casing with its fast paths, the snippets and the
// matching of one meeting's places.

#include <string.h>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <array>
#include <climits>
#include <set>

#include "meeting/store/meeting_store.h"
#include "meeting/store/search_index.h"
#include "storage/sqlite.h"
#include "util/text.h"

namespace quillmorne::meeting::store {
namespace {

using util::Json;

constexpr std::size_t kMaxHitsPerMeeting = 6;
constexpr std::size_t kMaxHits = 300;
constexpr std::size_t kSnippetChars = 160;
constexpr std::size_t kSnippetLead = 60;
constexpr std::string_view kEllipsis = "\xE2\x80\xA6";  // U+2026

constexpr std::string_view kSelectRows =
    "SELECT id, title, data_json FROM meetings WHERE account = ?1 ORDER BY started_at DESC LIMIT "
    "500";
// The same rows in the same order, without their data text.
constexpr std::string_view kSelectTitles =
    "SELECT id, title, typeof(data_json) = 'text' FROM meetings WHERE account = ?1 ORDER BY "
    "started_at DESC LIMIT 500";
constexpr std::string_view kSelectSearchData =
    "SELECT data_json FROM meetings WHERE account = ?1 AND id = ?2";

// Characters whose lower-case form needs more than a per-character table:
// U+0130 becomes "i" + U+0307 (two characters), and a capital sigma depends
// on its neighbours. The two non-ASCII characters whose lower-case form holds
// an ASCII letter are U+0130 and U+212A (KELVIN SIGN).
constexpr std::string_view kCapitalIDot = "\xC4\xB0";
constexpr std::string_view kKelvin = "\xE2\x84\xAA";

constexpr std::array<char, 256> make_ascii_lower() {
    std::array<char, 256> table{};
    for (int i = 0; i < 256; ++i)
        table[i] = static_cast<char>(i >= 'A' && i <= 'Z' ? i + ('a' - 'A') : i);
    return table;
}
constexpr auto kAsciiLower = make_ascii_lower();

bool contains(std::string_view text, std::string_view part) {
    return part.empty() || ::memmem(text.data(), text.size(), part.data(), part.size()) != nullptr;
}

std::string icu_lower(std::string_view text) {
    auto s = icu::UnicodeString::fromUTF8(icu::StringPiece(
        text.data(), static_cast<int32_t>(std::min<std::size_t>(text.size(), INT32_MAX))));
    s.toLower(icu::Locale::getRoot());
    std::string out;
    s.toUTF8String(out);
    return out;
}

// How often a byte occurs in meeting text, low for rare bytes: the search
// anchors on the rarest byte of the query.
int rarity(unsigned char c) {
    static constexpr std::string_view kByFrequency = "etaoinshrdlcumwfgypbvkjxqz";
    if (c == ' ' || c == '"') return 0;
    if (c >= 'a' && c <= 'z') return 1 + static_cast<int>(kByFrequency.find(static_cast<char>(c)));
    if (c >= '0' && c <= '9') return 12;
    if (c == ',' || c == '.' || c == ':') return 8;
    return 30;
}

// Whether the lower-cased ASCII needle occurs in the haystack, ASCII letters
// compared without case. Two rare bytes of the needle are looked for at
// once, 16 places per step, and the needle compared where both are found.
bool ascii_icase_contains(std::string_view hay, std::string_view needle) {
    const std::size_t n = needle.size();
    if (n == 0) return true;
    if (n > hay.size()) return false;
    auto rarer = [&](std::size_t a, std::size_t b) {
        return rarity(static_cast<unsigned char>(needle[a])) >
               rarity(static_cast<unsigned char>(needle[b]));
    };
    std::size_t k1 = 0;
    for (std::size_t j = 1; j < n; ++j)
        if (rarer(j, k1)) k1 = j;
    std::size_t k2 = k1 == 0 ? n - 1 : 0;
    for (std::size_t j = 0; j < n; ++j)
        if (j != k1 && rarer(j, k2)) k2 = j;
    // A letter matches both of its cases: (byte | 0x20) == lower.
    auto fold = [](char c) -> unsigned char { return c >= 'a' && c <= 'z' ? 0x20 : 0; };
    const auto c1 = static_cast<unsigned char>(needle[k1]);
    const auto c2 = static_cast<unsigned char>(needle[k2]);
    const unsigned char f1 = fold(needle[k1]);
    const unsigned char f2 = fold(needle[k2]);
    const auto* p = reinterpret_cast<const unsigned char*>(hay.data());
    const std::size_t last = hay.size() - n;  // the last place the needle can start
    auto matches_at = [&](std::size_t at) {
        for (std::size_t j = 0; j < n; ++j)
            if (kAsciiLower[p[at + j]] != needle[j]) return false;
        return true;
    };
    std::size_t at = 0;
#if defined(__SSE2__)
    const __m128i want1 = _mm_set1_epi8(static_cast<char>(c1));
    const __m128i want2 = _mm_set1_epi8(static_cast<char>(c2));
    const __m128i fold1 = _mm_set1_epi8(static_cast<char>(f1));
    const __m128i fold2 = _mm_set1_epi8(static_cast<char>(f2));
    // Places at .. at+15; the loads end at most at last + 15 + (n - 1) < size.
    for (; at + 16 <= last + 1; at += 16) {
        const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + at + k1));
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + at + k2));
        unsigned mask = static_cast<unsigned>(
            _mm_movemask_epi8(_mm_and_si128(_mm_cmpeq_epi8(_mm_or_si128(a, fold1), want1),
                                            _mm_cmpeq_epi8(_mm_or_si128(b, fold2), want2))));
        while (mask != 0) {
            if (matches_at(at + static_cast<std::size_t>(__builtin_ctz(mask)))) return true;
            mask &= mask - 1;
        }
    }
#endif
    for (; at <= last; ++at)
        if ((p[at + k1] | f1) == c1 && (p[at + k2] | f2) == c2 && matches_at(at)) return true;
    return false;
}

// Longer ASCII queries go through the lower-cased text and memmem, which
// stays linear whatever the text.
constexpr std::size_t kAnchorSearchLimit = 64;

}  // namespace

// Whether search_lower(text) contains the lower-cased query.
//
// Lower-casing turns non-ASCII characters into non-ASCII ones, except U+0130
// ("i" and a non-ASCII mark, so its "i" can only end an ASCII stretch of a
// match) and U+212A ("k"). Every other ASCII byte of the lower-case text is a
// raw ASCII byte lower-cased in place. So an ASCII stretch of the query that
// the raw text does not hold without case can only be found through those
// two characters; where they cannot help, the text is not lower-cased at all.
bool lowered_contains(std::string_view text, std::string_view lowered_query) {
    // The ASCII stretches of the query, longest first: each one must be in
    // the text (a query beyond ASCII then rarely needs the lower-casing).
    std::array<std::string_view, 8> stretches;
    std::size_t count = 0;
    for (std::size_t i = 0; i < lowered_query.size();) {
        std::size_t end = i;
        while (end < lowered_query.size() && static_cast<unsigned char>(lowered_query[end]) < 0x80)
            ++end;
        const auto stretch = lowered_query.substr(i, end - i);
        if (!stretch.empty() && (count == 0 || stretch.size() >= 2)) {
            if (count < stretches.size()) {
                stretches[count++] = stretch;
            } else {
                auto* shortest =
                    std::min_element(stretches.begin(), stretches.end(),
                                     [](auto a, auto b) { return a.size() < b.size(); });
                if (shortest->size() < stretch.size()) *shortest = stretch;
            }
        }
        i = end + 1;
    }
    std::sort(stretches.begin(), stretches.begin() + static_cast<std::ptrdiff_t>(count),
              [](auto a, auto b) { return a.size() > b.size(); });
    for (std::size_t k = 0; k < count; ++k) {
        const auto stretch = stretches[k];
        if (stretch.size() > kAnchorSearchLimit) continue;
        const bool found = ascii_icase_contains(text, stretch);
        if (found && stretch.size() == lowered_query.size()) return true;
        if (!found) {
            const bool via_dotted_i = stretch.back() == 'i';
            const bool via_kelvin = stretch.find('k') != std::string_view::npos;
            if ((!via_dotted_i || !contains(text, kCapitalIDot)) &&
                (!via_kelvin || !contains(text, kKelvin)))
                return false;
        }
    }
    return contains(search_lower(text), lowered_query);
}

namespace {

// Characters of the lower-case form of one character of valid text.
std::size_t lowered_length(char32_t c) { return c == 0x130 ? 2 : 1; }

using detail::Places;

// Gathers the places of a data text in one pass of a reader exactly as
// strict as util::parse_strict (duplicate keys, nesting beyond 128 levels, a
// byte order mark and trailing bytes are refused), but without building the
// value: only the texts and times searched are kept.
class PlacesReader : public nlohmann::json_sax<Json> {
  public:
    static constexpr std::size_t kMaxDepth = 128;
    explicit PlacesReader(Places& places) : places_(places) {}

    bool null() override { return scalar(Scalar{}); }
    bool boolean(bool) override { return scalar(Scalar{}); }
    bool number_integer(number_integer_t v) override {
        return scalar(Scalar{Kind::Integer, static_cast<std::int64_t>(v), nullptr});
    }
    bool number_unsigned(number_unsigned_t v) override {
        if (v > static_cast<number_unsigned_t>(INT64_MAX)) return scalar(Scalar{});
        return scalar(Scalar{Kind::Integer, static_cast<std::int64_t>(v), nullptr});
    }
    bool number_float(number_float_t, const string_t&) override { return scalar(Scalar{}); }
    bool string(string_t& v) override { return scalar(Scalar{Kind::String, 0, &v}); }
    bool binary(binary_t&) override { return false; }
    bool start_object(std::size_t) override { return open(true); }
    bool start_array(std::size_t) override { return open(false); }
    bool end_object() override { return close(); }
    bool end_array() override { return close(); }
    bool key(string_t& k) override {
        Frame& frame = frames_.back();
        if (frame.keys.size() < kLinearKeys) {
            for (const auto& seen : frame.keys)
                if (seen == k) return false;
        } else {
            if (frame.key_set.empty()) frame.key_set.insert(frame.keys.begin(), frame.keys.end());
            if (!frame.key_set.insert(k).second) return false;
        }
        frame.keys.push_back(k);
        frame.key = std::move(k);
        return true;
    }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
        return false;
    }

  private:
    enum class Role { Other, Data, Report, Lines, Line, Notes, Note, Screen, Shot, ReportList };
    enum class Kind { Other, Integer, String };
    struct Scalar {
        Kind kind = Kind::Other;
        std::int64_t integer = 0;
        string_t* text = nullptr;
    };
    struct Frame {
        bool object;
        Role role;
        std::size_t list = 0;  // ReportList: which one
        std::string key;       // objects: the key whose value comes next
        std::vector<std::string> keys;
        std::set<std::string, std::less<>> key_set;
    };
    // Objects with few members test repeats by walking them.
    static constexpr std::size_t kLinearKeys = 16;

    Role child_role(bool object, std::size_t& list) const {
        if (frames_.empty()) return object ? Role::Data : Role::Other;
        const Frame& parent = frames_.back();
        switch (parent.role) {
            case Role::Data:
                if (object) return parent.key == "report" ? Role::Report : Role::Other;
                if (parent.key == "lines") return Role::Lines;
                if (parent.key == "notes") return Role::Notes;
                if (parent.key == "screen") return Role::Screen;
                return Role::Other;
            case Role::Report:
                if (object) return Role::Other;
                for (std::size_t i = 0; i < kReportLists.size(); ++i)
                    if (parent.key == kReportLists[i]) {
                        list = i;
                        return Role::ReportList;
                    }
                return Role::Other;
            case Role::Lines:
                return object ? Role::Line : Role::Other;
            case Role::Notes:
                return object ? Role::Note : Role::Other;
            case Role::Screen:
                return object ? Role::Shot : Role::Other;
            default:
                return Role::Other;
        }
    }

    bool open(bool object) {
        if (done_ || frames_.size() >= kMaxDepth) return false;
        std::size_t list = 0;
        const Role role = child_role(object, list);
        if (role == Role::Line) places_.lines.emplace_back();
        if (role == Role::Note) places_.notes.emplace_back();
        if (role == Role::Shot) places_.screen.emplace_back();
        frames_.push_back(Frame{object, role, list, {}, {}, {}});
        return true;
    }
    bool close() {
        frames_.pop_back();
        if (frames_.empty()) done_ = true;
        return true;
    }

    bool scalar(Scalar v) {
        if (frames_.empty()) {
            if (done_) return false;
            done_ = true;
            return true;
        }
        const Frame& parent = frames_.back();
        const bool is_text = v.kind == Kind::String;
        const bool is_integer = v.kind == Kind::Integer;
        switch (parent.role) {
            case Role::Report:
                if (is_text && parent.key == "summary") places_.summary = std::move(*v.text);
                break;
            case Role::ReportList:
                if (is_text) places_.report_lists[parent.list].push_back(std::move(*v.text));
                break;
            case Role::Line: {
                auto& line = places_.lines.back();
                if (is_text && parent.key == "name") line.name = std::move(*v.text);
                if (is_text && parent.key == "text") line.text = std::move(*v.text);
                if (is_integer && parent.key == "start_ms") line.start_ms = v.integer;
                break;
            }
            case Role::Note: {
                auto& note = places_.notes.back();
                if (is_text && parent.key == "text") note.text = std::move(*v.text);
                if (is_integer && parent.key == "at") note.at = v.integer;
                break;
            }
            case Role::Shot: {
                auto& shot = places_.screen.back();
                if (is_text && parent.key == "note") shot.text = std::move(*v.text);
                if (is_integer && parent.key == "atMs") shot.at = v.integer;
                break;
            }
            default:
                break;
        }
        return true;
    }

    static constexpr std::array<std::string_view, 3> kReportLists = {"points", "decisions", "open"};
    Places& places_;
    std::vector<Frame> frames_;
    bool done_ = false;
};

}  // namespace

std::optional<Places> detail::read_places(std::string_view data_text) {
    if (data_text.size() >= 3 && data_text.substr(0, 3) == "\xEF\xBB\xBF") return std::nullopt;
    Places places;
    PlacesReader reader(places);
    try {
        if (!Json::sax_parse(data_text.begin(), data_text.end(), &reader,
                             nlohmann::detail::input_format_t::json, true))
            return std::nullopt;
    } catch (const std::exception&) {
        return std::nullopt;
    }
    return places;
}

namespace {

// One meeting's hits while its places are offered in order.
class Collector {
  public:
    Collector(const std::string& id, std::string_view query) : id_(id), query_(query) {}

    bool full() const { return hits_.size() >= kMaxHitsPerMeeting; }
    // `text` must contain the query (checked by the caller or here).
    void offer(std::string_view text, const char* kind, std::optional<std::int64_t> at_ms,
               bool checked = false) {
        if (full()) return;
        if (!checked && !lowered_contains(text, query_)) return;
        auto snippet = search_snippet(text, query_);
        if (!snippet) return;
        hits_.push_back(SearchHit{id_, kind, std::move(*snippet), at_ms});
    }
    std::vector<SearchHit> take() { return std::move(hits_); }

  private:
    const std::string& id_;
    std::string_view query_;
    std::vector<SearchHit> hits_;
};

}  // namespace

std::string search_lower(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        std::size_t run = i;
        while (run < text.size() && static_cast<unsigned char>(text[run]) < 0x80) ++run;
        if (run > i) {
            const std::size_t w = out.size();
            out.resize(w + (run - i));
            for (std::size_t k = 0; k < run - i; ++k)
                out[w + k] = kAsciiLower[static_cast<unsigned char>(text[i + k])];
            i = run;
            if (i >= text.size()) break;
        }
        const auto c = util::decode_utf8(text, i);
        // Damaged text and the context-dependent capital sigma go to ICU
        // whole, so the answer is ICU's in every case.
        if (!c || *c == 0x3A3) return icu_lower(text);
        if (*c == 0x130)
            out += "i\xCC\x87";
        else
            util::append_utf8(out, static_cast<char32_t>(u_tolower(static_cast<UChar32>(*c))));
    }
    return out;
}

std::optional<std::string> search_snippet(std::string_view raw, std::string_view lowered_query) {
    std::string repaired;
    std::string_view text = raw;
    if (!util::is_valid_utf8(raw)) {
        repaired = util::utf8_lossy(raw);
        text = repaired;
    }
    const std::string lowered = search_lower(text);
    const void* found =
        lowered_query.empty()
            ? lowered.data()
            : ::memmem(lowered.data(), lowered.size(), lowered_query.data(), lowered_query.size());
    if (found == nullptr) return std::nullopt;
    const auto byte_at = static_cast<std::size_t>(static_cast<const char*>(found) - lowered.data());
    std::size_t position = 0;  // in characters of the lower-case form
    for (std::size_t b = 0; b < byte_at; ++b)
        if ((static_cast<unsigned char>(lowered[b]) & 0xC0) != 0x80) ++position;

    // The character of the text whose lower-case form holds that position,
    // and the text's length in characters.
    std::size_t match = SIZE_MAX;
    std::size_t count = 0;
    std::size_t covered = 0;
    for (std::size_t i = 0; i < text.size(); ++count) {
        const auto c = util::decode_utf8(text, i);
        covered += lowered_length(c.value_or(0xFFFD));
        if (match == SIZE_MAX && covered > position) match = count;
    }
    if (match == SIZE_MAX) match = 0;  // not reached for valid text

    const std::size_t start = match > kSnippetLead ? match - kSnippetLead : 0;
    const std::size_t stop = std::min(count, start + kSnippetChars);
    // Byte offsets of the first and the last character taken.
    std::size_t from = 0;
    std::size_t to = 0;
    for (std::size_t n = 0; n < stop; ++n) {
        if (n == start) from = to;
        (void)util::decode_utf8(text, to);
    }
    if (start == stop) from = to;
    std::string snippet;
    if (start > 0) snippet += kEllipsis;
    snippet.append(text.substr(from, to - from));
    if (start + kSnippetChars < count) snippet += kEllipsis;
    return snippet;
}

std::vector<SearchHit> search_meeting(const std::string& id, std::string_view title,
                                      std::string_view data_text, std::string_view query) {
    if (!lowered_contains(data_text, query) && !lowered_contains(title, query)) return {};
    return match_meeting(id, title, data_text, query);
}

std::vector<SearchHit> match_meeting(const std::string& id, std::string_view title,
                                     std::string_view data_text, std::string_view query) {
    auto places = detail::read_places(data_text);
    if (!places) return {};

    Collector hits(id, query);
    hits.offer(title, "title", std::nullopt);
    hits.offer(places->summary, "summary", std::nullopt);
    for (const auto& line : places->lines) {
        if (hits.full()) break;
        if (!lowered_contains(line.text, query)) continue;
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

std::optional<std::vector<SearchHit>> detail::match_indexed(const std::string& id,
                                                            std::string_view title,
                                                            std::string_view encoded,
                                                            std::string_view query) {
    Collector hits(id, query);
    hits.offer(title, "title", std::nullopt);
    PlaceDecoder places(encoded);
    Place place;
    std::string joined;
    while (!hits.full()) {
        const int got = places.next(place);
        if (got < 0) return std::nullopt;
        if (got == 0) break;
        switch (place.kind) {
            case PlaceKind::Summary:
                hits.offer(place.text, "summary", std::nullopt);
                break;
            case PlaceKind::Line:
                if (lowered_contains(place.text, query))
                    hits.offer(place.text, "line", place.at, /*checked=*/true);
                break;
            case PlaceKind::NamedLine:
                if (lowered_contains(place.text, query)) {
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

detail::SearchIndex detail::build_search_index(std::string_view data_text) {
    auto places = read_places(data_text);
    if (!places) return SearchIndex{IndexKind::NotJson, {}, {}};
    if (!only_store_escapes(data_text)) return SearchIndex{IndexKind::ReadText, {}, {}};
    return SearchIndex{IndexKind::Indexed, build_filter(*places), encode_places(*places)};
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

// The search through the index, inside one read transaction so the rows,
// their side rows and the side rows written here agree. Rows found without
// an index of this format are indexed on the way and their side rows
// written at the end; a failure to write them changes nothing answered.
util::Result<Json> search_indexed(storage::Database& db, const std::string& scope,
                                  std::string_view q) {
    auto txn = storage::Transaction::begin(db);
    if (!txn) return util::make_error(kStorageError);
    struct Row {
        std::string id, title;
    };
    std::vector<Row> rows;
    {
        // typeof() reads the row's header only, not the data text.
        auto stmt = db.prepare(kSelectTitles);
        if (!stmt || !stmt->bind(1, scope)) return util::make_error(kStorageError);
        for (;;) {
            auto row = stmt->step();
            if (!row) return util::make_error(kStorageError);
            if (!*row) break;
            auto id = stmt->column_text(0);
            auto title = stmt->column_text(1);
            if (!id || !title || stmt->column_int64(2) != 1) return util::make_error(kStorageError);
            rows.push_back(Row{std::move(*id), std::move(*title)});
        }
    }

    auto data_stmt = db.prepare(kSelectSearchData);
    if (!data_stmt) return util::make_error(kStorageError);
    detail::IndexReader reader(db);
    std::vector<std::pair<std::string, detail::SearchIndex>> fills;
    std::vector<SearchHit> hits;
    for (const auto& row : rows) {
        if (hits.size() >= kMaxHits) break;
        std::optional<std::string> data;
        auto read_data = [&]() -> util::Status {
            if (data) return {};
            data_stmt->reset();
            if (!data_stmt->bind(1, scope) || !data_stmt->bind(2, row.id))
                return util::make_error(kStorageError);
            auto found = data_stmt->step();
            if (!found || !*found) return util::make_error(kStorageError);
            data = data_stmt->column_text(0);
            if (!data) return util::make_error(kStorageError);
            return {};
        };
        auto rebuild = [&]() -> util::Result<detail::SearchIndex> {
            if (auto read = read_data(); !read) return util::make_error(read.error());
            auto built = detail::build_search_index(*data);
            fills.emplace_back(row.id, built);
            return built;
        };

        auto stored = reader.filter(scope, row.id);
        if (!stored) return util::make_error(kStorageError);
        // The places are read in the statement's own buffer.
        std::optional<std::string_view> places;
        detail::SearchIndex index;
        if (*stored) {
            index = std::move(**stored);
        } else {
            auto built = rebuild();
            if (!built) return util::make_error(kStorageError);
            index = std::move(*built);
            places = index.places;
        }
        if (index.kind == detail::IndexKind::NotJson) continue;
        if (index.kind == detail::IndexKind::Indexed) {
            if (!lowered_contains(row.title, q) && !detail::filter_may_hold(index.filter, q))
                continue;
            if (!places) {
                auto read = reader.places(scope, row.id);
                if (!read) return util::make_error(kStorageError);
                places = *read;
            }
            if (places) {
                if (auto found = detail::match_indexed(row.id, row.title, *places, q)) {
                    append_hits(hits, std::move(*found));
                    continue;
                }
            }
            // Side rows that do not hold together are replaced.
            if (auto built = rebuild(); !built) return util::make_error(kStorageError);
        }
        if (auto read = read_data(); !read) return util::make_error(kStorageError);
        append_hits(hits, search_meeting(row.id, row.title, *data, q));
    }
    data_stmt->reset();
    reader.finish();
    bool written = true;
    for (const auto& [id, index] : fills)
        if (!detail::write_search_index(db, scope, id, index)) {
            written = false;
            break;
        }
    if (written) (void)txn->commit();
    return search_hits_json(hits);
}

}  // namespace

util::Result<Json> MeetingStore::search(const std::string& scope, std::string_view query) {
    auto lowered = normalized_query(query);
    if (!lowered) return util::make_error(lowered.error());
    if (lowered->empty()) return Json::array();
    if (!detail::query_needs_raw_text(*lowered)) {
        auto locked = lock();
        if (!locked) return util::make_error(kStorageError);
        if (search_tables_) return search_indexed(locked->db(), scope, *lowered);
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
    std::vector<Row> rows;
    {
        auto locked = lock();
        if (!locked) return util::make_error(kStorageError);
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
            if (!lowered_contains(*data, lowered) && !lowered_contains(*title, lowered)) continue;
            rows.push_back(Row{std::string(*id), std::string(*title), std::string(*data)});
        }
    }

    std::vector<SearchHit> hits;
    for (const auto& row : rows) {
        append_hits(hits, match_meeting(row.id, row.title, row.data, lowered));
        if (hits.size() >= kMaxHits) break;
    }
    return search_hits_json(hits);
}

}  // namespace quillmorne::meeting::store
