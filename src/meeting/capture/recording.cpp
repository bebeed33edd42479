/*
 * Keeps one meeting's recording on disk while it runs and deals with what earlier runs left
 * behind. RecordingSlot guards at most one open Recording: open makes the scratch folder,
 * mix_segment and append_journal write into it, and take, discard or the set_aside calls end it.
 * The flock on the scratch folder tells a live recording from an abandoned one, so a recording
 * must be closed before its folder can be set aside. Abandoned folders with content are renamed
 * among an account's numbered leftovers, where the listing functions find them. Audio is 16-bit
 * samples at 16 kHz, so 32 bytes make one millisecond throughout.
 */
#include "meeting/capture/recording.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <map>
#include <set>
#include <system_error>

#include "util/text.h"
#include "util/thread_annotations.h"

namespace quillmorne::meeting::capture {

namespace fs = std::filesystem;

namespace {
std::string errno_text(int err) { return std::generic_category().message(err); }
}  // namespace

namespace {

// Whether the entry holds anything worth keeping: audio, notes, or any frame.
bool holds_recording(int dir) {
    // open creates "audio.pcm" empty, so the size decides and not the file's presence. A link
    // under that name does not count, because the link itself is examined.
    struct stat st {};
    if (::fstatat(dir, "audio.pcm", &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode) &&
        st.st_size > 0)
        return true;
    if (::fstatat(dir, kJournalFile, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode) &&
        st.st_size > 0)
        return true;
    // open also makes "frames" in each new scratch folder, so only an entry inside it shows that a
    // frame was kept. The entry's name is not checked here.
    auto frames = open_beneath(dir, {"frames"}, false);
    if (!frames) return false;
    auto entries = folder_entries(frames->get());
    return entries && !entries->empty();
}

// The account a scratch recording was made for, when it says so.
std::optional<std::string> owner_of(int dir) {
    // The stored name becomes a path component in move_to_leftovers, so text that fails
    // valid_scope counts as no owner at all.
    auto bytes = read_file_at(dir, kOwnerFile);
    if (!bytes) return std::nullopt;
    std::string owner(bytes->begin(), bytes->end());
    if (!valid_scope(owner)) return std::nullopt;
    return owner;
}

// Moves the entry `name` of `from` among the account's leftovers under a
// number of its own; answers that number.
util::Result<std::string> move_to_leftovers(int base, int from, const std::string& name,
                                            const std::string& scope) {
    if (!valid_scope(scope)) return util::make_error("invalid account folder");
    // Created on demand, as the account may have no leftovers yet.
    auto folder = open_beneath(base, {kRecordingsFolder, scope, kLeftoversFolder}, true);
    if (!folder) return util::make_error(folder.error());
    // RENAME_NOREPLACE tests a number and claims it in one step, so two movers cannot overwrite
    // each other. With "1" and "2" taken, the first two tries fail with EEXIST and the entry
    // becomes "3". An error other than a taken name ends the search at once, as another number
    // would not help. The numbers have no leading zero and at most four digits, which
    // valid_leftover_id accepts.
    for (int n = 1; n <= 9999; ++n) {
        const std::string to = std::to_string(n);
        if (::renameat2(from, name.c_str(), folder->get(), to.c_str(), RENAME_NOREPLACE) == 0)
            return to;
        if (errno != EEXIST && errno != ENOTEMPTY) return util::make_error(errno_text(errno));
    }
    return util::make_error("no free name to set it aside");
}

// Without an account to give it to: beside the data folder's own folders,
// until an account takes it in (adopt_legacy_leftovers).
util::Result<std::string> move_to_legacy(int base, const char* name) {
    // The same search for a free number, but within the data folder itself. The prefix is what
    // adopt_legacy_leftovers later recognises these folders by.
    for (int n = 1; n <= 9999; ++n) {
        const std::string to = std::string(kLegacyLeftoverPrefix) + std::to_string(n);
        if (::renameat2(base, name, base, to.c_str(), RENAME_NOREPLACE) == 0) return to;
        if (errno != EEXIST && errno != ENOTEMPTY) return util::make_error(errno_text(errno));
    }
    return util::make_error("no free name to set it aside");
}

// A scratch recording of an earlier run, with audio or frames in it, goes
// among its owner's leftovers (else `scope`'s, else the legacy place).
// Answers where it went; nothing when there was nothing to keep.
util::Result<std::optional<std::string>> set_aside_scratch(
    int base, const std::optional<std::string>& scope) {
    // An absent folder is a success with nothing moved, which callers must tell from an error: on
    // the former they may clear the name, on the latter they leave the disk alone. The flock below
    // is taken on a new open of the folder, so a Recording of this same process that still holds
    // its lock would be refused too. Callers therefore drop theirs first.
    auto old = open_beneath(base, {kRecordingFolder}, false);
    if (!old) return std::optional<std::string>();
    // Another instance of the app on this data folder records into it now.
    if (::flock(old->get(), LOCK_EX | LOCK_NB) != 0)
        return util::make_error(errno == EWOULDBLOCK ? "in use by another instance of the app"
                                                     : errno_text(errno));
    if (!holds_recording(old->get())) return std::optional<std::string>();
    // The owner noted in the folder comes before the account passed in, so a recording made under
    // one account does not move to another that signed in later.
    std::optional<std::string> owner = owner_of(old->get());
    if (!owner && scope && valid_scope(*scope)) owner = scope;
    if (owner) {
        if (auto moved = move_to_leftovers(base, base, kRecordingFolder, *owner))
            return std::optional<std::string>("leftover " + *moved + " of its account");
        // The account's folder cannot take it: it is kept all the same.
    }
    auto moved = move_to_legacy(base, kRecordingFolder);
    if (!moved) return util::make_error(moved.error());
    return std::optional<std::string>(*moved);
}

// A fresh "audio.pcm" in the scratch folder: never a truncation of audio
// someone else still needs. Not open: `err` holds the errno.
util::UniqueFd create_audio_file(int dir, const RecordingIo& io, int& err) {
    // O_EXCL makes an existing "audio.pcm" an error instead of reusing it, and it also refuses a
    // link placed under that name.
    const int flags = O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW;
    // A create function in io takes the place of openat and must follow its convention: a
    // descriptor, or a negative value with errno set.
    const int fd = io.create ? io.create(dir, "audio.pcm", flags, 0600)
                             : ::openat(dir, "audio.pcm", flags, 0600);
    if (fd < 0) {
        err = errno;
        return {};
    }
    ::fchmod(fd, 0600);
    return util::UniqueFd(fd);
}

}  // namespace

// An exhausted quota counts as a full disk. So does a write that accepts zero bytes, since
// mix_into_file reports that as ENOSPC.
std::string fault_reason(int error) {
    return error == ENOSPC || error == EDQUOT ? "disk_full" : "write_failed";
}

// The fault's detail text stays out of the payload; only the short reason and the kept length go
// in.
util::Json recording_event(const char* state, const RecordingFault& fault) {
    util::Json payload = util::Json::object();
    payload["state"] = state;
    payload["reason"] = fault.reason;
    payload["keptMs"] = fault.kept_ms;
    return payload;
}

// Continues the open recording if it belongs to the current session, else builds a new scratch
// folder. The slot's mutex is held throughout, so no other slot call sees a half-built recording.
// `error` is zeroed first and gets an errno only where one is at hand; failures that a helper
// reports as text leave it at 0, so the result decides, not `error`.
util::Result<OpenedRecording> RecordingSlot::open(const fs::path& data_dir,
                                                  const std::optional<std::string>& scope,
                                                  int* error, bool audio) {
    util::MutexLock lock(mutex_);
    if (error) *error = 0;
    // A recording of a meeting whose window went away is not this meeting's:
    // closed here, it is set aside below like a crash's.
    if (recording_ && recording_->session != session_) recording_.reset();
    // The recording's own mutex is taken after the slot's. records_audio uses the same order, and
    // reversing it anywhere could deadlock.
    if (recording_) {
        // A new capture into the open recording: it goes after what is there,
        // and audio that could not be written before gets another try.
        util::MutexLock own(recording_->mutex);
        if (audio && !recording_->file) {
            // The notes were kept alone so far; the audio goes beside them.
            int err = 0;
            // Created through the descriptor that holds the folder's lock, so the audio lands in
            // the very folder that has the notes, whatever the path names by now.
            recording_->file = create_audio_file(recording_->lock.get(), io_, err);
            if (!recording_->file) {
                if (error) *error = err;
                return util::make_error("recording file: " + errno_text(err));
            }
        }
        // The later of the last known end (segments and frames) and the length of the audio,
        // rounded up to a whole millisecond: 3200 bytes give (3200 + 31) / 32 = 100, and 3201
        // bytes give 101. As base_ms it shifts what follows, so a capture that counts from 0 again
        // lands behind the earlier one.
        std::uint64_t end = recording_->end_ms;
        struct stat st {};
        if (recording_->file && ::fstat(recording_->file.get(), &st) == 0)
            end = std::max(end, (static_cast<std::uint64_t>(st.st_size) + 31) / 32);
        recording_->base_ms = end;
        // While a fault is set, mix_segment skips each segment; clearing it lets writing start
        // again.
        recording_->fault.reset();
        return OpenedRecording{true, std::nullopt};
    }
    // Set before anything can fail: from here on set_aside_earlier refuses, since the scratch
    // folder may be this run's.
    opened_ = true;
    auto fail = [error](const char* what, int err) {
        if (error) *error = err;
        return util::make_error(std::string(what) + errno_text(err));
    };
    auto base = util::open_private_dir(data_dir, util::DirCreate::WithParents);
    if (!base) return util::make_error("recording folder: " + base.error());
    OpenedRecording outcome;
    struct stat st {};
    if (::fstatat(base->get(), kRecordingFolder, &st, AT_SYMLINK_NOFOLLOW) == 0) {
        // An earlier run ended before finishing or discarding: its audio
        // moves aside under a name of its own.
        util::Result<std::optional<std::string>> aside = std::optional<std::string>();
        // Only a real folder can hold a recording. A file or link under this name skips the move
        // and is removed below.
        if (S_ISDIR(st.st_mode)) aside = set_aside_scratch(base->get(), scope);
        // Failing to move kept audio stops the open. Going on would delete it to make room.
        if (!aside) return util::make_error("recording folder: " + aside.error());
        if (*aside)
            outcome.set_aside = **aside;
        else if (!remove_tree_at(base->get(), kRecordingFolder))
            return util::make_error("recording folder: cannot clear the old folder");
    }
    // The name was just cleared or moved away, so one that exists again makes this fail instead of
    // recording into a folder made by someone else.
    if (::mkdirat(base->get(), kRecordingFolder, 0700) != 0)
        return fail("recording folder: ", errno);
    auto dir = open_beneath(base->get(), {kRecordingFolder}, false);
    if (!dir) return util::make_error("recording folder: " + dir.error());
    if (::mkdirat(dir->get(), "frames", 0700) != 0) return fail("recording folder: ", errno);
    // Stays closed when only notes are kept; a later open with audio adds the file to the same
    // recording.
    util::UniqueFd file;
    if (audio) {
        int err = 0;
        file = create_audio_file(dir->get(), io_, err);
        if (!file) return fail("recording file: ", err);
    }
    // Held while the recording is open: another instance of the app on this
    // data folder never takes it for a crash's leftover.
    if (::flock(dir->get(), LOCK_EX | LOCK_NB) != 0) return fail("recording folder: ", errno);
    // Noted before any content arrives, so a leftover of a crash can still be matched to its
    // account by owner_of.
    if (scope && valid_scope(*scope)) {
        // Best effort: without it a leftover goes to whoever is signed in.
        const int owner = ::openat(dir->get(), kOwnerFile,
                                   O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (owner >= 0) {
            util::UniqueFd owned(owner);
            (void)util::write_all(owner, *scope);
        }
    }
    // The steps that can fail are over before the slot gets the object, so a failed open leaves
    // the slot empty. The folder it may leave on disk has no audio, notes or frames, and the next
    // open clears it.
    auto recording = std::make_unique<Recording>();
    recording->folder = data_dir / kRecordingFolder;
    {
        util::MutexLock own(recording->mutex);  // not shared yet; for the analysis
        recording->file = std::move(file);
    }
    // The flock belongs to this open descriptor. Moving it into the recording keeps the lock until
    // the recording is destroyed, and the journal and the late audio file are opened through it.
    recording->lock = std::move(*dir);
    recording->io = io_;
    // Stamped with the current session; once end_session moves the counter on, the difference
    // marks this recording as ended.
    recording->session = session_;
    recording_ = std::move(recording);
    return outcome;
}

// Touches only the counter. A recording stamped 4 stays open and writable after the counter
// becomes 5, until set_aside_ended or the next open finds the mismatch and closes it.
void RecordingSlot::end_session() {
    util::MutexLock lock(mutex_);
    ++session_;
}

// Acts only on a recording of an earlier session; one of the current session is left running. The
// answer is empty both when nothing was kept and when the move failed, so it cannot tell the two
// apart.
std::optional<std::string> RecordingSlot::set_aside_ended(const fs::path& data_dir,
                                                          const std::optional<std::string>& scope) {
    util::MutexLock lock(mutex_);
    if (!recording_ || recording_->session == session_) return std::nullopt;
    // Closes the audio file and gives up the flock, without which set_aside_scratch would find the
    // folder in use.
    recording_.reset();
    auto base = util::open_private_dir(data_dir, util::DirCreate::None);
    if (!base) return std::nullopt;
    // What cannot be moved now stays on disk; the next start sets it aside.
    auto aside = set_aside_scratch(base->get(), scope);
    if (!aside) return std::nullopt;
    if (!*aside) (void)remove_tree_at(base->get(), kRecordingFolder);  // nothing in it
    return *aside;
}

// Unlike set_aside_ended it takes the open recording whatever its session. No account is passed,
// so the owner file alone decides where it goes, and without one it goes to the legacy place. The
// marker is written through the recording's own descriptor and so has to come before the reset.
std::optional<std::string> RecordingSlot::set_aside_at_quit(const fs::path& data_dir) {
    util::MutexLock lock(mutex_);
    if (!recording_) return std::nullopt;
    {
        // Marked before it moves: the next start says where these notes went.
        const int marker = ::openat(recording_->lock.get(), kQuitMarker,
                                    O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (marker >= 0) ::close(marker);
    }
    recording_.reset();  // closes the file and gives up the folder's lock
    auto base = util::open_private_dir(data_dir, util::DirCreate::None);
    if (!base) return std::nullopt;
    // What cannot be moved now stays on disk; the next start sets it aside.
    auto aside = set_aside_scratch(base->get(), std::nullopt);
    if (!aside) return std::nullopt;
    if (!*aside) (void)remove_tree_at(base->get(), kRecordingFolder);  // nothing in it
    return *aside;
}

// For the time before this slot first opens a recording: after that the scratch folder is no
// longer surely an earlier run's. A folder without content is neither moved nor removed here; open
// clears it.
std::optional<std::string> RecordingSlot::set_aside_earlier(const fs::path& data_dir,
                                                            const std::string& scope) {
    util::MutexLock lock(mutex_);
    if (opened_ || recording_) return std::nullopt;
    auto base = util::open_private_dir(data_dir, util::DirCreate::None);
    if (!base) return std::nullopt;
    auto aside = set_aside_scratch(base->get(), scope);
    if (!aside || !*aside) return std::nullopt;
    return **aside;
}

// An open recording keeps the copy it got at creation for its segment writes. The new functions
// serve recordings opened later, and also the creation of an audio file added to one already open.
void RecordingSlot::set_io(RecordingIo io) {
    util::MutexLock lock(mutex_);
    io_ = std::move(io);
}

// The caller gets the files and the folder's lock along with the object, and nothing on disk
// changes. The slot is empty afterwards, so segments and journal entries that arrive now go
// nowhere.
std::unique_ptr<Recording> RecordingSlot::take() {
    util::MutexLock lock(mutex_);
    return std::move(recording_);
}

// Puts back what take gave out, unless another recording was opened meanwhile. The argument is
// owned here, so a refused recording is closed on return while its folder stays on disk. The
// session stamp is unchanged: if end_session ran in between, it comes back as an ended one.
bool RecordingSlot::restore(std::unique_ptr<Recording> recording) {
    util::MutexLock lock(mutex_);
    if (recording_ || !recording) return false;
    recording_ = std::move(recording);
    return true;
}

bool RecordingSlot::is_open() const {
    util::MutexLock lock(mutex_);
    return recording_ != nullptr;
}

// True as soon as there is an audio file, even while a fault keeps segments from being written to
// it.
bool RecordingSlot::records_audio() const {
    util::MutexLock lock(mutex_);
    if (!recording_) return false;
    util::MutexLock own(recording_->mutex);
    return static_cast<bool>(recording_->file);
}

// Takes the recording out of the slot first, so the slot's mutex is not held during the deletion.
// The path is copied before the reset, which destroys the object it lives in.
void RecordingSlot::discard() {
    auto recording = take();
    if (!recording) return;
    const fs::path folder = recording->folder;
    recording.reset();
    // Removed from the data folder down, never through a link.
    if (auto base = util::open_private_dir(folder.parent_path(), util::DirCreate::WithParents))
        (void)remove_tree_at(base->get(), folder.filename().string());
}

// Adds a segment to what the file already holds at that time, so overlapping tracks sum up instead
// of replacing each other. It reads the old bytes, mixes in memory and writes back. On failure the
// status tells a read from a write error and carries the errno. The read and the write are
// separate steps, so calls on one file must not overlap; mix_segment runs under the recording's
// mutex.
MixStatus mix_into_file(int fd, const Segment& segment, std::uint64_t shift_ms,
                        const RecordingIo& io) {
    const std::size_t n = segment.samples.size();
    if (n == 0) return {};
    // A segment at 1000 ms with a shift of 500 ms starts at byte 1500 * 32 = 48000.
    const std::uint64_t offset = (segment.start_ms + shift_ms) * 32;
    // The zeros stand for silence past the end of the file, where the sum is then the segment
    // itself. If the segment starts beyond the end, the gap that the write leaves reads back as
    // zeros too.
    std::vector<std::uint8_t> bytes(2 * n, 0);
    struct stat st {};
    if (::fstat(fd, &st) != 0) return {false, false, errno};
    const auto size = static_cast<std::uint64_t>(st.st_size);
    std::size_t got = 0;
    if (offset < size) {
        // Only the overlap is read. With 48100 bytes in the file, offset 48000 and 160 samples,
        // that is min(100, 320) = 100 bytes; the other 220 stay zero.
        const std::size_t want =
            static_cast<std::size_t>(std::min<std::uint64_t>(size - offset, 2 * n));
        while (got < want) {
            const ssize_t r =
                ::pread(fd, bytes.data() + got, want - got, static_cast<off_t>(offset + got));
            if (r < 0 && errno == EINTR) continue;
            if (r < 0) return {false, false, errno};  // what is there stays untouched
            // The file became shorter since fstat; the missing part counts as silence.
            if (r == 0) break;
            got += static_cast<std::size_t>(r);
        }
    }
    // The overlap as it was, kept for the way back if the write fails.
    const std::vector<std::uint8_t> before(bytes.begin(),
                                           bytes.begin() + static_cast<std::ptrdiff_t>(got));
    for (std::size_t i = 0; i < n; ++i) {
        // Samples are stored low byte first, and they are put together and taken apart by hand so
        // the host's byte order does not matter.
        const auto existing = static_cast<std::int16_t>(
            static_cast<std::uint16_t>(bytes[2 * i] | (bytes[2 * i + 1] << 8)));
        // Summed as int and then limited to the 16-bit range: 30000 + 10000 gives 32767, where a
        // plain 16-bit sum would wrap to a loud negative value.
        const int sum = std::clamp(static_cast<int>(existing) + segment.samples[i], -32768, 32767);
        const auto u = static_cast<std::uint16_t>(static_cast<std::int16_t>(sum));
        bytes[2 * i] = static_cast<std::uint8_t>(u & 0xFF);
        bytes[2 * i + 1] = static_cast<std::uint8_t>(u >> 8);
    }
    std::size_t done = 0;
    while (done < bytes.size()) {
        const long w =
            io.write ? io.write(fd, bytes.data() + done, bytes.size() - done, offset + done)
                     : static_cast<long>(::pwrite(fd, bytes.data() + done, bytes.size() - done,
                                                  static_cast<off_t>(offset + done)));
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) {
            // A write that stopped short: the file goes back to what it held,
            // so no half segment counts as recorded.
            const int err = w < 0 ? errno : ENOSPC;
            // Only bytes that were both overwritten and there before need restoring. With 150
            // bytes written over an overlap of 100, 100 are put back and the truncation below
            // drops the other 50.
            const std::size_t mixed = std::min(done, before.size());
            for (std::size_t put = 0; put < mixed;) {
                const ssize_t r = ::pwrite(fd, before.data() + put, mixed - put,
                                           static_cast<off_t>(offset + put));
                if (r < 0 && errno == EINTR) continue;
                if (r <= 0) break;
                put += static_cast<std::size_t>(r);
            }
            // Cuts the file back only if it grew. mix_segment measures the kept length afterwards,
            // so it must not include part of a failed segment.
            struct stat now {};
            if (::fstat(fd, &now) == 0 && static_cast<std::uint64_t>(now.st_size) > size)
                (void)::ftruncate(fd, static_cast<off_t>(size));
            return {false, true, err};
        }
        done += static_cast<std::size_t>(w);
    }
    return {};
}

// Answers a fault once, for the segment that first fails. The stored fault makes later segments
// return early until open clears it, so a full disk does not raise one report per segment. An
// empty segment, no open recording or one without audio gives the same empty answer as success.
std::optional<RecordingFault> mix_segment(RecordingSlot& slot, const Segment& segment) {
    if (segment.samples.empty()) return std::nullopt;
    std::optional<RecordingFault> fault;
    slot.with_recording([&](Recording& r) {
        r.mutex.assert_held();  // with_recording holds it
        if (!r.file || r.fault) return;
        const auto status = mix_into_file(r.file.get(), segment, r.base_ms, r.io);
        if (status) {
            // At 16 samples per millisecond, rounded up: 161 samples count as (161 + 15) / 16 = 11
            // ms. The maximum keeps the end from moving back when a segment arrives late.
            r.end_ms = std::max(r.end_ms,
                                r.base_ms + segment.start_ms + (segment.samples.size() + 15) / 16);
            return;
        }
        RecordingFault f;
        f.reason = fault_reason(status.error);
        f.detail = std::string(status.write ? "audio.pcm write: " : "audio.pcm read: ") +
                   errno_text(status.error);
        // Measured after mix_into_file has undone its partial write, so this is the length that
        // really remains.
        struct stat st {};
        if (::fstat(r.file.get(), &st) == 0)
            f.kept_ms = static_cast<std::uint64_t>(st.st_size) / 32;
        r.fault = f;
        fault = std::move(f);
    });
    return fault;
}

// Puts the frame on the recording's timeline: with base_ms 60000, a frame at 2500 is named
// "0000062500.jpg". The end moves to at least one millisecond past it, so a capture that continues
// later starts at 62501 or beyond and cannot reuse the name.
std::string recording_frame_name(Recording& recording, std::uint64_t at_ms) {
    const std::uint64_t at = recording.base_ms + at_ms;
    recording.end_ms = std::max(recording.end_ms, at + 1);
    return frame_file_name(at);
}

// Empties the folder before use, so frames of an earlier run do not pile up; the store's list
// starts empty and would not know them. A failed removal is ignored, and only failing to open the
// folder is an error.
util::Result<std::shared_ptr<FrameStore>> prepare_frame_store(const fs::path& data_dir) {
    const fs::path folder = data_dir / kFramesFolder;
    std::error_code ec;
    fs::remove_all(folder, ec);
    auto dir = util::open_private_dir(folder, util::DirCreate::WithParents);
    if (!dir) return util::make_error("frame folder: " + dir.error());
    auto store = std::make_shared<FrameStore>();
    store->folder = folder;
    return store;
}

// Padded to ten digits so that sorting by name is sorting by time. A longer number is kept whole
// and not cut.
std::string frame_file_name(std::uint64_t at_ms) {
    std::string digits = std::to_string(at_ms);
    if (digits.size() < 10) digits.insert(0, 10 - digits.size(), '0');
    return digits + ".jpg";
}

// Replaces an existing file of that name but does not follow a link. The mode passed to open
// counts only for a file it creates, so fchmod also narrows one that was already there.
bool write_private_file(const fs::path& path, const std::vector<std::uint8_t>& bytes) {
    const int fd =
        ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return false;
    util::UniqueFd owned(fd);
    ::fchmod(fd, 0600);
    if (util::write_all(
            fd, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size())))
        return true;
    // A half still (the disk filled) would pass for a frame of the recording.
    owned.reset();
    ::unlink(path.c_str());
    return false;
}

// A read error drops what was read so far, so a caller gets the whole file or nothing. An empty
// file gives an empty vector, which is not the same as no answer. A link is followed here, unlike
// in read_file_at.
std::optional<std::vector<std::uint8_t>> read_file(const fs::path& path) {
    // Never blocks on a pipe or device someone left in the folder: only a
    // regular file is read.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return std::nullopt;
    util::UniqueFd owned(fd);
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    std::vector<std::uint8_t> out;
    std::uint8_t buffer[65536];
    for (;;) {
        const ssize_t r = ::read(fd, buffer, sizeof buffer);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) return std::nullopt;
        if (r == 0) break;
        out.insert(out.end(), buffer, buffer + r);
    }
    return out;
}

