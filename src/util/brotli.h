#pragma once
// Brotli decompression (the page assets and the tools that build them).

#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>

namespace quillmorne::util {

// The decompressed bytes of one complete brotli stream. nullopt when the
// stream is damaged or cut short, when bytes follow its end, or when the
// result would exceed `max_size` bytes.
std::optional<std::string> brotli_decompress(
    std::span<const std::uint8_t> compressed,
    std::size_t max_size = std::numeric_limits<std::size_t>::max());

}  // namespace quillmorne::util
