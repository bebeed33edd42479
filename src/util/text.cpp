/*
 * Decodes, encodes, checks and trims text byte by byte, without the C locale. The UTF-8 readers
 * here all loop over decode_utf8, which moves the index forward on success and on failure alike,
 * so each loop ends; they differ in what they do with a failure. append_utf8 is the matching
 * writer, used for UTF-16 input and for excerpts.
 */
#include "util/text.h"

#include <cstdint>
#include <optional>

namespace quillmorne::util {
namespace {

bool is_white_space(char32_t c) {
    switch (c) {
        // clang-format off
        case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20: case 0x85: case 0xA0:
        case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
            // clang-format on
            return true;
        default:
            return c >= 0x2000 && c <= 0x200A;
    }
}

}  // namespace

// The first byte gives the length and the top bits of the code point; each continuation byte adds
// six more. The index changes just before a return, so text[i + k] counts from the start of the
// sequence.
std::optional<char32_t> decode_utf8(std::string_view text, std::size_t& i) {
    auto b0 = static_cast<std::uint8_t>(text[i]);
    std::size_t len;
    char32_t cp;
    if (b0 < 0x80) {
        ++i;
        return b0;
    } else if ((b0 & 0xE0) == 0xC0) {
        len = 2;
        cp = b0 & 0x1F;
    } else if ((b0 & 0xF0) == 0xE0) {
        len = 3;
        cp = b0 & 0x0F;
    } else if ((b0 & 0xF8) == 0xF0) {
        len = 4;
        cp = b0 & 0x07;
    } else {
        ++i;
        return std::nullopt;
    }
    // Checked before the continuation bytes are read, so the loop below stays inside the text.
    if (i + len > text.size()) {
        ++i;
        return std::nullopt;
    }
    for (std::size_t k = 1; k < len; ++k) {
        auto b = static_cast<std::uint8_t>(text[i + k]);
        if ((b & 0xC0) != 0x80) {
            ++i;
            return std::nullopt;
        }
        cp = (cp << 6) | (b & 0x3F);
    }
    // Smallest code point that needs each length, indexed by len. The bytes C0 AF decode to 0x2F,
    // below 0x80, and are refused as overlong.
    static constexpr char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
        ++i;
        return std::nullopt;
    }
    i += len;
    return cp;
}

// Splits the code point into groups of six bits behind a length mark: U+20AC becomes E2 82 AC.
void append_utf8(std::string& out, char32_t c) {
    if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) c = 0xFFFD;
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

std::optional<std::string> utf16_to_utf8(std::u16string_view units) {
    std::string out;
    // Three bytes per unit is the upper bound: a single unit needs at most three, and a surrogate
    // pair needs four for its two units.
    out.reserve(units.size() * 3);
    for (std::size_t i = 0; i < units.size(); ++i) {
        char32_t c = units[i];
        if (c >= 0xD800 && c <= 0xDBFF) {
            if (i + 1 >= units.size()) return std::nullopt;
            const char32_t low = units[i + 1];
            if (low < 0xDC00 || low > 0xDFFF) return std::nullopt;
            // Each half carries ten bits. D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 =
            // 0x1F600.
            c = 0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00);
            ++i;
        } else if (c >= 0xDC00 && c <= 0xDFFF) {
            return std::nullopt;
        }
        append_utf8(out, c);
    }
    return out;
}

bool is_valid_utf8(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size()) {
        if (!decode_utf8(text, i)) return false;
    }
    return true;
}

// Valid sequences are copied as they stand. Since decode_utf8 skips one byte per failure, a
// cut-off E2 82 at the end becomes two replacement characters.
std::string utf8_lossy(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    std::size_t i = 0;
    while (i < bytes.size()) {
        std::size_t start = i;
        if (decode_utf8(bytes, i)) {
            out.append(bytes.substr(start, i - start));
        } else {
            out += "\xEF\xBF\xBD";
        }
    }
    return out;
}

std::string trim_unicode_whitespace(std::string_view text) {
    std::size_t begin = 0;
    while (begin < text.size()) {
        std::size_t next = begin;
        auto cp = decode_utf8(text, next);
        if (!cp || !is_white_space(*cp)) break;
        begin = next;
    }
    std::size_t end = begin;  // end of the last non-space character
    // Walks forward over the rest and moves end after each character that is not white space, so
    // inner spaces stay. Invalid bytes count as text and are kept. If everything was white space,
    // end equals begin and the result is empty.
    std::size_t i = begin;
    while (i < text.size()) {
        auto cp = decode_utf8(text, i);
        if (!cp || !is_white_space(*cp)) end = i;
    }
    return std::string(text.substr(begin, end - begin));
}

bool is_ascii_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

bool valid_name(std::string_view name) {
    if (name.empty() || name.size() > 64) return false;
    for (const char c : name) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                        (c >= '0' && c <= '9') || c == '-' || c == '_';
        if (!ok) return false;
    }
    return true;
}

// The result is a view into the caller's text and must not outlive it.
std::string_view trim_ascii_space(std::string_view text) {
    while (!text.empty() && is_ascii_space(text.front())) text.remove_prefix(1);
    while (!text.empty() && is_ascii_space(text.back())) text.remove_suffix(1);
    return text;
}

bool starts_with(std::string_view text, std::string_view prefix) {
    return text.substr(0, prefix.size()) == prefix;
}

// Bytes of 0x80 and above pass unchanged, so UTF-8 sequences survive.
std::string ascii_lower(std::string_view text) {
    std::string out(text);
    for (auto& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

std::string excerpt(std::string_view text, std::size_t max_code_points) {
    std::string out;
    std::size_t count = 0;
    std::size_t i = 0;
    while (i < text.size()) {
        // Tested before the next character is decoded, so a text of exactly max_code_points gets
        // no "...".
        if (count == max_code_points) {
            out += "...";
            break;
        }
        const auto cp = decode_utf8(text, i);
        const char32_t c = cp.value_or(U'\uFFFD');
        if (c < 0x20 || c == 0x7F || (c >= 0x80 && c < 0xA0)) {
            static constexpr char kHex[] = "0123456789abcdef";
            out += "\\u{";
            if (c >= 0x10) out.push_back(kHex[(c >> 4) & 0xF]);
            out.push_back(kHex[c & 0xF]);
            out += "}";
        } else {
            append_utf8(out, c);
        }
        ++count;
    }
    return out;
}

}  // namespace quillmorne::util
