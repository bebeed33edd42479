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
    // Longest first; at most 8 of them (an insertion sort, which GCC's
    // bounds warnings also read right).
    for (std::size_t k = 1; k < count; ++k)
        for (std::size_t j = k; j > 0 && stretches[j - 1].size() < stretches[j].size(); --j)
            std::swap(stretches[j - 1], stretches[j]);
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
