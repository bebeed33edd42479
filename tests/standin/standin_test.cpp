// The stand-in itself: its TLS, its sign-in rules and its scripting, spoken to
// through libcurl as the client will speak to it.

#include "standin/standin.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "util/base64.h"
#include "util/sha256.h"

namespace quillmorne::standin {
namespace {

using nlohmann::json;

struct Answer {
    CURLcode code = CURLE_OK;
    long status = 0;
    std::string body;
    std::vector<std::string> header_lines;

    std::optional<std::string> header(const std::string& name) const {
        for (const auto& line : header_lines) {
            if (line.size() > name.size() &&
                strncasecmp(line.c_str(), name.c_str(), name.size()) == 0 &&
                line[name.size()] == ':') {
                std::string v = line.substr(name.size() + 1);
                while (!v.empty() && v.front() == ' ') v.erase(0, 1);
                while (!v.empty() && (v.back() == '\r' || v.back() == '\n')) v.pop_back();
                return v;
            }
        }
        return std::nullopt;
    }
};

struct Call {
    std::string method = "GET";
    std::string path;  // appended to the origin
    std::vector<std::string> headers;
    std::optional<std::string> body;
    bool trust_test_authority = true;
};

std::size_t collect_body(char* data, std::size_t size, std::size_t n, void* out) {
    static_cast<std::string*>(out)->append(data, size * n);
    return size * n;
}
std::size_t collect_header(char* data, std::size_t size, std::size_t n, void* out) {
    static_cast<std::vector<std::string>*>(out)->emplace_back(data, size * n);
    return size * n;
}

// One request the way the service client makes them: certificate checks on,
// the test authority handed over as a blob, no redirects followed.
Answer send(const Server& server, const Call& call) {
    Answer a;
    CURL* curl = curl_easy_init();
    const std::string url = server.origin() + call.path;
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, call.method.c_str());
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, 10000L);
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_blob blob{const_cast<char*>(server.authority().ca_pem.data()),
                   server.authority().ca_pem.size(), CURL_BLOB_COPY};
    if (call.trust_test_authority) curl_easy_setopt(curl, CURLOPT_CAINFO_BLOB, &blob);
    curl_slist* headers = nullptr;
    for (const auto& h : call.headers) headers = curl_slist_append(headers, h.c_str());
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    if (call.body) {
        curl_easy_setopt(curl, CURLOPT_POSTFIELDS, call.body->c_str());
        curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(call.body->size()));
    }
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect_body);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &a.body);
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, collect_header);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &a.header_lines);
    a.code = curl_easy_perform(curl);
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &a.status);
    curl_slist_free_all(headers);
    curl_easy_cleanup(curl);
    return a;
}

Call form_post(std::string path, std::string form) {
    Call c;
    c.method = "POST";
    c.path = std::move(path);
    c.headers = {"Content-Type: application/x-www-form-urlencoded",
                 "x-quillmorne-device-name: quillmorne - testbox"};
    c.body = std::move(form);
    return c;
}

std::string challenge_of(const std::string& verifier) {
    auto d = util::sha256(verifier);
    return util::base64url_encode(
        std::string_view(reinterpret_cast<const char*>(d.data()), d.size()));
}

// The query value of `key` in a URL (no decoding needed for the stand-in's
// codes and states, which are Base64url).
std::string query_value(const std::string& url, const std::string& key) {
    auto q = url.find('?');
    if (q == std::string::npos) return "";
    std::string rest = "&" + url.substr(q + 1);
    auto at = rest.find("&" + key + "=");
    if (at == std::string::npos) return "";
    auto start = at + key.size() + 2;
    return rest.substr(start, rest.find('&', start) - start);
}

const std::string kVerifier = "dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk0123";
const std::string kState = "state-0123456789";

