/*
 * Runs the capture side of a meeting and looks after the recordings it leaves on disk. A start
 * opens the recording slot, then the screen context, then the audio session; a start that finds a
 * session only resumes it. Stops move the running objects out of their slots and join their
 * threads under the ending lock, which each start takes first. The recording slot lives through
 * all of this until a finish moves its folder to the account, a discard drops it or a later call
 * sets it aside as a leftover. The remaining functions list, recover or read those folders for the
 * page, and `finished_` keeps a meeting being saved from being offered as unsaved.
 */
#include "meeting/meeting_capture.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <limits>
#include <system_error>

#include "meeting/capture/capture_session.h"
#include "meeting/capture/flac.h"
#include "meeting/capture/recording.h"
#include "meeting/capture/screen.h"
#include "platform/ports.h"
#include "util/os.h"
#include "util/thread_name.h"

namespace quillmorne::meeting {

namespace fs = std::filesystem;

// The running screen context.
struct ScreenContext {
    capture::DisplayTarget area;  // points
    std::shared_ptr<capture::FrameStore> store;
    // Zero point of the frame times, taken from the capture clock so that frames and audio share
    // one time line.
    std::uint64_t started_at_ns = 0;
    std::unique_ptr<capture::ScreenWorker> worker;  // last: stops before the rest goes
};

// The recording slot is made once and shared with the audio session and the screen task, which
// write into it from their own threads.
MeetingCapture::MeetingCapture(std::shared_ptr<MeetingCore> core, CapturePorts ports, Parts parts)
    : core_(std::move(core)),
      ports_(std::move(ports)),
      parts_(std::move(parts)),
      recording_(std::make_shared<capture::RecordingSlot>()) {}

MeetingCapture::~MeetingCapture() {
    // Endings still under way may refer to this owner.
    core_->join_endings(true);
    // Threads first: they write into the recording and the frame store.
    workers_.reset();
    screen_.reset();
}

// Lets the functions local to this file reach the capture's private members. The annotations name
// the mutex each reference needs, so a missing lock shows up in thread-safety analysis; the three
// clock functions take their lock themselves.
struct CaptureAccess {
    static MeetingCapture& of(MeetingCapture& owner) { return owner; }
    static util::Mutex& workers_mutex(MeetingCapture& c) QM_RETURN_CAPABILITY(c.workers_mutex_) {
        return c.workers_mutex_;
    }
    static util::Mutex& ending_mutex(MeetingCapture& c) QM_RETURN_CAPABILITY(c.ending_mutex_) {
        return c.ending_mutex_;
    }
    static std::unique_ptr<capture::CaptureSession>& workers(MeetingCapture& c)
        QM_REQUIRES(c.workers_mutex_) {
        return c.workers_;
    }
    static util::Mutex& screen_mutex(MeetingCapture& c) QM_RETURN_CAPABILITY(c.screen_mutex_) {
        return c.screen_mutex_;
    }
    static std::unique_ptr<ScreenContext>& screen(MeetingCapture& c) QM_REQUIRES(c.screen_mutex_) {
        return c.screen_;
    }
    // Counts the stops of the screen. A start remembers the value before its monitor lookup and
    // compares it afterwards.
    static std::uint64_t& screen_generation(MeetingCapture& c) QM_REQUIRES(c.screen_mutex_) {
        return c.screen_generation_;
    }
    static const std::shared_ptr<capture::RecordingSlot>& recording(MeetingCapture& c) {
        return c.recording_;
    }
    // The first caller fixes the instant and later ones get the same value: set at 5 s, a call at
    // 9 s still gives 5 s. Test and set share one lock, so two first callers cannot disagree.
    static std::uint64_t start_instant(MeetingCapture& c, platform::Clock& clock) {
        util::MutexLock lock(c.clock_mutex_);
        if (!c.started_at_ns_) c.started_at_ns_ = clock.uptime_raw_ns();
        return *c.started_at_ns_;
    }
    static void set_clock(MeetingCapture& c, std::optional<std::uint64_t> value) {
        util::MutexLock lock(c.clock_mutex_);
        c.started_at_ns_ = value;
    }
    static std::optional<std::uint64_t> clock(MeetingCapture& c) {
        util::MutexLock lock(c.clock_mutex_);
        return c.started_at_ns_;
    }
    static util::Mutex& leftovers_mutex(MeetingCapture& c)
        QM_RETURN_CAPABILITY(c.leftovers_mutex_) {
        return c.leftovers_mutex_;
    }
    static shell::EventOutbox& outbox(MeetingCapture& c) { return c.outbox_; }
    static util::Mutex& finished_mutex(MeetingCapture& c) QM_RETURN_CAPABILITY(c.finished_mutex_) {
        return c.finished_mutex_;
    }
    // For each meeting id the uptime at which its last finish ended, or the largest possible value
    // while one is running.
    static std::map<std::string, std::uint64_t>& finished(MeetingCapture& c)
        QM_REQUIRES(c.finished_mutex_) {
        return c.finished_;
    }
};

namespace {

using A = CaptureAccess;
constexpr const char* kScratchFolder = capture::kRecordingFolder;

// What a finished recording kept, as the finish commands answer it.
util::Json summary_json(const capture::RecordingSummary& summary) {
    util::Json out = util::Json::object();
    out["durationMs"] = summary.duration_ms;
    out["frames"] = summary.frames;
    out["bytes"] = summary.bytes;
    return out;
}

// The notes a recording's journal holds, added to a finish's answer.
util::Json with_journal(util::Json answer, const std::optional<util::Json>& journal) {
    // A missing journal leaves the answer as it was, and a key the journal lacks is left out
    // rather than set to null.
    if (!journal) return answer;
    for (const char* key : {"lines", "notes", "startedAt", "app"})
        if (journal->contains(key)) answer[key] = (*journal)[key];
    return answer;
}

// A leftover's notes, as the list says them (only when it has a journal).
void add_notes(util::Json& entry, const capture::Leftover& leftover) {
    if (leftover.notes) {
        entry["lines"] = leftover.notes->first;
        entry["notes"] = leftover.notes->second;
    }
    if (leftover.quit) entry["quit"] = true;
}

// Tells whether the name is in use at all: a file counts, and so does a symbolic link, which is
// not followed. Without an account folder there can be no recording, so the answer is false.
bool recording_folder_exists(int base, const std::string& scope, const std::string& id) {
    auto account = capture::open_beneath(base, {capture::kRecordingsFolder, scope}, false);
    if (!account) return false;
    struct stat st {};
    return ::fstatat(account->get(), id.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
}

// How long a meeting finished in this run counts as being saved by its page.
constexpr std::uint64_t kSavingNs = 120'000'000'000ULL;

// Notes a finish of `id` for as long as it runs and from its end on (see
// MeetingCapture::finished_).
class FinishNote {
  public:
    FinishNote(MeetingCapture& owner, const std::string& id) : owner_(owner), id_(id) {
        util::MutexLock lock(A::finished_mutex(owner_));
        // The largest value stands for "still running": it is later than any real uptime, so
        // however long the finish takes it counts as recent.
        A::finished(owner_)[id_] = std::numeric_limits<std::uint64_t>::max();
    }
    // Runs on failure as well as success, so no id stays marked as running. The clock is read
    // before the lock is taken.
    ~FinishNote() {
        const std::uint64_t now = owner_.ports().clock ? owner_.ports().clock->uptime_raw_ns() : 0;
        util::MutexLock lock(A::finished_mutex(owner_));
        A::finished(owner_)[id_] = now;
    }
    // A copy would mark the finish as ended when it was destroyed, while the real one still ran.
    FinishNote(const FinishNote&) = delete;
    FinishNote& operator=(const FinishNote&) = delete;

  private:
    MeetingCapture& owner_;
    std::string id_;
};

capture::EventSink meeting_sink(shell::App& app) {
    // Holds the application by reference, so it has to outlive every session and screen task that
    // was given this sink.
    return [&app](const std::string& event, const util::Json& payload) {
        (void)app.emit_to(kMeetingLabel, event, payload);
    };
}

// The display under the meeting window: a wait on the main thread, so no
// capture lock is held across it.
std::optional<shell::Monitor> meeting_window_monitor(shell::App& app) {
    // A missing window and a failed lookup give the same answer, which start_screen_locked logs as
    // having no monitor.
    auto window = app.get_window(kMeetingLabel);
    if (!window) return std::nullopt;
    if (auto m = window->current_monitor(); m.ok()) return m.value();
    return std::nullopt;
}

// Before step 2, without a lock: whether the screen context still has to be
// made, with the generation that decision belongs to.
std::optional<std::uint64_t> screen_to_make(MeetingCapture& c) {
    util::MutexLock lock(A::screen_mutex(c));
    // A running context is only resumed, so the lookup on the main thread can be spared.
    if (A::screen(c)) return std::nullopt;
    return A::screen_generation(c);
}

// For the meeting window, sent once the capture's locks are let go; true
// when the caller is to send the outbox.
[[nodiscard]] bool tell_page(MeetingCapture& c, const char* event, util::Json payload) {
    return A::outbox(c).queue({std::string(kMeetingLabel), event, std::move(payload)});
}

// Step 2 of a start: the screen context (under the screen capture's lock).
// `monitor` was looked up for `generation` (none: the context was running
// then); a stop since then wins. True when the permission is missing (the
// caller tells the page).
bool start_screen_locked(shell::App& app, MeetingCapture& owner, MeetingCapture& c,
                         std::optional<std::uint64_t> generation,
                         const std::optional<shell::Monitor>& monitor)
    QM_REQUIRES(A::screen_mutex(c)) {
    auto& slot = A::screen(c);
    if (slot) {
        // Resuming keeps the area, the frame store and the start instant; a window moved to
        // another display in the meantime does not change what is captured.
        slot->worker->pause(false);
        return false;
    }
    // Stopped while the monitor was looked up: the stop came last.
    if (!generation || *generation != A::screen_generation(c)) return false;
    auto screen_port = owner.ports().screen_capture;
    // A missing capture port is answered like a missing permission. The check comes before the
    // folder is prepared, so a refusal leaves nothing on disk.
    if (!screen_port || !screen_port->preflight_access()) {  // never asks
        owner.core().log(logging::Level::Info, kTarget,
                         "[meeting] screen context needs the screen recording permission");
        return true;
    }
    if (!monitor) {
        owner.core().log(logging::Level::Warn, kTarget,
                         "[meeting] no monitor for the screen context");
        return false;
    }
    // Turns the monitor's pixels into points: a position of 2880 at scale 2 becomes 1440. A scale
    // of zero or less counts as 1, which avoids the division by zero.
    const double scale = monitor->scale_factor > 0 ? monitor->scale_factor : 1.0;
    auto context = std::make_unique<ScreenContext>();
    context->area =
        capture::DisplayTarget{monitor->position.x / scale, monitor->position.y / scale,
                               monitor->size.width / scale, monitor->size.height / scale};
    // Returns the instant already set by start_capture_locked for a new session, so the frames
    // count from the same zero as the meeting.
    context->started_at_ns = A::start_instant(c, *owner.ports().clock);
    auto store = capture::prepare_frame_store(owner.data_dir());
    if (!store) {
        owner.core().log(logging::Level::Warn, kTarget,
                         "[meeting] screen context failed: " + store.error());
        return false;
    }
    context->store = *store;
    capture::ScreenTask task;
    task.clock = owner.ports().clock;
    task.sink = meeting_sink(app);
    task.origin_ns = context->started_at_ns;
    task.store = context->store;
    task.recording = A::recording(c);
    const auto own_pid = owner.ports().system_info
                             ? static_cast<std::int32_t>(owner.ports().system_info->process_id())
                             : 0;
    // Owns its port and a copy of the area, so it needs nothing from the context.
    // meeting_screen_now calls the same closure through the worker's task.
    task.capture = [screen_port, area = context->area, own_pid] {
        return capture::capture_screen_jpeg(*screen_port, area, own_pid);
    };
    // Starting a thread can throw when the system has none to give. No worker exists then to
    // remove the frame folder, so it is removed here, and the empty slot lets a later start try
    // again.
    try {
        context->worker = std::make_unique<capture::ScreenWorker>(std::move(task));
    } catch (const std::system_error& e) {
        std::error_code ec;
        fs::remove_all(context->store->folder, ec);
        owner.core().log(logging::Level::Warn, kTarget,
                         std::string("[meeting] screen context failed: ") + e.what());
        return false;
    }
    // Filled last, so a non-empty slot has both a store and a worker; the other functions use them
    // without a check.
    slot = std::move(context);
    return false;
}

// True when the caller is to send the outbox.
bool start_screen(shell::App& app, MeetingCapture& owner, MeetingCapture& c,
                  std::optional<std::uint64_t> generation,
                  const std::optional<shell::Monitor>& monitor) {
    // The event is only queued under this lock. Sending is left to start_meeting_capture, after
    // all its locks are gone.
    util::MutexLock lock(A::screen_mutex(c));
    if (!start_screen_locked(app, owner, c, generation, monitor)) return false;
    return tell_page(c, kScreenEvent, util::Json("denied"));
}

// The stops below run with the ending lock held: their threads are joined
// outside the workers' and the screen's locks, since an ending thread may
// call back into the capture (a flushed segment's observer, a frame's, a
// question for the page), and a start waits on the ending lock until the
// old threads have ended.

void stop_workers_ending(MeetingCapture& c) {
    std::unique_ptr<capture::CaptureSession> workers;
    {
        util::MutexLock lock(A::workers_mutex(c));
        // From here on the slot is empty, so a pause or meeting_running already sees no session
        // while the old threads are still being joined.
        workers = std::move(A::workers(c));
    }
    if (workers) workers->stop();
}

void stop_screen_ending(MeetingCapture& c) {
    std::unique_ptr<ScreenContext> ended;
    {
        // Example: a start read generation 4 and went to look up its monitor; this stop makes it
        // 5, so that start finds 4 against 5 and gives up. The count therefore rises even when no
        // context is running.
        util::MutexLock lock(A::screen_mutex(c));
        // A start that looked its monitor up before this makes no context.
        ++A::screen_generation(c);
        ended = std::move(A::screen(c));
    }
    // The worker joins its thread and removes "meeting-frames"; a new start
    // prepares that folder only once the ending lock is free.
    if (ended) ended->worker->stop();
}

// Stops audio first and then the screen, as one unit against starts. The caller must hold none of
// the three locks, since all of them are taken here.
void stop_capture(MeetingCapture& c) {
    util::MutexLock ending(A::ending_mutex(c));
    stop_workers_ending(c);
    stop_screen_ending(c);
}

// One answer for all malformed input: it also serves bad meeting ids, bad leftover ids and bad
// journal entries.
std::string scope_error() { return meeting_error("invalid"); }

// Step 1 and 2 of a start, under the ending and workers locks; `send` is
// set when the caller is to send the outbox once it has let them go.
util::Status start_capture_locked(shell::App& app, MeetingCapture& owner, MeetingCapture& c,
                                  bool screen, bool record, const std::optional<std::string>& scope,
                                  std::optional<std::uint64_t> screen_generation,
                                  const std::optional<shell::Monitor>& monitor, bool& send)
    QM_REQUIRES(A::ending_mutex(c), A::workers_mutex(c));

}  // namespace

// Does everything that can wait on the main thread before it takes a lock, makes the decisions in
// start_capture_locked under two locks, and sends the queued events after both are released.
util::Status start_meeting_capture(shell::App& app, MeetingCapture& owner, bool screen, bool record,
                                   const std::optional<std::string>& scope) {
    auto& c = A::of(owner);
    if (!owner.ports().clock || !owner.ports().audio_hardware) {
        owner.core().log(logging::Level::Warn, kTarget,
                         "[meeting] capture failed: no audio devices");
        return util::make_error(meeting_error("capture"));
    }
    // An ending handed off by the main thread finishes first: it would end
    // this capture too.
    owner.core().join_endings(!owner.core().on_own_thread() &&
                              (!util::is_main_thread() || app.main_queue().closed()));
    // The monitor lookup waits for the main thread: before any lock.
    std::optional<std::uint64_t> screen_generation;
    std::optional<shell::Monitor> monitor;
    if (screen) {
        screen_generation = screen_to_make(c);
        // Looked up only when a context has to be made; otherwise both values stay empty, which
        // start_screen_locked reads as "resume or leave it".
        if (screen_generation) monitor = meeting_window_monitor(app);
    }
    bool send = false;
    util::Status status;
    {
        // A stop still joining the old capture threads ends first.
        util::MutexLock ending(A::ending_mutex(c));
        // The order is ending, workers, then the screen's lock inside start_screen. Code that
        // takes more than one of them has to keep it, or a start and a stop could wait for each
        // other.
        util::MutexLock lock(A::workers_mutex(c));
        status = start_capture_locked(app, owner, c, screen, record, scope, screen_generation,
                                      monitor, send);
    }
    // The page hears what the start decided once no lock is held: its
    // observer may call back into the capture.
    if (send) A::outbox(c).send(app);
    return status;
}

namespace {

util::Status start_capture_locked(shell::App& app, MeetingCapture& owner, MeetingCapture& c,
                                  bool screen, bool record, const std::optional<std::string>& scope,
                                  std::optional<std::uint64_t> screen_generation,
                                  const std::optional<shell::Monitor>& monitor, bool& send)
    QM_REQUIRES(A::ending_mutex(c), A::workers_mutex(c)) {
    auto& clock = *owner.ports().clock;
    auto& workers = A::workers(c);
    // An empty slot means a new meeting: the clock restarts and a recording is opened. With a
    // session already there both are left alone and the call ends up as a resume.
    if (!workers) {
        // Has to come before start_screen, which would otherwise take over the start instant of an
        // earlier meeting.
        A::set_clock(c, clock.uptime_raw_ns());
        // A new meeting never records into, nor mixes its audio into, the
        // recording of a meeting whose window went away.
        if (auto aside = A::recording(c)->set_aside_ended(owner.data_dir(), scope))
            owner.core().log(
                logging::Level::Warn, kTarget,
                "[meeting] a recording left by a closed meeting window was kept as " + *aside);
        // Without a recording the scratch folder still keeps the notes.
        {
            int error = 0;
            // Opened even when `record` is false, for the notes. Failure does not stop the start:
            // the meeting goes on without a recording or a journal.
            auto opened = A::recording(c)->open(owner.data_dir(), scope, &error, record);
            if (!opened && !record) {
                owner.core().log(logging::Level::Warn, kTarget,
                                 "[meeting] notes journal unavailable: " + opened.error());
            } else if (!opened) {
                owner.core().log(logging::Level::Warn, kTarget,
                                 "[meeting] recording unavailable: " + opened.error());
                // The page says the meeting is not being recorded.
                capture::RecordingFault fault;
                // Only this branch tells the page. Missing notes alone are just logged, because no
                // recording had been asked for.
                fault.reason = capture::fault_reason(error);
                send |=
                    tell_page(c, kRecordingEvent, capture::recording_event("unavailable", fault));
            } else if (opened->set_aside) {
                owner.core().log(logging::Level::Warn, kTarget,
                                 "[meeting] a recording left by an earlier run was kept as " +
                                     *opened->set_aside);
            }
        }
    }
    // Trouble with the screen never fails the start; it is logged or told to the page. `|=` keeps
    // a true that the recording event has already set.
    if (screen) send |= start_screen(app, owner, c, screen_generation, monitor);
    // Audio already runs, so the call only lifts a pause; the system version and the devices were
    // settled when the session began.
    if (workers) {
        workers->pause(false);
        return {};
    }
    auto fail = [&](const std::string& reason) -> util::Status {
        owner.core().log(logging::Level::Warn, kTarget, "[meeting] capture failed: " + reason);
        return util::make_error(meeting_error("capture"));
    };
    if (!owner.core().mode_supported()) return fail("meeting capture needs macOS 14.2");
    capture::CaptureOptions options;
    // Only the three ports handed over here are filled in; the rest stay empty for the capture
    // devices.
    platform::Ports device_ports;
    device_ports.clock = owner.ports().clock;
    device_ports.audio_hardware = owner.ports().audio_hardware;
    device_ports.system_info = owner.ports().system_info;
    options.devices = capture::make_capture_devices(device_ports, owner.parts().late_bound,
                                                    owner.parts().permissions);
    options.sink = meeting_sink(app);
    options.recording = A::recording(c);
    options.detectors = owner.parts().detectors;
    // Threads are started by the core but run for the session. `owner` is held by reference, which
    // works because its destructor resets the session first.
    options.start_thread = [&owner](const std::string& name,
                                    std::function<void(std::stop_token)> body) {
        return owner.core().start_thread(name, std::move(body));
    };
    auto session = capture::CaptureSession::start(std::move(options));
    if (!session) return fail(session.error());
    // Stored only on success. After a failure the slot is still empty, so the next start counts as
    // a new meeting again.
    workers = std::move(*session);
    return {};
}

}  // namespace

// Takes the two locks one after the other, never together. The start instant is not touched, so
// times counted from it include the pause.
void meeting_capture_pause(MeetingCapture& owner, bool paused) {
    auto& c = A::of(owner);
    {
        util::MutexLock lock(A::workers_mutex(c));
        if (auto& workers = A::workers(c)) workers->pause(paused);
    }
    util::MutexLock lock(A::screen_mutex(c));
    if (auto& slot = A::screen(c)) slot->worker->pause(paused);
}

void meeting_capture_stop(shell::App& app, MeetingCapture& owner) {
    auto& c = A::of(owner);
    // Joining threads can take a while, so the work goes through end_off_main. `c` is captured by
    // reference; the destructor waits for such endings before the members go. The clock and the
    // recording are kept, so a finish can follow.
    end_off_main(owner.core(), app, {}, [&c] { stop_capture(c); });
    // The speaker watch of the meeting ends here too once it joins the capture.
}

void end_capture_session(MeetingCapture& owner) {
    auto& c = A::of(owner);
    // Comes first because the threads still write into the recording and use the clock's zero.
    // Only when they have ended is the clock cleared and the recording marked as ended, for
    // set_aside_ended to pick up later.
    stop_capture(c);
    // The speaker watch of the meeting ends here too once it joins the capture.
    A::set_clock(c, std::nullopt);
    // The page that owned an open recording is gone.
    A::recording(c)->end_session();
}

void meeting_recording_discard(MeetingCapture& owner) { A::recording(A::of(owner))->discard(); }

util::Result<util::Json> meeting_recording_finish(MeetingCapture& owner, const std::string& scope,
                                                  const std::string& id) {
    // The scope and the id become folder names below, so both are checked before anything is
    // touched.
    if (!valid_meeting_id(id) || !capture::valid_scope(scope))
        return util::make_error(scope_error());
    auto& slot = *A::recording(A::of(owner));
    // Taking the recording empties the slot, so a second finish meanwhile finds nothing and
    // answers null instead of moving the same folder twice.
    auto recording = slot.take();
    if (!recording) return util::Json(nullptr);
    // Placed after the null answer, so a finish without a recording leaves no mark. It covers the
    // move that follows, on failure too.
    FinishNote noted(owner, id);
    auto summary = capture::finish_recording_beneath(owner.data_dir(), {kScratchFolder},
                                                     {capture::kRecordingsFolder, scope, id});
    if (!summary) {
        owner.core().log(logging::Level::Warn, kTarget,
                         "[meeting] recording could not be finished: " + summary.error());
        // Still open: the page can try again or discard it.
        (void)slot.restore(std::move(recording));
        return util::make_error(meeting_error("storage"));
    }
    return summary_json(*summary);
}

// Although it answers a list, it first changes the disk: an ended recording, one from an earlier
// run and the older leftovers are moved into the account's folder. Listing comes last, so they are
// included. The lock keeps this apart from a recover or a discard.
util::Result<util::Json> meeting_leftovers_list(MeetingCapture& owner, const std::string& scope) {
    if (!capture::valid_scope(scope)) return util::make_error(scope_error());
    auto& c = A::of(owner);
    util::MutexLock lock(A::leftovers_mutex(c));
    // Does nothing to a recording whose page is still there; only one marked by end_session counts
    // as ended.
    if (auto aside = A::recording(c)->set_aside_ended(owner.data_dir(), scope))
        owner.core().log(
            logging::Level::Warn, kTarget,
            "[meeting] a recording left by a closed meeting window was kept as " + *aside);
    if (auto aside = A::recording(c)->set_aside_earlier(owner.data_dir(), scope))
        owner.core().log(logging::Level::Warn, kTarget,
                         "[meeting] a recording left by an earlier run was kept as " + *aside);
    if (const auto adopted = capture::adopt_legacy_leftovers(owner.data_dir(), scope))
        owner.core().log(logging::Level::Info, kTarget,
                         "[meeting] recordings left by earlier runs moved to their account: " +
                             std::to_string(adopted));
    util::Json out = util::Json::array();
    for (const auto& leftover : capture::list_leftovers(owner.data_dir(), scope)) {
        util::Json entry = util::Json::object();
        entry["id"] = leftover.id;
        entry["durationMs"] = leftover.duration_ms;
        entry["frames"] = leftover.frames;
        entry["endedAt"] = leftover.ended_at_ms;
        add_notes(entry, leftover);
        out.push_back(std::move(entry));
    }
    return out;
}

util::Result<util::Json> meeting_leftover_recover(MeetingCapture& owner, const std::string& scope,
                                                  const std::string& leftover,
                                                  const std::string& id) {
    // All three names become parts of a path, so each has to pass its own check before a folder is
    // opened.
    if (!capture::valid_scope(scope) || !capture::valid_leftover_id(leftover) ||
        !valid_meeting_id(id))
        return util::make_error(scope_error());
    auto& c = A::of(owner);
    util::MutexLock lock(A::leftovers_mutex(c));
    const std::vector<std::string> from{capture::kRecordingsFolder, scope,
                                        capture::kLeftoversFolder, leftover};
    // Read inside the block but used after the finish: success moves the leftover's folder away,
    // and its journal could no longer be read from there.
    std::optional<util::Json> journal;
    {
        // The data folder is not created here, for without one there is no leftover to recover.
        auto base = util::open_private_dir(owner.data_dir(), util::DirCreate::None);
        auto folder = base ? capture::open_beneath(base->get(), from, false)
                           : util::Result<util::UniqueFd>(util::make_error("no data folder"));
        // Also covers a data folder that did not open, so `base` can be used below without another
        // check.
        if (!folder) return util::make_error(meeting_error("no_recording"));
        // A meeting's recording is never replaced by a leftover.
        if (recording_folder_exists(base->get(), scope, id))
            return util::make_error(meeting_error("exists"));
        journal = capture::read_journal_at(folder->get());
    }
    // Set only after all refusals, so a rejected request does not hide the meeting from the
    // unsaved list.
    FinishNote noted(owner, id);
    // The same finish as a recording's: on success the leftover is gone.
    auto summary = capture::finish_recording_beneath(owner.data_dir(), from,
                                                     {capture::kRecordingsFolder, scope, id});
    if (!summary) {
        owner.core().log(logging::Level::Warn, kTarget,
                         "[meeting] recording could not be finished: " + summary.error());
        return util::make_error(meeting_error("storage"));
    }
    return with_journal(summary_json(*summary), journal);
}

util::Status meeting_leftover_discard(MeetingCapture& owner, const std::string& scope,
                                      const std::string& leftover) {
    // Checked before the lock, since these names decide which folder gets deleted.
    if (!capture::valid_scope(scope) || !capture::valid_leftover_id(leftover))
        return util::make_error(scope_error());
    auto& c = A::of(owner);
    util::MutexLock lock(A::leftovers_mutex(c));
    if (!capture::discard_leftover(owner.data_dir(), scope, leftover)) {
        owner.core().log(logging::Level::Warn, kTarget,
                         "[meeting] a leftover recording could not be removed completely");
        return util::make_error(meeting_error("storage"));
    }
    return {};
}

// All or nothing: each entry is checked before the first one is written, so a single bad entry
// rejects the whole batch and leaves the journal as it was.
util::Result<util::Json> meeting_journal_append(MeetingCapture& owner, const util::Json& entries) {
    if (!entries.is_array()) return util::make_error(scope_error());
    std::vector<util::Json> kept;
    for (const auto& entry : entries) {
        // The size is that of the compact text, without the caller's spacing. An entry of exactly
        // the limit is accepted.
        if (!entry.is_object() || util::dump_compact(entry).size() > capture::kJournalEntryBytes)
            return util::make_error(scope_error());
        kept.push_back(entry);
    }
    return util::Json(capture::append_journal(*A::recording(A::of(owner)), kept));
}

// Logs only if there was something to keep. No scope is passed, unlike in the other calls that set
// a recording aside.
void keep_notes_at_quit(MeetingCapture& owner) {
    if (auto aside = A::recording(A::of(owner))->set_aside_at_quit(owner.data_dir()))
        owner.core().log(
            logging::Level::Info, kTarget,
            "[meeting] the notes of the meeting running at quit were kept as " + *aside);
}

bool meeting_finish_recent(MeetingCapture& owner, const std::string& id) {
    const std::uint64_t now = owner.ports().clock ? owner.ports().clock->uptime_raw_ns() : 0;
    auto& c = A::of(owner);
    util::MutexLock lock(A::finished_mutex(c));
    auto& finished = A::finished(c);
    auto found = finished.find(id);
    // The comparison with `now` comes first, so the unsigned subtraction cannot wrap for a finish
    // still running. Example: ended at 100 s, the answer is true at 219 s (119 s ago) and false at
    // 220 s. Without a clock both sides are 0 and every noted id counts as recent.
    return found != finished.end() && (found->second > now || now - found->second < kSavingNs);
}

util::Json meeting_unsaved_list(MeetingCapture& owner, const std::string& scope,
                                const std::vector<std::string>& saved) {
    // Copied under the lock, so the slower walk over the folders below runs without it. The test
    // is the one in meeting_finish_recent, and the two have to stay alike.
    std::vector<std::string> busy;
    {
        const std::uint64_t now = owner.ports().clock ? owner.ports().clock->uptime_raw_ns() : 0;
        auto& c = A::of(owner);
        util::MutexLock lock(A::finished_mutex(c));
        for (const auto& [id, at] : A::finished(c))
            if (at > now || now - at < kSavingNs) busy.push_back(id);
    }
    util::Json out = util::Json::array();
    for (const auto& unsaved :
         capture::list_unsaved_recordings(owner.data_dir(), scope, saved, busy)) {
        util::Json entry = util::Json::object();
        // The prefixed id tells the entry apart in the page's lists; the bare one is sent beside
        // it as "meetingId".
        entry["id"] = std::string(kUnsavedPrefix) + unsaved.id;
        entry["meetingId"] = unsaved.id;
        entry["durationMs"] = unsaved.duration_ms;
        entry["frames"] = unsaved.frames;
        entry["endedAt"] = unsaved.ended_at_ms;
        add_notes(entry, unsaved);
        out.push_back(std::move(entry));
    }
    return out;
}

// Moves nothing, since the recording already lies in its final folder. It marks the meeting as
// being saved and rebuilds the answer a finish would have given from what is on disk.
util::Result<util::Json> meeting_unsaved_keep(MeetingCapture& owner, const std::string& scope,
                                              const std::string& id) {
    if (!capture::valid_scope(scope) || !valid_meeting_id(id))
        return util::make_error(scope_error());
    auto base = util::open_private_dir(owner.data_dir(), util::DirCreate::None);
    if (!base) return util::make_error(meeting_error("no_recording"));
    auto folder =
        capture::open_beneath(base->get(), {capture::kRecordingsFolder, scope, id}, false);
    if (!folder) return util::make_error(meeting_error("no_recording"));
    // Its page saves it now: not offered again meanwhile.
    { FinishNote noted(owner, id); }
    capture::RecordingSummary summary;
    // At 16,000 samples a second, 480,000 samples give 30,000 ms. Multiplying first keeps the
    // fraction of a second: 24,000 samples give 1500 ms, not 1000. If the count cannot be read,
    // the duration stays 0.
    if (auto samples = capture::flac_total_samples(folder->get()))
        summary.duration_ms = *samples * 1000 / 16000;
    struct stat st {};
    // Asked relative to the open folder and without following a link. Anything but a regular file
    // leaves the size at 0, so a recording that kept only notes still gets an answer.
    if (::fstatat(folder->get(), "audio.flac", &st, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISREG(st.st_mode))
        summary.bytes = static_cast<std::uint64_t>(st.st_size);
    if (auto frames = capture::open_beneath(folder->get(), {"frames"}, false))
        if (auto names = capture::folder_entries(frames->get())) summary.frames = names->size();
    return with_journal(summary_json(summary), capture::read_journal_at(folder->get()));
}

// Chooses which of `m` frames to send, in rising order and at most 12. Asking for none, or having
// none, gives an empty list.
std::vector<std::size_t> pick_frame_indices(std::size_t m, std::uint64_t count) {
    std::vector<std::size_t> out;
    if (count == 0 || m == 0) return out;
    // The limit is applied in 64 bits before the narrowing, so a huge count becomes 12 and is not
    // cut off to some other number.
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(count, 12));
    if (n >= m) {
        for (std::size_t i = 0; i < m; ++i) out.push_back(i);
    } else if (n == 1) {
        out.push_back(m - 1);
    } else {
        for (std::size_t j = 0; j < n; ++j) {
            // Spreads the picks evenly and includes the first and the last frame: m = 11 and n = 4
            // give 10 * j / 3, that is 0, 3, 6 and 10.
            const std::size_t index = (m - 1) * j / (n - 1);
            if (out.empty() || out.back() != index) out.push_back(index);
        }
    }
    return out;
}

// Answers the stored frames between two times, both ends included. Without a screen context the
// answer is an empty array, not null or an error.
util::Json meeting_screen_frames(MeetingCapture& owner, std::uint64_t from_ms, std::uint64_t to_ms,
                                 std::uint64_t count) {
    auto& c = A::of(owner);
    std::vector<std::pair<std::uint64_t, std::vector<std::uint8_t>>> read;
    {
        util::MutexLock lock(A::screen_mutex(c));
        auto& slot = A::screen(c);
        if (!slot) return util::Json::array();
        auto& store = *slot->store;
        // Held while the files are read: `matches` points into the store's list, and those
        // pointers are good only as long as the list does not change.
        util::MutexLock ring(store.mutex);
        std::vector<const std::pair<std::uint64_t, fs::path>*> matches;
        for (const auto& entry : store.list)
            if (entry.first >= from_ms && entry.first <= to_ms) matches.push_back(&entry);
        // The choice is made before reading, so a frame whose file cannot be read is dropped
        // without a substitute and the answer can be shorter than asked for.
        for (auto index : pick_frame_indices(matches.size(), count))
            if (auto bytes = capture::read_file(matches[index]->second))
                read.emplace_back(matches[index]->first, std::move(*bytes));
    }
    return capture::serialize_frames(read);
}

// Takes a fresh picture for a question instead of using a stored one. The screen's lock is held
// throughout, so the context cannot go away, and a stop or pause of the screen waits until the
// picture is done.
util::Json meeting_screen_now(MeetingCapture& owner) {
    auto& c = A::of(owner);
    util::MutexLock lock(A::screen_mutex(c));
    auto& slot = A::screen(c);
    if (!slot) return nullptr;
    const auto& task = slot->worker->task();
    auto still = task.capture();
    if (!still) {
        owner.core().log(logging::Level::Warn, kTarget,
                         "[meeting] screen frame for a question failed: " + still.error());
        return nullptr;
    }
    const std::uint64_t now = owner.ports().clock->uptime_raw_ns();
    // Milliseconds since the start: 1,500,000,000 ns later gives 1500. The comparison keeps the
    // unsigned difference from wrapping if the clock does not lie past the start.
    const std::uint64_t at_ms =
        now > slot->started_at_ns ? (now - slot->started_at_ns) / 1'000'000 : 0;
    capture::frame_file_path(*slot->store, still->jpeg, at_ms);
    return capture::serialize_screen_frame(at_ms, still->jpeg);
}

namespace {

// Shared by the two readers below, which take only the data folder and no capture object, so they
// take none of its locks. Both check the scope and the id before they call it.
util::Result<util::UniqueFd> open_recording(const fs::path& data_dir, const std::string& scope,
                                            const std::string& id) {
    auto base = util::open_private_dir(data_dir, util::DirCreate::WithParents);
    if (!base) return util::make_error(base.error());
    return capture::open_beneath(base->get(), {capture::kRecordingsFolder, scope, id}, false);
}

}  // namespace

util::Result<std::vector<std::uint8_t>> meeting_recording_audio(const fs::path& data_dir,
                                                                const std::string& scope,
                                                                const std::string& id) {
    if (!valid_meeting_id(id) || !capture::valid_scope(scope))
        return util::make_error(scope_error());
    auto folder = open_recording(data_dir, scope, id);
    // A missing folder and unreadable audio give the same error, so the page has one case to
    // handle.
    if (!folder) return util::make_error(meeting_error("no_recording"));
    auto bytes = capture::read_recording_flac_at(folder->get());
    if (!bytes) return util::make_error(meeting_error("no_recording"));
    return std::move(*bytes);
}

util::Result<util::Json> meeting_recording_frames(const fs::path& data_dir,
                                                  const std::string& scope, const std::string& id) {
    if (!valid_meeting_id(id) || !capture::valid_scope(scope))
        return util::make_error(scope_error());
    auto folder = open_recording(data_dir, scope, id);
    // Unlike the audio, a missing recording is no error here: it simply has no frames.
    if (!folder) return util::Json::array();
    return capture::serialize_frames(capture::list_recording_frames_at(folder->get()));
}

// Asking can start the clock: if no instant is set, the present one is stored and later used by
// the screen context. Without a clock port nothing is stored and the answer is the known instant
// or 0.
std::uint64_t capture_start_instant(MeetingCapture& owner) {
    if (!owner.ports().clock) return A::clock(A::of(owner)).value_or(0);
    return A::start_instant(A::of(owner), *owner.ports().clock);
}

// Only reads, and gives none before a start and after end_capture_session.
std::optional<std::uint64_t> capture_clock(MeetingCapture& owner) { return A::clock(A::of(owner)); }

bool meeting_running(MeetingCapture& owner) {
    auto& c = A::of(owner);
    {
        // Released before the slot is asked, so the two are not read as one moment. A recording
        // still open after a stop counts as a running meeting until it is finished or discarded.
        util::MutexLock lock(A::workers_mutex(c));
        if (A::workers(c)) return true;
    }
    // Notes kept without a recording are no meeting going on by themselves.
    return A::recording(c)->records_audio();
}

// Only joins the names: it neither checks them nor creates or opens anything.
fs::path recording_dir(const fs::path& data_dir, const std::string& scope, const std::string& id) {
    return data_dir / capture::kRecordingsFolder / scope / id;
}

// Shares ownership, so the caller can keep using the slot even after the capture object has gone.
std::shared_ptr<capture::RecordingSlot> recording_slot(MeetingCapture& owner) {
    return A::recording(A::of(owner));
}

// Works on the data folder alone, without a capture object, which is why it uses the general log.
// It is silent when there was nothing to remove.
void sweep_unfinished_recordings(const fs::path& data_dir) {
    if (const auto removed = capture::sweep_recording_staging(data_dir))
        logging::log(logging::Level::Info, kTarget,
                     "[meeting] unfinished recording folders removed: " + std::to_string(removed));
}

}  // namespace quillmorne::meeting
