#pragma once
// KeyboardHookManager: the managed state that owns the keyboard hook thread
// (start, stop, reconfigure).
//
// Threads: every method may be called from any thread. start blocks until the
// hook thread has reported (at most 5 s on the platform clock); stop blocks
// until the thread has ended. The four guarded fields are each locked briefly
// and never two at a time, except that stop joins while holding the lock of
// the thread handle.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>

#include "keyboard/hook_shared.h"
#include "keyboard/shortcut_settings.h"

namespace quillmorne::keyboard {

namespace detail {
struct ReportSlot;
}

// The sending end of the one-shot start report. Dropping it unsent closes the
// channel, which ends the manager's wait at once.
class HookReporter {
  public:
    explicit HookReporter(std::shared_ptr<detail::ReportSlot> slot);
    HookReporter(HookReporter&&) noexcept;
    HookReporter& operator=(HookReporter&&) noexcept;
    HookReporter(const HookReporter&) = delete;
    HookReporter& operator=(const HookReporter&) = delete;
    ~HookReporter();
    // A send after the manager gave up waiting is ignored.
    void send(std::uint32_t value);

  private:
    std::shared_ptr<detail::ReportSlot> slot_;
};

// The body of a hook thread. It must send its report once, poll
// hook_stop_requested() (or the stop token) at least every 100 ms, and return
// when stop is requested.
using HookThreadBody = std::function<void(std::shared_ptr<HookShared> shared, HookReporter report,
                                          std::stop_token stop)>;

// The body used until the real event tap exists: reports 1 at once, then waits
// for stop (polling the flag every 100 ms; the stop token wakes it at once).
void idle_hook_thread(std::shared_ptr<HookShared> shared, HookReporter report,
                      std::stop_token stop);

class KeyboardHookManager {
  public:
    KeyboardHookManager();
    explicit KeyboardHookManager(HookThreadBody body);
    // Ends a running thread quietly (the process exit itself never calls stop).
    ~KeyboardHookManager();
    KeyboardHookManager(const KeyboardHookManager&) = delete;
    KeyboardHookManager& operator=(const KeyboardHookManager&) = delete;

    // Starts a hook thread with the bindings; stops a running one first. The
    // two setting texts only appear in the start line.
    void start(shell::App& app, const std::string& ptt_setting, const std::string& hf_setting,
               const StudioBindings& bindings);
    void stop();
    void reconfigure(shell::App& app, const StudioBindings& bindings);

    bool running() const { return running_.load(); }
    std::optional<std::uint32_t> report_value() const;
    std::optional<StudioBindings> last_bindings() const;
    std::shared_ptr<HookShared> shared() const;
    bool has_thread() const;

  private:
    struct ThreadRecord;
    HookThreadBody body_;
    mutable std::mutex report_mutex_;
    std::optional<std::uint32_t> report_;
    mutable std::mutex thread_mutex_;
    std::unique_ptr<ThreadRecord> thread_;
    mutable std::mutex shared_mutex_;
    std::shared_ptr<HookShared> shared_;
    mutable std::mutex bindings_mutex_;
    std::optional<StudioBindings> bindings_;
    std::atomic<bool> running_{false};
};

}  // namespace quillmorne::keyboard
