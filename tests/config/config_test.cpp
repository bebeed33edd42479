// The application context as the rest of the program relies on it.

#include "config/config.h"

#include <gtest/gtest.h>

#include <cstdint>

#include "environment/environment.h"
#include "util/json.h"

namespace config = quillmorne::config;
namespace shell = quillmorne::app_manifest;
using quillmorne::util::Json;

// What the shell and the set-up step take from the context: the one declared
// window is "main", created with the loop but hidden (the set-up step decides
// whether to show it) and without browser arguments of its own (the set-up
// step refuses those); the identity agrees with the package; the updater
// section carries the production profile's key; the pages run under the
// policy; the assets and the access list are the ones handed in and built.
TEST(AppContext, HoldsWhatTheApplicationNeeds) {
    static const std::uint8_t stream[] = {1, 2, 3};  // not decoded here
    shell::Assets assets;
    assets.files.push_back(shell::Asset{"/index.html", stream, "text/html"});
    assets.script_hashes = {"'sha256-abc'"};
    const auto ctx = config::app_context(assets);

    ASSERT_EQ(ctx.config.windows.size(), 1u);
    const auto& main = ctx.config.windows.front();
    EXPECT_EQ(main.label, config::kMainWindow);
    EXPECT_TRUE(main.create_at_start);
    EXPECT_FALSE(main.visible);
    EXPECT_FALSE(main.additional_browser_args);
    EXPECT_NE(ctx.assets.find("/" + main.url), nullptr);
    EXPECT_EQ(ctx.assets.script_hashes, assets.script_hashes);

    EXPECT_EQ(ctx.config.product_name, ctx.package.name);
    EXPECT_EQ(ctx.config.version, ctx.package.version);
    EXPECT_EQ(std::to_string(ctx.package.major) + "." + std::to_string(ctx.package.minor) + "." +
                  std::to_string(ctx.package.patch),
              ctx.package.version);

    EXPECT_EQ(ctx.config.plugins["updater"], config::updater_settings());
    auto profile =
        quillmorne::util::parse_strict(quillmorne::environment::production_profile_text());
    ASSERT_TRUE(profile.ok());
    EXPECT_EQ(ctx.config.plugins["updater"]["pubkey"], (*profile)["updatePublicKey"]);

    EXPECT_EQ(ctx.config.content_security_policy, config::kContentSecurityPolicy);
    EXPECT_EQ(ctx.access.allowed.size(), config::page_access_list().allowed.size());
    ASSERT_TRUE(ctx.permission_sets);
    EXPECT_EQ(ctx.permission_sets(), config::permission_sets());
}

// Drawn when asked for, not while the context is built.
TEST(AppContext, TheDefaultIconIsDrawnOnDemandWithTransparentCorners) {
    const auto ctx = config::app_context({});
    ASSERT_TRUE(ctx.default_window_icon_rgba);
    const auto px = ctx.default_window_icon_rgba();
    const std::size_t n = ctx.default_window_icon_width;
    ASSERT_EQ(ctx.default_window_icon_height, n);
    ASSERT_EQ(px.size(), n * n * 4);
    auto alpha = [&](std::size_t x, std::size_t y) { return px[(y * n + x) * 4 + 3]; };
    for (auto [x, y] : {std::pair{0, 0}, {511, 0}, {0, 511}, {511, 511}, {20, 20}}) {
        EXPECT_EQ(alpha(x, y), 0) << x << "," << y;
    }
    for (auto [x, y] : {std::pair{256, 256}, {100, 256}, {256, 100}, {400, 400}}) {
        EXPECT_EQ(alpha(x, y), 255) << x << "," << y;
    }
}
