// The e-mail sign-in, session tickets, organisation defaults, devices,
// providers and readiness against the stand-in, with its faults as tables.

#include "auth/features.h"

#include <future>

#include "auth/password.h"
#include "auth/service_fixture.h"
#include "logging/log.h"
#include "support/temp_dir.h"
#include "support/temp_home.h"

namespace quillmorne::auth {
namespace {

using namespace std::chrono_literals;
using Features = testing::ServiceFixture;
// The account the tests sign in with. Tests that need an organisation change a copy and hand that
// to the server, so subject, address and password stay the same.
const standin::Account kPerson = standin::Server::default_account();
// Lower case and 36 characters long. The tests derive bad ids from it: without its first character
// it has 35, in braces 38.
const std::string kOrg = "0123abcd-abcd-4ef0-89ab-0123456789ab";

// Two sign-ins against the same server. The first has to post a consent, the second finds it
// already given. In between, the recorded requests show what was sent, to which host and with
// which headers.
TEST_F(Features, EmailSignInRoadWithConsent) {
    // The blanks and the tab around the address are trimmed before sending: the body checked below
    // holds the bare address.
    auto status = sign_in_email(*auth, "  " + kPerson.email + "\t", kPerson.password);
    ASSERT_TRUE(status) << status.error();
    EXPECT_TRUE(status->authenticated);
    EXPECT_EQ(status->subject, kPerson.subject);
    EXPECT_TRUE(stored_token());
    auto sign_in = server.requests_to("/api/auth/sign-in/email");
    ASSERT_EQ(sign_in.size(), 1u);
    // The whole body is compared as text, so the key order and the explicit rememberMe are part of
    // what is checked.
    EXPECT_EQ(sign_in[0].body, "{\"email\":\"" + kPerson.email + "\",\"password\":\"" +
                                   kPerson.password + "\",\"rememberMe\":false}");
    EXPECT_FALSE(sign_in[0].header("cookie"));
    EXPECT_EQ(sign_in[0].header("origin"), server.portal_origin());
    EXPECT_EQ(server.requests_to("/api/auth/oauth2/consent").size(), 1u);
    // The web session serves to obtain the tokens. The sign-in ends it itself, with one sign-out
    // that has to carry the CSRF token.
    auto sign_out = server.requests_to("/api/auth/sign-out");
    ASSERT_EQ(sign_out.size(), 1u);
    EXPECT_TRUE(sign_out[0].header("x-csrf-token"));
    // Each request went to the host that serves it, and the web app's cookie
    // without Secure never went back.
    for (const auto& r : server.requests()) {
        SCOPED_TRACE(r.path);
        // Two paths, the token exchange and the account lookup, are expected at server.origin().
        // Whatever else was sent must have gone to the portal, so a new request to the first host
        // needs its path added here.
        EXPECT_EQ(r.origin, r.path == "/api/auth/oauth2/token" || r.path == "/api/v1/account"
                                ? server.origin()
                                : server.portal_origin());
        // A request without a cookie counts as an empty text, in which the name is not found, so
        // it passes.
        EXPECT_EQ(r.header("cookie").value_or("").find(standin::kPlainCookieName),
                  std::string::npos);
    }
    // Seen from the server's side: the sign-out was not just sent, it did end the web session.
    EXPECT_EQ(server.live_web_sessions(), 0u);
    // Consent given earlier: straight to the redirect, no consent posted.
    server.set_consent_required(false);
    // Without this the consent posted by the first sign-in would still be in the list and fail the
    // last check.
    server.clear_requests();
    ASSERT_TRUE(sign_in_email(*auth, kPerson.email, kPerson.password));
    EXPECT_TRUE(server.requests_to("/api/auth/oauth2/consent").empty());
}

// The rows break the sign-in at different steps: the input, the web sign-in, its session, the
// consent, the tokens. Wherever it breaks, the caller gets an error text, the generation moves on
// by one and nobody is signed in afterwards.
TEST_F(Features, EmailSignInFailures) {
    const std::string email = kPerson.email, password = kPerson.password;
    // arrange prepares the server for the row. sign_outs is the number of web sign-outs expected:
    // 1 for failures from the authorize step on, 0 for those before it.
    struct Case {
        const char* name;
        std::function<void()> arrange;
        std::string email, password;
        const char* error;
        std::size_t sign_outs;
    };
    // Builds the arrange step without running it: the script call has to wait until the loop has
    // cleared the faults of the row before. path and f are captured by value because this call has
    // returned by then.
    auto fault = [this](const char* path, standin::Fault f) {
        return [this, path, f] { server.script(path, f); };
    };
    // The long address is 250 letters plus the five bytes of "@b.cd", 255 in all. A 403 reads as
    // wrong credentials but a 429 as unavailable, since too many requests say nothing about the
    // password. An oversized or unreadable session body gives a general answer error, not an
    // email_sign_in one.
    const Case cases[] = {
        {"no at", [] {}, "person.example", password, "email_sign_in:credentials", 0},
        {"255 bytes", [] {}, std::string(250, 'a') + "@b.cd", password, "email_sign_in:credentials",
         0},
        {"empty password", [] {}, email, "", "email_sign_in:credentials", 0},
        {"1025 bytes", [] {}, email, std::string(1025, 'p'), "email_sign_in:credentials", 0},
        {"wrong password", [] {}, email, "wrong", "email_sign_in:credentials", 0},
        {"429", fault("/api/auth/sign-in/email", standin::Fault::fail(429)), email, password,
         "email_sign_in:unavailable", 0},
        {"403", fault("/api/auth/sign-in/email", standin::Fault::fail(403)), email, password,
         "email_sign_in:credentials", 0},
        {"cookie not secure", [this] { server.set_secure_cookie(false); }, email, password,
         "email_sign_in:grant", 0},
        {"session oversize",
         fault("/api/portal/session", standin::Fault::answer(standin::pad_json("{}", 16385))),
         email, password, "Authentication response too large", 0},
        {"session not json",
         fault("/api/portal/session", standin::Fault::answer("<html>", 200, "text/html")), email,
         password, "Invalid authentication response", 0},
        {"consent to another host",
         fault("/api/auth/oauth2/authorize", standin::Fault::redirect("https://evil.example/x")),
         email, password, "email_sign_in:grant", 1},
        {"consent 307",
         fault("/api/auth/oauth2/authorize", standin::Fault::redirect("/app-freigeben/", 307)),
         email, password, "email_sign_in:grant", 1},
        {"token refused", fault("/api/auth/oauth2/token", standin::Fault::fail(400)), email,
         password, "email_sign_in:grant", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The server is shared by the rows, so faults, requests and the cookie setting go back to
        // their start first. This has to come before arrange, or the row's own setup would be
        // undone.
        server.clear_faults();
        server.clear_requests();
        server.set_secure_cookie(true);
        c.arrange();
        const auto generation = auth->generation();
        auto r = sign_in_email(*auth, c.email, c.password);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), c.error);
        // Malformed input counts too: an attempt moves the generation on even when the address has
        // no @.
        EXPECT_EQ(auth->generation(), generation + 1);
        EXPECT_EQ(server.requests_to("/api/auth/sign-out").size(), c.sign_outs);
        EXPECT_FALSE(auth->status().authenticated);
        // The name is turned into a string because two char pointers would be compared by address.
        // If the session is asked for at all in this row, it must be without the cookie that
        // lacked Secure.
        if (std::string(c.name) == "cookie not secure") {
            for (const auto& rec : server.requests_to("/api/portal/session"))
                EXPECT_FALSE(rec.header("cookie"));
        }
    }
}

class Tickets : public testing::ServiceFixture {
  protected:
    // Reads the whole file anew on each call, so records of earlier steps in the test are in it as
    // well as the latest.
    std::string log() { return testing::read_file(logging::log_file_path()); }
};

// Turns ticket answers into addresses to connect to, first without an organisation and then with
// one, and looks at the ticket requests to see whether the organisation header went along.
TEST_F(Tickets, SessionsForTheSignedInAccount) {
    auto account = kPerson;
    // select_organization further down needs an organisation that the account belongs to.
    account.organizations = {kOrg};
    server.add_account(account);
    auto tokens = sign_in();
    auto context = get_transcription_context(*auth, app);
    ASSERT_TRUE(context) << context.error();
    // While none is chosen, organizationId is there as null and not left out. Comparing the text
    // also fixes the order of the keys.
    EXPECT_EQ(context->dump(), R"({"subject":")" + kPerson.subject + R"(","organizationId":null})");
    auto http = create_http_session(*auth, app, std::nullopt);
    ASSERT_TRUE(http) << http.error();
    EXPECT_EQ((*http)["url"], server.origin() + "/api/v1/transcribe");
    EXPECT_TRUE((*http)["expiresAt"].is_number_unsigned());
    auto ws = create_websocket_session(*auth, app);
    ASSERT_TRUE(ws) << ws.error();
    // The same port as the server's, but with the wss scheme and the stream path.
    EXPECT_EQ((*ws)["url"],
              "wss://127.0.0.1:" + std::to_string(server.port()) + "/api/v1/transcribe/stream");
    // The HTTP session hands on when its ticket expires, the WebSocket session does not.
    EXPECT_FALSE(ws->contains("expiresAt"));
    for (const auto& rec : server.requests_to("/api/v1/session-tickets"))
        EXPECT_FALSE(rec.header("x-quillmorne-organization"));
    // The context's organisation goes with the ticket request.
    ASSERT_TRUE(auth->select_organization(tokens.access_token, kOrg));
    // The subject has to be the signed-in one: a context for another account is refused, as the
    // table in the next test shows.
    auto with_org = create_http_session(*auth, app, TranscriptionContext{kPerson.subject, kOrg});
    ASSERT_TRUE(with_org) << with_org.error();
    EXPECT_EQ(
        server.requests_to("/api/v1/session-tickets").back().header("x-quillmorne-organization"),
        kOrg);
    EXPECT_EQ(log().find("session_ticket_failed"), std::string::npos);
}

// A failure gives the caller an error and the log a record with its reason. The table goes through
// the HTTP session; the WebSocket session follows with its path check and the 401.
TEST_F(Tickets, FailuresAnswerTheirTextAndLogAReason) {
    sign_in();
    // The rows complete it with the status, its phrase and the closing bracket, as in "500
    // Internal Server Error)".
    const std::string rejected = "quillmorne server rejected the connection (";
    // A row without a fault must fail before a request is sent. An empty error means that the text
    // is left unchecked and the failure and its log record are what counts.
    struct Case {
        const char* name;
        std::optional<standin::Fault> fault;
        std::optional<TranscriptionContext> context;
        std::string error;
        std::string log_fields;
    };
    // The fields are matched directly after the event name, so where a row has no code= the record
    // must go straight on to elapsedMs. An organisation in braces is refused, not stripped. 599
    // has no known phrase and is shown as "<unknown status code>".
    const Case cases[] = {
        {"other account", std::nullopt, TranscriptionContext{"someone-else", std::nullopt},
         "Die Anmeldung hat sich ge\xC3\xA4ndert. Bitte die Aufnahme neu starten.",
         "elapsedMs=0 reasonCode=account_changed"},
        {"organisation braces", std::nullopt,
         TranscriptionContext{kPerson.subject, "{" + kOrg + "}"},
         "Ung\xC3\xBCltige Organisationskennung.", "elapsedMs=0 reasonCode=invalid_organization"},
        {"500", standin::Fault::fail(500), std::nullopt, rejected + "500 Internal Server Error)",
         "code=500 elapsedMs=0 reasonCode=http_status"},
        {"599", standin::Fault::fail(599), std::nullopt, rejected + "599 <unknown status code>)",
         "code=599 elapsedMs=0 reasonCode=http_status"},
        {"507", standin::Fault::fail(507), std::nullopt, rejected + "507 Insufficient Storage)",
         "code=507 elapsedMs=0 reasonCode=http_status"},
        {"431", standin::Fault::fail(431), std::nullopt,
         rejected + "431 Request Header Fields Too Large)",
         "code=431 elapsedMs=0 reasonCode=http_status"},
        {"511", standin::Fault::fail(511), std::nullopt,
         rejected + "511 Network Authentication Required)",
         "code=511 elapsedMs=0 reasonCode=http_status"},
        {"no ticket", standin::Fault::answer(R"({"websocket_path":"/ws"})"), std::nullopt, "",
         "elapsedMs=0 reasonCode=invalid_response"},
        {"negative expiry",
         standin::Fault::answer(R"({"ticket":"t","websocket_path":"/ws","expires_at":-1})"),
         std::nullopt, "", "elapsedMs=0 reasonCode=invalid_response"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        server.clear_faults();
        // The request list is not cleared between rows, so the check below compares with the count
        // from before this call.
        const auto before = server.requests_to("/api/v1/session-tickets").size();
        if (c.fault) server.script("/api/v1/session-tickets", *c.fault);
        auto r = create_http_session(*auth, app, c.context);
        ASSERT_FALSE(r);
        if (!c.error.empty()) {
            EXPECT_EQ(r.error(), c.error);
        }
        // Level, source, event and fields are searched as one run of text, which ties them to the
        // same record. If it is not found, the whole log is printed.
        EXPECT_NE(log().find("[RUNTIME] level=warn source=http event=session_ticket_failed " +
                             c.log_fields),
                  std::string::npos)
            << log();
        if (!c.fault) {
            EXPECT_EQ(server.requests_to("/api/v1/session-tickets").size(), before);
        }
    }
    // Shapes the pages cannot use.
    server.clear_faults();
    // Ticket, WebSocket path and expiry are given here. What is absent is http_path, without which
    // there is no HTTP address to build.
    server.script(
        "/api/v1/session-tickets",
        standin::Fault::answer(R"({"ticket":"t","websocket_path":"/ws","expires_at":5})"));
    EXPECT_EQ(create_http_session(*auth, app, std::nullopt).error(),
              "quillmorne server does not support HTTPS-only transcription");
    // The WebSocket path has no leading slash, so it could not follow host and port in an address.
    server.script(
        "/api/v1/session-tickets",
        standin::Fault::answer(R"({"ticket":"t","websocket_path":"ws","http_path":"/h"})"));
    EXPECT_EQ(create_websocket_session(*auth, app).error(), "invalid WebSocket path");
    // A 401 ends the session and tells the pages.
    server.script("/api/v1/session-tickets", standin::Fault::fail(401));
    // The other statuses in this test leave the session as it is. A 401 means that the sign-in is
    // no longer accepted, so the error asks for a new one.
    EXPECT_EQ(create_websocket_session(*auth, app).error(),
              "quillmorne_error:sign_in_required:expired");
    EXPECT_EQ(expired_events(), 1);
    EXPECT_FALSE(auth->status().authenticated);
    // The record names the kind of session that asked: source=websocket here, source=http in the
    // table.
    EXPECT_NE(log().find("source=websocket event=session_ticket_failed code=401"),
              std::string::npos);
    // No secret reaches the log.
    EXPECT_EQ(log().find("Bearer"), std::string::npos);
}

TEST_F(Features, OrganizationDefaults) {
    auto account = kPerson;
    account.organizations = {kOrg};
    server.add_account(account);
    // The keys are out of order on both levels, b before a and d before c, to show below that the
    // result is sorted in the inner object too.
    server.set_organization_defaults(kOrg, R"({"b":1,"a":{"d":2,"c":3}})");
    sign_in();
    auto upper = std::string(kOrg);
    for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    auto ok = organization_get_defaults(*auth, app, kOrg);
    ASSERT_TRUE(ok) << ok.error();
    EXPECT_EQ(ok->dump(), R"({"a":{"c":3,"d":2},"b":1})");
    // The id goes out twice, in the path and in the header.
    EXPECT_EQ(server.requests_to("/api/v1/organizations/" + kOrg + "/defaults")
                  .back()
                  .header("x-quillmorne-organization"),
              kOrg);
    const std::string area = "quillmorne_error:organization_defaults:";
    struct Case {
        const char* name;
        std::string id;
        std::optional<standin::Fault> fault;
        std::string error;
    };
    // An id of 35 characters gets the same answer as a well-formed one the server does not know. A
    // 403 has its own text and does not end the session: the last row still succeeds after it. A
    // failing server and a body that is not JSON read alike, while {} is a valid answer and marked
    // by an empty error.
    const Case cases[] = {
        {"35 chars", kOrg.substr(1), std::nullopt, area + "not_found"},
        {"unknown", "ffffffff-abcd-4ef0-89ab-0123456789ab", std::nullopt, area + "not_found"},
        {"403", kOrg, standin::Fault::fail(403), area + "forbidden"},
        {"500", kOrg, standin::Fault::fail(500), area + "unavailable"},
        {"not json", kOrg, standin::Fault::answer("<x>", 200, "text/html"), area + "unavailable"},
        {"empty object", kOrg, standin::Fault::answer("{}"), ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        server.clear_faults();
        // The fault sits on the path of kOrg whatever id the row asks for; the rows with another
        // id have none.
        if (c.fault) server.script("/api/v1/organizations/" + kOrg + "/defaults", *c.fault);
        auto r = organization_get_defaults(*auth, app, c.id);
        if (c.error.empty()) {
            ASSERT_TRUE(r);
            EXPECT_EQ(r->dump(), "{}");
        } else {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error(), c.error);
        }
    }
    // An answer that arrives after the session changed is not handed on (a
    // 404 included). Signing out revokes the grant, so the service's own
    // answer would be 401: the late answer is a canned one.
    const std::string path = "/api/v1/organizations/" + kOrg + "/defaults";
    // Requests of the steps before are still in the list, so the wait below is for one more than
    // these.
    const auto sent = server.requests_to(path).size();
    standin::Fault held = standin::Fault::fail(404);
    // The answer is kept back until release, which leaves time to change the session while the
    // call waits for it.
    held.hold = true;
    server.script(path, held);
    // The call blocks until its answer comes, so it needs a thread of its own. With a deferred
    // launch it would start at late.get(), and the wait below would see no request.
    auto late =
        std::async(std::launch::async, [&] { return organization_get_defaults(*auth, app, kOrg); });
    // The request must be out before the sign-out; otherwise the call could begin signed out and
    // test something else.
    ASSERT_TRUE(wait_for_requests(path, sent + 1));
    ASSERT_TRUE(auth->sign_out());
    server.release(path);
    // The changed session decides before the status does, so the 404 does not surface as
    // not_found.
    EXPECT_EQ(late.get().error(), area + "account_changed");
    sign_in();
    server.script("/api/v1/organizations/" + kOrg + "/defaults", standin::Fault::fail(401));
    EXPECT_EQ(organization_get_defaults(*auth, app, kOrg).error(),
              "quillmorne_error:sign_in_required:expired");
    // One event in the whole test, from the 401: neither the 403 nor the deliberate sign-out
    // counts as an expiry.
    EXPECT_EQ(expired_events(), 1);
}

// JSON from the service nests 128 levels at most: a deeper body is each
// reader's parse failure, never a crash (a 100,000-deep defaults answer once
// overflowed the stack while it was written out again).
TEST_F(Features, DeepBodiesAreParseFailures) {
    auto account = kPerson;
    account.organizations = {kOrg};
    server.add_account(account);
    sign_in();
    // The depth counts opened brackets: nested(2) gives "[[]]".
    auto nested = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
    struct Case {
        const char* name;
        std::string path;
        std::string body;
        std::function<std::string()> call;  // the error text
        std::string error;
    };
    // 129 is the first depth past the limit. The devices body is 16000 brackets plus 12 other
    // bytes, 16012 in all, below the 16385 bytes that the devices test below sees refused as too
    // large. So it is the depth that fails here and not the size.
    const Case cases[] = {
        {"defaults", "/api/v1/organizations/" + kOrg + "/defaults", nested(100000),
         [&] { return organization_get_defaults(*auth, app, kOrg).error(); },
         "quillmorne_error:organization_defaults:unavailable"},
        {"defaults, one level too deep", "/api/v1/organizations/" + kOrg + "/defaults", nested(129),
         [&] { return organization_get_defaults(*auth, app, kOrg).error(); },
         "quillmorne_error:organization_defaults:unavailable"},
        // The account service's answers are small: deep within their limit.
        {"devices", "/api/auth/desktop-sessions", "{\"devices\":" + nested(8000) + "}",
         [&] { return auth_list_devices(*auth).error(); }, "Invalid authentication response"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        server.clear_faults();
        server.script(c.path, standin::Fault::answer(c.body));
        EXPECT_EQ(c.call(), c.error);
    }
    // At the limit the defaults still come through.
    server.script("/api/v1/organizations/" + kOrg + "/defaults",
                  standin::Fault::answer(nested(128)));
    auto r = organization_get_defaults(*auth, app, kOrg);
    ASSERT_TRUE(r) << r.error();
    // Reading is half of it: the 128 levels must also be written out again unchanged.
    EXPECT_EQ(r->dump(), nested(128));
}

TEST_F(Features, DevicesProvidersAndReadiness) {
    auto tokens = sign_in();
    auto devices = auth_list_devices(*auth);
    ASSERT_TRUE(devices) << devices.error();
    ASSERT_EQ(devices->size(), 1u);
    EXPECT_EQ((*devices)[0]["current"], true);
    // The underscore makes this id invalid by its form. "unknown-id" is well formed and fails
    // later, with another text.
    EXPECT_EQ(auth_revoke_device(*auth, "bad_id").error(), "Invalid device");
    EXPECT_EQ(auth_revoke_device(*auth, "unknown-id").error(), "Could not sign out device");
    std::string many = R"({"devices":[)";
    // The comma goes before each entry but the first, and the table closes the list with "]}". The
    // entries are well formed, so it is their number that fails.
    for (int i = 0; i < 101; ++i)
        many += std::string(i ? "," : "") +
                R"({"id":"d","name":"n","createdAt":"c","lastUsedAt":"l","current":false})";
    struct Case {
        const char* name;
        standin::Fault fault;
        const char* error;
    };
    // A list that can be read but is too long has its own text; a wrong type, here text for
    // current, already fails in reading.
    const Case cases[] = {
        {"101", standin::Fault::answer(many + "]}"), "Invalid device list"},
        {"current as text",
         standin::Fault::answer(
             R"({"devices":[{"id":"d","name":"n","createdAt":"c","lastUsedAt":"l","current":"yes"}]})"),
         "Invalid authentication response"},
        {"401", standin::Fault::fail(401), "Could not load signed-in devices"},
        {"oversize", standin::Fault::answer(standin::pad_json("{}", 16385)),
         "Authentication response too large"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        server.clear_faults();
        server.script("/api/auth/desktop-sessions", c.fault);
        EXPECT_EQ(auth_list_devices(*auth).error(), c.error);
    }
    EXPECT_TRUE(auth->status().authenticated);  // a 401 here signs nobody out
    // No event either, whereas a 401 for a ticket or for the defaults sends one.
    EXPECT_EQ(expired_events(), 0);
    EXPECT_TRUE(auth_revoke_device(*auth, (*devices)[0]["id"].get<std::string>()));

    // The first flag stands for apple and the second for microsoft, as the two answers show.
    server.set_providers({true, false});
    EXPECT_EQ(auth_portal_providers(auth->deps())->dump(), R"(["apple"])");
    server.set_providers({true, true});
    EXPECT_EQ(auth_portal_providers(auth->deps())->dump(), R"(["apple","microsoft"])");
    // The microsoft flag is missing, which is an error and not the same as false.
    server.script("/api/auth/providers/status",
                  standin::Fault::answer(R"({"enabled":{"apple":true}})"));
    EXPECT_EQ(auth_portal_providers(auth->deps()).error(), "Invalid authentication response");
    server.script("/api/auth/providers/status", standin::Fault::fail(503));
    EXPECT_EQ(auth_portal_providers(auth->deps()).error(), "Sign-in service unavailable");

    const std::string internal = "quillmorne_error:server_internal:";
    struct Health {
        std::string body;
        std::string answer;
    };
    // The first row alone is ready: without speech_enabled, or with a capital in "Ready", the
    // answer is false. A missing status, a null flag or a repeated key makes the answer itself
    // invalid. A leading "!" marks an expected error text.
    const Health health[] = {
        {R"({"status":"ready","asr":true,"llm":true,"speech_enabled":true})", R"({"ready":true})"},
        {R"({"status":"ready","asr":true,"llm":true})", R"({"ready":false})"},
        {R"({"status":"Ready","asr":true,"llm":true,"speech_enabled":true})", R"({"ready":false})"},
        {R"({"asr":true})", "!" + internal + "Invalid readiness response"},
        {R"({"status":"ready","asr":null})", "!" + internal + "Invalid readiness response"},
        {R"({"status":"ready","status":"ready"})", "!" + internal + "Invalid readiness response"},
    };
    for (const auto& h : health) {
        SCOPED_TRACE(h.body);
        server.set_health_body(h.body);
        auto r = check_backend_connection(auth->deps());
        if (h.answer[0] == '!') {
            EXPECT_EQ(r.error(), h.answer.substr(1));
        } else {
            ASSERT_TRUE(r) << r.error();
            EXPECT_EQ(r->dump(), h.answer);
        }
    }
    server.script("/healthz", standin::Fault::fail(503));
    EXPECT_EQ(check_backend_connection(auth->deps()).error(), internal + "HTTP 503");
    // Has to come last, as the server answers nothing after it. No answer is server_unreachable,
    // whereas the 503 above was server_internal.
    server.stop();
    EXPECT_EQ(check_backend_connection(auth->deps()).error(),
              "quillmorne_error:server_unreachable:Readiness request failed");
}

}  // namespace
}  // namespace quillmorne::auth

namespace quillmorne::auth {
namespace {

// Every record the account code writes, at the most talkative level, holds
// no password, token, code, cookie, CSRF token or ticket.
TEST_F(Features, NoSecretReachesTheLog) {
    logging::init_facade_with("trace");
    ASSERT_TRUE(sign_in_email(*auth, kPerson.email, kPerson.password));
    auto token = auth->current_access_token();
    ASSERT_TRUE(token);
    auto ticket = create_http_session(*auth, app, std::nullopt);
    ASSERT_TRUE(ticket);
    // A failed ticket writes a record, so the log searched below holds failures and not just
    // successes.
    server.script("/api/v1/session-tickets", standin::Fault::fail(500));
    EXPECT_FALSE(create_websocket_session(*auth, app));
    // Makes the clean-up fail, which brings out one more record and keeps the stored token from
    // being removed, so that it can join the secrets below.
    sim.keychain->fail(platform::sim::SimKeychain::Op::Remove, platform::KeychainStatus::Failed);
    auth->handle_unauthorized(app, *token);  // logs that the stored sign-in stayed
    const std::string log = testing::read_file(logging::log_file_path());
    // Shows that the log was written and read. With an empty log the searches below would all
    // pass.
    EXPECT_NE(log.find("Could not remove the stored sign-in"), std::string::npos);
    std::vector<std::string> secrets = {kPerson.password, *token, (*ticket)["ticket"]};
    if (auto stored = stored_token()) secrets.push_back(*stored);
    // Further secrets come from the recorded requests, so values made up on the way, such as
    // cookies and codes, are covered without being known beforehand.
    for (const auto& rec : server.requests()) {
        for (const char* header : {"cookie", "x-csrf-token", "authorization"})
            if (auto v = rec.header(header)) secrets.push_back(*v);
        for (const auto& [k, v] : rec.form())
            if (k == "code" || k == "code_verifier" || k == "refresh_token") secrets.push_back(v);
    }
    for (const auto& secret : secrets) {
        // An empty text is found in any string and a very short one by chance, so the search would
        // mean nothing for such a value.
        ASSERT_GE(secret.size(), 8u);
        EXPECT_EQ(log.find(secret), std::string::npos)
            << "a secret of " << secret.size() << " bytes";
    }
    // The level was set through a free function and not the fixture, so the test turns it off
    // itself.
    logging::init_facade_with("off");
}

}  // namespace
}  // namespace quillmorne::auth
