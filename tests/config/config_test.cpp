// The application configuration record, package information and icon.

#include "config/config.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>

#include "environment/environment.h"
#include "util/json.h"

namespace config = quillmorne::config;
namespace shell = quillmorne::shell;
using quillmorne::util::Json;

TEST(ContentSecurityPolicy, ExactTextOf313Characters) {
    EXPECT_EQ(config::kContentSecurityPolicy.size(), 313u);
    EXPECT_EQ(config::kContentSecurityPolicy,
              "default-src 'self'; img-src 'self' asset: data: blob:; media-src 'self' blob:; "
              "style-src 'self' 'unsafe-inline'; font-src 'self' data:; connect-src 'self' ipc: "
              "http://ipc.localhost https: wss: http://127.0.0.1:8000 ws://127.0.0.1:8000; "
              "script-src 'self'; object-src 'none'; base-uri 'none'; frame-ancestors 'none'");
    EXPECT_EQ(config::app_config().content_security_policy, config::kContentSecurityPolicy);
}

TEST(AppConfig, IdentityAndTopLevelValues) {
    auto c = config::app_config();
    EXPECT_EQ(c.product_name, "quillmorne");
    EXPECT_EQ(c.version, "0.9.0");
    EXPECT_EQ(c.identifier, "de.quillmorne.desktop");
    EXPECT_FALSE(c.main_binary_name.has_value());
    EXPECT_TRUE(c.macos_private_api);
    EXPECT_FALSE(c.with_global_script);
    EXPECT_EQ(c.dev_url, "http://localhost:1420/");
    EXPECT_EQ(c.frontend_dist, "../dist");
    EXPECT_EQ(c.bundle_icons, std::vector<std::string>{"icons/icon.icns"});
    EXPECT_EQ(c.minimum_system_version, "13.0");
    EXPECT_EQ(c.packaging["macOS"]["dmg"]["windowSize"],
              Json::parse(R"({"width":660,"height":400})"));
    EXPECT_EQ(c.packaging["macOS"]["dmg"]["appPosition"], Json::parse(R"({"x":180,"y":170})"));
    EXPECT_EQ(c.packaging["macOS"]["dmg"]["applicationFolderPosition"],
              Json::parse(R"({"x":480,"y":170})"));
    // The updater is the only plugin section.
    ASSERT_EQ(c.plugins.size(), 1u);
    EXPECT_TRUE(c.plugins.contains("updater"));
}

TEST(AppConfig, OneDeclaredWindowMainHiddenCentred) {
    auto c = config::app_config();
    ASSERT_EQ(c.windows.size(), 1u);
    const auto& w = c.windows.front();
    EXPECT_EQ(w.label, "main");
    EXPECT_EQ(w.url, "index.html");
    EXPECT_EQ(w.title, "quillmorne");
    EXPECT_TRUE(w.create_at_start);
    EXPECT_FALSE(w.visible);
    EXPECT_TRUE(w.center);
    EXPECT_FALSE(w.x.has_value());
    EXPECT_FALSE(w.y.has_value());
    EXPECT_EQ(w.width, 1040);
    EXPECT_EQ(w.height, 700);
    EXPECT_EQ(w.min_width, 800);
    EXPECT_EQ(w.min_height, 600);
    EXPECT_FALSE(w.max_width.has_value());
    EXPECT_FALSE(w.max_height.has_value());
    EXPECT_TRUE(w.title_bar_overlay);
    EXPECT_TRUE(w.hidden_title);
    ASSERT_TRUE(w.traffic_light_position.has_value());
    EXPECT_EQ(*w.traffic_light_position, (std::pair<double, double>{16, 22}));
    EXPECT_FALSE(w.file_drop_enabled);
    EXPECT_FALSE(w.background_throttling);
    EXPECT_TRUE(w.resizable && w.maximizable && w.minimizable && w.closable);
    EXPECT_TRUE(w.decorations && w.shadow && w.focused && w.focusable);
    EXPECT_FALSE(w.fullscreen || w.maximized || w.transparent || w.always_on_top ||
                 w.always_on_bottom || w.visible_on_all_workspaces || w.content_protected ||
                 w.skip_taskbar || w.accept_first_mouse || w.incognito);
    EXPECT_FALSE(w.additional_browser_args.has_value());
}

