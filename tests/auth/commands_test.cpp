// The account's rows of the command table: argument reading and answers as
// the pages see them.

#include "commands/commands.h"

#include <condition_variable>

#include "auth/service_fixture.h"
#include "commands/reference.h"
#include "runtime/runtime.h"

namespace quillmorne::auth {
namespace {

using namespace std::chrono_literals;
using testing::RecordingResponder;

using testing::ReadyChannel;

class AuthRows : public testing::ServiceFixture {
  protected:
    // The rows run on the fixture's own AuthState, so a sign_in() in a test is seen by the rows,
    // and a row's effect can be read back through auth.
    AuthRows() { app.manage(auth); }

    // Returns without waiting for the answer, so a test can act while the command is still running
    // and take() the reply later.
    std::shared_ptr<RecordingResponder> start(const std::string& command,
                                              util::Json args = util::Json::object()) {
        auto responder = std::make_shared<RecordingResponder>();
        auto inv = testing::make_call(command, std::move(args), responder);
        // Only the string "channel:1" names a channel here; every other value yields null. The
        // lambda holds its own shared_ptr, which keeps the channel alive as long as the invocation
        // keeps the lambda.
        inv.channel_for = [ch = channel](const util::Json& v) -> std::shared_ptr<shell::Channel> {
            return v == "channel:1" ? ch : nullptr;
        };
        EXPECT_TRUE(commands::invoke_handler(app, table, runtime, std::move(inv)));
        return responder;
    }
    // For commands that can answer without further help from the test. A missing answer is
    // recorded as a failure and replaced by a failed reply with a null value, so the caller never
    // dereferences an empty optional.
    RecordingResponder::Reply call(const std::string& command,
                                   util::Json args = util::Json::object()) {
        auto reply = start(command, std::move(args))->take();
        EXPECT_TRUE(reply) << command << " gave no answer";
        return reply ? *reply : RecordingResponder::Reply{false, nullptr};
    }

