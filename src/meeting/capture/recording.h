#pragma once
// The raw meeting recording and the screen-context frame store.
//
// "meeting-recording" (in the data directory) holds the recording in
// progress: "audio.pcm" (16 kHz mono s16le, a time of t ms at byte t × 32)
// and "frames". Every emitted segment is mixed into "audio.pcm" at its own
// start. Folders are created 0700 and files 0600: they hold a person's speech.
//
// Lock order wherever the open recording is written: the slot's lock, then
// the recording's own lock. Finishing or discarding takes the slot lock only.

#include <sys/types.h>

#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "meeting/capture/segmenter.h"
#include "util/json.h"
#include "util/os.h"
#include "util/result.h"
#include "util/thread_annotations.h"

namespace quillmorne::meeting::capture {

inline constexpr const char* kRecordingFolder = "meeting-recording";
inline constexpr const char* kRecordingsFolder = "meeting-recordings";
inline constexpr const char* kFramesFolder = "meeting-frames";
inline constexpr std::size_t kFrameStoreLimit = 720;
// Recordings that an earlier run left unfinished, kept per account:
// "meeting-recordings"/scope/"leftovers.d"/{n}. The dot keeps the name apart
// from every meeting id; it is not hidden, as finishes' staging folders are.
inline constexpr const char* kLeftoversFolder = "leftovers.d";
// Where such a recording was set aside while no account was known; moved
// into an account's leftovers when one is.
inline constexpr const char* kLegacyLeftoverPrefix = "meeting-recording-left-";
// The scope key of the account that was signed in when the recording was
// opened, in the scratch folder: a crash leftover goes back to its owner.
inline constexpr const char* kOwnerFile = "owner";
// To the meeting window when recorded audio cannot be written.
inline constexpr const char* kRecordingEvent = "meeting://recording";
// What the meeting page has written down (its lines, their times and
// speakers, typed notes and questions), one JSON entry a line, beside the
// audio of the scratch folder: it travels with the recording into the
// leftovers and into the finished folder.
inline constexpr const char* kJournalFile = "notes.jsonl";
// Put into a scratch recording that the app's normal quit set aside.
inline constexpr const char* kQuitMarker = "quit";
// One journal entry's compact JSON text at most (a line of speech is short).
inline constexpr std::size_t kJournalEntryBytes = 65536;

// The file calls of a recording, pwrite(2) and openat(2) unless a test hands
// in failing ones. write: the count written, or -1 with errno set.
struct RecordingIo {
    std::function<long(int fd, const std::uint8_t* bytes, std::size_t size, std::uint64_t offset)>
        write;
    std::function<int(int dir, const char* name, int flags, mode_t mode)> create;
};

// Audio that could not be written. reason: "disk_full" (no space or quota
// left, or a write that wrote nothing) or "write_failed"; detail: the
// system's text, for the log; kept_ms: how much audio the file holds.
struct RecordingFault {
    std::string reason;
    std::string detail;
    std::uint64_t kept_ms = 0;
};
// "disk_full" for ENOSPC and EDQUOT, else "write_failed".
std::string fault_reason(int error);
// Payload of "meeting://recording": {"state", "reason", "keptMs"}, state
// "failed" (audio stopped during the capture) or "unavailable" (no
// recording could be made at the start).
util::Json recording_event(const char* state, const RecordingFault& fault);

struct Recording {
    std::filesystem::path folder;
    util::Mutex mutex;
    util::UniqueFd file QM_GUARDED_BY(mutex);
    RecordingIo io;  // set at open
    // Set when audio could not be written: the file keeps the audio before
    // it and nothing more of this capture goes in, so what is finished is
    // exactly what was kept. A new capture start into it tries again.
    std::optional<RecordingFault> fault QM_GUARDED_BY(mutex);
    std::uint64_t frame_count QM_GUARDED_BY(mutex) = 0;
    // Where the running capture's time 0 lies in the recording: a capture
    // started again into a recording still open goes after what it holds,
    // so its audio and frames never land on the earlier capture's.
    std::uint64_t base_ms QM_GUARDED_BY(mutex) = 0;
    std::uint64_t end_ms QM_GUARDED_BY(mutex) = 0;  // just past the last audio or frame written
    // The slot's session it belongs to (read and set under the slot's lock).
    std::uint64_t session = 0;
    // The scratch folder, locked (flock) for as long as this is open.
    util::UniqueFd lock;
};

// What a capture start found when it opened the recording.
struct OpenedRecording {
    bool reused = false;  // a recording of this run was open already
    // The folder name under which audio left by an earlier run (a crash
    // before it was finished or discarded) was set aside.
    std::optional<std::string> set_aside;
};

class RecordingSlot {
  public:
    // Capture start with recording: opens "meeting-recording" unless a
    // recording is open already (it is kept and reused, the new capture's
    // time 0 placed just past what it holds). A "meeting-recording"
    // left on disk by an earlier run with audio or frames in it is never
    // truncated: it moves among its owner's leftovers first (the account in
    // its "owner" file, else `scope`, the account signed in now), or to
    // "meeting-recording-left-{n}" when neither is known, and the new
    // recording starts from an empty, freshly created "audio.pcm" (with
    // `scope` as its owner). A "meeting-recording" that another instance of
    // the app on the same data folder has open (its lock) is never touched:
    // the open fails. Errors are "recording folder: {}" and
    // "recording file: {}"; `error` receives the errno of a failure.
    // With `audio` false the scratch folder holds the notes journal only
    // (no "audio.pcm", no frames kept): a meeting taken down without a
    // recording keeps its notes all the same. A notes-only recording that is
    // open already gets its "audio.pcm" when a capture start asks for audio.
    util::Result<OpenedRecording> open(const std::filesystem::path& data_dir,
                                       const std::optional<std::string>& scope = std::nullopt,
                                       int* error = nullptr, bool audio = true);
    // Before anything is recorded in this run: a scratch recording an
    // earlier run left is set aside as at open, so it can be listed. Nothing
    // happens once this run opened a recording (the scratch is then ours).
    std::optional<std::string> set_aside_earlier(const std::filesystem::path& data_dir,
                                                 const std::string& scope);
    // The file calls of recordings opened from now on (tests).
    void set_io(RecordingIo io);
    // Takes the recording out (closing "audio.pcm" when the caller drops it).
    std::unique_ptr<Recording> take();
    // A finish that failed puts its recording back, so that a later finish
    // can retry it and a new capture start keeps mixing into it instead of
    // truncating it. False (and the recording dropped, its files kept) when
    // another recording was opened meanwhile.
    bool restore(std::unique_ptr<Recording> recording);
    bool is_open() const;
    // Open with an "audio.pcm" (not the notes alone).
    bool records_audio() const;
    // Discard: takes the recording out and removes its folder.
    void discard();
    // The meeting window's session ended (its page is gone): a recording
    // still open belongs to no meeting any more. It stays open until the
    // next capture start or leftovers listing, which set it aside among its
    // owner's leftovers instead of recording a new meeting into it.
    void end_session();
    // Sets aside a recording whose session ended (see end_session); answers
    // where it went.
    std::optional<std::string> set_aside_ended(const std::filesystem::path& data_dir,
                                               const std::optional<std::string>& scope);
    // The app quits normally: the open recording (its audio, frames and
    // notes journal, whichever session it belongs to) is closed, marked
    // (kQuitMarker) and set aside among its owner's leftovers at once, so the
    // next start finds it waiting rather than recovering it. Answers where it
    // went; nothing when none was open or it held nothing.
    std::optional<std::string> set_aside_at_quit(const std::filesystem::path& data_dir);