void frame_file_path(FrameStore& store, const std::vector<std::uint8_t>& jpeg,
                     std::uint64_t at_ms) {
    const fs::path path = store.folder / frame_file_name(at_ms);
    // Written before the lock is taken, so a slow disk does not hold up other users of the list,
    // and a frame that failed to write is not listed.
    if (!write_private_file(path, jpeg)) return;
    util::MutexLock lock(store.mutex);
    store.list.emplace_back(at_ms, path);
    // Drops from the front, which is the frame added first, and deletes its file with it; the
    // folder stays bounded along with the list.
    while (store.list.size() > kFrameStoreLimit) {
        std::error_code ec;
        fs::remove(store.list.front().second, ec);
        store.list.pop_front();
    }
}

namespace {
// Reads the time from a frame's name: "0000062500.jpg" gives 62500. Only the part before the last
// dot counts and the ending is not checked. One leading plus is accepted; an empty stem, another
// character or a number beyond 64 bits gives nothing.
std::optional<std::uint64_t> parse_stem(const std::string& name) {
    const auto dot = name.rfind('.');
    std::string_view stem(name.data(), dot == std::string::npos ? name.size() : dot);
    if (!stem.empty() && stem.front() == '+') stem.remove_prefix(1);
    if (stem.empty()) return std::nullopt;
    for (char c : stem)
        if (c < '0' || c > '9') return std::nullopt;
    std::uint64_t value = 0;
    auto [end, ec] = std::from_chars(stem.data(), stem.data() + stem.size(), value);
    if (ec != std::errc() || end != stem.data() + stem.size()) return std::nullopt;
    return value;
}
}  // namespace

