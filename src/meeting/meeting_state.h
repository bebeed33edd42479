#pragma once
// MeetingState: the meeting side's one shared record, a managed state for
// the whole process. It holds the meeting-mode settings, the offer slot and
// the declined applications, the window flags, the page surfaces and the
// generations that end the window's threads, the capture workers, the
// location of "meetings.db", and the threads it owns.
//
// Threads: every field has its own guard (a mutex or an atomic) behind the
// small owner of its part (offers, surfaces and glass, hot keys, capture);
// the operations of the settings, offers, hot keys and window hold one at a
// time. Owned threads ("meeting-detect", "meeting-pass-through",
// "meeting-glass-motion", the capture threads) hold the application handle:
// stop() ends and joins them and must run while the application still exists
// (the app's exit does).

#include <array>
#include <atomic>
#include <condition_variable>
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
#include <type_traits>
#include <vector>

#include "logging/log.h"
#include "macos/installed_apps.h"
#include "macos/late_bound.h"
#include "macos/permissions.h"
#include "macos/runtime_info.h"
#include "platform/ports.h"
#include "runtime/owned_thread.h"
#include "runtime/runtime.h"
#include "shell/shell.h"
#include "util/json.h"
#include "util/thread_name.h"
#include "vad/voice_activity.h"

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
using ThreadStarter = std::function<runtime::OwnedThread(const std::string& name,
                                                         std::function<void(std::stop_token)>)>;

// Ends workers that a newer one replaces (the click-through poller, the
// glass motion): each worker keeps the token it was started with and runs
// only while it is still the current one.
class Cancellation {
  public:
    // A new worker's token; every older token stops being current.
    std::uint64_t renew() { return value_.fetch_add(1) + 1; }
    // No token is current any more.
    void cancel() { value_.fetch_add(1); }
    bool current(std::uint64_t token) const { return value_.load() == token; }
    // The newest token handed out (or cancelled).
    std::uint64_t latest() const { return value_.load(); }

  private:
    std::atomic<std::uint64_t> value_{0};
};

// The call-offer slot and the applications the person declined.
class OfferBook {
  public:
    void offer(MeetingOffer offer);
    void ask_start();
    PendingMeeting take();
    void decline(const std::string& app);
    bool declined(const std::string& app) const;
    void forget_declined();

  private:
    mutable std::mutex pending_mutex_;
    PendingMeeting pending_;  // guarded by pending_mutex_
    mutable std::mutex declined_mutex_;
    std::set<std::string> declined_;  // guarded by declined_mutex_
};

// The main thread's bookkeeping of the meeting panel. Touched only by
// main-thread code (window and glass operations).
struct MainThreadSide {
    std::int32_t previous_app_pid = 0;
    std::vector<platform::GlassView> glass_views;
    platform::MaskImage glass_mask = 0;
};

// The page's surfaces (shared with the click-through poller), the held
// pointer and the cancellations of the poller and of the glass motion.
class WindowSurfaces {
  public:
    void set(std::vector<Surface> list);
    void clear();
    std::vector<Surface> list() const;
    // Whether the point (content coordinates, y down) lies on a surface.
    bool hit(double x, double y) const;
    void set_pointer_held(bool held) { pointer_held_.store(held); }
    bool pointer_held() const { return pointer_held_.load(); }
    Cancellation& pass_through() { return pass_through_; }
    Cancellation& glass() { return glass_; }
    MainThreadSide& main_side();  // main thread only

  private:
    mutable std::mutex mutex_;
    std::vector<Surface> list_;  // guarded by mutex_
    std::atomic<bool> pointer_held_{false};
    Cancellation pass_through_;
    Cancellation glass_;
    MainThreadSide main_side_;
};

// The hot keys' records (used on the main thread; taken also read by
// meeting_hotkeys_taken on its calling thread). Lock order: questions, then
// registry, then taken.
class HotKeyBook {
  public:
    struct Registry {
        platform::HotKeyHandler handler = 0;
        std::vector<std::pair<std::uint32_t, platform::HotKeyRef>> registered;
    };
    // Runs fn(std::optional<Registry>&) under the registry's lock.
    template <class Fn>
    decltype(auto) with_registry(Fn&& fn) {
        std::lock_guard lock(registry_mutex_);
        return fn(registry_);
    }
    // Runs fn(std::vector<HotKeyRef>&) under the question keys' lock.
    template <class Fn>
    decltype(auto) with_questions(Fn&& fn) {
        std::lock_guard lock(question_mutex_);
        return fn(questions_);
    }
    void set_action(std::function<void(std::uint32_t)> action);
    std::function<void(std::uint32_t)> action() const;
    void set_taken(std::vector<std::uint32_t> ids);
    void mark_taken(std::uint32_t id, bool taken);
    std::vector<std::uint32_t> taken() const;
    // Unregisters every key and the handler.
    void remove_all(platform::HotKeys& keys);

