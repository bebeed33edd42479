#pragma once
// The tray icon's image. A template image (black with alpha) is tinted by the
// system on a Mac to suit the menu bar; no tray host does that here, and the
// panels of most desktops are dark, where black cannot be seen.

#include <cstdint>
#include <optional>
#include <vector>

namespace quillmorne::shell::gtk {

// The colour a template image takes on the panel (0xRRGGBB).
inline constexpr std::uint32_t kTemplateTint = 0xf0f0f0;

// The PNG with every pixel's colour set to `rgb`, its alpha kept; nullopt
// when the bytes are not an image.
std::optional<std::vector<std::uint8_t>> tint_png(const std::vector<std::uint8_t>& png,
                                                  std::uint32_t rgb);

}  // namespace quillmorne::shell::gtk
