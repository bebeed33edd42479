#pragma once
// The service features of the account: authorised requests (the one request
// builder every later service feature uses), transcription session tickets,
// organisation defaults, the readiness check, sign-in providers and the
// signed-in devices. Every function blocks (network): blocking pool.

#include <chrono>
#include <optional>
#include <string>

#include "auth/auth_state.h"
#include "net/http.h"
#include "shell/shell.h"
#include "util/json.h"
#include "util/result.h"

namespace quillmorne::auth {

// ---- authorised requests ----
struct OrganizationScope {
    enum class Kind { None, Session, Explicit } kind = Kind::None;
    std::string organization_id;  // with Explicit
    static OrganizationScope none() { return {}; }
    static OrganizationScope session() { return {Kind::Session, {}}; }
    static OrganizationScope explicit_id(std::string id) { return {Kind::Explicit, std::move(id)}; }
};

// Sends one request with the bearer token, "Accept: application/json", the
// JSON body (if any) and the organisation header the scope decides. The
// response whatever its status (the caller decides; after a 401 it calls
// AuthState::handle_unauthorized), or "quillmorne server unavailable: {}".
// Header values with control bytes make the request fail before anything is
// sent.
struct RequestLimits {
    std::size_t body_limit = 1 << 20;
    // The client's own time-outs when unset.
    std::optional<std::chrono::milliseconds> connect_timeout;
    std::optional<std::chrono::milliseconds> total_timeout;
    bool accept_json = true;  // "Accept: application/json"
};
util::Result<net::Response> authorized_api_request(
    AuthState& auth, net::Client& client, const OrganizationScope& scope, const std::string& method,
    const std::string& url, const std::string& access_token, const std::optional<util::Json>& body,
    const RequestLimits& limits = {});
// Adds "X-Quillmorne-Organization"; false (nothing added) when the value
// breaks the header-value rule.
bool add_organization_header(net::Headers& headers, const std::string& organization_id);

// ---- transcription session tickets ----
struct TranscriptionContext {
    std::string subject;
    std::optional<std::string> organization_id;
    util::Json to_json() const;
};
// Reason code of a failed send: timeout, dns, tls, connect or network.
std::string classify_network_error(const net::SendError& error);

util::Result<util::Json> get_transcription_context(AuthState& auth, shell::App& app);
// The person's choice of the organisation the account acts for (none: the
// personal account). Bound to the token taken here, so a choice never lands
// on a session that replaced it meanwhile; answers the context as
// get_transcription_context does.
util::Result<util::Json> select_organization(AuthState& auth, shell::App& app,
                                             const std::optional<std::string>& organization_id);
util::Result<util::Json> create_http_session(AuthState& auth, shell::App& app,
                                             const std::optional<TranscriptionContext>& context);
util::Result<util::Json> create_websocket_session(AuthState& auth, shell::App& app);

// ---- organisation defaults, readiness, providers, devices ----
util::Result<util::Json> organization_get_defaults(AuthState& auth, shell::App& app,
                                                   const std::string& organization_id);
util::Result<util::Json> check_backend_connection(const AuthDeps& deps);
util::Result<util::Json> auth_portal_providers(const AuthDeps& deps);
util::Result<util::Json> auth_list_devices(AuthState& auth);
util::Status auth_revoke_device(AuthState& auth, const std::string& id);
bool is_valid_device_id(std::string_view id);

}  // namespace quillmorne::auth
