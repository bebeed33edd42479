/*
 * Signs a person in with e-mail and password by acting as the browser towards the web app and
 * ending with tokens for an authorization code. The steps depend on each other: the password
 * request fills the cookies, the session request yields the CSRF token, the authorization request
 * leads to a redirect or a consent page, and the code in the last redirect is exchanged. One
 * WebAppSession carries the cookies through all of them, and each portal request both sends and
 * updates it. Redirects come back as plain strings, so each target is checked before it is used.
 * The web session is signed out again before the tokens are committed.
 */
#include "auth/password.h"

#include <cstring>

#include "auth/browser.h"
#include "util/os.h"
#include "util/text.h"

namespace quillmorne::auth {
namespace {

// Shared error for an answer or redirect that breaks the rules of the flow, kept apart from wrong
// credentials and from an unavailable service.
const char* kGrant = "email_sign_in:grant";

// Bytes from 0x80 up fail whether char is signed or not: as negative values they are below 0x20,
// otherwise above 0x7E. Empty text passes, so callers test for that themselves.
bool printable_or_tab(std::string_view text) {
    for (char c : text)
        if (!((c >= 0x20 && c <= 0x7E) || c == '\t')) return false;
    return true;
}

// {a: bool = false, b: string = ""} as an object or the array of its values.
std::optional<std::pair<bool, std::string>> bool_and_text(const std::string& body,
                                                          const char* flag_key,
                                                          const char* text_key) {
    // nullopt means malformed, while missing values take their defaults; callers must therefore
    // still check the flag and the text.
    auto parsed = util::parse_strict(body);
    if (!parsed) return std::nullopt;
    bool flag = false;
    std::string text;
    const util::Json& j = *parsed;
    if (j.is_object()) {
        if (auto f = j.find(flag_key); f != j.end()) {
            if (!f->is_boolean()) return std::nullopt;
            flag = f->get<bool>();
        }
        if (auto t = j.find(text_key); t != j.end()) {
            if (!t->is_string()) return std::nullopt;
            text = t->get<std::string>();
        }
    } else if (j.is_array()) {
        // By position: [] gives (false, ""), [true] gives (true, ""), [true, "x"] gives (true,
        // "x"); a third element makes the whole answer malformed.
        if (j.size() > 2) return std::nullopt;
        if (j.size() >= 1) {
            if (!j[0].is_boolean()) return std::nullopt;
            flag = j[0].get<bool>();
        }
        if (j.size() == 2) {
            if (!j[1].is_string()) return std::nullopt;
            text = j[1].get<std::string>();
        }
    } else {
        return std::nullopt;
    }
    return std::make_pair(flag, text);
}

// Gives a port from 49152 to 65151: the remainder is at most 15999. Nothing in this flow listens
// on it; the port only makes up the redirect address that the final target is compared with.
std::uint16_t random_redirect_port() {
    std::uint32_t value = 0;
    if (!util::secure_random(&value, sizeof value)) std::abort();
    return static_cast<std::uint16_t>((value & 0xFFFF) % 16000 + 49152);
}

// Runs every step up to the token exchange but commits nothing. csrf_slot is an output that is
// filled as soon as the web session is known, so the caller can sign that session out even when a
// later step fails.
util::Result<BrowserTokens> run_email_sign_in(AuthState& auth, WebAppSession& session,
                                              const std::string& email, const std::string& password,
                                              std::optional<std::string>& csrf_slot,
                                              const PublicEnvironment& profile) {
    const std::string& web = session.base;
    util::Json credentials = util::Json::object();
    credentials["email"] = email;
    credentials["password"] = password;
    credentials["rememberMe"] = false;
    auto signed_in =
        send_portal_request(session, {web + "/api/auth/sign-in/email", credentials, {}});
    if (!signed_in) return util::make_error(signed_in.error());
    const int status = signed_in->status;
    // These three statuses blame the entered credentials; any other status except 200 is reported
    // as an unavailable service.
    if (status == 400 || status == 401 || status == 403)
        return util::make_error("email_sign_in:credentials");
    if (status != 200) return util::make_error("email_sign_in:unavailable");

    auto web_session =
        send_portal_request(session, {web + "/api/portal/session", std::nullopt, {}});
    if (!web_session) return util::make_error(web_session.error());
    auto body = read_auth_body(*web_session);
    if (!body) return util::make_error(body.error());
    auto portal = bool_and_text(*body, "authenticated", "csrf_token");
    if (!portal) return util::make_error("Invalid authentication response");
    // A 200 answer alone is not enough: without the authenticated flag or with an empty token the
    // consent and sign-out requests could not be made.
    if (!portal->first || portal->second.empty()) return util::make_error(kGrant);
    csrf_slot = portal->second;

    const std::string redirect_uri =
        "http://127.0.0.1:" + std::to_string(random_redirect_port()) + "/callback";
    // No provider is passed, since the person is already signed in through the session cookies.
    auto request = make_authorization_request(profile, redirect_uri, std::nullopt);
    if (!request) return util::make_error(kGrant);
    auto auth_url = util::parse_url(request->url);
    if (!auth_url) return util::make_error(kGrant);
    auto auth_query = query_pairs(*auth_url);
    if (!auth_query) return util::make_error(auth_query.error());

    // This goes through the same portal check as the other requests, so an authorization address
    // outside the session base ends in the grant error.
    auto answer = send_portal_request(session, {request->url, std::nullopt, {}});
    if (!answer) return util::make_error(answer.error());
    auto target = read_auth_response_body(*answer, session);
    if (!target) return util::make_error(target.error());

    // The consent step is optional: when the first answer already leads to the redirect address,
    // this block is skipped and the target is checked directly below.
    if (util::starts_with(*target, web + "/app-freigeben/")) {
        auto consent_url = util::parse_url(*target);
        if (!consent_url) return util::make_error(kGrant);
        auto listed = util::form_parse(consent_url->query.value_or(""));
        // Each pair of our own request must stand exactly once in the consent address with the
        // same value. If "state" is listed twice, seen ends at 2 and the flow stops, even when the
        // first value matches. Extra keys are tolerated.
        for (const auto& [key, value] : *auth_query) {
            int seen = 0;
            bool first_matches = false;
            for (const auto& [k, v] : listed) {
                if (k != key) continue;
                if (seen++ == 0) first_matches = v == value;
            }
            if (seen != 1 || !first_matches) return util::make_error(kGrant);
        }
        util::Json consent = util::Json::object();
        consent["accept"] = true;
        // The query is handed back undecoded, just as it stood in the consent address.
        consent["oauth_query"] = consent_url->query.value_or("");
        auto consented =
            send_portal_request(session, {web + "/api/auth/oauth2/consent", consent, csrf_slot});
        if (!consented) return util::make_error(consented.error());
        target = read_auth_response_body(*consented, session);
        if (!target) return util::make_error(target.error());
    }

    // The "?" belongs to the prefix: without it a longer path such as "/callbackother" would pass
    // too.
    if (!util::starts_with(*target, redirect_uri + "?")) return util::make_error(kGrant);
    auto final_url = util::parse_url(*target);
    if (!final_url) return util::make_error(kGrant);
    auto final_query = query_pairs(*final_url);
    if (!final_query) return util::make_error(kGrant);
    const auto& q = *final_query;
    // The state ties the answer to this request, so a missing or different one is refused before
    // the code is looked at.
    auto state = q.find("state");
    if (state == q.end() || state->second != request->state) return util::make_error(kGrant);
    // An issuer may be absent, but one that is present must equal the configured one.
    if (auto iss = q.find("iss"); iss != q.end() && iss->second != profile.authIssuer)
        return util::make_error(kGrant);
    if (q.count("error")) return util::make_error(kGrant);
    auto code = q.find("code");
    if (code == q.end() || code->second.size() < 20 || code->second.size() > 2048 ||
        !is_visible_ascii(code->second))
        return util::make_error(kGrant);

    // The redirect address and the verifier must be those of the authorization request, because
    // the code is bound to both under PKCE.
    auto tokens = exchange_token(auth.deps(), profile,
                                 {{"grant_type", "authorization_code"},
                                  {"client_id", profile.authClientId},
                                  {"code", code->second},
                                  {"redirect_uri", redirect_uri},
                                  {"code_verifier", request->verifier}});
    if (!tokens) return util::make_error(kGrant);
    return tokens;
}

}  // namespace

// Only the name is trimmed; the value keeps its spaces. "sid =a b; Path=/; secure" gives ("sid",
// "a b"), while the same text without the last attribute gives nothing.
std::optional<std::pair<std::string, std::string>> parse_set_cookie(std::string_view header) {
    if (!printable_or_tab(header)) return std::nullopt;
    const auto semi = header.find(';');
    std::string_view pair = header.substr(0, semi);
    const auto eq = pair.find('=');
    if (eq == std::string_view::npos) return std::nullopt;
    std::string name(util::trim_ascii_space(pair.substr(0, eq)));
    std::string value(pair.substr(eq + 1));
    if (name.empty()) return std::nullopt;
    // Kept only when "Secure" stands among the attributes: a name or value
    // that merely contains the word does not make the cookie secure.
    bool secure = false;
    if (semi != std::string_view::npos) {
        std::string_view rest = header.substr(semi + 1);
        while (!rest.empty()) {
            const auto next = rest.find(';');
            std::string_view attribute = rest.substr(0, next);
            // Cutting at "=" leaves the attribute name alone, so "Path=/secure" is compared as
            // "path" and does not count.
            attribute = attribute.substr(0, attribute.find('='));
            if (util::ascii_lower(util::trim_ascii_space(attribute)) == "secure") secure = true;
            if (next == std::string_view::npos) break;
            rest.remove_prefix(next + 1);
        }
    }
    if (!secure) return std::nullopt;
    return std::make_pair(std::move(name), std::move(value));
}

util::Result<net::Response> send_portal_request(WebAppSession& session,
                                                const PortalRequest& request) {
    // The slash after the base ends the host name; a host that merely begins with the same text is
    // refused. This keeps cookies and the CSRF token from going anywhere else.
    if (!util::starts_with(request.url, session.base + "/")) return util::make_error(kGrant);
    net::Request r;
    r.url = request.url;
    r.body_limit = kAuthBodyLimit;
    if (request.body) {
        r.method = "POST";
        r.body = util::dump_compact(*request.body);
        r.headers = {{"Content-Type", "application/json"}, {"Accept", "application/json"}};
    } else {
        r.headers = {{"Accept", "text/html, application/json"}};
    }
    r.headers.emplace_back("Origin", session.base);
    if (!session.cookies.empty()) {
        // Pairs are joined in map order, for example "a=1; b=2".
        std::string cookie;
        for (const auto& [name, value] : session.cookies) {
            if (!cookie.empty()) cookie += "; ";
            cookie += name + "=" + value;
        }
        r.headers.emplace_back("Cookie", cookie);
    }
    if (request.csrf_token) r.headers.emplace_back("X-CSRF-Token", *request.csrf_token);
    auto outcome = session.client->send(r);
    if (!outcome.ok()) return util::make_error("email_sign_in:unavailable");
    // Cookies are taken from every received answer whatever its status, redirects included, since
    // later steps depend on them. A repeated name overwrites the earlier value.
    for (const auto& value : outcome.response().header_values("set-cookie"))
        if (auto cookie = parse_set_cookie(value)) session.cookies[cookie->first] = cookie->second;
    return std::move(outcome.response());
}

// Follows nothing itself: it only returns the next address, and the caller decides by prefix
// whether to go on.
util::Result<std::string> read_auth_response_body(const net::Response& response,
                                                  const WebAppSession& session) {
    std::string target;
    if (response.status == 302 || response.status == 303) {
        auto location = response.header("location");
        if (!location || location->empty() || !printable_or_tab(*location))
            return util::make_error(kGrant);
        target = *location;
    } else if (response.status == 200) {
        auto body = read_auth_body(response);
        if (!body) return util::make_error(body.error());
        auto redirect = bool_and_text(*body, "redirect", "url");
        if (!redirect) return util::make_error("Invalid authentication response");
        if (!redirect->first) return util::make_error(kGrant);
        target = redirect->second;
    } else {
        return util::make_error(kGrant);
    }
    if (target.empty() || target.size() > 4096 || target.find('#') != std::string::npos)
        return util::make_error(kGrant);
    // A single leading slash is a path on the portal. A target starting with "//" names another
    // host, so it is returned unchanged and left to the caller's prefix checks.
    if (target[0] == '/' && !util::starts_with(target, "//")) return session.base + target;
    return target;
}

util::Result<std::map<std::string, std::string>> query_pairs(const util::Url& url) {
    std::map<std::string, std::string> out;
    if (!url.query) return out;
    // emplace refuses a key that is already there, which turns a repeated key into an error
    // instead of a silent choice between two values.
    for (auto& [k, v] : util::form_parse(*url.query))
        if (!out.emplace(k, v).second) return util::make_error(kGrant);
    return out;
}

util::Result<AuthStatus> sign_in_email(AuthState& auth, const std::string& email,
                                       const std::string& password) {
    // One profile serves the whole flow, so the requests, the issuer check and the commit agree
    // even if the settings change meanwhile.
    const PublicEnvironment profile = auth.profile();
    if (auto ok = auth_api_base(profile); !ok) return util::make_error(ok.error());
    // Taken before the network steps and handed to the commit, which can thereby tell whether this
    // sign-in is still the latest.
    const std::uint64_t generation = auth.begin_sign_in();
    const std::string address = util::trim_unicode_whitespace(email);
    if (address.empty() || address.size() > 254 || address.find('@') == std::string::npos)
        return util::make_error("email_sign_in:credentials");
    if (password.empty() || password.size() > 1024)
        return util::make_error("email_sign_in:credentials");
    std::string base = profile.portalUrl;
    while (!base.empty() && base.back() == '/') base.pop_back();
    auto client = build_api_client(auth.deps());
    if (!client) return util::make_error(client.error());
    // The session only borrows the client, so the client must live until the sign-out request
    // below is done.
    WebAppSession session{base, client->get(), {}};
    std::optional<std::string> csrf;
    auto tokens = run_email_sign_in(auth, session, address, password, csrf, profile);
    // Runs after success and failure alike once a CSRF token exists. Its result is ignored: a
    // failed sign-out must not hide the outcome of the sign-in.
    if (csrf)
        (void)send_portal_request(session,
                                  {base + "/api/auth/sign-out", util::Json::object(), csrf});
    // Must follow the sign-out, which still needs the cookies.
    session.cookies.clear();
    if (!tokens) return util::make_error(tokens.error());
    return auth.commit_sign_in(profile, *tokens, generation);
}

}  // namespace quillmorne::auth
