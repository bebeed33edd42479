#pragma once
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace quillmorne::util {

// SHA-256 by libsodium, loaded at the first hash. Never fails: where the
// library cannot be loaded the digest comes from our own code (the same
// digest, slower), since callers such as the account scope have no error path.
std::array<std::uint8_t, 32> sha256(std::string_view data);
// Lower-case hexadecimal digest, 64 characters.
std::string sha256_hex(std::string_view data);
std::string hex_lower(const std::uint8_t* data, std::size_t size);

namespace detail {
// The digest without libsodium.
std::array<std::uint8_t, 32> sha256_portable(std::string_view data);
}  // namespace detail

}  // namespace quillmorne::util
