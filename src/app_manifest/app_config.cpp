#include "app_manifest/app_config.h"

#include "util/brotli.h"
#include "util/text.h"

namespace quillmorne::app_manifest {

namespace {

// Moves i past one character; a byte that starts no valid UTF-8 sequence
// counts as one character of its own, so that damaged text still advances.
void skip_char(std::string_view text, std::size_t& i) { (void)util::decode_utf8(text, i); }

// Whether a grant's execution context fits the calling page.
bool context_matches(const AccessGrant& grant, bool local_origin, std::string_view page_url) {
    if (grant.local) return local_origin;
    return !local_origin && glob_match(grant.remote_url_pattern, page_url);
}

bool any_matches(const std::vector<std::string>& patterns, std::string_view text) {
    for (const auto& p : patterns) {
        if (glob_match(p, text)) return true;
    }
    return false;
}

}  // namespace

// Iterative match with one remembered '*': linear in practice and never
// exponential, whatever the pattern.
bool glob_match(std::string_view pattern, std::string_view text) {
    constexpr auto none = std::string_view::npos;
    std::size_t p = 0, t = 0, star_p = none, star_t = 0;
    while (t < text.size()) {
        if (p < pattern.size() && pattern[p] == '*') {
            star_p = p++;
            star_t = t;
        } else if (p < pattern.size() && pattern[p] == '?') {
            ++p;
            skip_char(text, t);
        } else if (p < pattern.size() && pattern[p] == text[t]) {
            ++p;
            ++t;
        } else if (star_p != none) {
            // Let the last '*' swallow one more character and try again.
            p = star_p + 1;
            skip_char(text, star_t);
            t = star_t;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == '*') ++p;
    return p == pattern.size();
}

bool AccessList::is_allowed(std::string_view operation, std::string_view window_label,
                            std::string_view webview_label, bool local_origin,
                            std::string_view page_url) const {
    const std::string key(operation);
    // A denial applies to its kind of context whatever the labels are.
    if (auto it = denied.find(key); it != denied.end()) {
        for (const auto& grant : it->second) {
            if (context_matches(grant, local_origin, page_url)) return false;
        }
    }
    auto it = allowed.find(key);
    if (it == allowed.end()) return false;
    for (const auto& grant : it->second) {
        if (!context_matches(grant, local_origin, page_url)) continue;
        if (any_matches(grant.webview_patterns, webview_label) ||
            any_matches(grant.window_patterns, window_label)) {
            return true;
        }
    }
    return false;
}

// Table paths begin with "/"; a page path from a window's url may not.
const Asset* Assets::find(std::string_view path) const {
    auto bare = [](std::string_view p) {
        if (!p.empty() && p.front() == '/') p.remove_prefix(1);
        return p;
    };
    const std::string_view wanted = bare(path);
    if (wanted.empty()) return nullptr;
    for (const auto& file : files) {
        if (bare(file.path) == wanted) return &file;
    }
    return nullptr;
}

std::optional<std::string> Assets::read(std::string_view path) const {
    const Asset* asset = find(path);
    if (asset == nullptr) return std::nullopt;
    return util::brotli_decompress(asset->brotli);
}

}  // namespace quillmorne::app_manifest
