// Text handling of the meeting search: lower-casing with its fast paths, the
// contains test on lower-cased text, and the snippets.

#include <string.h>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#include <algorithm>
#include <array>
#include <climits>

#include "meeting/store/meeting_store.h"
#include "util/icu.h"
#include "util/text.h"

namespace quillmorne::meeting::store {
namespace {

constexpr std::size_t kSnippetChars = 160;
constexpr std::size_t kSnippetLead = 60;
constexpr std::string_view kEllipsis = "\xE2\x80\xA6";  // U+2026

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

// ICU's lower-case form of the whole text. Should ICU be missing (it loads at
// first use), ASCII letters only, of the text read with U+FFFD for damage.
std::string icu_lower(std::string_view text) {
    const auto& icu = util::icu();
    if (!icu) {
        std::string out = util::utf8_lossy(text);
        for (auto& c : out) c = kAsciiLower[static_cast<unsigned char>(c)];
        return out;
    }
    return util::icu_to_utf8(*icu, util::icu_lower(*icu, util::icu_from_utf8(*icu, text)));
}

// ICU's simple lower-case form of one character (the character itself
// without ICU).
char32_t char_lower(char32_t c) {
    const auto& icu = util::icu();
    return icu ? static_cast<char32_t>(icu->char_to_lower(static_cast<UChar32>(c))) : c;
}

// How often a byte occurs in meeting text, low for rare bytes: the search
// anchors on the rarest bytes of the query.
constexpr std::array<unsigned char, 256> make_rarity() {
    std::array<unsigned char, 256> table{};
    constexpr std::string_view kByFrequency = "etaoinshrdlcumwfgypbvkjxqz";
    for (int c = 0; c < 256; ++c) {
        unsigned char r = 30;
        if (c == ' ' || c == '"') r = 0;
        if (c >= '0' && c <= '9') r = 12;
        if (c == ',' || c == '.' || c == ':') r = 8;
        if (c >= 'a' && c <= 'z')
            r = static_cast<unsigned char>(1 + kByFrequency.find(static_cast<char>(c)));
        table[static_cast<std::size_t>(c)] = r;
    }
    return table;
}
constexpr auto kRarity = make_rarity();

// Stretches longer than this are not looked for byte by byte: such queries
// go through the lower-cased text and memmem, which stays linear whatever the
// text. The characters compared around an anchor are bounded alike.
constexpr std::size_t kAnchorSearchLimit = 64;

// The lower-case form of one valid character other than U+0130 and a capital
// sigma, as search_lower gives it.
char32_t lower_one(char32_t c) {
    return c < 0x80 ? static_cast<unsigned char>(kAsciiLower[c]) : char_lower(c);
}

// Characters whose lower-case form depends on more than the character.
bool lowered_alone(char32_t c) { return c != 0x130 && c != 0x3A3; }

}  // namespace

LoweredQuery::LoweredQuery(std::string_view lowered_query) : query_(lowered_query) {
    const std::string_view q = query_;
    // The ASCII stretches: the first one whatever its length, the others
    // from two bytes on; at most 8, the longest kept.
    for (std::size_t i = 0; i < q.size();) {
        std::size_t end = i;
        while (end < q.size() && static_cast<unsigned char>(q[end]) < 0x80) ++end;
        const std::size_t size = end - i;
        if (size > 0 && (count_ == 0 || size >= 2)) {
            Stretch stretch;
            stretch.at = i;
            stretch.size = size;
            if (count_ < stretches_.size()) {
                stretches_[count_++] = stretch;
            } else {
                auto* shortest =
                    std::min_element(stretches_.begin(), stretches_.end(),
                                     [](const auto& a, const auto& b) { return a.size < b.size; });
                if (shortest->size < size) *shortest = stretch;
            }
        }
        i = end + 1;
    }
    // Longest first (an insertion sort, which GCC's bounds warnings also
    // read right).
    for (std::size_t k = 1; k < count_; ++k)
        for (std::size_t j = k; j > 0 && stretches_[j - 1].size < stretches_[j].size; --j)
            std::swap(stretches_[j - 1], stretches_[j]);
    auto fold = [](char c) -> unsigned char { return c >= 'a' && c <= 'z' ? 0x20 : 0; };
    for (std::size_t k = 0; k < count_; ++k) {
        Stretch& s = stretches_[k];
        const std::string_view needle = q.substr(s.at, s.size);
        auto rarer = [&](std::size_t a, std::size_t b) {
            return kRarity[static_cast<unsigned char>(needle[a])] >
                   kRarity[static_cast<unsigned char>(needle[b])];
        };
        s.k1 = 0;
        for (std::size_t j = 1; j < s.size; ++j)
            if (rarer(j, s.k1)) s.k1 = j;
        s.k2 = s.k1 == 0 ? s.size - 1 : 0;
        for (std::size_t j = 0; j < s.size; ++j)
            if (j != s.k1 && rarer(j, s.k2)) s.k2 = j;
        s.c1 = static_cast<unsigned char>(needle[s.k1]);
        s.c2 = static_cast<unsigned char>(needle[s.k2]);
        s.f1 = fold(needle[s.k1]);
        s.f2 = fold(needle[s.k2]);
        s.via_dotted_i = needle.back() == 'i';
        s.via_kelvin = needle.find('k') != std::string_view::npos;
    }
    const bool all_ascii = count_ == 1 && stretches_[0].size == q.size();
    for (std::size_t k = 0; k < count_; ++k) {
        if (stretches_[k].size > kAnchorSearchLimit) continue;
        if (!all_ascii && stretches_[k].size < 2) break;
        anchor_ = k;
        break;
    }
    if (all_ascii || anchor_ >= count_ || !util::is_valid_utf8(q)) return;
    const Stretch& a = stretches_[anchor_];
    for (std::size_t i = 0; i < a.at;) before_.push_back(*util::decode_utf8(q, i));
    std::reverse(before_.begin(), before_.end());
    for (std::size_t i = a.at + a.size; i < q.size();) after_.push_back(*util::decode_utf8(q, i));
    around_ = before_.size() + after_.size() <= kAnchorSearchLimit;
}

std::size_t LoweredQuery::find(const Stretch& s, std::string_view hay, std::size_t from) const {
    const std::size_t n = s.size;
    if (n > hay.size() || from > hay.size() - n) return std::string_view::npos;
    const char* needle = query_.data() + s.at;
    const auto* p = reinterpret_cast<const unsigned char*>(hay.data());
    const std::size_t last = hay.size() - n;  // the last place the needle can start
    auto matches_at = [&](std::size_t at) {
        for (std::size_t j = 0; j < n; ++j)
            if (kAsciiLower[p[at + j]] != needle[j]) return false;
        return true;
    };
    std::size_t at = from;
#if defined(__SSE2__)
    // A letter matches both of its cases: (byte | 0x20) == lower.
    const __m128i want1 = _mm_set1_epi8(static_cast<char>(s.c1));
    const __m128i want2 = _mm_set1_epi8(static_cast<char>(s.c2));
    const __m128i fold1 = _mm_set1_epi8(static_cast<char>(s.f1));
    const __m128i fold2 = _mm_set1_epi8(static_cast<char>(s.f2));
    // Places at .. at+15; the loads end at most at last + 15 + (n - 1) < size.
    for (; at + 16 <= last + 1; at += 16) {
        const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + at + s.k1));
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + at + s.k2));
        unsigned mask = static_cast<unsigned>(
            _mm_movemask_epi8(_mm_and_si128(_mm_cmpeq_epi8(_mm_or_si128(a, fold1), want1),
                                            _mm_cmpeq_epi8(_mm_or_si128(b, fold2), want2))));
        while (mask != 0) {
            const std::size_t place = at + static_cast<std::size_t>(__builtin_ctz(mask));
            if (matches_at(place)) return place;
            mask &= mask - 1;
        }
    }
