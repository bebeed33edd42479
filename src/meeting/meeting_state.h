#pragma once
// MeetingState: the meeting side's one shared record, a managed state for
// the whole process. It holds the meeting-mode settings, the offer slot and
// the declined applications, the window flags, the page surfaces and the
// generations that end the window's threads, the capture workers, the
// location of "meetings.db", and the threads it owns.
//
// Threads: every field has its own guard (a mutex or an atomic); the
// operations of the settings, offers, hot keys and window hold one at a time.
// Owned threads ("meeting-detect", "meeting-pass-through",
// "meeting-glass-motion") hold the application handle: stop() ends and joins
// them and must run while the application still exists (the app's exit does).

#include <array>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "logging/log.h"
#include "macos/installed_apps.h"
#include "macos/late_bound.h"
#include "macos/permissions.h"
#include "macos/runtime_info.h"
#include "platform/ports.h"
#include "shell/shell.h"
#include "util/json.h"

namespace quillmorne::meeting {

inline constexpr const char* kMeetingLabel = "meeting";
inline constexpr const char* kTarget = "quillmorne::meeting";
inline constexpr const char* kDetectTarget = "quillmorne::meeting::mac_detect";
inline constexpr const char* kWindowTarget = "quillmorne::meeting::mac_window";

struct MeetingSettings {
    bool enabled = false;  // meeting mode (only ever true on macOS 14.2 or later)
    bool detect = false;   // call detection wanted
};

// One visible rectangle of the meeting page: points, origin top-left of the
// window's content, y down.
struct Surface {
    double x = 0, y = 0, width = 0, height = 0;
    bool operator==(const Surface&) const = default;
};

struct Tint {
    std::uint8_t red = 0, green = 0, blue = 0, alpha = 0;
};

// One eased move of one glass view; curve = x1, y1, x2, y2 of a cubic Bezier.
struct GlassTravel {
    Surface from, to;
    double duration_ms = 0;
    std::array<double, 4> curve{};
};

struct MeetingOffer {
    std::string app;
    std::optional<std::string> browser;
    std::optional<std::string> icon;  // Base64 of 64 x 64 straight RGBA
    std::uint32_t size = 64;
};

struct PendingMeeting {
    std::optional<MeetingOffer> offer;
    bool start = false;
};

util::Json offer_json(const MeetingOffer& offer);
util::Json pending_json(const PendingMeeting& pending);

// How the state writes its log records; the log facade when empty.
using LogFn = std::function<void(logging::Level, std::string_view target, std::string_view text)>;
// Starts a named owned thread; throws std::system_error when it cannot.
using ThreadStarter =
    std::function<std::jthread(const std::string& name, std::function<void(std::stop_token)>)>;

// The page surfaces, shared with the click-through poller.
struct SharedSurfaces {
    std::mutex mutex;
    std::vector<Surface> list;
};

// The main thread's bookkeeping of the meeting panel. Touched only by
// main-thread code (window and glass operations).
struct MainThreadSide {
    std::int32_t previous_app_pid = 0;
    std::vector<platform::GlassView> glass_views;
    platform::MaskImage glass_mask = 0;
};

// The hot keys' records (all used on the main thread; taken also read by
// meeting_hotkeys_taken on its calling thread).
struct HotKeyRecords {
    struct Registry {
        platform::HotKeyHandler handler = 0;
        std::vector<std::pair<std::uint32_t, platform::HotKeyRef>> registered;
    };
    std::mutex registry_mutex;
    std::optional<Registry> registry;
    std::mutex action_mutex;
    std::function<void(std::uint32_t id)> action;
    std::mutex taken_mutex;
    std::vector<std::uint32_t> taken;
    std::mutex question_mutex;
    std::vector<platform::HotKeyRef> questions;
};

class MeetingState : public std::enable_shared_from_this<MeetingState> {
  public:
    struct Options {
        LogFn log;
        ThreadStarter start_thread;
    };
    // db_path: "meetings.db" in the data directory.
    MeetingState(std::filesystem::path db_path, const platform::Ports& ports, Options options = {});
    // The record alone, without ports: enough for the window-event wiring;
    // the meeting operations need the ports.
    explicit MeetingState(std::filesystem::path db_path)
        : MeetingState(std::move(db_path), platform::Ports{}) {}
    ~MeetingState();
    MeetingState(const MeetingState&) = delete;
    MeetingState& operator=(const MeetingState&) = delete;

