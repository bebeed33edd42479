#pragma once
// A runtime profile pointed at a running stand-in, for service tests.

#include <chrono>
#include <string>

#include "environment/environment.h"
#include "net/http.h"
#include "standin/standin.h"

namespace quillmorne::standin {

// The built-in development profile pointed at the stand-in: the backend
// addresses on origin(), the web app's on portal_origin() (the relations the
// sign-in settings check wants hold).
inline environment::PublicEnvironment profile_for(const Server& server) {
    environment::PublicEnvironment p =
        *environment::parse_profile(environment::development_profile_text());
    p.backendUrl = p.updateBaseUrl = server.origin();
    p.authApiUrl = server.origin() + "/api/auth";
    p.portalUrl = server.portal_origin();
    p.authIssuer = server.portal_origin() + "/api/auth";
    return p;
}

// A client that trusts the stand-in. Requests without limits of their own
// (the sign-in's account request) wait as long as a sanitized stand-in on a
// loaded machine may need; a test about a limit sets the request's own.
inline net::ClientOptions client_options_for(const Server& server) {
    net::ClientOptions options;
    options.extra_trust_pem = server.authority().ca_pem;
    options.connect_timeout = std::chrono::seconds(30);
    options.total_timeout = std::chrono::seconds(30);
    return options;
}

}  // namespace quillmorne::standin
