#pragma once
// Semantic versions (2.0.0): parsing and precedence, for the update feed's
// versions and the running version.

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillmorne::updates {

struct SemVer {
    std::uint64_t major = 0, minor = 0, patch = 0;
    std::vector<std::string> pre;    // pre-release identifiers, empty for a release
    std::vector<std::string> build;  // build metadata identifiers
};

// The whole text must be one version: no "v" prefix, no blanks, no leading
// zeros in numbers, identifiers of [0-9A-Za-z-] only, numbers within 64 bits.
std::optional<SemVer> parse_semver(std::string_view text);

// Precedence: major, minor, patch, then pre-release (a release ranks above
// its pre-releases), then build metadata by the same identifier rules (so
// that two different texts never compare equal).
std::strong_ordering compare_semver(const SemVer& a, const SemVer& b);

}  // namespace quillmorne::updates