    const std::filesystem::path& db_path() const { return db_path_; }
    const platform::Ports& ports() const { return ports_; }
    macos::LateBound& late_bound() { return *late_bound_; }
    macos::Permissions& permissions() { return permissions_; }
    macos::InstalledApps& installed_apps() { return installed_apps_; }
    macos::RuntimeInfo& runtime_info() { return runtime_info_; }
    void log(logging::Level level, std::string_view target, std::string_view text) const;
    // Starts a named thread through the configured starter.
    std::jthread start_thread(const std::string& name,
                              std::function<void(std::stop_token)> body) const;

    // ---- meeting mode ----
    MeetingSettings settings() const;
    void set_settings(const MeetingSettings& settings);
    std::mutex open_key_mutex;
    char32_t open_key = U'M';
    std::atomic<bool> content_protected{true};
    std::shared_ptr<std::atomic<bool>> detection_running =
        std::make_shared<std::atomic<bool>>(false);
    std::atomic<bool> window_open{false};

    // ---- offers ----
    std::mutex pending_mutex;
    PendingMeeting pending;
    std::mutex declined_mutex;
    std::set<std::string> declined_apps;

    // ---- window surfaces and glass ----
    std::shared_ptr<SharedSurfaces> surfaces = std::make_shared<SharedSurfaces>();
    std::shared_ptr<std::atomic<std::uint64_t>> glass_generation =
        std::make_shared<std::atomic<std::uint64_t>>(0);
    std::shared_ptr<std::atomic<bool>> pointer_held = std::make_shared<std::atomic<bool>>(false);
    std::shared_ptr<std::atomic<std::uint64_t>> pass_through_generation =
        std::make_shared<std::atomic<std::uint64_t>>(0);
    MainThreadSide main_side;  // main thread only
    HotKeyRecords hot_keys;

    // ---- owned threads ----
    // The detection thread: the previous one has ended (detection_running
    // was clear) when a new one replaces it.
    void set_detection_thread(std::jthread thread);
    // The window's threads (the click-through poller, glass motions): ended
    // through their generation and stop token and joined by
    // join_meeting_workers.
    void add_window_thread(std::jthread thread);
    std::vector<std::jthread> take_window_threads();
    // The running glass motion's thread; answers the one it replaces.
    std::jthread exchange_glass_thread(std::jthread thread);
    // Ends and joins every owned thread and removes the hot keys (main
    // thread: their handler refers to this state). On the main thread it
    // keeps serving the main queue meanwhile. Idempotent.
    void stop(shell::App& app);

    // Capture workers are handed over here and joined by join_meeting_workers.
    void add_capture_worker(std::thread worker);
    std::vector<std::thread> take_capture_workers();

  private:
    std::filesystem::path db_path_;
    platform::Ports ports_;
    Options options_;
    std::shared_ptr<macos::LateBound> late_bound_;
    macos::Permissions permissions_;
    macos::InstalledApps installed_apps_;
    macos::RuntimeInfo runtime_info_;
    mutable std::mutex settings_mutex_;
    MeetingSettings settings_;
    std::mutex workers_mutex_;
    std::vector<std::thread> workers_;
    std::mutex threads_mutex_;
    std::jthread detection_;
    std::vector<std::jthread> window_threads_;
    std::jthread glass_thread_;
};

// Joins the threads on the calling thread; on the main thread (queue open)
// the joins run on a helper while the main queue keeps being served, so a
// thread that waits for the main thread before it ends cannot deadlock.
void join_serving(shell::App& app, std::vector<std::jthread> threads);

// Ends everything of the meeting window's session: the capture workers
// (joined), the click-through poller and any glass motion (generation
// raised, stop requested, joined), the surfaces and the held pointer
// (cleared), and the glass views (removed on the main thread).
void join_meeting_workers(MeetingState& state, shell::App& app);

// The shell's run-on-main-thread facility: at once on the main thread,
// otherwise queued without waiting; false when it cannot be queued.
bool post_main(shell::App& app, std::function<void()> job);

// The app's exit: stops the meeting state's threads. Nothing when not managed.
void shut_down_meeting(shell::App& app);

}  // namespace quillmorne::meeting