std::vector<std::pair<std::uint64_t, std::vector<std::uint8_t>>> list_recording_frames(
    const fs::path& folder) {
    std::vector<std::pair<std::uint64_t, fs::path>> found;
    std::error_code ec;
    fs::directory_iterator it(folder / "frames", ec);
    if (ec) return {};
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        if (auto at = parse_stem(it->path().filename().string()))
            found.emplace_back(*at, it->path());
    }
    // Directory order is arbitrary. Sorting by the parsed number also places names longer than ten
    // digits correctly.
    std::sort(found.begin(), found.end());
    std::vector<std::pair<std::uint64_t, std::vector<std::uint8_t>>> out;
    // A frame that cannot be read is left out and the others are still returned.
    for (auto& [at, path] : found)
        if (auto bytes = read_file(path)) out.emplace_back(at, std::move(*bytes));
    return out;
}

std::optional<std::vector<std::uint8_t>> read_recording_flac(const fs::path& folder) {
    return read_file(folder / "audio.flac");
}

// ---- folders beneath a base folder ----

bool plain_name(std::string_view name) {
    // The name must be a single path component. With a slash, one openat would walk several
    // folders while O_NOFOLLOW covers only the last, and a zero byte would cut the name short at
    // c_str().
    if (name.empty() || name == "." || name == "..") return false;
    return name.find('/') == std::string_view::npos && name.find('\0') == std::string_view::npos;
}

