/*
 * Checks that tinting a PNG changes its colour and leaves its transparency alone. A tiny image is
 * built in memory, encoded, passed through tint_png and decoded again, so the assertions look at
 * pixels and not at encoded bytes. Empty input and bytes that are no PNG must give a result that
 * tests false.
 */
#include "shell/gtk/tray_icon.h"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest.h>

namespace {

using quillmorne::shell::gtk::kTemplateTint;
using quillmorne::shell::gtk::tint_png;

// A template image: black, opaque in its left half and clear in its right.
std::vector<std::uint8_t> template_png() {
    GdkPixbuf* image = gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, 4, 2);
    // gdk_pixbuf_new leaves its pixels uninitialised; this makes them black and clear before some
    // turn opaque.
    gdk_pixbuf_fill(image, 0x00000000);
    guchar* pixels = gdk_pixbuf_get_pixels(image);
    const int stride = gdk_pixbuf_get_rowstride(image);
    // Only the alpha byte, the fourth of a pixel, is set: for x = 1, y = 1 that is offset stride +
    // 7.
    for (int y = 0; y < 2; ++y)
        for (int x = 0; x < 2; ++x) pixels[y * stride + x * 4 + 3] = 255;
    gchar* buffer = nullptr;
    gsize size = 0;
    EXPECT_TRUE(gdk_pixbuf_save_to_buffer(image, &buffer, &size, "png", nullptr, nullptr));
    g_object_unref(image);
    std::vector<std::uint8_t> out(buffer, buffer + size);
    g_free(buffer);
    return out;
}

TEST(TrayIcon, ATemplateImageIsTintedLightAndKeepsItsShape) {
    const auto tinted = tint_png(template_png(), kTemplateTint);
    ASSERT_TRUE(tinted);
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
    ASSERT_TRUE(gdk_pixbuf_loader_write(loader, tinted->data(), tinted->size(), nullptr));
    ASSERT_TRUE(gdk_pixbuf_loader_close(loader, nullptr));
    // The loader owns this pixbuf, so only the loader is released, once the last pixel has been
    // read.
    GdkPixbuf* image = gdk_pixbuf_loader_get_pixbuf(loader);
    ASSERT_TRUE(image);
    ASSERT_EQ(gdk_pixbuf_get_width(image), 4);
    ASSERT_TRUE(gdk_pixbuf_get_has_alpha(image));
    const guchar* pixels = gdk_pixbuf_get_pixels(image);
    const int stride = gdk_pixbuf_get_rowstride(image);
    for (int y = 0; y < 2; ++y) {
        for (int x = 0; x < 4; ++x) {
            const guchar* p = pixels + y * stride + x * 4;
            // Light enough to be seen on a dark panel, where it was black.
            EXPECT_GE(p[0], 0xe0);
            EXPECT_GE(p[1], 0xe0);
            EXPECT_GE(p[2], 0xe0);
            EXPECT_EQ(p[3], x < 2 ? 255 : 0) << x << "," << y;
        }
    }
    g_object_unref(loader);
    EXPECT_FALSE(tint_png({}, kTemplateTint));
    EXPECT_FALSE(tint_png({1, 2, 3}, kTemplateTint));
}

}  // namespace
