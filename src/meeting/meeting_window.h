#pragma once
// The meeting window's life: built hidden, opened as a floating
// non-activating panel on the pointer's screen, reopened, presented when the
// page is ready, closed (kept hidden, page reloaded), keyboard focus taken
// and given back, content protection, and a stored meeting shown in the main
// window.
//
// Threads: any thread. Panel work runs on the main thread: at once when the
// caller is there, otherwise queued without waiting, so a caller elsewhere
// returns before the native effects are visible.

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "meeting/meeting_capture.h"
#include "meeting/meeting_core.h"
#include "meeting/meeting_panel.h"
#include "meeting/surfaces.h"
#include "platform/clock.h"
#include "runtime/owned_thread.h"
#include "shell/shell.h"
#include "util/json.h"
#include "util/result.h"
#include "util/thread_annotations.h"

namespace quillmorne::meeting {

inline constexpr const char* kMeetingPage = "meeting.html";
inline constexpr const char* kMeetingTitle = "quillmorne Meeting";

// The window owner: the window's flags, its panel, its surfaces and glass,
// the click-through poller, and the end of the window's session (which ends
// the meeting's capture too).
class MeetingWindow {
  public:
    MeetingWindow(std::shared_ptr<MeetingCore> core, std::shared_ptr<MeetingPanel> panel,
                  std::shared_ptr<MeetingSurfaces> surfaces,
                  std::shared_ptr<MeetingCapture> capture, std::shared_ptr<platform::Clock> clock);
    // The poller ends (asked to stop, joined) before the window goes.
    ~MeetingWindow();
    MeetingWindow(const MeetingWindow&) = delete;
    MeetingWindow& operator=(const MeetingWindow&) = delete;

    bool content_protected() const { return content_protected_.load(); }
    void set_content_protected(bool protect) { content_protected_.store(protect); }
    bool window_open() const { return window_open_.load(); }
    void set_window_open(bool open) { window_open_.store(open); }
    // Sets the flag and answers its previous value.
    bool exchange_window_open(bool open) { return window_open_.exchange(open); }

    MeetingCore& core() { return *core_; }
    MeetingPanel& panel() { return *panel_; }
    MeetingSurfaces& surfaces() { return *surfaces_; }
    MeetingCapture& capture() { return *capture_; }
    platform::Clock& clock() { return *clock_; }
    Cancellation& pass_through() { return pass_through_; }
    // The click-through poller; answers the one it replaces.
    runtime::OwnedThread exchange_pass_through_thread(runtime::OwnedThread thread);
    // The window's threads (poller and glass motion), taken for joining.
    std::vector<runtime::OwnedThread> take_window_threads();

  private:
    std::shared_ptr<MeetingCore> core_;
    std::shared_ptr<MeetingPanel> panel_;
    std::shared_ptr<MeetingSurfaces> surfaces_;
    std::shared_ptr<MeetingCapture> capture_;
    std::shared_ptr<platform::Clock> clock_;
    std::atomic<bool> content_protected_{true};
    std::atomic<bool> window_open_{false};
    Cancellation pass_through_;
    util::Mutex threads_mutex_;
    runtime::OwnedThread pass_through_thread_ QM_GUARDED_BY(threads_mutex_);
};

// Ends everything of the meeting window's session: the capture threads, the
// screen capture and the speaker watch (joined), the capture clock
// (emptied), the click-through poller and any glass motion (cancelled,
// joined), the surfaces and the held pointer (cleared), and the glass views
// (removed on the main thread). The open recording stays. The surfaces and
// the window's threads are let go at once; the joins follow end_off_main.
void join_meeting_workers(MeetingWindow& window, shell::App& app);

// Shows the window, building it when it does not exist.
util::Status open_meeting_window(shell::App& app, MeetingWindow& meeting);
// Builds the window hidden (window_open is left as it is).
util::Status create_meeting_window(shell::App& app, MeetingWindow& meeting);
// Posts raise_meeting_panel to the main thread.
void present_meeting_panel(shell::App& app, MeetingWindow& meeting);
// Starts the click-through poller "meeting-pass-through" (a newer one
// replaces the older at its next check).
void spawn_pointer_pass_through(shell::App& app, MeetingWindow& meeting);

// ---- commands ----
util::Status meeting_open_window(shell::App& app, MeetingWindow& meeting, bool protect);
void meeting_close_window(shell::App& app, MeetingWindow& meeting);
util::Status meeting_window_ready(shell::App& app, MeetingWindow& meeting,
                                  const std::string& caller_label);
util::Status meeting_keyboard(shell::App& app, MeetingWindow& meeting,
                              const std::string& caller_label, bool held);
util::Status meeting_set_protected(shell::App& app, MeetingWindow& meeting, bool protect);
util::Status meeting_show_in_app(shell::App& app, const std::optional<std::string>& meeting_id);

}  // namespace quillmorne::meeting
