// The command reference's answer shapes, checked against the program itself:
// every row runs with example arguments in the app as the start-up assembles
// it (headless, on the simulated Mac, signed in through the stand-in), and
// each answer must have the shape its reference row gives, so the README's
// reference cannot drift from what the commands answer.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <set>
#include <thread>

#include "app/builder.h"
#include "app/support.h"
#include "auth/service.h"
#include "commands/commands.h"
#include "commands/reference.h"
#include "standin/profile.h"
#include "standin/standin.h"
#include "support/fake_app.h"
#include "util/thread_name.h"

using namespace quillmorne;
using namespace quillmorne::testing;

namespace {

// The text must parse as JSON, since it goes straight to Json::parse. window is the label of the
// window the call is made from, which differs from "main" for rows that belong to the meeting or
// overlay page.
struct Example {
    const char* args;  // JSON text
    const char* window = "main";
};

// Arguments each row is called with (none: an empty object). Rows run in
// name order, after a meeting was saved, with kFirst before and kLast after.
const std::map<std::string, Example> kExamples = {
    {"append_debug_log", {R"({"payload":{"note":"x"}})"}},
    {"copy_text", {R"({"text":"hello"})"}},
    {"get_mic_mute_state", {R"({"deviceLabel":null})"}},
    {"get_ptt_physical_key_states", {R"({"codes":["Fn","KeyA"]})"}},
    {"meeting_capture_pause", {R"({"paused":false})"}},
    {"meeting_capture_start", {R"({"screen":false,"record":false})"}},
    {"meeting_configure", {R"({"enabled":true,"detect":false,"hotkey":false,"protected":false})"}},
    {"meeting_decline_offer", {R"({"appName":"Zoom"})"}},
    {"meeting_glass_motion",
     {R"({"travels":[{"from":{"x":0,"y":10,"width":100,"height":50},
                      "to":{"x":10,"y":10,"width":100,"height":50},
                      "durationMs":200,"curve":[0.2,0,0.2,1]}]})",
      "meeting"}},
    {"meeting_journal_append",
     {R"({"entries":[{"kind":"line","track":0,"start_ms":0,"name":"You","text":"Hi"}]})",
      "meeting"}},
    {"meeting_keyboard", {R"({"held":false})", "meeting"}},
    {"meeting_leftover_discard", {R"({"leftover":"1"})"}},
    {"meeting_leftover_recover", {R"({"leftover":"1","id":"m-3"})"}},
    {"meeting_layout", {R"({"surfaces":[{"x":0,"y":10,"width":100,"height":50}]})", "meeting"}},
    {"meeting_window_ready", {"{}", "meeting"}},
    {"meeting_open_window", {R"({"protected":false})"}},
    {"meeting_post_consent", {R"({"message":"Notes are taken"})"}},
    {"meeting_pointer_held", {R"({"held":false})"}},
    {"meeting_question_keys", {R"({"enabled":false})"}},
    {"meeting_recording_audio", {R"({"id":"m-1"})"}},
    {"meeting_recording_finish", {R"({"id":"m-1"})"}},
    {"meeting_recording_frames", {R"({"id":"m-1"})"}},
    {"meeting_request_permission", {R"({"kind":"microphone"})"}},
    {"meeting_screen_frames", {R"({"fromMs":0,"toMs":1000,"count":2})"}},
    {"meeting_set_protected", {R"({"protected":false})"}},
    {"meeting_show_in_app", {R"({"meetingId":"m-1"})"}},
    {"meeting_store_delete", {R"({"id":"m-other"})"}},
    {"meeting_store_get", {R"({"id":"m-1"})"}},
    {"meeting_store_save",
     {R"({"record":{"id":"m-2","title":"Budget review","startedAt":1767225600000,
                    "durationMs":60000,"summary":"Budget","data":{}}})"}},
    {"meeting_store_search", {R"({"query":"planning"})"}},
    {"open_system_settings", {R"({"pane":"accessibility"})"}},
    {"overlay_hit_regions", {R"({"regions":[{"x":0,"y":0,"width":10,"height":10}]})", "overlay"}},
    {"overlay_ready", {"{}", "overlay"}},
    {"overlay_render_ack", {R"({"data":{"state":"listening"}})", "overlay"}},
    {"paste_text", {R"({"text":"hello"})"}},
    {"present_overlay", {R"({"data":{"state":"listening"}})"}},
    {"request_macos_permission", {R"({"kind":"accessibility"})"}},
    {"score_microphones", {R"({"candidates":[[0,100,-100,50]]})"}},
    {"set_auto_launch", {R"({"enable":true})"}},
    {"set_escape_action_mode", {R"({"mode":"cancel_recording","token":1})"}},
    {"store_get", {R"({"key":"x"})"}},
    {"store_set", {R"({"key":"x","value":[1,2]})"}},
    {"store_set_active_account", {R"({"subject":null})"}},
    {"update_overlay_state", {R"({"data":{"state":"listening"}})"}},
};

