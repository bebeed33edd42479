// Transcription session tickets.
#include "auth/features.h"
#include "logging/debug_log.h"
#include "logging/log.h"
#include "net/origin.h"
#include "util/text.h"

namespace quillmorne::auth {
namespace {

// A hex escape swallows any hex digits that follow it. The text works because "n" comes right
// after \xA4; a rewording that puts a digit or a letter from a to f there needs the literal split
// in two.
const char* kAccountChanged =
    "Die Anmeldung hat sich ge\xC3\xA4ndert. Bitte die Aufnahme neu starten.";

// decode_ticket fills the first four fields from the reply. The origin and context stay empty
// until request_ticket_inner sets them, after it has checked the account a second time.
struct TicketGrant {
    std::string ticket;
    std::string websocket_path;
    std::optional<std::string> http_path;
    std::optional<std::uint64_t> expires_at;
    std::string origin;
    TranscriptionContext context;
};

// The message is what the session builders return to their caller. The reason and status go only
// into the log record.
struct TicketFailure {
    std::string message;
    std::string reason;
    // Set only when the service answered with a status that is not a success; otherwise it is
    // logged as null.
    std::optional<int> status;
};

// Yields nothing when the body does not parse as an object or a required member is missing or not
// a string. The shape of the paths is not checked here; each session builder checks the one it
// uses.
std::optional<TicketGrant> decode_ticket(const std::string& body) {
    auto parsed = parse_strict_object(body);
    if (!parsed) return std::nullopt;
    const auto& j = *parsed;
    TicketGrant g;
    auto ticket = j.find("ticket");
    auto ws = j.find("websocket_path");
    if (ticket == j.end() || !ticket->is_string() || ws == j.end() || !ws->is_string())
        return std::nullopt;
    g.ticket = ticket->get<std::string>();
    g.websocket_path = ws->get<std::string>();
    // A missing or null optional member leaves its field empty, but a wrong type rejects the whole
    // reply: "http_path": null still gives a grant, "http_path": 5 gives none.
    if (auto h = j.find("http_path"); h != j.end() && !h->is_null()) {
        if (!h->is_string()) return std::nullopt;
        g.http_path = h->get<std::string>();
    }
    if (auto e = j.find("expires_at"); e != j.end() && !e->is_null()) {
        auto v = util::as_uint64(*e);
        if (!v) return std::nullopt;
        g.expires_at = *v;
    }
    return g;
}

using TicketResult = std::variant<TicketGrant, TicketFailure>;

// The ticket request goes out only after the token, account, context, origin and client have all
// been obtained and checked. Each failing step returns at once with its own reason, so the order
// of the checks decides which reason is logged.
TicketResult request_ticket_inner(AuthState& auth, shell::App& app,
                                  const std::optional<TranscriptionContext>& expected) {
    auto token = auth.require_access_token(app);
    if (!token) {
        // The prefix affects only the logged reason; the error text itself is passed on unchanged.
        const bool required =
            util::starts_with(token.error(), "quillmorne_error:sign_in_required:");
        return TicketFailure{token.error(), required ? "sign_in_required" : "auth_refresh", {}};
    }
    auto account = auth.access_token_for_account(*token);
    if (!account) return TicketFailure{account.error(), "sign_in_required", {}};
    // Without an expected context the account's own values are used, so the subject check below
    // cannot fail. With one, the subject must match the account, while the caller's organization
    // is kept even if the account now has another.
    TranscriptionContext context =
        expected ? *expected : TranscriptionContext{account->subject, account->organization_id};
    if (context.subject != account->subject)
        return TicketFailure{kAccountChanged, "account_changed", {}};
    // The id may come from the caller, so its form is checked before it goes into a header. With
    // no organization the check is skipped and the request carries no organization header.
    if (context.organization_id && !is_canonical_uuid(*context.organization_id))
        return TicketFailure{"Ung\xC3\xBCltige Organisationskennung.", "invalid_organization", {}};
    auto origin = net::validate_backend_origin(auth.profile().backendUrl);
    if (!origin) return TicketFailure{origin.error(), "configuration", {}};
    auto client = build_api_client(auth.deps());
    if (!client) return TicketFailure{client.error(), "client_setup", {}};

    net::Request request;
    request.method = "POST";
    request.url = *origin + "/api/v1/session-tickets";
    request.headers = {{"Authorization", "Bearer " + *token}};
    // 1 << 16 is 65536. A longer body is reported through the TooLarge case below.
    request.body_limit = 1 << 16;
    if (context.organization_id)
        (void)add_organization_header(request.headers, *context.organization_id);
    auto outcome = (*client)->send(request);
    if (!outcome.ok())
        return TicketFailure{"quillmorne server unavailable: " + outcome.error().description,
                             classify_network_error(outcome.error()),
                             {}};
    const auto& r = outcome.response();
    // Tested before the general status check because only a 401 must also be reported to the auth
    // state, together with the very token that was refused. The message carries the same
    // sign_in_required prefix that is tested at the top of this function.
    if (r.status == 401) {
        auth.handle_unauthorized(app, *token);
        return TicketFailure{"quillmorne_error:sign_in_required:expired", "http_status", 401};
    }
    if (!is_success_status(r.status)) {
        // A status without a known phrase still gives a complete message: if 599 has none, the
        // text ends in "(599 <unknown status code>)".
        std::string_view phrase = net::reason_phrase(r.status);
        return TicketFailure{
            "quillmorne server rejected the connection (" + std::to_string(r.status) + " " +
                (phrase.empty() ? "<unknown status code>" : std::string(phrase)) + ")",
            "http_status", r.status};
    }
    // Body errors count only after a success status, so a cut-off error page is still reported as
    // http_status.
    if (r.body_error == net::BodyError::TooLarge)
        return TicketFailure{"response body too large", "invalid_response", {}};
    if (r.body_error == net::BodyError::Incomplete)
        return TicketFailure{
            r.body_error_description, r.body_timeout ? "timeout" : "invalid_response", {}};
    auto grant = decode_ticket(r.body);
    if (!grant) return TicketFailure{"invalid session ticket response", "invalid_response", {}};
    // The account can change while the request is in flight. Looking it up again with the same
    // token keeps a ticket from being handed out under a different subject.
    auto after = auth.access_token_for_account(*token);
    if (!after) return TicketFailure{after.error(), "sign_in_required", {}};
    if (after->subject != context.subject)
        return TicketFailure{kAccountChanged, "account_changed", {}};
    // The context is moved only now, because the subject comparison above still reads it.
    grant->origin = *origin;
    grant->context = std::move(context);
    // The grant sits inside an optional, so without the move its contents would be copied into the
    // variant.
    return std::move(*grant);
}

// Both session builders come through here, so a failed request is logged once, whichever step
// failed. The source tells the two apart in the log; a success logs nothing.
TicketResult request_session_ticket(AuthState& auth, shell::App& app,
                                    const std::optional<TranscriptionContext>& expected,
                                    const char* source) {
    platform::Clock& clock = *auth.deps().clock;
    const std::uint64_t start = clock.continuous_ns();
    auto result = request_ticket_inner(auth, app, expected);
    if (auto* failure = std::get_if<TicketFailure>(&result)) {
        const std::uint64_t now = clock.continuous_ns();
        util::Json fields = util::Json::object();
        // The record carries the reason, the status and the time taken, but not the failure
        // message.
        fields["reasonCode"] = failure->reason;
        fields["code"] = failure->status ? util::Json(*failure->status) : util::Json(nullptr);
        // The difference is unsigned, so the comparison keeps it from wrapping when the clock has
        // not advanced. Whole milliseconds are kept: 2,500,000 ns gives 2, and anything under
        // 1,000,000 ns gives 0.
        fields["elapsedMs"] = now > start ? (now - start) / 1'000'000 : 0;
        util::Json record = {{"level", "warn"},
                             {"source", source},
                             {"event", "session_ticket_failed"},
                             {"fields", std::move(fields)}};
        logging::append_log_line(logging::log_runtime_event(&record));
    }
    return result;
}

}  // namespace

// The keys match those that kTranscriptionContext reads, so a page can pass this object back to
// create_http_session. organizationId is present even when there is none, as null.
util::Json TranscriptionContext::to_json() const {
    util::Json j = util::Json::object();
    j["subject"] = subject;
    j["organizationId"] = organization_id ? util::Json(*organization_id) : util::Json(nullptr);
    return j;
}

// The order of the tests decides between overlapping causes. The timeout flag wins over
// everything, but the words "timed out" are looked for last: "TLS handshake timed out" without the
// flag gives "tls".
std::string classify_network_error(const net::SendError& error) {
    if (error.timeout) return "timeout";
    const std::string text = util::ascii_lower(error.description) + " ";
    auto has = [&](const char* s) { return text.find(s) != std::string::npos; };
    if (error.resolve || has("dns") || has("resolve") || has("no such host")) return "dns";
    if (error.tls || has("certificate") || has("tls") || has("ssl") || has("handshake"))
        return "tls";
    if (has("timed out")) return "timeout";
    return error.connect ? "connect" : "network";
}

util::Result<util::Json> get_transcription_context(AuthState& auth, shell::App& app) {
    auto token = auth.require_access_token(app);
    if (!token) return util::make_error(token.error());
    auto account = auth.access_token_for_account(*token);
    if (!account) return util::make_error(account.error());
    return TranscriptionContext{account->subject, account->organization_id}.to_json();
}

// The id is checked before a token is requested. No id passes the check and is handed on as it is.
util::Result<util::Json> select_organization(AuthState& auth, shell::App& app,
                                             const std::optional<std::string>& organization_id) {
    if (organization_id && !is_canonical_uuid(*organization_id))
        return util::make_error("quillmorne_error:organization_defaults:not_found");
    auto token = auth.require_access_token(app);
    if (!token) return util::make_error(token.error());
    // This calls the member of AuthState, not this function again. The answer is then read afresh,
    // so it shows the account as it stands after the choice.
    if (auto chosen = auth.select_organization(*token, organization_id); !chosen)
        return util::make_error(chosen.error());
    return get_transcription_context(auth, app);
}

util::Result<util::Json> create_http_session(AuthState& auth, shell::App& app,
                                             const std::optional<TranscriptionContext>& context) {
    auto result = request_session_ticket(auth, app, context, "http");
    if (auto* failure = std::get_if<TicketFailure>(&result))
        return util::make_error(failure->message);
    auto& grant = std::get<TicketGrant>(result);
    // The path is appended directly to the origin, so it must begin with a slash. The tests must
    // stay in this order, since the first character may be read only once the path is known to
    // exist and not be empty.
    if (!grant.http_path || grant.http_path->empty() || (*grant.http_path)[0] != '/')
        return util::make_error("quillmorne server does not support HTTPS-only transcription");
    // decode_ticket accepts a reply without an expiry, but this session passes it on to the page
    // and so requires it.
    if (!grant.expires_at)
        return util::make_error("quillmorne server returned an invalid session ticket");
    util::Json j = util::Json::object();
    j["url"] = grant.origin + *grant.http_path;
    j["ticket"] = grant.ticket;
    j["expiresAt"] = *grant.expires_at;
    j["context"] = grant.context.to_json();
    return j;
}

// Passes no expected context, so the ticket is for whichever account is signed in at that moment.
util::Result<util::Json> create_websocket_session(AuthState& auth, shell::App& app) {
    auto result = request_session_ticket(auth, app, std::nullopt, "websocket");
    if (auto* failure = std::get_if<TicketFailure>(&result))
        return util::make_error(failure->message);
    auto& grant = std::get<TicketGrant>(result);
    // Cuts off eight characters by length without looking at them, so the origin must start with
    // that scheme.
    const std::string host = grant.origin.substr(std::string_view("https://").size());
    if (grant.websocket_path.empty() || grant.websocket_path[0] != '/')
        return util::make_error("invalid WebSocket path");
    util::Json j = util::Json::object();
    j["url"] = "wss://" + host + grant.websocket_path;
    j["ticket"] = grant.ticket;
    j["context"] = grant.context.to_json();
    return j;
}

}  // namespace quillmorne::auth
