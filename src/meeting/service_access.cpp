/*
 * Asks the service whether meetings are enabled and obtains the ticket and WebSocket address for a
 * new session. Both calls build their request with request_for and put a failure through
 * common_failure before applying their own mapping. After that the access check falls back to
 * false, while session creation falls back to an error text. Reply fields are type-checked before
 * use, so a malformed reply takes the same fallback.
 */
#include "meeting/service_access.h"

#include "auth/service_request.h"
#include "util/text.h"

namespace quillmorne::meeting {
namespace {

constexpr const char* kOffline = "quillmorne_error:meeting:offline";
constexpr const char* kNotEnabled = "quillmorne_error:meeting:not_enabled";
constexpr const char* kUnavailable = "quillmorne_error:meeting:unavailable";
constexpr const char* kExpired = "quillmorne_error:sign_in_required:expired";

auth::ServiceRequest request_for(const char* method, const char* path,
                                 const ServiceTimeouts& timeouts) {
    auth::ServiceRequest request;
    request.method = method;
    request.path = path;
    request.accept_json = false;  // only the Bearer header of its own
    request.connect_timeout = timeouts.connect;
    request.total_timeout = timeouts.total;
    return request;
}

// Failures every request shares; nullopt for the ones each command maps.
std::optional<util::Error> common_failure(const auth::ServiceFailure& f) {
    using Kind = auth::ServiceFailure::Kind;
    switch (f.kind) {
        case Kind::Token:
        case Kind::Client:
        case Kind::Origin:
            return util::make_error(f.text);
        case Kind::Send:
            return util::make_error(kOffline);
        case Kind::Unauthorized:
            return util::make_error(kExpired);
        default:
            // Nullopt does not mean success here: the caller still has to turn the remaining kinds
            // into its own answer.
            return std::nullopt;
    }
}

}  // namespace

util::Result<util::Json> meeting_access(auth::AuthState& auth, shell::App& app,
                                        const platform::OsVersion& os,
                                        const ServiceTimeouts& timeouts) {
    // Major and minor count as a pair: 13.6 and 14.1 stop here without a request, 14.2 and 15.0 go
    // on.
    if (!(os.major > 14 || (os.major == 14 && os.minor >= 2))) return util::Json(false);
    auto result = auth::authorized_json_request(
        auth, app, request_for("GET", "/api/v1/meetings/access", timeouts));
    if (!result) {
        // Has to come before the fallback, or being offline or signed out would look like an
        // account without meetings.
        if (auto e = common_failure(result.failure())) return *e;
        // Another status, an unreadable body or a changed account: not enabled.
        return util::Json(false);
    }
    const util::Json& value = result.reply().value;
    if (!value.is_object()) return util::Json(false);
    auto it = value.find("enabled");
    // Only a real JSON boolean counts; the number 1 or the string "true" reads as not enabled.
    if (it == value.end() || !it->is_boolean()) return util::Json(false);
    return util::Json(it->get<bool>());
}

util::Result<util::Json> meeting_create_session(auth::AuthState& auth, shell::App& app,
                                                const ServiceTimeouts& timeouts) {
    auto result = auth::authorized_json_request(
        auth, app, request_for("POST", "/api/v1/meetings/sessions", timeouts));
    if (!result) {
        const auto& f = result.failure();
        if (auto e = common_failure(f)) return *e;
        if (f.kind == auth::ServiceFailure::Kind::Status && f.status == 403)
            return util::make_error(kNotEnabled);
        // Other statuses, unreadable bodies, and an account that changed while
        // the request ran (its ticket would open the wrong account's session).
        return util::make_error(kUnavailable);
    }
    const util::Json& value = result.reply().value;
    if (!value.is_object()) return util::make_error(kUnavailable);
    auto ticket = value.find("ticket");
    auto path = value.find("websocket_path");
    if (ticket == value.end() || !ticket->is_string() || path == value.end() || !path->is_string())
        return util::make_error(kUnavailable);
    const std::string origin = auth.profile().backendUrl;
    if (origin.size() < 8 || !util::starts_with(origin, "https://"))
        return util::make_error(kUnavailable);
    const std::string websocket_path = path->get<std::string>();
    // The origin and the path are joined with nothing between them, so without the leading slash
    // the path would run into the host name.
    if (websocket_path.empty() || websocket_path.front() != '/')
        return util::make_error(kUnavailable);
    util::Json session = util::Json::object();
    session["url"] = "wss://" + origin.substr(8) + websocket_path;
    session["ticket"] = ticket->get<std::string>();
    session["protocol"] = kMeetingProtocol;
    return session;
}

}  // namespace quillmorne::meeting
