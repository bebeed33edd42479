// Call detection and offers: candidates from the process objects recording
// input, recognition of meeting applications and web meetings, meeting
// titles, and the detection thread's offers on the test clock.

#include "fixture.h"
#include "meeting/call_detection.h"
#include "meeting/capture/mac_audio.h"

namespace quillmorne::meeting::test {
namespace {

class Detection : public MeetingFixture {
  protected:
    void app(std::int32_t pid, const std::string& bundle_id) {
        ASSERT_TRUE(
            sim_.world->handle("workspace.add_app", {{"pid", pid}, {"bundleId", bundle_id}}));
    }
    void recording(std::uint32_t object, std::int32_t pid, Json bundle_id, bool input = true) {
        Json args{
            {"object", object}, {"pid", pid}, {"runningInput", input}, {"bundleId", bundle_id}};
        ASSERT_TRUE(sim_.world->handle("audio.set_process", args));
    }
    void stop_recording(std::uint32_t object) {
        ASSERT_TRUE(sim_.world->handle("audio.remove_process", {{"object", object}}));
    }
    void windows(std::int32_t pid, std::vector<std::string> titles) {
        Json list = Json::array();
        for (auto& t : titles) list.push_back(t);
        ASSERT_TRUE(
            sim_.world->handle("accessibility.set_windows", {{"pid", pid}, {"titles", list}}));
    }
    void responsible(std::int32_t pid, std::int32_t resp) {
        ASSERT_TRUE(
            sim_.world->handle("privacy.set_responsible", {{"pid", pid}, {"responsible", resp}}));
    }
    // A Zoom, a Teams and a browser call as the world script would start them.
    void start_zoom() {
        app(501, "us.zoom.xos");
        recording(1001, 501, "us.zoom.xos");
    }
    void start_teams() {
        app(520, "com.microsoft.teams2");
        recording(1020, 520, "com.microsoft.teams2");
    }
    void start_meet_in_chrome() {
        app(600, "com.google.Chrome");
        windows(600, {"Daily standup - Google Meet", "Inbox"});
        recording(1060, 601, "com.google.Chrome.helper.Renderer");
        responsible(601, 600);
    }
    void SetUp() override {
        MeetingFixture::SetUp();
        // The responsible-process function exists on this system.
        services().privacy->set_process_symbols({"responsibility_get_pid_responsible_for_pid"});
    }
    int offers_opened = 0;
};

TEST_F(Detection, CandidatesFromProcessesRecordingInput) {
    app(600, "com.google.Chrome");
    recording(1, 601, "com.google.Chrome.helper.Renderer");  // renderer, responsible Chrome
    responsible(601, 600);
    app(501, "us.zoom.xos");
    recording(2, 510, "us.zoom.caphost");  // helper mapped, pid of the app
    app(700, "com.apple.Safari");
    recording(3, 701, "com.apple.WebKit.WebContent");  // WebKit, responsible Safari
    responsible(701, 700);
    recording(4, 501, "us.zoom.xos");  // same pid as the caphost's entry
    recording(5, 801, nullptr);        // no identifier: parent walk
    services().workspace->set_parent(801, 800);
    app(800, "com.hnc.Discord");
    recording(6, 900, "com.example.Idle", false);  // not recording
    const auto own = static_cast<std::int32_t>(sim_.ports->system_info->process_id());
    recording(7, own, "com.quillmorne.app");        // the program itself
    recording(8, 902, "com.example.Helper.Child");  // responsible is the program
    responsible(902, own);
    recording(9, 903, "com.apple.WebKit.GPU");  // WebKit without Safari running
    EXPECT_EQ(call_app_audio_pids(*calls_), (std::vector<CallCandidate>{{600, "com.google.chrome"},
                                                                        {501, "us.zoom.xos"},
                                                                        {700, "com.apple.safari"},
                                                                        {800, "com.hnc.discord"}}));
}

// The parent walk of a process without an identifier: helpers are passed
// over, at most six steps are taken, and a missing or too low parent drops it.
TEST_F(Detection, TheParentWalkStopsAtTheFirstApplicationWithinSixSteps) {
    app(1999, "com.google.Chrome");
    app(2000, "com.google.Chrome.helper");
    services().workspace->set_parent(2001, 2000);
    services().workspace->set_parent(2000, 1999);
    app(2100, "Foo.Framework.Agent");  // inside a framework: a helper
    services().workspace->set_parent(2101, 2100);
    services().workspace->set_parent(2100, 2099);
    app(2099, "com.hnc.Discord");
    // Five hops up to the application: found on the sixth step.
    for (int pid = 2201; pid < 2206; ++pid) services().workspace->set_parent(pid, pid + 1);
    app(2206, "us.zoom.xos");
    // Six hops: the application would be the seventh step.
    for (int pid = 2301; pid < 2307; ++pid) services().workspace->set_parent(pid, pid + 1);
    app(2307, "us.zoom.xos");
    services().workspace->set_parent(2401, 1);  // launchd's child: no application
    app(2500, "com.apple.Safari");
    app(2501, "com.apple.WebKit.Networking");  // WebKit reached in the walk: Safari
    services().workspace->set_parent(2502, 2501);
    struct Case {
        std::int32_t pid;
        std::optional<CallCandidate> candidate;
    } cases[] = {
        {2001, CallCandidate{1999, "com.google.chrome"}},
        {2101, CallCandidate{2099, "com.hnc.discord"}},
        {2201, CallCandidate{2206, "us.zoom.xos"}},
        {2301, std::nullopt},
        {2401, std::nullopt},
        {2601, std::nullopt},  // no process information
        {2502, CallCandidate{2500, "com.apple.safari"}},
    };
    std::uint32_t object = 100;
    for (const auto& c : cases) {
        recording(++object, c.pid, nullptr);
        auto found = call_app_audio_pids(*calls_);
        EXPECT_EQ(found.empty() ? std::nullopt : std::optional<CallCandidate>(found.front()),
                  c.candidate)
            << c.pid;
        stop_recording(object);
    }
}

// Call detection reads the process objects through the capture side's
// reader; both simulated operations that make them write the same
// properties, so either serves both.
TEST_F(Detection, ProcessObjectsFromEitherSimOperationServeBothReaders) {
    app(501, "us.zoom.xos");
    ASSERT_TRUE(sim_.world->handle("audio.add_audio_process", {{"object", 11},
                                                               {"pid", 501},
                                                               {"bundleId", "us.zoom.xos"},
                                                               {"runningInput", true},
                                                               {"runningOutput", true}}));
    // No identifier given: an empty one, walked up to its parent.
    ASSERT_TRUE(sim_.world->handle(
        "audio.add_audio_process",
        {{"object", 12}, {"pid", 801}, {"runningInput", true}, {"runningOutput", false}}));
    services().workspace->set_parent(801, 800);
    app(800, "com.hnc.Discord");
    app(520, "com.microsoft.teams2");
    ASSERT_TRUE(sim_.world->handle("audio.set_process", {{"object", 13},
                                                         {"pid", 520},
                                                         {"bundleId", "com.microsoft.teams2"},
                                                         {"runningInput", true},
                                                         {"runningOutput", true}}));
    recording(14, 530, "com.example.Player", false);  // plays, does not record
    EXPECT_EQ(call_app_audio_pids(*calls_),
              (std::vector<CallCandidate>{
                  {501, "us.zoom.xos"}, {800, "com.hnc.discord"}, {520, "com.microsoft.teams2"}}));
    auto processes = capture::audio_process_objects(*sim_.ports->audio_hardware);
    ASSERT_EQ(processes.size(), 4u);
    const std::int32_t pids[] = {501, 801, 520, 530};
    const bool output[] = {true, false, true, false};
    const bool input[] = {true, true, true, false};
    for (std::size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(processes[i].pid, pids[i]);
        EXPECT_EQ(processes[i].running_output, output[i]) << i;
        EXPECT_EQ(processes[i].running_input, input[i]) << i;
    }
    EXPECT_EQ(processes[2].bundle_id, std::optional<std::string>("com.microsoft.teams2"));
    // Bad arguments change nothing.
    EXPECT_FALSE(sim_.world->handle("audio.set_process", {{"object", 13}, {"runningOutput", 1}}));
    EXPECT_FALSE(sim_.world->handle("audio.set_process", {{"object", -1}, {"pid", 3}}));
    EXPECT_EQ(capture::audio_process_objects(*sim_.ports->audio_hardware).size(), 4u);
    EXPECT_TRUE(capture::audio_process_objects(*sim_.ports->audio_hardware)[2].running_output);
}

TEST_F(Detection, RecognitionOfApplicationsAndWebMeetings) {
    app(600, "com.google.Chrome");
    struct Case {
        std::vector<std::string> titles;
        std::optional<DetectedCall> call;
    } cases[] = {
        {{"Daily standup - Google Meet"}, DetectedCall{"Google Meet", "Chrome", 600}},
        {{"Weekly sync | Microsoft Teams"}, DetectedCall{"Teams", "Chrome", 600}},
        {{"News", "meet.google.com/abc-defg-hij"}, DetectedCall{"Google Meet", "Chrome", 600}},
        {{"GOOGLE MEET"}, DetectedCall{"Google Meet", "Chrome", 600}},
        {{"Inbox", "Calendar"}, std::nullopt},
    };
    for (const auto& c : cases) {
        windows(600, c.titles);
        EXPECT_EQ(classify_call(*calls_, {{600, "com.google.chrome"}}), c.call) << c.titles.back();
    }
    // Untrusted: no titles, so no web meeting; applications still count.
    windows(600, {"Daily standup - Google Meet"});
    services().accessibility->set_trusted(false);
    EXPECT_EQ(classify_call(*calls_, {{600, "com.google.chrome"}}), std::nullopt);
    EXPECT_EQ(classify_call(*calls_, {{600, "com.google.chrome"}, {5, "US.ZOOM.XOS"}}),
              (DetectedCall{"Zoom", std::nullopt, 5}));
}

TEST(MeetingTitle, TokensOfTheFirstTitleThatGivesOne) {
    struct Case {
        std::vector<std::string> titles;
        std::optional<std::string> title;
    } cases[] = {
        {{"abc-defg-hij \u2013 Google Meet"}, std::nullopt},
        {{"Planning - Zoom Meeting"}, "Planning"},
        {{"Zoom"}, std::nullopt},
        {{"Hi - Zoom"}, std::nullopt},
        {{"Meet - meet.google.com/xyz"}, std::nullopt},
        {{"Zoom", "  Retro \u200B| Microsoft Teams"}, "Retro"},
        {{"Persönlich \u2014 Q3 review"}, "Q3 review"},
        {{std::string(130, 'x') + " - Zoom"}, std::string(120, 'x')},
    };
    for (const auto& c : cases) EXPECT_EQ(meeting_title(c.titles), c.title) << c.titles.back();
}

TEST_F(Detection, CurrentCallNamesTheAppAndTitle) {
    EXPECT_EQ(call("meeting_current_call").value, Json(nullptr));
    start_meet_in_chrome();
    EXPECT_EQ(call("meeting_current_call").value,
              (Json{{"app", "Google Meet"}, {"title", "Daily standup"}}));
    // The first title that gives a token decides, meeting or not.
    windows(600, {"Inbox", "Daily standup - Google Meet"});
    EXPECT_EQ(call("meeting_current_call").value,
              (Json{{"app", "Google Meet"}, {"title", "Inbox"}}));
}

// A Zoom call with the window closed: found at the first poll, 4 s after
// the thread started, offered in the slot and the window opened; taken once.
TEST_F(Detection, AZoomCallIsOfferedInTheSlotAndOpensTheWindow) {
    configure(true, true, false);  // prepared window: its poller sleeps too
    EXPECT_EQ(call("meeting_take_pending").value, (Json{{"offer", nullptr}, {"start", false}}));
    start_zoom();
    advance(std::chrono::milliseconds(3990), 2);
    EXPECT_FALSE(window_->window_open());
    advance(std::chrono::milliseconds(10), 2);
    ASSERT_TRUE(window_->window_open());
    auto pending = call("meeting_take_pending").value;
    ASSERT_TRUE(pending["offer"].is_object()) << pending.dump();
    EXPECT_EQ(pending["offer"]["app"], "Zoom");
    EXPECT_EQ(pending["offer"]["browser"], nullptr);
    EXPECT_EQ(pending["offer"]["icon"].get<std::string>().size(), 21848u);
    EXPECT_EQ(pending["offer"]["size"], 64);
    EXPECT_EQ(pending["start"], false);
    EXPECT_EQ(call("meeting_take_pending").value, (Json{{"offer", nullptr}, {"start", false}}));
    bool logged = false;
    for (const auto& line : logs())
        if (line == "quillmorne::meeting [meeting] call detected in Zoom") logged = true;
    EXPECT_TRUE(logged);
    // The same call in the next polls is not offered again.
    advance(std::chrono::seconds(4), 2);
    advance(std::chrono::seconds(4), 2);
    EXPECT_TRUE(events("meeting://detected").empty());
    // After a poll without a call it is offered again (the window is open: an event).
    stop_recording(1001);
    advance(std::chrono::seconds(4), 2);
    start_zoom();
    advance(std::chrono::seconds(4), 2);
    ASSERT_EQ(events("meeting://detected").size(), 1u);
    EXPECT_EQ(events("meeting://detected")[0].payload["app"], "Zoom");
}

// No monitor: the window cannot be opened. Each offer is warned about and
// kept; the newest wins the slot.
TEST_F(Detection, OffersWhileTheWindowCannotOpenKeepTheNewest) {
    app_->set_monitors({});
    configure(true, true, false);
    start_zoom();
    advance(std::chrono::seconds(4), 1);
    stop_recording(1001);  // Zoom ends and Teams starts before the next poll
    start_teams();
    advance(std::chrono::seconds(4), 1);
    EXPECT_FALSE(meeting_window());
    int warned = 0;
    for (const auto& line : logs())
        if (line ==
            "quillmorne::meeting [meeting] offer could not open the window: "
            "quillmorne_error:meeting:no_display")
            ++warned;
    EXPECT_EQ(warned, 2);
    const auto pending = calls_->offers().take();
    ASSERT_TRUE(pending.offer);
    EXPECT_EQ(pending.offer->app, "Teams");
    EXPECT_EQ(pending.offer->browser, std::nullopt);
}

TEST_F(Detection, TeamsAndAWebMeetingReachAnOpenWindowAsEvents) {
    configure(true, true, false);
    ASSERT_TRUE(call("meeting_open_window", {{"protected", true}}).ok);
    start_teams();
    advance(std::chrono::seconds(4), 2);
    ASSERT_EQ(events("meeting://detected").size(), 1u);
    auto teams = events("meeting://detected")[0];
    EXPECT_EQ(teams.target, "*");
    EXPECT_EQ(teams.payload["app"], "Teams");
    EXPECT_EQ(teams.payload["browser"], nullptr);
    // The slot stays untouched while the window is open.
    EXPECT_EQ(call("meeting_take_pending").value["offer"], nullptr);
    // Teams ends; Google Meet in Chrome starts.
    stop_recording(1020);
    start_meet_in_chrome();
    advance(std::chrono::seconds(4), 2);
    ASSERT_EQ(events("meeting://detected").size(), 2u);
    auto meet = events("meeting://detected")[1];
    EXPECT_EQ(meet.payload["app"], "Google Meet");
    EXPECT_EQ(meet.payload["browser"], "Chrome");
    EXPECT_EQ(meet.payload["icon"].get<std::string>().size(), 21848u);
}

TEST_F(Detection, ADeclinedAppWaitsForAPollWithoutAnyCall) {
    configure(true, true, false);
    ASSERT_TRUE(call("meeting_open_window", {{"protected", true}}).ok);
    start_zoom();
    EXPECT_TRUE(call("meeting_decline_offer", {{"appName", "Zoom"}}).ok);
    EXPECT_TRUE(call("meeting_decline_offer", {{"appName", "Zoom"}}).ok);  // a set
    advance(std::chrono::seconds(4), 2);
    EXPECT_TRUE(events("meeting://detected").empty());
    // Zoom is found first every poll: Teams is not offered in the meantime.
    start_teams();
    advance(std::chrono::seconds(4), 2);
    EXPECT_TRUE(events("meeting://detected").empty());
    stop_recording(1001);
    stop_recording(1020);
    advance(std::chrono::seconds(4), 2);  // no call: the declined set empties
    start_zoom();
    advance(std::chrono::seconds(4), 2);
    ASSERT_EQ(events("meeting://detected").size(), 1u);
    // Bad argument: refused, nothing added.
    auto bad = call("meeting_decline_offer", {{"appName", 3}});
    EXPECT_FALSE(bad.ok);
    EXPECT_FALSE(calls_->offers().declined("3"));
}

TEST_F(Detection, TheThreadEndsWhenMeetingModeGoesOff) {
    configure(true, true, false);
    configure(false, true, false);
    advance(std::chrono::seconds(4), 2);
    EXPECT_FALSE(calls_->detection_running());
    start_zoom();
    EXPECT_EQ(clock().sleepers(), 1);  // only the window's poller is left
}

}  // namespace
}  // namespace quillmorne::meeting::test
