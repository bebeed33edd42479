#pragma once
// What the shell is started with: the application configuration record, the
// embedded page assets and the page access list. Plain values below the core
// services: the config module fills them with the application's constants and
// the shell (which names them as its own, shell/config.h) starts from them.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "util/json.h"

namespace quillmorne::app_manifest {

// Everything a window is created from (by the configuration or at run time).
struct WindowOptions {
    std::string label;
    std::string url;  // page path inside the assets, e.g. "index.html"
    std::string title;
    double width = 800;  // inner size, logical points
    double height = 600;
    std::optional<double> min_width, min_height, max_width, max_height;
    std::optional<double> x, y;  // logical; ignored when center is set
    bool center = false;
    bool visible = true;
    bool resizable = true, maximizable = true, minimizable = true, closable = true;
    bool decorations = true, shadow = true, transparent = false;
    bool always_on_top = false, always_on_bottom = false, visible_on_all_workspaces = false;
    bool focused = true, focusable = true;
    bool fullscreen = false, maximized = false, content_protected = false, skip_taskbar = false;
    bool accept_first_mouse = false, incognito = false;
    // Transparent title bar with the page reaching under it, title hidden.
    bool title_bar_overlay = false, hidden_title = false;
    std::optional<std::pair<double, double>> traffic_light_position;
    bool file_drop_enabled = true;
    bool background_throttling = true;
    std::optional<std::string> additional_browser_args;
    bool create_at_start = true;  // configuration windows only
    // A hidden window's page loads when the window is first shown or a script
    // waits on it, not when it is created: a popup seldom opened costs nothing
    // until then.
    bool load_when_shown = false;
};

// One grant of the page access list.
struct AccessGrant {
    bool local = true;               // calling page has the app's own origin
    std::string remote_url_pattern;  // only when !local
    std::vector<std::string> window_patterns;
    std::vector<std::string> webview_patterns;
};

// Which shell operations the pages of each window may call.
class AccessList {
  public:
    std::map<std::string, std::vector<AccessGrant>> allowed;
    std::map<std::string, std::vector<AccessGrant>> denied;
    bool own_command_check = false;

    // The shell's check for one call of a shell operation.
    bool is_allowed(std::string_view operation, std::string_view window_label,
                    std::string_view webview_label, bool local_origin,
                    std::string_view page_url = {}) const;
};

// Glob pattern match ('*' any run, '?' one character), case-sensitive, whole text.
bool glob_match(std::string_view pattern, std::string_view text);

struct PackageInfo {
    std::string name;
    std::string version;  // semantic version text
    int major = 0, minor = 0, patch = 0;
    std::string authors;
    std::string description;
    std::string crate_name;  // package name of the executable
};

// One embedded file: its path and the brotli stream of its bytes.
struct Asset {
    std::string_view path;
    std::span<const std::uint8_t> brotli;
    std::string_view mime_type;
};

struct Assets {
    std::vector<Asset> files;
    std::vector<std::string> script_hashes;  // "'sha256-...'" CSP source expressions
    std::map<std::string, std::vector<std::string>> page_hashes;

    const Asset* find(std::string_view path) const;
    // Decompressed bytes of an asset; nullopt when the path is unknown or the
    // stream is damaged.
    std::optional<std::string> read(std::string_view path) const;
};

struct AppConfig {
    std::string product_name;
    std::string version;
    std::string identifier;
    std::optional<std::string> main_binary_name;
    std::vector<WindowOptions> windows;
    std::string content_security_policy;
    bool macos_private_api = false;
    bool with_global_script = false;
    util::Json plugins = util::Json::object();  // e.g. {"updater": {...}}
    std::string dev_url;
    std::string frontend_dist;
    std::vector<std::string> bundle_icons;
    std::string minimum_system_version;
    util::Json packaging = util::Json::object();
};

// Everything the shell needs besides the builder's own settings.
struct AppContext {
    AppConfig config;
    Assets assets;
    PackageInfo package;
    AccessList access;
    // Builds the shell permission sets. They are carried as data that no
    // start-up step reads, so a start does not build them.
    std::function<util::Json()> permission_sets;
    // Draws the default window icon (RGBA, width x height). Called only where
    // a window has no icon of its own, so a start never waits for it.
    std::function<std::vector<std::uint8_t>()> default_window_icon_rgba;
    std::uint32_t default_window_icon_width = 0, default_window_icon_height = 0;
};

}  // namespace quillmorne::app_manifest
