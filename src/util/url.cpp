/*
 * Splits an absolute URL into normalised parts, joins the parts again, and reads and writes
 * form-encoded pairs. parse_url cleans the input, then takes scheme, authority, host, port, path,
 * query and fragment in that order; the host goes through parse_host, which chooses between IPv6,
 * IPv4 and a domain name. Input that breaks a rule yields nullopt, not a partial Url. The later
 * parts are percent-encoded with a set for their position, so serialize() and origin() can simply
 * concatenate what is stored.
 */
#include "util/url.h"

#include <algorithm>
#include <array>
#include <cstdio>

#include "util/text.h"

namespace quillmorne::util {
namespace {

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
// The caller checks is_hex first; another character would give a meaningless number.
int hex_value(char c) {
    if (is_digit(c)) return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return c - 'A' + 10;
}
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

void append_percent(std::string& out, unsigned char b) {
    static const char* digits = "0123456789ABCDEF";
    out += '%';
    out += digits[b >> 4];
    out += digits[b & 15];
}

enum class EncodeSet { Userinfo, Path, SpecialQuery, Fragment };

// Tells whether a byte must be escaped in the given part. '%' is in none of the sets, so escapes
// already present in the input pass through and are not encoded twice.
bool in_set(unsigned char b, EncodeSet set) {
    if (b < 0x20 || b >= 0x7F) return true;  // C0 controls, DEL, non-ASCII
    const char c = static_cast<char>(b);
    // Fragment set.
    if (c == ' ' || c == '"' || c == '<' || c == '>' || c == '`') {
        // The grave accent is the one character of this group that a query keeps as it is.
        return set != EncodeSet::SpecialQuery || c != '`';
    }
    switch (set) {
        case EncodeSet::Fragment:
            return false;
        case EncodeSet::SpecialQuery:
            return c == '#' || c == '\'';
        case EncodeSet::Path:
            return c == '#' || c == '?' || c == '{' || c == '}';
        case EncodeSet::Userinfo:
            return c == '#' || c == '?' || c == '{' || c == '}' || c == '/' || c == ':' ||
                   c == ';' || c == '=' || c == '@' || c == '[' || c == '\\' || c == ']' ||
                   c == '^' || c == '|';
    }
    return false;
}

// Works on bytes, so a character of several bytes gets one escape for each: U+00E9 becomes %C3%A9.
std::string encode(std::string_view text, EncodeSet set) {
    std::string out;
    out.reserve(text.size());
    for (char ch : text) {
        auto b = static_cast<unsigned char>(ch);
        if (in_set(b, set))
            append_percent(out, b);
        else
            out += ch;
    }
    return out;
}

// Compares exactly, so the scheme must be lower-cased before the call.
bool is_special_scheme(std::string_view s) {
    return s == "http" || s == "https" || s == "ws" || s == "wss" || s == "ftp" || s == "file";
}

// One IPv4 number part; nullopt when it is not a number.
std::optional<std::uint64_t> ipv4_number(std::string_view part) {
    if (part.empty()) return std::nullopt;
    // The prefix selects the base: "0x7f" is 127, "010" is octal 8, and a lone "0" stays decimal.
    int radix = 10;
    if (part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
        part.remove_prefix(2);
        radix = 16;
    } else if (part.size() >= 2 && part[0] == '0') {
        part.remove_prefix(1);
        radix = 8;
    }
    // A bare "0x" has no digits left and counts as zero.
    if (part.empty()) return 0;
    std::uint64_t value = 0;
    for (char c : part) {
        int d;
        if (radix == 16 && is_hex(c))
            d = hex_value(c);
        else if (radix == 10 && is_digit(c))
            d = c - '0';
        else if (radix == 8 && c >= '0' && c <= '7')
            d = c - '0';
        else
            return std::nullopt;
        value = value * radix + d;
        // The largest limit in parse_ipv4 is 2^32, so a value returned here is refused there.
        // Stopping near 2^40 also keeps the 64-bit product from overflowing on long digit strings.
        if (value > 0xFFFFFFFFull * 256) return value;  // clearly too large; stop growing
    }
    return value;
}

// Gives at least one part, even for empty text, so callers may use back() without a check. The
// parts are views into text.
std::vector<std::string_view> split(std::string_view text, char sep) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    while (true) {
        auto pos = text.find(sep, start);
        if (pos == std::string_view::npos) {
            parts.push_back(text.substr(start));
            return parts;
        }
        parts.push_back(text.substr(start, pos - start));
        start = pos + 1;
    }
}

// Decides whether a host has to be an IPv4 address. One trailing dot is ignored, so "1.2.3.4."
// counts.
bool ends_in_number(std::string_view host) {
    auto parts = split(host, '.');
    if (parts.back().empty()) {
        if (parts.size() == 1) return false;
        parts.pop_back();
    }
    std::string_view last = parts.back();
    // Any run of digits qualifies, even "09", which ipv4_number then refuses as octal. Such a host
    // fails as a whole and is not taken for a domain name.
    if (!last.empty() && std::all_of(last.begin(), last.end(), is_digit)) return true;
    if (last.size() >= 2 && last[0] == '0' && (last[1] == 'x' || last[1] == 'X')) {
        auto rest = last.substr(2);
        return std::all_of(rest.begin(), rest.end(), is_hex);
    }
    return false;
}

// Accepts one to four parts; the last one fills all the bytes that the earlier parts leave.
std::optional<std::string> parse_ipv4(std::string_view host) {
    auto parts = split(host, '.');
    if (parts.back().empty() && parts.size() > 1) parts.pop_back();
    if (parts.size() > 4) return std::nullopt;
    std::vector<std::uint64_t> numbers;
    for (auto p : parts) {
        auto n = ipv4_number(p);
        if (!n) return std::nullopt;
        numbers.push_back(*n);
    }
    for (std::size_t i = 0; i + 1 < numbers.size(); ++i)
        if (numbers[i] > 255) return std::nullopt;
    // The last part must be below 256^(5 - count). For "127.1" that is 256^3, and the sum 127 *
    // 256^3 + 1 is written as 127.0.0.1.
    std::uint64_t limit = 1;
    for (std::size_t i = 0; i < 5 - numbers.size(); ++i) limit *= 256;
    if (numbers.back() >= limit) return std::nullopt;
    std::uint64_t ipv4 = numbers.back();
    for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
        std::uint64_t factor = 1;
        for (std::size_t k = 0; k < 3 - i; ++k) factor *= 256;
        ipv4 += numbers[i] * factor;
    }
    char buf[32];
    std::snprintf(buf, sizeof buf, "%u.%u.%u.%u", unsigned((ipv4 >> 24) & 255),
                  unsigned((ipv4 >> 16) & 255), unsigned((ipv4 >> 8) & 255), unsigned(ipv4 & 255));
    return std::string(buf);
}

