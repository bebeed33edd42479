#pragma once
// Call detection and call offers. A call is an application that records
// from the microphone and is a known meeting application, or a known browser
// whose window title shows a web meeting. "meeting-detect" looks every 4 s
// while meeting mode and detection are on; a new call is offered once
// ("meeting://detected" to an open window, else the offer slot and the
// window opened); a declined application is not offered again until a poll
// finds no call at all.
//
// Threads: recognition runs on the calling thread (Accessibility and
// running-application calls); icons are drawn on the main thread.

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "macos/installed_apps.h"
#include "macos/late_bound.h"
#include "macos/runtime_info.h"
#include "meeting/meeting_core.h"
#include "meeting/meeting_window.h"
#include "meeting/offers.h"
#include "platform/accessibility.h"
#include "platform/audio_hardware.h"
#include "platform/clock.h"
#include "platform/system_info.h"
#include "platform/workspace.h"
#include "runtime/owned_thread.h"
#include "shell/shell.h"
#include "util/json.h"
#include "util/thread_annotations.h"

namespace quillmorne::meeting {

inline constexpr const char* kGoogleMeetHost = "meet.google.com";

struct CallPorts {
    std::shared_ptr<platform::Clock> clock;
    std::shared_ptr<platform::SystemInfo> system_info;
    std::shared_ptr<platform::Workspace> workspace;
    std::shared_ptr<platform::Accessibility> accessibility;
    std::shared_ptr<platform::AudioHardware> audio_hardware;
};

// The call-detection owner: the detection thread and its claim, the offers,
// and what recognising a call reads. An offer opens the meeting window.
class MeetingCalls {
  public:
    struct Parts {
        std::shared_ptr<macos::LateBound> late_bound;
        std::shared_ptr<macos::InstalledApps> installed_apps;
        // The call's application for the consent message (frontmost, text).
        std::shared_ptr<macos::RuntimeInfo> runtime_info;
    };
    MeetingCalls(std::shared_ptr<MeetingCore> core, std::shared_ptr<MeetingWindow> window,
                 std::shared_ptr<OfferBook> offers, CallPorts ports, Parts parts);
    // The detection thread ends (asked to stop, joined) before the owner goes.
    ~MeetingCalls();
    MeetingCalls(const MeetingCalls&) = delete;
    MeetingCalls& operator=(const MeetingCalls&) = delete;

    const CallPorts& ports() const { return ports_; }
    macos::LateBound& late_bound() { return *parts_.late_bound; }
    macos::InstalledApps& installed_apps() { return *parts_.installed_apps; }
    macos::RuntimeInfo& runtime_info() { return *parts_.runtime_info; }
    MeetingCore& core() { return *core_; }
    MeetingWindow& window() { return *window_; }
    OfferBook& offers() { return *offers_; }

    bool detection_running() const { return detection_running_.load(); }
    // Claims the one detection thread: false while one runs.
    bool claim_detection() { return !detection_running_.exchange(true); }
    // The detection thread's last step (or a start that failed).
    void release_detection() { detection_running_.store(false); }
    // The detection thread: the previous one has ended (detection was
    // released) when a new one replaces it.
    void set_detection_thread(runtime::OwnedThread thread);
    // The detection thread, taken for joining (the app's exit).
    runtime::OwnedThread take_detection_thread();

  private:
    std::shared_ptr<MeetingCore> core_;
    std::shared_ptr<MeetingWindow> window_;
    std::shared_ptr<OfferBook> offers_;
    CallPorts ports_;
    Parts parts_;
    std::atomic<bool> detection_running_{false};
    util::Mutex thread_mutex_;
    runtime::OwnedThread detection_ QM_GUARDED_BY(thread_mutex_);
};

struct CallCandidate {
    std::int32_t pid = 0;
    std::string app_id;  // lower-case bundle identifier, helpers mapped to their application
    bool operator==(const CallCandidate&) const = default;
};

struct DetectedCall {
    std::string app;
    std::optional<std::string> browser;
    std::int32_t pid = 0;
    bool operator==(const DetectedCall&) const = default;
};

// From the processes recording input (CoreAudio's process objects, as the
// capture side reads them), helpers mapped to their applications.
std::vector<CallCandidate> call_app_audio_pids(MeetingCalls& calls);
std::optional<DetectedCall> classify_call(MeetingCalls& calls,
                                          const std::vector<CallCandidate>& candidates);
// The non-empty titles of the application's first 40 windows.
std::vector<std::string> app_window_titles(MeetingCalls& calls, std::int32_t pid);
std::optional<std::string> call_title_tokens(const std::vector<std::string>& tokens);
// The meeting title a list of window titles gives, or none.
std::optional<std::string> meeting_title(const std::vector<std::string>& titles);
// Command meeting_current_call: null, or {app, title}.
util::Json meeting_current_call(MeetingCalls& calls);

// icon key -> Base64 icon or none (a failed read is cached too).
using IconCache = std::map<std::string, std::optional<std::string>>;
// Stopped while the icon is read on the main thread: no offer.
void deliver_offer(shell::App& app, MeetingCalls& calls, const DetectedCall& call, IconCache& icons,
                   const std::stop_token& stop = {});
// Body of "meeting-detect"; releases the detection claim as its last step.
void run_call_detection(shell::App& app, MeetingCalls& calls, const std::stop_token& stop);

// ---- offer commands ----
util::Json meeting_take_pending(MeetingCalls& calls);
void meeting_decline_offer(MeetingCalls& calls, const std::string& app_name);

}  // namespace quillmorne::meeting
