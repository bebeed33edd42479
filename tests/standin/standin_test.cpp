// The stand-in itself: its TLS, its sign-in rules and its scripting, spoken to
// through libcurl as the client will speak to it.

#include "standin/standin.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "standin/calendar_area.h"
#include "standin/demo.h"
#include "standin/library_area.h"
#include "standin/profile.h"
#include "util/base64.h"
#include "util/sha256.h"

extern "C" char** environ;

namespace quillmorne::standin {
namespace {

using nlohmann::json;

// What one transfer gave. The transport result and the HTTP status are separate because they can
// disagree: a body cut short ends with CURLE_PARTIAL_FILE although the status line already said
// 200. When no response arrives at all, status stays 0.
struct Answer {
    CURLcode code = CURLE_OK;
    long status = 0;
    std::string body;
    std::vector<std::string> header_lines;

    // Looks a header up in the raw lines, without regard to case; the first match wins. The length
    // check keeps the index valid, and the colon check stops a name that is merely a prefix of
    // another, such as "Content" against "Content-Type: x". An absent header gives nullopt, which
    // differs from a present one with an empty value.
    std::optional<std::string> header(const std::string& name) const {
        for (const auto& line : header_lines) {
            if (line.size() > name.size() &&
                strncasecmp(line.c_str(), name.c_str(), name.size()) == 0 &&
                line[name.size()] == ':') {
                // libcurl hands lines over with their line ending, so "Location: /x\r\n" is cut
                // after the colon to " /x\r\n" and then trimmed at both ends to "/x".
                std::string v = line.substr(name.size() + 1);
                while (!v.empty() && v.front() == ' ') v.erase(0, 1);
                while (!v.empty() && (v.back() == '\r' || v.back() == '\n')) v.pop_back();
                return v;
            }
        }
        return std::nullopt;
    }
};

// One request as a test describes it. It is an aggregate, so the tests fill it by position; a new
// field belongs at the end, or the existing brace lists would assign the wrong members.
struct Call {
    std::string method = "GET";
    std::string path;  // appended to the origin
    std::vector<std::string> headers;
    // Unset means no body is sent. An empty string is different: it sends a body of length zero,
    // which is how the session ticket requests below are posted.
    std::optional<std::string> body{};
    // When false, send() hands over no CA at all and libcurl falls back to its default trust
    // store, which does not know the test authority.
    bool trust_test_authority = true;
    bool to_portal = false;  // the web app's host instead of the backend
};

// The same call sent to the web app's host.
Call portal(Call call) {
    // The call was taken by value, so the caller's copy keeps its host. The test of the two hosts
    // relies on this when it sends the same call to both.
    call.to_portal = true;
    return call;
}

// Write callback for libcurl, which may deliver one body in several pieces, hence the append.
// Returning anything other than size * n would make libcurl abort the transfer with a write error.
std::size_t collect_body(char* data, std::size_t size, std::size_t n, void* out) {
    static_cast<std::string*>(out)->append(data, size * n);
    return size * n;
}
// Header callback. libcurl calls it once for each complete header line, line ending included, and
// also for the status line, so the collected vector holds more than name and value pairs.
std::size_t collect_header(char* data, std::size_t size, std::size_t n, void* out) {
    static_cast<std::vector<std::string>*>(out)->emplace_back(data, size * n);
    return size * n;
}

// One request the way the service client makes them: certificate checks on,
// the test authority handed over as a blob, no redirects followed.
Answer send(const Server& server, const Call& call) {
    Answer a;
    CURL* curl = curl_easy_init();
    const std::string url = (call.to_portal ? server.portal_origin() : server.origin()) + call.path;
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    // This replaces just the method word of the request. Whether a body goes out is decided
    // further down by POSTFIELDS, so a "POST" without a body stays a request without one.
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, call.method.c_str());
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, 10000L);
    // Some tests call this function from a second thread. Without this option libcurl may use
    // signals for its timeouts, which does not work reliably in a process with several threads.
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    // curl_blob wants a non-const pointer, hence the cast. CURL_BLOB_COPY makes libcurl take its
    // own copy of the PEM text when the option is set.
    curl_blob blob{const_cast<char*>(server.authority().ca_pem.data()),
                   server.authority().ca_pem.size(), CURL_BLOB_COPY};
    if (call.trust_test_authority) curl_easy_setopt(curl, CURLOPT_CAINFO_BLOB, &blob);
    // Starts as null and grows with each append, so a call without headers passes null, which
    // libcurl takes as no extra headers. libcurl does not copy the list: it has to live until the
    // transfer is over and is freed after it.
    curl_slist* headers = nullptr;
    for (const auto& h : call.headers) headers = curl_slist_append(headers, h.c_str());
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    if (call.body) {
        // libcurl keeps this pointer and does not copy the bytes. That works because `call`
        // outlives the transfer. The size is given separately, so the length does not depend on a
        // terminating zero.
        curl_easy_setopt(curl, CURLOPT_POSTFIELDS, call.body->c_str());
        curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(call.body->size()));
    }
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect_body);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &a.body);
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, collect_header);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &a.header_lines);
    a.code = curl_easy_perform(curl);
    // Read even after a failed transfer, since the truncation test needs the status of an answer
    // whose body never completed.
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &a.status);
    curl_slist_free_all(headers);
    curl_easy_cleanup(curl);
    return a;
}

// A form POST with the device name header that the token endpoint asks for. The order of the two
// headers is relied on: the refusal tests remove the device name with pop_back() and overwrite the
// content type at index 0.
Call form_post(std::string path, std::string form) {
    Call c;
    c.method = "POST";
    c.path = std::move(path);
    c.headers = {"Content-Type: application/x-www-form-urlencoded",
                 "x-quillmorne-device-name: quillmorne - testbox"};
    c.body = std::move(form);
    return c;
}

// The S256 challenge of PKCE: the SHA-256 digest of the verifier, written in Base64url. The digest
// is encoded as raw bytes, not as hex text, so the string_view covers d.size() bytes of the array.
std::string challenge_of(const std::string& verifier) {
    auto d = util::sha256(verifier);
    return util::base64url_encode(
        std::string_view(reinterpret_cast<const char*>(d.data()), d.size()));
}

// The query value of `key` in a URL (no decoding needed for the stand-in's
// codes and states, which are Base64url).
std::string query_value(const std::string& url, const std::string& key) {
    // The "&" put in front lets the first parameter match like the others and keeps "code" from
    // matching inside a longer name such as "xcode". For "?code=ab&state=s" and key "state", the
    // search text is "&code=ab&state=s", the match is at 8 and the value starts at 8 + 5 + 2 = 15.
    auto q = url.find('?');
    if (q == std::string::npos) return "";
    std::string rest = "&" + url.substr(q + 1);
    auto at = rest.find("&" + key + "=");
    if (at == std::string::npos) return "";
    auto start = at + key.size() + 2;
    // For the last parameter find() returns npos. npos minus start is still far larger than what
    // remains, and substr() cuts it to the end of the string.
    return rest.substr(start, rest.find('&', start) - start);
}

// A missing key and an empty value both come back as "". Where a key occurs twice, the first one
// counts.
std::string first_value(const Pairs& pairs, const std::string& key) {
    for (const auto& [k, v] : pairs)
        if (k == key) return v;
    return "";
}

// 47 characters, within the 43 to 128 that PKCE allows. The wrong verifier of the tests adds one
// character and still fits, so it has to fail on the mismatch and not on its length.
const std::string kVerifier = "dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk0123";
// Made of characters that need no percent-encoding, so the tests can compare it with the raw value
// found in a redirect URL.
const std::string kState = "state-0123456789";

// Builds the path and query of a complete authorisation request. The resource names the backend's
// port although the request itself goes to the web app's host. The port in the redirect URI has to
// be the one later given to code_form(), because the exchange compares the two.
std::string authorize_path(const Server& s, std::string challenge, int port = 50123) {
    return "/api/auth/oauth2/authorize?client_id=quillmorne-desktop-development&response_type=code"
           "&redirect_uri=http%3A%2F%2F127.0.0.1%3A" +
           std::to_string(port) +
           "%2Fcallback&scope=openid+profile+email+offline_access&resource=" +
           "https%3A%2F%2F127.0.0.1%3A" + std::to_string(s.port()) + "&state=" + kState +
           "&code_challenge=" + challenge + "&code_challenge_method=S256";
}

// The form that trades a code for tokens. grant_type stands first on purpose of the row that cuts
// the form at its first "&" to lose exactly that key. A different port gives a different redirect
// URI, which is how the mismatch case is made.
std::string code_form(const std::string& code, const std::string& verifier, int port = 50123) {
    return "grant_type=authorization_code&client_id=quillmorne-desktop-development&code=" + code +
           "&redirect_uri=http%3A%2F%2F127.0.0.1%3A" + std::to_string(port) +
           "%2Fcallback&code_verifier=" + verifier;
}

// One certificate authority serves the whole suite, while each test gets its own Server. Tokens,
// devices, scripted faults and recorded requests therefore start fresh in each test.
class StandinTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        // Run before any test starts a thread, because global initialisation is not guaranteed to
        // be thread-safe in every libcurl build.
        curl_global_init(CURL_GLOBAL_DEFAULT);
        authority_ = new TestAuthority(make_test_authority());
    }
    static void TearDownTestSuite() {
        delete authority_;
        authority_ = nullptr;
    }
    // No port is named here; the tests ask the server for its ports after the start and build
    // their URLs from the answer.
    void SetUp() override { server_.start(); }

    static TestAuthority* authority_;
    // Dereferences the shared authority while the fixture is being constructed. That holds because
    // googletest runs SetUpTestSuite() before it creates the first fixture object.
    Server server_{*authority_};
};
TestAuthority* StandinTest::authority_ = nullptr;

