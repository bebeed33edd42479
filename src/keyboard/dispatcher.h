#pragma once
// "ptt-dispatcher": turns the hook's messages into log lines and events for
// the pages ("studio-mode-ptt", "escape-action", "mouse-shortcut-captured",
// "shortcut-blocked"), so that the tap callback never waits on either.
//
// Threads: run_hook_event_emitter is the body of its own thread; the ports
// it is given may be called from it. secure_input_holder_pid: any thread.

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "keyboard/hook_shared.h"
#include "platform/clock.h"
#include "platform/workspace.h"
#include "runtime/owned_thread.h"
#include "shell/shell.h"
#include "util/thread_annotations.h"

namespace quillmorne::keyboard {

// The fixed origin named in every "studio-mode-ptt" and its log line.
inline constexpr std::string_view kDictationKeySource = "macos_tap";

// None when Secure Input is off; otherwise the pid of the process that turned
// it on, or 0 when the system gives no usable pid.
std::optional<std::int32_t> secure_input_holder_pid(platform::Workspace& workspace);

// "ptt-log": the key events' log lines, written in order on a thread of
// their own so that a file write never stands between two key events. The
// thread starts with the first line. flush() and the destructor return once
// every line posted before them is in the file.
//
// Threads: post and flush from any thread but the lane's own.
class LogLane {
  public:
    LogLane() = default;
    ~LogLane();
    LogLane(const LogLane&) = delete;
    LogLane& operator=(const LogLane&) = delete;

    void post(std::string line);
    void flush();

  private:
    void run(std::stop_token stop);
    void write_queued() QM_REQUIRES(mutex_);

    // Never held across a write.
    util::Mutex mutex_;
    std::condition_variable_any wake_;    // a line was posted
    std::condition_variable written_cv_;  // written_ moved on
    std::deque<std::string> queue_ QM_GUARDED_BY(mutex_);
    std::uint64_t posted_ QM_GUARDED_BY(mutex_) = 0;
    std::uint64_t written_ QM_GUARDED_BY(mutex_) = 0;
    bool started_ QM_GUARDED_BY(mutex_) = false;
    runtime::OwnedThread thread_;  // set once, by the first post
};

// A key event's line: posted to the lane when there is one, else written now.
void write_key_line(LogLane* lane, std::string line);

struct DispatcherPorts {
    std::shared_ptr<platform::Clock> clock;  // the 15 s limit of blocked reports
    std::shared_ptr<platform::Workspace> workspace;
    std::int64_t own_pid = 0;
    // Takes the key events' lines; none: they are written after the event,
    // on the dispatcher's thread.
    std::shared_ptr<LogLane> log_lane;
};

// Handles messages in arrival order until Stop or until the channel closes.
void run_hook_event_emitter(MessageReceiver receiver, shell::App& app, DispatcherPorts ports);

}  // namespace quillmorne::keyboard
