// The authorised request every service feature builds on, against the
// stand-in: its headers for each organisation scope, header values that may
// not be sent, and statuses handed back as answers.

#include "auth/features.h"
#include "auth/service_fixture.h"

namespace quillmorne::auth {
namespace {

using Authorized = testing::ServiceFixture;
const std::string kOrgId = "0123abcd-abcd-4ef0-89ab-0123456789ab";

TEST_F(Authorized, ScopesHeadersAndStatuses) {
    auto tokens = sign_in();
    const std::string path = "/api/v1/probe";
    const std::string url = server.origin() + path;
    struct Case {
        const char* name;
        OrganizationScope scope;
        std::optional<std::string> selected;  // chosen for the session first
        std::optional<standin::Fault> fault;  // the stand-in's answer
        std::optional<std::string> header;    // X-Quillmorne-Organization sent
        int status;                           // 0: fails before sending
    };
    const Case cases[] = {
        {"none", OrganizationScope::none(), kOrgId, standin::Fault::answer("{}"), std::nullopt,
         200},
        {"session, nothing selected", OrganizationScope::session(), std::nullopt,
         standin::Fault::answer("{}"), std::nullopt, 200},
        {"session, selected", OrganizationScope::session(), kOrgId, standin::Fault::answer("{}"),
         kOrgId, 200},
        {"explicit", OrganizationScope::explicit_id(kOrgId), std::nullopt,
         standin::Fault::answer("{}"), kOrgId, 200},
        {"explicit with a tab", OrganizationScope::explicit_id("a\tb"), std::nullopt,
         standin::Fault::answer("{}"), "a\tb", 200},
        {"explicit with a line feed", OrganizationScope::explicit_id("a\nX-Evil: 1"), std::nullopt,
         std::nullopt, std::nullopt, 0},
        {"401 is an answer", OrganizationScope::none(), std::nullopt, standin::Fault::fail(401),
         std::nullopt, 401},
        {"404 is an answer", OrganizationScope::none(), std::nullopt, standin::Fault::fail(404),
         std::nullopt, 404},
        {"500 is an answer", OrganizationScope::none(), std::nullopt, standin::Fault::fail(500),
         std::nullopt, 500},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        server.clear_faults();
        server.clear_requests();
        ASSERT_TRUE(auth->select_organization(tokens.access_token, c.selected));
        if (c.fault) server.script(path, *c.fault);
        auto client = build_api_client(auth->deps());
        ASSERT_TRUE(client);
        auto response = authorized_api_request(*auth, **client, c.scope, "POST", url,
                                               tokens.access_token, util::Json{{"k", 1}});
        auto sent = server.requests_to(path);
        if (c.status == 0) {
            ASSERT_FALSE(response);
            EXPECT_EQ(response.error().rfind("quillmorne server unavailable: ", 0), 0u)
                << response.error();
            EXPECT_TRUE(sent.empty());
            continue;
        }
        ASSERT_TRUE(response) << response.error();
        EXPECT_EQ(response->status, c.status);
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(sent[0].header("authorization"), "Bearer " + tokens.access_token);
        EXPECT_EQ(sent[0].header("accept"), "application/json");
        EXPECT_EQ(sent[0].header("content-type"), "application/json");
        EXPECT_EQ(sent[0].body, R"({"k":1})");
        EXPECT_EQ(sent[0].header("x-quillmorne-organization"), c.header);
    }
    // A session scope for a token that is no longer the session's sends nothing.
    server.clear_requests();
    auto client = build_api_client(auth->deps());
    ASSERT_TRUE(client);
    auto stale = authorized_api_request(*auth, **client, OrganizationScope::session(), "GET", url,
                                        "not-the-token", std::nullopt);
    ASSERT_FALSE(stale);
    EXPECT_EQ(stale.error(), "quillmorne_error:sign_in_required:expired");
    EXPECT_TRUE(server.requests_to(path).empty());
}

// The defaults are read into a generic value: a repeated key keeps its last
// value and members come out in key order.
TEST_F(Authorized, DefaultsKeepTheLastOfARepeatedKey) {
    auto account = standin::Server::default_account();
    account.organizations = {kOrgId};
    server.add_account(account);
    sign_in();
    server.script("/api/v1/organizations/" + kOrgId + "/defaults",
                  standin::Fault::answer(R"({"b":1,"a":1,"a":[2]})"));
    auto r = organization_get_defaults(*auth, app, kOrgId);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->dump(), R"({"a":[2],"b":1})");
}

}  // namespace
}  // namespace quillmorne::auth
