// A meeting's capture through the command table on the simulated Mac: tones
// play into the simulated microphone and system audio, the capture turns
// them into levels and segments, the recording becomes FLAC in the signed-in
// account's folder and is read back. Plus the faults around the recording:
// audio left by a crash, interrupted finishes, bad ids and linked folders.

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <future>
#include <map>

#include "auth/auth_state.h"
#include "fixture.h"
#include "logging/log.h"
#include "meeting/capture/recording.h"
#include "meeting/meeting_capture.h"
#include "meeting/store/meeting_store.h"
#include "meeting_capture/detectors.h"
#include "meeting_capture/rig.h"
#include "standin/profile.h"
#include "standin/standin.h"
#include "support/temp_home.h"
#include "util/base64.h"
#include "util/sha256.h"

namespace quillmorne::meeting::test {
namespace {

namespace fs = std::filesystem;
using capture::testing::kMic;
using capture::testing::pattern;
using capture::testing::signal;

std::vector<std::uint8_t> file_bytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), {});
}

void write_file(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

class CaptureCommands : public MeetingFixture {
  protected:
    CaptureCommands() { detectors_ = capture::testing::level_detectors(); }

    void SetUp() override {
        MeetingFixture::SetUp();
        server_.start();
        sim_.clock->set_unix_ms(std::chrono::duration_cast<std::chrono::milliseconds>(
                                    std::chrono::system_clock::now().time_since_epoch())
                                    .count());
        profile_ = standin::profile_for(server_);
        auth::AuthDeps deps;
        deps.clock = sim_.clock;
        deps.keychain = sim_.keychain;
        deps.clients = std::make_shared<net::ClientFactory>(standin::client_options_for(server_));
        deps.profile = [this] { return profile_; };
        deps.process = sim_.services.process;
        auth_ = std::make_shared<auth::AuthState>(std::move(deps));
        app_->manage(auth_);
        // The microphone speaks in the first second of every three, the far
        // end (44.1 kHz system audio) in the second.
        services().audio->set_input_signal(
            kMic, signal(48000, {2}, pattern(48000, 2, {{1.0, true}, {2.0, false}})));
        services().audio->set_system_audio(
            signal(44100, {2}, pattern(44100, 2, {{1.0, false}, {1.0, true}, {1.0, false}})));
    }

    void TearDown() override {
        (void)call("meeting_capture_stop");
        MeetingFixture::TearDown();
    }

    // Signs the stand-in's account in as a finished sign-in would. The
    // account check is a real HTTPS request: a machine loaded with sanitized
    // builds can let one run out of time, so it gets three tries.
    void sign_in() {
        std::string error;
        for (int attempt = 0; attempt < 3; ++attempt) {
            auto t = server_.issue_tokens(standin::Server::default_account().subject);
            auth::BrowserTokens tokens{t.access_token, t.refresh_token, "Bearer", t.expires_in};
            auto status = auth_->commit_sign_in(profile_, tokens, auth_->begin_sign_in());
            if (status) return;
            error = status.error();
        }
        FAIL() << error;
    }
    std::string scope() const {
        return util::sha256_hex(standin::Server::default_account().subject).substr(0, 32);
    }
    fs::path data() const { return dir_.path(); }
    fs::path scratch() const { return data() / "meeting-recording"; }
    fs::path finished(const std::string& id) const {
        return data() / "meeting-recordings" / scope() / id;
    }

    // Moves the simulated clock in 10 ms steps until `done` or `limit`;
    // answers the simulated time it took.
    std::chrono::milliseconds run_for(
        std::chrono::milliseconds limit, const std::function<bool()>& done = [] { return false; }) {
        std::chrono::milliseconds t{0};
        for (; t < limit; t += std::chrono::milliseconds(10)) {
            serve();
            if (done()) return t;
            // Every capture thread is asleep on the clock before it moves: the
            // ones that just started and the pump a message woke too.
            EXPECT_TRUE(clock().settle());
            EXPECT_TRUE(clock().advance_and_settle(std::chrono::milliseconds(10)));
        }
        serve();
        return t;
    }
    std::size_t count(const std::string& event) { return events(event).size(); }
    std::vector<Json> segments(int track) {
        std::vector<Json> out;
        for (auto& e : events("meeting://segment"))
            if (e.payload["track"] == track) out.push_back(e.payload);
        return out;
    }
    bool logged(const std::string& text) {
        for (const auto& line : logs())
            if (line.find(text) != std::string::npos) return true;
        return false;
    }
    standin::Server server_{standin::make_test_authority()};
    environment::PublicEnvironment profile_;
    std::shared_ptr<auth::AuthState> auth_;
};

TEST_F(CaptureCommands, StartLevelsSegmentsPauseStopFinishAndReadBack) {
    sign_in();
    const auto started = call("meeting_capture_start", {{"screen", false}, {"record", true}});
    ASSERT_TRUE(started.ok) << started.value.dump();
    EXPECT_TRUE(started.value.is_null());
    EXPECT_TRUE(meeting_running(*capture_));
    // The first level figure comes within the pump's first turns.
    const auto first_level =
        run_for(std::chrono::seconds(2), [&] { return count("meeting://levels") > 0; });
    EXPECT_LE(first_level, std::chrono::milliseconds(250)) << first_level.count();
    ::testing::Test::RecordProperty("first_levels_sim_ms", static_cast<int>(first_level.count()));
    for (const auto& e : events("meeting://levels")) EXPECT_EQ(e.target, "meeting");

    run_for(std::chrono::milliseconds(6500));
    ASSERT_GE(segments(0).size(), 2u);
    ASSERT_GE(segments(1).size(), 2u);
    // A second start only resumes: no new threads.
    const int pumps = starts_of("meeting-capture");
    EXPECT_TRUE(call("meeting_capture_start", {{"screen", false}, {"record", true}}).ok);
    EXPECT_EQ(starts_of("meeting-capture"), pumps);

    // Paused: the open segments flush, then no new ones start.
    EXPECT_TRUE(call("meeting_capture_pause", {{"paused", true}}).value.is_null());
    run_for(std::chrono::milliseconds(600));
    const auto paused_at = count("meeting://segment");
    run_for(std::chrono::seconds(3));
    EXPECT_EQ(count("meeting://segment"), paused_at);

    EXPECT_TRUE(call("meeting_capture_stop").value.is_null());
    EXPECT_TRUE(meeting_running(*capture_));  // the recording stays open
    const auto pcm = fs::file_size(scratch() / "audio.pcm");
    ASSERT_GT(pcm, 0u);

    const auto done = call("meeting_recording_finish", {{"id", "m-1"}});
    ASSERT_TRUE(done.ok) << done.value.dump();
    EXPECT_EQ(done.value["durationMs"], pcm / 32);
    EXPECT_EQ(done.value["frames"], 0);
    EXPECT_EQ(done.value["bytes"], fs::file_size(finished("m-1") / "audio.flac"));
    EXPECT_EQ(
        std::system(("flac -s -t '" + (finished("m-1") / "audio.flac").string() + "'").c_str()), 0);
    EXPECT_FALSE(fs::exists(scratch()));
    EXPECT_FALSE(meeting_running(*capture_));

    const auto audio = call("meeting_recording_audio", {{"id", "m-1"}});
    ASSERT_TRUE(audio.ok);
    ASSERT_TRUE(audio.value.is_binary());
    EXPECT_EQ(audio.value.get_binary(), file_bytes(finished("m-1") / "audio.flac"));
    EXPECT_EQ(call("meeting_recording_frames", {{"id", "m-1"}}).value, Json::array());
    // Nothing more to finish.
    EXPECT_TRUE(call("meeting_recording_finish", {{"id", "m-1"}}).value.is_null());
    EXPECT_TRUE(fs::exists(finished("m-1") / "audio.flac"));
}

// The pump flushes its open segments while it ends; an observer of those
// events that asks the capture something (here: whether a meeting runs) is
// answered, not left waiting on a stop that waits for that very thread.
TEST_F(CaptureCommands, ACaptureThreadCallingBackWhileItEndsIsAnswered) {
    ASSERT_TRUE(call("meeting_capture_start", {{"screen", false}, {"record", false}}).ok);
    run_for(std::chrono::milliseconds(6500));  // the microphone speaks: a segment is open
    std::atomic<bool> stopping{false};
    std::atomic<int> asked{0}, unanswered{0};
    std::mutex held_mutex;
    std::vector<std::future<bool>> held;  // kept here: a stuck question must not hold the pump
    app_->set_event_observer([&](const shell::EmittedEvent& e) {
        if (!stopping.load() || e.event != "meeting://segment") return;
        ++asked;
        auto answer = std::async(std::launch::async, [&] { return meeting_running(*capture_); });
        // Bounded: with the stop waiting under the capture's lock this never comes.
        if (answer.wait_for(std::chrono::seconds(8)) != std::future_status::ready) ++unanswered;
        std::lock_guard lock(held_mutex);
        held.push_back(std::move(answer));
    });
    stopping = true;
    EXPECT_TRUE(call("meeting_capture_stop").value.is_null());
    app_->set_event_observer(nullptr);
    EXPECT_GT(asked.load(), 0);
    EXPECT_EQ(unanswered.load(), 0);
    for (auto& answer : held) EXPECT_FALSE(answer.get());
}

// A start asked for while a stop still joins the old capture threads waits
// for them to end: two captures never write at once.
TEST_F(CaptureCommands, AStartDuringAStopWaitsForTheOldThreads) {
    ASSERT_TRUE(call("meeting_capture_start", {{"screen", false}, {"record", false}}).ok);
    run_for(std::chrono::milliseconds(6500));  // a segment is open: the stop flushes it
    std::atomic<bool> stopping{false}, observed{false};
    std::atomic<bool> started_while_ending{false};
    std::future<bool> start;
    app_->set_event_observer([&](const shell::EmittedEvent& e) {
        if (!stopping.load() || e.event != "meeting://segment" || observed.exchange(true)) return;
        // Runs on an old capture thread, which the stop is joining.
        start = std::async(std::launch::async, [&] {
            return call("meeting_capture_start", {{"screen", false}, {"record", false}}).ok;
        });
        if (start.wait_for(std::chrono::milliseconds(300)) == std::future_status::ready)
            started_while_ending = true;
    });
    stopping = true;
    EXPECT_TRUE(call("meeting_capture_stop").ok);
    app_->set_event_observer(nullptr);
    ASSERT_TRUE(observed.load());
    EXPECT_FALSE(started_while_ending.load());
    EXPECT_TRUE(start.get());
    EXPECT_TRUE(call("meeting_capture_stop").ok);
}

// The screen worker sends a frame just as the capture stops; an observer of
// that event that asks the capture for its frames is answered, not left
// waiting on a stop that joins that very worker under the screen's lock.
TEST_F(CaptureCommands, AScreenFrameObserverAskingWhileTheCaptureStopsIsAnswered) {
    services().privacy->set_screen_capture(true, false);
    shell::WindowOptions window;
    window.label = "meeting";
    ASSERT_TRUE(app_->create_window(window).ok());
    ASSERT_TRUE(call("meeting_capture_start", {{"screen", true}, {"record", false}}).ok);
    ASSERT_TRUE(clock().wait_for_sleepers(5));
    std::atomic<bool> armed{false}, observed{false}, stopped{false};
    std::atomic<int> unanswered{0};
    std::future<void> stop;
    std::future<Json> answer;  // kept here: a stuck question must not hold the worker
    app_->set_event_observer([&](const shell::EmittedEvent& e) {
        if (!armed.load() || e.event != "meeting://frame" || observed.exchange(true)) return;
        // On the screen worker, which the stop joins.
        stop = std::async(std::launch::async, [&] {
            meeting_capture_stop(*app_, *capture_);
            stopped = true;
            app_->main_queue().post([] {});
        });
        // Meanwhile the stop takes its locks and waits for this thread.
        (void)stop.wait_for(std::chrono::milliseconds(300));
        answer = std::async(std::launch::async,
                            [&] { return meeting_screen_frames(*capture_, 0, 60'000, 5); });
        // Bounded: with the stop joining under the screen's lock this never comes.
        if (answer.wait_for(std::chrono::seconds(8)) != std::future_status::ready) ++unanswered;
    });
    armed = true;
    sim_.screen_capture->set_scene(250, 250, 250);  // a visible change: the next frame is sent
    clock().advance(std::chrono::milliseconds(5'100));
    app_->main_queue().serve_until([&] { return stopped.load(); });
    app_->set_event_observer(nullptr);
    ASSERT_TRUE(observed.load());
    EXPECT_EQ(unanswered.load(), 0);
    stop.get();
    EXPECT_TRUE(answer.get().is_array());
    EXPECT_FALSE(fs::exists(data() / "meeting-frames"));
}

// A screen start asked for while a stop still joins the old screen worker
// waits for it: the old worker's removal of "meeting-frames" never takes
// the folder the new context has just prepared.
TEST_F(CaptureCommands, AScreenStartDuringAStopKeepsItsFramesFolder) {
    services().privacy->set_screen_capture(true, false);
    shell::WindowOptions window;
    window.label = "meeting";
    ASSERT_TRUE(app_->create_window(window).ok());
    ASSERT_TRUE(call("meeting_capture_start", {{"screen", true}, {"record", false}}).ok);
    ASSERT_TRUE(clock().wait_for_sleepers(5));
    std::atomic<bool> armed{false}, observed{false}, started_while_ending{false};
    std::atomic<int> done{0};
    std::future<void> stop;
    std::future<bool> start;
    app_->set_event_observer([&](const shell::EmittedEvent& e) {
        if (!armed.load() || e.event != "meeting://frame" || observed.exchange(true)) return;
        // On the old screen worker, which the stop joins.
        stop = std::async(std::launch::async, [&] {
            meeting_capture_stop(*app_, *capture_);
            ++done;
            app_->main_queue().post([] {});
        });
        (void)stop.wait_for(std::chrono::milliseconds(300));
        start = std::async(std::launch::async, [&] {
            const bool ok = start_meeting_capture(*app_, *capture_, true, false).ok();
            ++done;
            app_->main_queue().post([] {});
            return ok;
        });
        if (start.wait_for(std::chrono::milliseconds(300)) == std::future_status::ready)
            started_while_ending = true;
    });
    armed = true;
    sim_.screen_capture->set_scene(250, 250, 250);  // a visible change: the next frame is sent
    clock().advance(std::chrono::milliseconds(5'100));
    app_->main_queue().serve_until([&] { return done.load() == 2; });
    app_->set_event_observer(nullptr);
    ASSERT_TRUE(observed.load());
    EXPECT_FALSE(started_while_ending.load());
    stop.get();
    EXPECT_TRUE(start.get());
    EXPECT_TRUE(fs::is_directory(data() / "meeting-frames"));
    const auto now = call("meeting_screen_now");
    ASSERT_TRUE(now.value.is_object()) << now.value.dump();
    EXPECT_FALSE(call("meeting_screen_frames", {{"fromMs", 0}, {"toMs", 600'000}, {"count", 5}})
                     .value.empty());
}

// Stopped and started again before the page finished: the one recording
// goes on after what the first capture left in it, which stays as it was.
TEST_F(CaptureCommands, ACaptureStartedAgainKeepsTheEarlierAudioAsItWas) {
    ASSERT_TRUE(call("meeting_capture_start", {{"screen", false}, {"record", true}}).ok);
    run_for(std::chrono::milliseconds(3500));
    ASSERT_TRUE(call("meeting_capture_stop").ok);
    const auto first = file_bytes(scratch() / "audio.pcm");
    ASSERT_FALSE(first.empty());
    ASSERT_TRUE(call("meeting_capture_start", {{"screen", false}, {"record", true}}).ok);
    const auto segments_before = count("meeting://segment");
    run_for(std::chrono::milliseconds(3500));
    ASSERT_TRUE(call("meeting_capture_stop").ok);
    EXPECT_GT(count("meeting://segment"), segments_before);
    const auto both = file_bytes(scratch() / "audio.pcm");
    ASSERT_GT(both.size(), first.size());
    EXPECT_TRUE(std::equal(first.begin(), first.end(), both.begin()));
}

TEST_F(CaptureCommands, ScreenContextKeepsFramesRecordsThemAndAnswersQuestions) {
    sign_in();
    services().privacy->set_screen_capture(true, false);  // screen recording allowed
    shell::WindowOptions window;
    window.label = "meeting";
    ASSERT_TRUE(app_->create_window(window).ok());
    ASSERT_TRUE(call("meeting_capture_start", {{"screen", true}, {"record", true}}).ok);
    EXPECT_TRUE(fs::is_directory(data() / "meeting-frames"));
    // The frame task's thread is not one of the meeting's thread starts: it
    // sleeps on the clock (with the two tracks, the pump and the devices'
    // thread) before time moves.
    ASSERT_TRUE(clock().wait_for_sleepers(5));
    run_for(std::chrono::milliseconds(10'200));
    const auto kept =
        call("meeting_screen_frames", {{"fromMs", 0}, {"toMs", 60'000}, {"count", 5}});
    ASSERT_TRUE(kept.ok);
    ASSERT_GE(kept.value.size(), 2u) << kept.value.dump();
    EXPECT_EQ(kept.value[0]["atMs"], 0);
    EXPECT_FALSE(
        util::base64_decode(kept.value[0]["jpeg"].get<std::string>()).value_or("").empty());
    EXPECT_EQ(call("meeting_screen_frames", {{"fromMs", 0}, {"toMs", 60'000}, {"count", 0}}).value,
              Json::array());
    // A question's frame joins the kept ones, also while paused.
    EXPECT_TRUE(call("meeting_capture_pause", {{"paused", true}}).ok);
    const auto now = call("meeting_screen_now");
    ASSERT_TRUE(now.value.is_object()) << now.value.dump();
    EXPECT_GE(now.value["atMs"].get<std::uint64_t>(), 10'000u);

    EXPECT_TRUE(call("meeting_capture_stop").ok);
    EXPECT_FALSE(fs::exists(data() / "meeting-frames"));
    EXPECT_EQ(call("meeting_screen_frames", {{"fromMs", 0}, {"toMs", 60'000}, {"count", 5}}).value,
              Json::array());
    EXPECT_TRUE(call("meeting_screen_now").value.is_null());

    const auto done = call("meeting_recording_finish", {{"id", "with-frames"}});
    ASSERT_TRUE(done.ok) << done.value.dump();
    EXPECT_GE(done.value["frames"].get<int>(), 1);
    const auto frames = call("meeting_recording_frames", {{"id", "with-frames"}});
    ASSERT_TRUE(frames.ok);
    EXPECT_EQ(frames.value.size(), done.value["frames"].get<std::size_t>());
    EXPECT_EQ(frames.value[0]["atMs"], 0);
}

TEST_F(CaptureCommands, ScreenPermissionMissingIsSaidOncePerStart) {
    sim_.screen_capture->set_access(false);
    ASSERT_TRUE(call("meeting_capture_start", {{"screen", true}, {"record", false}}).ok);
    const auto denied = events("meeting://screen");
    ASSERT_EQ(denied.size(), 1u);
    EXPECT_EQ(denied[0].payload, Json("denied"));
    EXPECT_EQ(denied[0].target, "meeting");
    EXPECT_TRUE(logged("[meeting] screen context needs the screen recording permission"));
    EXPECT_FALSE(fs::exists(data() / "meeting-frames"));
}

// What a start tells the page (no room for a recording, no screen
// permission) reaches it once the start holds no lock: an observer that asks
// the capture something is answered at once, and the events keep their
// order.
TEST_F(CaptureCommands, AStartTellsThePageWithNoLockHeld) {
    sim_.screen_capture->set_access(false);
    recording_slot(*capture_)->set_io({{}, [](int, const char*, int, mode_t) {
                                           errno = ENOSPC;
                                           return -1;
                                       }});
    std::vector<std::string> told;
    int unanswered = 0;
    std::vector<std::future<bool>> held;  // a stuck question must not hold the start
    app_->set_event_observer([&](const shell::EmittedEvent& e) {
        if (e.event != "meeting://recording" && e.event != "meeting://screen") return;
        told.push_back(e.event);
        auto answer = std::async(std::launch::async, [&] {
            meeting_capture_pause(*capture_, false);
            return meeting_running(*capture_);
        });
        // Bounded: with the start still holding the capture's locks this never comes.
        if (answer.wait_for(std::chrono::seconds(60)) != std::future_status::ready) ++unanswered;
        held.push_back(std::move(answer));
    });
    ASSERT_TRUE(call("meeting_capture_start", {{"screen", true}, {"record", true}}).ok);
    app_->set_event_observer(nullptr);
    EXPECT_EQ(told, (std::vector<std::string>{"meeting://recording", "meeting://screen"}));
    EXPECT_EQ(unanswered, 0);
    for (auto& answer : held) (void)answer.get();
}

// Screen recording is not allowed on a fresh Mac; allowed by the person when
// the page asks for it, the next start's screen context takes frames.
TEST_F(CaptureCommands, ScreenRecordingGrantedWhenAskedLetsTheScreenContextTakeFrames) {
    shell::WindowOptions window;
    window.label = "meeting";
    ASSERT_TRUE(app_->create_window(window).ok());
    ASSERT_TRUE(sim_.world->handle("privacy.set_screen_capture",
                                   {{"granted", false}, {"grantOnRequest", true}}));
    ASSERT_TRUE(call("meeting_capture_start", {{"screen", true}, {"record", false}}).ok);
    ASSERT_EQ(events("meeting://screen").size(), 1u);
    EXPECT_FALSE(fs::exists(data() / "meeting-frames"));
    ASSERT_TRUE(call("meeting_capture_stop").ok);

    EXPECT_EQ(call("meeting_request_permission", {{"kind", "screen"}}).value, Json("granted"));
    ASSERT_TRUE(call("meeting_capture_start", {{"screen", true}, {"record", false}}).ok);
    EXPECT_EQ(events("meeting://screen").size(), 1u);  // not denied again
    EXPECT_TRUE(fs::is_directory(data() / "meeting-frames"));
    ASSERT_TRUE(clock().wait_for_sleepers(5));
    run_for(std::chrono::milliseconds(5'200));
    const auto kept =
        call("meeting_screen_frames", {{"fromMs", 0}, {"toMs", 60'000}, {"count", 5}});
    ASSERT_TRUE(kept.ok);
    EXPECT_FALSE(kept.value.empty()) << kept.value.dump();
    EXPECT_FALSE(events("meeting://frame").empty());
}

TEST_F(CaptureCommands, OldSystemsAndThreadsThatCannotStartAnswerCaptureKeepingTheRecording) {
    services().machine->set_os_version({14, 1, 0});
    auto r = call("meeting_capture_start", {{"screen", false}, {"record", true}});
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.value, Json("quillmorne_error:meeting:capture"));
    EXPECT_TRUE(logged("[meeting] capture failed: meeting capture needs macOS 14.2"));
    EXPECT_TRUE(fs::exists(scratch() / "audio.pcm"));

    services().machine->set_os_version({14, 5, 0});
    fail_start("meeting-capture-1", true);
    r = call("meeting_capture_start", {{"screen", false}, {"record", true}});
    EXPECT_EQ(r.value, Json("quillmorne_error:meeting:capture"));
    EXPECT_EQ(starts_of("meeting-capture"), 0);
    fail_start("meeting-capture-1", false);
    EXPECT_TRUE(call("meeting_capture_start", {{"screen", false}, {"record", true}}).ok);
    EXPECT_EQ(starts_of("meeting-capture"), 1);
}

// A run killed in the middle of a meeting left its audio behind: the next
// start keeps it, whole, under a name of its own and records afresh.
// A meeting window that goes away (closed, reopened, rebuilt) before its
// meeting was finished leaves the recording open, but its page is gone: what
// comes next (a meeting with or without a recording, or the Meetings page's
// list) sets that audio aside among the account's leftovers, whole, instead
// of recording another meeting into it.
TEST_F(CaptureCommands, ARecordingLeftOpenByAClosedWindowGoesToTheLeftovers) {
    sign_in();
    const fs::path leftovers = data() / "meeting-recordings" / scope() / "leftovers.d";
    const std::vector<std::pair<std::string, Json>> next_steps = {
        {"meeting_capture_start", {{"screen", false}, {"record", true}}},
        {"meeting_capture_start", {{"screen", false}, {"record", false}}},
        {"meeting_leftovers_list", Json::object()},
    };
    for (const auto& [command, args] : next_steps) {
        SCOPED_TRACE(command + " " + args.dump());
        ASSERT_TRUE(call("meeting_capture_start", {{"screen", false}, {"record", true}}).ok);
        run_for(std::chrono::milliseconds(3500));
        ASSERT_TRUE(call("meeting_close_window").ok);
        EXPECT_TRUE(meeting_running(*capture_));  // still open after the close
        const auto first = file_bytes(scratch() / "audio.pcm");
        ASSERT_FALSE(first.empty());

        ASSERT_TRUE(call(command, args).ok);
        run_for(std::chrono::milliseconds(3500));
        (void)call("meeting_capture_stop");
        EXPECT_EQ(file_bytes(leftovers / "1" / "audio.pcm"), first);
        const auto listed = call("meeting_leftovers_list").value;
        ASSERT_EQ(listed.size(), 1u) << listed.dump();
        EXPECT_EQ(listed[0]["durationMs"], first.size() / 32);
        EXPECT_TRUE(
            logged("[meeting] a recording left by a closed meeting window was kept as leftover 1"));
        if (args.value("record", false)) {
            // The new meeting's recording holds its own audio only.
            const auto done = call("meeting_recording_finish", {{"id", "m-next"}});
            ASSERT_TRUE(done.ok) << done.value.dump();
            EXPECT_LT(done.value["durationMs"].get<std::uint64_t>(), 3500u);
        } else {
            EXPECT_FALSE(meeting_running(*capture_));
        }
        ASSERT_TRUE(call("meeting_leftover_discard", {{"leftover", "1"}}).ok);
        (void)call("meeting_recording_discard");
    }
}

TEST_F(CaptureCommands, AudioLeftByACrashIsSetAsideNeverTruncated) {
    const std::string old_audio(64'000, '\x11');
    write_file(scratch() / "audio.pcm", old_audio);
    write_file(scratch() / "frames" / "0000000000.jpg", "jpeg");
    ASSERT_TRUE(call("meeting_capture_start", {{"screen", false}, {"record", true}}).ok);
    const fs::path kept = data() / "meeting-recording-left-1";
    ASSERT_TRUE(fs::exists(kept / "audio.pcm"));
    EXPECT_EQ(file_bytes(kept / "audio.pcm").size(), old_audio.size());
    EXPECT_TRUE(fs::exists(kept / "frames" / "0000000000.jpg"));
    EXPECT_EQ(fs::file_size(scratch() / "audio.pcm"), 0u);
    EXPECT_TRUE(
        logged("[meeting] a recording left by an earlier run was kept as "
               "meeting-recording-left-1"));
    // An empty leftover is simply replaced.
    (void)call("meeting_capture_stop");
    (void)call("meeting_recording_discard");
    fs::create_directories(scratch() / "frames");
    write_file(scratch() / "audio.pcm", "");
    ASSERT_TRUE(call("meeting_capture_start", {{"screen", false}, {"record", true}}).ok);
    EXPECT_FALSE(fs::exists(data() / "meeting-recording-left-2"));
}

// The disk fills up in the middle of a recorded meeting: the capture goes
// on, the page is told once, the log says so, and the finish answers the
// audio that was really written.
TEST_F(CaptureCommands, AFullDiskStopsTheRecordingAndThePageIsTold) {
    quillmorne::testing::TempHome home;
    logging::init_facade_with("info");
    sign_in();
    auto full = std::make_shared<std::atomic<bool>>(false);
    recording_slot(*capture_)->set_io(
        {[full](int fd, const std::uint8_t* b, std::size_t size, std::uint64_t offset) -> long {
             if (full->load()) {
                 errno = ENOSPC;
                 return -1;
             }
             return static_cast<long>(::pwrite(fd, b, size, static_cast<off_t>(offset)));
         },
         {}});
    ASSERT_TRUE(call("meeting_capture_start", {{"screen", false}, {"record", true}}).ok);
    run_for(std::chrono::milliseconds(3500));
    const auto kept = fs::file_size(scratch() / "audio.pcm");
    ASSERT_GT(kept, 0u);
    EXPECT_TRUE(events("meeting://recording").empty());
    full->store(true);
    const auto segments_before = count("meeting://segment");
    run_for(std::chrono::milliseconds(6500));
    EXPECT_GT(count("meeting://segment"), segments_before + 1);  // the meeting goes on
    const auto told = events("meeting://recording");
    ASSERT_EQ(told.size(), 1u);
    EXPECT_EQ(told[0].target, "meeting");
    EXPECT_EQ(told[0].payload,
              Json({{"state", "failed"}, {"reason", "disk_full"}, {"keptMs", kept / 32}}));
    EXPECT_EQ(fs::file_size(scratch() / "audio.pcm"), kept);
    const std::string log = quillmorne::testing::read_file(logging::log_file_path());
    EXPECT_EQ(quillmorne::testing::count_of(log,
                                            "[meeting] recording failed: audio.pcm write: No "
                                            "space left on device; " +
                                                std::to_string(kept / 32) + " ms kept\n"),
              1u)
        << log;
    logging::init_facade_with("off");

    full->store(false);  // the finish itself has room
    ASSERT_TRUE(call("meeting_capture_stop").ok);
    const auto done = call("meeting_recording_finish", {{"id", "m-full"}});
    ASSERT_TRUE(done.ok) << done.value.dump();
    EXPECT_EQ(done.value["durationMs"], kept / 32);
}

TEST_F(CaptureCommands, NoRoomForARecordingAtTheStartIsToldToThePage) {
    recording_slot(*capture_)->set_io({{}, [](int, const char*, int, mode_t) {
                                           errno = ENOSPC;  // no free inode
                                           return -1;
                                       }});
    const auto started = call("meeting_capture_start", {{"screen", false}, {"record", true}});
    ASSERT_TRUE(started.ok) << started.value.dump();
    EXPECT_TRUE(started.value.is_null());
    EXPECT_TRUE(logged("[meeting] recording unavailable: recording file: No space left on device"));
    const auto told = events("meeting://recording");
    ASSERT_EQ(told.size(), 1u);
    EXPECT_EQ(told[0].target, "meeting");
    EXPECT_EQ(told[0].payload,
              Json({{"state", "unavailable"}, {"reason", "disk_full"}, {"keptMs", 0}}));
    // The capture itself runs: segments still reach the page.
    run_for(std::chrono::milliseconds(3500));
    EXPECT_GT(count("meeting://segment"), 0u);
    EXPECT_FALSE(fs::exists(scratch() / "audio.pcm"));
}

// Recordings an earlier run left unfinished belong to an account: the one
// signed in when they were made, else the one that first looks. The
// Meetings page lists them, recovers one as a meeting's recording, or
// throws one away.
TEST_F(CaptureCommands, LeftoversArePerAccountListedRecoveredAndDiscarded) {
    sign_in();
    const fs::path leftovers = data() / "meeting-recordings" / scope() / "leftovers.d";
    const std::string other(32, 'f');
    // An earlier run's scratch (no owner known), one set aside by an older
    // build beside the data folder, one of another account, and a link.
    write_file(scratch() / "audio.pcm", std::string(64'000, '\x11'));
    write_file(scratch() / "frames" / "0000000000.jpg", "jpeg");
    write_file(data() / "meeting-recording-left-1" / "audio.pcm", std::string(32'000, '\x22'));
    write_file(data() / "meeting-recording-left-2" / "audio.pcm", std::string(3'200, '\x33'));
    write_file(data() / "meeting-recording-left-2" / "owner", other);
    const fs::path outside = data() / "outside";
    write_file(outside / "audio.pcm", "not a leftover");
    fs::create_directory_symlink(outside, data() / "meeting-recording-left-3");

    const auto listed = call("meeting_leftovers_list");
    ASSERT_TRUE(listed.ok) << listed.value.dump();
    ASSERT_EQ(listed.value.size(), 2u) << listed.value.dump();
    std::map<std::uint64_t, Json> by_duration;
    for (const auto& entry : listed.value) {
        EXPECT_EQ(entry.size(), 4u);
        EXPECT_GT(entry["endedAt"].get<std::int64_t>(), 0);
        by_duration[entry["durationMs"].get<std::uint64_t>()] = entry;
    }
    ASSERT_TRUE(by_duration.count(2000) && by_duration.count(1000)) << listed.value.dump();
    EXPECT_EQ(by_duration[2000]["frames"], 1);
    EXPECT_EQ(by_duration[1000]["frames"], 0);
    EXPECT_FALSE(fs::exists(scratch()));
    EXPECT_FALSE(fs::exists(data() / "meeting-recording-left-1"));
    EXPECT_FALSE(fs::exists(data() / "meeting-recording-left-2"));
    EXPECT_TRUE(
        fs::exists(data() / "meeting-recordings" / other / "leftovers.d" / "1" / "audio.pcm"));
    EXPECT_TRUE(fs::is_symlink(data() / "meeting-recording-left-3"));
    EXPECT_EQ(file_bytes(outside / "audio.pcm").size(), 14u);
    EXPECT_EQ(std::distance(fs::directory_iterator(leftovers), fs::directory_iterator()), 2);

    // Recovered: finished as any recording, then readable as the meeting's.
    const auto crashed = by_duration[2000]["id"].get<std::string>();
    const auto recovered =
        call("meeting_leftover_recover", {{"leftover", crashed}, {"id", "rec-1"}});
    ASSERT_TRUE(recovered.ok) << recovered.value.dump();
    EXPECT_EQ(recovered.value["durationMs"], 2000);
    EXPECT_EQ(recovered.value["frames"], 1);
    EXPECT_EQ(recovered.value["bytes"], fs::file_size(finished("rec-1") / "audio.flac"));
    EXPECT_EQ(
        std::system(("flac -s -t '" + (finished("rec-1") / "audio.flac").string() + "'").c_str()),
        0);
    EXPECT_TRUE(call("meeting_recording_audio", {{"id", "rec-1"}}).value.is_binary());
    EXPECT_EQ(call("meeting_recording_frames", {{"id", "rec-1"}}).value.size(), 1u);
    EXPECT_FALSE(fs::exists(leftovers / crashed));
    EXPECT_EQ(call("meeting_leftover_recover", {{"leftover", crashed}, {"id", "rec-2"}}).value,
              Json("quillmorne_error:meeting:no_recording"));

    // Discarded: gone, and discarding again is no error.
    const auto older = by_duration[1000]["id"].get<std::string>();
    EXPECT_TRUE(call("meeting_leftover_discard", {{"leftover", older}}).value.is_null());
    EXPECT_TRUE(call("meeting_leftover_discard", {{"leftover", older}}).value.is_null());
    EXPECT_EQ(call("meeting_leftovers_list").value, Json::array());
    EXPECT_FALSE(fs::exists(leftovers / older));

    // Names that are no leftover's are refused before any path is built.
    for (const std::string bad : {"", "0", "01", "..", "1/2", "a", "1234567890", "-1"}) {
        EXPECT_EQ(call("meeting_leftover_discard", {{"leftover", bad}}).value,
                  Json("quillmorne_error:meeting:invalid"))
            << bad;
        EXPECT_EQ(call("meeting_leftover_recover", {{"leftover", bad}, {"id", "m"}}).value,
                  Json("quillmorne_error:meeting:invalid"))
            << bad;
    }
    EXPECT_EQ(call("meeting_leftover_recover", {{"leftover", "1"}, {"id", "a/b"}}).value,
              Json("quillmorne_error:meeting:invalid"));
    EXPECT_TRUE(
        fs::exists(data() / "meeting-recordings" / other / "leftovers.d" / "1" / "audio.pcm"));
}

// A recording made while an account was signed in goes back to that
// account when a crash leaves it, whoever starts the next one.
TEST_F(CaptureCommands, ACrashedRecordingGoesBackToItsAccount) {
    sign_in();
    ASSERT_TRUE(call("meeting_capture_start", {{"screen", false}, {"record", true}}).ok);
    ASSERT_TRUE(call("meeting_capture_stop").ok);
    const std::string account = scope();
    EXPECT_EQ(file_bytes(scratch() / "owner"),
              std::vector<std::uint8_t>(account.begin(), account.end()));
    EXPECT_TRUE(call("meeting_recording_discard").ok);

    // What a run that ended in the middle of such a meeting leaves; the next
    // start comes while nobody is signed in.
    ASSERT_TRUE(auth_->sign_out().ok());
    write_file(scratch() / "audio.pcm", std::string(6'400, '\x11'));
    write_file(scratch() / "owner", scope());
    ASSERT_TRUE(call("meeting_capture_start", {{"screen", false}, {"record", true}}).ok);
    const fs::path kept = data() / "meeting-recordings" / scope() / "leftovers.d" / "1";
    EXPECT_EQ(file_bytes(kept / "audio.pcm").size(), 6'400u);
    EXPECT_TRUE(
        logged("[meeting] a recording left by an earlier run was kept as leftover 1 of its "
               "account"));
    EXPECT_FALSE(fs::exists(scratch() / "owner"));  // nobody signed in now
    EXPECT_FALSE(fs::exists(data() / "meeting-recording-left-1"));
}

// Without an account nothing is listed, recovered or discarded.
TEST_F(CaptureCommands, LeftoversNeedASignedInAccount) {
    write_file(scratch() / "audio.pcm", std::string(640, '\x11'));
    for (const auto& [command, args] : std::vector<std::pair<std::string, Json>>{
             {"meeting_leftovers_list", Json::object()},
             {"meeting_leftover_recover", {{"leftover", "1"}, {"id", "m"}}},
             {"meeting_leftover_discard", {{"leftover", "1"}}}})
        EXPECT_EQ(call(command, args).value, Json("quillmorne_error:sign_in_required:required"))
            << command;
    EXPECT_TRUE(fs::exists(scratch() / "audio.pcm"));
    EXPECT_FALSE(call("meeting_leftover_discard", {{"leftover", 1}}).ok);
}

Json line_entry(int track, int start_ms, const std::string& text) {
    return {{"kind", "line"},
            {"track", track},
            {"start_ms", start_ms},
            {"name", track == 0 ? "You" : "Others"},
            {"text", text}};
}

// A normal quit in the middle of a meeting (the app's exit event, then the
// end of its loop): what the page wrote down waits among the leftovers with
// the recording, marked as left by the quit, with or without a recording;
// kept, it comes back with its lines and notes.
TEST_F(CaptureCommands, ANormalQuitKeepsTheNotesWaiting) {
    sign_in();
    const fs::path leftovers = data() / "meeting-recordings" / scope() / "leftovers.d";
    for (const bool record : {true, false}) {
        SCOPED_TRACE(record ? "recorded" : "notes only");
        ASSERT_TRUE(call("meeting_capture_start", {{"screen", false}, {"record", record}}).ok);
        run_for(std::chrono::milliseconds(1500));
        const Json entries = {{{"kind", "meeting"}, {"startedAt", 1700000000000}, {"app", "Zoom"}},
                              line_entry(0, 200, "Let us start"),
                              line_entry(1, 900, "Fine by me"),
                              {{"kind", "note"}, {"atMs", 1000}, {"text", "Who pays?"}}};
        const auto appended = call("meeting_journal_append", {{"entries", entries}});
        ASSERT_TRUE(appended.ok) << appended.value.dump();
        EXPECT_EQ(appended.value, true);
        EXPECT_TRUE(
            call("meeting_journal_append", {{"entries", {line_entry(0, 200, "Let us begin")}}}).ok);

        app::shut_down_meeting(*app_);
        EXPECT_TRUE(quillmorne::testing::settle_serving(clock(), app_->main_queue()));
        app_->main_queue().run_pending();
        app::finish_meeting_shutdown(*app_);
        EXPECT_FALSE(fs::exists(scratch()));
        EXPECT_TRUE(
            logged("[meeting] the notes of the meeting running at quit were kept as "
                   "leftover 1 of its account"));

        const auto listed = call("meeting_leftovers_list");
        ASSERT_TRUE(listed.ok) << listed.value.dump();
        ASSERT_EQ(listed.value.size(), 1u) << listed.value.dump();
        EXPECT_EQ(listed.value[0]["quit"], true);
        EXPECT_EQ(listed.value[0]["lines"], 2);
        EXPECT_EQ(listed.value[0]["notes"], 1);
        EXPECT_EQ(listed.value[0]["durationMs"].get<std::uint64_t>() > 0, record);

        const std::string id = record ? "quit-recorded" : "quit-notes";
        const auto kept = call("meeting_leftover_recover", {{"leftover", "1"}, {"id", id}});
        ASSERT_TRUE(kept.ok) << kept.value.dump();
        EXPECT_EQ(kept.value["lines"].size(), 2u) << kept.value.dump();
        EXPECT_EQ(kept.value["lines"][0]["text"], "Let us begin");
        EXPECT_EQ(kept.value["notes"], Json::array({{{"atMs", 1000}, {"text", "Who pays?"}}}));
        EXPECT_EQ(kept.value["startedAt"], 1700000000000);
        EXPECT_EQ(kept.value["app"], "Zoom");
        EXPECT_EQ(fs::exists(finished(id) / "audio.flac"), record);
        EXPECT_TRUE(fs::exists(finished(id) / "notes.jsonl"));
        EXPECT_FALSE(fs::exists(leftovers / "1"));
    }
    // Nothing open: the page's entries are answered false, nothing is made.
    EXPECT_EQ(call("meeting_journal_append", {{"entries", {line_entry(0, 0, "late")}}}).value,
              false);
    EXPECT_FALSE(fs::exists(scratch()));
    for (const Json& bad :
         {Json("text"), Json::array({1}), Json::array({{{"text", std::string(70'000, 'x')}}})})
        EXPECT_EQ(call("meeting_journal_append", {{"entries", bad}}).value,
                  Json("quillmorne_error:meeting:invalid"));
}

// A crash: the next run finds the notes with the audio (a torn last entry
// skipped) and keeps them with the meeting.
TEST_F(CaptureCommands, ACrashKeepsTheNotesWithTheRecording) {
    sign_in();
    write_file(scratch() / "audio.pcm", std::string(32'000, '\x11'));
    write_file(scratch() / "owner", scope());
    write_file(scratch() / "notes.jsonl", line_entry(0, 100, "Before the crash").dump() + "\n" +
                                              line_entry(1, 600, "And then").dump() + "\n" +
                                              R"({"kind":"line","track":0,"sta)");
    const auto listed = call("meeting_leftovers_list");
    ASSERT_EQ(listed.value.size(), 1u) << listed.value.dump();
    EXPECT_EQ(listed.value[0]["lines"], 2) << listed.value.dump();
    EXPECT_FALSE(listed.value[0].contains("quit"));
    const auto kept = call("meeting_leftover_recover",
                           {{"leftover", listed.value[0]["id"]}, {"id", "after-crash"}});
    ASSERT_TRUE(kept.ok) << kept.value.dump();
    EXPECT_EQ(kept.value["durationMs"], 1000);
    ASSERT_EQ(kept.value["lines"].size(), 2u) << kept.value.dump();
    EXPECT_EQ(kept.value["lines"][1]["text"], "And then");
}

// A leftover is never finished into a meeting that has a recording folder or
// a saved row: the recording there stays, and so does the leftover.
TEST_F(CaptureCommands, ARecoveryNeverReplacesAMeeting) {
    sign_in();
    app_->manage(std::make_shared<store::MeetingStore>(data() / "meetings.db", data(), sim_.clock));
    write_file(finished("has-folder") / "audio.flac", "the meeting's own audio");
    const Json record = {{"id", "has-row"},    {"title", "Saved"}, {"startedAt", 1},
                         {"durationMs", 1000}, {"summary", ""},    {"data", Json::object()}};
    ASSERT_TRUE(call("meeting_store_save", {{"record", record}}, "main").ok);
    write_file(scratch() / "audio.pcm", std::string(3'200, '\x11'));
    Json leftover;
    for (const auto& entry : call("meeting_leftovers_list").value)
        if (!entry.contains("meetingId")) leftover = entry["id"];
    ASSERT_TRUE(leftover.is_string());
    for (const std::string id : {"has-folder", "has-row"}) {
        EXPECT_EQ(call("meeting_leftover_recover", {{"leftover", leftover}, {"id", id}}).value,
                  Json("quillmorne_error:meeting:exists"))
            << id;
    }
    EXPECT_EQ(file_bytes(finished("has-folder") / "audio.flac").size(), 23u);
    EXPECT_FALSE(fs::exists(finished("has-row")));
    EXPECT_TRUE(call("meeting_leftover_recover", {{"leftover", leftover}, {"id", "fresh"}}).ok);
}

// A recording finished whose meeting was never saved (a kill before the
// save, a save that failed, a page reloaded after Keep) is listed, once its
// page can no longer be saving it; it can be kept as it is or thrown away,
// and one whose meeting is saved meanwhile is neither listed nor removed.
TEST_F(CaptureCommands, AFinishedRecordingNeverSavedIsListedKeptOrThrownAway) {
    sign_in();
    auto meetings =
        std::make_shared<store::MeetingStore>(data() / "meetings.db", data(), sim_.clock);
    app_->manage(meetings);
    // One from an earlier run, with its notes; one finished in this run.
    write_file(finished("earlier") / "frames" / "0000000001.jpg", "frame");
    write_file(finished("earlier") / "notes.jsonl", line_entry(0, 0, "Kept line").dump() + "\n");
    ASSERT_TRUE(call("meeting_capture_start", {{"screen", false}, {"record", true}}).ok);
    run_for(std::chrono::milliseconds(1500));
    (void)call("meeting_capture_stop");
    const auto done = call("meeting_recording_finish", {{"id", "now"}});
    ASSERT_TRUE(done.ok) << done.value.dump();
    auto ids = [&] {
        std::vector<std::string> out;
        for (const auto& e : call("meeting_leftovers_list").value)
            out.push_back(e["id"].get<std::string>());
        return out;
    };
    // Its page may be saving it right now.
    EXPECT_EQ(ids(), std::vector<std::string>{"unsaved/earlier"});
    EXPECT_EQ(call("meeting_leftover_discard", {{"leftover", "unsaved/now"}}).value,
              Json("quillmorne_error:meeting:exists"));
    ASSERT_TRUE(clock().advance_and_settle(std::chrono::minutes(3)));
    const auto listed = call("meeting_leftovers_list").value;
    ASSERT_EQ(listed.size(), 2u) << listed.dump();
    for (const auto& entry : listed) {
        if (entry["meetingId"] == "now") {
            EXPECT_EQ(entry["durationMs"], done.value["durationMs"]) << entry.dump();
        } else {
            EXPECT_EQ(entry["meetingId"], "earlier");
            EXPECT_EQ(entry["frames"], 1);
            EXPECT_EQ(entry["lines"], 1);
        }
    }

    // Kept as it is, under its own id only.
    EXPECT_EQ(
        call("meeting_leftover_recover", {{"leftover", "unsaved/earlier"}, {"id", "other"}}).value,
        Json("quillmorne_error:meeting:invalid"));
    const auto kept =
        call("meeting_leftover_recover", {{"leftover", "unsaved/earlier"}, {"id", "earlier"}});
    ASSERT_TRUE(kept.ok) << kept.value.dump();
    EXPECT_EQ(kept.value["frames"], 1);
    EXPECT_EQ(kept.value["lines"][0]["text"], "Kept line");
    EXPECT_TRUE(fs::exists(finished("earlier") / "frames" / "0000000001.jpg"));

    // Saved meanwhile: listed no more, and never thrown away.
    const Json record = {{"id", "now"},        {"title", "Saved late"}, {"startedAt", 1},
                         {"durationMs", 1000}, {"summary", ""},         {"data", Json::object()}};
    ASSERT_TRUE(call("meeting_store_save", {{"record", record}}, "main").ok);
    ASSERT_TRUE(clock().advance_and_settle(std::chrono::minutes(3)));
    EXPECT_EQ(ids(), std::vector<std::string>{"unsaved/earlier"});
    EXPECT_EQ(call("meeting_leftover_discard", {{"leftover", "unsaved/now"}}).value,
              Json("quillmorne_error:meeting:exists"));
    EXPECT_TRUE(fs::exists(finished("now") / "audio.flac"));
    // Thrown away.
    EXPECT_TRUE(
        call("meeting_leftover_discard", {{"leftover", "unsaved/earlier"}}).value.is_null());
    EXPECT_FALSE(fs::exists(finished("earlier")));
    EXPECT_EQ(ids(), std::vector<std::string>{});
    EXPECT_EQ(call("meeting_leftover_discard", {{"leftover", "unsaved/a/b"}}).value,
              Json("quillmorne_error:meeting:invalid"));
}

TEST_F(CaptureCommands, FinishNeverTouchesAFinishedMeetingWithoutItsScratch) {
    sign_in();
    write_file(finished("m-1") / "audio.flac", "finished audio");
    write_file(finished("m-1") / "frames" / "0000000001.jpg", "frame");
    ASSERT_TRUE(call("meeting_capture_start", {{"screen", false}, {"record", true}}).ok);
    (void)call("meeting_capture_stop");
    fs::remove_all(scratch());
    const auto r = call("meeting_recording_finish", {{"id", "m-1"}});
    EXPECT_EQ(r.value, Json("quillmorne_error:meeting:storage"));
    EXPECT_TRUE(logged("[meeting] recording could not be finished: recording folder: "));
    EXPECT_EQ(file_bytes(finished("m-1") / "audio.flac").size(), 14u);
    EXPECT_TRUE(fs::exists(finished("m-1") / "frames" / "0000000001.jpg"));
    // Still open: the page can discard it.
    EXPECT_TRUE(meeting_running(*capture_));
    EXPECT_TRUE(call("meeting_recording_discard").value.is_null());
    EXPECT_FALSE(meeting_running(*capture_));
    EXPECT_TRUE(call("meeting_recording_discard").value.is_null());
}

TEST_F(CaptureCommands, AFailedFinishKeepsTheRecordingOpenForARetry) {
    sign_in();
    ASSERT_TRUE(call("meeting_capture_start", {{"screen", false}, {"record", true}}).ok);
    run_for(std::chrono::milliseconds(1500));
    (void)call("meeting_capture_stop");
    write_file(scratch() / "frames" / "0000000007.jpg", "frame");
    const auto pcm = fs::file_size(scratch() / "audio.pcm");
    ASSERT_GT(pcm, 0u);
    // The account's folder is a file: nothing can be put there.
    write_file(data() / "meeting-recordings" / scope(), "in the way");
    EXPECT_EQ(call("meeting_recording_finish", {{"id", "m-2"}}).value,
              Json("quillmorne_error:meeting:storage"));
    EXPECT_EQ(fs::file_size(scratch() / "audio.pcm"), pcm);
    EXPECT_TRUE(fs::exists(scratch() / "frames" / "0000000007.jpg"));
    fs::remove(data() / "meeting-recordings" / scope());
    const auto retry = call("meeting_recording_finish", {{"id", "m-2"}});
    ASSERT_TRUE(retry.ok) << retry.value.dump();
    EXPECT_EQ(retry.value["durationMs"], pcm / 32);
    EXPECT_EQ(retry.value["frames"], 1);
    EXPECT_TRUE(fs::exists(finished("m-2") / "frames" / "0000000007.jpg"));
    // The same id again replaces the folder in one step.
    ASSERT_TRUE(call("meeting_capture_start", {{"screen", false}, {"record", true}}).ok);
    (void)call("meeting_capture_stop");
    const auto again = call("meeting_recording_finish", {{"id", "m-2"}});
    ASSERT_TRUE(again.ok);
    EXPECT_EQ(again.value["bytes"], 0);
    EXPECT_FALSE(fs::exists(finished("m-2") / "audio.flac"));
    EXPECT_FALSE(fs::exists(finished("m-2") / "frames" / "0000000007.jpg"));
    for (const auto& e : fs::directory_iterator(finished("m-2").parent_path()))
        EXPECT_EQ(e.path().filename().string().find(".tmp-"), std::string::npos);
}

TEST_F(CaptureCommands, StagingLeftByAKilledFinishIsSweptAtStartUp) {
    const fs::path account = data() / "meeting-recordings" / "0123456789abcdef0123456789abcdef";
    write_file(account / ".m-1.tmp-abc123" / "audio.flac", "half");
    write_file(account / "m-1" / "audio.flac", "whole");
    const fs::path outside = data() / "elsewhere";
    write_file(outside / "keep", "mine");
    fs::create_directory_symlink(outside, account / ".m-2.tmp-zzzzzz");
    sweep_unfinished_recordings(data());
    EXPECT_FALSE(fs::exists(account / ".m-1.tmp-abc123"));
    EXPECT_FALSE(fs::is_symlink(account / ".m-2.tmp-zzzzzz"));
    EXPECT_TRUE(fs::exists(outside / "keep"));
    EXPECT_EQ(file_bytes(account / "m-1" / "audio.flac").size(), 5u);
}

TEST_F(CaptureCommands, BadIdsAreRefusedBeforeAnyPathIsBuilt) {
    sign_in();
    ASSERT_TRUE(call("meeting_capture_start", {{"screen", false}, {"record", true}}).ok);
    (void)call("meeting_capture_stop");
    const std::string invalid = "quillmorne_error:meeting:invalid";
    const std::vector<std::string> bad_ids{
        std::string(),      std::string(65, 'a'),       std::string("a/b"), std::string(".."),
        std::string("a.b"), std::string("caf\xC3\xA9"), std::string("a b"), std::string("a\0b", 3)};
    for (const auto& id : bad_ids) {
        for (const char* command :
             {"meeting_recording_finish", "meeting_recording_audio", "meeting_recording_frames"}) {
            const auto r = call(command, {{"id", id}});
            EXPECT_FALSE(r.ok) << command << " " << id;
            EXPECT_EQ(r.value, Json(invalid)) << command << " " << id;
        }
    }
    EXPECT_TRUE(meeting_running(*capture_));
    EXPECT_TRUE(fs::exists(scratch() / "audio.pcm"));
    // A wrong type is the shell's argument error.
    EXPECT_FALSE(call("meeting_recording_finish", {{"id", 5}}).ok);
    EXPECT_FALSE(call("meeting_capture_start", {{"screen", true}}).ok);
    // 64 characters are fine; a meeting never finished has no recording.
    EXPECT_EQ(call("meeting_recording_audio", {{"id", std::string(64, 'a')}}).value,
              Json("quillmorne_error:meeting:no_recording"));
}

TEST_F(CaptureCommands, WithoutSignInTheRecordingStaysOpen) {
    ASSERT_TRUE(call("meeting_capture_start", {{"screen", false}, {"record", true}}).ok);
    for (const char* command :
         {"meeting_recording_finish", "meeting_recording_audio", "meeting_recording_frames"})
        EXPECT_EQ(call(command, {{"id", "m-1"}}).value,
                  Json("quillmorne_error:sign_in_required:required"));
    EXPECT_TRUE(meeting_running(*capture_));
}

// No folder on the way to a recording is followed through a symbolic link.
TEST_F(CaptureCommands, LinkedFoldersAreNeverFollowed) {
    sign_in();
    const fs::path outside = data() / "outside";
    write_file(outside / "m-1" / "audio.flac", "not yours");
    write_file(outside / "m-1" / "frames" / "0000000001.jpg", "not yours");
    fs::create_directories(data() / "meeting-recordings");
    fs::create_directory_symlink(outside, data() / "meeting-recordings" / scope());
    EXPECT_EQ(call("meeting_recording_audio", {{"id", "m-1"}}).value,
              Json("quillmorne_error:meeting:no_recording"));
    EXPECT_EQ(call("meeting_recording_frames", {{"id", "m-1"}}).value, Json::array());
    ASSERT_TRUE(call("meeting_capture_start", {{"screen", false}, {"record", true}}).ok);
    (void)call("meeting_capture_stop");
    EXPECT_EQ(call("meeting_recording_finish", {{"id", "m-1"}}).value,
              Json("quillmorne_error:meeting:storage"));
    EXPECT_EQ(file_bytes(outside / "m-1" / "audio.flac").size(), 9u);
    EXPECT_EQ(std::distance(fs::directory_iterator(outside), fs::directory_iterator()), 1);
    // The whole recordings folder linked away is refused the same way.
    fs::remove(data() / "meeting-recordings" / scope());
    fs::remove(data() / "meeting-recordings");
    fs::create_directory_symlink(outside, data() / "meeting-recordings");
    EXPECT_EQ(call("meeting_recording_finish", {{"id", "m-1"}}).value,
              Json("quillmorne_error:meeting:storage"));
    EXPECT_EQ(std::distance(fs::directory_iterator(outside), fs::directory_iterator()), 1);
}

TEST(FramePick, IndicesFollowTheCountRule) {
    struct Case {
        std::size_t matches;
        std::uint64_t count;
        std::vector<std::size_t> want;
    } cases[] = {
        {10, 0, {}},    {0, 5, {}}, {10, 1, {9}}, {10, 3, {0, 4, 9}}, {5, 20, {0, 1, 2, 3, 4}},
        {3, 2, {0, 2}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(pick_frame_indices(c.matches, c.count), c.want) << c.matches << "/" << c.count;
    EXPECT_EQ(pick_frame_indices(30, 20).size(), 12u);
}

}  // namespace
}  // namespace quillmorne::meeting::test
