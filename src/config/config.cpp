/*
 * Builds the fixed data the shell starts with. app_context is the entry point: it gathers
 * app_config, package_info and the access list as finished values, but hands over permission_sets
 * and the icon drawing as functions to run later. The helpers in the unnamed namespace check the
 * built-in constants and supply the distance formulas for the icon. The functions share no state,
 * and a constant that fails its check leaves app_context as a std::logic_error.
 */
#include "config/config.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <stdexcept>
#include <string>

#include "environment/environment.h"

namespace quillmorne::config {
namespace {

// "major.minor.patch" with plain decimal parts (no pre-release, no build).
app_manifest::PackageInfo parse_version(std::string_view text) {
    app_manifest::PackageInfo info;
    // Lets the loop write the three fields in order: "0.9.0" gives major 0, minor 9 and patch 0.
    int* parts[] = {&info.major, &info.minor, &info.patch};
    std::string_view rest = text;
    for (std::size_t i = 0; i < 3; ++i) {
        auto dot = rest.find('.');
        std::string_view part = i < 2 ? rest.substr(0, dot) : rest;
        // A lone "0" passes while "01" is refused.
        if ((i < 2 && dot == std::string_view::npos) || part.empty() ||
            (part.size() > 1 && part.front() == '0')) {
            throw std::logic_error("invalid built-in version: " + std::string(text));
        }
        auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), *parts[i]);
        // Overflow is reported in ec; stopping early means that characters such as "-beta" follow
        // the digits.
        if (ec != std::errc() || end != part.data() + part.size()) {
            throw std::logic_error("invalid built-in version: " + std::string(text));
        }
        if (i < 2) rest = rest.substr(dot + 1);
    }
    info.version = std::string(text);
    return info;
}

// The development page address must at least be an absolute http(s) URL with a host.
std::string checked_dev_url(std::string_view url) {
    for (std::string_view scheme : {"http://", "https://"}) {
        // The comparison is case-sensitive, and a slash or nothing right after the scheme means
        // there is no host.
        if (url.substr(0, scheme.size()) == scheme && url.size() > scheme.size() &&
            url[scheme.size()] != '/') {
            return std::string(url);
        }
    }
    throw std::logic_error("invalid built-in development address: " + std::string(url));
}

double clamp01(double v) { return std::clamp(v, 0.0, 1.0); }

// Distance from p to the segment a-b.
double segment_distance(double px, double py, double ax, double ay, double bx, double by) {
    double dx = bx - ax, dy = by - ay;
    double len2 = dx * dx + dy * dy;
    // t is the nearest point's place along the segment, held to its ends; a zero-length segment
    // uses a and avoids dividing by zero.
    double t = len2 > 0 ? clamp01(((px - ax) * dx + (py - ay) * dy) / len2) : 0.0;
    return std::hypot(px - (ax + t * dx), py - (ay + t * dy));
}

// Signed distance to a rounded square centred on (c, c).
double rounded_square_distance(double px, double py, double c, double half, double radius) {
    // Measured from the inner square whose corners are the arc centres. With half 224 and radius
    // 96 that square reaches 128 from c, so a point 224 to the side gives 96 + 0 - 96 = 0, on the
    // edge.
    double qx = std::abs(px - c) - (half - radius);
    double qy = std::abs(py - c) - (half - radius);
    double outside = std::hypot(std::max(qx, 0.0), std::max(qy, 0.0));
    double inside = std::min(std::max(qx, qy), 0.0);
    return outside + inside - radius;
}

}  // namespace

app_manifest::WindowOptions main_window_options() {
    app_manifest::WindowOptions w;
    w.label = std::string(kMainWindow);
    w.url = "index.html";
    w.title = std::string(kProductName);
    w.width = 1040;
    w.height = 700;
    w.min_width = 800;
    w.min_height = 600;
    w.center = true;
    // Created at the start but hidden, so it appears only once something shows it.
    w.visible = false;
    w.resizable = w.maximizable = w.minimizable = w.closable = true;
    w.decorations = w.shadow = true;
    w.focused = w.focusable = true;
    // The page reaches under a transparent title bar; it drags the window itself.
    w.title_bar_overlay = true;
    w.hidden_title = true;
    w.traffic_light_position = std::pair{16.0, 22.0};
    // Drops are left to the page.
    w.file_drop_enabled = false;
    // The main page keeps its timers at full rate while hidden.
    w.background_throttling = false;
    w.create_at_start = true;
    return w;
}

util::Json updater_settings() {
    auto profile = util::parse_strict(environment::production_profile_text());
    // The order matters: each test makes the next one valid to run.
    if (!profile.ok() || !profile->is_object() || !profile->contains("updatePublicKey") ||
        !(*profile)["updatePublicKey"].is_string()) {
        throw std::logic_error("built-in production profile has no update key");
    }
    util::Json updater = util::Json::object();
    updater["endpoints"] = util::Json::array({std::string(kUpdaterEndpoint)});
    updater["pubkey"] = (*profile)["updatePublicKey"];
    updater["requireSignedVersion"] = true;
    updater["windows"] = util::Json{{"installMode", "quiet"}};
    return updater;
}