// Takes the text between the brackets and returns the shortened form with brackets. piece is the
// index of the next 16-bit group to fill; compress is the index just after "::", or -1 while none
// was seen.
std::optional<std::string> parse_ipv6(std::string_view input) {
    std::array<std::uint16_t, 8> address{};
    int piece = 0;
    int compress = -1;
    std::size_t p = 0;
    // Gives NUL past the end, so the code can look ahead without separate bounds checks.
    auto at = [&](std::size_t i) -> char { return i < input.size() ? input[i] : '\0'; };
    if (at(p) == ':') {
        if (at(p + 1) != ':') return std::nullopt;
        p += 2;
        // "::" uses up one group itself, so it stands for at least one zero group.
        compress = ++piece;
    }
    while (p < input.size()) {
        if (piece == 8) return std::nullopt;
        if (at(p) == ':') {
            // A second "::" would leave the number of zeros in each undefined.
            if (compress != -1) return std::nullopt;
            ++p;
            compress = ++piece;
            continue;
        }
        unsigned value = 0;
        int length = 0;
        while (length < 4 && p < input.size() && is_hex(at(p))) {
            value = value * 16 + hex_value(at(p));
            ++p;
            ++length;
        }
        if (at(p) == '.') {
            if (length == 0) return std::nullopt;
            // The digits just read as hexadecimal belong to a dotted IPv4 tail, so step back and
            // read them again as decimal.
            p -= length;
            // The IPv4 tail fills two groups, so at most six may come before it.
            if (piece > 6) return std::nullopt;
            int seen = 0;
            while (p < input.size()) {
                // -1 means no digit yet, which tells a missing number from a zero. A digit after a
                // leading 0 is refused, so "01" fails.
                int ipv4_piece = -1;
                if (seen > 0) {
                    if (at(p) == '.' && seen < 4)
                        ++p;
                    else
                        return std::nullopt;
                }
                if (!is_digit(at(p))) return std::nullopt;
                while (is_digit(at(p))) {
                    int n = at(p) - '0';
                    if (ipv4_piece == -1)
                        ipv4_piece = n;
                    else if (ipv4_piece == 0)
                        return std::nullopt;
                    else
                        ipv4_piece = ipv4_piece * 10 + n;
                    if (ipv4_piece > 255) return std::nullopt;
                    ++p;
                }
                // Two decimal numbers share a group: "1.2" first stores 0x01 and then 0x0102. The
                // index moves on after the second and the fourth number.
                address[piece] = static_cast<std::uint16_t>(address[piece] * 0x100 + ipv4_piece);
                ++seen;
                if (seen == 2 || seen == 4) ++piece;
            }
            if (seen != 4) return std::nullopt;
            break;
        } else if (at(p) == ':') {
            ++p;
            // A single ':' must be followed by another group, so "1:" is refused.
            if (p >= input.size()) return std::nullopt;
        } else if (p < input.size()) {
            // At the end of the input neither branch returns, and the last group is stored below.
            return std::nullopt;
        }
        address[piece] = static_cast<std::uint16_t>(value);
        ++piece;
    }
    if (compress != -1) {
        // The groups after "::" were stored right behind it and now move to the end. For "::1"
        // compress is 1 and piece is 2, so one swap takes the 1 from index 1 to index 7 and leaves
        // zeros before it.
        int swaps = piece - compress;
        piece = 7;
        while (piece != 0 && swaps > 0) {
            std::swap(address[piece], address[compress + swaps - 1]);
            --piece;
            --swaps;
        }
    } else if (piece != 8) {
        // Without "::" all eight groups must be written out.
        return std::nullopt;
    }
    // Serialise: the first longest run of two or more zero pieces becomes "::".
    int best = -1, best_len = 1;
    for (int i = 0; i < 8;) {
        if (address[i] != 0) {
            ++i;
            continue;
        }
        int j = i;
        while (j < 8 && address[j] == 0) ++j;
        // The strict comparison keeps the first of equally long runs. 1:0:0:2:0:0:0:3 has runs of
        // two and three, so the second is shortened and the text is 1:0:0:2::3.
        if (j - i > best_len) {
            best = i;
            best_len = j - i;
        }
        i = j;
    }
    std::string out = "[";
    bool ignore0 = false;
    for (int i = 0; i < 8; ++i) {
        if (ignore0 && address[i] == 0) continue;
        ignore0 = false;
        if (best == i) {
            // The group before the run has already written its ':', so one more completes the
            // "::"; at index 0 both are needed.
            out += (i == 0) ? "::" : ":";
            ignore0 = true;
            continue;
        }
        char buf[8];
        std::snprintf(buf, sizeof buf, "%x", unsigned(address[i]));
        out += buf;
        if (i != 7) out += ':';
    }
    out += ']';
    return out;
}

