#pragma once
// The meeting side's owners, built here from the port set and managed one
// by one: the shared core, the capture, the permissions, the window (with
// its panel and surfaces), call detection (with the offer slot) and the hot
// keys. Each owner receives the owners below it when it is built; none
// looks another up.
//
//   config ─────────▶ hot keys, call detection, window
//   hot keys ───────▶ window, offers
//   call detection ─▶ window, offers
//   window ─────────▶ capture, surfaces, panel
//   surfaces ───────▶ panel
//   every owner ────▶ core (settings, log, threads, endings)
//   permissions: the privacy port and the system's permission helpers only.

#include <filesystem>
#include <memory>

#include "meeting/call_detection.h"
#include "meeting/mac_permissions.h"
#include "meeting/meeting_capture.h"
#include "meeting/meeting_core.h"
#include "meeting/meeting_hot_keys.h"
#include "meeting/meeting_window.h"
#include "platform/ports.h"
#include "shell/shell.h"

namespace quillmorne::app {

struct MeetingWiringOptions {
    meeting::LogFn log;
    meeting::ThreadStarter start_thread;
    meeting::SpawnBlocking spawn_blocking;  // where handed-off endings run
    vad::VoiceActivityFactory detectors;    // the app's own when empty
};

struct MeetingParts {
    std::shared_ptr<meeting::MeetingCore> core;
    std::shared_ptr<meeting::MeetingCapture> capture;
    std::shared_ptr<meeting::MeetingPermissions> permissions;
    std::shared_ptr<meeting::MeetingWindow> window;
    std::shared_ptr<meeting::MeetingCalls> calls;
    std::shared_ptr<meeting::MeetingHotKeys> hot_keys;

    // Hands every owner to `manage` (a builder's or an app's registry).
    template <class Manage>
    void each(Manage&& manage) const {
        manage(core);
        manage(capture);
        manage(permissions);
        manage(window);
        manage(calls);
        manage(hot_keys);
    }
};

// db_path: "meetings.db" in the data directory.
MeetingParts make_meeting_parts(std::filesystem::path db_path, const platform::Ports& ports,
                                MeetingWiringOptions options = {});

// The app's exit event: the meeting owners' threads are asked to end. The
// main loop still runs its queue then, so this only starts the endings.
void shut_down_meeting(shell::App& app);
// Once the main loop is over, before the app goes: stops what is left and
// joins every ending, so no meeting thread outlives the app.
void finish_meeting_shutdown(shell::App& app);
// A meeting is going on: the meeting window open, a capture running or a
// recording open.
bool meeting_in_progress(shell::App& app);

}  // namespace quillmorne::app
