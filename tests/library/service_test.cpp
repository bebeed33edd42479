// The library and knowledge rows against the stand-in's own state: entries
// per account, team roles, packs and knowledge pages; the body limit; a
// session that changes while a request runs; a service that cannot be
// reached.

#include "library/library_fixture.h"

namespace quillmorne::testing {
namespace {

using standin::Fault;
using util::Json;
using Service = LibraryFixture;

// The steps build on each other: the added term is read, renamed and deleted in turn, and the
// counts and limits further down depend on what is left by then.
TEST_F(Service, PersonalEntriesLiveOnTheServicePerAccount) {
    sign_in();
    auto added = call("library_add_term", {{"term", "Quillmorne"}});
    ASSERT_TRUE(added.ok) << added.value;
    const std::string id = field(added, "id");
    // Differs from the stored term only in its capital letter, which is enough to count as a
    // duplicate.
    EXPECT_EQ(call("library_add_term", {{"term", "quillmorne"}}).value,
              library_text("library_content_duplicate"));
    auto snippet = call("library_add_snippet", {{"trigger", "sig"}, {"replacement", "Regards"}});
    ASSERT_TRUE(snippet.ok) << snippet.value;

    auto library = call("library_get");
    ASSERT_TRUE(library.ok);
    EXPECT_EQ(field(library, "dictionary").size(), 1u);
    EXPECT_EQ(field(library, "snippets")[0]["replacement"], "Regards");
    EXPECT_EQ(field(library, "organization_id"), kSelectedOrg);
    // Without a selected organisation no header goes along.
    ASSERT_TRUE(auth->select_organization(*auth->current_access_token(), std::nullopt));
    // Makes the request of the next call the first in the record, so that index 0 below is the one
    // without a selection.
    server.clear_requests();
    EXPECT_EQ(field(call("library_get"), "organization_id"), nullptr);
    EXPECT_FALSE(server.requests_to("/api/v1/library")[0].header("x-quillmorne-organization"));

    EXPECT_EQ(field(call("library_update_term", {{"entryId", id}, {"term", "Quill"}}), "term"),
              "Quill");
    auto deleted = call("library_delete_term", {{"entryId", id}});
    EXPECT_TRUE(deleted.ok);
    EXPECT_EQ(deleted.value, nullptr);  // 204
    EXPECT_EQ(call("library_delete_term", {{"entryId", id}}).value,
              library_text("library_content_not_found"));
    // kEntry has the form of a valid id, so the command is sent and the service, not the argument
    // check, gives the refusal.
    EXPECT_EQ(call("library_update_snippet",
                   {{"entryId", kEntry}, {"trigger", "a"}, {"replacement", "b"}})
                  .value,
              library_text("library_content_not_found"));

    // The service's limit reaches the page as its code.
    area.set_entry_limit(1);
    // The earlier term is deleted by now, so "one" fills the limit of 1 and "two" goes past it.
    // The snippet added above is still there and does not use up the place.
    ASSERT_TRUE(call("library_add_term", {{"term", "one"}}).ok);
    EXPECT_EQ(call("library_add_term", {{"term", "two"}}).value,
              library_text("library_content_limit_reached"));

    // Another account sees nothing of it.
    auto other = standin::Server::default_account();
    other.subject = "other-subject";
    other.email = "other@example.test";
    server.add_account(other);
    auto t = server.issue_tokens(other.subject);
    // Replaces the running session without signing out first and selects no organisation for the
    // new account.
    ASSERT_TRUE(auth->commit_sign_in(
        profile, {t.access_token, t.refresh_token, "Bearer", t.expires_in}, auth->begin_sign_in()));
    auto theirs = call("library_get");
    ASSERT_TRUE(theirs.ok) << theirs.value;
    EXPECT_TRUE(field(theirs, "dictionary").empty());
    EXPECT_EQ(area.terms(subject), std::vector<std::string>{"one"});
}

TEST_F(Service, PacksAndImport) {
    sign_in();
    // One pack may be switched on and a pack may hold two snippets. Switching on "legal" after
    // "medical" breaks the first limit, and the list of three snippets further down breaks the
    // second.
    area.set_pack_limits(1, 2);
    auto on = call("library_set_pack", {{"packId", "medical"}, {"enabled", true}});
    ASSERT_TRUE(on.ok) << on.value;
    EXPECT_EQ(field(on, "enabled"), true);
    EXPECT_EQ(call("library_set_pack", {{"packId", "legal"}, {"enabled", true}}).value,
              library_text("vocabulary_pack_limit_reached"));
    EXPECT_EQ(call("library_set_pack", {{"packId", "no-such-pack"}, {"enabled", true}}).value,
              library_text("vocabulary_pack_not_found"));
    // The service's 404 code wins over the row's own 404 meaning.
    EXPECT_EQ(call("library_reset_pack", {{"packId", "no-such-pack"}}).value,
              library_text("vocabulary_pack_not_found"));

    auto set = call("library_set_pack_snippets",
                    {{"packId", "medical"},
                     {"snippets", Json::array({Json::array({" bp ", "blood pressure"})})}});
    ASSERT_TRUE(set.ok) << set.value;
    // The trigger was sent as " bp " and comes back without the blanks.
    EXPECT_EQ(field(set, "snippets")[0]["trigger"], "bp");
    EXPECT_EQ(call("library_set_pack_snippets",
                   {{"packId", "medical"},
                    {"snippets", Json::array({Json::array({"a", "b"}), Json::array({"c", "d"}),
                                              Json::array({"e", "f"})})}})
                  .value,
              library_text("pack_limit"));
    auto reset = call("library_reset_pack", {{"packId", "medical"}});
    ASSERT_TRUE(reset.ok);
    EXPECT_TRUE(field(reset, "snippets").empty());
    // A reset gives back the pack's content; the person's switch stays on.
    EXPECT_EQ(field(reset, "enabled"), true);

    // Of the four terms, "alpha" and "beta" are taken, while the blank one and the second "alpha"
    // are skipped; the one snippet is taken. This gives the counts 2, 1 and 2 below.
    auto imported = call("library_import", {{"terms", Json::array({"alpha", " ", "alpha", "beta"})},
                                            {"snippets", Json::array({Json::array({"x", "y"})})}});
    ASSERT_TRUE(imported.ok) << imported.value;
    EXPECT_EQ(imported.value,
              (Json{{"imported_terms", 2}, {"imported_snippets", 1}, {"skipped", 2}}));
}

TEST_F(Service, TeamContentFollowsMembershipAndRole) {
    sign_in();
    const Json add{{"organizationId", kTeamOrg}, {"term", " Team word "}};
    // The account is a member of the organisation but has no admin role yet, so the same call that
    // succeeds after set_role is refused here.
    EXPECT_EQ(call("library_add_team_term", add).value, library_text("team_content_locked"));
    area.set_role(kTeamOrg, subject, standin::LibraryArea::Role::Admin);
    auto added = call("library_add_team_term", add);
    ASSERT_TRUE(added.ok) << added.value;
    EXPECT_EQ(area.team_terms(kTeamOrg), std::vector<std::string>{"Team word"});

    auto content = call("library_get_organization_content", {{"organizationId", kTeamOrg}});
    ASSERT_TRUE(content.ok) << content.value;
    EXPECT_EQ(field(content, "role"), "admin");
    EXPECT_EQ(field(content, "dictionary")[0]["term"], "Team word");

    const std::string id = field(added, "id");
    auto patched = call("library_update_team_term",
                        {{"organizationId", kTeamOrg}, {"entryId", id}, {"term", "Renamed"}});
    EXPECT_EQ(field(patched, "term"), "Renamed");
    EXPECT_EQ(
        call("library_delete_team_term", {{"organizationId", kTeamOrg}, {"entryId", id}}).value,
        nullptr);
    // Here the id of the deleted term is given to the snippet command, which finds no snippet
    // under it.
    EXPECT_EQ(
        call("library_delete_team_snippet", {{"organizationId", kTeamOrg}, {"entryId", id}}).value,
        library_text("library_content_not_found"));
    auto snippet = call("library_add_team_snippet",
                        {{"organizationId", kTeamOrg}, {"trigger", "sig"}, {"replacement", "Bye"}});
    // The argument is called replacement, but a team snippet carries the text as expansion; the
    // personal library above returns it as replacement.
    EXPECT_EQ(field(snippet, "expansion"), "Bye");

    // An organisation the account does not belong to.
    const std::string foreign = "99999999-9999-4999-8999-999999999999";
    EXPECT_EQ(call("library_get_organization_content", {{"organizationId", foreign}}).value,
              library_text("organization_access_denied"));

    // Team preferences go with the selected organisation.
    auto prefs = call("library_set_team_preferences", {{"teamEnabled", false},
                                                       {"disabledTermIds", Json::array({id})},
                                                       {"disabledSnippetIds", Json::array()}});
    ASSERT_TRUE(prefs.ok) << prefs.value;
    EXPECT_EQ(field(call("library_get_team_preferences"), "team_enabled"), false);
    // Without a selection no header goes along; the service's answer decides.
    ASSERT_TRUE(auth->select_organization(*auth->current_access_token(), std::nullopt));
    // A refusal without a code that the library passes on, hence the general text.
    EXPECT_EQ(call("library_get_team_preferences").value, library_text("unavailable"));
}

// Each command is first read with the pages switched on; the two switches are then tried one at a
// time.
TEST_F(Service, KnowledgePages) {
    sign_in();
    area.add_brain_article("getting-started", R"({"title":"Start","body":"Hello"})");
    area.add_brain_entry("entry_1", R"(["an","array"])");
    EXPECT_EQ(call("brain_access").value, true);
    // Only the article is counted; the entry added beside it is not.
    EXPECT_EQ(field(call("brain_overview"), "articles"), 1);
    EXPECT_EQ(field(call("brain_wiki_index"), "articles")[0]["id"], "getting-started");
    EXPECT_EQ(field(call("brain_wiki_article", {{"id", "getting-started"}}), "body"), "Hello");
    // An entry is passed on whatever its JSON type, here an array and not an object.
    EXPECT_EQ(call("brain_entry", {{"id", "entry_1"}}).value, Json::array({"an", "array"}));
    EXPECT_EQ(call("brain_entry", {{"id", "entry_2"}}).value, brain_text("unknown_entry"));
    area.set_brain_available(false);
    EXPECT_EQ(call("brain_overview").value, brain_text("brain_unavailable"));
    // Must be undone before the next switch is tried, so that the refusal below can come only from
    // the account's missing right.
    area.set_brain_available(true);
    area.set_brain_enabled(subject, false);
    // For the access question a missing right is a successful false, whereas the page commands
    // turn it into an error.
    EXPECT_EQ(call("brain_access").value, false);
    EXPECT_EQ(call("brain_wiki_index").value, brain_text("brain_not_enabled"));
}

// The personal library reaches the page as the service's document in
// compact text, passed on without being built as a value: byte for byte the
// text of the value the strict reading builds (what the page got before),
// and a document that reading refuses is refused as before.
TEST_F(Service, TheLibraryDocumentIsPassedOnAsItsCheckedText) {
    sign_in();
    struct Case {
        std::string body;
        std::string page;
    };
    const Case cases[] = {
        {R"({"dictionary":[{"id":"5e1f0000-0000-4000-8000-000000000001","term":"Größe"}],"snippets":[]})",
         R"({"dictionary":[{"id":"5e1f0000-0000-4000-8000-000000000001","term":"Größe"}],"snippets":[]})"},
        {"{ \"dictionary\" : [ { \"term\" : \"\\u00dcbergabe \\ud83d\\ude00 \\/ \\\"q\\\" "
         "\\u0007\" } ] ,\n"
         "  \"organization_id\" : null }\r\n",
         "{\"dictionary\":[{\"term\":\"\xC3\x9C"
         "bergabe \xF0\x9F\x98\x80 / \\\"q\\\" \\u0007\"}],\"organization_id\":null}"},
        {R"({"n":[0,-0,123456789012345678,9223372036854775807,18446744073709551615,18446744073709551616,-9223372036854775808,1.25,1E2]})",
         R"({"n":[0,0,123456789012345678,9223372036854775807,18446744073709551615,1.8446744073709552e+19,-9223372036854775808,1.25,100.0]})"},
        {R"({"packs":{"medical":{"enabled":true,"snippets":[{"trigger":"bp","expansion":"blood pressure"}]}},"preferences":{"a":{"b":{"c":[[]]}}}})",
         R"({"packs":{"medical":{"enabled":true,"snippets":[{"trigger":"bp","expansion":"blood pressure"}]}},"preferences":{"a":{"b":{"c":[[]]}}}})"},
        {"[]", "[]"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        server.script("/api/v1/library", Fault::answer(c.body));
        // Uses start and take because the Reply of call has no text member, and the text is what
        // this test is about.
        auto reply = start("library_get", Json::object())->take();
        ASSERT_TRUE(reply);
        ASSERT_TRUE(reply->ok) << reply->value;
        ASSERT_TRUE(reply->text) << "built as a value";
        auto before = util::parse_strict(c.body);
        ASSERT_TRUE(before) << before.error();
        // Checked twice: against the strict reading of the same body and against the written-out
        // page, so that a change in the reading and the passing on together would still show.
        EXPECT_EQ(*reply->text, util::dump_compact(*before));
        EXPECT_EQ(*reply->text, c.page);
    }
    // A 204 is null, as before.
    server.script("/api/v1/library", Fault::answer("", 204));
    auto none = start("library_get", Json::object())->take();
    ASSERT_TRUE(none && none->ok && none->text);
    EXPECT_EQ(*none->text, "null");

    // Each body breaks one rule: a repeated member at the top and one further in, text after the
    // end, a broken UTF-8 sequence, half a surrogate pair, a number with a leading zero, a byte
    // order mark. In the last, 129 arrays inside an object make 130 levels, more than the 128
    // allowed.
    const std::string refused[] = {
        R"({"dictionary":[],"dictionary":[]})",
        R"({"dictionary":[{"id":"x","term":"a","term":"b"}]})",
        R"({"dictionary":[]} trailing)",
        "{\"dictionary\":[\"\xC3\x28\"]}",
        R"({"dictionary":["\ud800"]})",
        R"({"dictionary":[01]})",
        "\xEF\xBB\xBF{}",
        "",
        "{\"a\":" + std::string(129, '[') + std::string(129, ']') + "}",
    };
    for (const auto& body : refused) {
        SCOPED_TRACE(body.substr(0, 80));
        server.script("/api/v1/library", Fault::answer(body));
        auto reply = start("library_get", Json::object())->take();
        ASSERT_TRUE(reply);
        EXPECT_FALSE(reply->ok);
        EXPECT_EQ(reply->value, library_text("unavailable"));
        // A failure comes as a value only; no part of the refused document may be handed on as
        // text.
        EXPECT_FALSE(reply->text);
    }
}

// Exactly 16,777,216 bytes are taken; one more is refused whether its length
// was announced or not. Library answers have the same limit.
TEST_F(Service, AnswersAreLimitedTo16MiB) {
    sign_in();
    constexpr std::size_t kLimit = 16'777'216;
    struct Case {
        const char* command;
        const char* path;
        std::size_t size;
        Fault::Delivery delivery;
        bool ok;
        std::string error;
    };
    // Size and delivery vary separately: a normal delivery announces its length and a chunked one
    // does not, so the limit must hold both before and during the reading of the body.
    const Case cases[] = {
        {"library_get", "/api/v1/library", kLimit, Fault::Delivery::Normal, true, ""},
        {"library_get", "/api/v1/library", kLimit + 1, Fault::Delivery::Normal, false,
         library_text("unavailable")},
        {"library_get", "/api/v1/library", kLimit + 1, Fault::Delivery::Chunked, false,
         library_text("unavailable")},
        {"brain_overview", "/api/v1/brain", kLimit, Fault::Delivery::Chunked, true, ""},
        {"brain_overview", "/api/v1/brain", kLimit + 1, Fault::Delivery::Normal, false,
         brain_text("unavailable")},
        {"brain_overview", "/api/v1/brain", kLimit + 1, Fault::Delivery::Chunked, false,
         brain_text("unavailable")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.command) + " " + std::to_string(c.size));
        Fault fault = Fault::answer(standin::pad_json("{}", c.size));
        fault.delivery = c.delivery;
        server.script(c.path, fault);
        // Takes the table with the long time-outs, so that a slow transfer is not mistaken for a
        // refusal because of the size.
        auto reply = call_unhurried(c.command);
        ASSERT_EQ(reply.ok, c.ok) << reply.value.dump().substr(0, 200);
        if (c.ok)
            EXPECT_EQ(field(reply, "pad").get_ref<const std::string&>().size(), c.size - 10);
        else
            EXPECT_EQ(reply.value, c.error);
    }
    // An oversized error body is no readable code: the status decides for the
    // library; the knowledge pages refuse it before looking at the status.
    server.script("/api/v1/library/dictionary/" + kEntry,
                  Fault::fail(404, standin::pad_json(R"({"error":"pack_limit"})", kLimit + 1)));
    // Had the code been read, the answer would be the pack_limit text; instead the row's own 404
    // meaning applies.
    EXPECT_EQ(call("library_delete_term", {{"entryId", kEntry}}).value,
              library_text("library_content_not_found"));
    server.script("/api/v1/brain/wiki",
                  Fault::fail(404, standin::pad_json(R"({"error":"unknown_entry"})", kLimit + 1)));
    EXPECT_EQ(call("brain_wiki_index").value, brain_text("unavailable"));
}

// JSON from the service nests 128 levels at most: a deeper answer is the
// reader's unreadable-body failure, never a crash.
TEST_F(Service, DeepAnswersAreUnreadable) {
    sign_in();
    // Far deeper than the limit, so a reader that went down one call per level without stopping
    // would run out of stack.
    const std::string deep = std::string(100000, '[') + std::string(100000, ']');
    struct Case {
        const char* command;
        const char* path;
        Json answer;
    };
    const Case cases[] = {
        {"library_get", "/api/v1/library", library_text("unavailable")},
        {"brain_overview", "/api/v1/brain", brain_text("unavailable")},
        {"brain_access", "/api/v1/brain/access", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command);
        // The enabled member stands before the deep part and is true, yet brain_access must answer
        // false: a body that cannot be read as a whole counts for nothing.
        server.script(c.path, Fault::answer("{\"enabled\":true,\"x\":" + deep + "}"));
        EXPECT_EQ(call(c.command).value, c.answer);
    }
}

// Requests to a stalled service never hold the command workers: a local
// command on them still answers at once, and the stalled calls answer once
// the service does.
TEST_F(Service, AStalledServiceLeavesTheCommandWorkersFree) {
    sign_in();
    // Joins the same table and runs in Async mode, so it needs a command worker but no request.
    table.add("local_list", commands::Mode::Async,
              [](commands::Call&) { return commands::Answer::success(Json::array()); });
    const std::vector<std::pair<std::string, std::string>> stalled_rows = {
        {"library_get", "/api/v1/library"}, {"brain_overview", "/api/v1/brain"}};
    constexpr int kEach = 3;
    // Three held answers per path, one for each call started below, so that none of the six calls
    // gets through early.
    for (const auto& [command, path] : stalled_rows)
        server.script(path, Fault::held().repeat(kEach));
    std::vector<std::shared_ptr<RecordingResponder>> stalled;
    for (int i = 0; i < kEach; ++i)
        for (const auto& [command, path] : stalled_rows) stalled.push_back(start(command, {}));
    // Both workers of the test's runtime would be taken by now.
    for (const auto& [command, path] : stalled_rows) ASSERT_TRUE(server.wait_for_requests(path, 1));

    auto local = start("local_list", {})->take(std::chrono::seconds(5));
    ASSERT_TRUE(local) << "the local command waited for the service";
    EXPECT_EQ(local->value, Json::array());
    // Shows that the local answer came while the service was still holding back, not after the
    // stalled calls had ended.
    for (auto& r : stalled) EXPECT_EQ(r->answers(), 0);

    // Released as often as answers were held, three times for each path.
    for (int i = 0; i < kEach; ++i)
        for (const auto& [command, path] : stalled_rows) server.release(path);
    for (auto& r : stalled) {
        auto reply = r->take();
        ASSERT_TRUE(reply);
        EXPECT_TRUE(reply->ok) << reply->value;
    }
}

// A session that changes while the request runs: the answer never reaches
// the page, whatever the service said; the access question makes no check.
TEST_F(Service, ASessionChangedMeanwhileGivesAccountChanged) {
    struct Case {
        const char* command;
        const char* path;
        Json expect;
    };
    const Case cases[] = {
        {"library_get", "/api/v1/library", library_text("account_changed")},
        {"library_add_term", "/api/v1/library/dictionary", library_text("account_changed")},
        {"brain_overview", "/api/v1/brain", brain_text("account_changed")},
        {"brain_access", "/api/v1/brain/access", true},
    };
    // Each round needs this order: sign in, start the call, wait until it has arrived, change the
    // session, let the answer go.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command);
        sign_in();
        // A canned answer: the second sign-in revokes the first session's
        // tokens, so the service's own handler would answer 401.
        Fault held = Fault::answer(
            std::string(c.path) == "/api/v1/brain/access" ? R"({"enabled":true})" : "{}");
        held.hold = true;
        server.script(c.path, held);
        // The term must be present; without it the command would fail on its arguments and no
        // request would ever arrive.
        auto pending =
            start(c.command, std::string(c.command) == "library_add_term" ? Json{{"term", "x"}}
                                                                          : Json::object());
        // Without this wait the second sign-in could come before the request, and the call would
        // run wholly within the new session.
        ASSERT_TRUE(server.wait_for_requests(c.path, 1));
        sign_in();  // a refreshed token
        server.release(c.path);
        auto reply = pending->take();
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->value, c.expect);
        // Leaves the record empty for the next wait. The signed-out part below uses
        // /api/v1/library again, a path that the first round has already used.
        server.clear_requests();
    }
    // Signed out meanwhile.
    Fault held = Fault::answer("{}");
    held.hold = true;
    server.script("/api/v1/library", held);
    auto pending = start("library_get", Json::object());
    ASSERT_TRUE(server.wait_for_requests("/api/v1/library", 1));
    ASSERT_TRUE(auth->sign_out());
    server.release("/api/v1/library");
    auto reply = pending->take();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->value, library_text("account_changed"));
}

