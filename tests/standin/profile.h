#pragma once
// A runtime profile pointed at a running stand-in, for service tests.

#include <string>

#include "environment/environment.h"
#include "standin/standin.h"

namespace quillmorne::standin {

// The built-in development profile with every service address on the
// stand-in's origin (the relations the sign-in settings check wants hold).
inline environment::PublicEnvironment profile_for(const Server& server) {
    environment::PublicEnvironment p =
        *environment::parse_profile(environment::development_profile_text());
    p.backendUrl = p.portalUrl = p.updateBaseUrl = server.origin();
    p.authApiUrl = p.authIssuer = server.origin() + "/api/auth";
    return p;
}

}  // namespace quillmorne::standin
