/*
 * Splits version text into three numbers and two lists of dot-separated identifiers, and ranks
 * parsed versions. Parsing cuts from the right, build metadata first, then pre-release, then the
 * numbers, and one bad part rejects the whole text. Comparison goes from the numbers to the lists
 * and stops at the first difference.
 */
#include "updates/semver.h"

#include <algorithm>

namespace quillmorne::updates {
namespace {

bool all_digits(std::string_view s) {
    // Empty text is not a number, so compare_identifier can take size() - 1 without wrapping.
    return !s.empty() &&
           std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool identifier_chars(std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
               c == '-';
    });
}

std::optional<std::uint64_t> number(std::string_view s) {
    if (!all_digits(s) || (s.size() > 1 && s[0] == '0')) return std::nullopt;
    std::uint64_t v = 0;
    for (char c : s) {
        const auto d = static_cast<std::uint64_t>(c - '0');
        // Tested before multiplying, since the product could wrap: 18446744073709551615 passes,
        // while the same number ending in 6 is refused.
        if (v > (UINT64_MAX - d) / 10) return std::nullopt;
        v = v * 10 + d;
    }
    return v;
}

std::optional<std::vector<std::string>> identifiers(std::string_view s, bool numeric_rule) {
    std::vector<std::string> out;
    std::size_t start = 0;
    for (;;) {
        const auto dot = s.find('.', start);
        const auto part = s.substr(start, dot == std::string_view::npos ? s.npos : dot - start);
        // Also catches empty parts, so "", "a..b" and "a." all fail.
        if (!identifier_chars(part)) return std::nullopt;
        // With the rule on, "01" is refused while "0" and "0a" pass; build metadata is read with
        // it off and may hold "001".
        if (numeric_rule && all_digits(part) && part.size() > 1 && part[0] == '0')
            return std::nullopt;
        out.emplace_back(part);
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    return out;
}

std::strong_ordering compare_identifier(const std::string& a, const std::string& b) {
    const bool an = all_digits(a), bn = all_digits(b);
    if (an && bn) {
        // Numbers without leading zeros (build metadata may have them: compare by length first).
        const auto a_trim = a.substr(std::min(a.find_first_not_of('0'), a.size() - 1));
        const auto b_trim = b.substr(std::min(b.find_first_not_of('0'), b.size() - 1));
        if (a_trim.size() != b_trim.size()) return a_trim.size() <=> b_trim.size();
        if (auto c = a_trim.compare(b_trim); c != 0) return c <=> 0;
        // Equal values still differ by their zeros: "07" ranks above "7".
        return a.size() <=> b.size();
    }
    if (an) return std::strong_ordering::less;
    if (bn) return std::strong_ordering::greater;
    // Plain character order, so "Beta" ranks below "alpha".
    return a.compare(b) <=> 0;
}

std::strong_ordering compare_list(const std::vector<std::string>& a,
                                  const std::vector<std::string>& b) {
    for (std::size_t i = 0; i < a.size() && i < b.size(); ++i)
        if (auto c = compare_identifier(a[i], b[i]); c != 0) return c;
    // When the shared part is equal the longer list wins: "alpha" is below "alpha.1".
    return a.size() <=> b.size();
}

}  // namespace

std::optional<SemVer> parse_semver(std::string_view text) {
    SemVer v;
    auto core = text;
    // The '+' must be cut off before looking for '-', because build metadata may contain dashes:
    // "1.0.0+a-b" has no pre-release.
    if (const auto plus = core.find('+'); plus != std::string_view::npos) {
        auto build = identifiers(core.substr(plus + 1), false);
        if (!build) return std::nullopt;
        v.build = std::move(*build);
        core = core.substr(0, plus);
    }
    if (const auto dash = core.find('-'); dash != std::string_view::npos) {
        auto pre = identifiers(core.substr(dash + 1), true);
        if (!pre) return std::nullopt;
        v.pre = std::move(*pre);
        core = core.substr(0, dash);
    }
    const auto d1 = core.find('.');
    if (d1 == std::string_view::npos) return std::nullopt;
    const auto d2 = core.find('.', d1 + 1);
    if (d2 == std::string_view::npos) return std::nullopt;
    auto major = number(core.substr(0, d1));
    auto minor = number(core.substr(d1 + 1, d2 - d1 - 1));
    auto patch = number(core.substr(d2 + 1));
    if (!major || !minor || !patch) return std::nullopt;
    v.major = *major;
    v.minor = *minor;
    v.patch = *patch;
    return v;
}

std::strong_ordering compare_semver(const SemVer& a, const SemVer& b) {
    if (auto c = a.major <=> b.major; c != 0) return c;
    if (auto c = a.minor <=> b.minor; c != 0) return c;
    if (auto c = a.patch <=> b.patch; c != 0) return c;
    // Needed before compare_list, which would rank the empty list of a release lowest and put
    // 1.0.0 below 1.0.0-rc.1.
    if (a.pre.empty() != b.pre.empty())
        return a.pre.empty() ? std::strong_ordering::greater : std::strong_ordering::less;
    if (auto c = compare_list(a.pre, b.pre); c != 0) return c;
    return compare_list(a.build, b.build);
}

}  // namespace quillmorne::updates
