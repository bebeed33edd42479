// Authorised requests, organisation defaults, readiness, providers, devices.
#include <algorithm>

#include "auth/features.h"
#include "net/origin.h"
#include "util/text.h"

namespace quillmorne::auth {
namespace {

// The pointer leads into j and is valid only while j lives unchanged; nullptr means the member is
// missing, not that it is null.
const util::Json* find_member(const util::Json& j, const char* key) {
    auto it = j.find(key);
    return it == j.end() ? nullptr : &*it;
}

// An optional boolean member: missing is false, anything but a boolean fails.
std::optional<bool> optional_flag(const util::Json& j, const char* key) {
    // Three results: a missing member gives false, a boolean gives its value, and a present null
    // or string gives nullopt, which callers treat as a malformed answer.
    const auto* v = find_member(j, key);
    if (v == nullptr) return false;
    if (!v->is_boolean()) return std::nullopt;
    return v->get<bool>();
}

}  // namespace

// The value is checked before anything is appended, so a refused one leaves the headers as they
// were.
bool add_organization_header(net::Headers& headers, const std::string& organization_id) {
    if (!net::is_valid_header_value(organization_id)) return false;
    headers.emplace_back("X-Quillmorne-Organization", organization_id);
    return true;
}

// Settles the organisation first, then builds and checks the headers, and sends last, so every
// refusal happens before network traffic. An HTTP error status is still a successful result here.
util::Result<net::Response> authorized_api_request(
    AuthState& auth, net::Client& client, const OrganizationScope& scope, const std::string& method,
    const std::string& url, const std::string& access_token, const std::optional<util::Json>& body,
    const RequestLimits& limits) {
    std::optional<std::string> organization;
    if (scope.kind == OrganizationScope::Kind::Explicit) organization = scope.organization_id;
    // The organisation is looked up for the very token being sent, which keeps the two headers
    // from belonging to different sessions. A failed lookup stops the request.
    if (scope.kind == OrganizationScope::Kind::Session) {
        auto org = auth.organization_for_token(access_token);
        if (!org) return util::make_error(org.error());
        organization = std::move(*org);
    }
    net::Request request;
    request.method = method;
    request.url = url;
    request.body_limit = limits.body_limit;
    request.connect_timeout = limits.connect_timeout;
    request.total_timeout = limits.total_timeout;
    const std::string bearer = "Bearer " + access_token;
    if (!net::is_valid_header_value(bearer))
        return util::make_error("quillmorne server unavailable: invalid header value");
    request.headers = {{"Authorization", bearer}};
    if (limits.accept_json) request.headers.emplace_back("Accept", "application/json");
    if (body) {
        request.body = util::dump_compact(*body);
        request.headers.emplace_back("Content-Type", "application/json");
    }
    // A bad organisation value fails the request rather than dropping the header, since without it
    // the request would go out with a different scope than the caller asked for.
    if (organization && !add_organization_header(request.headers, *organization))
        return util::make_error("quillmorne server unavailable: invalid header value");
    auto outcome = client.send(request);
    if (!outcome.ok())
        return util::make_error("quillmorne server unavailable: " + outcome.error().description);
    return std::move(outcome.response());
}

// ---- organisation defaults ----

util::Result<util::Json> organization_get_defaults(AuthState& auth, shell::App& app,
                                                   const std::string& organization_id) {
    const std::string area = "quillmorne_error:organization_defaults:";
    // The id becomes part of the URL path below, so anything but a canonical UUID is answered as
    // not found without a request.
    if (!is_canonical_uuid(organization_id)) return util::make_error(area + "not_found");
    auto token = auth.require_access_token(app);
    if (!token) return util::make_error(token.error());
    auto client = build_api_client(auth.deps());
    if (!client) return util::make_error(client.error());
    const PublicEnvironment profile = auth.profile();
    auto origin = net::validate_backend_origin(profile.backendUrl);
    if (!origin) return util::make_error(origin.error());
    auto response = authorized_api_request(
        auth, **client, OrganizationScope::explicit_id(organization_id), "GET",
        *origin + "/api/v1/organizations/" + organization_id + "/defaults", *token, std::nullopt);
    // Every failure to get a response is reported as offline; the detailed text is dropped.
    if (!response) return util::make_error(area + "offline");
    // Handled before the token comparison, and with the token that was actually sent, so that the
    // refusal is attributed to that token and not to one that took its place.
    if (response->status == 401) {
        auth.handle_unauthorized(app, *token);
        return util::make_error("quillmorne_error:sign_in_required:expired");
    }
    // The token may have changed while the request was running. The answer then belongs to the
    // earlier session and is discarded, even if it was a success.
    auto now = auth.current_access_token();
    if (!now || *now != *token) return util::make_error(area + "account_changed");
    if (is_success_status(response->status)) {
        // A success status can still come with a body that was not read properly, so this is
        // checked before parsing.
        if (response->body_error != net::BodyError::None)
            return util::make_error(area + "unavailable");
        // A generic JSON value: members in ascending key order, a repeated
        // key keeps its last value; nested 128 levels at most, as all
        // outside JSON.
        auto generic = util::parse_generic(response->body);
        if (!generic) return util::make_error(area + "unavailable");
        return std::move(*generic);
    }
    if (response->status == 404) return util::make_error(area + "not_found");
    if (response->status == 403) return util::make_error(area + "forbidden");
    return util::make_error(area + "unavailable");
}

// ---- readiness ----

util::Result<util::Json> check_backend_connection(const AuthDeps& deps) {
    const PublicEnvironment profile = deps.profile();
    auto origin = net::validate_backend_origin(profile.backendUrl);
    if (!origin) return util::make_error(origin.error());
    net::Request request;
    request.url = *origin + "/healthz";
    request.body_limit = kAuthBodyLimit;
    // The first text covers a request that gets no response; the function builds the text for a
    // refused status, for example "quillmorne_error:server_internal:HTTP 503".
    auto r = send_checked(
        deps, request,
        {"quillmorne_error:server_unreachable:Readiness request failed", [](int status) {
             return "quillmorne_error:server_internal:HTTP " + std::to_string(status);
         }});
    if (!r) return util::make_error(r.error());
    const auto invalid =
        util::make_error("quillmorne_error:server_internal:Invalid readiness response");
    if (r->body_error != net::BodyError::None) return invalid;
    auto parsed = parse_strict_object(r->body);
    if (!parsed) return invalid;
    const auto* status = find_member(*parsed, "status");
    if (status == nullptr || !status->is_string()) return invalid;
    // A missing flag means not ready, while a flag of the wrong type makes the whole answer
    // invalid. The two cases must stay apart: one is a result, the other an error.
    auto asr = optional_flag(*parsed, "asr");
    auto llm = optional_flag(*parsed, "llm");
    auto speech = optional_flag(*parsed, "speech_enabled");
    if (!asr || !llm || !speech) return invalid;
    util::Json answer = util::Json::object();
    // All four conditions must hold. {"status":"ready","asr":true,"llm":true} gives
    // {"ready":false}, because speech_enabled is missing and counts as false.
    answer["ready"] = status->get<std::string>() == "ready" && *asr && *llm && *speech;
    return answer;
}

// ---- providers ----

util::Result<util::Json> auth_portal_providers(const AuthDeps& deps) {
    const PublicEnvironment profile = deps.profile();
    // Checked first so that a profile without a usable sign-in address fails before a request is
    // built from it.
    if (auto ok = auth_api_base(profile); !ok) return util::make_error(ok.error());
    net::Request request;
    request.url = profile.authIssuer + "/providers/status";
    request.body_limit = kAuthBodyLimit;
    auto r = send_checked(deps, request, RequestTexts::same("Sign-in service unavailable"));
    if (!r) return util::make_error(r.error());
    auto parsed = read_auth_object(*r);
    if (!parsed) return util::make_error(parsed.error());
    const auto invalid = util::make_error("Invalid authentication response");
    const auto* enabled = find_member(*parsed, "enabled");
    if (enabled == nullptr || !enabled->is_object()) return invalid;
    const auto* apple = find_member(*enabled, "apple");
    const auto* microsoft = find_member(*enabled, "microsoft");
    // Both members are required even when a provider is switched off; a missing one is an invalid
    // answer, not a disabled provider.
    if (apple == nullptr || !apple->is_boolean() || microsoft == nullptr ||
        !microsoft->is_boolean())
        return invalid;
    // The order is fixed, whatever the order in the answer. apple false and microsoft true give
    // ["microsoft"]; both false give an empty list, which is not an error.
    util::Json list = util::Json::array();
    if (apple->get<bool>()) list.push_back("apple");
    if (microsoft->get<bool>()) list.push_back("microsoft");
    return list;
}

// ---- devices ----

bool is_valid_device_id(std::string_view id) {
    // The length is limited to 1 to 128 bytes; the empty id needs its own test because all_of is
    // true for an empty range.
    if (id.empty() || id.size() > 128) return false;
    return std::all_of(id.begin(), id.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               c == '-';
    });
}

