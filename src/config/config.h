#pragma once
// The application context: identity, the declared main window, the content
// security policy, packaging facts, the updater settings, the package
// information, the default window icon and the access authority (page access
// list and shell permission sets). Fixed data: nothing is read from files, the
// environment or the settings store.
//
// Threads: every function may run on any thread; the results are independent
// values. Errors: the built-in constants always parse; should one not, the
// function throws std::logic_error (an invariant violation the builder reports
// as a start-up stop).

#include <cstdint>
#include <string_view>
#include <vector>

#include "app_manifest/app_config.h"
#include "util/json.h"

namespace quillmorne::config {

// Window labels the page access list knows.
inline constexpr std::string_view kMainWindow = "main";
inline constexpr std::string_view kOverlayWindow = "overlay";
inline constexpr std::string_view kTrayMenuWindow = "tray-menu";
inline constexpr std::string_view kMeetingWindow = "meeting";
inline constexpr std::string_view kPlacementWindow = "placement";

inline constexpr std::string_view kProductName = "quillmorne";
inline constexpr std::string_view kVersion = "0.9.0";
inline constexpr std::string_view kIdentifier = "de.quillmorne.desktop";
inline constexpr std::string_view kAuthors = "QVD Digital Solutions";
inline constexpr std::string_view kUpdaterEndpoint =
    "https://api.quillmorne.example/desktop-updates/stable/latest-macos.json";

// The pages' content security policy, word for word (313 characters).
inline constexpr std::string_view kContentSecurityPolicy =
    "default-src 'self'; img-src 'self' asset: data: blob:; media-src 'self' blob:; "
    "style-src 'self' 'unsafe-inline'; font-src 'self' data:; connect-src 'self' ipc: "
    "http://ipc.localhost https: wss: http://127.0.0.1:8000 ws://127.0.0.1:8000; "
    "script-src 'self'; object-src 'none'; base-uri 'none'; frame-ancestors 'none'";

inline constexpr std::uint32_t kDefaultIconSize = 512;

// Builds the whole context once; takes ownership of the embedded assets.
app_manifest::AppContext app_context(app_manifest::Assets assets);

// The parts, each built anew per call (app_context uses them).
app_manifest::AppConfig app_config();
app_manifest::WindowOptions main_window_options();
app_manifest::PackageInfo package_info();
// The `updater` plugin section with the production update key.
util::Json updater_settings();
// 108 operations, each granted per window group; local origin only.
app_manifest::AccessList page_access_list();
// The 14 facilities' permission sets as data (shape described in access.cpp).
util::Json permission_sets();
// 512 x 512 RGBA pixels: transparent corners, opaque centre.
std::vector<std::uint8_t> default_window_icon_rgba();

}  // namespace quillmorne::config