TEST_F(StandinTest, TrustsOnlyThroughTheHandedTestAuthority) {
    Call call;
    call.path = "/healthz";
    Answer ok = send(server_, call);
    ASSERT_EQ(ok.code, CURLE_OK) << curl_easy_strerror(ok.code);
    EXPECT_EQ(ok.status, 200);
    EXPECT_EQ(json::parse(ok.body)["status"], "ready");
    EXPECT_EQ(server_.origin(), "https://127.0.0.1:" + std::to_string(server_.port()));
    const auto profile = profile_for(server_);
    EXPECT_EQ(profile.backendUrl + "/api/auth", profile.authApiUrl);
    EXPECT_EQ(profile.portalUrl + "/api/auth", profile.authIssuer);
    EXPECT_EQ(profile.authClientId, "quillmorne-desktop-development");

    // Everything else about the call stays the same, so the failure that follows can come only
    // from the missing CA.
    call.trust_test_authority = false;  // the system's trust store alone
    Answer refused = send(server_, call);
    EXPECT_EQ(refused.code, CURLE_PEER_FAILED_VERIFICATION) << curl_easy_strerror(refused.code);

    // A second authority's CA does not vouch for this server either.
    Server other(make_test_authority());
    other.start();
    // Written out by hand because send() gives libcurl the CA of the very server it talks to. Here
    // the request goes to one server with the CA of the other.
    CURL* curl = curl_easy_init();
    const std::string url = server_.origin() + "/healthz";
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    // No body is wanted: the outcome is decided in the TLS handshake, before any HTTP is
    // exchanged.
    curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
    curl_blob blob{const_cast<char*>(other.authority().ca_pem.data()),
                   other.authority().ca_pem.size(), CURL_BLOB_COPY};
    curl_easy_setopt(curl, CURLOPT_CAINFO_BLOB, &blob);
    EXPECT_EQ(curl_easy_perform(curl), CURLE_PEER_FAILED_VERIFICATION);
    curl_easy_cleanup(curl);
}

Answer authorize(const Server& server, int port = 50123) {
    return send(server,
                portal(Call{"GET", authorize_path(server, challenge_of(kVerifier), port), {}, {}}));
}

// Follows three codes. The first is spoilt by a wrong verifier, the second is sent with a foreign
// redirect URI, and the third is exchanged, used, and then replayed. A new authorisation precedes
// each of them, since a failed attempt may already have spent the code.
TEST_F(StandinTest, CodeExchangeChecksTheVerifierAndIsGoodOnce) {
    Answer authz = authorize(server_);
    ASSERT_EQ(authz.status, 302);
    const std::string location = authz.header("Location").value_or("");
    // rfind() with position 0 can match only at the start, so comparing with 0 asks whether the
    // string begins with this prefix.
    ASSERT_EQ(location.rfind("http://127.0.0.1:50123/callback?code=", 0), 0u) << location;
    EXPECT_EQ(query_value(location, "state"), kState);
    EXPECT_EQ(
        query_value(location, "iss"),
        "https%3A%2F%2F127.0.0.1%3A" + std::to_string(server_.portal_port()) + "%2Fapi%2Fauth");
    const std::string code = query_value(location, "code");

    // A wrong verifier kills the code: the right one afterwards is refused too.
    Answer wrong =
        send(server_, form_post("/api/auth/oauth2/token", code_form(code, kVerifier + "x")));
    EXPECT_EQ(wrong.status, 400);
    EXPECT_EQ(json::parse(wrong.body)["error"], "invalid_grant");
    Answer late = send(server_, form_post("/api/auth/oauth2/token", code_form(code, kVerifier)));
    EXPECT_EQ(late.status, 400);

    // A fresh code with the right verifier and redirect URI gives tokens once.
    authz = authorize(server_);
    const std::string code2 = query_value(authz.header("Location").value_or(""), "code");
    // The code was authorised for port 50123 and is presented with 50124; the verifier is right,
    // so the redirect URI is the one thing wrong.
    Answer other_uri =
        send(server_, form_post("/api/auth/oauth2/token", code_form(code2, kVerifier, 50124)));
    EXPECT_EQ(other_uri.status, 400);
    authz = authorize(server_);
    const std::string code3 = query_value(authz.header("Location").value_or(""), "code");
    Answer tokens = send(server_, form_post("/api/auth/oauth2/token", code_form(code3, kVerifier)));
    ASSERT_EQ(tokens.status, 200) << tokens.body;
    json t = json::parse(tokens.body);
    EXPECT_EQ(t["token_type"], "Bearer");
    EXPECT_EQ(t["expires_in"], 3600);
    EXPECT_TRUE(server_.refresh_token_live(t["refresh_token"]));

    // The token works at the account endpoint and names this sign-in service.
    const Call account_call{"GET",
                            "/api/v1/account",
                            {"Authorization: Bearer " + t["access_token"].get<std::string>()},
                            {},
                            true};
    Answer account = send(server_, account_call);
    ASSERT_EQ(account.status, 200);
    json acc = json::parse(account.body);
    EXPECT_EQ(acc["subject"], Server::default_account().subject);
    EXPECT_EQ(acc["issuer"], server_.portal_origin() + "/api/auth");
    EXPECT_EQ(
        send(server_, Call{"GET", "/api/v1/account", {"Authorization: Bearer nope"}, {}, true})
            .status,
        401);

    // The desktop session carries the device name of the exchange.
    auto devices = server_.devices(Server::default_account().subject);
    // Exactly one entry: the refused exchanges before this one must not have left a session
    // behind.
    ASSERT_EQ(devices.size(), 1u);
    EXPECT_EQ(devices[0].name, "quillmorne - testbox");

    // Presented again, the code is refused and what it gave is revoked.
    EXPECT_EQ(
        send(server_, form_post("/api/auth/oauth2/token", code_form(code3, kVerifier))).status,
        400);
    // The access token is still well within its 3600 seconds, so this refusal shows the revocation
    // and not an expiry.
    EXPECT_EQ(send(server_, account_call).status, 401);
    EXPECT_FALSE(server_.refresh_token_live(t["refresh_token"]));
    EXPECT_TRUE(server_.devices(Server::default_account().subject).empty());
}

// Walks one grant through rotation, use by a foreign client, and reuse of a spent token, then a
// second grant through explicit revocation. The order matters: the foreign client's attempt must
// leave the grant intact, or the reuse step would have nothing left to end.
TEST_F(StandinTest, RefreshRotatesAndTheOldTokenIsDead) {
    // Issues tokens directly on the server object and so skips the browser part, which this test
    // does not need.
    IssuedTokens first = server_.issue_tokens(Server::default_account().subject);
    const std::string form =
        "grant_type=refresh_token&client_id=quillmorne-desktop-development&refresh_token=";
    Answer rotated = send(server_, form_post("/api/auth/oauth2/token", form + first.refresh_token));
    ASSERT_EQ(rotated.status, 200) << rotated.body;
    const std::string second = json::parse(rotated.body)["refresh_token"];
    EXPECT_NE(second, first.refresh_token);
    EXPECT_FALSE(server_.refresh_token_live(first.refresh_token));
    EXPECT_TRUE(server_.refresh_token_live(second));
    // Another client may not use it.
    EXPECT_EQ(
        send(server_, form_post("/api/auth/oauth2/token",
                                "grant_type=refresh_token&client_id=quillmorne-desktop-production"
                                "&refresh_token=" +
                                    second))
            .status,
        401);
    // A refusal because of the wrong client must not count as a use of the token, otherwise
    // another client could end a grant that is not its own.
    EXPECT_TRUE(server_.refresh_token_live(second));

    // The rotated token presented again: refused, and the whole grant ends
    // (its newest refresh token and its access tokens too).
    const std::string second_access = json::parse(rotated.body)["access_token"];
    // The first refresh token was spent by the rotation. Seeing it again means that two parties
    // hold it, and the service cannot tell which one is the rightful client, so the whole grant
    // goes.
    Answer reuse = send(server_, form_post("/api/auth/oauth2/token", form + first.refresh_token));
    EXPECT_EQ(reuse.status, 400);
    EXPECT_EQ(json::parse(reuse.body)["error"], "invalid_grant");
    EXPECT_FALSE(server_.refresh_token_live(second));
    EXPECT_FALSE(server_.access_token_live(second_access));
    // The access token issued before the rotation dies too: the grant owns the tokens of every
    // generation, not just the newest pair.
    EXPECT_FALSE(server_.access_token_live(first.access_token));
    EXPECT_TRUE(server_.devices(Server::default_account().subject).empty());

    // Revocation kills a live token with its grant; any token gets 200.
    IssuedTokens third = server_.issue_tokens(Server::default_account().subject);
    EXPECT_EQ(send(server_, form_post("/api/auth/oauth2/revoke",
                                      "client_id=quillmorne-desktop-development&token=" +
                                          third.refresh_token + "&token_type_hint=refresh_token"))
                  .status,
              200);
    EXPECT_FALSE(server_.refresh_token_live(third.refresh_token));
    EXPECT_FALSE(server_.access_token_live(third.access_token));
    // Compared as a whole list: only the token sent to the revocation endpoint is in it. The
    // tokens that ended through the reuse above are not counted here.
    EXPECT_EQ(server_.revoked_refresh_tokens(), std::vector<std::string>{third.refresh_token});
    // An unknown token gets the same 200 as a live one, so a client can sign out without caring
    // whether its token still counts.
    EXPECT_EQ(send(server_, form_post("/api/auth/oauth2/revoke",
                                      "client_id=quillmorne-desktop-development&token=unknown"))
                  .status,
              200);
    EXPECT_EQ(send(server_, form_post("/api/auth/oauth2/token", form + third.refresh_token)).status,
              400);
}