  private:
    std::mutex question_mutex_;
    std::vector<platform::HotKeyRef> questions_;
    std::mutex registry_mutex_;
    std::optional<Registry> registry_;
    mutable std::mutex action_mutex_;
    std::function<void(std::uint32_t)> action_;
    mutable std::mutex taken_mutex_;
    std::vector<std::uint32_t> taken_;
};

class MeetingCapture;

class MeetingState : public std::enable_shared_from_this<MeetingState> {
  public:
    struct Options {
        LogFn log;
        ThreadStarter start_thread;
        // The speech detectors of the capture (one per track); the app's own
        // when empty.
        vad::VoiceActivityFactory detectors;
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
    // The data directory: the folder of "meetings.db".
    std::filesystem::path data_dir() const { return db_path_.parent_path(); }
    const platform::Ports& ports() const { return ports_; }
    macos::LateBound& late_bound() { return *late_bound_; }
    const std::shared_ptr<macos::LateBound>& shared_late_bound() const { return late_bound_; }
    macos::Permissions& permissions() { return *permissions_; }
    const std::shared_ptr<macos::Permissions>& shared_permissions() const { return permissions_; }
    macos::InstalledApps& installed_apps() { return installed_apps_; }
    macos::RuntimeInfo& runtime_info() { return runtime_info_; }
    void log(logging::Level level, std::string_view target, std::string_view text) const;
    const vad::VoiceActivityFactory& detectors() const { return options_.detectors; }
    // Starts a named thread through the configured starter.
    runtime::OwnedThread start_thread(const std::string& name,
                                      std::function<void(std::stop_token)> body) const;

    // ---- meeting mode ----
    MeetingSettings settings() const;
    void set_settings(const MeetingSettings& settings);
    // Stores the window letter; true when it differs from the one before.
    bool exchange_open_key(char32_t letter);
    char32_t open_key() const;
    bool content_protected() const { return content_protected_.load(); }
    void set_content_protected(bool protect) { content_protected_.store(protect); }
    bool window_open() const { return window_open_.load(); }
    void set_window_open(bool open) { window_open_.store(open); }
    // Sets the flag and answers its previous value.
    bool exchange_window_open(bool open) { return window_open_.exchange(open); }
    bool detection_running() const { return detection_running_.load(); }
    // Claims the one detection thread: false while one runs.
    bool claim_detection() { return !detection_running_.exchange(true); }
    // The detection thread's last step (or a start that failed).
    void release_detection() { detection_running_.store(false); }

    // ---- the parts of the record ----
    OfferBook& offers() { return offers_; }
    WindowSurfaces& surfaces() { return surfaces_; }
    HotKeyBook& hot_keys() { return hot_keys_; }
    // The capture slots of the current meeting (meeting_capture.h).
    MeetingCapture& capture() { return *capture_; }
    // Room for the meeting store and the speaker watch of the meeting:
    // they join this record as members of their own.

    // ---- owned threads ----
    // The detection thread: the previous one has ended (detection was
    // released) when a new one replaces it.
    void set_detection_thread(runtime::OwnedThread thread);
    // The click-through poller; answers the one it replaces.
    runtime::OwnedThread exchange_pass_through_thread(runtime::OwnedThread thread);
    // The running glass motion's thread; answers the one it replaces.
    runtime::OwnedThread exchange_glass_thread(runtime::OwnedThread thread);
    // The window's threads (poller and glass motion), taken for joining.
    std::vector<runtime::OwnedThread> take_window_threads();
    // Ends and joins every owned thread, ends the capture and removes the
    // hot keys (their handler refers to this state), through end_off_main:
    // on the main thread while its queue is open it only starts the ending.
    // Off the main thread, or once the loop is over, everything has ended
    // when it returns, the endings handed off before included. Idempotent.
    void stop(shell::App& app);
    // The helpers that end things for the main thread ("meeting-end"), and
    // threads parked when no helper could start: kept here until joined.
    // keep_ending also joins those that have returned (never waits).
    void keep_ending(runtime::OwnedThread thread);
    // Joins the kept endings: all of them (never on the main thread while
    // its queue is open), or only those that have returned.
    void join_endings(bool all);
    // True while a kept ending has not returned yet.
    bool endings_running() const;
    // True on a thread started through start_thread (which an ending may be
    // joining: it never waits for the endings).
    bool on_own_thread() const;

