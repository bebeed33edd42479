// The consent message on the simulated Mac: a Zoom call (and a Google Meet
// page) with a chat, the person's Notes frontmost, the whole sequence driven
// on the test clock as a blocking row. Keys are only ever posted while the
// call application is frontmost.

#include "context/context_detector.h"
#include "fixture.h"
#include "inject/text_insertion.h"

namespace quillmorne::meeting::test {
namespace {

using namespace std::chrono_literals;

// These process ids tie the simulated parts together: the same number names an application, its
// chat, its audio process and its entry in the activation log.
constexpr std::int32_t kNotes = 50, kZoom = 501, kChrome = 600, kTeamsPid = 520;

// Most tests call post, which starts the command and drives it to its answer. A test that must
// change the world during a pause calls begin, makes its change, then calls finish. Afterwards the
// helpers read what the simulated Mac recorded: key presses, activations and sent messages.
class Consent : public MeetingFixture {
  protected:
    void SetUp() override {
        MeetingFixture::SetUp();
        sim_.text_apps->add({.pid = kNotes, .name = "Notes"});
        // Notes in front is the starting point that the tests rely on when they expect the last
        // activation to be kNotes.
        services().workspace->set_frontmost(kNotes);
        sim_.pasteboard->set_items({{{"public.utf8-plain-text", "mine"}}});
        detector_ = std::make_shared<context::ContextDetector>(*sim_.ports, nullptr);
        // The inserter takes its focus capture from the detector, so the detector has to exist
        // first.
        inserter_ = std::make_shared<inject::TextInserter>(
            *sim_.ports, detector_->focus_capture(), [](std::string_view) {}, nullptr);
        app_->manage(inserter_);
        // A pool of the test's own, whose work the clock's settle() follows.
        runtime_ = std::make_unique<runtime::AsyncRuntime>(2, 2);
        quillmorne::testing::settle_blocking_work(*runtime_, sim_.clock);
        ASSERT_TRUE(
            sim_.world->handle("chat.add", {{"pid", kZoom},
                                            {"name", "zoom.us"},
                                            {"bundleId", "us.zoom.xos"},
                                            {"title", "Zoom Meeting"},
                                            {"shortcut", {{"keyCode", 4}, {"flags", 0x120000}}}}));
        // Object 1001 is the handle by which later tests take this Zoom recording away again.
        recording(1001, kZoom, "us.zoom.xos");
    }
    void recording(std::uint32_t object, std::int32_t pid, const std::string& bundle) {
        ASSERT_TRUE(sim_.world->handle(
            "audio.set_process",
            {{"object", object}, {"pid", pid}, {"runningInput", true}, {"bundleId", bundle}}));
    }
    // Arranges for the simulated chat to react when a key reaches it. The action is either a word
    // such as "unfocus" or an object such as front with a process id. Without flags the entry is
    // left out of the arguments altogether, not sent as null.
    void on_key(std::int32_t pid, int key, Json action, std::optional<std::uint64_t> flags = {}) {
        Json args{{"pid", pid}, {"keyCode", key}, {"action", std::move(action)}};
        if (flags) args["flags"] = *flags;
        ASSERT_TRUE(sim_.world->handle("chat.on_key", args));
    }