bool forbidden_domain_char(unsigned char b) {
    if (b <= 0x20 || b == 0x7F) return true;
    switch (b) {
        case '#':
        case '/':
        case ':':
        case '<':
        case '>':
        case '?':
        case '@':
        case '[':
        case '\\':
        case ']':
        case '^':
        case '|':
        // Hosts are checked after decoding, so a '%' here is a broken or doubly encoded escape.
        case '%':
            return true;
        default:
            return false;
    }
}

// Fills url.host and the IDNA flag. On false the caller drops the Url, so what was set by then
// does not matter.
bool parse_host(std::string_view input, Url& url) {
    if (input.empty()) return false;
    if (input.front() == '[') {
        if (input.back() != ']') return false;
        auto v6 = parse_ipv6(input.substr(1, input.size() - 2));
        if (!v6) return false;
        url.host = *v6;
        return true;
    }
    // Decoding comes before the character check, so "%2F" in a host is refused just as '/' would
    // be, and "ex%41mple.com" becomes "example.com".
    std::string decoded = percent_decode(input);
    if (!is_valid_utf8(decoded)) return false;
    std::string ascii;
    bool non_ascii = false;
    for (char c : decoded) {
        auto b = static_cast<unsigned char>(c);
        if (b >= 0x80) {
            non_ascii = true;
            ascii += c;
            continue;
        }
        if (forbidden_domain_char(b)) return false;
        ascii += lower(c);
    }
    if (ascii.empty()) return false;
    // A non-ASCII host is stored as UTF-8 with just its ASCII letters lower-cased. It skips the
    // IPv4 test, and the flag tells the user of the Url about it.
    url.host_needs_idna = non_ascii;
    if (!non_ascii && ends_in_number(ascii)) {
        auto v4 = parse_ipv4(ascii);
        if (!v4) return false;
        url.host = *v4;
        return true;
    }
    url.host = ascii;
    return true;
}

