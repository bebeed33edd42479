// Meeting search: the lower-casing with its fast paths, the snippets and the
// matching of one meeting's places.

#include <string.h>
#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <array>
#include <climits>

#include "meeting/store/meeting_store.h"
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

// Characters whose lower-case form needs more than a per-character table:
// U+0130 becomes "i" + U+0307 (two characters), and a capital sigma depends
// on its neighbours. The two non-ASCII characters whose lower-case form holds
// an ASCII letter are U+0130 and U+212A (KELVIN SIGN).
constexpr std::string_view kCapitalIDot = "\xC4\xB0";
constexpr std::string_view kCapitalSigma = "\xCE\xA3";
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

bool is_ascii(std::string_view text) {
    for (const char c : text)
        if (static_cast<unsigned char>(c) >= 0x80) return false;
    return true;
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
// compared without case. The needle's rarest byte is searched for with
// memchr (both cases), the rest compared around each place found.
bool ascii_icase_contains(std::string_view hay, std::string_view needle) {
    const std::size_t n = needle.size();
    if (n == 0) return true;
    if (n > hay.size()) return false;
    std::size_t k = 0;
    for (std::size_t j = 1; j < n; ++j)
        if (rarity(static_cast<unsigned char>(needle[j])) >
            rarity(static_cast<unsigned char>(needle[k])))
            k = j;
    const char lower = needle[k];
    const char upper = (lower >= 'a' && lower <= 'z') ? static_cast<char>(lower - 32) : lower;
    const char* base = hay.data();
    // The anchor lies in [k, end): the needle must fit around it.
    const std::size_t end = hay.size() - (n - 1 - k);
    auto next = [&](char c, std::size_t from) -> std::size_t {
        if (from >= end) return end;
        const void* p = std::memchr(base + from, c, end - from);
        return p ? static_cast<std::size_t>(static_cast<const char*>(p) - base) : end;
    };
    std::size_t at_lower = next(lower, k);
    std::size_t at_upper = upper == lower ? end : next(upper, k);
    while (at_lower < end || at_upper < end) {
        const std::size_t at = std::min(at_lower, at_upper);
        const char* start = base + at - k;
        bool same = true;
        for (std::size_t j = 0; j < n && same; ++j)
            same = kAsciiLower[static_cast<unsigned char>(start[j])] == needle[j];
        if (same) return true;
        if (at == at_lower) at_lower = next(lower, at + 1);
        if (at == at_upper) at_upper = next(upper, at + 1);
    }
    return false;
}

// Longer ASCII queries go through the lower-cased text and memmem, which
// stays linear whatever the text.
constexpr std::size_t kAnchorSearchLimit = 64;

// Whether search_lower(text) contains the lower-cased query.
bool lowered_contains(std::string_view text, std::string_view lowered_query) {
    if (lowered_query.size() <= kAnchorSearchLimit && is_ascii(lowered_query)) {
        if (ascii_icase_contains(text, lowered_query)) return true;
        // Only these two can add an ASCII letter the raw bytes do not show.
        if (!contains(text, kCapitalIDot) && !contains(text, kKelvin)) return false;
    }
    return contains(search_lower(text), lowered_query);
}

// Characters of the lower-case form of one character of valid text.
std::size_t lowered_length(char32_t c) { return c == 0x130 ? 2 : 1; }

std::optional<std::int64_t> time_of(const Json& object, std::string_view key) {
    if (!object.is_object()) return std::nullopt;
    auto it = object.find(key);
    if (it == object.end()) return std::nullopt;
    return util::as_int64(*it);
}

const std::string& text_of(const Json& object, std::string_view key) {
    static const std::string empty;
    if (!object.is_object()) return empty;
    auto it = object.find(key);
    if (it == object.end() || !it->is_string()) return empty;
    return it->get_ref<const std::string&>();
}

const Json& array_of(const Json& object, std::string_view key) {
    static const Json empty = Json::array();
    if (!object.is_object()) return empty;
    auto it = object.find(key);
    if (it == object.end() || !it->is_array()) return empty;
    return *it;
}

const Json& object_of(const Json& object, std::string_view key) {
    static const Json empty = Json::object();
    if (!object.is_object()) return empty;
    auto it = object.find(key);
    if (it == object.end() || !it->is_object()) return empty;
    return *it;
}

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
    if (!util::is_valid_utf8(text) || contains(text, kCapitalSigma)) return icu_lower(text);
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
        const auto c = util::decode_utf8(text, i);  // valid: checked above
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

    // Character offsets of the text, and the character whose lower-case form
    // holds that position.
    std::vector<std::size_t> offsets;
    offsets.reserve(text.size() + 1);
    std::size_t match = SIZE_MAX;
    std::size_t covered = 0;
    for (std::size_t i = 0; i < text.size();) {
        offsets.push_back(i);
        const auto c = util::decode_utf8(text, i);
        covered += lowered_length(c.value_or(0xFFFD));
        if (match == SIZE_MAX && covered > position) match = offsets.size() - 1;
    }
    const std::size_t count = offsets.size();
    offsets.push_back(text.size());
    if (match == SIZE_MAX) match = count;

    const std::size_t start = match > kSnippetLead ? match - kSnippetLead : 0;
    const std::size_t stop = std::min(count, start + kSnippetChars);
    std::string snippet;
    if (start > 0) snippet += kEllipsis;
    snippet.append(text.substr(offsets[start], offsets[stop] - offsets[start]));
    if (start + kSnippetChars < count) snippet += kEllipsis;
    return snippet;
}

