// The authorised JSON request of the service features.
#include "auth/service_request.h"

#include "net/origin.h"

namespace quillmorne::auth {
namespace {

// Leaves status at 0 and the other members at their defaults; places that already have an answer
// fill in the status themselves.
ServiceFailure failure(ServiceFailure::Kind kind, std::string text = {}) {
    ServiceFailure f;
    f.kind = kind;
    f.text = std::move(text);
    return f;
}

}  // namespace

std::optional<std::string> service_error_code(const std::string& body) {
    auto parsed = parse_strict_object(body);
    if (!parsed) return std::nullopt;
    auto it = parsed->find("error");
    if (it == parsed->end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

// Works on bytes, so a UTF-8 "é" becomes %C3%A9 and "a/b" becomes a%2Fb. Encode each segment once,
// before joining: a whole path would lose its slashes, and a second pass would turn % into %25.
std::string encode_path_segment(std::string_view text) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    // The unsigned type keeps c >> 4 within 0 to 15; a negative char would index outside kHex.
    for (unsigned char c : text) {
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
            c == '-' || c == '.' || c == '_' || c == '~') {
            out.push_back(static_cast<char>(c));
        } else {
            out.push_back('%');
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 0xF]);
        }
    }
    return out;
}

ServiceResult authorized_json_request(AuthState& auth, shell::App& app,
                                      const ServiceRequest& request) {
    using Kind = ServiceFailure::Kind;
    // This copy of the token is used for the request, the 401 handling and the account check, so
    // all three refer to the same session.
    auto token = auth.require_access_token(app);
    if (!token) return failure(Kind::Token, token.error());
    auto client = build_api_client(auth.deps());
    if (!client) return failure(Kind::Client, client.error());
    auto origin = net::validate_backend_origin(auth.profile().backendUrl);
    if (!origin) return failure(Kind::Origin, origin.error());

    RequestLimits limits;
    limits.body_limit = request.body_limit;
    limits.connect_timeout = request.connect_timeout;
    limits.total_timeout = request.total_timeout;
    limits.accept_json = request.accept_json;
    auto response = authorized_api_request(auth, **client, request.scope, request.method,
                                           *origin + request.path, *token, request.body, limits);
    if (!response) return failure(Kind::Send, response.error());
    // Comes before the body and account checks, so a 401 is always reported as Unauthorized. The
    // handler gets the token that was sent, not whichever one is current by now.
    if (response->status == 401) {
        auth.handle_unauthorized(app, *token);
        ServiceFailure f = failure(Kind::Unauthorized);
        f.status = 401;
        return f;
    }
    // With this flag, a 500 whose body broke off is BodyIncomplete; without it, the same answer is
    // a Status failure carrying body_error.
    if (request.body_failures_first && response->status != 204) {
        if (response->body_error == net::BodyError::TooLarge) {
            ServiceFailure f = failure(Kind::BodyTooLarge);
            f.status = response->status;
            return f;
        }
        if (response->body_error == net::BodyError::Incomplete) {
            ServiceFailure f = failure(Kind::BodyIncomplete, response->body_error_description);
            f.status = response->status;
            f.timeout = response->body_timeout;
            return f;
        }
    }
    if (request.check_account) {
        // Compares token text, so a replaced token counts as a change as much as a sign-out does.
        // It covers refused answers and 204 too, keeping a reply for one session from reaching
        // another.
        auto now = auth.current_access_token();
        if (!now || *now != *token) return failure(Kind::AccountChanged);
    }
    const int status = response->status;
    auto with_status = [status](ServiceFailure f) {
        f.status = status;
        return f;
    };
    // Returns before the body checks below, so a body error on a 204 is ignored.
    if (status == 204) return ServiceReply{status, nullptr, {}, std::nullopt};
    if (!is_success_status(status)) {
        ServiceFailure f = failure(Kind::Status);
        f.body_error = response->body_error;
        if (response->body_error == net::BodyError::None) {
            // The code must be read before the next line moves the body away.
            f.code = service_error_code(response->body);
            f.body = std::move(response->body);
        }
        return with_status(std::move(f));
    }
    if (response->body_error == net::BodyError::TooLarge)
        return with_status(failure(Kind::BodyTooLarge));
    if (response->body_error == net::BodyError::Incomplete) {
        ServiceFailure f = failure(Kind::BodyIncomplete, response->body_error_description);
        f.timeout = response->body_timeout;
        return with_status(std::move(f));
    }
    if (!request.parse_body) {
        ServiceReply reply{status, nullptr, std::move(response->body), std::nullopt};
        reply.content_type = response->header("content-type");
        return reply;
    }
    // Any JSON value is accepted here, arrays included, unlike parse_strict_object; features check
    // the shape they expect.
    auto parsed = util::parse_strict(response->body);
    if (!parsed) return with_status(failure(Kind::Parse, parsed.error()));
    return ServiceReply{status, std::move(*parsed), {}, std::nullopt};
}

}  // namespace quillmorne::auth