// Walks down one folder at a time, each opened relative to the one before and never through a
// link, so the result really lies beneath `base`. With `create`, missing folders are made on the
// way, and those stay if a later step fails.
util::Result<util::UniqueFd> open_beneath(int base, const std::vector<std::string>& names,
                                          bool create) {
    // Works on a duplicate, so the caller's descriptor stays open whatever happens here. An empty
    // list of names answers that duplicate.
    util::UniqueFd current(::fcntl(base, F_DUPFD_CLOEXEC, 0));
    if (!current) return util::make_error(errno_text(errno));
    for (const auto& name : names) {
        if (!plain_name(name)) return util::make_error("invalid folder name");
        // EEXIST does not yet mean a folder is there; the open below refuses a file or a link.
        if (create && ::mkdirat(current.get(), name.c_str(), 0700) != 0 && errno != EEXIST)
            return util::make_error(errno_text(errno));
        const int next =
            ::openat(current.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (next < 0) {
            // Saved first, because building the message may change errno.
            const int err = errno;
            if (err == ELOOP || err == ENOTDIR)
                return util::make_error(name +
                                        " is not a folder of its own (symbolic link or file)");
            return util::make_error(errno_text(err));
        }
        // Closes the parent now that its child is open, so a deep path holds only one descriptor
        // at a time.
        current.reset(next);
    }
    return current;
}

std::optional<std::vector<std::string>> folder_entries(int dir) {
    // Opens the folder anew instead of duplicating `dir`: duplicates share one read position, so a
    // second listing would start where the first one stopped. The stream owns this descriptor once
    // fdopendir succeeds; until then it has to be closed by hand.
    const int copy = ::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (copy < 0) return std::nullopt;
    DIR* d = ::fdopendir(copy);
    if (!d) {
        ::close(copy);
        return std::nullopt;
    }
    std::vector<std::string> out;
    while (auto* e = ::readdir(d)) {
        const std::string_view name(e->d_name);
        if (name == "." || name == "..") continue;
        out.emplace_back(name);
    }
    ::closedir(d);
    return out;
}

// Removes a file, a link or a whole folder; a name that is already gone counts as removed. For a
// link only the link goes, never what it points to.
bool remove_tree_at(int dir, const std::string& name) {
    if (!plain_name(name)) return false;
    if (::unlinkat(dir, name.c_str(), 0) == 0 || errno == ENOENT) return true;
    // These are the errors unlink gives for a folder; another one means the entry cannot be
    // removed.
    if (errno != EISDIR && errno != EPERM) return false;
    const int sub = ::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (sub < 0) return false;
    util::UniqueFd owned(sub);
    bool ok = true;
    // The recursive call stands before `&& ok` so that it runs even after a failure: as much as
    // possible is removed, and the result still tells that something stayed.
    if (auto entries = folder_entries(sub))
        for (const auto& entry : *entries) ok = remove_tree_at(sub, entry) && ok;
    owned.reset();
    return ::unlinkat(dir, name.c_str(), AT_REMOVEDIR) == 0 && ok;
}

// The counterpart of read_file for an open folder: one plain name, and a link is refused.
// O_NONBLOCK keeps the open from hanging on a pipe before the check for a regular file turns it
// away.
std::optional<std::vector<std::uint8_t>> read_file_at(int dir, const std::string& name) {
    if (!plain_name(name)) return std::nullopt;
    const int fd = ::openat(dir, name.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) return std::nullopt;
    util::UniqueFd owned(fd);
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    std::vector<std::uint8_t> out;
    std::uint8_t buffer[65536];
    for (;;) {
        const ssize_t r = ::read(fd, buffer, sizeof buffer);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) return std::nullopt;
        if (r == 0) break;
        out.insert(out.end(), buffer, buffer + r);
    }
    return out;
}

