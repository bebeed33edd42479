// The shared checks and the one library request with its error mapping.
#include <array>

#include "auth/service_request.h"
#include "library/library.h"
#include "library/texts.h"
#include "util/text.h"

namespace quillmorne::library {
namespace {

// Plain ranges keep the test independent of the locale, and bytes outside ASCII fall in none of
// them.
bool is_hex(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
bool is_lower_or_digit(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

// Unicode scalar values; the texts come from JSON strings and are valid UTF-8.
std::size_t scalar_count(std::string_view text) {
    std::size_t n = 0;
    // decode_utf8 moves i past the character it reads, which is why the loop header has no step. A
    // two-byte letter such as é therefore counts once.
    for (std::size_t i = 0; i < text.size();) {
        util::decode_utf8(text, i);
        ++n;
    }
    return n;
}

bool blank(std::string_view text) { return util::trim_unicode_whitespace(text).empty(); }

// The service codes a page may see; any other code is never shown.
constexpr std::array<std::string_view, 9> kPassedCodes = {
    "pack_limit",
    "team_content_locked",
    "invalid_library_content",
    "library_content_not_found",
    "library_content_duplicate",
    "vocabulary_pack_not_found",
    "organization_access_denied",
    "library_content_limit_reached",
    "vocabulary_pack_limit_reached",
};

}  // namespace

bool is_uuid_text(std::string_view text) {
    // With the length fixed first, the loop only has to tell the four dash positions from the 32
    // digit positions.
    if (text.size() != 36) return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        if (dash ? text[i] != '-' : !is_hex(text[i])) return false;
    }
    return true;
}

bool is_pack_id(std::string_view text) {
    // The empty test must come before text[0] is read. The first character has the stricter rule:
    // "a_1" passes, "_a1" does not.
    if (text.empty() || text.size() > 64 || !is_lower_or_digit(text[0])) return false;
    for (char c : text)
        if (!is_lower_or_digit(c) && c != '_' && c != '-') return false;
    return true;
}

// The count runs over the untrimmed term, so outer spaces use up the limit: 99 letters with a
// space on each side make 101 and are refused.
bool is_valid_term(std::string_view term) { return !blank(term) && scalar_count(term) <= 100; }

bool is_valid_snippet(std::string_view trigger, std::string_view replacement) {
    return !blank(trigger) && !blank(replacement) && scalar_count(trigger) <= 80 &&
           scalar_count(replacement) <= 4000;
}

// The alphabet holds no '/', '?', '&' or '%', so an accepted id cannot split a path segment or
// start another query member.
bool is_brain_id(std::string_view text) {
    if (text.size() < 4 || text.size() > 2200) return false;
    for (char c : text) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                        (c >= '0' && c <= '9') || c == '-' || c == '_';
        if (!ok) return false;
    }
    return true;
}

namespace {

// Shared by the parsed and the text form, so both send the same request with the same limits;
// library_text_request changes only parse_body afterwards.
auth::ServiceRequest service_request(const Link& link, const LibraryRequest& request) {
    auth::ServiceRequest service;
    service.method = request.method;
    service.path = request.path;
    service.scope = request.organization;
    service.body = request.body;
    service.body_limit = kBodyLimit;
    service.connect_timeout = link.timing.connect;
    service.total_timeout = link.timing.library_total;
    return service;
}

// Returns the bare error and not an Outcome, because callers with two different result types use
// it. Like brain_request it sorts by kind first, and only a Status failure reaches the code and
// status tests below the switch.
util::Error library_failure(const auth::ServiceFailure& f, const LibraryRequest& request) {
    using Kind = auth::ServiceFailure::Kind;
    switch (f.kind) {
        case Kind::Token:
        case Kind::Client:
        case Kind::Origin:
            return util::make_error(f.text);
        case Kind::Send:
            return util::make_error(library_error("offline"));
        case Kind::Unauthorized:
            return util::make_error(kSignInExpired);
        case Kind::AccountChanged:
            return util::make_error(library_error("account_changed"));
        case Kind::BodyTooLarge:
        case Kind::BodyIncomplete:
        case Kind::Parse:
            // A success answer that is not one whole JSON document within
            // the limit (a repeated member included).
            return util::make_error(library_error("unavailable"));
        case Kind::Status:
            break;
    }
    // A code outside the list is not the end here, unlike in brain_request: the status still
    // decides. A 404 with an unlisted code thus becomes not_supported or
    // library_content_not_found, and a 500 with one becomes unavailable.
    if (f.code)
        for (auto code : kPassedCodes)
            if (*f.code == code) return util::make_error(library_error(code));
    if (f.status == 404)
        return util::make_error(library_error(
            request.unsupported_on_404 ? "not_supported" : "library_content_not_found"));
    return util::make_error(library_error("unavailable"));
}

}  // namespace

Outcome library_request(const Link& link, const LibraryRequest& request) {
    auto result =
        auth::authorized_json_request(link.auth, link.app, service_request(link, request));
    // result is local, so its document can be moved out instead of copied, which counts for bodies
    // up to kBodyLimit.
    if (result) return std::move(result.reply().value);  // null after a 204
    return library_failure(result.failure(), request);
}

TextOutcome library_text_request(const Link& link, const LibraryRequest& request) {
    auto service = service_request(link, request);
    // Keeps the request from building a JSON value; the body arrives as text and is checked once,
    // by compact_strict below.
    service.parse_body = false;
    auto result = auth::authorized_json_request(link.auth, link.app, service);
    if (!result) return library_failure(result.failure(), request);
    // The reading is the last step of the request either way, so a body
    // that is no strict JSON document is refused as the reading there
    // refuses it.
    const auto& reply = result.reply();
    // A 204 has no body, so the literal null stands in and takes the same route as a real answer.
    // Both branches are views, and the one into reply.text holds because result lives to the end
    // of the function.
    auto text = util::compact_strict(reply.status == 204 ? std::string_view("null") : reply.text);
    if (!text) return util::make_error(library_error("unavailable"));
    return text;
}

Outcome send_library_request(const Link& link, LibraryRequest request) {
    // Overrides whatever the caller set; request is passed by value, so the caller's own object
    // keeps its flag.
    request.unsupported_on_404 = false;
    return library_request(link, request);
}

Outcome send_team_library_request(const Link& link, std::string path, std::string organization_id,
                                  std::optional<util::Json> body, std::string method) {
    LibraryRequest request;
    request.organization = auth::OrganizationScope::explicit_id(std::move(organization_id));
    // This reads method and so must stay above the line that moves it away. With POST a bare 404
    // means not_supported; with GET, PUT, PATCH or DELETE it means library_content_not_found.
    request.unsupported_on_404 = method == "POST";
    request.body = std::move(body);
    request.method = std::move(method);
    request.path = std::move(path);
    return library_request(link, request);
}

}  // namespace quillmorne::library