// Encoded dots count as dots, otherwise "%2e%2e" would stay in the path as an ordinary segment.
bool single_dot(std::string_view s) { return s == "." || s == "%2e" || s == "%2E"; }
bool double_dot(std::string_view s) {
    if (s.size() == 2) return s == "..";
    std::string l = ascii_lower(s);
    return l == ".%2e" || l == "%2e." || l == "%2e%2e";
}

// Resolves dot segments while it splits: "/a/./b/../c" becomes "/a/c".
std::string parse_path(std::string_view input) {
    // input starts after the host/port; for special schemes "\" counts as "/".
    std::vector<std::string> segments;
    // Each segment is written with a '/' in front, so the leading one goes first; "/a" would
    // otherwise come out as "//a".
    if (!input.empty() && (input.front() == '/' || input.front() == '\\')) input.remove_prefix(1);
    std::size_t start = 0;
    while (true) {
        std::size_t end = start;
        while (end < input.size() && input[end] != '/' && input[end] != '\\') ++end;
        std::string_view seg = input.substr(start, end - start);
        bool last = end >= input.size();
        if (double_dot(seg)) {
            // At the root there is nothing to remove, so surplus ".." segments have no effect.
            if (!segments.empty()) segments.pop_back();
            // A dot segment at the end leaves a directory: the added empty segment turns "/a/b/.."
            // into "/a/".
            if (last) segments.emplace_back();
        } else if (single_dot(seg)) {
            if (last) segments.emplace_back();
        } else {
            segments.push_back(encode(seg, EncodeSet::Path));
        }
        if (last) break;
        start = end + 1;
    }
    std::string out;
    for (const auto& s : segments) {
        out += '/';
        out += s;
    }
    if (out.empty()) out.push_back('/');
    return out;
}

}  // namespace

// Expects a lower-case scheme; 0 means that no default is known.
std::uint16_t default_port(std::string_view scheme) {
    if (scheme == "http" || scheme == "ws") return 80;
    if (scheme == "https" || scheme == "wss") return 443;
    if (scheme == "ftp") return 21;
    return 0;
}