app_manifest::AppConfig app_config() {
    app_manifest::AppConfig c;
    c.product_name = std::string(kProductName);
    c.version = std::string(kVersion);
    c.identifier = std::string(kIdentifier);
    c.main_binary_name = std::nullopt;
    c.windows = {main_window_options()};
    c.content_security_policy = std::string(kContentSecurityPolicy);
    c.macos_private_api = true;
    c.with_global_script = false;
    c.plugins = util::Json::object();
    c.plugins["updater"] = updater_settings();
    c.dev_url = checked_dev_url("http://localhost:1420/");
    c.frontend_dist = "../dist";
    c.bundle_icons = {"icons/icon.icns"};
    // Stated again in the packaging JSON below; change both together.
    c.minimum_system_version = "13.0";
    c.packaging = util::Json::parse(R"({
        "macOS": {
            "minimumSystemVersion": "13.0",
            "dmg": {
                "windowSize": {"width": 660, "height": 400},
                "appPosition": {"x": 180, "y": 170},
                "applicationFolderPosition": {"x": 480, "y": 170}
            }
        }
    })");
    return c;
}

app_manifest::PackageInfo package_info() {
    app_manifest::PackageInfo p = parse_version(kVersion);
    p.name = std::string(kProductName);
    p.authors = std::string(kAuthors);
    p.description = "";
    p.crate_name = std::string(kProductName);
    return p;
}

std::vector<std::uint8_t> default_window_icon_rgba() {
    constexpr std::uint32_t n = kDefaultIconSize;
    constexpr double c = n / 2.0;
    // Widened before multiplying; 512 x 512 x 4 is 1,048,576 bytes.
    std::vector<std::uint8_t> px(std::size_t{n} * n * 4);
    // Background: a rounded square with a vertical blue-violet gradient.
    // Glyph: a white microphone (capsule, cradle, stem and foot).
    for (std::uint32_t y = 0; y < n; ++y) {
        for (std::uint32_t x = 0; x < n; ++x) {
            double fx = x + 0.5, fy = y + 0.5;
            // Samples at pixel centres turn distance into coverage: half a pixel inside gives 1,
            // on the edge 0.5, half a pixel outside 0.
            double bg = clamp01(0.5 - rounded_square_distance(fx, fy, c, 224, 96));
            double capsule = segment_distance(fx, fy, 256, 184, 256, 272) - 52;
            // From y 272 down this is a half ring of radius 92 and thickness 22; above that, only
            // the round caps at its ends, x 164 and 348, remain.
            double ring =
                fy >= 272
                    ? std::abs(std::hypot(fx - 256, fy - 272) - 92) - 11
                    : std::min(std::hypot(fx - 164, fy - 272), std::hypot(fx - 348, fy - 272)) - 11;
            // Starts at 364 = 272 + 92, the lowest point of the ring's centre line.
            double stem = segment_distance(fx, fy, 256, 364, 256, 404) - 11;
            double foot = segment_distance(fx, fy, 204, 404, 308, 404) - 11;
            // The smallest distance joins the four shapes into one.
            double glyph = clamp01(0.5 - std::min({capsule, ring, stem, foot}));
            double t = fy / n;
            double r = 59 + t * (112 - 59), g = 91 + t * (72 - 91), b = 219 + t * (232 - 219);
            r += (255 - r) * glyph;
            g += (255 - g) * glyph;
            b += (255 - b) * glyph;
            std::uint8_t* p = &px[(std::size_t{y} * n + x) * 4];
            p[0] = static_cast<std::uint8_t>(std::lround(r));
            p[1] = static_cast<std::uint8_t>(std::lround(g));
            p[2] = static_cast<std::uint8_t>(std::lround(b));
            // Alpha comes from the background alone; the colours are not multiplied by it.
            p[3] = static_cast<std::uint8_t>(std::lround(bg * 255));
        }
    }
    return px;
}

app_manifest::AppContext app_context(app_manifest::Assets assets) {
    app_manifest::AppContext ctx;
    ctx.config = app_config();
    ctx.assets = std::move(assets);
    ctx.package = package_info();
    // The access authority comes last, from the permission sets and the list.
    ctx.permission_sets = permission_sets;  // built when asked for
    ctx.access = page_access_list();
    ctx.default_window_icon_rgba = default_window_icon_rgba;  // drawn when first asked for
    ctx.default_window_icon_width = kDefaultIconSize;
    ctx.default_window_icon_height = kDefaultIconSize;
    return ctx;
}

}  // namespace quillmorne::config