TEST(AppConfig, UpdaterSectionHasExactlyFourKeys) {
    Json updater = config::app_config().plugins["updater"];
    std::vector<std::string> keys;
    for (const auto& [k, _] : updater.items()) keys.push_back(k);
    std::sort(keys.begin(), keys.end());
    EXPECT_EQ(keys,
              (std::vector<std::string>{"endpoints", "pubkey", "requireSignedVersion", "windows"}));
    EXPECT_EQ(
        updater["endpoints"],
        Json::array({"https://api.quillmorne.example/desktop-updates/stable/latest-macos.json"}));
    EXPECT_EQ(updater["requireSignedVersion"], true);
    EXPECT_EQ(updater["windows"], Json::parse(R"({"installMode":"quiet"})"));

    // The key is the production profile's update key, a 152-character minisign key file.
    auto profile =
        quillmorne::util::parse_strict(quillmorne::environment::production_profile_text());
    ASSERT_TRUE(profile.ok());
    ASSERT_TRUE(updater["pubkey"].is_string());
    EXPECT_EQ(updater["pubkey"], (*profile)["updatePublicKey"]);
    EXPECT_EQ(updater["pubkey"].get<std::string>().size(), 152u);
}

TEST(PackageInfo, NameVersionAuthors) {
    auto p = config::package_info();
    EXPECT_EQ(p.name, "quillmorne");
    EXPECT_EQ(p.version, "0.9.0");
    EXPECT_EQ(p.major, 0);
    EXPECT_EQ(p.minor, 9);
    EXPECT_EQ(p.patch, 0);
    EXPECT_EQ(p.authors, "QVD Digital Solutions");
    EXPECT_EQ(p.description, "");
    EXPECT_EQ(p.crate_name, "quillmorne");
}

TEST(DefaultWindowIcon, TransparentCornersOpaqueCentre) {
    auto px = config::default_window_icon_rgba();
    constexpr std::size_t n = 512;
    ASSERT_EQ(px.size(), 1'048'576u);
    auto alpha = [&](std::size_t x, std::size_t y) { return px[(y * n + x) * 4 + 3]; };
    for (auto [x, y] : {std::pair{0, 0}, {511, 0}, {0, 511}, {511, 511}, {20, 20}}) {
        EXPECT_EQ(alpha(x, y), 0) << x << "," << y;
    }
    for (auto [x, y] : {std::pair{256, 256}, {100, 256}, {256, 100}, {400, 400}}) {
        EXPECT_EQ(alpha(x, y), 255) << x << "," << y;
    }
}

TEST(AppContext, OwnsTheAssetsAndCarriesEveryPart) {
    static const std::uint8_t stream[] = {1, 2, 3};  // not decoded here
    shell::Assets assets;
    assets.files.push_back(shell::Asset{"/index.html", stream, "text/html"});
    assets.script_hashes = {"'sha256-abc'"};
    assets.page_hashes["/index.html"] = {};

    auto ctx = config::app_context(assets);
    ASSERT_EQ(ctx.assets.files.size(), 1u);
    EXPECT_EQ(ctx.assets.files[0].path, "/index.html");
    EXPECT_EQ(ctx.assets.script_hashes, assets.script_hashes);
    EXPECT_EQ(ctx.config.windows.size(), 1u);
    EXPECT_EQ(ctx.package.name, "quillmorne");
    EXPECT_EQ(ctx.access.allowed.size(), 108u);
    EXPECT_FALSE(ctx.access.own_command_check);
    EXPECT_EQ(ctx.permission_sets.size(), 14u);
    EXPECT_EQ(ctx.default_window_icon_width, 512u);
    EXPECT_EQ(ctx.default_window_icon_height, 512u);
    EXPECT_EQ(ctx.default_window_icon_rgba.size(), 512u * 512u * 4u);
}
