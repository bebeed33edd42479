/*
 * Converts bytes to base64 text and back by regrouping 8-bit bytes as 6-bit alphabet indexes. Both
 * encoders share one routine and differ in alphabet and padding; the decoder reads the standard
 * padded form, so unpadded or URL-safe output is not generally valid input for it.
 */
#include "util/base64.h"

#include <array>
#include <cstdint>

namespace quillmorne::util {
namespace {

constexpr char kStd[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kUrl[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

std::string encode(std::string_view in, const char* alphabet, bool pad) {
    std::string out;
    // Rounds up to whole groups of four: 4 input bytes give (4 + 2) / 3 * 4 = 8. Without padding
    // this is an upper bound.
    out.reserve((in.size() + 2) / 3 * 4);
    std::size_t i = 0;
    // The cast keeps bytes of 0x80 and above from being sign-extended and spilling into their
    // neighbours in n.
    auto byte = [&](std::size_t k) { return static_cast<std::uint8_t>(in[k]); };
    for (; i + 3 <= in.size(); i += 3) {
        // "Man" is 0x4D616E, which splits into 19, 22, 5, 46 and gives "TWFu".
        std::uint32_t n = (byte(i) << 16) | (byte(i + 1) << 8) | byte(i + 2);
        out += alphabet[(n >> 18) & 63];
        out += alphabet[(n >> 12) & 63];
        out += alphabet[(n >> 6) & 63];
        out += alphabet[n & 63];
    }
    std::size_t rest = in.size() - i;
    // One byte fills two characters, the low four bits of the second being zero: "M" gives indexes
    // 19 and 16, so "TQ==".
    if (rest == 1) {
        std::uint32_t n = byte(i) << 16;
        out += alphabet[(n >> 18) & 63];
        out += alphabet[(n >> 12) & 63];
        if (pad) out += "==";
    } else if (rest == 2) {
        std::uint32_t n = (byte(i) << 16) | (byte(i + 1) << 8);
        out += alphabet[(n >> 18) & 63];
        out += alphabet[(n >> 12) & 63];
        out += alphabet[(n >> 6) & 63];
        if (pad) out += '=';
    }
    return out;
}

}  // namespace

std::string base64_encode(std::string_view bytes) { return encode(bytes, kStd, true); }
std::string base64url_encode(std::string_view bytes) { return encode(bytes, kUrl, false); }

std::optional<std::string> base64_decode(std::string_view text) {
    std::array<int, 256> map{};
    // The -1 also covers '=', so padding anywhere but in the last one or two places is refused by
    // the loop below.
    map.fill(-1);
    for (int i = 0; i < 64; ++i) map[static_cast<unsigned char>(kStd[i])] = i;
    if (text.size() % 4 != 0) return std::nullopt;
    std::size_t padding = 0;
    if (!text.empty() && text.back() == '=') padding = (text.size() >= 2 && text[text.size() - 2] == '=') ? 2 : 1;
    std::string out;
    out.reserve(text.size() / 4 * 3);
    std::uint32_t acc = 0;
    int bits = 0;
    for (std::size_t i = 0; i < text.size() - padding; ++i) {
        int v = map[static_cast<unsigned char>(text[i])];
        if (v < 0) return std::nullopt;
        // Old bits shift out of the top of acc harmlessly: it is unsigned, and at most 12 bits are
        // pending at once. For "TQ==", 19 and 16 make 12 bits, the upper eight give 'M', and the
        // remaining four are dropped.
        acc = (acc << 6) | static_cast<std::uint32_t>(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out += static_cast<char>((acc >> bits) & 0xff);
        }
    }
    return out;
}

}  // namespace quillmorne::util