    // Runs fn(Recording&) under both locks when a recording is open.
    template <class Fn>
    void with_recording(Fn&& fn) {
        util::MutexLock slot(mutex_);
        if (!recording_) return;
        util::MutexLock own(recording_->mutex);
        fn(*recording_);
    }

  private:
    mutable util::Mutex mutex_;
    std::unique_ptr<Recording> recording_ QM_GUARDED_BY(mutex_);
    RecordingIo io_ QM_GUARDED_BY(mutex_);
    bool opened_ QM_GUARDED_BY(mutex_) = false;  // a recording was opened this run
    std::uint64_t session_ QM_GUARDED_BY(mutex_) = 0;
};

// Mixes a segment into the open "audio.pcm" (clamped sum with what is there)
// at its start after the recording's base. When the existing region cannot
// be read the segment is not written, so no audio already in the file is
// overwritten. When the audio cannot be written (no space, a short write,
// an error) the file is cut back to what it held before and the recording
// takes no more audio: the fault is answered once, for the caller to log
// and tell the page.
std::optional<RecordingFault> mix_segment(RecordingSlot& slot, const Segment& segment);
// The same on an open file, `shift_ms` after the segment's own start (for
// tests and the mix above).
struct MixStatus {
    bool ok = true;
    bool write = false;  // the write failed (not the read of what was there)
    int error = 0;       // errno; ENOSPC for a write that wrote nothing
    explicit operator bool() const { return ok; }
};
MixStatus mix_into_file(int fd, const Segment& segment, std::uint64_t shift_ms = 0,
                        const RecordingIo& io = {});
// The name of a frame at `at_ms` of the running capture in the recording's
// "frames", counted on from the recording's base; notes the frame's time.
std::string recording_frame_name(Recording& recording, std::uint64_t at_ms)
    QM_REQUIRES(recording.mutex);

// ---- the notes journal ----
// Appends each entry (a JSON object) as one line to the journal of the open
// recording; no fsync: a crash loses at most what the system had not
// written yet. False when no recording is open or the write failed.
bool append_journal(RecordingSlot& slot, const std::vector<util::Json>& entries);
// A journal read back: {"lines": [...], "notes": [...]} plus "startedAt" and
// "app" when the meeting's entry gave them. Entries are
//   {"kind":"meeting","startedAt","app"}   a meeting begins: what came before is dropped
//   {"kind":"line","track","start_ms","name","text"}   the last of a (track, start_ms) wins
//   {"kind":"note","atMs","text",...}       kept in order, without "kind"
// Lines that are not such entries (a torn last line, a damaged one) are
// skipped; lines come ordered by start_ms, notes by atMs.
util::Json replay_journal(std::string_view text);
// The journal of the folder, replayed; nothing when it has none.
std::optional<util::Json> read_journal_at(int folder);

// ---- screen-context frames ----
struct FrameStore {
    std::filesystem::path folder;
    util::Mutex mutex;
    std::deque<std::pair<std::uint64_t, std::filesystem::path>> list
        QM_GUARDED_BY(mutex);  // oldest first
};
// Capture start with screen context: "meeting-frames" in the data directory
// removed and made again, empty and private. Error: "frame folder: {}".
util::Result<std::shared_ptr<FrameStore>> prepare_frame_store(
    const std::filesystem::path& data_dir);
// "0000012345.jpg" for 12345.
std::string frame_file_name(std::uint64_t at_ms);
// Writes the still (0600) and records it; the oldest files beyond 720 are
// deleted. A still that cannot be written is neither recorded nor reported.
void frame_file_path(FrameStore& store, const std::vector<std::uint8_t>& jpeg, std::uint64_t at_ms);

// A finished recording's stills, by atMs (then path); unreadable ones skipped.
std::vector<std::pair<std::uint64_t, std::vector<std::uint8_t>>> list_recording_frames(
    const std::filesystem::path& folder);
// The whole "audio.flac" of a finished recording, or nothing.
std::optional<std::vector<std::uint8_t>> read_recording_flac(const std::filesystem::path& folder);

// The kept stills and the audio of a finished recording opened as a folder
// descriptor (see open_beneath).
std::vector<std::pair<std::uint64_t, std::vector<std::uint8_t>>> list_recording_frames_at(
    int folder);
std::optional<std::vector<std::uint8_t>> read_recording_flac_at(int folder);

// ---- folders beneath a base folder, never through a symbolic link ----
// One folder or file name: not empty, not "." or "..", no '/' and no NUL.
// Looser than util::valid_name on purpose: it also admits the recording's
// own file names ("audio.flac", hidden staging folders); ids and scopes that
// come from outside are checked with valid_scope first.
bool plain_name(std::string_view name);
// Opens each folder of `names` in turn beneath `base` (creating missing ones
// 0700 with `create`); a symbolic link, or a file, anywhere on the way is
// refused instead of followed. Errors are the system's texts.
util::Result<util::UniqueFd> open_beneath(int base, const std::vector<std::string>& names,
                                          bool create);
// Removes the entry `name` of `dir` and, for a folder, everything in it;
// links are removed, never followed. False when something stayed.
bool remove_tree_at(int dir, const std::string& name);
// The whole regular file `name` of `dir` (never through a link), or nothing.
std::optional<std::vector<std::uint8_t>> read_file_at(int dir, const std::string& name);
// Entries of the folder (without "." and ".."); nothing when it cannot be read.
std::optional<std::vector<std::string>> folder_entries(int dir);

// ---- recordings left by earlier runs, per account ----
struct Leftover {
    std::string id;  // its folder's name among the account's leftovers
    std::uint64_t duration_ms = 0;
    std::uint64_t frames = 0;
    std::int64_t ended_at_ms = 0;  // last written, Unix ms (0: unknown)
    // Its notes journal: how many lines and notes it holds (none: no journal).
    std::optional<std::pair<std::uint64_t, std::uint64_t>> notes;
    bool quit = false;  // set aside by a normal quit during the meeting
};
// 1 to 9 digits without a leading zero: the names leftovers are given.
bool valid_leftover_id(std::string_view id);
// A scope key or meeting id: util::valid_name (1 to 64 ASCII letters,
// digits, '-' and '_').
bool valid_scope(std::string_view scope);
// Moves the "meeting-recording-left-{n}" folders of the data folder among
// their owner's leftovers (the "owner" file), else among `scope`'s. Answers
// how many moved; links and files of such names are left alone.
std::size_t adopt_legacy_leftovers(const std::filesystem::path& data_dir, const std::string& scope);
// The account's leftovers, the most recently written first.
std::vector<Leftover> list_leftovers(const std::filesystem::path& data_dir,
                                     const std::string& scope);
// Removes one leftover with everything in it (links never followed). False
// when something stayed; a leftover that is not there is no failure.
bool discard_leftover(const std::filesystem::path& data_dir, const std::string& scope,
                      const std::string& id);

// The account's finished recordings (a folder named by a valid meeting id)
// that `saved` does not name: a finish whose meeting was never saved.
// Folders named in `busy` (finished in this run and perhaps being saved
// right now) are left out. Duration from the FLAC header, frames counted,
// ended_at the folder's time; `id` is the meeting id.
std::vector<Leftover> list_unsaved_recordings(const std::filesystem::path& data_dir,
                                              const std::string& scope,
                                              const std::vector<std::string>& saved,
                                              const std::vector<std::string>& busy);
// The total samples of a FLAC stream's STREAMINFO (16 kHz here), or nothing.
std::optional<std::uint64_t> flac_total_samples(int folder);

// Start-up: removes the hidden staging folders (".{id}.tmp-*") that a
// finish interrupted by a crash left among the finished recordings of every
// account. Answers how many went.
std::size_t sweep_recording_staging(const std::filesystem::path& data_dir);

// Whole-file helpers shared by the recording code.
std::optional<std::vector<std::uint8_t>> read_file(const std::filesystem::path& path);
// Creates or truncates the file 0600 (never through a link) and writes it;
// a file that could not be written whole is removed.
bool write_private_file(const std::filesystem::path& path, const std::vector<std::uint8_t>& bytes);

}  // namespace quillmorne::meeting::capture
