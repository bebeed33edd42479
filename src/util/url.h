#pragma once
// URL handling, written once: a URL parser after the WHATWG URL rules for
// the special schemes (http, https, ws, wss, ftp) without a base URL, origins
// and their serialisation, and application/x-www-form-urlencoded encoding and
// decoding. Other schemes parse only as far as their scheme (opaque origin).
//
// Hosts with characters outside ASCII are kept as given and marked: no
// Punycode conversion is done here, so such a host never serialises to a clean
// origin (the service addresses must be written in Punycode already).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quillmorne::util {

struct Url {
    std::string scheme;    // lower case, without ":"
    bool special = false;  // http, https, ws, wss, ftp
    std::string username;  // percent-encoded
    std::string password;  // percent-encoded
    std::string host;      // serialised host ("" for non-special)
    bool host_needs_idna = false;
    std::optional<std::uint16_t> port;    // none when absent or the scheme's default
    std::string path;                     // serialised path ("/" at least for special)
    std::optional<std::string> query;     // without "?"
    std::optional<std::string> fragment;  // without "#"

    // The whole URL as the URL rules write it.
    std::string serialize() const;
    // The ASCII serialisation of the origin: "null" for opaque origins.
    std::string origin() const;
};

// Absolute URL without a base; nullopt on failure.
std::optional<Url> parse_url(std::string_view input);

// Default port of a special scheme (0: none, e.g. for "file").
std::uint16_t default_port(std::string_view scheme);

// ---- application/x-www-form-urlencoded ----
using FormPairs = std::vector<std::pair<std::string, std::string>>;
// One byte string: ASCII letters, digits, "*", "-", ".", "_" kept, space as
// "+", every other byte "%XX" (upper-case hexadecimal).
std::string form_encode(std::string_view bytes);
// Pairs joined by "&", each "name=value".
std::string form_serialize(const FormPairs& pairs);
// Split at "&" (empty pieces skipped), first "=" between name and value,
// "+" as space, percent-decoding ("%" without two hex digits kept), invalid
// UTF-8 replaced by U+FFFD. Order and repeats kept.
FormPairs form_parse(std::string_view query);
// Percent-decoding of bytes only ("%" without two hex digits kept).
std::string percent_decode(std::string_view text);

}  // namespace quillmorne::util
