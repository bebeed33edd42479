#include "shell/gtk/tray_icon.h"

#include <gdk-pixbuf/gdk-pixbuf.h>

namespace quillmorne::shell::gtk {

std::optional<std::vector<std::uint8_t>> tint_png(const std::vector<std::uint8_t>& png,
                                                  std::uint32_t rgb) {
    if (png.empty()) return std::nullopt;
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
    if (!loader) return std::nullopt;
    const bool read = gdk_pixbuf_loader_write(loader, png.data(), png.size(), nullptr);
    const bool closed = gdk_pixbuf_loader_close(loader, nullptr);
    GdkPixbuf* loaded = read && closed ? gdk_pixbuf_loader_get_pixbuf(loader) : nullptr;
    // With an alpha channel and 8 bits a sample, whatever the file had.
    GdkPixbuf* image = loaded ? gdk_pixbuf_add_alpha(loaded, FALSE, 0, 0, 0) : nullptr;
    g_object_unref(loader);
    if (!image) return std::nullopt;
    const int width = gdk_pixbuf_get_width(image);
    const int height = gdk_pixbuf_get_height(image);
    const int stride = gdk_pixbuf_get_rowstride(image);
    guchar* pixels = gdk_pixbuf_get_pixels(image);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            guchar* p = pixels + y * stride + x * 4;
            p[0] = static_cast<guchar>(rgb >> 16);
            p[1] = static_cast<guchar>(rgb >> 8);
            p[2] = static_cast<guchar>(rgb);
        }
    }
    gchar* buffer = nullptr;
    gsize size = 0;
    const bool saved = gdk_pixbuf_save_to_buffer(image, &buffer, &size, "png", nullptr, nullptr);
    g_object_unref(image);
    if (!saved) return std::nullopt;
    std::vector<std::uint8_t> out(reinterpret_cast<std::uint8_t*>(buffer),
                                  reinterpret_cast<std::uint8_t*>(buffer) + size);
    g_free(buffer);
    return out;
}

}  // namespace quillmorne::shell::gtk