// Two hosts as in production: each path is served only where the real
// service serves it, so a client that mixes the bases up is caught.
TEST_F(StandinTest, EachPathLivesOnItsOwnHost) {
    EXPECT_NE(server_.origin(), server_.portal_origin());
    EXPECT_EQ(server_.portal_origin(),
              "https://127.0.0.1:" + std::to_string(server_.portal_port()));
    const auto profile = profile_for(server_);
    EXPECT_EQ(profile.backendUrl, server_.origin());
    EXPECT_EQ(profile.authApiUrl, server_.origin() + "/api/auth");
    EXPECT_EQ(profile.portalUrl, server_.portal_origin());
    EXPECT_EQ(profile.authIssuer, server_.portal_origin() + "/api/auth");

    // on_portal tells which of the two hosts has to serve the path; the loop then also asks the
    // other host.
    struct Row {
        const char* path;
        bool on_portal;
    };
    const Row rows[] = {
        {"/healthz", false},
        {"/api/v1/account", false},
        {"/api/auth/desktop-sessions", false},
        {"/api/auth/providers/status", true},
        {"/app-verbunden/", true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.path);
        Call call{"GET", row.path, {}, {}};
        Answer right = send(server_, row.on_portal ? portal(call) : call);
        Answer wrong = send(server_, row.on_portal ? call : portal(call));
        // Anything but 404 is enough. The account and session paths get no bearer token here and
        // may well refuse the request, yet that refusal still shows that the path is served.
        EXPECT_NE(right.status, 404);
        EXPECT_EQ(wrong.status, 404);
        EXPECT_EQ(json::parse(wrong.body)["error"], "not_found");
    }
    // The token endpoint is the backend's, the authorisation server the web app's.
    EXPECT_EQ(send(server_, portal(form_post("/api/auth/oauth2/token", "grant_type=x"))).status,
              404);
    EXPECT_EQ(
        send(server_, Call{"GET", authorize_path(server_, challenge_of(kVerifier)), {}, {}}).status,
        404);
    // A fault waits for its own host; the recorded request names the host.
    server_.script("/api/auth/providers/status", Fault::fail(503));
    // The wrong host answers its usual 404 and leaves the fault unspent. That is why the next
    // request, sent to the right host, still meets the scripted 503.
    EXPECT_EQ(send(server_, Call{"GET", "/api/auth/providers/status", {}, {}}).status, 404);
    EXPECT_EQ(send(server_, portal(Call{"GET", "/api/auth/providers/status", {}, {}})).status, 503);
    auto seen = server_.requests_to("/api/auth/providers/status");
    ASSERT_FALSE(seen.empty());
    // requests_to() matches by path alone and so holds the requests of both hosts; the last one is
    // the request to the portal.
    EXPECT_EQ(seen.back().origin, server_.portal_origin());
}

// What a real authorisation server refuses.
// The page the browser lands on after the browser sign-in speaks the
// browser's language, and says when the sign-in was declined.
TEST_F(StandinTest, TheConnectedPageSpeaksTheBrowsersLanguage) {
    // The cases cover a region tag matched by its language, unsupported languages skipped, and
    // quality values that outrank the written order. In "en;q=0.2, de;q=0.7" German wins although
    // English stands first; for "nl-NL,nl;q=0.9,it;q=0.5,de;q=0.4" Dutch is not offered and
    // Italian at 0.5 beats German at 0.4. With nothing that fits, the page is English.
    struct Case {
        const char* accept_language;  // "" sends none
        const char* query;
        const char* title;
    };
    const Case cases[] = {
        {"", "", "<title>Signed in</title>"},
        {"de-DE,de;q=0.9,en;q=0.8", "", "<title>Angemeldet</title>"},
        {"fr-FR,fr;q=0.9", "", "<title>Connecté</title>"},
        {"es", "?abgebrochen=1", "<title>Inicio de sesión rechazado</title>"},
        {"nl-NL,nl;q=0.9,it;q=0.5,de;q=0.4", "", "<title>Accesso eseguito</title>"},
        {"en;q=0.2, de;q=0.7", "?abgebrochen=1", "<title>Anmeldung abgelehnt</title>"},
        {"ja-JP", "", "<title>Signed in</title>"},
    };
    for (const auto& c : cases) {
        Call call = portal(Call{"GET", std::string("/app-verbunden/") + c.query, {}});
        // An empty entry adds no header at all, which is a different request from one with an
        // empty Accept-Language.
        if (*c.accept_language)
            call.headers.push_back(std::string("Accept-Language: ") + c.accept_language);
        Answer page = send(server_, call);
        EXPECT_EQ(page.status, 200);
        EXPECT_NE(page.body.find(c.title), std::string::npos)
            << c.accept_language << c.query << ": " << page.body;
    }
}

// Each refused request differs from a good one in a single detail, so the error code can be tied
// to that detail. The token rows share one live code, and the end of the test shows that none of
// them spent it.
TEST_F(StandinTest, RefusesWhatTheRealServiceRefuses) {
    // The authorisation request: all four scopes, the registered client.
    std::string path = authorize_path(server_, challenge_of(kVerifier));
    std::string no_email = path;
    // "+email" is six characters. Taking the separator along leaves
    // "openid+profile+offline_access", still a well-formed list with one scope fewer.
    no_email.replace(no_email.find("+email"), 6, "");
    Answer scope = send(server_, portal(Call{"GET", no_email, {}, {}}));
    EXPECT_EQ(scope.status, 400);
    EXPECT_EQ(json::parse(scope.body)["error"], "invalid_scope");
    std::string other_client = path;
    // Replaces the 11 characters of "development"; the first occurrence is the one in the client
    // id.
    other_client.replace(other_client.find("development"), 11, "production");
    Answer client = send(server_, portal(Call{"GET", other_client, {}, {}}));
    EXPECT_EQ(client.status, 400);
    EXPECT_EQ(json::parse(client.body)["error"], "invalid_client");
    // The extra parameter is unknown and would not matter by itself. Its broken escape makes the
    // whole query malformed.
    Answer escape = send(server_, portal(Call{"GET", path + "&x=%ZZ", {}, {}}));
    EXPECT_EQ(escape.status, 400);
    EXPECT_EQ(json::parse(escape.body)["error"], "invalid_request");
    // A repeated parameter is refused and not resolved to the first or last value, so the two
    // sides cannot disagree about which state counts.
    Answer twice = send(server_, portal(Call{"GET", path + "&state=again", {}, {}}));
    EXPECT_EQ(twice.status, 400);

    // The token request: a well-formed form, the registered client, the
    // device name.
    const std::string code =
        query_value(authorize(server_).header("Location").value_or(""), "code");
    struct Row {
        const char* name;
        Call call;
        long status;
        const char* error;
    };
    auto without_device = form_post("/api/auth/oauth2/token", code_form(code, kVerifier));
    // Drops the last header, which is the device name as form_post() orders them.
    without_device.headers.pop_back();
    auto bad_device = without_device;
    // Built on the copy without a device name, so that the request carries this one name and not
    // two.
    bad_device.headers.push_back("x-quillmorne-device-name: quillmorne - it's mine");
    auto json_body = form_post("/api/auth/oauth2/token", code_form(code, kVerifier));
    // Index 0 is the content type. The body remains a valid form, so only the declared type is
    // wrong.
    json_body.headers[0] = "Content-Type: application/json";
    const std::string good = code_form(code, kVerifier);
    // The malformed forms are the good form with something appended, or with its first piece cut
    // off. A service that overlooked the mistake would accept the code and answer 200, which the
    // row would catch.
    const Row rows[] = {
        {"no device name", without_device, 400, "invalid_request"},
        {"device name with an apostrophe", bad_device, 400, "invalid_request"},
        {"not a form", json_body, 400, "invalid_request"},
        {"bad escape", form_post("/api/auth/oauth2/token", good + "&x=%G1"), 400,
         "invalid_request"},
        {"piece without =", form_post("/api/auth/oauth2/token", good + "&x"), 400,
         "invalid_request"},
        {"empty piece", form_post("/api/auth/oauth2/token", good + "&&x=1"), 400,
         "invalid_request"},
        {"key twice", form_post("/api/auth/oauth2/token", good + "&code=" + code), 400,
         "invalid_request"},
        {"no grant type", form_post("/api/auth/oauth2/token", good.substr(good.find('&') + 1)), 400,
         "invalid_request"},
        {"other client",
         form_post(
             "/api/auth/oauth2/token",
             "grant_type=refresh_token&client_id=quillmorne-desktop-production&refresh_token=x"),
         401, "invalid_client"},
        {"revoke, other client",
         form_post("/api/auth/oauth2/revoke", "client_id=quillmorne-desktop-production&token=x"),
         401, "invalid_client"},
        {"revoke, bad escape",
         form_post("/api/auth/oauth2/revoke", "client_id=quillmorne-desktop-development&token=%"),
         400, "invalid_request"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Answer a = send(server_, row.call);
        EXPECT_EQ(a.status, row.status) << a.body;
        EXPECT_EQ(json::parse(a.body, nullptr, false).value("error", ""), row.error);
    }

    // None of the refused requests spent the code: it is good once, and
    // presented again it revokes what it gave.
    Answer tokens = send(server_, form_post("/api/auth/oauth2/token", good));
    // Has to succeed with the very code that the rows above carried. Had one of them consumed it,
    // the exchange would fail here.
    ASSERT_EQ(tokens.status, 200) << tokens.body;
    const json t = json::parse(tokens.body);
    EXPECT_TRUE(server_.access_token_live(t["access_token"]));
    Answer replay = send(server_, form_post("/api/auth/oauth2/token", good));
    EXPECT_EQ(replay.status, 400);
    EXPECT_EQ(json::parse(replay.body)["error"], "invalid_grant");
    EXPECT_FALSE(server_.access_token_live(t["access_token"]));
    EXPECT_FALSE(server_.refresh_token_live(t["refresh_token"]));
    EXPECT_EQ(send(server_, Call{"GET",
                                 "/api/v1/account",
                                 {"Authorization: Bearer " + t["access_token"].get<std::string>()},
                                 {}})
                  .status,
              401);
}

// The answer of the request is ignored on purpose: what counts is the record, which is kept
// whatever the service replies. The comparison of the list size relies on the fresh server of this
// test.
TEST_F(StandinTest, RecordsEachRequest) {
    Call call = form_post("/api/auth/oauth2/revoke?x=1&y=a+b",
                          "client_id=c&token=t%2B1&token_type_hint=refresh_token");
    call.headers.push_back("X-Quillmorne-Organization: org");
    send(server_, call);
    auto seen = server_.requests();
    ASSERT_EQ(seen.size(), 1u);
    const RecordedRequest& r = seen[0];
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.path, "/api/auth/oauth2/revoke");
    // The query is kept as it was sent, with "+" still in place, while query_pairs() decodes it to
    // "a b". In the form below, "t%2B1" becomes "t+1", so an escaped plus is not mistaken for a
    // space.
    EXPECT_EQ(r.query, "x=1&y=a+b");
    EXPECT_EQ(r.query_pairs(), (Pairs{{"x", "1"}, {"y", "a b"}}));
    EXPECT_EQ(r.form(),
              (Pairs{{"client_id", "c"}, {"token", "t+1"}, {"token_type_hint", "refresh_token"}}));
    // Looked up in lower case and the next one in upper case, though they were sent in mixed case:
    // header names have no case in HTTP.
    EXPECT_EQ(r.header("x-quillmorne-organization"), "org");
    EXPECT_EQ(r.header("X-QUILLMORNE-DEVICE-NAME"), "quillmorne - testbox");
    EXPECT_EQ(r.header_count("Authorization"), 0u);
    // send() never asks libcurl for compressed answers, so the header has to be absent. This also
    // keeps the byte-for-byte comparisons of bodies meaningful.
    EXPECT_FALSE(r.header("Accept-Encoding"));
    server_.clear_requests();
    EXPECT_TRUE(server_.requests().empty());
}

}  // namespace
}  // namespace quillmorne::standin