// Rows whose value cannot be had here, each with the reason; they must still
// answer (a text).
const std::map<std::string, std::string> kNotHere = {
    {"meeting_post_consent", "needs a call application"},
    {"meeting_speakers_start", "needs the call pages' selectors"},
    {"meeting_recording_audio", "needs a stored recording"},
    {"meeting_leftover_discard", "needs a recording a crashed run left"},
    {"meeting_leftover_recover", "needs a recording a crashed run left"},
    {"updates_install_now", "needs a staged update"},
};
// Rows that open what others answer in, and rows that close it again.
const std::vector<std::string> kFirst = {"present_overlay", "meeting_open_window"};
// In name order these two would run early: the sign-out would come before every meeting row, and
// the close before the rows called from the "meeting" window.
const std::vector<std::string> kLast = {"meeting_close_window", "auth_clear_session"};
// Rows not run here. The service rows are not either: the service suites
// run them against the stand-in.
const std::map<std::string, std::string> kNotRun = {
    {"restart_app", "restarts the app"},
    {"quit_from_tray", "ends the app"},
    {"move_to_applications", "relaunches the app"},
    {"auth_begin_browser", "waits for a browser sign-in"},
    {"updates_check_now", "asks the update feed on the network"},
};

// Separates three results: no answer in time (all defaults), an answered failure whose value is
// the error, and a success whose value is checked against the reference shape.
struct Outcome {
    bool answered = false;
    bool ok = false;
    Json value;
};