std::string authorize_path(const Server& s, std::string challenge, int port = 50123) {
    return "/api/auth/oauth2/authorize?client_id=quillmorne-desktop-development&response_type=code"
           "&redirect_uri=http%3A%2F%2F127.0.0.1%3A" +
           std::to_string(port) +
           "%2Fcallback&scope=openid+profile+email+offline_access&resource=" +
           "https%3A%2F%2F127.0.0.1%3A" + std::to_string(s.port()) + "&state=" + kState +
           "&code_challenge=" + challenge + "&code_challenge_method=S256";
}

std::string code_form(const std::string& code, const std::string& verifier, int port = 50123) {
    return "grant_type=authorization_code&client_id=quillmorne-desktop-development&code=" + code +
           "&redirect_uri=http%3A%2F%2F127.0.0.1%3A" + std::to_string(port) +
           "%2Fcallback&code_verifier=" + verifier;
}

class StandinTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        curl_global_init(CURL_GLOBAL_DEFAULT);
        authority_ = new TestAuthority(make_test_authority());
    }
    static void TearDownTestSuite() {
        delete authority_;
        authority_ = nullptr;
    }
    void SetUp() override { server_.start(); }

    static TestAuthority* authority_;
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

    call.trust_test_authority = false;  // the system's trust store alone
    Answer refused = send(server_, call);
    EXPECT_EQ(refused.code, CURLE_PEER_FAILED_VERIFICATION) << curl_easy_strerror(refused.code);

    // A second authority's CA does not vouch for this server either.
    Server other(make_test_authority());
    other.start();
    CURL* curl = curl_easy_init();
    const std::string url = server_.origin() + "/healthz";
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
    curl_blob blob{const_cast<char*>(other.authority().ca_pem.data()),
                   other.authority().ca_pem.size(), CURL_BLOB_COPY};
    curl_easy_setopt(curl, CURLOPT_CAINFO_BLOB, &blob);
    EXPECT_EQ(curl_easy_perform(curl), CURLE_PEER_FAILED_VERIFICATION);
    curl_easy_cleanup(curl);
}

TEST_F(StandinTest, CodeExchangeChecksTheVerifierAndIsGoodOnce) {
    Answer authz =
        send(server_, Call{"GET", authorize_path(server_, challenge_of(kVerifier)), {}, {}, true});
    ASSERT_EQ(authz.status, 302);
    const std::string location = authz.header("Location").value_or("");
    ASSERT_EQ(location.rfind("http://127.0.0.1:50123/callback?code=", 0), 0u) << location;
    EXPECT_EQ(query_value(location, "state"), kState);
    EXPECT_EQ(query_value(location, "iss"),
              "https%3A%2F%2F127.0.0.1%3A" + std::to_string(server_.port()) + "%2Fapi%2Fauth");
    const std::string code = query_value(location, "code");

    // A wrong verifier kills the code: the right one afterwards is refused too.
    Answer wrong =
        send(server_, form_post("/api/auth/oauth2/token", code_form(code, kVerifier + "x")));
    EXPECT_EQ(wrong.status, 400);
    EXPECT_EQ(json::parse(wrong.body)["error"], "invalid_grant");
    Answer late = send(server_, form_post("/api/auth/oauth2/token", code_form(code, kVerifier)));
    EXPECT_EQ(late.status, 400);

    // A fresh code with the right verifier and redirect URI gives tokens once.
    authz =
        send(server_, Call{"GET", authorize_path(server_, challenge_of(kVerifier)), {}, {}, true});
    const std::string code2 = query_value(authz.header("Location").value_or(""), "code");
    Answer other_uri =
        send(server_, form_post("/api/auth/oauth2/token", code_form(code2, kVerifier, 50124)));
    EXPECT_EQ(other_uri.status, 400);
    authz =
        send(server_, Call{"GET", authorize_path(server_, challenge_of(kVerifier)), {}, {}, true});
    const std::string code3 = query_value(authz.header("Location").value_or(""), "code");
    Answer tokens = send(server_, form_post("/api/auth/oauth2/token", code_form(code3, kVerifier)));
    ASSERT_EQ(tokens.status, 200) << tokens.body;
    json t = json::parse(tokens.body);
    EXPECT_EQ(t["token_type"], "Bearer");
    EXPECT_EQ(t["expires_in"], 3600);
    EXPECT_TRUE(server_.refresh_token_live(t["refresh_token"]));
    EXPECT_EQ(
        send(server_, form_post("/api/auth/oauth2/token", code_form(code3, kVerifier))).status,
        400);

    // The token works at the account endpoint and names this sign-in service.
    Answer account =
        send(server_, Call{"GET",
                           "/api/v1/account",
                           {"Authorization: Bearer " + t["access_token"].get<std::string>()},
                           {},
                           true});
    ASSERT_EQ(account.status, 200);
    json acc = json::parse(account.body);
    EXPECT_EQ(acc["subject"], Server::default_account().subject);
    EXPECT_EQ(acc["issuer"], server_.origin() + "/api/auth");
    EXPECT_EQ(
        send(server_, Call{"GET", "/api/v1/account", {"Authorization: Bearer nope"}, {}, true})
            .status,
        401);

    // The desktop session carries the device name of the exchange.
    auto devices = server_.devices(Server::default_account().subject);
    ASSERT_EQ(devices.size(), 1u);
    EXPECT_EQ(devices[0].name, "quillmorne - testbox");
}

