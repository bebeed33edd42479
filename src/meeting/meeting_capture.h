#pragma once
// Capture control of a meeting: start, pause and stop of the capture
// threads and of the screen context, the open recording (discard, finish
// into the account's folder), the capture clock, the kept screen frames and
// the stored recordings read back.
//
// Threads: every operation may run on any thread; the ones that wait for
// threads or files (start, stop, finish, discard, the frame and recording
// reads) belong on the blocking pool. Lock order: the ending lock (held for
// a whole start, and by a stop across its joins), then the capture workers'
// lock (held for a whole start), then the recording's, then the screen
// capture's, and the capture clock's innermost. Stop, pause and
// end_capture_session take the inner ones one at a time, never across a join.
// No lock is held while an event goes to the page (its observer may call
// back in): a start decides its events under the locks and sends them, in
// that order, after it has let them go.

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "macos/late_bound.h"
#include "macos/permissions.h"
#include "meeting/meeting_core.h"
#include "platform/audio_hardware.h"
#include "platform/clock.h"
#include "platform/screen_capture.h"
#include "platform/system_info.h"
#include "shell/event_outbox.h"
#include "shell/shell.h"
#include "util/json.h"
#include "util/result.h"
#include "util/thread_annotations.h"
#include "vad/voice_activity.h"

namespace quillmorne::meeting {

namespace capture {
class CaptureSession;
class RecordingSlot;
}  // namespace capture

struct ScreenContext;

inline constexpr const char* kScreenEvent = "meeting://screen";
// {"state": "failed" | "unavailable", "reason": "disk_full" | "write_failed",
// "keptMs"} when recorded audio cannot be written (during the capture) or no
// recording can be made (at its start).
inline constexpr const char* kRecordingEvent = "meeting://recording";

struct CapturePorts {
    std::shared_ptr<platform::Clock> clock;
    std::shared_ptr<platform::AudioHardware> audio_hardware;
    std::shared_ptr<platform::ScreenCapture> screen_capture;
    std::shared_ptr<platform::SystemInfo> system_info;
};

// The capture owner: the capture slots of the current meeting (present
// while their part runs), the recording, the capture clock, and what the
// capture threads are made from. It knows nothing of the meeting window but
// its label.
class MeetingCapture {
  public:
    struct Parts {
        std::shared_ptr<macos::LateBound> late_bound;
        std::shared_ptr<macos::Permissions> permissions;
        // The speech detectors of the capture (one per track); the app's own
        // when empty.
        vad::VoiceActivityFactory detectors;
    };
    MeetingCapture(std::shared_ptr<MeetingCore> core, CapturePorts ports, Parts parts);
    // Joins the kept endings, then the threads (they write into the
    // recording and the frame store).
    ~MeetingCapture();
    MeetingCapture(const MeetingCapture&) = delete;
    MeetingCapture& operator=(const MeetingCapture&) = delete;

    MeetingCore& core() { return *core_; }
    const CapturePorts& ports() const { return ports_; }
    const Parts& parts() const { return parts_; }
    std::filesystem::path data_dir() const { return core_->data_dir(); }

  private:
    friend struct CaptureAccess;
    std::shared_ptr<MeetingCore> core_;
    CapturePorts ports_;
    Parts parts_;
    // Held across a stop's joins, so that a start waits for the old threads
    // to end; the workers' lock stays free for their callbacks meanwhile.
    util::Mutex ending_mutex_;  // outermost
    util::Mutex workers_mutex_ QM_ACQUIRED_AFTER(ending_mutex_);
    std::unique_ptr<capture::CaptureSession> workers_ QM_GUARDED_BY(workers_mutex_);
    // Never held across a wait on the main thread or a join.
    util::Mutex screen_mutex_ QM_ACQUIRED_AFTER(workers_mutex_);
    std::unique_ptr<ScreenContext> screen_ QM_GUARDED_BY(screen_mutex_);
    std::uint64_t screen_generation_ QM_GUARDED_BY(screen_mutex_) = 0;  // a stop moves it on

