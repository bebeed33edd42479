// One dictation road through the command table, as the page plays it:
// get_recording_context at the start, paste_text at the end, the text in the
// simulated field and the person's pasteboard given back. And the rows'
// argument errors, which touch nothing.

#include "commands/commands.h"
#include "inject_fixture.h"

namespace quillmorne::inject::testing {
namespace {

class Road : public InjectFixture {
  protected:
    void SetUp() override {
        InjectFixture::SetUp();
        app_.manage(detector_);
        app_.manage(inserter_);
    }
    // One call as the page makes it. A blocking row sleeps on the clock on a
    // pool thread that the clock's settle() follows: time moves on in 5 ms
    // steps whenever the row sleeps, until it answers. The other rows never
    // sleep on the clock.
    quillmorne::testing::RecordingResponder::Reply call(const std::string& name, Json args) {
        auto responder = std::make_shared<quillmorne::testing::RecordingResponder>();
        std::optional<quillmorne::testing::RecordingResponder::Reply> reply;
        {
            // A runtime of the call's own: its threads end with it, so none that
            // the clock woke stays awake in a pool after the call.
            runtime::AsyncRuntime rt(1, 1);
            quillmorne::testing::settle_blocking_work(rt, sim_.clock);
            EXPECT_TRUE(commands::invoke_handler(
                app_, table_, rt,
                quillmorne::testing::make_call(name, std::move(args), responder)));
            const auto* row = table_.find(name);
            if (row && row->mode == commands::Mode::Blocking) {
                while (responder->answers() == 0) {
                    if (!sim_.clock->settle()) {
                        ADD_FAILURE() << name << " does not settle";
                        break;
                    }
                    // Answered, or asleep on the clock.
                    if (responder->answers() == 0) sim_.clock->advance(5ms);
                }
            }
            reply = responder->take(std::chrono::seconds(30));
            rt.shutdown();
        }
        quiet();
        EXPECT_TRUE(reply) << name;
        return reply.value_or(quillmorne::testing::RecordingResponder::Reply{false, Json()});
    }
    commands::CommandTable table_ = commands::build_command_table();
};

TEST_F(Road, RecordingContextThenPasteTextDeliversAndRestores) {
    // Recording starts in Notes; the person then looks at another window.
    auto start = call("get_recording_context", Json::object());
    ASSERT_TRUE(start.ok);
    const Json context = start.value["appContext"];
    EXPECT_EQ(context["reason"], "recording_start");
    EXPECT_EQ(context["hwnd"], "50");
    EXPECT_EQ(start.value["probe"]["verdict"], "editable");
    EXPECT_EQ(start.value["probe"]["editable"], true);
    sim_.text_apps->add({.pid = 90, .name = "Browser"});
    sim_.services.workspace->set_frontmost(90);
    sim_.text_apps->set_field_focused(kNotes, false);

    auto pasted = call("paste_text", Json{{"text", "Dear team,"},
                                          {"hwnd", context["hwnd"]},
                                          {"focusHwnd", context["focusHwnd"]},
                                          {"restoreClipboard", true},
                                          {"targetPid", context["pid"]}});
    ASSERT_TRUE(pasted.ok);
    EXPECT_EQ(pasted.value, Json({{"ok", true},
                                  {"strategy", "clipboard_cmd_v"},
                                  {"reason", nullptr},
                                  {"detail", "pid=50"},
                                  {"uncertain", false}}));
    EXPECT_EQ(field(), "Dear team,");
    EXPECT_EQ(sim_.text_apps->field_text(90), "");
    pass(600ms);
    EXPECT_EQ(sim_.pasteboard->items(), restored(person_));
}

TEST_F(Road, ContextRowsTagTheirSnapshots) {
    auto probe = call("get_probe_result", Json::object());
    ASSERT_TRUE(probe.ok);
    EXPECT_EQ(probe.value["verdict"], "editable");
    EXPECT_EQ(detector_->snapshot()->reason, "probe");
    auto query = call("get_active_app_context", Json::object());
    ASSERT_TRUE(query.ok);
    EXPECT_EQ(query.value["reason"], "query");
    EXPECT_EQ(query.value["processName"], "Notes");
    EXPECT_EQ(detector_->snapshot()->reason, "query");
    // Neither set the pending focus target.
    EXPECT_FALSE(detector_->focus_capture()->pending_focus_target().take());

    // This application itself frontmost: the probe says so, editable or not.
    const auto own = static_cast<std::int32_t>(sim_.system_info->process_id());
    sim_.text_apps->add({.pid = own, .name = "Quillmorne"});
    sim_.services.workspace->set_frontmost(own);
    auto start = call("get_recording_context", Json::object());
    ASSERT_TRUE(start.ok);
    EXPECT_EQ(start.value["appContext"]["pid"], own);
    EXPECT_EQ(start.value["probe"]["verdict"], "self_process");
    EXPECT_EQ(start.value["probe"]["isCurrentAppProcess"], true);
    EXPECT_EQ(start.value["probe"]["editable"], true);
}

TEST_F(Road, MalformedPasteArgumentsAreRefusedBeforeAnything) {
    const std::string prefix = "invalid args `targetPid` for command `paste_text`: ";
    struct Case {
        Json args;
        std::string error;
    } cases[] = {
        {Json::object(), "command paste_text missing required key text"},
        {Json{{"text", 5}},
         "invalid args `text` for command `paste_text`: invalid type: integer `5`, expected a "
         "string"},
        {Json{{"text", "x"}, {"targetPid", "50"}},
         prefix + "invalid type: string \"50\", expected i32"},
        {Json{{"text", "x"}, {"targetPid", 4294967346LL}},
         prefix + "invalid value: integer `4294967346`, expected i32"},
        {Json{{"text", "x"}, {"targetPid", -2147483649LL}},
         prefix + "invalid value: integer `-2147483649`, expected i32"},
        {Json{{"text", "x"}, {"targetPid", 1.5}},
         prefix + "invalid type: floating point `1.5`, expected i32"},
        {Json{{"text", "x"}, {"restoreClipboard", "yes"}},
         "invalid args `restoreClipboard` for command `paste_text`: invalid type: string "
         "\"yes\", expected a boolean"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.dump());
        auto reply = call("paste_text", c.args);
        EXPECT_FALSE(reply.ok);
        EXPECT_EQ(reply.value, Json(c.error));
    }
    EXPECT_TRUE(sim_.services.input->posted_keys().empty());
    EXPECT_EQ(sim_.pasteboard->items(), person_);
    // A negative pid within range is accepted and ignored.
    auto reply = call("paste_text", Json{{"text", "x"}, {"hwnd", "50"}, {"targetPid", -1}});
    ASSERT_TRUE(reply.ok);
    EXPECT_EQ(reply.value["detail"], "pid=50");
    // Only the text: the four optional arguments are none, the capture chooses.
    reply = call("paste_text", Json{{"text", "only"}});
    ASSERT_TRUE(reply.ok);
    EXPECT_EQ(reply.value, Json({{"ok", true},
                                 {"strategy", "clipboard_cmd_v"},
                                 {"reason", nullptr},
                                 {"detail", "pid=50"},
                                 {"uncertain", true}}));
}

}  // namespace
}  // namespace quillmorne::inject::testing