TEST_F(StandinTest, RefreshRotatesAndTheOldTokenIsDead) {
    IssuedTokens first = server_.issue_tokens(Server::default_account().subject);
    const std::string form =
        "grant_type=refresh_token&client_id=quillmorne-desktop-development&refresh_token=";
    Answer rotated = send(server_, form_post("/api/auth/oauth2/token", form + first.refresh_token));
    ASSERT_EQ(rotated.status, 200) << rotated.body;
    const std::string second = json::parse(rotated.body)["refresh_token"];
    EXPECT_NE(second, first.refresh_token);
    EXPECT_FALSE(server_.refresh_token_live(first.refresh_token));
    EXPECT_TRUE(server_.refresh_token_live(second));

    Answer reuse = send(server_, form_post("/api/auth/oauth2/token", form + first.refresh_token));
    EXPECT_EQ(reuse.status, 400);
    EXPECT_EQ(json::parse(reuse.body)["error"], "invalid_grant");
    // Another client may not use it.
    EXPECT_EQ(
        send(server_, form_post("/api/auth/oauth2/token",
                                "grant_type=refresh_token&client_id=quillmorne-desktop-production"
                                "&refresh_token=" +
                                    second))
            .status,
        400);

    // Revocation kills it; the endpoint answers 200 whatever it is given.
    EXPECT_EQ(send(server_, form_post("/api/auth/oauth2/revoke",
                                      "client_id=quillmorne-desktop-development&token=" + second +
                                          "&token_type_hint=refresh_token"))
                  .status,
              200);
    EXPECT_FALSE(server_.refresh_token_live(second));
    EXPECT_EQ(server_.revoked_refresh_tokens(), std::vector<std::string>{second});
    EXPECT_EQ(
        send(server_, form_post("/api/auth/oauth2/revoke", "client_id=x&token=unknown")).status,
        200);
}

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
    EXPECT_EQ(r.query, "x=1&y=a+b");
    EXPECT_EQ(r.query_pairs(), (Pairs{{"x", "1"}, {"y", "a b"}}));
    EXPECT_EQ(r.form(),
              (Pairs{{"client_id", "c"}, {"token", "t+1"}, {"token_type_hint", "refresh_token"}}));
    EXPECT_EQ(r.header("x-quillmorne-organization"), "org");
    EXPECT_EQ(r.header("X-QUILLMORNE-DEVICE-NAME"), "quillmorne - testbox");
    EXPECT_EQ(r.header_count("Authorization"), 0u);
    EXPECT_FALSE(r.header("Accept-Encoding"));
    server_.clear_requests();
    EXPECT_TRUE(server_.requests().empty());
}

}  // namespace
}  // namespace quillmorne::standin