    // The row on its blocking worker, while the test thread serves the main
    // queue (the delivery looks the key layout up there) and moves the clock
    // by `step` each time the row and the timers it woke sleep again.
    std::shared_ptr<quillmorne::testing::RecordingResponder> begin(Json args) {
        auto responder = std::make_shared<quillmorne::testing::RecordingResponder>();
        auto inv = quillmorne::testing::make_call("meeting_post_consent", std::move(args),
                                                  responder, "meeting");
        // Taken before the command is handed over, so elapsed_s covers its first pause as well.
        started_ns_ = clock().uptime_raw_ns();
        // EXPECT rather than ASSERT, because a fatal assertion can only be used in a function that
        // returns void.
        EXPECT_TRUE(commands::invoke_handler(*app_, table_, *runtime_, std::move(inv)));
        return responder;
    }
    // Alternates between letting the row settle and moving the test clock one step, until an
    // answer arrives. With the default step, a row that sleeps 900 ms needs 90 rounds. A row that
    // fails to settle or to answer is recorded as a test failure and yields an empty Reply.
    Reply finish(const std::shared_ptr<quillmorne::testing::RecordingResponder>& responder,
                 std::chrono::milliseconds step = 10ms) {
        // This limit is in real time, not on the test clock, so a row that stays stuck ends the
        // loop after a minute however far the simulated time has moved.
        const auto patience = std::chrono::steady_clock::now() + 60s;
        for (;;) {
            if (!quillmorne::testing::settle_serving(clock(), app_->main_queue())) {
                ADD_FAILURE() << "the row did not settle";
                break;
            }
            // Checked after settling and before the advance, so the clock stands still once the
            // answer is in and elapsed_s is not inflated by a further step.
            if (responder->answers() > 0 || std::chrono::steady_clock::now() >= patience) break;
            clock().advance(step);
        }
        serve();
        auto reply = responder->take(0ms);
        if (!reply) {
            ADD_FAILURE() << "no answer";
            return {};
        }
        return {reply->ok, reply->value};
    }
    Reply post(Json args) { return finish(begin(std::move(args))); }
    // Key releases are dropped so that one press counts once; the order of posting is kept, which
    // lets tests compare the first, second and last key.
    std::vector<std::pair<int, std::uint64_t>> key_downs() {
        std::vector<std::pair<int, std::uint64_t>> out;
        for (const auto& k : services().input->posted_keys())
            if (k.down) out.emplace_back(k.key_code, k.flags);
        return out;
    }
    // Compares the key code alone, so a press with any modifier flags counts.
    bool posted(int key) {
        for (const auto& [k, f] : key_downs())
            if (k == key) return true;
        return false;
    }
    // Process ids in the order of activation: the front is the first application brought forward,
    // the back the last one, which shows whether focus was given back.
    std::vector<std::int32_t> activated() {
        std::vector<std::int32_t> out;
        for (const auto& [pid, style] : services().workspace->activations()) out.push_back(pid);
        return out;
    }
    std::vector<std::string> sent(std::int32_t pid) { return sim_.call_chats->sent(pid); }
    // Dividing by a floating-point 1e9 keeps the fraction: 3,200,000,000 ns gives 3.2. The value
    // means something only after begin has set the start.
    double elapsed_s() const { return (sim_.clock->uptime_raw_ns() - started_ns_) / 1e9; }

