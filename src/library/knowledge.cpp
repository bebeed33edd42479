// The knowledge pages: four reads through brain_request and the access
// question with its own request.
#include "auth/service_request.h"
#include "library/library.h"
#include "library/texts.h"
#include "util/text.h"
#include "util/url.h"

namespace quillmorne::library {
namespace {

using util::Json;

// The charset parameter of a Content-Type, lower-cased, without quotes.
std::string charset_of(const std::optional<std::string>& content_type) {
    // No header gives the empty name, which decode_body treats like every name it doesn't list and
    // reads as UTF-8.
    if (!content_type) return "";
    const std::string lower = util::ascii_lower(*content_type);
    auto at = lower.find("charset=");
    if (at == std::string::npos) return "";
    // The 8 is the length of "charset=". Traced: 'Text/JSON; Charset="UTF-8"; x=1' is lower-cased,
    // leaves '"utf-8"; x=1' here, loses the part from ';' on, then its outer spaces and last its
    // quotes, giving utf-8. Without a ';' find answers npos and substr keeps the whole rest.
    std::string value = lower.substr(at + 8);
    value = std::string(util::trim_ascii_space(value.substr(0, value.find(';'))));
    // A lone quote is front and back at once, so the size test keeps it from being taken for a
    // pair.
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
        value = value.substr(1, value.size() - 2);
    return value;
}

// The body as UTF-8 text by its charset: UTF-8 (the default) and the
// Latin-1 family; any other charset is read as UTF-8.
std::string decode_body(const std::string& bytes, const std::string& charset) {
    if (charset == "iso-8859-1" || charset == "latin1" || charset == "us-ascii" ||
        charset == "windows-1252") {
        std::string out;
        out.reserve(bytes.size());
        // The unsigned type matters: byte 0xE9 has to arrive as code point 233, not as a negative
        // char. It then takes two bytes in the output, so the reserve above is only a lower bound.
        for (unsigned char c : bytes) util::append_utf8(out, c);
        return out;
    }
    return util::utf8_lossy(bytes);
}

}  // namespace

// Failures are mapped in two stages: the kind decides first, and only an answer with an error
// status goes on to the service's code and then to the status number.
Outcome brain_request(const Link& link, const std::string& path,
                      const std::vector<std::pair<std::string, std::string>>& query) {
    using Kind = auth::ServiceFailure::Kind;
    auth::ServiceRequest service;
    service.path = path;
    for (std::size_t i = 0; i < query.size(); ++i) {
        // The first pair opens the query and later ones are joined to it: {{"id", "abcd"}} turns
        // /api/v1/brain/entry into /api/v1/brain/entry?id=abcd. An empty query leaves the path as
        // it is.
        service.path += i == 0 ? '?' : '&';
        service.path += util::form_encode(query[i].first);
        service.path += '=';
        service.path += util::form_encode(query[i].second);
    }
    service.accept_json = false;  // the Bearer header and nothing else of ours
    service.body_limit = kBodyLimit;
    service.connect_timeout = link.timing.connect;
    service.total_timeout = link.timing.knowledge_total;
    service.body_failures_first = true;
    auto result = auth::authorized_json_request(link.auth, link.app, service);
    if (result) {
        // A 204 has no JSON document to answer.
        if (result.reply().status == 204) return util::make_error(knowledge_error("unavailable"));
        return std::move(result.reply().value);
    }
    // A reference into result, which therefore has to stay alive until the last return below.
    const auto& f = result.failure();
    switch (f.kind) {
        case Kind::Token:
        case Kind::Origin:
            return util::make_error(f.text);
        case Kind::Client:
        case Kind::BodyTooLarge:
        case Kind::Parse:
            return util::make_error(knowledge_error("unavailable"));
        // An answer that breaks off counts as offline here, while library_failure reports the same
        // kind as unavailable.
        case Kind::Send:
        case Kind::BodyIncomplete:
            return util::make_error(knowledge_error("offline"));
        case Kind::Unauthorized:
            return util::make_error(kSignInExpired);
        case Kind::AccountChanged:
            return util::make_error(knowledge_error("account_changed"));
        case Kind::Status:
            break;
    }
    // A code outranks the status: a 404 with an unlisted code ends as unavailable, and only a 404
    // without any code becomes not_supported.
    if (f.code) {
        if (*f.code == "unknown_entry" || *f.code == "brain_not_enabled" ||
            *f.code == "brain_unavailable")
            return util::make_error(knowledge_error(*f.code));
        return util::make_error(knowledge_error("unavailable"));
    }
    return util::make_error(knowledge_error(f.status == 404 ? "not_supported" : "unavailable"));
}

// Answers a plain yes or no where it can, so this maps its failures itself instead of going
// through brain_request, which would turn each of them into an error text.
Outcome knowledge_access(const Link& link) {
    using Kind = auth::ServiceFailure::Kind;
    auth::ServiceRequest service;
    service.path = "/api/v1/brain/access";
    service.accept_json = false;
    service.body_limit = kBodyLimit;
    service.connect_timeout = link.timing.connect;
    service.total_timeout = link.timing.access_total;
    service.check_account = false;
    // The raw text is wanted because the body is decoded by its charset and parsed below, where an
    // unreadable document means false and not an error.
    service.parse_body = false;
    auto result = auth::authorized_json_request(link.auth, link.app, service);
    if (!result) {
        const auto& f = result.failure();
        switch (f.kind) {
            case Kind::Token:
            case Kind::Client:
            case Kind::Origin:
                return util::make_error(f.text);
            case Kind::Unauthorized:
                return util::make_error(kSignInExpired);
            default:
                // Not sent, no answer, another status or an unreadable body.
                return Json(false);
        }
    }
    const auto& reply = result.reply();
    if (reply.status == 204) return Json(false);
    auto parsed = util::parse_strict(decode_body(reply.text, charset_of(reply.content_type)));
    // The parse result is tested before it is dereferenced; an array, a string or null at the top
    // level also counts as not enabled.
    if (!parsed || !parsed->is_object()) return Json(false);
    auto it = parsed->find("enabled");
    // Only a real JSON boolean counts, so "true" in quotes or the number 1 answers false. The type
    // test also has to precede get<bool>, which throws on other types.
    if (it == parsed->end() || !it->is_boolean()) return Json(false);
    return Json(it->get<bool>());
}

Outcome knowledge_overview(const Link& link) { return brain_request(link, "/api/v1/brain", {}); }

Outcome knowledge_wiki_index(const Link& link) {
    return brain_request(link, "/api/v1/brain/wiki", {});
}

Outcome knowledge_wiki_article(const Link& link, const std::string& id) {
    // A malformed id gets the same text as the service's own unknown_entry code, so a page handles
    // both alike.
    if (!is_brain_id(id)) return util::make_error(knowledge_error("unknown_entry"));
    return brain_request(link, "/api/v1/brain/wiki/" + auth::encode_path_segment(id), {});
}

Outcome knowledge_entry(const Link& link, const std::string& id) {
    if (!is_brain_id(id)) return util::make_error(knowledge_error("unknown_entry"));
    // The id travels in the query here, so brain_request does the encoding; the article call above
    // puts it in the path and encodes it itself.
    return brain_request(link, "/api/v1/brain/entry", {{"id", id}});
}

}  // namespace quillmorne::library
