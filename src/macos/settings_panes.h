#pragma once
// System Settings panes and the floating Accessibility guide: a panel next to
// the System Settings window with the application's icon to drag into the
// list, kept in place by the thread "quillmorne-permission-guide".
//
// Threads: the commands run on the dispatcher's thread; panel work runs on
// the main thread (handed over without waiting); the tracker only reads the
// running applications and the window list and queues requests.

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>

#include "platform/panels.h"
#include "util/json.h"
#include "util/result.h"

namespace quillmorne::macos {

struct SettingsGuide {
    std::string title;
    std::string detail;
};

// The guide record of a command's arguments: an object with the string keys
// "title" and "detail" (or the array form [title, detail]); null is none.
// Error: a text saying what is wrong.
util::Result<std::optional<SettingsGuide>> decode_settings_guide(const util::Json& value);

// The pane's address for a major macOS version; none for an unknown pane.
std::optional<std::string> settings_pane_address(const std::string& pane,
                                                 std::int64_t major_version);
// Opens the pane with a detached "/usr/bin/open"; "unknown settings pane: {}"
// or the system's text for a failed start.
util::Status open_settings_pane(const std::string& pane);

// Commands.
util::Status open_system_settings(const std::string& pane,
                                  const std::optional<SettingsGuide>& guide);
util::Status open_macos_accessibility_settings();
void close_settings_guide();

// The main bundle's path when it ends with ".app".
std::optional<std::string> main_bundle_app_path();

struct GuidePlacement {
    bool place = false;     // false: hide
    platform::Rect window;  // window-list coordinates (y down)
};

// Main-thread operations on the panel slot (elsewhere they do nothing).
void show_permission_guide(const std::string& title, const std::string& detail,
                           std::uint64_t generation);
void place_permission_guide(const GuidePlacement& request);
void hide_permission_guide(std::optional<std::uint64_t> generation);
// The panel origin for a window (AppKit coordinates), per the screens.
std::optional<std::pair<double, double>> guide_origin_for(
    const platform::Rect& window, const std::vector<platform::Screen>& screens);
// The layout of the guide panel.
platform::GuidePanelLayout guide_panel_spec(const std::string& bundle_path, const std::string& title,
                                          const std::string& detail);

// One tracker: decides each 500 ms tick what the panel should do.
class GuideTracker {
  public:
    enum class Outcome { Continue, End, Superseded };
    GuideTracker(std::uint64_t generation, std::uint64_t start_ns);
    // One tick at `now_ns`; with Continue, `request` holds what to hand over.
    Outcome tick(std::uint64_t now_ns, GuidePlacement& request);
    std::uint64_t generation() const { return generation_; }

  private:
    std::uint64_t generation_;
    std::uint64_t start_ns_;
    bool seen_ = false;
};

// The tracker thread's body (ticks every 500 ms on the clock, then ends the
// guide when it still owns it).
void track_settings_window(std::uint64_t generation);

// The process-wide generation counter.
std::atomic<std::uint64_t>& guide_generation();
// Tests: whether the slot holds a panel, and which.
std::optional<std::pair<std::uint64_t, platform::PanelHandle>> guide_slot_for_tests();

}  // namespace quillmorne::macos
