/*
 * Reads minisign public keys and checks signature texts against them through libsodium. Layout,
 * decoded lengths, algorithm letters and key id are settled first, so fixed offsets can be used
 * afterwards. Then the signature over the data is checked, and last the one over the trusted
 * comment, which is returned only when both hold. Lines are views into the text being parsed, so
 * that text must outlive them.
 */
#include "updates/minisign.h"

#include <cstring>
#include <optional>
#include <vector>

#include "util/base64.h"
#include "util/sodium.h"

namespace quillmorne::updates {
namespace {

// Both layouts start with two algorithm letters and an 8-byte key id, which puts the key or
// signature at offset 10, as the copies below assume.
constexpr std::size_t kKeyBytes = 2 + 8 + 32;
constexpr std::size_t kSignatureBytes = 2 + 8 + 64;
constexpr std::string_view kUntrusted = "untrusted comment:";
// The trailing space belongs to the prefix, so the comment cut off after it starts at its own
// first character.
constexpr std::string_view kTrusted = "trusted comment: ";

// A final newline adds no line, but a blank line counts: "a\nb\n" and "a\n\n" both give two. One
// '\r' is dropped per line, so CRLF text reads the same.
std::vector<std::string_view> lines_of(std::string_view text) {
    std::vector<std::string_view> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        auto end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        auto line = text.substr(start, end - start);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        lines.push_back(line);
        start = end + 1;
    }
    return lines;
}

std::optional<std::string> decode(std::string_view line) {
    if (line.empty()) return std::nullopt;
    return util::base64_decode(line);
}

std::optional<MinisignKey> key_from_line(std::string_view line) {
    auto raw = decode(line);
    // The size test must come first: it keeps the two letter reads and the copies below within the
    // decoded bytes.
    if (!raw || raw->size() != kKeyBytes || (*raw)[0] != 'E' || (*raw)[1] != 'd')
        return std::nullopt;
    MinisignKey key;
    std::memcpy(key.key_id.data(), raw->data() + 2, 8);
    std::memcpy(key.public_key.data(), raw->data() + 10, 32);
    return key;
}

std::optional<MinisignKey> key_from_file_text(std::string_view text) {
    const auto lines = lines_of(text);
    if (lines.size() != 2 || lines[0].substr(0, kUntrusted.size()) != kUntrusted)
        return std::nullopt;
    return key_from_line(lines[1]);
}

}  // namespace

util::Result<MinisignKey> parse_minisign_key(std::string_view text) {
    // Without this, a lone key line ending in a newline would miss the single-line branch below.
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' '))
        text.remove_suffix(1);
    if (auto key = key_from_file_text(text)) return *key;
    if (text.find('\n') == std::string_view::npos) {
        if (auto key = key_from_line(text)) return *key;
        // A whole file in Base64 fails as a key line because its decoded text starts with 'u', not
        // 'E'; only then is it unpacked and read as a file.
        if (auto file = decode(text))
            if (auto key = key_from_file_text(*file)) return *key;
    }
    return util::make_error("the update public key is not a minisign public key");
}

util::Result<std::string> minisign_verify(const MinisignKey& key, std::string_view data,
                                          std::string_view signature_text) {
    const auto& sodium = util::sodium();
    if (!sodium) return util::make_error("the signature library did not start: " + sodium.error());
    const auto lines = lines_of(signature_text);
    if (lines.size() != 4 || lines[0].substr(0, kUntrusted.size()) != kUntrusted ||
        lines[2].substr(0, kTrusted.size()) != kTrusted)
        return util::make_error("the signature is malformed");
    const auto sig = decode(lines[1]);
    const auto global = decode(lines[3]);
    if (!sig || sig->size() != kSignatureBytes || !global || global->size() != crypto_sign_BYTES)
        return util::make_error("the signature is malformed");
    const bool prehashed = (*sig)[0] == 'E' && (*sig)[1] == 'D';
    const bool legacy = (*sig)[0] == 'E' && (*sig)[1] == 'd';
    if (!prehashed && !legacy) return util::make_error("the signature algorithm is not supported");
    // The id is only a label that gives a clearer error early; the proof is the signature check
    // below.
    if (std::memcmp(sig->data() + 2, key.key_id.data(), 8) != 0)
        return util::make_error("the signature was made with another key");
    const auto* signature = reinterpret_cast<const unsigned char*>(sig->data() + 10);

    int verified = -1;
    if (prehashed) {
        // The full 64-byte digest, without a hash key, is what the signer signed; another length
        // would make every prehashed signature fail.
        unsigned char hash[crypto_generichash_BYTES_MAX];
        sodium->generichash(hash, sizeof hash, reinterpret_cast<const unsigned char*>(data.data()),
                            data.size(), nullptr, 0);
        verified =
            sodium->sign_verify_detached(signature, hash, sizeof hash, key.public_key.data());
    } else {
        verified = sodium->sign_verify_detached(signature,
                                                reinterpret_cast<const unsigned char*>(data.data()),
                                                data.size(), key.public_key.data());
    }
    if (verified != 0) return util::make_error("the signature does not match the data");

    const std::string comment(lines[2].substr(kTrusted.size()));
    // The second signature covers the 64 raw signature bytes followed by the comment without its
    // prefix, leaving out letters and key id. This ties the comment to this signature, so one
    // moved from another signature fails. The explicit length matters because the bytes may
    // contain zeros.
    std::string signed_comment(sig->data() + 10, 64);
    signed_comment += comment;
    if (sodium->sign_verify_detached(reinterpret_cast<const unsigned char*>(global->data()),
                                     reinterpret_cast<const unsigned char*>(signed_comment.data()),
                                     signed_comment.size(), key.public_key.data()) != 0)
        return util::make_error("the trusted comment signature does not match");
    return comment;
}

}  // namespace quillmorne::updates