    std::shared_ptr<capture::RecordingSlot> recording_;  // locks of its own
    // Innermost; the capture clock's origin is Clock::uptime_raw_ns.
    mutable util::Mutex clock_mutex_ QM_ACQUIRED_AFTER(screen_mutex_);
    std::optional<std::uint64_t> started_at_ns_ QM_GUARDED_BY(clock_mutex_);
    // One leftover command at a time; taken before the recording's lock.
    util::Mutex leftovers_mutex_;
    // What a start tells the meeting window, decided under the locks above
    // and sent once they are let go.
    shell::EventOutbox outbox_;
    // Meetings finished in this run, by id, with the capture clock's time the
    // finish ended (max while it runs): their page may be saving them right
    // now. Innermost; never held across a file operation.
    mutable util::Mutex finished_mutex_;
    std::map<std::string, std::uint64_t> finished_ QM_GUARDED_BY(finished_mutex_);
};

// ---- commands ----
// Null, or "quillmorne_error:meeting:capture" (the reason is only logged).
// scope: the signed-in account's scope key when there is one; it owns the
// recording should this run end before it is finished. A recording that
// cannot be made is logged and told to the meeting window
// ("meeting://recording", state "unavailable"); the start goes on.
util::Status start_meeting_capture(shell::App& app, MeetingCapture& owner, bool screen, bool record,
                                   const std::optional<std::string>& scope = std::nullopt);
void meeting_capture_pause(MeetingCapture& owner, bool paused);
// Ends the capture threads, the screen capture and the speaker watch; the
// recording and the capture clock stay.
void meeting_capture_stop(shell::App& app, MeetingCapture& owner);
void meeting_recording_discard(MeetingCapture& owner);
// scope: the account scope key (32 hex digits). Null when no recording is
// open, {durationMs, frames, bytes}, or meeting error "invalid" / "storage".
// A failed finish leaves the recording open for a retry or a discard.
util::Result<util::Json> meeting_recording_finish(MeetingCapture& owner, const std::string& scope,
                                                  const std::string& id);
util::Json meeting_screen_frames(MeetingCapture& owner, std::uint64_t from_ms, std::uint64_t to_ms,
                                 std::uint64_t count);
util::Json meeting_screen_now(MeetingCapture& owner);
// The bytes of "audio.flac", or meeting error "invalid" / "no_recording".
util::Result<std::vector<std::uint8_t>> meeting_recording_audio(
    const std::filesystem::path& data_dir, const std::string& scope, const std::string& id);
// ---- recordings left by earlier runs (per account) ----
// [{id, durationMs, frames, endedAt}], the most recent first, with "lines"
// and "notes" (counts) for a leftover with notes and "quit": true for one
// the app's normal quit set aside. First the
// scratch recording an earlier run left (when this run has recorded
// nothing yet) and leftovers set aside without an account are taken in.
util::Result<util::Json> meeting_leftovers_list(MeetingCapture& owner, const std::string& scope);
// Finishes a leftover as meeting `id` exactly as a recording is finished:
// {durationMs, frames, bytes}, with the "lines" and "notes" of its journal
// when it has one (and "startedAt", "app" when the journal gave them);
// meeting error "invalid" (bad ids), "exists" (`id` has a recording folder
// already: it is never replaced), "no_recording" (no such leftover) or
// "storage" (logged; the leftover stays for another try).
util::Result<util::Json> meeting_leftover_recover(MeetingCapture& owner, const std::string& scope,
                                                  const std::string& leftover,
                                                  const std::string& id);
// Removes a leftover; null also when it is gone already. Meeting error
// "invalid" for a bad id, "storage" when something stayed.
util::Status meeting_leftover_discard(MeetingCapture& owner, const std::string& scope,
                                      const std::string& leftover);

// ---- the notes journal and finished recordings never saved ----
// Appends the page's entries (JSON objects, see capture::replay_journal) to
// the journal of the open recording: true, or false when no notes are being
// kept (no recording open) or the write failed. Meeting error "invalid" for
// entries that are not objects or are too large.
util::Result<util::Json> meeting_journal_append(MeetingCapture& owner, const util::Json& entries);
// The app quits normally: the notes of a meeting still open (its recording
// and journal) are set aside among the leftovers, marked as left by the quit.
void keep_notes_at_quit(MeetingCapture& owner);
// The account's finished recordings that no saved meeting (`saved`) names
// and that no page of this run may be saving now: [{id: "unsaved/{meeting
// id}", meetingId, durationMs, frames, endedAt, lines?, notes?}].
util::Json meeting_unsaved_list(MeetingCapture& owner, const std::string& scope,
                                const std::vector<std::string>& saved);
// Keeps such a recording as it is, for its meeting to be saved now:
// {durationMs, frames, bytes, lines?, notes?}; meeting error "invalid" or
// "no_recording".
util::Result<util::Json> meeting_unsaved_keep(MeetingCapture& owner, const std::string& scope,
                                              const std::string& id);
// Whether the meeting `id` was finished in this run so recently that its page
// may still be saving it.
bool meeting_finish_recent(MeetingCapture& owner, const std::string& id);
// Leftover names of finished recordings never saved: this prefix and the id.
inline constexpr std::string_view kUnsavedPrefix = "unsaved/";

// The frames as ScreenFrame records, or meeting error "invalid".
util::Result<util::Json> meeting_recording_frames(const std::filesystem::path& data_dir,
                                                  const std::string& scope, const std::string& id);

// ---- for the window, the speaker watch and the update scheduler ----
// The capture clock's origin (Clock::uptime_raw_ns), set to now when empty.
std::uint64_t capture_start_instant(MeetingCapture& owner);
// The origin when one is set, without setting it.
std::optional<std::uint64_t> capture_clock(MeetingCapture& owner);
// A meeting is running: a capture runs or a recording (with audio) is open.
bool meeting_running(MeetingCapture& owner);
// The window's session ends: capture threads and screen capture joined,
// the capture clock emptied; the recording stays open.
void end_capture_session(MeetingCapture& owner);

// data_dir / "meeting-recordings" / scope / id. Both must be valid names.
std::filesystem::path recording_dir(const std::filesystem::path& data_dir, const std::string& scope,
                                    const std::string& id);
// The recording slot itself (tests inject file faults through it).
std::shared_ptr<capture::RecordingSlot> recording_slot(MeetingCapture& owner);
// Start-up: staging folders of finishes that a crash interrupted go.
void sweep_unfinished_recordings(const std::filesystem::path& data_dir);

// The frame choice of meeting_screen_frames: indices into m matches.
std::vector<std::size_t> pick_frame_indices(std::size_t matches, std::uint64_t count);

}  // namespace quillmorne::meeting