    std::shared_ptr<context::ContextDetector> detector_;
    std::shared_ptr<inject::TextInserter> inserter_;
    std::uint64_t started_ns_ = 0;
    // Declared last and therefore destroyed first, so the worker pool goes before the inserter,
    // the detector and the base fixture's members.
    std::unique_ptr<runtime::AsyncRuntime> runtime_;
};

TEST_F(Consent, ZoomChatGetsTheTrimmedMessageAndTheFocusGoesBack) {
    auto r = post({{"message", "  We record this call.\n "}});
    ASSERT_TRUE(r.ok) << r.value.dump();
    EXPECT_EQ(r.value, "Zoom");
    EXPECT_EQ(sent(kZoom), std::vector<std::string>{"We record this call."});
    // The window was raised, Escape, the chat shortcut, Command-V, Return.
    bool raised = false;
    // The raise may be recorded on any element; the test asks only that one happened.
    for (const auto& [element, action] : services().accessibility->actions())
        raised = raised || action == "AXRaise";
    EXPECT_TRUE(raised);
    const auto keys = key_downs();
    // Fatal, since the lines below index into the list and would read past its end if it were
    // empty or too short. Command-V lies between the second and the last key and is not compared
    // here.
    ASSERT_GE(keys.size(), 4u);
    EXPECT_EQ(keys.front(), (std::pair<int, std::uint64_t>{53, 0}));
    EXPECT_EQ(keys[1], (std::pair<int, std::uint64_t>{4, 0x120000}));
    EXPECT_EQ(keys.back(), (std::pair<int, std::uint64_t>{36, 0}));
    EXPECT_EQ(activated().front(), kZoom);
    EXPECT_EQ(activated().back(), kNotes);
    EXPECT_GE(elapsed_s(), 3.2);  // every pause ran on the platform clock
}

TEST_F(Consent, ThePausesRunOnTheClockAndTheFrontIsCheckedBeforeTheFirstKey) {
    auto pending = begin({{"message", "hello"}});
    // Activated, then 900 ms of quiet before Escape.
    ASSERT_TRUE(clock().wait_for_deadline(900ms));
    EXPECT_EQ(activated(), std::vector<std::int32_t>{kZoom});
    EXPECT_TRUE(key_downs().empty());
    services().workspace->set_frontmost(kNotes);  // the person clicks away
    // Exactly the length of the pause, so the row wakes and looks at the frontmost application
    // with Notes already there.
    clock().advance(900ms);
    auto r = finish(pending);
    EXPECT_EQ(r.value, "failed:activate");
    EXPECT_TRUE(key_downs().empty());  // not even Escape went to Notes
    EXPECT_EQ(activated().back(), kNotes);
}

// With opensAfter at 2 the first press leaves the chat closed, so success depends on the row
// noticing that there is no field and pressing the shortcut again.
TEST_F(Consent, TheChatOpensOnlyAfterTheSecondShortcut) {
    ASSERT_TRUE(sim_.world->handle("chat.add", {{"pid", kZoom},
                                                {"title", "Zoom Meeting"},
                                                {"shortcut", {{"keyCode", 4}, {"flags", 0x120000}}},
                                                {"opensAfter", 2}}));
    auto r = post({{"message", "hello"}});
    ASSERT_TRUE(r.ok) << r.value.dump();
    EXPECT_EQ(sim_.call_chats->shortcut_presses(kZoom), 2);
    EXPECT_EQ(sent(kZoom), std::vector<std::string>{"hello"});
}

TEST_F(Consent, AnotherApplicationInFrontMidWayStopsBeforeTheNextKey) {
    // Notes comes to the front as Escape is posted.
    on_key(kZoom, 53, {{"front", kNotes}});
    auto r = post({{"message", "hello"}});
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.value, "failed:activate");
    EXPECT_FALSE(posted(4));   // no chat shortcut typed into Notes
    EXPECT_FALSE(posted(36));  // nor Return
    EXPECT_EQ(sim_.text_apps->field_text(kNotes), "");
    EXPECT_EQ(activated().back(), kNotes);  // the earlier application given back
}

TEST_F(Consent, LosingTheFieldAfterTheDeliveryLeavesTheTextUnsent) {
    // The flags limit the reaction to key 9 with Command held. Zoom stays in front, so the answer
    // is failed:field and not failed:activate, and Return is withheld.
    on_key(kZoom, 9, "unfocus", 0x100000);  // as Command-V lands
    auto r = post({{"message", "hello"}});
    EXPECT_EQ(r.value, "failed:field");
    EXPECT_FALSE(posted(36));
    EXPECT_TRUE(sent(kZoom).empty());
    EXPECT_EQ(activated().back(), kNotes);
}

// The other side of the limit from opensAfter 2: a chat that needs three presses gets two, and the
// row then gives up.
TEST_F(Consent, NoFieldAfterTwoShortcuts) {
    ASSERT_TRUE(sim_.world->handle("chat.add", {{"pid", kZoom},
                                                {"title", "Zoom Meeting"},
                                                {"shortcut", {{"keyCode", 4}, {"flags", 0x120000}}},
                                                {"opensAfter", 3}}));
    auto r = post({{"message", "hello"}});
    EXPECT_EQ(r.value, "failed:field");
    EXPECT_EQ(sim_.call_chats->shortcut_presses(kZoom), 2);
}

// Even when the call application refuses to come forward, the row activates Notes at the end,
// without having posted a key.
TEST_F(Consent, ActivationRefused) {
    ASSERT_TRUE(sim_.world->handle("workspace.set_app_details",
                                   {{"pid", kZoom}, {"refusesActivation", true}}));
    auto r = post({{"message", "hello"}});
    EXPECT_EQ(r.value, "failed:activate");
    EXPECT_TRUE(key_downs().empty());
    EXPECT_EQ(activated().back(), kNotes);
}

// The part after "failed:" is the reason reported by the text delivery.
TEST_F(Consent, SecureInputIsTheDeliverysReason) {
    ASSERT_TRUE(sim_.world->handle("workspace.set_secure_input", {{"on", true}, {"pid", 77}}));
    auto r = post({{"message", "hello"}});
    EXPECT_EQ(r.value, "failed:secure_input");
    EXPECT_EQ(activated().back(), kNotes);
}

TEST_F(Consent, NothingIsGivenBackWhenTheCallWasFrontAlready) {
    services().workspace->set_frontmost(kZoom);
    auto r = post({{"message", "hello"}});
    ASSERT_TRUE(r.ok) << r.value.dump();
    // Passes with no activation at all as well as with Zoom alone; what it rules out is a switch
    // to Notes or another application.
    for (auto pid : activated()) EXPECT_EQ(pid, kZoom);
}

TEST_F(Consent, GoogleMeetInABrowser) {
    // Ends the Zoom recording from SetUp, so the browser is the one application left recording.
    ASSERT_TRUE(sim_.world->handle("audio.remove_process", {{"object", 1001}}));
    ASSERT_TRUE(
        sim_.world->handle("chat.add", {{"pid", kChrome},
                                        {"name", "Google Chrome"},
                                        {"bundleId", "com.google.Chrome"},
                                        {"title", "Standup - Google Meet"},
                                        {"shortcut", {{"keyCode", 8}, {"flags", 0x140000}}}}));
    recording(1060, kChrome, "com.google.Chrome");
    auto r = post({{"message", "hello"}});
    ASSERT_TRUE(r.ok) << r.value.dump();
    EXPECT_EQ(r.value, "Google Meet");
    EXPECT_EQ(sent(kChrome), std::vector<std::string>{"hello"});
}

// The cases run in order on one shared world, and each builds on the changes before it: the third
// ends the Zoom call, the fourth starts a Teams call, the fifth swaps Teams for Zoom and withdraws
// Accessibility. Reordering them changes the expected answers.
TEST_F(Consent, EarlyFailuresChangeNothingOnScreen) {
    const std::string five_hundred(500, 'x');
    struct Case {
        const char* what;
        std::function<void()> world;
        Json args;
        std::string answer;
    };
    // The length limit applies after trimming. 501 characters are refused, while 500 with a space
    // on each side, 502 in total, pass the message check and get as far as no_call.
    const std::vector<Case> cases = {
        {"blank message", [] {}, {{"message", " \n\t "}}, "failed:message"},
        {"501 characters", [] {}, {{"message", five_hundred + "y"}}, "failed:message"},
        {"500 characters, no call",
         [&] {
             ASSERT_TRUE(sim_.world->handle("audio.remove_process", {{"object", 1001}}));
         },
         {{"message", " " + five_hundred + " "}},
         "no_call"},
        {"a Teams call",
         [&] {
             ASSERT_TRUE(sim_.world->handle(
                 "workspace.add_app", {{"pid", kTeamsPid}, {"bundleId", "com.microsoft.teams2"}}));
             recording(1020, kTeamsPid, "com.microsoft.teams2");
         },
         {{"message", "hi"}},
         "unsupported"},
        {"no Accessibility",
         [&] {
             ASSERT_TRUE(sim_.world->handle("audio.remove_process", {{"object", 1020}}));
             recording(1001, kZoom, "us.zoom.xos");
             services().accessibility->set_trusted(false);
         },
         {{"message", "hi"}},
         "failed:accessibility"},
    };
    for (const auto& c : cases) {
        c.world();
        auto r = post(c.args);
        EXPECT_FALSE(r.ok) << c.what;
        EXPECT_EQ(r.value, c.answer) << c.what;
        EXPECT_TRUE(key_downs().empty()) << c.what;
        // Empty means that no application was brought forward, and also that none was given back.
        EXPECT_TRUE(activated().empty()) << c.what;
    }
    // A missing or wrongly typed message is refused as a bad argument, with a text that lacks the
    // "failed:" prefix. Accessibility is still off from the last case, yet that is not the answer
    // here.
    for (const Json& bad : {Json::object(), Json{{"message", 5}}, Json{{"message", nullptr}}}) {
        auto r = post(bad);
        EXPECT_FALSE(r.ok);
        EXPECT_TRUE(r.value.is_string());
        // rfind with position 0 returns 0 only when the text starts with the prefix, so any other
        // result means that it does not.
        EXPECT_NE(r.value.get<std::string>().rfind("failed:", 0), 0u) << r.value;
    }
}

}  // namespace
}  // namespace quillmorne::meeting::test