    std::shared_ptr<ReadyChannel> channel = std::make_shared<ReadyChannel>();
    commands::CommandTable table = commands::build_command_table();
    // Declared last and so destroyed first, before the table and the channel that its work may
    // refer to.
    runtime::AsyncRuntime runtime{2, 4};
};

TEST_F(AuthRows, BrowserSignInThroughTheTable) {
    auto bad = call("auth_begin_browser", {{"provider", "yahoo"}, {"onReady", "channel:1"}});
    EXPECT_FALSE(bad.ok);
    // The refusal has to name the argument at fault, not just fail.
    EXPECT_NE(bad.value.get<std::string>().find("provider"), std::string::npos);
    EXPECT_EQ(auth->generation(), 0u);  // refused before anything ran
    auto missing = call("auth_begin_browser", util::Json::object());
    EXPECT_FALSE(missing.ok);

    // start() and not call(): the row answers only after the browser's callback, and the address
    // for that visit arrives on the channel first. A null provider is accepted where an unknown
    // one was refused above.
    auto pending = start("auth_begin_browser", {{"provider", nullptr}, {"onReady", "channel:1"}});
    auto ready = channel->wait();
    EXPECT_EQ(ready["browserOpened"], false);
    auto visit = server.play_browser(ready["url"], quillmorne::testing::kServicePatience);
    auto reply = pending->take();
    ASSERT_TRUE(reply);
    EXPECT_TRUE(reply->ok) << reply->value;
    EXPECT_EQ(reply->value["authenticated"], true);
    auto session = call("auth_get_session");
    EXPECT_EQ(session.value["subject"], standin::Server::default_account().subject);
    EXPECT_TRUE(call("auth_clear_session").ok);
    // Comparing the dumped text also pins the member order and that the empty fields are sent as
    // null instead of being left out.
    EXPECT_EQ(call("auth_get_session").value.dump(),
              R"({"authenticated":false,"username":null,"subject":null})");
}

TEST_F(AuthRows, AnswersAsThePagesSeeThem) {
    // Nobody is signed in until sign_in() below, so the rows up to there show their answers
    // without a session. Cancelling with no sign-in pending is answered with null.
    EXPECT_EQ(call("auth_cancel_browser").value, nullptr);
    EXPECT_EQ(call("auth_sign_in_email", {{"email", "x"}, {"password", "y"}}).value,
              "email_sign_in:credentials");
    // The malformed id is reported even though there is no session: the answer is about the
    // device, not about signing in.
    EXPECT_EQ(call("auth_revoke_device", {{"id", "a_b"}}).value, "Invalid device");
    EXPECT_EQ(call("get_transcription_context").value, "quillmorne_error:sign_in_required:expired");
    // Of the calls so far only get_transcription_context answered that sign-in is required, and it
    // raised exactly one event.
    EXPECT_EQ(expired_events(), 1);
    EXPECT_EQ(call("organization_get_defaults", {{"organizationId", "x"}}).value,
              "quillmorne_error:organization_defaults:not_found");
    EXPECT_EQ(call("check_backend_connection").value.dump(), R"({"ready":true})");
    EXPECT_EQ(call("auth_portal_providers").value.dump(), "[]");
    sign_in();
    auto context = call("get_transcription_context");
    ASSERT_TRUE(context.ok);
    // The context comes back in its array form as well.
    auto http = call("create_http_session",
                     {{"context", util::Json::array({context.value["subject"], nullptr})}});
    ASSERT_TRUE(http.ok) << http.value;
    // The array is read by position, subject first and organisation second, and gives the same
    // context as the object form.
    EXPECT_EQ(http.value["context"], context.value);
    // An object without its subject is refused, whereas leaving out the context altogether is
    // accepted, as the next call shows.
    auto bad_context = call("create_http_session", {{"context", {{"organizationId", nullptr}}}});
    EXPECT_FALSE(bad_context.ok);
    EXPECT_TRUE(call("create_websocket_session").ok);
    EXPECT_EQ(call("auth_list_devices").value.size(), 1u);
}

// The person's organisation choice: a canonical id only, for the session
// that is signed in, and gone again with the sign-out.
TEST_F(AuthRows, TheOrganisationChoiceFollowsTheSession) {
    const std::string org = "0123abcd-abcd-4ef0-89ab-0123456789ab";
    // The id is well formed, so this refusal comes from the missing session alone.
    EXPECT_EQ(call("auth_select_organization", {{"organizationId", org}}).value,
              "quillmorne_error:sign_in_required:expired");
    sign_in();
    EXPECT_EQ(call("auth_select_organization", {{"organizationId", "0123abcd"}}).value,
              "quillmorne_error:organization_defaults:not_found");
    // The refused choice must leave nothing behind.
    EXPECT_EQ(call("get_transcription_context").value["organizationId"], nullptr);
    auto chosen = call("auth_select_organization", {{"organizationId", org}});
    ASSERT_TRUE(chosen.ok) << chosen.value;
    EXPECT_EQ(chosen.value["organizationId"], org);
    EXPECT_EQ(call("get_transcription_context").value["organizationId"], org);
    auto cleared = call("auth_select_organization", {{"organizationId", nullptr}});
    ASSERT_TRUE(cleared.ok) << cleared.value;
    EXPECT_EQ(cleared.value["organizationId"], nullptr);
    // Chosen again after the null cleared it, so that the sign-out below has a choice to drop.
    // Without this the last check would pass even if the choice outlived the session.
    ASSERT_TRUE(call("auth_select_organization", {{"organizationId", org}}).ok);
    EXPECT_TRUE(call("auth_clear_session").ok);
    sign_in();
    EXPECT_EQ(call("get_transcription_context").value["organizationId"], nullptr);
}

// The account's service rows answer what the command reference says, against
// the stand-in (the app's answer test runs the local rows).
TEST_F(AuthRows, ServiceRowsAnswerTheShapeOfTheirReferenceRow) {
    const std::string org = "0123abcd-abcd-4ef0-89ab-0123456789ab";
    auto account = standin::Server::default_account();
    account.organizations = {org};
    // Must come before the cases run, since the first of them signs in as this account and a later
    // one reads the defaults of its organisation.
    server.add_account(account);
    server.set_organization_defaults(org, R"({"language":"de"})");
    server.set_providers({true, false});
    const auto person = standin::Server::default_account();
    struct Case {
        const char* command;
        util::Json args;
    };
    // The order matters: the first case signs in through the table, and the rows after it use that
    // session. The organisation is chosen before the two session rows, so they run with a
    // selection in place.
    const Case cases[] = {
        {"auth_sign_in_email", {{"email", person.email}, {"password", person.password}}},
        {"auth_portal_providers", util::Json::object()},
        {"check_backend_connection", util::Json::object()},
        {"get_transcription_context", util::Json::object()},
        {"auth_select_organization", {{"organizationId", org}}},
        {"create_http_session", util::Json::object()},
        {"create_websocket_session", util::Json::object()},
        {"organization_get_defaults", {{"organizationId", org}}},
        {"auth_list_devices", util::Json::object()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command);
        auto reply = call(c.command, c.args);
        ASSERT_TRUE(reply.ok) << reply.value;
        const commands::CommandDoc* doc = nullptr;
        for (const auto& d : commands::command_docs())
            if (d.name == c.command) doc = &d;
        // A command without a reference row leaves doc null, and the test stops here before
        // reading its shape.
        ASSERT_NE(doc, nullptr);
        // An empty result means that the answer fits; otherwise it holds the text of the
        // difference, printed with the failure.
        auto mismatch = commands::shape_mismatch(doc->shape, reply.value);
        EXPECT_FALSE(mismatch) << reply.value << " is not " << doc->shape << ": "
                               << mismatch.value_or("");
    }
}

}  // namespace
}  // namespace quillmorne::auth
