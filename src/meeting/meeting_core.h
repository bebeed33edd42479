#pragma once
// The small core the meeting owners share: where "meetings.db" lives, the
// meeting-mode settings and whether this system has meeting mode, the log
// and the thread starter of the meeting side, and the endings the main
// thread hands off (end_off_main). It knows none of the owners built on it
// (window, call detection, hot keys, capture).
//
// Threads: every member may be used on any thread; each field has its own
// guard and none is held across a call out.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "logging/log.h"
#include "platform/machine_info.h"
#include "runtime/owned_thread.h"
#include "runtime/runtime.h"
#include "shell/shell.h"
#include "util/thread_annotations.h"
#include "util/thread_name.h"

namespace quillmorne::meeting {

inline constexpr const char* kMeetingLabel = "meeting";
inline constexpr const char* kTarget = "quillmorne::meeting";
inline constexpr const char* kDetectTarget = "quillmorne::meeting::mac_detect";
inline constexpr const char* kWindowTarget = "quillmorne::meeting::mac_window";

// "quillmorne_error:meeting:{code}".
std::string meeting_error(std::string_view code);
// util::valid_name: 1 to 64 characters, each an ASCII letter, digit, "-" or
// "_".
bool valid_meeting_id(std::string_view id);
// Meeting mode exists on macOS 14.2 and later.
bool meeting_mode_supported(const platform::OsVersion& version);

struct MeetingSettings {
    bool enabled = false;  // meeting mode (only ever true on macOS 14.2 or later)
    bool detect = false;   // call detection wanted
};

// How the meeting side writes its log records; the log facade when empty.
using LogFn = std::function<void(logging::Level, std::string_view target, std::string_view text)>;
// Starts a named owned thread; throws std::system_error when it cannot.
using ThreadStarter = std::function<runtime::OwnedThread(const std::string& name,
                                                         std::function<void(std::stop_token)>)>;
// Hands a task to the runtime's blocking pool (which may drop it unrun when
// it shuts down).
using SpawnBlocking = std::function<void(std::function<void()>)>;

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

class MeetingCore {
  public:
    struct Options {
        LogFn log;
        ThreadStarter start_thread;
        // Where the endings the main thread hands off run; without it they
        // run on the main thread at once (their joins never wait for it).
        SpawnBlocking spawn_blocking;
    };
    // db_path: "meetings.db" in the data directory. machine: the running
    // system's version (no meeting mode without it).
    MeetingCore(std::filesystem::path db_path, std::shared_ptr<platform::MachineInfo> machine,
                Options options = {});
    // Joins the endings still kept (they refer to the owners built on it).
    ~MeetingCore();
    MeetingCore(const MeetingCore&) = delete;
    MeetingCore& operator=(const MeetingCore&) = delete;

    const std::filesystem::path& db_path() const { return db_path_; }
    // The data directory: the folder of "meetings.db".
    std::filesystem::path data_dir() const { return db_path_.parent_path(); }
    const std::shared_ptr<platform::MachineInfo>& machine_info() const { return machine_; }
    // The running system has meeting mode (read anew each time).
    bool mode_supported() const;
    void log(logging::Level level, std::string_view target, std::string_view text) const;
    // Starts a named thread through the configured starter.
    runtime::OwnedThread start_thread(const std::string& name,
                                      std::function<void(std::stop_token)> body) const;
    // True on a thread started through start_thread (which an ending may be
    // joining: it never waits for the endings).
    bool on_own_thread() const;

    // ---- meeting mode ----
    MeetingSettings settings() const;
    void set_settings(const MeetingSettings& settings);

    // ---- endings ----
    // The endings the main thread hands off run on the blocking pool; until
    // one has run it is kept here. False (nothing taken) without a pool.
    bool hand_off_ending(std::function<void()> ending);
    // Threads asked to stop that no ending took: joined by the next
    // join_endings (also those that have returned: never waits).
    void keep_ending(runtime::OwnedThread thread);
    // all: runs the handed-off endings the pool has not started yet on this
    // thread, waits for the ones it runs, and joins the kept threads (never
    // on the main thread while its queue is open). Otherwise only joins the
    // kept threads that have returned.
    void join_endings(bool all);
    // True while a handed-off ending has not finished (or a kept thread runs).
    bool endings_running() const;

  private:
    struct Endings;
    std::filesystem::path db_path_;
    std::shared_ptr<platform::MachineInfo> machine_;
    Options options_;
    mutable util::Mutex settings_mutex_;
    MeetingSettings settings_ QM_GUARDED_BY(settings_mutex_);
    // Shared with the pool's tasks, which may outlive the core unrun.
    std::shared_ptr<Endings> endings_;
};

// Asks `threads` to stop, joins them, then runs `work` (which may join
// threads of its own that never wait for the main thread), then `then` on
// the main thread. Off the main thread, or once the main loop is over, all
// of it happens before the return (after the endings handed off before).
// On the main thread while its queue is open, nothing waits: a task of the
// blocking pool, kept by the core until it has run, does the joins and
// `work`, and `then` is queued for the main thread after them. The threads
// may wait for the main thread while they end: it goes on serving its loop,
// never a nested one.
void end_off_main(MeetingCore& core, shell::App& app, std::vector<runtime::OwnedThread> threads,
                  std::function<void()> work, std::function<void()> then = {});
// end_off_main with nothing but the joins.
void join_off_main(MeetingCore& core, shell::App& app, std::vector<runtime::OwnedThread> threads);

// The shell's run-on-main-thread facility: at once on the main thread,
// otherwise queued without waiting; false when it cannot be queued.
bool post_main(shell::App& app, std::function<void()> job);

// For a thread of the meeting side: runs `fn` on the main thread and
// answers its result, or nothing once `stop` fires or the main queue is
// closed. A thread asked to stop never waits for the main thread (whoever
// joins it need not serve the queue), and never runs main-thread work
// itself after the loop. `fn` may still run after a give-up: it owns or
// outlives what it uses.
template <class F>
auto ask_main(shell::App& app, F fn, const std::stop_token& stop)
    -> std::optional<std::invoke_result_t<F&>> {
    using R = std::invoke_result_t<F&>;
    if (util::is_main_thread()) return fn();
    struct Slot {
        util::Mutex mutex;
        std::condition_variable_any done;
        std::optional<R> value QM_GUARDED_BY(mutex);
    };
    auto slot = std::make_shared<Slot>();
    const bool queued = app.main_queue().post([slot, fn = std::move(fn)]() mutable {
        auto value = fn();
        util::MutexLock lock(slot->mutex);
        slot->value.emplace(std::move(value));
        slot->done.notify_all();
    });
    if (!queued) return std::nullopt;
    util::UniqueLock lock(slot->mutex);
    if (!slot->done.wait(lock, stop,
                         [&]() QM_REQUIRES(slot->mutex) { return slot->value.has_value(); }))
        return std::nullopt;
    return std::move(slot->value);
}

}  // namespace quillmorne::meeting
