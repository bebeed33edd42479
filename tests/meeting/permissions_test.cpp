// The meeting's permissions: read without asking, requested by kind.

#include "fixture.h"
#include "meeting/mac_permissions.h"

namespace quillmorne::meeting::test {
namespace {

using Permissions = MeetingFixture;

TEST_F(Permissions, ReadingAsksForNothing) {
    struct Case {
        bool class_present;
        std::int64_t mic;
        bool tcc;
        std::int32_t preflight;
        bool screen;
        Json answer;
    } cases[] = {
        {true,
         3,
         true,
         0,
         true,
         {{"microphone", "granted"}, {"systemAudio", "granted"}, {"screen", "granted"}}},
        {true,
         1,
         true,
         1,
         false,
         {{"microphone", "denied"}, {"systemAudio", "denied"}, {"screen", "not_determined"}}},
        {true,
         2,
         true,
         7,
         false,
         {{"microphone", "denied"},
          {"systemAudio", "not_determined"},
          {"screen", "not_determined"}}},
        {true,
         0,
         false,
         0,
         false,
         {{"microphone", "not_determined"},
          {"systemAudio", "unknown"},
          {"screen", "not_determined"}}},
        {false,
         3,
         false,
         0,
         false,
         {{"microphone", "not_determined"},
          {"systemAudio", "unknown"},
          {"screen", "not_determined"}}},
    };
    for (const auto& c : cases) {
        auto local = quillmorne::testing::make_sim();
        auto parts = app::make_meeting_parts(dir_.path() / "m.db", *local.ports);
        auto& p = *local.services.privacy;
        p.set_capture_class_present(c.class_present);
        p.set_microphone_status(c.mic);
        ASSERT_TRUE(local.world->handle("privacy.set_tcc",
                                        {{"available", c.tcc}, {"preflight", c.preflight}}));
        p.set_screen_capture(c.screen, false);
        EXPECT_EQ(meeting_permissions(*parts.permissions).dump(), c.answer.dump());
        EXPECT_EQ(p.microphone_requests() + p.tcc_requests() + p.screen_capture_requests(), 0);
    }
}

TEST_F(Permissions, RequestsByExactKind) {
    auto& p = *services().privacy;
    // This system lacks the privacy functions.
    ASSERT_TRUE(sim_.world->handle("privacy.set_tcc", {{"available", false}, {"preflight", 0}}));
    for (const char* kind : {"Screen", " screen", "camera", "system-audio", ""})
        EXPECT_EQ(call("meeting_request_permission", {{"kind", kind}}).value,
                  Json("quillmorne_error:meeting:invalid"))
            << kind;
    EXPECT_FALSE(call("meeting_request_permission", {{"kind", 1}}).ok);
    EXPECT_EQ(p.screen_capture_requests() + p.microphone_requests(), 0);
    // Refused screen recording is "denied" when asked, still "not_determined" when read.
    p.set_screen_capture(false, false);
    EXPECT_EQ(call("meeting_request_permission", {{"kind", "screen"}}).value, Json("denied"));
    EXPECT_EQ(call("meeting_permissions").value["screen"], "not_determined");
    p.set_screen_capture(false, true);
    EXPECT_EQ(call("meeting_request_permission", {{"kind", "screen"}}).value, Json("granted"));
    // Restricted microphone: denied without a question.
    p.set_microphone_status(1);
    EXPECT_EQ(call("meeting_request_permission", {{"kind", "microphone"}}).value, Json("denied"));
    EXPECT_EQ(p.microphone_requests(), 0);
    // Undecided: asked, answered yes.
    p.set_microphone_status(0);
    p.set_microphone_question(sim::SimQuestion::AnswerYes);
    EXPECT_EQ(call("meeting_request_permission", {{"kind", "microphone"}}).value, Json("granted"));
    // Privacy functions missing: system audio is "unknown" at once.
    EXPECT_EQ(call("meeting_request_permission", {{"kind", "system_audio"}}).value,
              Json("unknown"));
}

// A question nobody answers: the row waits on the blocking pool (the clock
// moves the 120 s on) and answers "not_determined".
TEST_F(Permissions, AnUnansweredMicrophoneQuestionEndsAsNotDetermined) {
    auto& p = *services().privacy;
    p.set_microphone_status(0);
    p.set_microphone_question(sim::SimQuestion::Hold);
    // A runtime whose blocking work the clock's settle() follows.
    runtime::AsyncRuntime pool(runtime::AsyncRuntime::kCommandWorkers,
                               runtime::AsyncRuntime::kBlockingThreads);
    quillmorne::testing::settle_blocking_work(pool, sim_.clock);
    auto responder = std::make_shared<quillmorne::testing::RecordingResponder>();
    ASSERT_TRUE(commands::invoke_handler(
        *app_, table_, pool,
        quillmorne::testing::make_call("meeting_request_permission", {{"kind", "microphone"}},
                                       responder, "meeting")));
    // Every command worker stays free meanwhile: an async row answers at once.
    auto r = call("meeting_permissions", Json::object(), "meeting", &pool);
    EXPECT_TRUE(r.ok);
    // Time moves on each time the waiting row sleeps again, until it answers.
    for (int step = 0; step < 1000; ++step) {
        ASSERT_TRUE(clock().settle());
        if (responder->answers() > 0) break;
        clock().advance(std::chrono::milliseconds(200));
    }
    auto reply = responder->wait();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->value, Json("not_determined"));
}

// The Mac has one screen-recording permission: what the permission rows
// read is what the screen capture checks, whichever world operation set it.
TEST_F(Permissions, ScreenRecordingIsOnePermission) {
    auto& screen = *sim_.screen_capture;
    EXPECT_FALSE(screen.preflight_access());  // a fresh Mac has not granted it
    struct Case {
        const char* operation;
        bool granted;
    } cases[] = {{"screen.set_access", true},
                 {"privacy.set_screen_capture", false},
                 {"privacy.set_screen_capture", true},
                 {"screen.set_access", false}};
    for (const auto& c : cases) {
        ASSERT_TRUE(sim_.world->handle(c.operation, {{"granted", c.granted}})) << c.operation;
        EXPECT_EQ(call("meeting_permissions").value["screen"],
                  c.granted ? "granted" : "not_determined")
            << c.operation << " " << c.granted;
        EXPECT_EQ(screen.preflight_access(), c.granted) << c.operation << " " << c.granted;
    }
    // Granted by the person when asked: the screen capture may capture.
    ASSERT_TRUE(sim_.world->handle("privacy.set_screen_capture",
                                   {{"granted", false}, {"grantOnRequest", true}}));
    EXPECT_EQ(call("meeting_request_permission", {{"kind", "screen"}}).value, Json("granted"));
    EXPECT_TRUE(screen.preflight_access());
}

}  // namespace
}  // namespace quillmorne::meeting::test