namespace quillmorne::standin {
namespace {

// Each row scripts /healthz once; the answer after it is the real one again.
TEST_F(StandinTest, FaultsChangeTheScriptedAnswersOnly) {
    // Compared as text and not as parsed JSON, so the order of the keys and the absence of spaces
    // are part of the expectation.
    const std::string real = R"({"status":"ready","asr":true,"llm":true,"speech_enabled":true})";
    // One fault and what the client must see of it. The two optional headers are compared only
    // where they are set; an empty one means that the row makes no statement about it.
    struct Row {
        const char* name;
        Fault fault;
        CURLcode code;
        long status;
        std::string body;  // expected; "*" = not compared
        std::optional<std::string> content_type;
        std::optional<std::string> location;
    };
    const std::string dup = R"({"status":"ready","status":"ready"})";
    const std::string trailing = R"({"status":"ready"} x)";
    // The last row announces more bytes than it delivers: libcurl reports a partial file, while
    // the status is still 200. How much of the body gets through is not fixed, hence the "*".
    Row rows[] = {
        {"fail",
         Fault::fail(503, R"({"error":"down"})"),
         CURLE_OK,
         503,
         R"({"error":"down"})",
         {},
         {}},
        {"duplicate keys", Fault::answer(dup), CURLE_OK, 200, dup, "application/json", {}},
        {"trailing bytes", Fault::answer(trailing), CURLE_OK, 200, trailing, {}, {}},
        {"content type",
         Fault::with_content_type("text/html"),
         CURLE_OK,
         200,
         real,
         "text/html",
         {}},
        {"redirect",
         Fault::redirect("https://elsewhere.example/x", 307),
         CURLE_OK,
         307,
         "",
         {},
         "https://elsewhere.example/x"},
        {"padded", Fault::padded(16385), CURLE_OK, 200, pad_json(real, 16385), {}, {}},
        {"chunked", Fault::delivered(Fault::Delivery::Chunked), CURLE_OK, 200, real, {}, {}},
        {"truncated",
         Fault::delivered(Fault::Delivery::Truncated),
         CURLE_PARTIAL_FILE,
         200,
         "*",
         {},
         {}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        server_.script("/healthz", row.fault);
        Answer a = send(server_, Call{"GET", "/healthz", {}, {}, true});
        EXPECT_EQ(a.code, row.code) << curl_easy_strerror(a.code);
        EXPECT_EQ(a.status, row.status);
        if (row.body != "*") {
            EXPECT_EQ(a.body, row.body);
        }
        if (row.content_type) {
            EXPECT_EQ(a.header("Content-Type"), row.content_type);
        }
        if (row.location) {
            EXPECT_EQ(a.header("Location"), row.location);
        }
        if (std::string(row.name) == "chunked") {
            // With chunked transfer the length is not known in advance, so Transfer-Encoding and
            // Content-Length must not appear together.
            EXPECT_EQ(a.header("Transfer-Encoding"), "chunked");
            EXPECT_FALSE(a.header("Content-Length"));
        }
        if (std::string(row.name) == "padded") {
            EXPECT_EQ(a.body.size(), 16385u);
        }
        // A fault without repeat() or always() is used up by one request. This second request
        // checks that, and also leaves a clean path for the next row.
        Answer after = send(server_, Call{"GET", "/healthz", {}, {}, true});
        EXPECT_EQ(after.status, 200);
        EXPECT_EQ(after.body, real);
    }

    // Counted and lasting faults; scripted answers leave the state alone.
    server_.script("/api/v1/account", Fault::fail(500).repeat(2));
    // Issued through the server object and not over HTTP, so this step does not use up any of the
    // scripted answers.
    IssuedTokens t = server_.issue_tokens(Server::default_account().subject);
    Call account{"GET", "/api/v1/account", {"Authorization: Bearer " + t.access_token}, {}, true};
    // repeat(2) covers two requests; the third one reaches the real handler and gets the account.
    EXPECT_EQ(send(server_, account).status, 500);
    EXPECT_EQ(send(server_, account).status, 500);
    EXPECT_EQ(send(server_, account).status, 200);
    // always() does not count down and stays until clear_faults() removes it.
    server_.script("/api/auth/oauth2/token",
                   Fault::fail(400, R"({"error":"invalid_grant"})").always());
    const std::string refresh =
        "grant_type=refresh_token&client_id=quillmorne-desktop-development&refresh_token=" +
        t.refresh_token;
    EXPECT_EQ(send(server_, form_post("/api/auth/oauth2/token", refresh)).status, 400);
    EXPECT_EQ(send(server_, form_post("/api/auth/oauth2/token", refresh)).status, 400);
    // The scripted 400 replaces the handler's work and not just its answer. The token was
    // therefore neither spent nor rotated, and the same form succeeds once the fault is gone.
    EXPECT_TRUE(server_.refresh_token_live(t.refresh_token));
    server_.clear_faults();
    EXPECT_EQ(send(server_, form_post("/api/auth/oauth2/token", refresh)).status, 200);
}

// First a short stall that must be waited out, then one of an hour that only stop() can end in
// time.
TEST_F(StandinTest, AStallHoldsTheAnswerAndEndsWhenTheServerStops) {
    server_.script("/healthz", Fault::stalled(std::chrono::milliseconds(300)));
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(send(server_, Call{"GET", "/healthz", {}, {}, true}).status, 200);
    // Only a lower bound is checked here; an upper one would depend on how busy the machine is.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(300));

    // A stall far longer than any test is cut short by stop().
    server_.script("/healthz", Fault::stalled(std::chrono::hours(1)));
    // The request runs on its own thread because the main thread has to call stop() while the
    // answer is still being held.
    std::thread client([&] { send(server_, Call{"GET", "/healthz", {}, {}, true}); });
    // The count is 2 because the request of the short stall is on record already. Waiting for 1
    // would return at once, possibly before the second request has reached the server.
    ASSERT_TRUE(server_.wait_for_requests("/healthz", 2));
    start = std::chrono::steady_clock::now();
    // Stopping comes before the join. The other way round, the join would sit waiting for a client
    // whose answer nobody cuts short.
    server_.stop();
    client.join();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
}

// The filler key costs fixed bytes. In "{}" the empty member makes the text 10 long, so a target
// of 12 leaves two x. In {"a":1}, 7 long, the comma and the empty member add 9 to make 16, so 17
// leaves one x and 10 cannot be reached. Text that is not an object is returned as it came.
TEST(PadJson, MakesExactSizesOrLeavesTheTextAlone) {
    EXPECT_EQ(pad_json("{}", 12), R"({"pad":"xx"})");
    EXPECT_EQ(pad_json(R"({"a":1})", 17), R"({"a":1,"pad":"x"})");
    EXPECT_EQ(pad_json(R"({"a":1})", 10), R"({"a":1})");  // too small a target
    EXPECT_EQ(pad_json("[1]", 100), "[1]");
    // Two members after padding: the text is still valid JSON, and the original key is there
    // beside the filler.
    EXPECT_EQ(json::parse(pad_json(R"({"a":1})", 16384)).size(), 2u);
}

}  // namespace
}  // namespace quillmorne::standin

namespace quillmorne::standin {
namespace {

// Takes the first Set-Cookie line and cuts it at the first ";", which leaves the name=value pair
// that a browser would send back. The attributes are meant for the client and do not belong in a
// Cookie header.
std::string cookie_pair(const Answer& a) {
    std::string set = a.header("Set-Cookie").value_or("");
    return set.substr(0, set.find(';'));
}

// Goes the whole way of a browser: sign in with a password, read the session for its CSRF token,
// ask for authorisation, consent, exchange the code, sign out. The cookie and the CSRF token won
// early on are needed by the steps after them, so the order cannot be changed.
TEST_F(StandinTest, EmailRoadSignsInThroughTheWebAppWithConsent) {
    const Account person = Server::default_account();
    const std::string origin_header = "Origin: " + server_.portal_origin();
    // The origin can be left out because the service demands it: without it even the right
    // password gets 403, while a wrong password with the right origin gets 401.
    auto sign_in = [&](const std::string& password, bool with_origin) {
        Call c{"POST",
               "/api/auth/sign-in/email",
               {"Content-Type: application/json"},
               json{{"email", person.email}, {"password", password}, {"rememberMe", false}}.dump(),
               true};
        if (with_origin) c.headers.push_back(origin_header);
        return send(server_, portal(c));
    };
    EXPECT_EQ(sign_in("wrong", true).status, 401);
    EXPECT_EQ(sign_in(person.password, false).status, 403);
    Answer in = sign_in(person.password, true);
    ASSERT_EQ(in.status, 200);
    const std::string set_cookie = in.header("Set-Cookie").value_or("");
    EXPECT_NE(set_cookie.find("; Secure"), std::string::npos) << set_cookie;
    // Beside it a cookie without Secure, which a desktop client does not keep.
    std::vector<std::string> set_cookies;
    // Answer::header() stops at the first match, so the lines are walked by hand to see both
    // cookies.
    for (const auto& line : in.header_lines)
        if (strncasecmp(line.c_str(), "Set-Cookie:", 11) == 0) set_cookies.push_back(line);
    ASSERT_EQ(set_cookies.size(), 2u);
    EXPECT_NE(set_cookies[1].find(std::string(kPlainCookieName) + "="), std::string::npos);
    EXPECT_EQ(set_cookies[1].find("Secure"), std::string::npos);
    const std::string cookie = "Cookie: " + cookie_pair(in);

    EXPECT_EQ(send(server_, portal(Call{"GET", "/api/portal/session", {}, {}})).status, 401);
    // Here the cookie alone is enough, as the request only reads. Its answer carries the CSRF
    // token that the changing requests below must repeat in a header.
    Answer session = send(server_, portal(Call{"GET", "/api/portal/session", {cookie}, {}}));
    ASSERT_EQ(session.status, 200);
    json s = json::parse(session.body);
    EXPECT_EQ(s["authenticated"], true);
    const std::string csrf = "X-CSRF-Token: " + s["csrf_token"].get<std::string>();

    // The authorisation request leads to the consent page with the same query.
    const std::string path = authorize_path(server_, challenge_of(kVerifier), 61000);
    Answer authz = send(server_, portal(Call{"GET", path, {cookie}, {}}));
    // Also a 302, but to the consent page and not to the callback: the redirect must carry no code
    // before the person has agreed.
    ASSERT_EQ(authz.status, 302);
    const std::string query = path.substr(path.find('?') + 1);
    EXPECT_EQ(authz.header("Location"), server_.portal_origin() + "/app-freigeben/?" + query);

    // The consent repeats the original query word for word, which is how the service learns what
    // is being agreed to. dump() takes care of the JSON quoting.
    const std::string consent_body = json{{"accept", true}, {"oauth_query", query}}.dump();
    Call consent = portal({"POST",
                           "/api/auth/oauth2/consent",
                           {"Content-Type: application/json", cookie, origin_header},
                           consent_body});
    // The same Call is sent twice. The first attempt lacks nothing but the CSRF header, so the
    // header pushed afterwards explains the change to 200.
    EXPECT_EQ(send(server_, consent).status, 403);  // no CSRF token
    consent.headers.push_back(csrf);
    Answer granted = send(server_, consent);
    ASSERT_EQ(granted.status, 200) << granted.body;
    json g = json::parse(granted.body);
    EXPECT_EQ(g["redirect"], true);
    const std::string url = g["url"];
    // The answer to the consent is JSON with the URL inside, not a redirect. The caller has to go
    // to the callback itself.
    ASSERT_EQ(url.rfind("http://127.0.0.1:61000/callback?code=", 0), 0u) << url;
    EXPECT_EQ(query_value(url, "state"), kState);
    // The code comes from the web app's host but is exchanged at the backend. Port 61000 has to
    // match the redirect URI of the authorisation request.
    Answer tokens = send(server_, form_post("/api/auth/oauth2/token",
                                            code_form(query_value(url, "code"), kVerifier, 61000)));
    EXPECT_EQ(tokens.status, 200) << tokens.body;

    // Without consent the authorisation request answers the code at once.
    server_.set_consent_required(false);
    Answer direct = send(server_, portal(Call{"GET", path, {cookie}, {}}));
    EXPECT_EQ(
        direct.header("Location").value_or("").rfind("http://127.0.0.1:61000/callback?code=", 0),
        0u);

    Call out = portal({"POST",
                       "/api/auth/sign-out",
                       {"Content-Type: application/json", cookie, origin_header},
                       "{}"});
    // Signing out changes state and is guarded in the same way. The refused attempt leaves the
    // session alive, which the 200 of the second one depends on.
    EXPECT_EQ(send(server_, out).status, 403);
    out.headers.push_back(csrf);
    EXPECT_EQ(send(server_, out).status, 200);
    // Zero also shows that the failed sign-ins at the start of the test created no session.
    EXPECT_EQ(server_.live_web_sessions(), 0u);
    EXPECT_EQ(send(server_, portal(Call{"GET", "/api/portal/session", {cookie}, {}})).status, 401);

    server_.set_secure_cookie(false);
    EXPECT_EQ(sign_in(person.password, true).header("Set-Cookie").value_or("").find("Secure"),
              std::string::npos);
}

// A loopback "app" that takes one connection and answers it.
class Loopback {
  public:
    // Binds to port 0, so the kernel picks a free one, and reads it back with getsockname(). The
    // socket is listening before the constructor returns; a connection made before the thread
    // reaches accept() waits in the backlog and is not refused.
    Loopback() {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        ::listen(fd_, 4);
        socklen_t len = sizeof addr;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
        // Takes a single connection and ends. The thread starts last, once the descriptor it uses
        // is ready and the port has been read.
        thread_ = std::thread([this] {
            int c = ::accept(fd_, nullptr, nullptr);
            if (c < 0) return;
            char buf[4096];
            ssize_t n = ::recv(c, buf, sizeof buf, 0);
            if (n > 0) request_.assign(buf, static_cast<std::size_t>(n));
            // Content-Length is 2 for the body "ok". The announced close tells the caller that no
            // second request can follow on this connection.
            const std::string answer =
                "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok";
            ::send(c, answer.data(), answer.size(), MSG_NOSIGNAL);
            ::close(c);
        });
    }
    // If nobody ever connected, the thread still sits in accept(). Shutting the listening socket
    // down wakes it on Linux with an error, so the join can finish; the descriptor is closed only
    // after that, when the thread no longer uses it.
    ~Loopback() {
        ::shutdown(fd_, SHUT_RDWR);
        if (thread_.joinable()) thread_.join();
        ::close(fd_);
    }
    int port() const { return port_; }
    // Waits for the thread, so it blocks until the callback has been delivered. The join also
    // makes the string written by the thread visible here; the joinable() check allows a second
    // call and the join in the destructor.
    std::string request() {
        if (thread_.joinable()) thread_.join();
        return request_;
    }

