#pragma once
// System Settings panes and the floating Accessibility guide: a panel next to
// the System Settings window with the application's icon to drag into the
// list, kept in place by the thread "quillmorne-permission-guide".
//
// Threads: the commands run on the dispatcher's thread; panel work runs on
// the main thread (handed to the app's main queue without waiting); the
// tracker only reads the running applications and the window list and
// queues requests. The tracker thread belongs to the object: a newer guide,
// a close, stop() and the destructor stop it through its stop token and join
// it. stop() must run before the main queue goes away (the app's exit).

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/ports.h"
#include "runtime/owned_thread.h"
#include "runtime/runtime.h"
#include "util/result.h"
#include "util/thread_annotations.h"

namespace quillmorne::macos {

struct SettingsGuide {
    std::string title;
    std::string detail;
};

// The pane's address for a major macOS version; none for an unknown pane.
std::optional<std::string> settings_pane_address(const std::string& pane,
                                                 std::int64_t major_version);

struct GuidePlacement {
    bool place = false;     // false: hide
    platform::Rect window;  // window-list coordinates (y down)
};

// The panel origin for a window (AppKit coordinates), per the screens.
std::optional<std::pair<double, double>> guide_origin_for(
    const platform::Rect& window, const std::vector<platform::Screen>& screens);
// The layout of the guide panel.
platform::GuidePanelLayout guide_panel_spec(const std::string& bundle_path,
                                            const std::string& title, const std::string& detail);

class SettingsPanes;

// One tracker: decides each 500 ms tick what the panel should do.
class GuideTracker {
  public:
    enum class Outcome { Continue, End, Superseded };
    GuideTracker(SettingsPanes& panes, std::uint64_t generation, std::uint64_t start_ns);
    // One tick at `now_ns`; with Continue, `request` holds what to hand over.
    Outcome tick(std::uint64_t now_ns, GuidePlacement& request);
    std::uint64_t generation() const { return generation_; }

  private:
    SettingsPanes& panes_;
    std::uint64_t generation_;
    std::uint64_t start_ns_;
    bool seen_ = false;
};

class SettingsPanes {
  public:
    explicit SettingsPanes(const platform::Ports& ports);
    ~SettingsPanes();
    SettingsPanes(const SettingsPanes&) = delete;
    SettingsPanes& operator=(const SettingsPanes&) = delete;

    // Opens the pane with a detached "/usr/bin/open"; "unknown settings
    // pane: {}" or the system's text for a failed start.
    util::Status open_settings_pane(const std::string& pane);

    // Commands. `queue` is the app's main queue, where the panel work goes.
    util::Status open_system_settings(runtime::MainQueue& queue, const std::string& pane,
                                      const std::optional<SettingsGuide>& guide);
    util::Status open_macos_accessibility_settings();
    void close_settings_guide(runtime::MainQueue& queue);
    // Stops and joins the tracker; no work reaches the main queue after it.
    void stop();

    // The main bundle's path when it ends with ".app".
    std::optional<std::string> main_bundle_app_path();

    // Main-thread operations on the panel slot (elsewhere they do nothing).
    void show_permission_guide(const std::string& title, const std::string& detail,
                               std::uint64_t generation);
    void place_permission_guide(const GuidePlacement& request);
    void hide_permission_guide(std::optional<std::uint64_t> generation);
    // Main thread: the slot's generation and panel, when it holds one.
    std::optional<std::pair<std::uint64_t, platform::PanelHandle>> guide_slot() const;

    // The generation counter: a tracker whose generation no longer equals it
    // has been superseded.
    std::atomic<std::uint64_t>& guide_generation() { return generation_; }

  private:
    friend class GuideTracker;
    struct GuideSlot {
        std::uint64_t generation = 0;
        platform::PanelHandle panel = 0;
    };
    // The tracker thread's body: ticks every 500 ms on the clock, then ends
    // the guide when it still owns it.
    void track_settings_window(std::uint64_t generation, std::stop_token stop);
    // Stops a tracker taken out of tracker_ (never under tracker_mutex_):
    // joined at once off the main thread, later on it.
    void retire(runtime::OwnedThread tracker);
    // Queues work for the main thread (runs it there at once); false when
    // there is no queue any more.
    bool on_main(std::function<void()> work);
    void drop_slot_panel();

    std::shared_ptr<platform::Clock> clock_;
    std::shared_ptr<platform::SystemInfo> system_info_;
    std::shared_ptr<platform::MachineInfo> machine_;
    std::shared_ptr<platform::Process> process_;
    std::shared_ptr<platform::Accessibility> accessibility_;
    std::shared_ptr<platform::Workspace> workspace_;
    std::shared_ptr<platform::Panels> panels_;

    std::atomic<std::uint64_t> generation_{0};
    std::optional<GuideSlot> slot_;  // main thread only
    util::Mutex queue_mutex_;
    runtime::MainQueue* queue_ QM_GUARDED_BY(queue_mutex_) = nullptr;  // cleared by stop()
    util::Mutex tracker_mutex_;
    runtime::OwnedThread tracker_ QM_GUARDED_BY(tracker_mutex_);
    std::vector<runtime::OwnedThread> retired_ QM_GUARDED_BY(tracker_mutex_);  // joined outside it
};

}  // namespace quillmorne::macos
