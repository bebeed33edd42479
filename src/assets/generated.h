#pragma once
// The table that tools/embed_assets generates from the pages folder at build
// time. Internal to the assets module; other modules use assets/assets.h.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace quillmorne::assets::generated {

struct EmbeddedFile {
    std::string_view path;  // "/index.html", "/assets/bridge.js", ...
    std::span<const std::uint8_t> brotli;
    std::string_view mime_type;
    std::size_t size;  // bytes after decompression
};

// Every file, in byte order of the path.
std::span<const EmbeddedFile> files();
// "'sha256-<base64>'" of every inline script (empty when the pages have none).
std::span<const std::string_view> script_hashes();
// The HTML pages among the files.
std::span<const std::string_view> pages();

}  // namespace quillmorne::assets::generated