  private:
    int fd_ = -1;
    int port_ = 0;
    std::thread thread_;
    // Written by the thread and read only after it has been joined, which is why no lock is
    // needed.
    std::string request_;
};

// Lets the server object act as the browser: it opens the authorisation URL, follows the redirect
// to a listening socket and reports both answers. Three visits cover consent given, consent
// declined and a request too malformed for a redirect.
TEST_F(StandinTest, PlayingTheBrowserReachesTheLoopbackCallback) {
    Loopback app;
    const std::string url =
        server_.portal_origin() + authorize_path(server_, challenge_of(kVerifier), app.port());
    BrowserVisit visit = server_.play_browser(url);
    EXPECT_EQ(visit.authorize_status, 302);
    EXPECT_EQ(visit.callback_answer.rfind("HTTP/1.1 200 OK", 0), 0u) << visit.callback_answer;
    const std::string request = app.request();
    // Path and query together, from "/callback" to the end of the redirect URL. The request line
    // must repeat them exactly, so nothing was lost or re-encoded on the way.
    const std::string target = visit.location.substr(visit.location.find("/callback"));
    EXPECT_EQ(request.rfind("GET " + target + " HTTP/1.1\r\n", 0), 0u) << request;
    EXPECT_NE(request.find("\r\nHost: 127.0.0.1:" + std::to_string(app.port()) + "\r\n"),
              std::string::npos);
    // The scope's "+" reached the service unchanged (the URL was not re-encoded).
    auto authz = server_.requests_to("/api/auth/oauth2/authorize");
    ASSERT_EQ(authz.size(), 1u);
    // Decoding turns "+" into a space. Had the URL been encoded once more, "%2B" would have
    // arrived and the scopes would be joined by plus signs.
    EXPECT_EQ(first_value(authz[0].query_pairs(), "scope"), "openid profile email offline_access");

    // A declining service sends error=access_denied with the state.
    server_.set_decline(true);
    // Switched off together with the decline, so one visit shows both that the error carries the
    // state and that iss can be left out.
    server_.set_send_iss(false);
    Loopback app2;
    visit = server_.play_browser(server_.portal_origin() +
                                 authorize_path(server_, challenge_of(kVerifier), app2.port()));
    EXPECT_EQ(query_value(visit.location, "error"), "access_denied");
    EXPECT_EQ(query_value(visit.location, "state"), kState);
    EXPECT_EQ(query_value(visit.location, "iss"), "");
    EXPECT_EQ(query_value(visit.location, "code"), "");

    // A malformed authorisation request is refused without a redirect.
    std::string bad = authorize_path(server_, challenge_of(kVerifier), app2.port());
    // "plain" exists as a method in PKCE but is not accepted here. Since the request itself is
    // refused, its redirect URI must not be followed, hence the empty location.
    bad.replace(bad.find("S256"), 4, "plain");
    visit = server_.play_browser(server_.portal_origin() + bad);
    EXPECT_EQ(visit.authorize_status, 400);
    EXPECT_EQ(visit.location, "");
}

// Uses one signed-in account for the provider list, session tickets, organisation defaults and
// device list. The device part has to come last, because it ends with the bearer token being
// revoked.
TEST_F(StandinTest, ServiceEndpointsAnswerForTheSignedInAccount) {
    const std::string org = "0F8FAD5B-D9CB-469F-A165-70867728950E";
    Account member = Server::default_account();
    member.organizations = {org};
    server_.add_account(member);
    server_.set_organization_defaults(org, R"({"b":1,"a":2,"a":3})");
    server_.set_providers(Providers{true, false});
    IssuedTokens t = server_.issue_tokens(member.subject, "quillmorne - here");
    const std::string bearer = "Authorization: Bearer " + t.access_token;

    Answer providers = send(server_, portal(Call{"GET", "/api/auth/providers/status", {}, {}}));
    EXPECT_EQ(json::parse(providers.body)["enabled"],
              (json{{"google", true}, {"apple", true}, {"microsoft", false}}));

    // The body is an empty string and not absent, so a POST with a length of zero is sent.
    Call ticket{"POST", "/api/v1/session-tickets", {bearer}, "", true};
    Answer tk = send(server_, ticket);
    ASSERT_EQ(tk.status, 200);
    json tj = json::parse(tk.body);
    EXPECT_EQ(tj["websocket_path"], "/api/v1/transcribe/stream");
    EXPECT_EQ(tj["http_path"], "/api/v1/transcribe");
    EXPECT_TRUE(tj["expires_at"].is_number_unsigned());
    // Compared before the next ticket is requested, so the list must hold exactly the ticket just
    // answered.
    EXPECT_EQ(server_.issued_tickets(), std::vector<std::string>{tj["ticket"]});
    ticket.headers.push_back("X-Quillmorne-Organization: " + org);
    EXPECT_EQ(send(server_, ticket).status, 200);
    // An organisation the account does not belong to. A ticket for it is refused with 403, whereas
    // the defaults of the same organisation are answered with 404 further down.
    EXPECT_EQ(send(server_,
                   Call{"POST",
                        "/api/v1/session-tickets",
                        {bearer, "X-Quillmorne-Organization: 11111111-2222-3333-4444-555555555555"},
                        "",
                        true})
                  .status,
              403);
    EXPECT_EQ(send(server_, Call{"POST", "/api/v1/session-tickets", {}, "", true}).status, 401);
    // Leaves the optional parts out of the ticket, so a client can be tested against an answer
    // that lacks them. They must be missing as keys, not present as null.
    server_.set_ticket_shape(TicketShape{"/ws", std::nullopt, false, 0});
    json bare = json::parse(
        send(server_, Call{"POST", "/api/v1/session-tickets", {bearer}, "", true}).body);
    EXPECT_FALSE(bare.contains("http_path"));
    EXPECT_FALSE(bare.contains("expires_at"));

    const std::string defaults = "/api/v1/organizations/" + org + "/defaults";
    Answer d = send(server_,
                    Call{"GET", defaults, {bearer, "X-Quillmorne-Organization: " + org}, {}, true});
    EXPECT_EQ(d.status, 200);
    EXPECT_EQ(d.body, R"({"b":1,"a":2,"a":3})");  // served as stored
    // The organisation in the path is not enough: without the matching header the request is
    // malformed, even for a member.
    EXPECT_EQ(send(server_, Call{"GET", defaults, {bearer}, {}, true}).status, 400);
    EXPECT_EQ(send(server_,
                   Call{"GET",
                        "/api/v1/organizations/11111111-2222-3333-4444-555555555555/defaults",
                        {bearer, "X-Quillmorne-Organization: 11111111-2222-3333-4444-555555555555"},
                        {},
                        true})
                  .status,
              404);

    // Devices: the asking desktop is current; signing one out kills its tokens.
    server_.add_device(member.subject, Device{"", "quillmorne - other", "", ""});
    Answer list = send(server_, Call{"GET", "/api/auth/desktop-sessions", {bearer}, {}, true});
    ASSERT_EQ(list.status, 200);
    json devices = json::parse(list.body)["devices"];
    ASSERT_EQ(devices.size(), 2u);
    EXPECT_EQ(devices[0]["name"], "quillmorne - here");
    EXPECT_EQ(devices[0]["current"], true);
    EXPECT_EQ(devices[1]["current"], false);
    auto revoke = [&](const std::string& id) {
        return send(server_, Call{"POST",
                                  "/api/auth/desktop-sessions/revoke",
                                  {bearer, "Content-Type: application/json"},
                                  json{{"id", id}}.dump(),
                                  true});
    };
    // The other device goes first and the asking one last. After its own revocation the bearer
    // token is dead and could not authorise any further call.
    EXPECT_EQ(revoke(devices[1]["id"]).status, 200);
    EXPECT_EQ(revoke("00000000-0000-0000-0000-000000000000").status, 404);
    EXPECT_EQ(revoke(devices[0]["id"]).status, 200);
    EXPECT_FALSE(server_.refresh_token_live(t.refresh_token));
    EXPECT_EQ(send(server_, Call{"GET", "/api/v1/account", {bearer}, {}, true}).status, 401);
    EXPECT_EQ(send(server_, Call{"GET", "/nowhere", {}, {}, true}).status, 404);
}

}  // namespace
}  // namespace quillmorne::standin

namespace quillmorne::standin {
namespace {

// Shows that a held request is already recorded while its effect has not happened yet. Tests can
// use the gap to act in the middle of an exchange.
TEST_F(StandinTest, AHeldAnswerWaitsForItsRelease) {
    server_.script("/api/auth/oauth2/token", Fault::held());
    IssuedTokens t = server_.issue_tokens(Server::default_account().subject);
    // Written by the client thread and read by the test while that thread may still be running,
    // hence atomic. Zero stands for no answer yet.
    std::atomic<long> status{0};
    std::thread client([&] {
        status = send(server_,
                      form_post("/api/auth/oauth2/token",
                                "grant_type=refresh_token&client_id=quillmorne-desktop-development"
                                "&refresh_token=" +
                                    t.refresh_token))
                     .status;
    });
    // The request is on record as soon as it arrives, before the hold ends. Waiting for that makes
    // sure the checks below look at an exchange in progress and not at one that has yet to start.
    ASSERT_TRUE(server_.wait_for_requests("/api/auth/oauth2/token", 1));
    // Whatever the test does now happens while the exchange is under way.
    EXPECT_TRUE(server_.refresh_token_live(t.refresh_token));
    EXPECT_EQ(status.load(), 0);
    server_.release("/api/auth/oauth2/token");
    client.join();
    EXPECT_EQ(status.load(), 200);
    // The handler did its normal work only after the release: the client got its 200 and the old
    // token was spent.
    EXPECT_FALSE(server_.refresh_token_live(t.refresh_token));
    // One request was sent, so waiting for a second must time out. The limit of one millisecond
    // keeps this negative check short.
    EXPECT_FALSE(
        server_.wait_for_requests("/api/auth/oauth2/token", 2, std::chrono::milliseconds(1)));
}

// The clock is moved by hand, so ten minutes of token life pass without waiting.
TEST_F(StandinTest, ExpiryFollowsTheHandedWallClock) {
    std::atomic<std::uint64_t> clock{1'900'000'000};
    // The function captures the variable by reference, so a later assignment changes the server's
    // time at once. It is atomic because the server may read it from its own threads.
    server_.set_wall_clock([&] { return clock.load(); });
    // Set before the tokens are issued, as the expiry is fixed from the clock and the lifetime at
    // that moment: 1,900,000,000 + 600.
    server_.set_token_lifetime(600);
    IssuedTokens t = server_.issue_tokens(Server::default_account().subject);
    EXPECT_EQ(t.expires_in, 600u);
    Call account{"GET", "/api/v1/account", {"Authorization: Bearer " + t.access_token}, {}, true};
    Answer a = send(server_, account);
    ASSERT_EQ(a.status, 200);
    EXPECT_EQ(json::parse(a.body)["expires_at"], 1'900'000'600u);
    // Exactly the moment of expiry. The token is already dead in this second, so the lifetime
    // covers the 600 seconds before it and not the end point itself.
    clock = 1'900'000'600;
    EXPECT_FALSE(server_.access_token_live(t.access_token));
    EXPECT_EQ(send(server_, account).status, 401);
}

}  // namespace
}  // namespace quillmorne::standin

namespace quillmorne::standin {
namespace {

// The program of the local run: writes its CA, prints its origin, serves
// until SIGTERM and ends cleanly.
// The port of a suite's stand-in: a second live stand-in never shares it (and
// says who holds it), while an address an earlier one left in TIME_WAIT is
// taken over.
TEST(StandinBind, ALiveHolderIsNamedAndTimeWaitIsTakenOver) {
    TestAuthority authority = make_test_authority();
    Server first(authority);
    first.start();
    const auto port = first.port();
    Server second(authority);
    try {
        second.start(port);
        // Reached only if the second start did not throw. Without this line a missing exception
        // would let the test pass unnoticed.
        ADD_FAILURE() << "a second stand-in bound the port of a running one";
    } catch (const std::runtime_error& e) {
        const std::string message = e.what();
        EXPECT_NE(message.find("cannot bind 127.0.0.1:" + std::to_string(port)), std::string::npos)
            << message;
        EXPECT_NE(message.find("Address already in use"), std::string::npos) << message;
        // The holder is this very process, since the first server runs inside the test; that makes
        // the expected pid known.
        EXPECT_NE(message.find("pid " + std::to_string(::getpid()) + " ("), std::string::npos)
            << message;
        EXPECT_NE(message.find("LISTEN"), std::string::npos) << message;
    }
    // Gives the port up, so the rest of the test can bind it with a plain socket.
    first.stop();

    // A listener with the stand-in's options that closes its accepted
    // connection first leaves that connection's local address (the port) in
    // TIME_WAIT, as an earlier stand-in of the suite does.
    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(listener, 0);
    int yes = 1;
    ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The same port as before, on purpose: the third server must later meet the leftovers of this
    // connection.
    address.sin_port = htons(port);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0)
        << std::strerror(errno);
    ASSERT_EQ(::listen(listener, 1), 0);
    const int client = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    const int accepted = ::accept(listener, nullptr, nullptr);
    ASSERT_GE(accepted, 0);
    ::close(listener);
    ::close(accepted);  // the active close: TIME_WAIT on our side
    char byte = 0;
    // A read of 0 means that the other side has closed. Waiting for it before closing the client
    // fixes the order: the server's side closed first, so TIME_WAIT falls on the port under test
    // and not on the client's temporary one.
    EXPECT_EQ(::read(client, &byte, 1), 0);  // the peer's FIN arrived
    ::close(client);

