// The one authorised JSON request of the service features, against the
// stand-in: what it answers for each kind of reply, what it sends, and what a
// rejected token or a change of account does to the session.

#include "auth/service_request.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>

#include "auth/service_fixture.h"

namespace quillmorne::auth {
namespace {

using namespace std::chrono_literals;
using Kind = ServiceFailure::Kind;
using standin::Fault;

const std::string kProbe = "/api/v1/probe";
const std::string kRequestOrg = "0123abcd-abcd-4ef0-89ab-0123456789ab";

class ServiceRequests : public testing::ServiceFixture {
  protected:
    // Fills in the path only when it is empty, so a test sets just the fields it is about. The
    // request is taken by value, which leaves the caller's copy unchanged.
    ServiceResult probe(ServiceRequest request = {}) {
        if (request.path.empty()) request.path = kProbe;
        return authorized_json_request(*auth, app, request);
    }
};

// Folds success and the failure kinds into one text, so a single comparison covers both and a
// mismatch prints readable names. The failure is read only once ok() is ruled out. The final "?"
// matches no expected kind, so an unlisted value fails the test.
std::string kind_name(const ServiceResult& r) {
    if (r.ok()) return "ok";
    switch (r.failure().kind) {
        case Kind::Token:
            return "Token";
        case Kind::Client:
            return "Client";
        case Kind::Origin:
            return "Origin";
        case Kind::Send:
            return "Send";
        case Kind::Unauthorized:
            return "Unauthorized";
        case Kind::AccountChanged:
            return "AccountChanged";
        case Kind::Status:
            return "Status";
        case Kind::BodyTooLarge:
            return "BodyTooLarge";
        case Kind::BodyIncomplete:
            return "BodyIncomplete";
        case Kind::Parse:
            return "Parse";
    }
    return "?";
}

// Every shape of answer, one request each, with the session left alone.
TEST_F(ServiceRequests, AnswersAValueOrTheKindOfFailure) {
    sign_in();
    // Works on its own copy of the fault and returns it, so a row of the const table below can set
    // the delivery inside its initialiser.
    auto delivered = [](Fault f, Fault::Delivery d) {
        f.delivery = d;
        return f;
    };
    struct Case {
        const char* name;
        Fault fault;
        std::string kind;
        int status;
        util::Json value;                 // with "ok"
        std::optional<std::string> code;  // with "Status"
        std::string body;                 // with "Status"
        // Last and defaulted, so only the size rows need to give it. At 16777216 bytes it is far
        // above the 200000 brackets of the nesting row, which therefore fails on depth and not on
        // size.
        std::size_t body_limit = 16 * 1024 * 1024;
    };
    // A missing body counts as a null value for 204 only; an empty 200 is a parse failure. The
    // limit is inclusive: with 100, a body of 100 bytes passes and one of 101 fails. Chunked
    // delivery announces no length, so there the excess shows only while reading. The 302 comes
    // back as it is, which shows that the redirect is not followed.
    const Case cases[] = {
        {"2xx object",
         Fault::answer(R"({"b":[1,2],"a":null})"),
         "ok",
         200,
         util::Json::parse(R"({"b":[1,2],"a":null})"),
         {},
         ""},
        {"2xx with blanks around",
         Fault::answer(" [true] \n", 201),
         "ok",
         201,
         util::Json::parse("[true]"),
         {},
         ""},
        {"204 without a body", Fault::answer("", 204), "ok", 204, nullptr, {}, ""},
        {"empty 2xx", Fault::answer("", 200), "Parse", 200, {}, {}, ""},
        {"html 2xx", Fault::answer("<html>ok</html>", 200, "text/html"), "Parse", 200, {}, {}, ""},
        {"duplicate key", Fault::answer(R"({"a":1,"a":2})"), "Parse", 200, {}, {}, ""},
        {"trailing bytes", Fault::answer(R"({"a":1} x)"), "Parse", 200, {}, {}, ""},
        {"nested deeper than 128 levels",
         Fault::answer(std::string(100000, '[') + std::string(100000, ']')),
         "Parse",
         200,
         {},
         {},
         ""},
        {"status with an error code",
         Fault::fail(409, R"({"error":"conflict","x":1})"),
         "Status",
         409,
         {},
         "conflict",
         R"({"error":"conflict","x":1})"},
        {"status without an error code",
         Fault::fail(500, "<h1>down</h1>"),
         "Status",
         500,
         {},
         std::nullopt,
         "<h1>down</h1>"},
        {"status with a code that is no text",
         Fault::fail(404, R"({"error":7})"),
         "Status",
         404,
         {},
         std::nullopt,
         R"({"error":7})"},
        {"redirect is a status",
         Fault::redirect("https://elsewhere.example/"),
         "Status",
         302,
         {},
         std::nullopt,
         ""},
        {"over the limit, announced",
         Fault::answer(standin::pad_json("{}", 101)),
         "BodyTooLarge",
         200,
         {},
         {},
         "",
         100},
        {"over the limit, chunked",
         delivered(Fault::answer(standin::pad_json("{}", 101)), Fault::Delivery::Chunked),
         "BodyTooLarge",
         200,
         {},
         {},
         "",
         100},
        {"exactly the limit",
         Fault::answer(standin::pad_json("{}", 100)),
         "ok",
         200,
         {},
         {},
         "",
         100},
        {"truncated",
         delivered(Fault::answer(standin::pad_json("{}", 2000)), Fault::Delivery::Truncated),
         "BodyIncomplete",
         200,
         {},
         {},
         ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Drops whatever an earlier row may have left scripted, so that each row meets its own
        // fault.
        server.clear_faults();
        server.script(kProbe, c.fault);
        ServiceRequest request;
        request.body_limit = c.body_limit;
        auto r = probe(request);
        // Has to stop the test on a mismatch: the code below picks reply() or failure() by the
        // outcome and compares it with fields that are filled in for the expected kind only.
        ASSERT_EQ(kind_name(r), c.kind);
        if (r.ok()) {
            EXPECT_EQ(r.reply().status, c.status);
            // That row gives no expected value. Its padded body matters for its size, so getting
            // through with status 200 is the whole check.
            if (std::string(c.name) != "exactly the limit") {
                EXPECT_EQ(r.reply().value, c.value);
            }
            continue;
        }
        const auto& f = r.failure();
        EXPECT_EQ(f.status, c.status);
        if (c.kind == "Status") {
            EXPECT_EQ(f.code, c.code);
            EXPECT_EQ(f.body, c.body);
        }
        // The flag separates a body that was cut off, as here, from one that ran out of time.
        if (c.kind == "BodyIncomplete") {
            EXPECT_FALSE(f.timeout);
        }
    }
    // Checking once after the loop is enough: nothing in it signs in again, so a session ended by
    // any row would still be gone here, and its event still counted.
    EXPECT_TRUE(auth->status().authenticated);
    EXPECT_EQ(expired_events(), 0);
}

TEST_F(ServiceRequests, SendsTheTokenTheBodyAndTheOrganisationOfItsScope) {
    auto tokens = sign_in();
    // Needs the token of the signed-in account, so it follows the sign-in. The choice stays in
    // place for all three rows, which is what gives the "none" row its meaning: a choice exists
    // and still is not sent.
    ASSERT_TRUE(auth->select_organization(tokens.access_token, kRequestOrg));
    struct Case {
        const char* name;
        OrganizationScope scope;
        std::optional<std::string> header;
    };
    // The explicit id differs from the session's choice, so a request that fell back to the
    // session would be noticed.
    const Case cases[] = {
        {"none", OrganizationScope::none(), std::nullopt},
        {"session", OrganizationScope::session(), kRequestOrg},
        {"explicit", OrganizationScope::explicit_id("f0f0f0f0-0000-4000-8000-000000000001"),
         "f0f0f0f0-0000-4000-8000-000000000001"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Empties the log, so that the count of one below covers this row's request alone.
        server.clear_requests();
        server.script(kProbe, Fault::answer("{}"));
        ServiceRequest request;
        request.method = "PUT";
        request.scope = c.scope;
        request.body = util::Json{{"k", "v"}};
        ASSERT_TRUE(probe(request).ok());
        auto sent = server.requests_to(kProbe);
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(sent[0].origin, server.origin());
        EXPECT_EQ(sent[0].method, "PUT");
        EXPECT_EQ(sent[0].header("authorization"), "Bearer " + tokens.access_token);
        EXPECT_EQ(sent[0].header("accept"), "application/json");
        EXPECT_EQ(sent[0].header("content-type"), "application/json");
        EXPECT_EQ(sent[0].body, R"({"k":"v"})");
        EXPECT_EQ(sent[0].header("x-quillmorne-organization"), c.header);
    }
    // With the organisation chosen for nobody, the session scope sends none.
    ASSERT_TRUE(auth->select_organization(tokens.access_token, std::nullopt));
    server.clear_requests();
    server.script(kProbe, Fault::answer("{}"));
    ServiceRequest request;
    request.scope = OrganizationScope::session();
    ASSERT_TRUE(probe(request).ok());
    ASSERT_EQ(server.requests_to(kProbe).size(), 1u);
    EXPECT_FALSE(server.requests_to(kProbe)[0].header("x-quillmorne-organization"));
}

TEST_F(ServiceRequests, A401EndsTheSessionOfItsToken) {
    sign_in();
    // Without this check, the later one that the stored token is gone would also pass if nothing
    // had ever been stored.
    ASSERT_TRUE(stored_token());
    server.script(kProbe, Fault::fail(401, R"({"error":"invalid_token"})"));
    auto r = probe();
    ASSERT_EQ(kind_name(r), "Unauthorized");
    EXPECT_EQ(r.failure().status, 401);
    EXPECT_FALSE(auth->status().authenticated);
    EXPECT_FALSE(auth->subject());
    EXPECT_FALSE(stored_token());
    EXPECT_EQ(expired_events(), 1);
}

TEST_F(ServiceRequests, SignedOutIsATokenFailureAndSendsNothing) {
    auto r = probe();
    ASSERT_EQ(kind_name(r), "Token");
    // The text ends in "expired" and not "required", although nobody was signed in: it is the
    // answer of require_access_token, which also emits the event counted below.
    EXPECT_EQ(r.failure().text, "quillmorne_error:sign_in_required:expired");
    EXPECT_EQ(expired_events(), 1);
    EXPECT_TRUE(server.requests_to(kProbe).empty());
}

// The answer to a request made for one account never reaches another.
TEST_F(ServiceRequests, AnAccountChangeDuringTheRequestDropsTheAnswer) {
    struct Case {
        const char* name;
        std::function<void()> change;
    };
    auto other = standin::Server::default_account();
    other.subject = "standin-subject-0002";
    other.email = "other@example.test";
    server.add_account(other);
    const Case cases[] = {
        {"signed out", [this] { ASSERT_TRUE(auth->sign_out()); }},
        {"another account signed in", [this, other] { sign_in(other.subject); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each row starts from the default account again, since the row before left the session
        // signed out.
        sign_in();
        server.clear_requests();
        server.clear_faults();
        Fault held = Fault::answer(R"({"private":true})");
        // Holding the answer fixes the order: the request arrives with the first account's token,
        // the account changes, and only then does the reply go out. Otherwise the change could
        // come before the token is read or after the answer is taken.
        held.hold = true;
        server.script(kProbe, held);
        // The probe blocks until the release, so it needs its own thread. A deferred launch would
        // not start before get(), and the wait below would run out.
        auto pending = std::async(std::launch::async, [this] { return probe(); });
        ASSERT_TRUE(server.wait_for_requests(kProbe, 1, quillmorne::testing::kServicePatience));
        c.change();
        server.release(kProbe);
        auto r = pending.get();
        EXPECT_EQ(kind_name(r), "AccountChanged");
    }
}

TEST_F(ServiceRequests, NoAnswerIsASendFailure) {
    sign_in();
    // Held past the request's own time limit.
    Fault held = Fault::held();
    server.script(kProbe, held);
    ServiceRequest request;
    // Overrides the fixture's limit of 120 seconds, which would otherwise decide how long this
    // test stalls.
    request.total_timeout = 300ms;
    auto stalled = probe(request);
    server.release(kProbe);
    ASSERT_EQ(kind_name(stalled), "Send");
    // Finding the prefix at position 0 means "starts with"; the detail after it is left open and
    // printed on failure.
    EXPECT_EQ(stalled.failure().text.rfind("quillmorne server unavailable: ", 0), 0u)
        << stalled.failure().text;

    // Nothing listens on the backend's port.
    int probe_socket = ::socket(AF_INET, SOCK_STREAM, 0);
    // Zeroed, so the port is 0 and bind picks a free one; getsockname then reads back which.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ASSERT_EQ(::bind(probe_socket, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::getsockname(probe_socket, reinterpret_cast<sockaddr*>(&a), &len), 0);
    ::close(probe_socket);  // bound, never listened: connections are refused
    // The port is in network byte order: 50000 is stored as the bytes C3 50, which a little-endian
    // machine would read as 20675 without ntohs. The fixture's profile callback returns the
    // current profile at each call, so this change reaches the existing session.
    profile.backendUrl = "https://127.0.0.1:" + std::to_string(ntohs(a.sin_port));
    profile.authApiUrl = profile.backendUrl + "/api/auth";
    auto refused = probe();
    ASSERT_EQ(kind_name(refused), "Send");
    EXPECT_EQ(refused.failure().text.rfind("quillmorne server unavailable: ", 0), 0u);
    // Neither a stalled nor a refused connection says anything about the token, so the sign-in
    // survives both.
    EXPECT_TRUE(auth->status().authenticated);
}

}  // namespace
}  // namespace quillmorne::auth
