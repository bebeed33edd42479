#pragma once
// The error texts of the library and the knowledge pages (private).

#include <string>
#include <string_view>

namespace quillmorne::library {

inline constexpr const char* kSignInExpired = "quillmorne_error:sign_in_required:expired";

inline std::string library_error(std::string_view code) {
    return "quillmorne_error:library:" + std::string(code);
}
inline std::string knowledge_error(std::string_view code) {
    return "quillmorne_error:brain:" + std::string(code);
}

}  // namespace quillmorne::library