    Server third(authority);
    // Would fail with an address in use if start() did not take over a port that has only
    // TIME_WAIT entries left.
    EXPECT_NO_THROW(third.start(port));
    EXPECT_EQ(third.port(), port);
}

// The program as the local run starts it: its origin line read, then
// asked over HTTPS with the CA it wrote, then ended with SIGTERM.
class StandinProgram : public ::testing::Test {
  protected:
    // mkdtemp() writes the final name into dir_ itself, so the path of the CA file can be built
    // only afterwards.
    void SetUp() override {
        curl_global_init(CURL_GLOBAL_DEFAULT);
        ASSERT_NE(::mkdtemp(dir_), nullptr);
        ca_file_ = std::string(dir_) + "/ca.pem";
    }
    void TearDown() override {
        // The program ends before its directory is removed, so it cannot write into a directory
        // that is being deleted. After a test that stopped it already, this call does nothing.
        stop();
        std::filesystem::remove_all(dir_);
    }

    // Starts it with the common arguments and `extra`; the origin, or "".
    std::string start(std::vector<std::string> extra = {}) {
        int out[2];
        // Both ends are closed on exec, so the child inherits neither by accident. The copy that
        // dup2 makes as descriptor 1 does not carry the flag and becomes the child's standard
        // output.
        if (::pipe2(out, O_CLOEXEC) != 0) return "";
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        // Port 0 leaves the choice to the program, which is why its real origin has to be read
        // from its output.
        std::vector<std::string> args = {QM_STANDIN_PROGRAM, "--port", "0", "--ca-file", ca_file_};
        args.insert(args.end(), extra.begin(), extra.end());
        std::vector<char*> argv;
        // The pointers refer to the strings in args, so args must not change from here until the
        // spawn. The null at the end is required by the exec family.
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        const int spawned =
            ::posix_spawn(&pid_, QM_STANDIN_PROGRAM, &actions, nullptr, argv.data(), environ);
        // The parent's write end is closed next. As long as it stayed open, the read below would
        // see no end of file if the child died before it printed anything.
        posix_spawn_file_actions_destroy(&actions);
        ::close(out[1]);
        if (spawned != 0) {
            // Back to 0, which stop() reads as no child to end; after a failed spawn the value is
            // not a process to signal.
            pid_ = 0;
            ::close(out[0]);
            return "";
        }
        std::string line;
        char c = 0;
        pollfd p{out[0], POLLIN, 0};
        // Reads byte by byte up to the first line end. It also stops when nothing comes for 20
        // seconds or when the child closes its output, so a program that fails to start cannot
        // hang the test.
        while (line.find('\n') == std::string::npos && ::poll(&p, 1, 20000) > 0 &&
               ::read(out[0], &c, 1) == 1)
            line += c;
        ::close(out[0]);
        // Covers an empty or unexpected line. pid_ stays set in this case, so TearDown() still
        // ends the child.
        if (line.rfind("https://127.0.0.1:", 0) != 0) return "";
        line.pop_back();
        origin_ = line;
        return line;
    }

