#pragma once
// Installed applications of a fixed list of well-known ones, with icons; and
// the 64 x 64 RGBA icon renderer the call detection shares.
//
// Threads: the scan runs on the blocking pool and never on the main thread;
// each icon is drawn on the main thread (inline there, else a synchronous
// main-queue job), so the main thread must never wait for a scan.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/ports.h"
#include "runtime/runtime.h"
#include "util/json.h"
#include "util/result.h"

namespace quillmorne::macos {

inline constexpr std::size_t kIconBytes = 64 * 64 * 4;
using IconBuffer = std::vector<std::uint8_t>;

struct KnownApp {
    const char* id;
    const char* name;
    std::vector<const char*> windows_executables;
    std::vector<const char*> bundle_ids;
    std::vector<const char*> app_names;
};
const std::vector<KnownApp>& known_apps();

struct AppCandidate {
    std::string path;
    std::optional<std::string> bundle_id;
};

std::vector<std::filesystem::path> application_folders(
    const std::optional<std::filesystem::path>& home);

// Bundles directly in the folder, or one level below when `descend`; at most
// the first 1,000 readable entries of each listing. Paths are the system's;
// the listing reads where the file system port says they live.
void walk_app_folders(platform::FileSystem& files, const std::filesystem::path& folder,
                      bool descend, std::vector<std::filesystem::path>& found);
// The row index the candidate belongs to, or none.
std::optional<std::size_t> match_known_app(const AppCandidate& candidate);

class InstalledApps {
  public:
    explicit InstalledApps(const platform::Ports& ports);

    // Command installed_apps_list: 32 entries in table order, or "installed
    // apps unavailable". Never on the main thread: each icon is drawn there
    // through `main` while the scan waits.
    util::Result<util::Json> installed_apps_list(runtime::MainQueue& main);
    // The scan over the standard folders ("/Applications",
    // "/System/Applications", "~/Applications" when the home folder is known).
    util::Json scan_installed_apps(runtime::MainQueue& main);
    util::Json scan_installed_apps_in(runtime::MainQueue& main,
                                      const std::vector<std::filesystem::path>& folders);
    // "data:image/png;base64,..." for the first path whose icon renders visibly.
    std::optional<std::string> app_icon_data_url(
        runtime::MainQueue& main, const std::vector<std::optional<std::string>>& paths);

    // Main thread only. Straight-alpha 64 x 64 RGBA icons.
    std::optional<IconBuffer> icon_rgba_for_path(const std::string& path);
    std::optional<IconBuffer> icon_rgba_for_pid(std::int32_t pid);

  private:
    std::shared_ptr<platform::Workspace> workspace_;
    std::shared_ptr<platform::SystemInfo> system_info_;
    std::shared_ptr<platform::FileSystem> files_;
};
// Undoes premultiplied alpha in place: channel = (c * 255 + a / 2) / a,
// capped at 255, for 0 < a < 255.
void unpremultiply_rgba(IconBuffer& pixels);
// An RGBA 8-bit PNG of a 64 x 64 buffer; none when encoding fails.
std::optional<std::string> encode_png_rgba64(const IconBuffer& pixels);

}  // namespace quillmorne::macos
