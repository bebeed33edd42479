#pragma once
// A runtime profile pointed at a running stand-in, for service tests.

#include <string>

#include "environment/environment.h"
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

}  // namespace quillmorne::standin