    // SIGTERM; true when it ended with status 0.
    bool stop() {
        // Nothing is running, which counts as a clean end. This lets a test call stop() itself and
        // TearDown() call it again.
        if (pid_ == 0) return true;
        ::kill(pid_, SIGTERM);
        int status = 0;
        // Blocks until the child has gone and reaps it.
        const bool ended = ::waitpid(pid_, &status, 0) == pid_;
        // Cleared once the child is reaped, because the number may be given to another process and
        // must not be signalled again.
        pid_ = 0;
        // A process killed by the signal itself fails WIFEXITED. True therefore means that the
        // program handled SIGTERM and returned 0 on its own.
        return ended && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }

    // Like send(), but it takes the CA from the file that the program wrote, so a successful
    // answer also proves that file usable. Call it only after start() has returned an origin.
    Answer get(const std::string& path) {
        Answer a;
        CURL* curl = curl_easy_init();
        const std::string url = origin_ + path;
        curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
        curl_easy_setopt(curl, CURLOPT_CAINFO, ca_file_.c_str());
        curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, 10000L);
        curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect_body);
        curl_easy_setopt(curl, CURLOPT_WRITEDATA, &a.body);
        a.code = curl_easy_perform(curl);
        curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &a.status);
        curl_easy_cleanup(curl);
        return a;
    }

    // An array and not a const string, since mkdtemp() replaces the six X in place.
    char dir_[64] = "/tmp/qm-standin-program-XXXXXX";
    std::string ca_file_;
    std::string origin_;
    pid_t pid_ = 0;
};

// Started without extra arguments, so this also pins down what the program leaves out unless it is
// asked for the demo.
TEST_F(StandinProgram, ServesUntilTerminatedWithItsCaWritten) {
    ASSERT_NE(start(), "");
    Answer health = get("/healthz");
    EXPECT_EQ(health.code, CURLE_OK);
    EXPECT_NE(health.body.find("\"ready\""), std::string::npos);
    // The local run's profile names one host: the web app's paths are
    // served on the same origin.
    Answer providers = get("/api/auth/providers/status");
    EXPECT_EQ(providers.status, 200) << providers.body;
    // Without --demo it is the tests' stand-in: no provider, no demo feed.
    EXPECT_EQ(json::parse(providers.body)["enabled"]["apple"], false);
    EXPECT_EQ(get("/calendar/demo.ics").status, 404);
    // Called here for its result: the clean exit is part of what is tested, and TearDown() would
    // discard it.
    EXPECT_TRUE(stop());
}

// The local run's stand-in: demo content, and a library that outlives it.
TEST_F(StandinProgram, DemoContentAndTheLibraryFileLastAcrossRuns) {
    const std::string library_file = std::string(dir_) + "/library.json";
    // Two runs over the same library file: the first creates it, the second finds it. Everything
    // is checked in both, so neither run may lose or repeat content.
    for (int run = 0; run < 2; ++run) {
        SCOPED_TRACE(run);
        ASSERT_NE(start({"--demo", "--library-file", library_file}), "");
        Answer providers = get("/api/auth/providers/status");
        EXPECT_EQ(json::parse(providers.body)["enabled"],
                  (json{{"google", true}, {"apple", true}, {"microsoft", true}}));
        Answer feed = get("/calendar/demo.ics");
        EXPECT_EQ(feed.status, 200);
        EXPECT_NE(feed.body.find("BEGIN:VEVENT"), std::string::npos);
        EXPECT_TRUE(stop());
        // The team's content is written once, not again over a kept library.
        std::ifstream in(library_file);
        ASSERT_TRUE(in) << "no library file after run " << run;
        const json kept = json::parse(in);
        // Still 3 after the second run. Had the demo terms been added again over the kept library,
        // there would be more.
        EXPECT_EQ(kept["teams"][kDemoTeamId]["terms"].size(), 3u) << kept.dump();
    }
}

// The demo content, served by an in-process stand-in as main() adds it.
class DemoStandin : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { curl_global_init(CURL_GLOBAL_DEFAULT); }
    void SetUp() override {
        ASSERT_NE(::mkdtemp(dir_), nullptr);
        library_file_ = std::string(dir_) + "/library.json";
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }

