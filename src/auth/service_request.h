#pragma once
// The one authorised JSON request every service feature (meetings, library,
// knowledge) makes: the session's token, a fresh client, the validated
// backend origin, the request, the 401 handling and the account check, in
// that order. It answers the service's JSON value or a typed failure; each
// feature maps the failure to its own error texts.
//
// Blocks (network): call it from a task of the async runtime or the blocking
// pool, never from the main thread.

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <variant>

#include "auth/auth_state.h"
#include "auth/features.h"
#include "shell/shell.h"
#include "util/json.h"

namespace quillmorne::auth {

struct ServiceRequest {
    std::string method = "GET";
    // Appended to the validated backend origin as it is: callers check and
    // percent-encode every id they put into it.
    std::string path;
    OrganizationScope scope = OrganizationScope::none();
    std::optional<util::Json> body;  // sent as JSON when present
    bool accept_json = true;         // "Accept: application/json"
    // Largest body read; a declared or read length above it is BodyTooLarge.
    std::size_t body_limit = 16 * 1024 * 1024;
    std::chrono::milliseconds connect_timeout{3000};
    std::chrono::milliseconds total_timeout{10000};
    // After the answer, the session's token must still be the one sent.
    bool check_account = true;
    // A body that broke off or passed `body_limit` is reported (BodyTooLarge,
    // BodyIncomplete) before the account check, whatever the status (401
    // and 204 aside).
    bool body_failures_first = false;
    // False: a 2xx body comes back unparsed in ServiceReply::text.
    bool parse_body = true;
};

struct ServiceFailure {
    enum class Kind {
        Token,           // require_access_token failed: `text` is its own text
        Client,          // no client could be made: `text` is its own text
        Origin,          // the backend origin is not clean https: `text` is its own text
        Send,            // not sent, or no answer head came (a time-out included);
                         // `text` is "quillmorne server unavailable: {}"
        Unauthorized,    // 401; handle_unauthorized has run; the body was not read
        AccountChanged,  // the session's token changed or vanished meanwhile
        Status,          // another status outside 200..299: `status`, `code`, `body`,
                         // `body_error`
        BodyTooLarge,    // a 2xx body passed `body_limit`
        BodyIncomplete,  // a 2xx body broke off (`timeout` says whether by the time-out)
        Parse,           // a 2xx body that is not one strict JSON document
    };
    Kind kind = Kind::Send;
    int status = 0;
    bool timeout = false;
    std::string text;
    // With Status: the string member "error" of a strict JSON object body,
    // when there is one, and the body itself; both only when the body was
    // read whole (body_error None).
    std::optional<std::string> code;
    std::string body;
    net::BodyError body_error = net::BodyError::None;
};

struct ServiceReply {
    int status = 0;
    util::Json value;  // null after a 204 (its body is not read)
    // With parse_body false: the body as received and the Content-Type.
    std::string text;
    std::optional<std::string> content_type;
};

class ServiceResult {
  public:
    ServiceResult(ServiceReply reply) : data_(std::move(reply)) {}
    ServiceResult(ServiceFailure failure) : data_(std::move(failure)) {}
    bool ok() const { return data_.index() == 0; }
    explicit operator bool() const { return ok(); }
    ServiceReply& reply() { return std::get<0>(data_); }
    const ServiceReply& reply() const { return std::get<0>(data_); }
    const ServiceFailure& failure() const { return std::get<1>(data_); }

  private:
    std::variant<ServiceReply, ServiceFailure> data_;
};

// One request as the comment at the top says. The body of a 2xx answer
// other than 204 is parsed strictly (duplicate members, trailing bytes and
// an empty body are Parse failures).
ServiceResult authorized_json_request(AuthState& auth, shell::App& app,
                                      const ServiceRequest& request);

// The "error" member of an error body: a strict JSON object whose "error" is
// a string. Null or anything else is no code.
std::optional<std::string> service_error_code(const std::string& body);

// Percent-encodes one path segment or query value: everything except the
// unreserved characters A-Z a-z 0-9 - . _ ~.
std::string encode_path_segment(std::string_view text);

}  // namespace quillmorne::auth
