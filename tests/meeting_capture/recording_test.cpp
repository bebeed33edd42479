/*
 * Checks how a meeting recording is created, mixed, kept through faults, handed over and converted
 * to FLAC, on real files in temporary folders. A slot opens the recording folder, mix_segment adds
 * audio at a time offset, take() hands the recording out, and finish_recording turns its folder
 * into the meeting's folder; restore() puts it back after a failed finish. Faults are produced by
 * replaced write, create and read functions, by files placed in the way, or by a file size limit
 * in a child process. The sizes below follow from 16 samples, or 32 bytes, per millisecond.
 */
#include "meeting/capture/recording.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <iterator>

#include "meeting/capture/flac.h"
#include "support/temp_dir.h"
#include "util/os.h"

namespace quillmorne::meeting::capture {
namespace {

namespace fs = std::filesystem;
using quillmorne::testing::TempDir;

// The struct starts zeroed, so a path that cannot be examined gives 0, which matches none of the
// modes expected here.
unsigned mode_of(const fs::path& p) {
    struct stat st {};
    ::stat(p.c_str(), &st);
    return st.st_mode & 0777;
}

// A file that cannot be read gives an empty vector, so callers that need to tell a missing file
// from an empty one check that it exists.
std::vector<std::uint8_t> bytes_of(const fs::path& p) {
    return read_file(p).value_or(std::vector<std::uint8_t>{});
}

// Joins two little-endian bytes, low one first, and reads the result as signed: FE FF becomes
// 0xFFFE, which is -2. The vector has to hold at least 2 * i + 2 bytes, since the index is not
// checked.
std::int16_t sample_at(const std::vector<std::uint8_t>& b, std::size_t i) {
    return static_cast<std::int16_t>(static_cast<std::uint16_t>(b[2 * i] | (b[2 * i + 1] << 8)));
}

TEST(RecordingFiles, OpenMakesPrivateFoldersAndKeepsAnOpenRecording) {
    TempDir dir;
    RecordingSlot slot;
    ASSERT_TRUE(slot.open(dir.path() / "data").ok());
    const fs::path folder = dir.path() / "data" / kRecordingFolder;
    EXPECT_EQ(mode_of(folder), 0700u);
    EXPECT_EQ(mode_of(folder / "frames"), 0700u);
    EXPECT_EQ(mode_of(folder / "audio.pcm"), 0600u);
    // Sixteen samples are 1 ms, or 32 bytes. The size after the second open() shows that they
    // survived it.
    mix_segment(slot, Segment{std::vector<std::int16_t>(16, 7), 0});
    ASSERT_TRUE(slot.open(dir.path() / "data").ok());  // reused, not truncated
    EXPECT_EQ(bytes_of(folder / "audio.pcm").size(), 32u);
    slot.discard();
    EXPECT_FALSE(fs::exists(folder));
    EXPECT_FALSE(slot.is_open());
}

// Two instances of the app on one data folder: the second never takes the
// first one's live recording for a crash's leftover (the first would then
// finish the second one's audio as its meeting). Once the first is gone, its
// audio is set aside as any crash's.
TEST(RecordingFiles, ARecordingOpenInAnotherInstanceIsLeftAlone) {
    TempDir dir;
    const std::string scope(32, 'a');
    const fs::path folder = dir.path() / kRecordingFolder;
    const fs::path leftovers = dir.path() / kRecordingsFolder / scope / kLeftoversFolder;
    RecordingSlot first, second;
    ASSERT_TRUE(first.open(dir.path(), scope).ok());
    mix_segment(first, Segment{std::vector<std::int16_t>(160, 9), 0});
    const auto audio = bytes_of(folder / "audio.pcm");
    ASSERT_EQ(audio.size(), 320u);

    auto refused = second.open(dir.path(), scope);
    ASSERT_FALSE(refused.ok());
    // rfind with start 0 can match at the beginning alone, so this tests the prefix and leaves the
    // rest of the message free.
    EXPECT_EQ(refused.error().rfind("recording folder: ", 0), 0u) << refused.error();
    EXPECT_FALSE(second.set_aside_earlier(dir.path(), scope));
    EXPECT_EQ(bytes_of(folder / "audio.pcm"), audio);
    EXPECT_FALSE(fs::exists(leftovers));
    // The refused instance must not have disturbed the first one's recording: another 10 ms at
    // offset 10 extends the file from 320 to 640 bytes.
    mix_segment(first, Segment{std::vector<std::int16_t>(160, 9), 10});
    EXPECT_EQ(bytes_of(folder / "audio.pcm").size(), 640u);

    auto gone = first.take();  // the first instance ends without finishing
    gone.reset();
    // With the first recording released, the same call now succeeds. It moves the old 640 bytes to
    // the first numbered leftovers folder and starts an empty audio.pcm.
    auto opened = second.open(dir.path(), scope);
    ASSERT_TRUE(opened.ok()) << opened.error();
    ASSERT_TRUE(opened->set_aside);
    EXPECT_EQ(bytes_of(leftovers / "1" / "audio.pcm").size(), 640u);
    EXPECT_EQ(bytes_of(folder / "audio.pcm").size(), 0u);
}

// A capture started again into a recording that is still open (stopped,
// not finished) counts from 0 again: its audio and frames go after what the
// recording holds instead of onto it.
TEST(RecordingFiles, ACaptureStartedAgainGoesAfterWhatTheRecordingHolds) {
    TempDir dir;
    RecordingSlot slot;
    ASSERT_TRUE(slot.open(dir.path()).ok());
    const fs::path pcm = dir.path() / kRecordingFolder / "audio.pcm";
    mix_segment(slot, Segment{std::vector<std::int16_t>(1600, 100), 500});  // 500-600 ms
    std::string first_frame;
    // Asking for the name is enough to make the recording count time 700 as used; no frame file is
    // written here, yet the next capture starts after it.
    slot.with_recording([&](Recording& r) { first_frame = recording_frame_name(r, 700); });
    EXPECT_EQ(first_frame, "0000000700.jpg");
    const auto before = bytes_of(pcm);
    ASSERT_EQ(before.size(), 600u * 32);

    auto again = slot.open(dir.path());
    ASSERT_TRUE(again.ok());
    EXPECT_TRUE(again->reused);
    mix_segment(slot, Segment{std::vector<std::int16_t>(16, 7), 0});
    std::string next_frame;
    slot.with_recording([&](Recording& r) { next_frame = recording_frame_name(r, 0); });
    // The audio ends at 600 ms but the last frame is at 700, so the new capture's time 0 becomes
    // 701. Starting at 700 would give two frames the same name.
    EXPECT_EQ(next_frame, "0000000701.jpg");
    const auto after = bytes_of(pcm);
    // The new millisecond of audio covers 701 to 702 ms, hence 702 * 32 bytes; its first sample
    // has index 701 * 16 = 11,216.
    ASSERT_EQ(after.size(), 702u * 32);
    EXPECT_TRUE(std::equal(before.begin(), before.end(), after.begin()));
    for (std::size_t i = 0; i < 16; ++i) EXPECT_EQ(sample_at(after, 701 * 16 + i), 7);

    // Audio alone: the next capture starts where the audio ends.
    RecordingSlot audio_only;
    TempDir other;
    ASSERT_TRUE(audio_only.open(other.path()).ok());
    mix_segment(audio_only, Segment{std::vector<std::int16_t>(24, 3), 0});  // 1.5 ms
    ASSERT_TRUE(audio_only.open(other.path()).ok());
    mix_segment(audio_only, Segment{std::vector<std::int16_t>(16, 5), 0});
    const auto joined = bytes_of(other.path() / kRecordingFolder / "audio.pcm");
    // The 24 samples end at 1.5 ms, and the next start is rounded up to the whole millisecond 2,
    // which is sample 32. Samples 24 to 31 stay zero, and 1 ms of new audio brings the file to 3
    // ms.
    ASSERT_EQ(joined.size(), 3u * 32);
    EXPECT_EQ(sample_at(joined, 23), 3);
    EXPECT_EQ(sample_at(joined, 24), 0);
    EXPECT_EQ(sample_at(joined, 32), 5);
}

TEST(RecordingFiles, SegmentsMixWithClampingAtTheirStart) {
    TempDir dir;
    RecordingSlot slot;
    ASSERT_TRUE(slot.open(dir.path()).ok());
    const fs::path pcm = dir.path() / kRecordingFolder / "audio.pcm";
    // First segment at 1,000 ms into the empty file: zeros before it.
    mix_segment(slot, Segment{{10000, 20000, -20000, 5}, 1000});
    auto b = bytes_of(pcm);
    // 1000 ms of zeros take 32,000 bytes, followed by the four samples in 8 bytes.
    ASSERT_EQ(b.size(), 32'000u + 8);
    for (std::size_t i = 0; i < 32'000; ++i) ASSERT_EQ(b[i], 0) << i;
    // The other track at the same start.
    mix_segment(slot, Segment{{-4000, 20000, -20000, -5}, 1000});
    b = bytes_of(pcm);
    // The sums are 10000 - 4000 = 6000, 40000 and -40000 held at the 16-bit limits, and 5 - 5 = 0.
    // Without the clamp the loud samples would wrap to the opposite sign.
    const std::vector<std::int16_t> expected = {6000, 32767, -32768, 0};
    for (std::size_t i = 0; i < expected.size(); ++i)
        EXPECT_EQ(sample_at(b, 16'000 + i), expected[i]);
    // Without a recording nothing is written and nothing fails.
    RecordingSlot empty;
    mix_segment(empty, Segment{{1}, 0});
}

TEST(RecordingFiles, UnreadableRegionIsNotOverwritten) {
    TempDir dir;
    const fs::path p = dir.path() / "audio.pcm";
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // the file is opened again below.
    std::ofstream(p) << std::string(64, '\x01');
    const int fd = ::open(p.c_str(), O_WRONLY);  // write-only: reads fail
    ASSERT_GE(fd, 0);
    // Mixing has to read the old samples before it can add to them. If that read fails, writing
    // the new samples alone would erase what the other track left there, so the call returns false
    // and leaves the file as it was.
    EXPECT_FALSE(mix_into_file(fd, Segment{{100, 100}, 0}));
    ::close(fd);
    EXPECT_EQ(bytes_of(p), std::vector<std::uint8_t>(64, 1));
}

// Audio that cannot be written (a full disk, a quota, a write that stops
// short) stops the recording's audio: the file keeps exactly what it held,
// the fault is answered once, and the finish reports the audio kept.
TEST(RecordingFaults, AudioThatCannotBeWrittenIsReportedOnceAndNothingHalfIsKept) {
    struct Case {
        const char* name;
        std::vector<long>
            steps;  // per write call after the first segment: -errno, or bytes (0: none)
        const char* reason;
    };
    const std::vector<Case> cases = {
        {"disk full", {-ENOSPC}, "disk_full"},
        {"quota", {-EDQUOT}, "disk_full"},
        {"short write, then nothing", {100, 0}, "disk_full"},
        {"short write, then an I/O error", {100, -EIO}, "write_failed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        RecordingSlot slot;
        auto calls = std::make_shared<std::size_t>(0);
        auto failing = std::make_shared<bool>(false);
        slot.set_io(
            {[&c, calls, failing](int fd, const std::uint8_t* b, std::size_t size,
                                  std::uint64_t offset) -> long {
                 // Writes go to the file until the test turns failing on, and again once the
                 // listed steps are used up. The counter and the switch are shared pointers, so
                 // copies of the function see the same state as the test.
                 if (!*failing || *calls >= c.steps.size())
                     return static_cast<long>(::pwrite(fd, b, size, static_cast<off_t>(offset)));
                 const long step = c.steps[(*calls)++];
                 if (step < 0) {
                     errno = static_cast<int>(-step);
                     return -1;
                 }
                 // A positive step writes that many bytes for real and reports the short count, so
                 // the file is partly changed when the next step fails. A step of 0 writes nothing
                 // and reports 0.
                 return static_cast<long>(
                     ::pwrite(fd, b, std::min<std::size_t>(size, static_cast<std::size_t>(step)),
                              static_cast<off_t>(offset)));
             },
             {}});
        ASSERT_TRUE(slot.open(dir.path()).ok());
        const fs::path pcm = dir.path() / kRecordingFolder / "audio.pcm";
        EXPECT_FALSE(mix_segment(slot, Segment{std::vector<std::int16_t>(16'000, 100), 0}));
        const auto kept = bytes_of(pcm);
        ASSERT_EQ(kept.size(), 32'000u);
        // Half over the end of the first segment, half beyond it.
        *failing = true;
        // The segment covers 950 to 1050 ms, bytes 30,400 to 33,600, in a file of 32,000. In the
        // short-write cases 100 bytes of the overlap have already changed when the fault comes, so
        // the comparison with kept shows that the old samples are put back.
        auto fault = mix_segment(slot, Segment{std::vector<std::int16_t>(1'600, 50), 950});
        ASSERT_TRUE(fault.has_value());
        EXPECT_EQ(fault->reason, c.reason);
        EXPECT_EQ(fault->kept_ms, 1000u);
        EXPECT_NE(fault->detail.find("audio.pcm write: "), std::string::npos) << fault->detail;
        EXPECT_EQ(bytes_of(pcm), kept);
        EXPECT_EQ(
            util::dump_compact(recording_event("failed", *fault)),
            std::string(R"({"state":"failed","reason":")") + c.reason + R"(","keptMs":1000})");
        // Nothing more goes in, and nothing more is said, even when the disk
        // would take it again: the file stays one piece.
        EXPECT_FALSE(mix_segment(slot, Segment{std::vector<std::int16_t>(160, 7), 2000}));
        EXPECT_EQ(bytes_of(pcm), kept);
        auto recording = slot.take();
        auto summary =
            finish_recording(recording->folder, dir.path() / kRecordingsFolder / "scope" / "m");
        ASSERT_TRUE(summary.ok()) << summary.error();
        EXPECT_EQ(summary->duration_ms, fault->kept_ms);
    }
}

// A new capture start into the recording gives its audio another try,
// after what it kept.
TEST(RecordingFaults, ACaptureStartedAgainWritesAgain) {
    TempDir dir;
    RecordingSlot slot;
    auto full = std::make_shared<bool>(false);
    slot.set_io(
        {[full](int fd, const std::uint8_t* b, std::size_t size, std::uint64_t offset) -> long {
             if (*full) {
                 errno = ENOSPC;
                 return -1;
             }
             return static_cast<long>(::pwrite(fd, b, size, static_cast<off_t>(offset)));
         },
         {}});
    ASSERT_TRUE(slot.open(dir.path()).ok());
    mix_segment(slot, Segment{std::vector<std::int16_t>(160, 1), 0});
    *full = true;
    // This segment would have covered 20 to 30 ms. Since it was not written, its time does not
    // count for the next start.
    ASSERT_TRUE(mix_segment(slot, Segment{std::vector<std::int16_t>(160, 1), 20}));
    *full = false;
    ASSERT_TRUE(slot.open(dir.path())->reused);
    EXPECT_FALSE(mix_segment(slot, Segment{std::vector<std::int16_t>(16, 9), 0}));
    const auto b = bytes_of(dir.path() / kRecordingFolder / "audio.pcm");
    // The recording kept 10 ms, so the new capture's time 0 falls on sample 160, and 1 ms more
    // makes 11 * 32 = 352 bytes.
    ASSERT_EQ(b.size(), 11u * 32);
    EXPECT_EQ(sample_at(b, 160), 9);
}

TEST(RecordingFaults, ARecordingThatCannotBeCreatedSaysWhy) {
    TempDir dir;
    RecordingSlot slot;
    // The empty first member leaves writing as it is; the second replaces the call that creates
    // the file and fails the way a system call does, with -1 and errno.
    slot.set_io({{}, [](int, const char*, int, mode_t) {
                     errno = ENOSPC;  // no free inode
                     return -1;
                 }});
    int error = 0;
    auto opened = slot.open(dir.path(), std::nullopt, &error);
    ASSERT_FALSE(opened.ok());
    EXPECT_EQ(opened.error(), "recording file: No space left on device");
    // The error number comes back beside the text, so a caller can get the reason from
    // fault_reason() without parsing the message.
    EXPECT_EQ(error, ENOSPC);
    EXPECT_EQ(fault_reason(error), "disk_full");
    EXPECT_EQ(fault_reason(EACCES), "write_failed");
    EXPECT_FALSE(slot.is_open());
}

TEST(RecordingFiles, FrameStoreKeepsTheNewest720) {
    TempDir dir;
    FrameStore store;
    store.folder = dir.path();
    // Times 0 to 3,600,000 ms in steps of 5 s make 721 stills, one over the limit, so the oldest
    // one has to leave both the list and the disk.
    for (std::uint64_t i = 0; i < 721; ++i) frame_file_path(store, {0xFF, 0xD8}, i * 5000);
    EXPECT_EQ(store.list.size(), 720u);
    EXPECT_FALSE(fs::exists(dir.path() / "0000000000.jpg"));
    EXPECT_TRUE(fs::exists(dir.path() / "0000005000.jpg"));
    EXPECT_EQ(mode_of(dir.path() / "0000005000.jpg"), 0600u);
    EXPECT_EQ(frame_file_name(12345), "0000012345.jpg");
    // Ten digits is a minimum width: longer times keep all their digits instead of being cut.
    EXPECT_EQ(frame_file_name(12345678901ULL), "12345678901.jpg");
    // A still that cannot be written is not recorded.
    FrameStore missing;
    missing.folder = dir.path() / "gone";
    frame_file_path(missing, {1}, 1);
    EXPECT_TRUE(missing.list.empty());
}

// The disk fills while a still is written: no half JPEG stays behind, so
// none is carried into a finished recording and shown as one of its frames.
TEST(RecordingFaults, AStillThatCannotBeWrittenWholeLeavesNoFile) {
    TempDir dir;
    fs::create_directories(dir.path() / "frames");
    FrameStore store;
    store.folder = dir.path() / "kept";
    fs::create_directories(store.folder);
    const std::vector<std::uint8_t> jpeg(64 * 1024, 0xAB);
    // The size limit applies to a whole process, and a lowered hard limit cannot be raised again
    // without privileges, so it is set in a child and the parent stays unrestricted.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Files of this process end at 4 KiB, as on a full disk.
        ::signal(SIGXFSZ, SIG_IGN);
        // With SIGXFSZ ignored, a write beyond the limit fails with an error instead of killing
        // the child. The 64 KiB still gets through its first 4 KiB at most.
        const rlimit limit{4096, 4096};
        ::setrlimit(RLIMIT_FSIZE, &limit);
        const bool written = write_private_file(dir.path() / "frames" / "0000000100.jpg", jpeg);
        frame_file_path(store, jpeg, 100);
        // _exit skips destructors, so the child does not remove the temporary folder that the
        // parent goes on to inspect. Status 1 means the write claimed success, 2 that the store
        // listed a still it had not saved, and 0 that both refused.
        util::MutexLock lock(store.mutex);
        ::_exit(written ? 1 : store.list.empty() ? 0 : 2);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_FALSE(fs::exists(dir.path() / "frames" / "0000000100.jpg"));
    EXPECT_TRUE(list_recording_frames(dir.path()).empty());
    EXPECT_TRUE(fs::is_empty(store.folder));
}

TEST(RecordingFiles, FrameStoreStartsEmptyAndPrivate) {
    TempDir dir;
    fs::create_directories(dir.path() / kFramesFolder);
    std::ofstream(dir.path() / kFramesFolder / "0000000001.jpg") << "old";
    // The old still must be gone afterwards: the store's list starts empty, so a file left from
    // before would not count towards the limit.
    auto store = prepare_frame_store(dir.path());
    ASSERT_TRUE(store.ok()) << store.error();
    EXPECT_TRUE(fs::is_empty((*store)->folder));
    EXPECT_EQ(mode_of((*store)->folder), 0700u);
    std::ofstream(dir.path() / "blocked") << "a file";
    auto failed = prepare_frame_store(dir.path() / "blocked");
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error().rfind("frame folder: ", 0), 0u);
}

TEST(RecordingFiles, ListRecordingFramesSortsByTimeAndSkipsOthers) {
    TempDir dir;
    fs::create_directories(dir.path() / "frames");
    std::ofstream(dir.path() / "frames" / "0000000100.jpg") << "b";
    std::ofstream(dir.path() / "frames" / "notes.txt") << "x";
    std::ofstream(dir.path() / "frames" / "0000000050.jpg") << "a";
    // This number has 23 digits, more than 64 bits can hold. The file is skipped rather than
    // listed under a wrapped time.
    std::ofstream(dir.path() / "frames" / "99999999999999999999999.jpg") << "overflow";
    // Pipes and folders with frame names are no frames; reading a pipe
    // would wait for a writer forever.
    ASSERT_EQ(::mkfifo((dir.path() / "frames" / "0000000070.jpg").c_str(), 0600), 0);
    fs::create_directories(dir.path() / "frames" / "0000000080.jpg");
    ASSERT_EQ(::mkfifo((dir.path() / "audio.flac").c_str(), 0600), 0);
    auto frames = list_recording_frames(dir.path());
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[0].first, 50u);
    EXPECT_EQ(frames[1].first, 100u);
    EXPECT_EQ(frames[0].second, std::vector<std::uint8_t>{'a'});
    EXPECT_TRUE(list_recording_frames(dir.path() / "none").empty());
    // The pipe named audio.flac gives no value at once; opening it like a normal file would block
    // the test.
    EXPECT_FALSE(read_recording_flac(dir.path()).has_value());
}

// ---- FLAC ----

int run(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()); }

// The dir member comes first because the two paths are computed from it. The destination is named
// but not created, so each test decides what stands there before the finish.
struct Scratch {
    TempDir dir;
    fs::path scratch = dir.path() / "meeting-recording";
    fs::path dest = dir.path() / "meeting-recordings" / "user-abc" / "m1";
    Scratch() { fs::create_directories(scratch / "frames"); }
    std::vector<std::uint8_t> write_pcm(std::size_t bytes) {
        std::vector<std::uint8_t> b(bytes);
        std::uint32_t x = 12345;
        for (std::size_t i = 0; i < bytes; ++i) {
            // A fixed seed gives the same bytes on each run. Odd positions, the high bytes, are
            // held to 0 to 15, so each sample lies between 0 and 4095.
            x = x * 1103515245u + 12345u;
            // A quiet waveform with noise: something the predictor has to work on.
            b[i] = static_cast<std::uint8_t>((i % 2) ? ((x >> 24) & 0x0F) : (x >> 16));
        }
        std::ofstream(scratch / "audio.pcm", std::ios::binary)
            .write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
        return b;
    }
};

// Expected results for a given file size: samples are bytes / 2 and milliseconds are bytes / 32,
// both rounded down. So 33 bytes are 16 samples and 1 ms, and 8194 bytes are 4097 samples, one
// more than a block of 4096, which leaves a last block of a single sample.
struct FlacCase {
    long pcm_bytes;  // -1: no audio.pcm
    std::uint64_t duration_ms;
    std::uint64_t total_samples;
};

TEST(FlacConversion, StreamHoldsOnlyStreamInfoAndDecodesExactly) {
    const std::vector<FlacCase> cases = {
        {-1, 0, 0},
        {0, 0, 0},
        {1, 0, 0},
        {33, 1, 16},
        {8193, 256, 4096},
        {8194, 256, 4097},
        {32000, 1000, 16000},
        {3'200'000, 100'000, 1'600'000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pcm_bytes);
        Scratch s;
        std::vector<std::uint8_t> pcm;
        if (c.pcm_bytes >= 0) pcm = s.write_pcm(static_cast<std::size_t>(c.pcm_bytes));
        std::ofstream(s.scratch / "frames" / "0000005000.jpg") << "j";
        auto summary = finish_recording(s.scratch, s.dest);
        ASSERT_TRUE(summary.ok()) << summary.error();
        EXPECT_EQ(summary->duration_ms, c.duration_ms);
        EXPECT_EQ(summary->frames, 1u);
        EXPECT_FALSE(fs::exists(s.scratch));
        EXPECT_EQ(mode_of(s.dest), 0700u);
        const fs::path flac = s.dest / "audio.flac";
        // Without a whole sample there is no FLAC file at all, yet the finish succeeds, counts the
        // frame and removes the scratch folder.
        if (c.total_samples == 0) {
            EXPECT_EQ(summary->bytes, 0u);
            EXPECT_FALSE(fs::exists(flac));
            continue;
        }
        auto bytes = bytes_of(flac);
        ASSERT_EQ(bytes.size(), summary->bytes);
        EXPECT_EQ(mode_of(flac), 0600u);
        // The 4-byte marker, a 4-byte block header and the 34 bytes of STREAMINFO make 42, so
        // anything beyond is audio.
        ASSERT_GT(bytes.size(), 42u);
        EXPECT_EQ(std::string(bytes.begin(), bytes.begin() + 4), "fLaC");
        EXPECT_EQ(bytes[4], 0x80);   // last metadata block, STREAMINFO
        EXPECT_EQ(bytes[8], 0x10);   // min block size 4096
        EXPECT_EQ(bytes[10], 0x10);  // max block size 4096
        // The sample total has 36 bits: the low half of byte 21 holds the top four, and bytes 22
        // to 25 hold the rest, highest first. The upper half of byte 21 belongs to another field
        // and is masked off.
        std::uint64_t total = (static_cast<std::uint64_t>(bytes[21] & 0x0F) << 32) |
                              (static_cast<std::uint64_t>(bytes[22]) << 24) |
                              (static_cast<std::uint64_t>(bytes[23]) << 16) |
                              (static_cast<std::uint64_t>(bytes[24]) << 8) | bytes[25];
        EXPECT_EQ(total, c.total_samples);
        // The reference tool checks the stream and its MD5, and decodes it back.
        EXPECT_EQ(run("flac -s -t '" + flac.string() + "'"), 0);
        const fs::path raw = s.dir.path() / "decoded.raw";
        ASSERT_EQ(run("flac -s -d -f --force-raw-format --endian=little --sign=signed -o '" +
                      raw.string() + "' '" + flac.string() + "'"),
                  0);
        // Drops an odd last byte before comparing: of 33 bytes the stream holds 16 samples, so 32
        // bytes come back.
        pcm.resize(c.total_samples * 2);
        EXPECT_EQ(bytes_of(raw), pcm);
        EXPECT_EQ(run("metaflac --list --block-type=VORBIS_COMMENT '" + flac.string() +
                      "' | grep -q METADATA"),
                  256);  // grep finds nothing: no comment block
    }
}

TEST(FlacConversion, ReadErrorOrEarlyEndFailsAndKeepsTheRecording) {
    struct Case {
        const char* name;
        std::function<long(int, std::uint8_t*, std::size_t)> read;
    };
    const std::vector<Case> cases = {
        {"read error mid-stream",
         [n = std::make_shared<int>(0)](int fd, std::uint8_t* b, std::size_t size) -> long {
             if (++*n == 3) {
                 errno = EIO;
                 return -1;
             }
             return static_cast<long>(::read(fd, b, size));
         }},
        {"file ends early",
         [n = std::make_shared<std::size_t>(0)](int fd, std::uint8_t* b, std::size_t size) -> long {
             // After 10,000 of the 40,000 bytes each further read answers 0, the sign for end of
             // file. The conversion must not take this for a normal end, or it would deliver a
             // quarter of the meeting as the whole.
             if (*n >= 10'000) return 0;
             const long r =
                 static_cast<long>(::read(fd, b, std::min<std::size_t>(size, 10'000 - *n)));
             if (r > 0) *n += static_cast<std::size_t>(r);
             return r;
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Scratch s;
        const auto pcm = s.write_pcm(40'000);
        std::ofstream(s.scratch / "frames" / "0000005000.jpg") << "j";
        auto summary = finish_recording(s.scratch, s.dest, c.read);
        ASSERT_FALSE(summary.ok());
        EXPECT_NE(summary.error().find("audio.pcm"), std::string::npos) << summary.error();
        EXPECT_EQ(bytes_of(s.scratch / "audio.pcm"), pcm);
        EXPECT_TRUE(fs::exists(s.scratch / "frames" / "0000005000.jpg"));
        EXPECT_FALSE(fs::exists(s.dest));
        // Nothing half-made beside the destination.
        EXPECT_TRUE(fs::is_empty(s.dest.parent_path()));
        // And the retry succeeds.
        auto retry = finish_recording(s.scratch, s.dest);
        ASSERT_TRUE(retry.ok()) << retry.error();
        EXPECT_EQ(run("flac -s -t '" + (s.dest / "audio.flac").string() + "'"), 0);
    }
}

TEST(FlacConversion, AFailedFinishPutsTheRecordingBackForARetry) {
    TempDir dir;
    auto slot = std::make_shared<RecordingSlot>();
    ASSERT_TRUE(slot->open(dir.path()).ok());
    mix_segment(*slot, Segment{std::vector<std::int16_t>(4000, 300), 0});
    auto recording = slot->take();
    const fs::path dest = dir.path() / kRecordingsFolder / "scope" / "m";
    fs::create_directories(dest.parent_path().parent_path());
    // A plain file where the scope folder belongs makes the finish fail after the recording has
    // been taken from the slot.
    std::ofstream(dest.parent_path()) << "in the way";
    ASSERT_FALSE(finish_recording(recording->folder, dest).ok());
    // take() emptied the slot, so the recording has to be put back before the next open(); the
    // 8000 bytes checked below show that open() then reuses it.
    EXPECT_TRUE(slot->restore(std::move(recording)));
    // A new capture start keeps the audio instead of truncating it.
    ASSERT_TRUE(slot->open(dir.path()).ok());
    EXPECT_EQ(fs::file_size(dir.path() / kRecordingFolder / "audio.pcm"), 8000u);
    fs::remove(dest.parent_path());
    auto again = slot->take();
    auto summary = finish_recording(again->folder, dest);
    ASSERT_TRUE(summary.ok()) << summary.error();
    // 4000 samples are 8000 bytes, and 8000 / 32 gives 250 ms.
    EXPECT_EQ(summary->duration_ms, 250u);
    EXPECT_FALSE(slot->restore(nullptr));
}

TEST(FlacConversion, FramesCountEveryEntryAndOldContentIsReplaced) {
    Scratch s;
    s.write_pcm(3200);
    for (const char* name : {"0000000001.jpg", "0000000002.jpg", "0000000003.jpg", "x.txt"})
        std::ofstream(s.scratch / "frames" / name) << "j";
    fs::create_directories(s.dest);
    std::ofstream(s.dest / "stale") << "old";
    auto summary = finish_recording(s.scratch, s.dest);
    ASSERT_TRUE(summary.ok());
    // The summary counts directory entries whatever their names, so x.txt is included, unlike in
    // list_recording_frames, which skips such files.
    EXPECT_EQ(summary->frames, 4u);
    EXPECT_FALSE(fs::exists(s.dest / "stale"));

    Scratch none;
    fs::remove_all(none.scratch / "frames");
    none.write_pcm(32);
    auto without = finish_recording(none.scratch, none.dest);
    ASSERT_TRUE(without.ok());
    EXPECT_EQ(without->frames, 0u);
}

// A capture start that sets the finishing recording aside and opens a new
// one under the scratch name while the finish runs: the finish still makes
// the meeting's folder from what it opened, and leaves the new recording.
TEST(FlacConversion, AFinishRacingANewerStartLeavesTheNewRecording) {
    Scratch s;
    s.write_pcm(32'000);
    const fs::path aside = s.dir.path() / "aside";
    bool started = false;
    // The swap happens inside the first read, when the finish has already opened the audio. A
    // finish that went by path from here on would read or delete the newer recording.
    auto read = [&](int fd, std::uint8_t* b, std::size_t size) -> long {
        if (!started) {
            started = true;
            fs::rename(s.scratch, aside);
            fs::create_directories(s.scratch / "frames");
            std::ofstream(s.scratch / "audio.pcm") << "newer";
        }
        return static_cast<long>(::read(fd, b, size));
    };
    auto summary = finish_recording(s.scratch, s.dest, read);
    ASSERT_TRUE(summary.ok()) << summary.error();
    // Makes sure the swap took place; otherwise the checks below would say nothing about the race.
    ASSERT_TRUE(started);
    EXPECT_EQ(summary->duration_ms, 1000u);
    EXPECT_EQ(run("flac -s -t '" + (s.dest / "audio.flac").string() + "'"), 0);
    std::ifstream newer(s.scratch / "audio.pcm");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(newer), {}), "newer");
    EXPECT_TRUE(fs::exists(s.scratch / "frames"));
}

// ".." and "." are no folder names on a recording's way: a destination that
// would climb out of the account's folder is refused, nothing is made
// outside, and the recording stays to be finished again.
TEST(FlacConversion, DotDotIsNoFolderNameOfARecordingPath) {
    // The length 3 keeps the zero byte and the b behind it; built from the literal alone the
    // string would end after the a.
    for (const std::string& bad : {std::string(".."), std::string("."), std::string("a/.."),
                                   std::string(), std::string("a\0b", 3)}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(plain_name(bad));
        EXPECT_FALSE(valid_scope(bad));
        Scratch s;
        s.write_pcm(3200);
        const fs::path base = s.scratch.parent_path();
        auto summary = finish_recording_beneath(base, {s.scratch.filename().string()},
                                                {"meeting-recordings", bad, "escaped"});
        EXPECT_FALSE(summary.ok());
        // With ".." in the middle the path would lead to escaped directly under the base; with "."
        // or "a/.." it would lead to escaped under meeting-recordings, without the account's
        // folder. Both places are checked for each name.
        EXPECT_FALSE(fs::exists(base / "escaped"));
        EXPECT_FALSE(fs::exists(base / "meeting-recordings" / "escaped"));
        EXPECT_TRUE(fs::exists(s.scratch / "audio.pcm"));
        auto base_fd = util::open_private_dir(base, util::DirCreate::None);
        ASSERT_TRUE(base_fd.ok());
        // The same names are refused when folders are created step by step from an open base
        // folder, even though the first one, the scratch folder, exists.
        EXPECT_FALSE(open_beneath(base_fd->get(), {"meeting-recording", bad, "made"}, true).ok());
        EXPECT_FALSE(fs::exists(base / "made"));
    }
    EXPECT_TRUE(plain_name("audio.flac"));
    EXPECT_TRUE(valid_scope(std::string(32, 'a')));
}

TEST(FlacConversion, UnwritableDestinationKeepsTheRecording) {
    Scratch s;
    s.write_pcm(3200);
    // A file where the account's folder should be.
    fs::create_directories(s.dest.parent_path().parent_path());
    std::ofstream(s.dest.parent_path()) << "in the way";
    auto summary = finish_recording(s.scratch, s.dest);
    ASSERT_FALSE(summary.ok());
    EXPECT_EQ(summary.error().rfind("recording folder: ", 0), 0u);
    EXPECT_TRUE(fs::exists(s.scratch / "audio.pcm"));
}

}  // namespace
}  // namespace quillmorne::meeting::capture