std::vector<SearchHit> search_meeting(const std::string& id, std::string_view title,
                                      std::string_view data_text, std::string_view query) {
    if (!lowered_contains(data_text, query) && !lowered_contains(title, query)) return {};
    auto parsed = util::parse_strict(data_text);
    if (!parsed) return {};
    const Json& data = *parsed;
    const Json& report = object_of(data, "report");

    Collector hits(id, query);
    hits.offer(title, "title", std::nullopt);
    hits.offer(text_of(report, "summary"), "summary", std::nullopt);
    for (const auto& line : array_of(data, "lines")) {
        if (hits.full()) break;
        const std::string& text = text_of(line, "text");
        if (!lowered_contains(text, query)) continue;
        auto name = line.find("name");  // line is an object: its text matched
        if (name != line.end() && name->is_string())
            hits.offer(name->get_ref<const std::string&>() + ": " + text, "line",
                       time_of(line, "start_ms"), /*checked=*/true);
        else
            hits.offer(text, "line", time_of(line, "start_ms"), /*checked=*/true);
    }
    for (const auto& note : array_of(data, "notes")) {
        if (hits.full()) break;
        hits.offer(text_of(note, "text"), "note", time_of(note, "at"));
    }
    for (const auto& shot : array_of(data, "screen")) {
        if (hits.full()) break;
        hits.offer(text_of(shot, "note"), "screen", time_of(shot, "atMs"));
    }
    for (const char* list : {"points", "decisions", "open"}) {
        for (const auto& item : array_of(report, list)) {
            if (hits.full()) break;
            if (item.is_string())
                hits.offer(item.get_ref<const std::string&>(), "report", std::nullopt);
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

util::Result<Json> MeetingStore::search(const std::string& scope, std::string_view query) {
    // A query longer than the largest text a meeting stores is refused
    // before it costs a pass over every meeting.
    if (query.size() > kMaxDataBytes) return util::make_error(kStorageError);
    const std::string lowered = search_lower(util::trim_unicode_whitespace(query));
    std::size_t chars = 0;
    for (std::size_t b = 0; b < lowered.size() && chars < 2; ++b)
        if ((static_cast<unsigned char>(lowered[b]) & 0xC0) != 0x80) ++chars;
    if (chars < 2) return Json::array();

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
            auto id = stmt->column_text(0);
            auto title = stmt->column_text(1);
            auto data = stmt->column_text(2);
            if (!id || !title || !data) return util::make_error(kStorageError);
            rows.push_back(Row{std::move(*id), std::move(*title), std::move(*data)});
        }
    }

    std::vector<SearchHit> hits;
    for (const auto& row : rows) {
        auto found = search_meeting(row.id, row.title, row.data, lowered);
        for (auto& hit : found) {
            if (hits.size() >= kMaxHits) break;
            hits.push_back(std::move(hit));
        }
        if (hits.size() >= kMaxHits) break;
    }
    return search_hits_json(hits);
}

}  // namespace quillmorne::meeting::store