#endif
    for (; at <= last; ++at)
        if ((p[at + s.k1] | s.f1) == s.c1 && (p[at + s.k2] | s.f2) == s.c2 && matches_at(at))
            return at;
    return std::string_view::npos;
}

bool LoweredQuery::may_come_otherwise(const Stretch& s, std::string_view text) {
    return (s.via_dotted_i && contains(text, kCapitalIDot)) ||
           (s.via_kelvin && contains(text, kKelvin));
}

int LoweredQuery::matches_around(std::string_view text, std::size_t at) const {
    std::size_t t = at;  // the characters before the anchor, back to front
    for (const char32_t want : before_) {
        if (t == 0) return 0;
        std::size_t start = t - 1;
        for (int k = 0;
             k < 3 && start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80; ++k)
            --start;
        std::size_t i = start;
        const auto c = util::decode_utf8(text, i);
        if (!c || i != t || !lowered_alone(*c)) return -1;
        if (lower_one(*c) != want) return 0;
        t = start;
    }
    std::size_t i = at + stretches_[anchor_].size;
    for (const char32_t want : after_) {
        if (i >= text.size()) return 0;
        const auto c = util::decode_utf8(text, i);
        if (!c || !lowered_alone(*c)) return -1;
        if (lower_one(*c) != want) return 0;
    }
    return 1;
}

bool LoweredQuery::found_lowering_all(std::string_view text) const {
    return contains(search_lower(text), query_);
}

// Whether search_lower(text) contains the query.
//
// Lower-casing turns non-ASCII characters into non-ASCII ones, except U+0130
// ("i" and a non-ASCII mark, so its "i" can only end an ASCII stretch of a
// match) and U+212A ("k"). Every other ASCII byte of the lower-case text is a
// raw ASCII byte lower-cased in place. So an ASCII stretch of the query that
// the raw text does not hold without case can only be found through those
// two characters; where they cannot help, the text is not lower-cased at all.
bool LoweredQuery::found_in(std::string_view text) const {
    if (around_) {
        const Stretch& a = stretches_[anchor_];
        for (std::size_t at = find(a, text, 0); at != std::string_view::npos;
             at = find(a, text, at + 1)) {
            const int here = matches_around(text, at);
            if (here > 0) return true;
            if (here < 0) return found_lowering_all(text);
        }
        return may_come_otherwise(a, text) && found_lowering_all(text);
    }
    // Each ASCII stretch, longest first, must be in the text.
    for (std::size_t k = 0; k < count_; ++k) {
        const Stretch& s = stretches_[k];
        if (s.size > kAnchorSearchLimit) continue;
        const bool found = find(s, text, 0) != std::string_view::npos;
        if (found && s.size == query_.size()) return true;
        if (!found && !may_come_otherwise(s, text)) return false;
    }
    return found_lowering_all(text);
}

bool LoweredQuery::can_skip_in(std::string_view buffer) const {
    return anchor_ < count_ && !may_come_otherwise(stretches_[anchor_], buffer);
}

std::size_t LoweredQuery::next_anchor(std::string_view buffer, std::size_t from) const {
    const std::size_t at = find(stretches_[anchor_], buffer, from);
    return at == std::string_view::npos ? buffer.size() : at;
}

bool lowered_contains(std::string_view text, std::string_view lowered_query) {
    return LoweredQuery(lowered_query).found_in(text);
}

namespace {

// Characters of the lower-case form of one character of valid text.
std::size_t lowered_length(char32_t c) { return c == 0x130 ? 2 : 1; }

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
            util::append_utf8(out, char_lower(*c));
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

}  // namespace quillmorne::meeting::store