// Rebuilds the list from the known members instead of passing the answer on, so additional members
// never reach the caller. One malformed entry fails the whole list.
util::Result<util::Json> auth_list_devices(AuthState& auth) {
    const PublicEnvironment profile = auth.profile();
    auto token = auth.current_access_token();
    if (!token) return util::make_error(token.error());
    net::Request request;
    request.url = profile.authApiUrl + "/desktop-sessions";
    request.headers = {{"Authorization", "Bearer " + *token}};
    request.body_limit = kAuthBodyLimit;
    auto r =
        send_checked(auth.deps(), request, RequestTexts::same("Could not load signed-in devices"));
    if (!r) return util::make_error(r.error());
    auto parsed = read_auth_object(*r);
    if (!parsed) return util::make_error(parsed.error());
    const auto invalid = util::make_error("Invalid authentication response");
    const auto* devices = find_member(*parsed, "devices");
    if (devices == nullptr || !devices->is_array()) return invalid;
    util::Json out = util::Json::array();
    for (const auto& d : *devices) {
        if (!d.is_object()) return invalid;
        util::Json device = util::Json::object();
        // These four must be present as strings, so a null lastUsedAt makes the answer invalid
        // too.
        for (const char* key : {"id", "name", "createdAt", "lastUsedAt"}) {
            const auto* v = find_member(d, key);
            if (v == nullptr || !v->is_string()) return invalid;
            device[key] = *v;
        }
        const auto* current = find_member(d, "current");
        if (current == nullptr || !current->is_boolean()) return invalid;
        device["current"] = *current;
        out.push_back(std::move(device));
    }
    // Exactly 100 devices are accepted and 101 are refused; the list is never shortened. An entry
    // with a wrong shape is reported first, since this test comes after the loop.
    if (out.size() > 100) return util::make_error("Invalid device list");
    return out;
}

// The id is checked before the token is fetched, so a bad id fails without touching the session.
// Success rests on send_checked alone; the body of the answer is not read.
util::Status auth_revoke_device(AuthState& auth, const std::string& id) {
    if (!is_valid_device_id(id)) return util::make_error("Invalid device");
    const PublicEnvironment profile = auth.profile();
    auto token = auth.current_access_token();
    if (!token) return util::make_error(token.error());
    net::Request request;
    request.method = "POST";
    request.url = profile.authApiUrl + "/desktop-sessions/revoke";
    request.headers = {{"Authorization", "Bearer " + *token}, {"Content-Type", "application/json"}};
    util::Json body = util::Json::object();
    body["id"] = id;
    request.body = util::dump_compact(body);
    auto r = send_checked(auth.deps(), request, RequestTexts::same("Could not sign out device"));
    if (!r) return util::make_error(r.error());
    return {};
}

}  // namespace quillmorne::auth
