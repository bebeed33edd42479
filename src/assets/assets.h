#pragma once
// The page assets built into the program: every file under pages/, brotli
// compressed at build time, served to the pages by the shell.
//
// Threads: every function may be called from any thread. The data is static;
// the spans stay valid for the life of the process.

#include <cstdint>
#include <span>
#include <string_view>

#include "shell/config.h"

namespace quillmorne::assets {

// The asset store handed to the application context: files (path, brotli
// stream, MIME type), the inline-script hashes and an empty hash list per page.
shell::Assets embedded_assets();

// Raw (decompressed) bytes of the icons the native side uses itself. Decoded
// once, at the first call. Empty only if the built-in stream were damaged.
std::span<const std::uint8_t> tray_template_png();  // 36 x 36 RGBA PNG, template image
std::span<const std::uint8_t> app_icon_ico();       // 16..256 px, PNG entries

// Paths of those two files inside the store.
inline constexpr std::string_view kTrayTemplatePath = "/icons/tray-template.png";
inline constexpr std::string_view kAppIconPath = "/icons/app-icon.ico";

}  // namespace quillmorne::assets