// Two threads share the work. The main thread runs the app's queue while a driver thread delivers
// one call after another and waits for each reply; the shapes are compared after both have
// finished, so one bad row does not keep the others from being run.
TEST(CommandAnswers, EveryAnswerHasTheShapeOfItsReferenceRow) {
    TempHome home;
    auto sim = make_sim();
    util::mark_main_thread();
    logging::init_facade_with("off");
    standin::Server server{standin::make_test_authority()};
    server.start();
    // Brings the simulated clock to the present before the storage below is opened with it and
    // before tokens are issued.
    sim.clock->set_unix_ms(std::chrono::duration_cast<std::chrono::milliseconds>(
                               std::chrono::system_clock::now().time_since_epoch())
                               .count());

    app::BuilderInputs inputs;
    inputs.storage =
        storage::Storage::open(environment::data_dir() / "quillmorne.db", sim.clock).value();
    inputs.profile_text = "{}";
    inputs.setup = {keyboard::load_studio_bindings(*inputs.storage), environment::app_support_dir(),
                    false};
    // Kept in a local as well as in the inputs, because the driver lists the rows from it later.
    auto table = std::make_shared<commands::CommandTable>(commands::build_command_table());
    inputs.commands = table;
    inputs.runtime = std::make_shared<runtime::AsyncRuntime>(4, 8);
    inputs.services = make_services(sim);
    net::ClientOptions client_options;
    client_options.extra_trust_pem = server.authority().ca_pem;
    inputs.clients = std::make_shared<net::ClientFactory>(client_options);
    auto builder = app::assemble_builder(inputs);
    auto context = app::build_app_context();
    ASSERT_TRUE(context.ok()) << context.error();
    auto app = shell::headless::build(std::move(builder), std::move(*context), {"quillmorne"});

    // Signed in (the meeting store keeps one account's meetings).
    auto& auth = app->state<auth::AuthState>();
    const auto issued = server.issue_tokens(standin::Server::default_account().subject);
    auto signed_in = auth.commit_sign_in(
        standin::profile_for(server),
        {issued.access_token, issued.refresh_token, "Bearer", issued.expires_in},
        auth.begin_sign_in());
    ASSERT_TRUE(signed_in) << signed_in.error();

    // Written by the driver alone and read here after the join, which is why it has no lock.
    std::map<std::string, Outcome> outcomes;
    std::thread driver;
    // A row without an example is called from "main" with an empty object, so a new command is
    // covered without an entry unless it needs arguments. Each call has its own responder; a reply
    // that arrives after the 30 second limit cannot be taken for the next row's.
    auto run = [&](const std::string& name) {
        Example example{"{}"};
        if (auto it = kExamples.find(name); it != kExamples.end()) example = it->second;
        auto responder = std::make_shared<RecordingResponder>();
        app->deliver(make_call(name, Json::parse(example.args), responder, example.window));
        auto reply = responder->take(std::chrono::seconds(30));
        return reply ? Outcome{true, reply->ok, reply->value} : Outcome{};
    };
    // Posted so that the driver starts once the queue is being served. The waiting happens on a
    // separate thread because blocking this one would stop the queue.
    app->main_queue().post([&] {
        driver = std::thread([&] {
            // Something to find, to list and to get.
            Json saved = Json::parse(kExamples.at("meeting_store_save").args);
            // Reuses the save example under another id and title. "m-1" is what the get row asks
            // for and "Quarterly planning" is what the search for "planning" finds; the delete row
            // names "m-other", an id not saved here, so this meeting is still there for the later
            // rows.
            saved["record"]["id"] = "m-1";
            saved["record"]["title"] = "Quarterly planning";
            auto responder = std::make_shared<RecordingResponder>();
            app->deliver(make_call("meeting_store_save", saved, responder));
            auto reply = responder->take(std::chrono::seconds(30));
            // EXPECT and not ASSERT: leaving the thread's function here would skip the exit posted
            // at its end, and run() would go on waiting.
            EXPECT_TRUE(reply && reply->ok) << (reply ? reply->value.dump() : "no answer");
            // The rows in kFirst and kLast are filtered out of the middle part so that none runs
            // twice. Rows marked as service and those in kNotRun are dropped there too.
            std::vector<std::string> order = kFirst;
            for (const auto& name : table->names())
                if (!kNotRun.count(name) && !table->find(name)->service &&
                    std::find(kFirst.begin(), kFirst.end(), name) == kFirst.end() &&
                    std::find(kLast.begin(), kLast.end(), name) == kLast.end())
                    order.push_back(name);
            order.insert(order.end(), kLast.begin(), kLast.end());
            for (const auto& name : order) outcomes[name] = run(name);
            // Asked for on the main queue after the last row has answered or timed out; the 0 is
            // what run() returns below.
            app->main_queue().post([&] { app->exit(0); });
        });
    });
    EXPECT_EQ(app->run(), 0);
    // Has to come before the outcomes are read and before the locals the driver captured by
    // reference go out of scope.
    driver.join();

    std::map<std::string, const commands::CommandDoc*> docs;
    // Keeps pointers to the entries, so command_docs() must return something that outlives this
    // loop, not a temporary list.
    for (const auto& doc : commands::command_docs()) docs[std::string(doc.name)] = &doc;
    for (const auto& [name, outcome] : outcomes) {
        SCOPED_TRACE(name);
        // Without this stop, docs[name] below would insert a null pointer for an undocumented row
        // and then dereference it.
        ASSERT_TRUE(docs.count(name));
        if (!outcome.answered) {
            ADD_FAILURE() << "no answer";
            continue;
        }
        // Only a failure is excused, and it must carry a text. A row listed in kNotHere that does
        // succeed goes on to the shape check like the others.
        if (!outcome.ok && kNotHere.count(name)) {
            EXPECT_TRUE(outcome.value.is_string()) << outcome.value;
            continue;
        }
        if (!outcome.ok) {
            ADD_FAILURE() << "failed: " << outcome.value.dump();
            continue;
        }
        // An empty result means the shape fits; otherwise it holds the reason. The answer is cut
        // to 400 characters to keep the failure message readable.
        auto mismatch = commands::shape_mismatch(docs[name]->shape, outcome.value);
        EXPECT_FALSE(mismatch) << "answer " << outcome.value.dump().substr(0, 400)
                               << " does not have the shape " << docs[name]->shape << ": "
                               << mismatch.value_or("");
    }
    // The store rows answered records, not empty lists.
    EXPECT_FALSE(outcomes["meeting_store_list"].value.empty());
    // An empty list could fit the shape and hide a search that finds nothing, so the saved meeting
    // has to turn up.
    EXPECT_FALSE(outcomes["meeting_store_search"].value.empty());
    // Both calls need the app, so they come before it is destroyed at the end of the scope. The
    // services stop first, while the runtime is still up.
    inputs.services->stop(*app);
    inputs.runtime->shutdown(&app->main_queue());
}

}  // namespace
