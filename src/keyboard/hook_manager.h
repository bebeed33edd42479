#pragma once
// KeyboardHookManager: the managed state that owns the keyboard hook thread
// (start, stop, reconfigure).
//
// Threads: every method may be called from any thread. start blocks until the
// hook thread has reported (at most 5 s on the platform clock); stop blocks
// until the thread has ended. Concurrent starts and stops each stop what they
// find first; at most one hook thread runs at a time. No lock is held while a
// thread is joined or a report awaited, so the readers never wait on those.
//
// Each hook thread is a runtime::OwnedThread stopped through its own stop
// token, so a stop issued before its body even runs still ends it. stop()
// joins it: call it off the main thread, whose queue the hook's dispatcher
// may be waiting on.

#include <condition_variable>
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
#include "platform/clock.h"
#include "platform/input_synth.h"
#include "runtime/owned_thread.h"
#include "util/thread_annotations.h"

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

// The body of a hook thread. It must send its report once and return soon
// after a stop is requested on its token (also one requested before it ran).
using HookThreadBody = std::function<void(std::shared_ptr<HookShared> shared, HookReporter report,
                                          std::stop_token stop)>;

// A body that reports 1 at once, then sleeps until its stop token fires (no
// periodic wake-up): for port sets without a keyboard, and for tests. The
// real body is make_hook_thread_body (keyboard/hook_thread.h).
void idle_hook_thread(std::shared_ptr<HookShared> shared, HookReporter report,
                      std::stop_token stop);

class KeyboardHookManager {
  public:
    // The clock times the wait for the start report and the Escape action's
    // deadline; `input` answers the physical key state (none: no key is down).
    explicit KeyboardHookManager(std::shared_ptr<platform::Clock> clock,
                                 HookThreadBody body = idle_hook_thread,
                                 std::shared_ptr<platform::InputSynth> input = nullptr);
    // Ends a running thread quietly, as shutdown does.
    ~KeyboardHookManager();
    KeyboardHookManager(const KeyboardHookManager&) = delete;
    KeyboardHookManager& operator=(const KeyboardHookManager&) = delete;

    // Starts a hook thread with the bindings; stops a running one first. The
    // two setting texts only appear in the start line.
    void start(shell::App& app, const std::string& ptt_setting, const std::string& hf_setting,
               const DictationShortcuts& bindings);
    void stop();
    // The exit path's stop: ends a running thread without the lifecycle lines.
    void shutdown();
    void reconfigure(shell::App& app, const DictationShortcuts& bindings);

    bool running() const { return running_.load(); }
    std::optional<std::uint32_t> report_value() const;
    std::optional<DictationShortcuts> last_bindings() const;
    std::shared_ptr<HookShared> shared() const;
    bool has_thread() const;
    // True while the running hook's event tap is installed.
    bool event_tap_installed() const;

    // What the shortcut commands arm; shared with every hook thread.
    HookControls& controls() { return *controls_; }
    platform::Clock& clock() { return *clock_; }
    // Null when the manager was made without one.
    platform::InputSynth* input() { return input_.get(); }

  private:
    struct ThreadRecord;
    void stop_thread(bool log_lines);
    void report_start_failure();
    std::shared_ptr<platform::Clock> clock_;
    HookThreadBody body_;
    std::shared_ptr<platform::InputSynth> input_;
    std::shared_ptr<HookControls> controls_ = std::make_shared<HookControls>();
    // Guards the fields below. Held only briefly: never across the join of a
    // hook thread, the wait for its report, or a call into another module.
    mutable util::Mutex state_mutex_;
    std::condition_variable no_joins_;  // joining_ dropped to 0
    std::unique_ptr<ThreadRecord> thread_ QM_GUARDED_BY(state_mutex_);
    // stops joining a thread they took out of thread_
    int joining_ QM_GUARDED_BY(state_mutex_) = 0;
    // Bumped by every start and stop: a start whose report comes after a
    // newer start or a stop leaves the state alone.
    std::uint64_t generation_ = 0;
    std::optional<std::uint32_t> report_;
    std::shared_ptr<HookShared> shared_;
    std::optional<DictationShortcuts> bindings_;
    std::atomic<bool> running_{false};
};

}  // namespace quillmorne::keyboard