// Accepts absolute URLs: without a scheme and its ':' the result is nullopt.
std::optional<Url> parse_url(std::string_view raw) {
    // Leading and trailing C0 controls and spaces go; tabs and newlines anywhere.
    while (!raw.empty() && static_cast<unsigned char>(raw.front()) <= 0x20) raw.remove_prefix(1);
    while (!raw.empty() && static_cast<unsigned char>(raw.back()) <= 0x20) raw.remove_suffix(1);
    std::string input;
    input.reserve(raw.size());
    // Done before any part is split off, so a line break inside the scheme or host cannot change
    // where the parts begin.
    for (char c : raw)
        if (c != '\t' && c != '\n' && c != '\r') input += c;

    Url url;
    std::size_t i = 0;
    if (input.empty() || !is_alpha(input[0])) return std::nullopt;
    while (i < input.size() && (is_alpha(input[i]) || is_digit(input[i]) || input[i] == '+' ||
                                input[i] == '-' || input[i] == '.'))
        ++i;
    if (i >= input.size() || input[i] != ':') return std::nullopt;
    url.scheme = ascii_lower(std::string_view(input).substr(0, i));
    ++i;
    // For these schemes '?' and '#' are not split off: "mailto:a?b" has the path "a?b".
    if (!is_special_scheme(url.scheme) || url.scheme == "file") {
        // Opaque for our purposes: keep the rest as the path.
        url.path = input.substr(i);
        return url;
    }
    url.special = true;
    std::string_view rest = std::string_view(input).substr(i);
    while (!rest.empty() && (rest.front() == '/' || rest.front() == '\\')) rest.remove_prefix(1);

    std::size_t auth_end = 0;
    while (auth_end < rest.size() && rest[auth_end] != '/' && rest[auth_end] != '\\' &&
           rest[auth_end] != '?' && rest[auth_end] != '#')
        ++auth_end;
    std::string_view authority = rest.substr(0, auth_end);
    rest.remove_prefix(auth_end);

    // The last '@' ends the user part and earlier ones are encoded: "a@b@host" has the username
    // "a%40b" and the host "host".
    if (auto at = authority.rfind('@'); at != std::string_view::npos) {
        std::string_view info = authority.substr(0, at);
        authority.remove_prefix(at + 1);
        auto colon = info.find(':');
        // Without a colon the length is npos, and substr then takes the whole text as the
        // username.
        url.username = encode(info.substr(0, colon), EncodeSet::Userinfo);
        if (colon != std::string_view::npos)
            url.password = encode(info.substr(colon + 1), EncodeSet::Userinfo);
        if (authority.empty()) return std::nullopt;
    }
    // Host and port: the port follows the last ":" outside brackets.
    std::string_view host = authority;
    std::optional<std::string_view> port_text;
    {
        // Colons inside brackets belong to an IPv6 address: "[::1]:8080" gives the host "[::1]"
        // and the port text "8080". The scan stops at the first colon outside them, so "a:1:2"
        // leaves "1:2", which the digit check refuses.
        bool in_brackets = false;
        for (std::size_t k = 0; k < authority.size(); ++k) {
            char c = authority[k];
            if (c == '[') in_brackets = true;
            if (c == ']') in_brackets = false;
            if (c == ':' && !in_brackets) {
                host = authority.substr(0, k);
                port_text = authority.substr(k + 1);
                break;
            }
        }
    }
    if (!parse_host(host, url)) return std::nullopt;
    if (port_text && !port_text->empty()) {
        std::uint32_t port = 0;
        for (char c : *port_text) {
            if (!is_digit(c)) return std::nullopt;
            port = port * 10 + (c - '0');
            // Checked after each digit, so a long number is refused before it can overflow.
            if (port > 65535) return std::nullopt;
        }
        if (port != default_port(url.scheme)) url.port = static_cast<std::uint16_t>(port);
    }

    std::string_view path = rest;
    std::optional<std::string_view> query, fragment;
    // The fragment is cut off before the query is looked for, so in "/a#b?c" the '?' stays part of
    // the fragment.
    if (auto h = path.find('#'); h != std::string_view::npos) {
        fragment = path.substr(h + 1);
        path = path.substr(0, h);
    }
    if (auto q = path.find('?'); q != std::string_view::npos) {
        query = path.substr(q + 1);
        path = path.substr(0, q);
    }
    url.path = parse_path(path);
    // An empty query is still stored, so a URL that ends in '?' keeps it in serialize().
    if (query) url.query = encode(*query, EncodeSet::SpecialQuery);
    if (fragment) url.fragment = encode(*fragment, EncodeSet::Fragment);
    return url;
}

