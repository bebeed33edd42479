#include "shell/shell.h"

#include <brotli/decode.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <memory>

namespace quillmorne::shell {

void StateRegistry::state_missing(const char* type_name) {
    std::fprintf(stderr, "state not managed: %s\n", type_name);
    std::abort();
}

void Builder::duplicate_state(const char* type_name) {
    std::fprintf(stderr, "state managed twice: %s\n", type_name);
    std::abort();
}

namespace {

// Length of the UTF-8 sequence starting at text[i]; a stray byte counts as one
// character so that damaged text still advances.
std::size_t char_length(std::string_view text, std::size_t i) {
    const auto c = static_cast<unsigned char>(text[i]);
    std::size_t n = 1;
    if ((c & 0xE0) == 0xC0) {
        n = 2;
    } else if ((c & 0xF0) == 0xE0) {
        n = 3;
    } else if ((c & 0xF8) == 0xF0) {
        n = 4;
    }
    return std::min(n, text.size() - i);
}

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
            t += char_length(text, t);
        } else if (p < pattern.size() && pattern[p] == text[t]) {
            ++p;
            ++t;
        } else if (star_p != none) {
            // Let the last '*' swallow one more character and try again.
            p = star_p + 1;
            star_t += char_length(text, star_t);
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

    std::unique_ptr<BrotliDecoderState, decltype(&BrotliDecoderDestroyInstance)> decoder(
        BrotliDecoderCreateInstance(nullptr, nullptr, nullptr), &BrotliDecoderDestroyInstance);
    if (!decoder) return std::nullopt;

    static const std::uint8_t no_input = 0;
    std::size_t available_in = asset->brotli.size();
    const std::uint8_t* next_in = available_in ? asset->brotli.data() : &no_input;
    std::string out;
    std::array<std::uint8_t, 64 * 1024> chunk;
    for (;;) {
        std::size_t available_out = chunk.size();
        std::uint8_t* next_out = chunk.data();
        const auto result = BrotliDecoderDecompressStream(decoder.get(), &available_in, &next_in,
                                                          &available_out, &next_out, nullptr);
        out.append(reinterpret_cast<const char*>(chunk.data()),
                   static_cast<std::size_t>(next_out - chunk.data()));
        if (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) continue;
        // Bytes after the end of the stream mean the entry is damaged too.
        if (result == BROTLI_DECODER_RESULT_SUCCESS && available_in == 0) return out;
        // An error, or a stream cut short.
        return std::nullopt;
    }
}

}  // namespace quillmorne::shell