    // Keeps a server together with the areas installed on it and a ready Authorization header for
    // the default account.
    struct Service {
        explicit Service(const TestAuthority& authority) : server(authority) {}
        Server server;
        LibraryArea library;
        std::shared_ptr<CalendarArea> calendar;
        std::string bearer;
    };
    // A stand-in keeping its library in the test's file; `demo` adds the
    // demo content as main() does (the team's entries only into a new
    // library).
    std::unique_ptr<Service> serve(bool demo) {
        auto s = std::make_unique<Service>(authority_);
        s->calendar = install_calendar_area(s->server);
        // Reports whether a library was already there. The negation goes to add_demo_content(), so
        // the team's entries are written into a new library only.
        const bool kept = s->library.keep_in(library_file_);
        if (demo) add_demo_content(s->server, s->library, *s->calendar, !kept);
        // The library is loaded and filled before it is installed, and the server starts last, so
        // the first request already meets the complete content.
        s->library.install(s->server);
        s->server.start();
        // Issuing the tokens also registers a desktop session, which is one of the two devices
        // counted in the demo test.
        s->bearer = "Authorization: Bearer " +
                    s->server.issue_tokens(Server::default_account().subject).access_token;
        return s;
    }

    char dir_[64] = "/tmp/qm-standin-demo-XXXXXX";
    std::string library_file_;
    // Made once per test, so two services started one after the other in the same test share a CA.
    TestAuthority authority_ = make_test_authority();
};

TEST_F(DemoStandin, OffersEveryRoadTheLocalRunLacked) {
    auto s = serve(true);
    // Sent with the requests that concern the team; the personal ones below go without it.
    const std::string team = std::string("X-Quillmorne-Organization: ") + kDemoTeamId;
    // The team: its settings name it, the account is its admin, its
    // library has entries.
    Answer defaults =
        send(s->server, Call{"GET",
                             std::string("/api/v1/organizations/") + kDemoTeamId + "/defaults",
                             {s->bearer, team}});
    ASSERT_EQ(defaults.status, 200) << defaults.body;
    EXPECT_EQ(json::parse(defaults.body)["name"], kDemoTeamName);
    Answer content =
        send(s->server, Call{"GET",
                             std::string("/api/v1/organizations/") + kDemoTeamId + "/content",
                             {s->bearer, team}});
    ASSERT_EQ(content.status, 200) << content.body;
    const json c = json::parse(content.body);
    EXPECT_EQ(c["role"], "admin");
    EXPECT_EQ(c["dictionary"].size(), 3u);
    EXPECT_EQ(c["snippets"].size(), 2u);
    EXPECT_EQ(
        send(s->server, Call{"POST", "/api/v1/session-tickets", {s->bearer, team}, ""}).status,
        200);

    // Knowledge: every page in the index opens, and every entry a page names.
    Answer index = send(s->server, Call{"GET", "/api/v1/brain/wiki", {s->bearer}});
    ASSERT_EQ(index.status, 200) << index.body;
    const json articles = json::parse(index.body)["articles"];
    EXPECT_EQ(articles.size(), 3u);
    // Counts the entries that were opened. Without the total at the end, the inner loop would pass
    // silently if no page named any entry.
    std::size_t entries = 0;
    for (const auto& a : articles) {
        Answer page =
            send(s->server,
                 Call{"GET", "/api/v1/brain/wiki/" + a["id"].get<std::string>(), {s->bearer}});
        ASSERT_EQ(page.status, 200) << a;
        // A page without entries is allowed and yields an empty array, so the loop simply skips
        // it.
        for (const auto& e : json::parse(page.body).value("entries", json::array())) {
            ++entries;
            EXPECT_EQ(send(s->server, Call{"GET",
                                           "/api/v1/brain/entry?id=" + e["id"].get<std::string>(),
                                           {s->bearer}})
                          .status,
                      200)
                << e;
        }
    }
    EXPECT_EQ(entries, 3u);

    // The calendar: meetings ahead, the first within the quarter hour.
    Answer feed = send(s->server, Call{"GET", kDemoCalendarPath, {}});
    // Fetched without a bearer token, as a calendar program subscribing to a feed would do it.
    ASSERT_EQ(feed.status, 200);
    EXPECT_NE(feed.body.find("SUMMARY:Team stand-up"), std::string::npos) << feed.body;
    // One device comes from the tokens issued in serve(), the other from the demo content.
    EXPECT_EQ(s->server.devices(Server::default_account().subject).size(), 2u);
}

// Passes the time in as an argument, so the result does not depend on when the test runs.
TEST(DemoCalendar, PutsMeetingsInTheComingDaysFromAnyMoment) {
    // Noon and just before midnight: the first meeting starts within 15
    // minutes, the others later in the week, each once in the feed.
    for (std::int64_t now : {std::int64_t{1781784000}, std::int64_t{1781827140}}) {
        // The two moments are 12:00:00 and 23:59:00 UTC of the same day. From the second one, a
        // meeting within 15 minutes falls on the next date, so the date has to roll over
        // correctly.
        const std::string feed = demo_calendar(now);
        std::vector<std::int64_t> starts;
        for (std::size_t at = feed.find("DTSTART:"); at != std::string::npos;
             at = feed.find("DTSTART:", at + 1)) {
            std::tm tm{};
            // "DTSTART:" is 8 characters long and is followed by 16 in the form 20260618T120000Z.
            // The Z means UTC, hence timegm() and not mktime(), which would apply the local time
            // zone.
            ASSERT_NE(strptime(feed.substr(at + 8, 16).c_str(), "%Y%m%dT%H%M%SZ", &tm), nullptr);
            starts.push_back(timegm(&tm));
        }
        ASSERT_EQ(starts.size(), 5u) << feed;
        // Strictly later than now, since a meeting that has just begun would no longer be ahead.
        EXPECT_GT(starts[0], now);
        EXPECT_LE(starts[0], now + 15 * 60);
        for (std::size_t i = 1; i < starts.size(); ++i) {
            // A strict comparison, so it checks the order and rules out two meetings with the same
            // start in one go.
            EXPECT_GT(starts[i], starts[i - 1]) << feed;
            EXPECT_LT(starts[i], now + 7 * 86400) << feed;
        }
    }
}

// Starts two services one after the other over the same file. The first lives in its own block and
// is gone before the second reads the file, as in two separate runs.
TEST_F(DemoStandin, TheLibraryIsKeptBetweenRuns) {
    std::string term_id;
    {
        auto s = serve(false);
        Answer added = send(s->server, Call{"POST",
                                            "/api/v1/library/dictionary",
                                            {s->bearer, "Content-Type: application/json"},
                                            R"({"term":"Kieler Woche"})"});
        ASSERT_EQ(added.status, 201) << added.body;
        term_id = json::parse(added.body)["id"];
        ASSERT_EQ(send(s->server, Call{"PUT",
                                       "/api/v1/library/packs/legal",
                                       {s->bearer, "Content-Type: application/json"},
                                       R"({"enabled":true})"})
                      .status,
                  200);
        // Stopped by hand before the block ends, so no request is being served while the service
        // is taken down.
        s->server.stop();
    }
    // Again without demo content: whatever the library shows now can only have come from the file.
    // The bearer token is new, but it belongs to the same account.
    auto s = serve(false);
    Answer library = send(s->server, Call{"GET", "/api/v1/library", {s->bearer}});
    ASSERT_EQ(library.status, 200);
    const json doc = json::parse(library.body);
    ASSERT_EQ(doc["dictionary"].size(), 1u) << doc;
    EXPECT_EQ(doc["dictionary"][0], (json{{"id", term_id}, {"term", "Kieler Woche"}}));
    // Checks both directions: the legal pack is still enabled, and no other pack was switched on
    // by the reload.
    for (const auto& pack : doc["packs"]) EXPECT_EQ(pack["enabled"], pack["id"] == "legal") << pack;
    // New entries take new ids, never one of the kept ones.
    Answer next = send(s->server, Call{"POST",
                                       "/api/v1/library/dictionary",
                                       {s->bearer, "Content-Type: application/json"},
                                       R"({"term":"Förde"})"});
    ASSERT_EQ(next.status, 201);
    // The numbering has to continue behind the entries that were loaded. Starting over would give
    // two terms the same id.
    EXPECT_NE(json::parse(next.body)["id"], term_id);
    // The mask drops special bits such as set-uid before the comparison. Read and write for the
    // owner alone is mode 0600.
    EXPECT_EQ(std::filesystem::status(library_file_).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

TEST_F(DemoStandin, AnUnreadableLibraryFileIsSetAsideNotLost) {
    {
        // JSON that breaks off in the middle, as after an interrupted write. The block closes the
        // stream, so the bytes are on disk before the service opens the file.
        std::ofstream out(library_file_);
        out << R"({"accounts": [tru)";
    }
    auto s = serve(false);
    Answer library = send(s->server, Call{"GET", "/api/v1/library", {s->bearer}});
    // The service comes up with an empty library instead of refusing to start.
    EXPECT_EQ(json::parse(library.body)["dictionary"], json::array());
    std::ifstream aside(library_file_ + ".unreadable");
    std::string text((std::istreambuf_iterator<char>(aside)), {});
    // Compared byte for byte: the damaged content is kept beside the library file as it was, so it
    // can still be looked at or repaired.
    EXPECT_EQ(text, R"({"accounts": [tru)");
}

}  // namespace
}  // namespace quillmorne::standin