// Leaves out the user part and the path. Schemes that are not split into host and port share the
// text "null", so two equal results of that kind do not show a common origin.
std::string Url::origin() const {
    if (!special || scheme == "file") return "null";
    std::string out = scheme + "://" + host;
    if (port) {
        out += ':';
        out += std::to_string(*port);
    }
    return out;
}

std::string Url::serialize() const {
    // The path holds everything after the colon here, so nothing else needs to be added.
    if (!special) return scheme + ":" + path;
    std::string out = scheme + "://";
    if (!username.empty() || !password.empty()) {
        out += username;
        if (!password.empty()) {
            out += ':';
            out += password;
        }
        out += '@';
    }
    out += host;
    if (port) {
        out += ':';
        out += std::to_string(*port);
    }
    out += path;
    if (query) {
        out += '?';
        out += *query;
    }
    if (fragment) {
        out += '#';
        out += *fragment;
    }
    return out;
}

// A space becomes '+' and a real '+' becomes %2B, so decoding can tell them apart: "a b&c" gives
// "a+b%26c".
std::string form_encode(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    for (char c : bytes) {
        if (is_alpha(c) || is_digit(c) || c == '*' || c == '-' || c == '.' || c == '_')
            out += c;
        else if (c == ' ')
            out += '+';
        else
            append_percent(out, static_cast<unsigned char>(c));
    }
    return out;
}

std::string form_serialize(const FormPairs& pairs) {
    std::string out;
    for (const auto& [name, value] : pairs) {
        // Each pair writes at least '=', so out is empty just before the first one, even when
        // names are empty.
        if (!out.empty()) out += '&';
        out += form_encode(name);
        out += '=';
        out += form_encode(value);
    }
    return out;
}

std::string percent_decode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        // A '%' without two hexadecimal digits after it is copied as it stands, so "100%" is
        // unchanged. Decoded output is not scanned again: "%2541" gives "%41".
        if (text[i] == '%' && i + 2 < text.size() && is_hex(text[i + 1]) && is_hex(text[i + 2])) {
            out += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

// Keeps order and duplicates. "a=1&&b" gives ("a", "1") and ("b", ""), and just the first '='
// splits, so "a=b=c" has the value "b=c".
FormPairs form_parse(std::string_view query) {
    FormPairs pairs;
    for (auto piece : split(query, '&')) {
        if (piece.empty()) continue;
        std::string_view name = piece, value;
        if (auto eq = piece.find('='); eq != std::string_view::npos) {
            name = piece.substr(0, eq);
            value = piece.substr(eq + 1);
        }
        auto decode = [](std::string_view s) {
            // '+' is replaced before percent decoding; the other way round a "%2B" would end up as
            // a space.
            std::string plus(s);
            for (char& c : plus)
                if (c == '+') c = ' ';
            // Decoded bytes may be any values, so invalid UTF-8 is replaced last, once the escapes
            // of a character have been joined.
            return utf8_lossy(percent_decode(plus));
        };
        pairs.emplace_back(decode(name), decode(value));
    }
    return pairs;
}

}  // namespace quillmorne::util
