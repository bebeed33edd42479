// The system-service rows through the dispatcher: argument decoding (the
// guide record as the row reads it), the rows' own error texts and answers,
// on a simulated Mac whose services the app manages.

#include <gtest/gtest.h>

#include "context/context_detector.h"
#include "inject/text_insertion.h"
#include "macos/system_services.h"
#include "store_fixture.h"
#include "util/text.h"
#include "util/thread_name.h"

namespace quillmorne::commands {
namespace {

class SystemRows : public testing::StoreFixture {
  protected:
    // The base SetUp has to come first, as it opens the store and fills the command table. The
    // services are built on the simulated ports, so a test can see their effects through
    // sim_.services.
    void SetUp() override {
        StoreFixture::SetUp();
        util::mark_main_thread();  // sync rows run here, as on the shell's main thread
        app_.manage(std::make_shared<macos::SystemServices>(*sim_.ports));
    }
    void TearDown() override {
        // Takes things down in reverse: the services added here stop first, then the base stops
        // the hook manager.
        app_.state<macos::SystemServices>().stop();
        StoreFixture::TearDown();
    }
};

TEST_F(SystemRows, BadArgumentsGetTheirErrorAndChangeNothing) {
    // An absent key and a key holding null get different texts: "missing required key" for the
    // first, "invalid type: null" for the second. Unknown names are refused with the name quoted.
    // The snapshots around the loop show that none of these calls touched the settings.
    struct Case {
        const char* command;
        Json args;
        std::string error;
    } cases[] = {
        {"request_macos_permission", Json{{"kind", "camera"}}, "unknown permission: camera"},
        {"request_macos_permission", Json::object(),
         "command request_macos_permission missing required key kind"},
        {"open_system_settings", Json{{"pane", "bluetooth"}}, "unknown settings pane: bluetooth"},
        {"copy_text", Json{{"text", nullptr}},
         "invalid args `text` for command `copy_text`: invalid type: null, expected a string"},
    };
    const auto before = snapshot();
    for (const auto& c : cases) {
        auto r = call(c.command, c.args);
        EXPECT_TRUE(r.handled) << c.command;
        EXPECT_FALSE(r.ok) << c.command;
        EXPECT_EQ(r.value, Json(c.error)) << c.command;
    }
    EXPECT_EQ(snapshot(), before);
}

// The bubble's Copy after a missed pick-up: the person's copy stands, no
// restore still waiting puts the old contents back; a copy that fails leaves
// the restore waiting.
TEST_F(SystemRows, CopyTextEndsAWaitingPasteboardRestore) {
    context::ContextDetector detector(*sim_.ports, nullptr);
    auto inserter = std::make_shared<inject::TextInserter>(*sim_.ports, detector.focus_capture(),
                                                           nullptr, nullptr);
    app_.manage(inserter);
    auto& guard = inserter->pasteboard_guard();
    // Leaves a restore pending: "orig" is saved, "dictated" is written over it, and the restore is
    // scheduled to bring "orig" back. The change count is read straight after the write so that it
    // belongs to that write and not to a later one.
    auto waiting_restore = [&] {
        sim_.pasteboard->set_items({{{"public.utf8-plain-text", "orig"}}});
        auto saved = guard.save();
        ASSERT_TRUE(saved);
        ASSERT_TRUE(guard.write_text("dictated"));
        const auto count = sim_.pasteboard->change_count();
        guard.restore_later(*saved, guard.commit_write(saved, count), count,
                            inject::kMissedPickupGrace);
    };
    // An ASSERT inside the lambda only leaves the lambda, so this wrapper is needed to end the
    // test when the preparation fails.
    ASSERT_NO_FATAL_FAILURE(waiting_restore());
    app_.set_clipboard_fails(true);
    // The failed copy comes first, because it must leave the restore in place for the successful
    // copy to cancel. The count stays at 1 here and drops to 0 only after the second call.
    EXPECT_FALSE(call("copy_text", Json{{"text", "dictated"}}).ok);
    EXPECT_EQ(guard.active_restores(), 1u);
    app_.set_clipboard_fails(false);
    auto copied = call("copy_text", Json{{"text", "dictated"}});
    EXPECT_TRUE(copied.ok) << copied.value;
    EXPECT_EQ(app_.clipboard(), "dictated");
    EXPECT_EQ(guard.active_restores(), 0u);
    EXPECT_FALSE(guard.restore_pending());
    // Asks for the restore at once. Had the copy left it pending, "orig" would come back and the
    // next check would fail.
    guard.restore_now();
    EXPECT_EQ(sim_.pasteboard->read_string(), "dictated");
    guard.stop();
}

// A page's huge argument is never echoed whole: each error quotes a short
// prefix of it.
TEST_F(SystemRows, ErrorsQuoteAHugeArgumentShort) {
    const std::string huge(1 << 20, 'x');
    // The expected texts are built with the same helper as the short quote, so they would still
    // match if it stopped shortening. The 300-byte limit in the loop is the separate check that
    // the answer really is short.
    const std::string quoted = util::excerpt(huge);
    struct Case {
        const char* command;
        Json args;
        std::string error;
    } cases[] = {
        {"request_macos_permission", Json{{"kind", huge}}, "unknown permission: " + quoted},
        {"open_system_settings", Json{{"pane", huge}}, "unknown settings pane: " + quoted},
        {"auth_begin_browser", Json{{"provider", huge}, {"onReady", nullptr}},
         "invalid args `provider` for command `auth_begin_browser`: unknown variant `" + quoted +
             "`, expected one of `google`, `apple`, `microsoft`"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command);
        auto r = call(c.command, c.args);
        EXPECT_TRUE(r.handled);
        EXPECT_FALSE(r.ok);
        EXPECT_EQ(r.value, Json(c.error));
        EXPECT_LT(r.value.dump().size(), 300u);
    }
}

// The guide record exactly as open_system_settings reads it: the object form,
// the array form, null; every other shape is refused before anything opens.
TEST_F(SystemRows, TheGuideRecordOfOpenSystemSettings) {
    sim_.services.accessibility->set_trusted(false);
    const std::string prefix = "invalid args `guide` for command `open_system_settings`: ";
    // The object form takes its fields in any order and ignores extra ones; the array form needs
    // exactly two elements, title then detail. Null means no guide and still opens the pane. A
    // missing, null or wrongly typed field is refused with the reason after the common prefix.
    struct Case {
        Json guide;
        std::optional<std::string> error;  // none: accepted
        std::optional<std::string> title;  // the panel's title when one is shown
    } cases[] = {
        {Json{{"title", "Allow"}, {"detail", "Drag it"}}, std::nullopt, "Allow"},
        {Json{{"detail", "D"}, {"title", "Reordered"}, {"extra", 1}}, std::nullopt, "Reordered"},
        {Json::array({"From array", "D"}), std::nullopt, "From array"},
        {Json(nullptr), std::nullopt, std::nullopt},
        {Json{{"title", "T"}}, prefix + "missing field `detail`", std::nullopt},
        {Json{{"title", 7}, {"detail", "D"}},
         prefix + "invalid type: integer `7`, expected a string", std::nullopt},
        {Json{{"title", "T"}, {"detail", nullptr}},
         prefix + "invalid type: null, expected a string", std::nullopt},
        {Json::array({"T"}),
         prefix + "invalid length 1, expected struct SettingsGuide with 2 elements", std::nullopt},
        {Json("T"), prefix + "invalid type: string \"T\", expected struct SettingsGuide",
         std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.guide.dump());
        // Taken anew for each case, because the list of started processes keeps growing over the
        // loop. An accepted call adds exactly one and a refused call adds none, so the guide must
        // be decoded before the pane is opened.
        const auto opened_before = sim_.services.process->detached_runs().size();
        auto r = call("open_system_settings", Json{{"pane", "accessibility"}, {"guide", c.guide}});
        ASSERT_TRUE(r.handled);
        if (c.error) {
            EXPECT_FALSE(r.ok);
            EXPECT_EQ(r.value, Json(*c.error));
            EXPECT_EQ(sim_.services.process->detached_runs().size(), opened_before);
        } else {
            EXPECT_TRUE(r.ok) << r.value.dump();
            EXPECT_EQ(sim_.services.process->detached_runs().size(), opened_before + 1);
        }
        auto live = sim_.services.panels->live_panels();
        if (c.title) {
            // Has to stop the test on failure, since the next line reads live[0].
            ASSERT_EQ(live.size(), 1u);
            EXPECT_EQ(sim_.services.panels->panel(live[0])->layout.title.text, *c.title);
        }
        // Closes the panel after every case so that the next one starts with none, and a single
        // live panel can only come from its own call. Closing also succeeds when no panel was
        // shown, as after a refused guide.
        ASSERT_TRUE(call("close_settings_guide").ok);
        EXPECT_TRUE(sim_.services.panels->live_panels().empty());
    }
}

TEST_F(SystemRows, RestartAppNeverAnswers) {
    auto responder = std::make_shared<testing::RecordingResponder>();
    ASSERT_TRUE(invoke_handler(app_, table_, testing::test_runtime(),
                               testing::make_call("restart_app", Json::object(), responder)));
    // Gives a late answer 50 ms to appear. The command still counts as handled: the dispatcher
    // accepted it, and only the reply is withheld.
    EXPECT_FALSE(responder->take(std::chrono::milliseconds(50)));
    EXPECT_EQ(responder->answers(), 0);
    // Kept by the app until the restart ends it, so no shell answers it as dropped.
    EXPECT_GT(responder.use_count(), 1);
}

TEST_F(SystemRows, MoveToApplicationsAnswersNullThenTheAppExitsOrAPlainText) {
    // Makes the copy tool exit with 3. The failure text then shows the whole command line with its
    // status, and the app must not exit, since nothing was moved.
    ASSERT_TRUE(
        sim_.world->handle("process.set_program", {{"path", "/usr/bin/ditto"}, {"exitCode", 3}}));
    auto failed = call("move_to_applications");
    EXPECT_FALSE(failed.ok);
    EXPECT_EQ(failed.value,
              Json("\"/usr/bin/ditto\" \"/Applications/quillmorne.app\" "
                   "\"/Applications/.quillmorne.app.incoming\" failed with exit status: 3"));
    EXPECT_TRUE(app_.exit_codes().empty());

    // Setting the program again without an exit code replaces the failing one, so the same command
    // now succeeds. It answers null, and the app is asked to exit once, with code 0.
    ASSERT_TRUE(sim_.world->handle("process.set_program", {{"path", "/usr/bin/ditto"}}));
    auto moved = call("move_to_applications");
    EXPECT_TRUE(moved.ok);
    EXPECT_EQ(moved.value, Json(nullptr));
    EXPECT_EQ(app_.exit_codes(), std::vector<int>{0});
}

TEST_F(SystemRows, ScoringRefusesMalformedBuffersAndScoresGoodOnes) {
    auto score = [&](Json candidates) {
        auto responder = std::make_shared<testing::RecordingResponder>();
        EXPECT_TRUE(invoke_handler(
            app_, table_, testing::test_runtime(),
            testing::make_call("score_microphones", Json{{"candidates", std::move(candidates)}},
                               responder)));
        return responder->take();
    };
    // Three depths of damage: no list at all, a list whose element is not a buffer, and a buffer
    // holding 40000. The last is refused while 0, 1 and -1 pass below, so the size of a number is
    // checked as well as its type.
    for (Json bad : {Json("x"), Json::array({Json("x")}), Json::array({Json::array({40000})})}) {
        auto r = score(bad);
        ASSERT_TRUE(r.has_value());
        EXPECT_FALSE(r->ok) << bad.dump();
        // Searching backwards from position 0 can only match at the very start, so this is a
        // "starts with" test. The reason after the prefix is left open.
        EXPECT_EQ(r->value.get<std::string>().rfind(
                      "invalid args `candidates` for command `score_microphones`: ", 0),
                  0u)
            << r->value.dump();
    }
    // Results match the buffers one for one: two go in and two come out, so an empty buffer is
    // scored and neither skipped nor refused.
    auto good = score(Json::array({Json::array({0, 1, -1}), Json::array()}));
    ASSERT_TRUE(good.has_value());
    ASSERT_TRUE(good->ok) << good->value.dump();
    ASSERT_EQ(good->value.size(), 2u);
    EXPECT_TRUE(good->value[0].contains("voicedFrames"));
}

TEST_F(SystemRows, LanguageAndPermissionsAnswerRecords) {
    auto lang = call("get_system_ui_language");
    ASSERT_TRUE(lang.ok);
    EXPECT_EQ(lang.value, "en");
    auto permissions = call("get_macos_permissions");  // a blocking row
    ASSERT_TRUE(permissions.ok) << permissions.value.dump();
    // Reads the name of the first member, so this pins which field leads the record and not only
    // that it is present.
    EXPECT_EQ(permissions.value.begin().key(), "applicable");
}

TEST_F(SystemRows, WithoutTheServicesARowAnswersTheStateError) {
    // An app with nothing registered, used with the fixture's filled command table: the row is
    // found, but the services it needs are not. The call still counts as handled, and the caller
    // gets an error naming the command and the missing "services".
    testing::FakeApp bare;
    auto responder = std::make_shared<testing::RecordingResponder>();
    ASSERT_TRUE(
        invoke_handler(bare, table_, testing::test_runtime(),
                       testing::make_call("get_system_ui_language", Json::object(), responder)));
    auto r = responder->take();
    ASSERT_TRUE(r);
    EXPECT_FALSE(r->ok);
    EXPECT_EQ(r->value, Json(state_missing_error("get_system_ui_language", "services")));
}

}  // namespace
}  // namespace quillmorne::commands