// A 401 from the service itself ends the session and tells the pages.
TEST_F(Service, ARejectedTokenEndsTheSession) {
    auto token = sign_in();
    // Only the service forgets the token. The client still holds it as valid and learns of the end
    // from the 401.
    server.invalidate_access_token(token);
    EXPECT_EQ(call("library_get").value, kExpired);
    EXPECT_EQ(expired_events(), 1);
    token = sign_in();
    server.invalidate_access_token(token);
    // Other failures turn the access question into false, but an ended session comes through as
    // the expired error.
    EXPECT_EQ(call("brain_access").value, kExpired);
    EXPECT_EQ(expired_events(), 2);
    EXPECT_FALSE(auth->current_access_token());
}

TEST_F(Service, AServiceOutOfReachOrABadOrigin) {
    sign_in();
    // The loop at the end treats every recorded request as a failure, so those of the sign-in must
    // go first.
    server.clear_requests();
    // Nothing listens there any more.
    const std::string closed = [] {
        // The server lives only inside the lambda. Its origin remains a well-formed HTTPS address
        // after it is gone, so the calls pass the origin check and fail on the connection.
        standin::Server gone(standin::make_test_authority());
        gone.start();
        return gone.origin();
    }();
    profile.backendUrl = closed;
    profile.authApiUrl = closed + "/api/auth";
    EXPECT_EQ(call("library_get").value, library_text("offline"));
    EXPECT_EQ(call("brain_entry", {{"id", kBrainId}}).value, brain_text("offline"));
    EXPECT_EQ(call("brain_access").value, false);

    // The plain http scheme is refused before anything is sent. Even brain_access reports this
    // error and does not turn it into false, as it does for a service out of reach.
    profile.backendUrl = "http://127.0.0.1:1";
    for (const char* command : {"library_get", "brain_overview", "brain_access"})
        EXPECT_EQ(call(command).value, "Backend must be a clean HTTPS origin") << command;
    // The host is the running server and only the added path makes the origin invalid, so a
    // request sent by mistake would show up in the record below.
    profile.backendUrl = server.origin() + "/path";
    profile.authApiUrl = profile.backendUrl + "/api/auth";
    EXPECT_EQ(call("library_get_team_preferences").value, "Backend must be a clean HTTPS origin");
    for (const auto& r : server.requests()) ADD_FAILURE() << "sent " << r.target;
}

}  // namespace
}  // namespace quillmorne::testing
