#pragma once
// minisign signatures, verified with libsodium (Ed25519): the prehashed "ED"
// form (BLAKE2b-512 of the data is signed) and the legacy "Ed" form (the data
// itself), each with its trusted comment signed over too.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "util/result.h"

namespace quillmorne::updates {

struct MinisignKey {
    std::array<std::uint8_t, 8> key_id{};
    std::array<std::uint8_t, 32> public_key{};
};

// A public key in any of its usual spellings: the Base64 text of a whole
// public key file (as the runtime profile carries it), the file's text
// ("untrusted comment: ..." line and key line), or the key line alone.
util::Result<MinisignKey> parse_minisign_key(std::string_view text);

// Verifies a signature file's text (four lines) over `data` with `key`.
// Success gives the trusted comment (the text after "trusted comment: ").
// Errors name what failed: malformed signature, unknown algorithm, key id
// mismatch, bad signature, bad trusted comment signature.
util::Result<std::string> minisign_verify(const MinisignKey& key, std::string_view data,
                                          std::string_view signature_text);

}  // namespace quillmorne::updates
