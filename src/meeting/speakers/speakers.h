#pragma once
// Speaker names: who takes part in the call and who speaks, read from the
// call's own user interface through Accessibility (Google Meet pages in a
// browser, the Microsoft Teams application). The page hands in the DOM class
// names of a participant tile, a name and a speaking indicator; this side
// walks the Accessibility tree, matches those classes and cleans the names.
//
// The watch ("meeting-speakers") reads about every 900 ms and sends
// "meeting://speakers" {atMs, platform, participants, speaking} to the
// window "meeting" whenever the lists change. Web accessibility switched on
// in an application for the watch is switched off again however the watch
// ends (stop, an error inside it, the watcher's destruction).
//
// Threads: the watch does its Accessibility work on its own thread; start,
// stop and holds_watch may be called from any thread.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "runtime/owned_thread.h"
#include "logging/log.h"
#include "macos/runtime_info.h"
#include "platform/accessibility.h"
#include "platform/clock.h"
#include "platform/workspace.h"
#include "shell/shell.h"
#include "util/thread_annotations.h"

namespace quillmorne::meeting::speakers {

inline constexpr const char* kSpeakersEvent = "meeting://speakers";
inline constexpr const char* kSpeakersTarget = "quillmorne::meeting::speakers";
inline constexpr std::size_t kMaxNames = 50;
inline constexpr std::size_t kMaxNameChars = 80;

// ---- the page's selectors ----
// A selector is one DOM class name; an empty one, or one holding white
// space, never matches.
struct MeetSelectors {
    std::string tile;
    std::string name;
    std::vector<std::string> speaking;
};
struct TeamsSelectors {
    std::string name;
    std::string speaking;
};
struct Sources {
    MeetSelectors meet;
    TeamsSelectors teams;
};

// ---- one pass ----
struct AxNode {
    std::optional<std::size_t> parent;  // none for a window; parents come first
    std::string classes;                // the class list joined by single spaces
    std::string text;
};
struct SpeakerReading {
    std::vector<std::string> participants;
    std::string platform;  // "meet" or "teams"
    std::vector<std::string> speaking;
    bool operator==(const SpeakerReading&) const = default;
};

// Words split on Unicode white space, joined by one space, the first 80
// characters; none when nothing is left.
std::optional<std::string> clean_speaker_name(std::string_view text);
// Appends unless the list holds the name already or holds 50 names.
void push_unique_name(std::vector<std::string>& list, std::string name);
// The node's own name, else the first node below it (in list order) that
// gives one.
std::optional<std::string> first_name_in_subtree(const std::vector<AxNode>& nodes, std::size_t i);
// The tree's names by the Teams or the Meet rules (an empty reading when
// no participant is found).
SpeakerReading match_teams(const std::vector<AxNode>& nodes, const TeamsSelectors& selectors);
SpeakerReading match_meet(const std::vector<AxNode>& nodes, const MeetSelectors& selectors);

// What a pass and the watch use of the platform.
struct WatchPorts {
    std::shared_ptr<platform::Clock> clock;
    std::shared_ptr<platform::Workspace> workspace;
    std::shared_ptr<platform::Accessibility> accessibility;
};

// pid -> the attributes this watch switched on in that process.
using SwitchedAttributes = macos::AxAttributeTable;

// One pass over the running call applications; the first that gives a
// participant decides. Switches web accessibility on (once per process per
// watch) in the applications it reads and records what it switched.
std::optional<SpeakerReading> read_call_speakers(const WatchPorts& ports,
                                                 SwitchedAttributes& switched,
                                                 const Sources& sources);
// The Accessibility walk of one application (breadth first, bounded).
std::vector<AxNode> walk_application(const WatchPorts& ports, platform::AxElement application);

// ---- the watch ----
class SpeakerWatcher {
  public:
    using LogFn =
        std::function<void(logging::Level, std::string_view target, std::string_view text)>;
    // Starts a named thread; throws std::system_error when it cannot.
    using ThreadStarter = std::function<runtime::OwnedThread(const std::string& name,
                                                             std::function<void(std::stop_token)>)>;
    // The capture clock's origin (uptime ns), starting it when it is still
    // empty; none leaves the watch its own origin (its start).
    using CaptureClock = std::function<std::optional<std::uint64_t>()>;

    struct Options {
        WatchPorts ports;
        CaptureClock capture_start;
        LogFn log;                   // the log facade when empty
        ThreadStarter start_thread;  // OwnedThread::spawn when empty
    };

    explicit SpeakerWatcher(Options options);
    // Ends and joins every watch thread (their attributes are reset).
    ~SpeakerWatcher();
    SpeakerWatcher(const SpeakerWatcher&) = delete;
    SpeakerWatcher& operator=(const SpeakerWatcher&) = delete;

    // meeting_speakers_start: starts a watch unless one is held (the held one
    // keeps its selectors). The app must outlive the watch (stop() first).
    void start(shell::App& app, Sources sources);
    // Ends the watch held, if any. Off the main thread it waits for the watch
    // thread; on the main thread the wait moves to "meeting-speakers-end".
    void stop();
    // Ends the watch and waits for every watch thread, on any thread (the
    // app's exit: the threads hold the app). The wait lasts at most one pass.
    void shut_down();
    // A watch occupies the slot (also one whose thread ended early).
    bool holds_watch() const;

  private:
    void run(shell::App& app, const Sources& sources, std::uint64_t origin_ns,
             const std::stop_token& stop);
    void log(logging::Level level, std::string_view target, std::string_view text) const;
    void reap_enders();

    Options options_;
    mutable util::Mutex watch_mutex_;  // the slot; held across a stop's wait
    std::optional<runtime::OwnedThread> watch_ QM_GUARDED_BY(watch_mutex_);
    util::Mutex enders_mutex_;
    std::vector<runtime::OwnedThread> enders_
        QM_GUARDED_BY(enders_mutex_);  // "meeting-speakers-end" threads
};

// Stops the app's managed watcher's watch, when there is one (the meeting
// window destroyed, the app's exit).
void stop_speaker_watch(shell::App& app);
// The same, waiting for the threads (the app's exit).
void shut_down_speaker_watch(shell::App& app);

}  // namespace quillmorne::meeting::speakers
