/*
 * Copies the generated file table into the shell's asset store with the brotli streams still
 * compressed, and decodes the two native icons on first use into function-local statics, which C++
 * initialises once even under concurrent calls.
 */
#include "assets/assets.h"

#include <string>
#include <vector>

#include "assets/generated.h"
#include "util/brotli.h"

namespace quillmorne::assets {
namespace {

// Decodes one embedded file; empty when it is missing or does not decode to
// its recorded size.
std::vector<std::uint8_t> decode(std::string_view path) {
    for (const auto& file : generated::files()) {
        if (file.path != path) continue;
        const auto out = util::brotli_decompress(file.brotli, file.size);
        // A size mismatch counts as damage, so callers never get a partial icon.
        if (!out || out->size() != file.size) return {};
        return std::vector<std::uint8_t>(out->begin(), out->end());
    }
    return {};
}

}  // namespace

shell::Assets embedded_assets() {
    shell::Assets assets;
    for (const auto& file : generated::files()) {
        assets.files.push_back(shell::Asset{file.path, file.brotli, file.mime_type});
    }
    for (auto hash : generated::script_hashes()) assets.script_hashes.emplace_back(hash);
    // Each page gets an entry with an empty hash list, so a lookup by page still finds its key.
    for (auto page : generated::pages()) assets.page_hashes[std::string(page)] = {};
    return assets;
}

std::span<const std::uint8_t> tray_template_png() {
    static const std::vector<std::uint8_t> bytes = decode(kTrayTemplatePath);
    return bytes;
}

std::span<const std::uint8_t> app_icon_ico() {
    static const std::vector<std::uint8_t> bytes = decode(kAppIconPath);
    return bytes;
}

}  // namespace quillmorne::assets
