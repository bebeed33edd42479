#pragma once
#include <optional>
#include <string>
#include <string_view>

namespace quillmorne::util {

// Standard alphabet with padding.
std::string base64_encode(std::string_view bytes);
// URL-safe alphabet without padding.
std::string base64url_encode(std::string_view bytes);
// Standard alphabet; padding required when the length asks for it. nullopt on
// any character outside the alphabet.
std::optional<std::string> base64_decode(std::string_view text);

}  // namespace quillmorne::util