// As list_recording_frames, in the same order, but through descriptors, so neither the frames
// folder nor a frame in it is reached through a link.
std::vector<std::pair<std::uint64_t, std::vector<std::uint8_t>>> list_recording_frames_at(
    int folder) {
    auto frames = open_beneath(folder, {"frames"}, false);
    if (!frames) return {};
    auto entries = folder_entries(frames->get());
    if (!entries) return {};
    std::vector<std::pair<std::uint64_t, std::string>> found;
    for (auto& name : *entries)
        if (auto at = parse_stem(name)) found.emplace_back(*at, std::move(name));
    std::sort(found.begin(), found.end());
    std::vector<std::pair<std::uint64_t, std::vector<std::uint8_t>>> out;
    for (auto& [at, name] : found)
        if (auto bytes = read_file_at(frames->get(), name)) out.emplace_back(at, std::move(*bytes));
    return out;
}

std::optional<std::vector<std::uint8_t>> read_recording_flac_at(int folder) {
    return read_file_at(folder, "audio.flac");
}

// ---- leftovers ----

bool valid_leftover_id(std::string_view id) {
    // No leading zero, so each number has just one spelling: "7" passes, "07" and "0" do not. Nine
    // digits end at 999999999, which fits the std::stoul calls in list_leftovers.
    if (id.empty() || id.size() > 9 || id.front() == '0') return false;
    return std::all_of(id.begin(), id.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool valid_scope(std::string_view scope) { return util::valid_name(scope); }

// Moves the folders that move_to_legacy put in the data folder to an account: the owner noted
// inside if there is one, else `scope`. One that cannot be moved keeps its name, so a later call
// can try again; the answer counts only those that moved.
std::size_t adopt_legacy_leftovers(const fs::path& data_dir, const std::string& scope) {
    auto base = util::open_private_dir(data_dir, util::DirCreate::None);
    if (!base) return 0;
    auto entries = folder_entries(base->get());
    if (!entries) return 0;
    const std::string_view prefix = kLegacyLeftoverPrefix;
    std::size_t moved = 0;
    for (const auto& name : *entries) {
        // The prefix alone is not enough; a valid number has to follow, so other entries of the
        // data folder are left where they are.
        if (name.size() <= prefix.size() || name.compare(0, prefix.size(), prefix) != 0 ||
            !valid_leftover_id(std::string_view(name).substr(prefix.size())))
            continue;
        auto folder = open_beneath(base->get(), {name}, false);  // links and files stay
        if (!folder) continue;
        const std::string owner = owner_of(folder->get()).value_or(scope);
        folder->reset();
        if (move_to_leftovers(base->get(), base->get(), name, owner)) ++moved;
    }
    return moved;
}

namespace {
// How many lines and notes the folder's journal holds, and whether a quit
// set the folder aside.
void note_journal(int folder, Leftover& leftover) {
    // Counts the replayed journal, not its raw entries: a line that was written three times with
    // updates counts once. Without a journal the pair stays unset.
    if (auto journal = read_journal_at(folder))
        leftover.notes = std::make_pair(static_cast<std::uint64_t>((*journal)["lines"].size()),
                                        static_cast<std::uint64_t>((*journal)["notes"].size()));
    struct stat st {};
    leftover.quit = ::fstatat(folder, kQuitMarker, &st, AT_SYMLINK_NOFOLLOW) == 0;
}
}  // namespace

// Only reads: a missing folder gives an empty list and is not created. Entries that are not
// numbered folders are passed over.
std::vector<Leftover> list_leftovers(const fs::path& data_dir, const std::string& scope) {
    std::vector<Leftover> out;
    if (!valid_scope(scope)) return out;
    auto base = util::open_private_dir(data_dir, util::DirCreate::None);
    if (!base) return out;
    auto folder = open_beneath(base->get(), {kRecordingsFolder, scope, kLeftoversFolder}, false);
    if (!folder) return out;
    auto entries = folder_entries(folder->get());
    if (!entries) return out;
    for (const auto& name : *entries) {
        if (!valid_leftover_id(name)) continue;
        auto one = open_beneath(folder->get(), {name}, false);
        if (!one) continue;
        Leftover leftover;
        leftover.id = name;
        struct stat st {};
        // The folder's own time is the fallback. If there is audio, the time of its last write
        // replaces it below, as later changes to the folder do not move that.
        if (::fstat(one->get(), &st) == 0)
            leftover.ended_at_ms = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000 +
                                   st.st_mtim.tv_nsec / 1'000'000;
        if (::fstatat(one->get(), "audio.pcm", &st, AT_SYMLINK_NOFOLLOW) == 0 &&
            S_ISREG(st.st_mode)) {
            // 96000 bytes of audio give 3000 ms.
            leftover.duration_ms = static_cast<std::uint64_t>(st.st_size) / 32;
            leftover.ended_at_ms = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000 +
                                   st.st_mtim.tv_nsec / 1'000'000;
        }
        if (auto frames = open_beneath(one->get(), {"frames"}, false))
            if (auto names = folder_entries(frames->get())) leftover.frames = names->size();
        note_journal(one->get(), leftover);
        out.push_back(std::move(leftover));
    }
    // Newest first. On equal times the higher number comes first, compared as a number, so "10"
    // precedes "9".
    std::sort(out.begin(), out.end(), [](const Leftover& a, const Leftover& b) {
        if (a.ended_at_ms != b.ended_at_ms) return a.ended_at_ms > b.ended_at_ms;
        return std::stoul(a.id) > std::stoul(b.id);
    });
    return out;
}

// Both names are checked because they become path components. If the folder that would hold the
// leftover is missing, there is nothing to discard and the answer is true; false means a malformed
// name or that something could not be removed.
bool discard_leftover(const fs::path& data_dir, const std::string& scope, const std::string& id) {
    if (!valid_scope(scope) || !valid_leftover_id(id)) return false;
    auto base = util::open_private_dir(data_dir, util::DirCreate::None);
    if (!base) return true;
    auto folder = open_beneath(base->get(), {kRecordingsFolder, scope, kLeftoversFolder}, false);
    if (!folder) return true;
    return remove_tree_at(folder->get(), id);
}

// Removes hidden staging entries, such as ".x.tmp-1", directly inside each folder beneath the
// recordings folder. It does not ask whether anyone still writes to them, so it has to run while
// no staging is under way.
std::size_t sweep_recording_staging(const fs::path& data_dir) {
    auto base = util::open_private_dir(data_dir, util::DirCreate::None);
    if (!base) return 0;
    auto recordings = open_beneath(base->get(), {kRecordingsFolder}, false);
    if (!recordings) return 0;
    std::size_t removed = 0;
    auto scopes = folder_entries(recordings->get());
    if (!scopes) return 0;
    for (const auto& scope : *scopes) {
        auto folder = open_beneath(recordings->get(), {scope}, false);
        if (!folder) continue;  // links and files are not ours to walk into
        auto entries = folder_entries(folder->get());
        if (!entries) continue;
        for (const auto& name : *entries)
            if (name.size() > 1 && name[0] == '.' && name.find(".tmp-") != std::string::npos &&
                remove_tree_at(folder->get(), name))
                ++removed;
    }
    return removed;
}

// ---- the notes journal ----

bool append_journal(RecordingSlot& slot, const std::vector<util::Json>& entries) {
    if (entries.empty()) return true;
    std::string text;
    // Line breaks inside strings are escaped in JSON, so each entry takes exactly one line, which
    // replay_journal relies on.
    for (const auto& entry : entries) text += util::dump_compact(entry) + "\n";
    bool written = false;
    slot.with_recording([&](Recording& r) {
        r.mutex.assert_held();  // with_recording holds it
        if (!r.lock) return;
        const int fd = ::openat(r.lock.get(), kJournalFile,
                                O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd < 0) return;
        util::UniqueFd owned(fd);
        // An entry torn by a crash or a full disk ends without its newline:
        // the next one starts on a line of its own.
        struct stat st {};
        std::string out;
        if (::fstat(fd, &st) == 0 && st.st_size > 0) {
            // The journal is open for writing only, so its last byte needs a descriptor of its
            // own. If it cannot be read, the default newline means that nothing is put in front.
            const int reader =
                ::openat(r.lock.get(), kJournalFile, O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
            char last = '\n';
            if (reader >= 0) {
                util::UniqueFd read_owned(reader);
                if (::pread(reader, &last, 1, st.st_size - 1) != 1) last = '\n';
            }
            if (last != '\n') out = "\n";
        }
        out += text;
        written = util::write_all(fd, out);
    });
    return written;
}

// Rebuilds the state of the latest meeting by applying the entries in order. Lines that are torn,
// too long, not strict JSON objects or without required fields are skipped, so damage costs just
// those entries. The result has "lines" and "notes" even when both are empty.
util::Json replay_journal(std::string_view text) {
    util::Json lines = util::Json::array();
    util::Json notes = util::Json::array();
    std::optional<util::Json> started_at;
    std::optional<util::Json> app;
    // (track, start_ms) -> index into lines
    std::map<std::pair<std::int64_t, std::int64_t>, std::size_t> by_key;
    // Gives a value only if the field is a whole number; 3.5 or "3" counts as missing.
    auto integer = [](const util::Json& entry, const char* key) -> std::optional<std::int64_t> {
        auto it = entry.find(key);
        if (it == entry.end() || !it->is_number_integer()) return std::nullopt;
        return it->get<std::int64_t>();
    };
    auto text_of = [](const util::Json& entry, const char* key) -> std::optional<std::string> {
        auto it = entry.find(key);
        if (it == entry.end() || !it->is_string()) return std::nullopt;
        return it->get<std::string>();
    };
    std::size_t at = 0;
    while (at < text.size()) {
        std::size_t end = text.find('\n', at);
        // The last entry may lack its newline and is still tried.
        if (end == std::string_view::npos) end = text.size();
        const auto one = text.substr(at, end - at);
        at = end + 1;
        if (one.empty() || one.size() > kJournalEntryBytes) continue;
        auto parsed = util::parse_strict(one);
        if (!parsed || !parsed->is_object()) continue;
        const util::Json& entry = *parsed;
        const auto kind = text_of(entry, "kind");
        if (!kind) continue;
        if (*kind == "meeting") {
            // A new meeting entry discards everything before it. The index has to go too, since
            // its positions refer to the old array.
            lines = util::Json::array();
            notes = util::Json::array();
            by_key.clear();
            started_at.reset();
            app.reset();
            if (auto v = integer(entry, "startedAt")) started_at = util::Json(*v);
            if (auto v = text_of(entry, "app")) app = util::Json(*v);
        } else if (*kind == "line") {
            const auto track = integer(entry, "track");
            const auto start = integer(entry, "start_ms");
            const auto said = text_of(entry, "text");
            if (!track || !start || !said) continue;
            util::Json line = util::Json::object();
            line["track"] = *track;
            line["start_ms"] = *start;
            line["name"] = text_of(entry, "name").value_or("");
            line["text"] = *said;
            // Track and start time identify a line. If (1, 4000) comes first with "Hel" and later
            // with "Hello", the later text takes the earlier one's place instead of adding a
            // second line.
            const auto key = std::make_pair(*track, *start);
            if (auto found = by_key.find(key); found != by_key.end()) {
                lines[found->second] = std::move(line);
            } else {
                // The size before the push is the index that the new line gets.
                by_key.emplace(key, lines.size());
                lines.push_back(std::move(line));
            }
        } else if (*kind == "note") {
            // These two fields are required because the sort below reads atMs without checking.
            // The note's other fields are kept as they came.
            if (!integer(entry, "atMs") || !text_of(entry, "text")) continue;
            util::Json note = entry;
            note.erase("kind");
            notes.push_back(std::move(note));
        }
    }
    auto by = [](const char* key) {
        return [key](const util::Json& a, const util::Json& b) {
            return a[key].get<std::int64_t>() < b[key].get<std::int64_t>();
        };
    };
    std::vector<util::Json> sorted_lines(lines.begin(), lines.end());
    // Stable, so lines with the same start, such as those of two tracks, keep the order in which
    // they were first written.
    std::stable_sort(sorted_lines.begin(), sorted_lines.end(), by("start_ms"));
    std::vector<util::Json> sorted_notes(notes.begin(), notes.end());
    std::stable_sort(sorted_notes.begin(), sorted_notes.end(), by("atMs"));
    util::Json out = util::Json::object();
    out["lines"] = util::Json(sorted_lines);
    out["notes"] = util::Json(sorted_notes);
    // Set only if the meeting entry had a usable value; readers must expect these keys to be
    // missing.
    if (started_at) out["startedAt"] = *started_at;
    if (app) out["app"] = *app;
    return out;
}

// No answer means there is no readable journal, while an empty journal gives an object with empty
// lists.
std::optional<util::Json> read_journal_at(int folder) {
    auto bytes = read_file_at(folder, kJournalFile);
    if (!bytes) return std::nullopt;
    return replay_journal(
        std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
}

// ---- finished recordings whose meeting was never saved ----

std::optional<std::uint64_t> flac_total_samples(int folder) {
    const int fd = ::openat(folder, "audio.flac", O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) return std::nullopt;
    util::UniqueFd owned(fd);
    // "fLaC", the STREAMINFO block's header, then its 34 bytes: the total
    // sample count is the low 36 bits of bytes 21 to 25.
    std::uint8_t head[26];
    // The mask removes the flag for the last metadata block; the remaining type must be 0, which
    // is STREAMINFO. A file shorter than 26 bytes is refused as well.
    if (::pread(fd, head, sizeof head, 0) != static_cast<ssize_t>(sizeof head) ||
        std::memcmp(head, "fLaC", 4) != 0 || (head[4] & 0x7F) != 0)
        return std::nullopt;
    // Only the low four bits of byte 21 belong to the count. Bytes F0 00 07 53 00 give 0x75300 =
    // 480000 samples. FLAC uses 0 for an unknown total, and that comes back as 0.
    return (static_cast<std::uint64_t>(head[21] & 0x0F) << 32) |
           (static_cast<std::uint64_t>(head[22]) << 24) |
           (static_cast<std::uint64_t>(head[23]) << 16) |
           (static_cast<std::uint64_t>(head[24]) << 8) | static_cast<std::uint64_t>(head[25]);
}

// Finds folders of the account that are neither among the saved meetings nor busy. `busy` has to
// name the recordings still being worked on, or they would be listed as unsaved.
std::vector<Leftover> list_unsaved_recordings(const fs::path& data_dir, const std::string& scope,
                                              const std::vector<std::string>& saved,
                                              const std::vector<std::string>& busy) {
    std::vector<Leftover> out;
    if (!valid_scope(scope)) return out;
    auto base = util::open_private_dir(data_dir, util::DirCreate::None);
    if (!base) return out;
    auto account = open_beneath(base->get(), {kRecordingsFolder, scope}, false);
    if (!account) return out;
    auto entries = folder_entries(account->get());
    if (!entries) return out;
    const std::set<std::string> known(saved.begin(), saved.end());
    const std::set<std::string> skipped(busy.begin(), busy.end());
    for (const auto& name : *entries) {
        // Hidden names (staging, deleting) and the leftovers' folder are no
        // meeting's: a meeting id has no dot.
        if (!valid_scope(name) || known.count(name) || skipped.count(name)) continue;
        auto one = open_beneath(account->get(), {name}, false);  // links stay
        if (!one) continue;
        Leftover leftover;
        leftover.id = name;
        struct stat st {};
        if (::fstat(one->get(), &st) == 0)
            leftover.ended_at_ms = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000 +
                                   st.st_mtim.tv_nsec / 1'000'000;
        // 480000 samples give 30000 ms. Without a readable header the duration keeps its default
        // and the recording is still listed.
        if (auto samples = flac_total_samples(one->get()))
            leftover.duration_ms = *samples * 1000 / 16000;
        if (auto frames = open_beneath(one->get(), {"frames"}, false))
            if (auto names = folder_entries(frames->get())) leftover.frames = names->size();
        note_journal(one->get(), leftover);
        out.push_back(std::move(leftover));
    }
    // Newest first as in list_leftovers, but ties are settled by comparing the ids as text, since
    // these need not be numbers.
    std::sort(out.begin(), out.end(), [](const Leftover& a, const Leftover& b) {
        if (a.ended_at_ms != b.ended_at_ms) return a.ended_at_ms > b.ended_at_ms;
        return a.id < b.id;
    });
    return out;
}

}  // namespace quillmorne::meeting::capture
