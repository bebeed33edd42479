#pragma once
// Four-character codes ('oapp', 'lgit', audio property selectors): four bytes
// read as a 32-bit number, the first byte highest.

#include <cstdint>
#include <optional>
#include <string_view>

namespace quillmorne::util {

// For constants written in code: four_cc("oapp").
constexpr std::uint32_t four_cc(const char (&code)[5]) {
    return (std::uint32_t(std::uint8_t(code[0])) << 24) |
           (std::uint32_t(std::uint8_t(code[1])) << 16) |
           (std::uint32_t(std::uint8_t(code[2])) << 8) | std::uint32_t(std::uint8_t(code[3]));
}

// For outside text: exactly four bytes, else nullopt.
constexpr std::optional<std::uint32_t> parse_four_cc(std::string_view code) {
    if (code.size() != 4) return std::nullopt;
    std::uint32_t value = 0;
    for (char c : code) value = (value << 8) | static_cast<std::uint8_t>(c);
    return value;
}

}  // namespace quillmorne::util
