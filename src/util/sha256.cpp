#include "util/sha256.h"

#include <sodium.h>

namespace quillmorne::util {

// libsodium's hash keeps no per-thread state, so a thread of a pool that
// lives to the end of the process leaves nothing behind.
std::array<std::uint8_t, 32> sha256(std::string_view data) {
    static_assert(crypto_hash_sha256_BYTES == 32);
    static const bool ready = sodium_init() >= 0;
    (void)ready;  // hashing needs no chosen implementation; the call only settles the library
    std::array<std::uint8_t, 32> out{};
    crypto_hash_sha256(out.data(), reinterpret_cast<const unsigned char*>(data.data()),
                       data.size());
    return out;
}
std::string hex_lower(const std::uint8_t* data, std::size_t size) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(size * 2);
    for (std::size_t i = 0; i < size; ++i) {
        out += digits[data[i] >> 4];
        out += digits[data[i] & 0x0f];
    }
    return out;
}

std::string sha256_hex(std::string_view data) {
    auto digest = sha256(data);
    return hex_lower(digest.data(), digest.size());
}

}  // namespace quillmorne::util
