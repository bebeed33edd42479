#pragma once
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace quillmorne::util {

std::array<std::uint8_t, 32> sha256(std::string_view data);
// Lower-case hexadecimal digest, 64 characters.
std::string sha256_hex(std::string_view data);
std::string hex_lower(const std::uint8_t* data, std::size_t size);

}  // namespace quillmorne::util