  private:
    std::filesystem::path db_path_;
    platform::Ports ports_;
    Options options_;
    std::shared_ptr<macos::LateBound> late_bound_;
    std::shared_ptr<macos::Permissions> permissions_;
    macos::InstalledApps installed_apps_;
    macos::RuntimeInfo runtime_info_;
    mutable std::mutex settings_mutex_;
    MeetingSettings settings_;  // guarded by settings_mutex_
    mutable std::mutex open_key_mutex_;
    char32_t open_key_ = U'M';  // guarded by open_key_mutex_
    std::atomic<bool> content_protected_{true};
    std::atomic<bool> detection_running_{false};
    std::atomic<bool> window_open_{false};
    OfferBook offers_;
    WindowSurfaces surfaces_;
    HotKeyBook hot_keys_;
    std::unique_ptr<MeetingCapture> capture_;
    std::mutex threads_mutex_;
    runtime::OwnedThread detection_;     // guarded by threads_mutex_
    runtime::OwnedThread pass_through_;  // guarded by threads_mutex_
    runtime::OwnedThread glass_thread_;  // guarded by threads_mutex_
    mutable std::mutex endings_mutex_;
    std::vector<runtime::OwnedThread> endings_;  // guarded by endings_mutex_; joined outside it
};

// Asks `threads` to stop, joins them, then runs `work` (which may join
// threads of its own that never wait for the main thread), then `then` on
// the main thread. Off the main thread, or once the main loop is over, all
// of it happens before the return (after the endings handed off before).
// On the main thread while its queue is open, nothing waits: a
// "meeting-end" helper kept by the state does the joins and `work`, and
// `then` is queued for the main thread after them. The threads may wait
// for the main thread while they end: it goes on serving its loop, never a
// nested one.
void end_off_main(MeetingState& state, shell::App& app, std::vector<runtime::OwnedThread> threads,
                  std::function<void()> work, std::function<void()> then = {});
// end_off_main with nothing but the joins.
void join_off_main(MeetingState& state, shell::App& app, std::vector<runtime::OwnedThread> threads);

// Ends everything of the meeting window's session: the capture threads, the
// screen capture and the speaker watch (joined), the capture clock
// (emptied), the click-through poller and any glass motion (cancelled,
// joined), the surfaces and the held pointer (cleared), and the glass views
// (removed on the main thread). The open recording stays. The surfaces and
// the window's threads are let go at once; the joins follow end_off_main.
void join_meeting_workers(MeetingState& state, shell::App& app);

// The shell's run-on-main-thread facility: at once on the main thread,
// otherwise queued without waiting; false when it cannot be queued.
bool post_main(shell::App& app, std::function<void()> job);

// For a thread the state owns: runs `fn` on the main thread and answers its
// result, or nothing once `stop` fires or the main queue is closed. A thread
// asked to stop never waits for the main thread (whoever joins it need not
// serve the queue), and never runs main-thread work itself after the loop.
// `fn` may still run after a give-up: it owns or outlives what it uses.
template <class F>
auto ask_main(shell::App& app, F fn, const std::stop_token& stop)
    -> std::optional<std::invoke_result_t<F&>> {
    using R = std::invoke_result_t<F&>;
    if (util::is_main_thread()) return fn();
    struct Slot {
        std::mutex mutex;
        std::condition_variable_any done;
        std::optional<R> value;  // guarded by mutex
    };
    auto slot = std::make_shared<Slot>();
    const bool queued = app.main_queue().post([slot, fn = std::move(fn)]() mutable {
        auto value = fn();
        std::lock_guard lock(slot->mutex);
        slot->value.emplace(std::move(value));
        slot->done.notify_all();
    });
    if (!queued) return std::nullopt;
    std::unique_lock lock(slot->mutex);
    if (!slot->done.wait(lock, stop, [&] { return slot->value.has_value(); })) return std::nullopt;
    return std::move(slot->value);
}

// The app's exit event: stops the meeting state's threads. Nothing when not
// managed. The main loop still runs its queue then, so this only starts the
// ending (end_off_main).
void shut_down_meeting(shell::App& app);
// Once the main loop is over, before the app goes: stops what is left and
// joins every ending, so no meeting thread outlives the app.
void finish_meeting_shutdown(shell::App& app);

}  // namespace quillmorne::meeting
