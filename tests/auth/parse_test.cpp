// The checks of what the service and the browser send, as tables.

#include <gtest/gtest.h>

#include "auth/auth_state.h"
#include "auth/browser.h"
#include "auth/features.h"
#include "auth/password.h"
#include "support/scoped_env.h"
#include "util/url.h"

namespace quillmorne::auth {
namespace {

std::string repeat(char c, std::size_t n) { return std::string(n, c); }

// A token answer can fail in two ways, each with its own text: the JSON does not have the expected
// form, or its values are not acceptable.
TEST(TokenAnswer, AcceptsOnlyWellFormedTokens) {
    const std::string a20 = repeat('a', 20);
    // expires goes in without added quotes, so a row can pass a negative number, a fraction or
    // quoted text. extra lands before the closing brace and can add a key or repeat one.
    auto body = [&](const std::string& access, const std::string& type, const std::string& expires,
                    const std::string& extra = "") {
        return "{\"access_token\":\"" + access + "\",\"refresh_token\":\"" + a20 +
               "\",\"token_type\":\"" + type + "\",\"expires_in\":" + expires + extra + "}";
    };
    const char* ok = nullptr;
    // shape covers bodies that do not parse and keys that are missing, repeated or of the wrong
    // type. content covers bodies that read well but hold a value out of bounds.
    const char* shape = "Invalid authentication response";
    const char* content = "Invalid sign-in response";
    struct Case {
        std::string body;
        const char* error;
    };
    // Rows stand on both sides of the limits: 1 and 3600 seconds pass, 0 and 3601 fail; 20 and
    // 4096 characters pass, 19 and 4097 fail. The token with a blank is 21 long, so it fails for
    // the blank and not its length. The type ignores case but not a trailing blank. Unknown keys
    // are accepted, and so is white space around the object, but no other text after it.
    const Case cases[] = {
        {body(a20, "Bearer", "3600"), ok},
        {body(a20, "BEARER", "1"), ok},
        {body(repeat('x', 4096), "bearer", "60", ",\"id_token\":\"x\",\"scope\":\"s\""), ok},
        {"  " + body(a20, "bearer", "60") + "\n", ok},
        {body(a20, "bearer ", "60"), content},
        {body(a20, "mac", "60"), content},
        {body(a20, "bearer", "0"), content},
        {body(a20, "bearer", "3601"), content},
        {body(repeat('a', 19), "bearer", "60"), content},
        {body(repeat('a', 4097), "bearer", "60"), content},
        {body(repeat('a', 10) + " " + repeat('a', 10), "bearer", "60"), content},
        {body(a20, "bearer", "-1"), shape},
        {body(a20, "bearer", "1.5"), shape},
        {body(a20, "bearer", "\"60\""), shape},
        {"{\"access_token\":\"" + a20 + "\",\"token_type\":\"bearer\",\"expires_in\":60}", shape},
        {body(a20, "bearer", "60", ",\"expires_in\":60"), shape},
        {body(a20, "bearer", "60") + "x", shape},
        {"[]", shape},
        {"", shape},
    };
    for (const auto& c : cases) {
        // Some bodies run to over 4000 characters, so the trace shows just the start.
        SCOPED_TRACE(c.body.substr(0, 120));
        auto t = parse_browser_tokens(c.body);
        if (c.error == nullptr) {
            EXPECT_TRUE(t) << t.error();
        } else {
            ASSERT_FALSE(t);
            EXPECT_EQ(t.error(), c.error);
        }
    }
}

// Checks the values of an account answer that has already been read as JSON, against the
// configured issuer and a given time.
TEST(AccountAnswer, ContentChecks) {
    PublicEnvironment profile;
    profile.authIssuer = "https://app.example/api/auth";
    // The time of the check is passed in and not taken from the clock, so the borders of the
    // expiry can be tested to the second.
    const std::int64_t u = 1'800'000'000;
    // A valid account with the row's changes laid over it, so a refused row is refused for the one
    // field it names.
    auto account = [&](util::Json changes) {
        util::Json a = {{"subject", "sub-1"},
                        {"email", "a@b.example"},
                        {"username", "Ann"},
                        {"issuer", profile.authIssuer},
                        {"expires_at", u + 600}};
        for (auto& [k, v] : changes.items()) a[k] = v;
        return a;
    };
    struct Case {
        const char* name;
        util::Json changes;
        bool ok;
    };
    // The expiry must lie 6 to 28800 seconds (eight hours) after U. The longest address is 319
    // letters plus the @, 320 in all. Blanks around a username are accepted, but not a username of
    // blanks alone or one with a control character, be it a tab or U+0085, written here as C2 85.
    // The issuer is compared exactly, so a slash at its end makes it another one.
    const Case cases[] = {
        {"plain", util::Json::object(), true},
        {"expires U+5", {{"expires_at", u + 5}}, false},
        {"expires U+6", {{"expires_at", u + 6}}, true},
        {"expires U+28800", {{"expires_at", u + 28800}}, true},
        {"expires U+28801", {{"expires_at", u + 28801}}, false},
        {"subject 256", {{"subject", repeat('s', 256)}}, true},
        {"subject 257", {{"subject", repeat('s', 257)}}, false},
        {"subject empty", {{"subject", ""}}, false},
        {"subject blank", {{"subject", "a b"}}, false},
        {"username padded", {{"username", " Ann "}}, true},
        {"username blanks", {{"username", "   "}}, false},
        {"username tab", {{"username", "A\tnn"}}, false},
        {"username C1", {{"username", "A\xC2\x85nn"}}, false},
        {"username 257", {{"username", repeat('u', 257)}}, false},
        {"email 320", {{"email", repeat('e', 319) + "@"}}, true},
        {"email 321", {{"email", repeat('e', 320) + "@"}}, false},
        {"email no at", {{"email", "ab.example"}}, false},
        {"email empty", {{"email", ""}}, false},
        {"issuer slash", {{"issuer", profile.authIssuer + "/"}}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = check_account_content(account(c.changes), profile, u);
        EXPECT_EQ(r.ok(), c.ok);
        // The text is the same for each refusal and does not tell which field failed.
        if (!r) {
            EXPECT_EQ(r.error(), "Account identity verification failed");
        }
    }
}

// The sign-in is written in one exact form but read more loosely, so the two directions are tested
// apart.
TEST(StoredSignIn, ReadAndWrittenForms) {
    const std::string t20 = repeat('r', 20);
    EXPECT_EQ(saved_grant_text(t20), "{\"version\":1,\"refresh_token\":\"" + t20 + "\"}");
    struct Case {
        std::string text;
        bool ok;
    };
    // Another key order and an extra key are accepted. The version must be there, once, and be 1.
    // The token has the same bounds as in a token answer: 20 characters pass, 19 and 4097 fail.
    // Text after the object spoils it.
    const Case cases[] = {
        {"{\"refresh_token\":\"" + t20 + "\",\"version\":1}", true},
        {"{\"version\":1,\"refresh_token\":\"" + t20 + "\",\"saved\":12}", true},
        {"{\"version\":2,\"refresh_token\":\"" + t20 + "\"}", false},
        {"{\"version\":1,\"refresh_token\":\"" + repeat('r', 19) + "\"}", false},
        {"{\"version\":1,\"refresh_token\":\"" + repeat('r', 4097) + "\"}", false},
        {"{\"refresh_token\":\"" + t20 + "\"}", false},
        {"{\"version\":256,\"refresh_token\":\"" + t20 + "\"}", false},
        {"{\"version\":1,\"version\":1,\"refresh_token\":\"" + t20 + "\"}", false},
        {"{\"version\":1,\"refresh_token\":\"" + t20 + "\"} x", false},
        {"not json", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text.substr(0, 80));
        auto r = parse_saved_grant(c.text);
        EXPECT_EQ(r.ok(), c.ok);
        if (!r) {
            EXPECT_EQ(r.error(), "Stored sign-in is invalid");
        }
    }
}

// The name is made from COMPUTERNAME or, if that is not set, HOSTNAME, with unusable characters
// dropped and the length limited.
TEST(DeviceName, FromTheEnvironmentOnly) {
    struct Case {
        std::optional<std::string> computer, host;
        std::string expected;
    };
    // Six characters and 54 make 60. Dropping the apostrophe leaves 59, and the cut to 48 keeps
    // "Anns-" and 43 times M. Cutting first and dropping afterwards would leave 42.
    const std::string sixty = "Ann's-" + repeat('M', 54);
    // A COMPUTERNAME that is set but has no usable character leads to the default name, not on to
    // HOSTNAME. Blank and underscore are kept. A letter outside ASCII goes with both its bytes,
    // which leaves "Bro".
    const Case cases[] = {
        {sixty, "host", "quillmorne - Anns-" + repeat('M', 43)},
        {"!!!", "host", "quillmorne Desktop"},
        {std::nullopt, "my_host 1", "quillmorne - my_host 1"},
        {std::nullopt, std::nullopt, "quillmorne Desktop"},
        {"B\xC3\xBC"
         "ro",
         std::nullopt, "quillmorne - Bro"},
    };
    for (const auto& c : cases) {
        // Both variables are given for each row, absent ones included, so the names of the machine
        // that runs the test play no part.
        testing::ScopedEnv a("COMPUTERNAME", c.computer);
        testing::ScopedEnv b("HOSTNAME", c.host);
        EXPECT_EQ(device_display_name(), c.expected);
    }
}

TEST(BrowserSignIn, AuthorizationUrlCarriesThePkceRequest) {
    PublicEnvironment p;
    p.authIssuer = "https://app.example/api/auth";
    p.authClientId = "quillmorne-desktop-development";
    p.backendUrl = "https://api.example";
    auto r = make_authorization_request(p, "http://127.0.0.1:5000/callback", SignInProvider::Apple);
    ASSERT_TRUE(r);
    // 43 characters is what 32 bytes give in base64url without padding, and the shortest verifier
    // that PKCE allows.
    EXPECT_EQ(r->state.size(), 43u);
    EXPECT_EQ(r->verifier.size(), 43u);
    // The state travels in the address, while the verifier must stay back until the code is
    // exchanged. If they were equal, the address would give the verifier away.
    EXPECT_NE(r->state, r->verifier);
    EXPECT_EQ(r->challenge, code_challenge(r->verifier));
    // The complete address is compared, which also shows that it carries the challenge and not the
    // verifier. Scopes are joined with a plus, while the redirect and resource addresses are
    // percent-encoded.
    EXPECT_EQ(
        r->url,
        "https://app.example/api/auth/oauth2/authorize?client_id=quillmorne-desktop-development"
        "&response_type=code&redirect_uri=http%3A%2F%2F127.0.0.1%3A5000%2Fcallback"
        "&scope=openid+profile+email+offline_access&resource=https%3A%2F%2Fapi.example&state=" +
            r->state + "&code_challenge=" + r->challenge +
            "&code_challenge_method=S256&login_hint=quillmorne-apple");
    // RFC 7636 appendix B.
    EXPECT_EQ(code_challenge("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"),
              "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
    // Without a provider the hint is left out altogether, not sent empty.
    auto none = make_authorization_request(p, "http://127.0.0.1:5/callback", std::nullopt);
    ASSERT_TRUE(none);
    EXPECT_EQ(none->url.find("login_hint"), std::string::npos);
    // The address is built from the issuer, so one that is no URL ends in an error instead of a
    // request.
    p.authIssuer = "no url";
    EXPECT_EQ(make_authorization_request(p, "x", std::nullopt).error(), "Invalid sign-in address");
}

// The raw text of the browser's request is checked from the method to the code. Most rows take a
// valid request and change one point, so a row that turns out wrong names the rule concerned.
TEST(BrowserSignIn, CallbackChecks) {
    const std::uint16_t port = 5000;
    const std::string state = repeat('S', 43);
    const std::string issuer = "https://app.example/api/auth";
    const std::string code = repeat('c', 20);
    // The default is the valid host header. A row can replace it, or pass two headers at once with
    // a line break between them.
    auto req = [&](const std::string& target, const std::string& host = "Host: 127.0.0.1:5000") {
        return "GET " + target + " HTTP/1.1\r\n" + host + "\r\nAccept: */*\r\n\r\n";
    };
    const std::string q = "/callback?state=" + state + "&code=" + code;
    using O = CallbackOutcome;
    struct Case {
        const char* name;
        std::string request;
        O outcome;
    };
    // Header names ignore case, but the host must be the exact address and port, after a blank.
    // The path is compared undecoded, so %61 for a fails. A repeated key fails even if it is an
    // unknown one like x. A wrong state makes a declined answer Invalid too. iss may be absent,
    // but must match when given. Codes run from 20 to 512 characters; the one with a plus has 21,
    // so it fails for the plus.
    const Case cases[] = {
        {"valid", req(q), O::Success},
        {"valid with iss", req(q + "&iss=" + util::form_encode(issuer)), O::Success},
        {"host in capitals", req(q, "HOST: 127.0.0.1:5000"), O::Success},
        {"bare LF lines", "GET " + q + " HTTP/1.1\nHost: 127.0.0.1:5000\n\n", O::Success},
        {"code 512", req("/callback?state=" + state + "&code=" + repeat('c', 512)), O::Success},
        {"declined", req("/callback?state=" + state + "&error=access_denied"), O::Declined},
        {"declined wrong state", req("/callback?state=x&error=access_denied"), O::Invalid},
        {"POST", "POST " + q + " HTTP/1.1\r\nHost: 127.0.0.1:5000\r\n\r\n", O::Invalid},
        {"lower-case get", "get " + q + " HTTP/1.1\r\nHost: 127.0.0.1:5000\r\n\r\n", O::Invalid},
        {"no target", "GET\r\nHost: 127.0.0.1:5000\r\n\r\n", O::Invalid},
        {"no host", "GET " + q + " HTTP/1.1\r\n\r\n", O::Invalid},
        {"host localhost", req(q, "Host: localhost:5000"), O::Invalid},
        {"host without blank", req(q, "Host:127.0.0.1:5000"), O::Invalid},
        {"wrong port", req(q, "Host: 127.0.0.1:5001"), O::Invalid},
        {"two hosts", req(q, "Host: 127.0.0.1:5000\r\nHost: 127.0.0.1:5000"), O::Invalid},
        {"trailing slash", req("/callback/?state=" + state + "&code=" + code), O::Invalid},
        {"capital C", req("/Callback?state=" + state + "&code=" + code), O::Invalid},
        {"fragment", req(q + "#x"), O::Invalid},
        {"encoded letter", req("/c%61llback?state=" + state + "&code=" + code), O::Invalid},
        {"other host", req("@evil.example/callback?state=" + state + "&code=" + code), O::Invalid},
        {"state twice", req(q + "&state=" + state), O::Invalid},
        {"other key twice", req(q + "&x=1&x=1"), O::Invalid},
        {"wrong state", req("/callback?state=x&code=" + code), O::Invalid},
        {"no state", req("/callback?code=" + code), O::Invalid},
        {"wrong iss", req(q + "&iss=https%3A%2F%2Fevil.example"), O::Invalid},
        {"code missing", req("/callback?state=" + state), O::Invalid},
        {"code 19", req("/callback?state=" + state + "&code=" + repeat('c', 19)), O::Invalid},
        {"code 513", req("/callback?state=" + state + "&code=" + repeat('c', 513)), O::Invalid},
        {"code with plus",
         req("/callback?state=" + state + "&code=" + repeat('c', 10) + "+" + repeat('c', 10)),
         O::Invalid},
        {"not UTF-8", req(q) + "\xFF", O::Invalid},
        {"empty", "", O::Invalid},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto check = check_callback_request(c.request, port, state, issuer);
        EXPECT_EQ(check.outcome, c.outcome);
        if (c.outcome == O::Success) {
            // Success must also hand over the code, and 20 characters is the shortest one
            // accepted.
            EXPECT_GE(check.code.size(), 20u);
        }
    }
}

TEST(BrowserSignIn, AnswersToTheBrowserAreByteExact) {
    auto invalid = callback_answer("https://app.example", CallbackOutcome::Invalid);
    // Takes the status line and headers up to the blank line, so their order counts as well as
    // their values.
    EXPECT_EQ(invalid.substr(0, invalid.find("\r\n\r\n")),
              "HTTP/1.1 400 Bad Request\r\nContent-Type: text/html; charset=utf-8\r\n"
              "Cache-Control: no-store\r\nReferrer-Policy: no-referrer\r\nContent-Length: 208\r\n"
              "Connection: close");
    // The 4 is the length of the separator, two CR LF pairs. What is left is the body, which must
    // be as long as Content-Length says.
    EXPECT_EQ(invalid.size() - invalid.find("\r\n\r\n") - 4, 208u);
    // With an http address a success is answered by a page sent from here; with https, as below,
    // the browser is redirected.
    auto page = callback_answer("http://app.example", CallbackOutcome::Success);
    EXPECT_NE(page.find("HTTP/1.1 200 OK\r\n"), std::string::npos);
    EXPECT_EQ(page.size() - page.find("\r\n\r\n") - 4, 218u);
    // Scheme, host and port of the address are kept, while its path, query and fragment are
    // dropped. The query in the target tells a declined sign-in from a successful one, which has
    // none.
    EXPECT_EQ(callback_answer("https://app.example:8443/x/y?z=1#f", CallbackOutcome::Declined),
              "HTTP/1.1 303 See Other\r\nLocation: https://app.example:8443/app-verbunden/"
              "?abgebrochen=1\r\nCache-Control: no-store\r\nReferrer-Policy: no-referrer\r\n"
              "Content-Length: 0\r\nConnection: close\r\n\r\n");
    EXPECT_NE(callback_answer("https://app.example/p?q", CallbackOutcome::Success)
                  .find("Location: https://app.example/app-verbunden/\r\n"),
              std::string::npos);
}

// Reads one Set-Cookie header into name and value, or into nothing if the cookie must not be kept.
TEST(EmailSignIn, KeepsOnlyCookiesMarkedSecure) {
    struct Case {
        const char* header;
        std::optional<std::pair<std::string, std::string>> kept;
    };
    using P = std::pair<std::string, std::string>;
    // Secure has to be an attribute of its own, in any case: as the cookie's name, or inside the
    // value or the path, it does not count. The text is split at the first equals sign, so "a=b"
    // is a whole value. An empty value is kept, an empty name is not, and neither is a value with
    // a control character.
    const Case cases[] = {
        {"s=abc; Path=/; HttpOnly; Secure", P{"s", "abc"}},
        {"s=abc; secure", P{"s", "abc"}},
        {"s=abc; Path=/", std::nullopt},
        {"secure=abc; Path=/", std::nullopt},
        {"s=insecure; Path=/securely", std::nullopt},
        {" s =a=b; Secure", P{"s", "a=b"}},
        {"s=; Secure", P{"s", ""}},
        {"novalue; Secure", std::nullopt},
        {"=v; Secure", std::nullopt},
        {"s=a\x01; Secure", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.header);
        EXPECT_EQ(parse_set_cookie(c.header), c.kept);
    }
}

// Finds where the web app sends the browser next, from the Location header of a redirect or from a
// JSON body with status 200.
TEST(EmailSignIn, RedirectTargets) {
    WebAppSession session{"https://app.example", nullptr, {}};
    auto answer = [](int status, std::vector<std::pair<std::string, std::string>> headers,
                     std::string body = "") {
        net::Response r;
        r.status = status;
        r.headers = std::move(headers);
        r.body = std::move(body);
        return r;
    };
    struct Case {
        const char* name;
        net::Response response;
        std::string expected;  // "!" prefix: the error text
    };
    // Of the redirects, 302 and 303 are followed, 301 and 307 are not. A path is put after the
    // session's address; "//other.example/x" is returned as it stands and not joined. Another host
    // is no error at this point, though the sign-in refuses it for the consent page. In JSON both
    // redirect and url are needed, by name or as an array of exactly two. The long target is a
    // slash plus 4096 letters, 4097 in all.
    const Case cases[] = {
        {"302 path", answer(302, {{"Location", "/app-freigeben/?a=1"}}),
         "https://app.example/app-freigeben/?a=1"},
        {"303 absolute", answer(303, {{"location", "https://other.example/x"}}),
         "https://other.example/x"},
        {"302 scheme-relative", answer(302, {{"Location", "//other.example/x"}}),
         "//other.example/x"},
        {"302 fragment", answer(302, {{"Location", "/x#y"}}), "!email_sign_in:grant"},
        {"302 none", answer(302, {}), "!email_sign_in:grant"},
        {"302 control", answer(302, {{"Location", "/x\x01"}}), "!email_sign_in:grant"},
        {"307", answer(307, {{"Location", "/x"}}), "!email_sign_in:grant"},
        {"301", answer(301, {{"Location", "/x"}}), "!email_sign_in:grant"},
        {"200 json", answer(200, {}, "{\"redirect\":true,\"url\":\"/p\"}"),
         "https://app.example/p"},
        {"200 array", answer(200, {}, "[true,\"/p\"]"), "https://app.example/p"},
        {"200 url only", answer(200, {}, "{\"url\":\"/p\"}"), "!email_sign_in:grant"},
        {"200 redirect only", answer(200, {}, "{\"redirect\":true}"), "!email_sign_in:grant"},
        {"200 three values", answer(200, {}, "[true,\"/p\",1]"),
         "!Invalid authentication response"},
        {"200 not json", answer(200, {}, "<html>"), "!Invalid authentication response"},
        {"200 long", answer(200, {}, "{\"redirect\":true,\"url\":\"/" + repeat('a', 4096) + "\"}"),
         "!email_sign_in:grant"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = read_auth_response_body(c.response, session);
        // The mark is cut off before the comparison, as it is not part of the error text.
        if (c.expected[0] == '!') {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error(), c.expected.substr(1));
        } else {
            ASSERT_TRUE(r) << r.error();
            EXPECT_EQ(*r, c.expected);
        }
    }
    // The empty piece between the two & is skipped, a plus becomes a blank, %41 becomes A, and a
    // key without an equals sign gets an empty value.
    auto url = util::parse_url("https://x.example/?a=1&&b=x+y%41&lone");
    auto pairs = query_pairs(*url);
    ASSERT_TRUE(pairs);
    EXPECT_EQ(*pairs,
              (std::map<std::string, std::string>{{"a", "1"}, {"b", "x yA"}, {"lone", ""}}));
    // %61 is a, so the key is there twice once it is decoded. Repeats are looked for after
    // decoding, and they fail the whole query.
    EXPECT_FALSE(query_pairs(*util::parse_url("https://x.example/?a=1&%61=2")));
}

// Three small checks in turn: organisation ids, device ids and the short reason given for a failed
// request.
TEST(ServiceRequests, SmallRules) {
    EXPECT_TRUE(is_canonical_uuid("0123abcd-ABCD-4ef0-89ab-0123456789AB"));
    // The form in braces has 36 characters like a valid id, and so has the one with a 0 in place
    // of the first dash. Counting characters would therefore let both through.
    for (const char* bad :
         {"0123abcd-abcd-4ef0-89ab-0123456789a", "{0123abcd-abcd-4ef0-89ab-0123456789}",
          "0123abcd0abcd-4ef0-89ab-0123456789ab", "0123abcd-abcd-4ef0-89ab-0123456789abc",
          "0123abcg-abcd-4ef0-89ab-0123456789ab"})
        EXPECT_FALSE(is_canonical_uuid(bad)) << bad;
    // Letters of either case, digits and dashes, from 1 to 128 characters.
    EXPECT_TRUE(is_valid_device_id("a-B-9"));
    EXPECT_TRUE(is_valid_device_id(repeat('a', 128)));
    for (const std::string& bad : {std::string(), repeat('a', 129), std::string("a_b"),
                                   std::string("a.b"), std::string("a b")})
        EXPECT_FALSE(is_valid_device_id(bad)) << bad;
    struct Case {
        net::SendError error;
        const char* reason;
    };
    // Going by the rows, the flags after the text stand for timeout, connect and dns. Without a
    // flag the text decides: the certificate problem becomes tls, "timed out" becomes timeout, and
    // the connection reset falls to the general network.
    const Case cases[] = {
        {{"Operation timed out after 10000 ms", true}, "timeout"},
        {{"Could not resolve host: x", false, false, true}, "dns"},
        {{"SSL certificate problem: unable to get local issuer certificate"}, "tls"},
        {{"Failed to connect to 127.0.0.1 port 9: Connection refused", false, true}, "connect"},
        {{"Recv failure: Connection reset by peer"}, "network"},
        {{"connection timed out somewhere"}, "timeout"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(classify_network_error(c.error), c.reason) << c.error.description;
}

}  // namespace
}  // namespace quillmorne::auth
