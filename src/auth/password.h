#pragma once
// E-mail sign-in: the native side plays the browser against the web app
// (cookies, CSRF token, hand-followed redirects) to obtain an authorization
// code for the same PKCE request as the browser sign-in, without a listener.
//
// Cookies are kept only when their Set-Cookie value carries "Secure" as an
// attribute. No password, cookie, CSRF token or code is logged. Blocks:
// blocking pool.

#include <map>
#include <optional>
#include <string>

#include "auth/auth_state.h"
#include "net/http.h"
#include "util/json.h"
#include "util/result.h"
#include "util/url.h"

namespace quillmorne::auth {

struct WebAppSession {
    std::string base;  // portalUrl without trailing "/"
    net::Client* client = nullptr;
    std::map<std::string, std::string> cookies;  // by name, byte order; never logged
};

struct PortalRequest {
    std::string url;
    std::optional<util::Json> body;  // present: POST
    std::optional<std::string> csrf_token;
};

// The cookie a Set-Cookie value stores (name, value), if any.
std::optional<std::pair<std::string, std::string>> parse_set_cookie(std::string_view header);
util::Result<net::Response> send_portal_request(WebAppSession& session,
                                                const PortalRequest& request);
// The next redirect target of an answer (302/303 Location, or a JSON
// {redirect, url} in a 200 answer), resolved against the base for "/" paths.
util::Result<std::string> read_auth_response_body(const net::Response& response,
                                                  const WebAppSession& session);
// Form-decoded query pairs by key; a repeated key gives "email_sign_in:grant".
util::Result<std::map<std::string, std::string>> query_pairs(const util::Url& url);

// Command auth_sign_in_email.
util::Result<AuthStatus> sign_in_email(AuthState& auth, const std::string& email,
                                       const std::string& password);

}  // namespace quillmorne::auth
