// A simulated meeting: both tracks through the devices, the pump, the
// recording and the FLAC conversion.

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>

#include "detectors.h"
#include "meeting/capture/capture_session.h"
#include "meeting/capture/flac.h"
#include "rig.h"
#include "support/temp_dir.h"

namespace quillmorne::meeting::capture {
namespace {

namespace fs = std::filesystem;
using testing::pattern;
using testing::Rig;
using testing::signal;

// Gathers what the session sends. The sink can be called from the session's threads while the test
// reads, so both methods take the mutex, and of() returns copies in arrival order that stay valid
// after the lock is released.
struct Events {
    std::mutex mutex;
    std::vector<std::pair<std::string, util::Json>> list;
    void add(const std::string& e, const util::Json& p) {
        std::lock_guard lock(mutex);
        list.emplace_back(e, p);
    }
    std::vector<util::Json> of(const std::string& name) {
        std::lock_guard lock(mutex);
        std::vector<util::Json> out;
        for (auto& [e, p] : list)
            if (e == name) out.push_back(p);
        return out;
    }
};

TEST(SimulatedMeeting, BothTracksBecomeSegmentsLevelsRecordingAndFlac) {
    Rig rig;
    // The microphone speaks in the first second of every four, the far end
    // (system audio, 44.1 kHz) in the third.
    rig.audio->set_input_signal(testing::kMic,
                                signal(48000, {2}, pattern(48000, 2, {{1.0, true}, {3.0, false}})));
    rig.audio->set_system_audio(
        signal(44100, {2}, pattern(44100, 2, {{2.0, false}, {1.0, true}, {1.0, false}})));
    quillmorne::testing::TempDir dir;
    auto slot = std::make_shared<RecordingSlot>();
    ASSERT_TRUE(slot->open(dir.path()).ok());
    Events events;
    {
        // The callback holds a reference to events, so events is declared before the session and
        // outlives it. The inner scope ends the session before the test reads what was collected.
        CaptureSession session(CaptureOptions{
            rig.devices, [&](const std::string& e, const util::Json& p) { events.add(e, p); }, slot,
            testing::level_detectors(), true, rig.thread_starts()});
        rig.drive(std::chrono::milliseconds(9000), [] { return false; });
        session.stop();
    }
    const auto segments = events.of("meeting://segment");
    std::vector<std::uint64_t> me, them;
    for (const auto& s : segments) {
        (s["track"] == 0 ? me : them).push_back(s["startMs"].get<std::uint64_t>());
        const auto pcm = s["pcm"].get<std::string>();
        // Padded base64 comes in groups of four characters, so any other length would mean a cut
        // payload.
        EXPECT_EQ(pcm.size() % 4, 0u);
    }
    ASSERT_GE(me.size(), 2u);
    ASSERT_GE(them.size(), 2u);
    // Speech onsets at 0 / 4 / 8 s (microphone) and 2 / 6 s (system), with
    // the pre-roll and the start-up of the devices.
    auto near = [](std::uint64_t got, std::uint64_t want) {
        // Adding 600 on the left instead of subtracting it from want keeps the unsigned arithmetic
        // from wrapping. For want 4000, starts from 3400 to 4400 pass.
        return got + 600 >= want && got <= want + 400;
    };
    EXPECT_TRUE(near(me[1], 4000)) << me[1];
    EXPECT_TRUE(near(them[0], 2000)) << them[0];
    EXPECT_TRUE(near(them[1], 6000)) << them[1];

    const auto levels = events.of("meeting://levels");
    // Levels come once per 100 ms of the pump's clock, so 9 s give about 90 messages; 50 leaves a
    // wide margin.
    EXPECT_GE(levels.size(), 50u);
    bool heard_me = false, heard_them = false;
    for (const auto& l : levels) {
        // A single message has to show both a loud level and the speaking flag of the same track.
        // The results are gathered over the whole list because the two tracks speak at different
        // times.
        heard_me |= l["me"].get<double>() > 0.5 && l["me_speaking"].get<bool>();
        heard_them |= l["them"].get<double>() > 0.5 && l["them_speaking"].get<bool>();
    }
    EXPECT_TRUE(heard_me);
    EXPECT_TRUE(heard_them);
    const auto devices = events.of("meeting://device");
    ASSERT_GE(devices.size(), 2u);
    for (const auto& d : devices) EXPECT_EQ(d["state"], "ready");

    // The raw recording holds both tracks at their times; it converts.
    auto recording = slot->take();
    ASSERT_TRUE(recording);
    // The path is copied out before reset() gives up the object that holds it; the finish needs
    // the folder alone.
    const fs::path folder = recording->folder;
    recording.reset();
    const auto size = fs::file_size(folder / "audio.pcm");
    // One millisecond is 16 samples of 2 bytes, so 32 bytes; 6000 * 32 = 192,000 bytes is six
    // seconds of audio.
    EXPECT_GE(size, 6000u * 32);
    const fs::path dest = dir.path() / kRecordingsFolder / "scope" / "meeting-1";
    auto summary = finish_recording(folder, dest);
    ASSERT_TRUE(summary.ok()) << summary.error();
    EXPECT_EQ(summary->duration_ms, size / 32);
    // std::system gives 0 when the shell could run flac and flac exited with 0, so the tool has to
    // be installed where the test runs.
    EXPECT_EQ(std::system(("flac -s -t '" + (dest / "audio.flac").string() + "'").c_str()), 0);
}

TEST(SimulatedMeeting, ASessionWithoutADetectorUsesTheAppsOwn) {
    Rig rig;
    std::optional<CaptureSession> session;
    // The empty detectors argument is the case under test. The optional keeps the session alive
    // beyond the macro's statement, so stop() can still be called on it.
    ASSERT_NO_THROW(session.emplace(CaptureOptions{rig.devices,
                                                   [](const std::string&, const util::Json&) {},
                                                   nullptr,
                                                   {},
                                                   /*start_tracks=*/false,
                                                   {}}));
    session->stop();
}

}  // namespace
}  // namespace quillmorne::meeting::capture
