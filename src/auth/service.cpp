/*
 * Holds the shared steps behind signing in: checking the environment's addresses, making a client
 * for each operation, sending a request, reading its bounded answer, and keeping the refresh token
 * in the credential store. A token exchange runs through send_checked, read_auth_body and
 * parse_browser_tokens, and each step returns the first error it meets. The stored side pairs
 * saved_grant_text with parse_saved_grant, so both must agree on one record layout. The functions
 * keep no state between calls; what they need arrives through AuthDeps and the profile.
 */
#include "auth/service.h"

#include <cstdlib>

#include "logging/log.h"
#include "net/origin.h"
#include "util/json.h"
#include "util/text.h"

namespace quillmorne::auth {

bool has_sign_in_required_prefix(const std::string& error) {
    return util::starts_with(error, kSignInRequiredPrefix);
}

// An empty text passes, so callers that need content check the length as well. Bytes from 0x80 up
// are refused whether char is signed (they are negative, below 0x21) or unsigned (above 0x7E).
bool is_visible_ascii(std::string_view text) {
    for (char c : text)
        if (c < 0x21 || c > 0x7E) return false;
    return true;
}

// Hex digits of either case pass, so two spellings of one id can both be accepted and still differ
// as strings. Forms with braces or without hyphens fail on the length alone, which also keeps
// text[i] in range.
bool is_canonical_uuid(std::string_view text) {
    if (text.size() != 36) return false;
    for (std::size_t i = 0; i < 36; ++i) {
        const char c = text[i];
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (c != '-') return false;
        } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) {
            return false;
        }
    }
    return true;
}

bool is_success_status(int status) { return status >= 200 && status <= 299; }

std::optional<util::Json> parse_strict_object(std::string_view text) {
    auto parsed = util::parse_strict(text);
    // A valid document that is an array, a string or a number is refused too, so callers can use
    // find on the result without checking its type.
    if (!parsed || !parsed->is_object()) return std::nullopt;
    return std::move(*parsed);
}

// Success here means only that a 2xx head arrived. The body may still be cut off or too large, so
// callers pass the response to read_auth_body before using its bytes. A status such as 302 goes to
// texts.refused, not to texts.unavailable.
util::Result<net::Response> send_checked(const AuthDeps& deps, const net::Request& request,
                                         const RequestTexts& texts) {
    auto client = build_api_client(deps);
    if (!client) return util::make_error(client.error());
    auto outcome = (*client)->send(request);
    if (!outcome.ok()) return util::make_error(texts.unavailable);
    if (!is_success_status(outcome.response().status))
        return util::make_error(texts.refused(outcome.response().status));
    return std::move(outcome.response());
}

// exchange_token and revoke_refresh_token append their paths to authApiUrl without running this
// check, so it belongs before them.
util::Status auth_api_base(const PublicEnvironment& p) {
    if (auto r = net::validate_backend_origin(p.backendUrl); !r) return util::make_error(r.error());
    if (auto r = net::validate_backend_origin(p.portalUrl); !r) return util::make_error(r.error());
    // The comparison is exact text: the API address must be backendUrl followed by /api/auth,
    // while the issuer hangs off portalUrl. A difference in case or an extra slash fails.
    const bool fits = p.backendUrl + "/api/auth" == p.authApiUrl &&
                      p.portalUrl + "/api/auth" == p.authIssuer &&
                      (p.authClientId == "quillmorne-desktop-production" ||
                       p.authClientId == "quillmorne-desktop-development");
    if (!fits) return util::make_error("Authentication environment is incomplete");
    return {};
}

util::Result<std::unique_ptr<net::Client>> build_api_client(const AuthDeps& deps) {
    if (!deps.clients) return util::make_error("Could not initialize secure connection");
    return deps.clients->build();
}

util::Result<std::string> read_auth_body(const net::Response& response) {
    // The error is looked at before the body, so a partly received answer never reaches a parser,
    // even if its first bytes happen to form valid JSON.
    switch (response.body_error) {
        case net::BodyError::TooLarge:
            return util::make_error("Authentication response too large");
        case net::BodyError::Incomplete:
            return util::make_error("Incomplete authentication response");
        case net::BodyError::None:
            break;
    }
    return response.body;
}

util::Result<util::Json> read_auth_object(const net::Response& response) {
    auto body = read_auth_body(response);
    if (!body) return util::make_error(body.error());
    auto object = parse_strict_object(*body);
    if (!object) return util::make_error("Invalid authentication response");
    return std::move(*object);
}

// ---- token endpoint ----

std::string device_display_name() {
    // COMPUTERNAME is tried first, and a value that is not valid UTF-8 is passed over in favour of
    // HOSTNAME.
    auto raw_name = []() -> std::optional<std::string> {
        for (const char* name : {"COMPUTERNAME", "HOSTNAME"}) {
            const char* v = std::getenv(name);
            if (v != nullptr && util::is_valid_utf8(v)) return std::string(v);
        }
        return std::nullopt;
    }();
    std::string kept;
    if (raw_name) {
        std::size_t count = 0;
        // The limit counts kept characters, not those read, so dropped ones use up no room. The
        // loop has no step of its own and relies on decode_utf8 to move i forward. For example,
        // "Bob's PC_1" becomes "Bobs PC_1".
        for (std::size_t i = 0; i < raw_name->size() && count < 48;) {
            auto cp = util::decode_utf8(*raw_name, i);
            if (!cp) continue;
            const char32_t c = *cp;
            if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                c == ' ' || c == '-' || c == '_') {
                kept += static_cast<char>(c);
                ++count;
            }
        }
    }
    // A name with no character from the kept set, such as one written wholly in Cyrillic, ends up
    // here. Otherwise the result is at most 61 bytes: 13 for the prefix and 48 for the name. No
    // line break can get into the header value.
    if (kept.empty()) return "quillmorne Desktop";
    return "quillmorne - " + kept;
}

// Two texts tell the failures apart: a missing or wrongly typed member gives "Invalid
// authentication response", and a well-formed answer with unacceptable values gives "Invalid
// sign-in response".
util::Result<BrowserTokens> parse_browser_tokens(const std::string& body) {
    const auto invalid = util::make_error("Invalid authentication response");
    auto parsed = parse_strict_object(body);
    if (!parsed) return invalid;
    const auto& j = *parsed;
    auto text = [&](const char* key) -> const util::Json* {
        auto it = j.find(key);
        return (it != j.end() && it->is_string()) ? &*it : nullptr;
    };
    const auto* access = text("access_token");
    const auto* refresh = text("refresh_token");
    const auto* type = text("token_type");
    auto expires_it = j.find("expires_in");
    if (!access || !refresh || !type || expires_it == j.end()) return invalid;
    auto expires = util::as_uint64(*expires_it);
    if (!expires) return invalid;
    BrowserTokens t{access->get<std::string>(), refresh->get<std::string>(),
                    type->get<std::string>(), *expires};
    const auto bad = util::make_error("Invalid sign-in response");
    // The type is compared without regard to case, so "Bearer" and "bearer" both pass, but
    // t.token_type keeps the spelling received.
    if (t.token_type.size() != 6 || util::ascii_lower(t.token_type) != "bearer") return bad;
    for (const std::string* token : {&t.access_token, &t.refresh_token})
        if (token->size() < 20 || token->size() > 4096 || !is_visible_ascii(*token)) return bad;
    // A lifetime of 3600 seconds is accepted; 0 and 3601 are refused.
    if (t.expires_in < 1 || t.expires_in > 3600) return bad;
    return t;
}

util::Result<BrowserTokens> exchange_token(const AuthDeps& deps, const PublicEnvironment& profile,
                                           const util::FormPairs& form) {
    net::Request request;
    request.method = "POST";
    request.url = profile.authApiUrl + "/oauth2/token";
    request.headers = {{"x-quillmorne-device-name", device_display_name()},
                       {"Content-Type", "application/x-www-form-urlencoded"}};
    request.body = util::form_serialize(form);
    request.body_limit = kAuthBodyLimit;
    auto response =
        send_checked(deps, request, {"Sign-in service unavailable", [](int status) -> std::string {
                                         // This text must begin with kSignInRequiredPrefix,
                                         // because has_sign_in_required_prefix recognises the case
                                         // by it. Change both together. Other refused statuses,
                                         // 500 for example, read as an unavailable service, so
                                         // callers can tell a rejected grant from an outage.
                                         if (status == 400 || status == 401)
                                             return "quillmorne_error:sign_in_required:"
                                                    "Sign-in is no longer valid";
                                         return "Sign-in service unavailable";
                                     }});
    if (!response) return util::make_error(response.error());
    auto body = read_auth_body(*response);
    if (!body) return util::make_error(body.error());
    return parse_browser_tokens(*body);
}

void revoke_refresh_token(const AuthDeps& deps, std::string refresh_token,
                          const PublicEnvironment& profile,
                          std::optional<std::chrono::milliseconds> bound) {
    auto client = build_api_client(deps);
    if (!client) return;
    net::Request request;
    // Both limits get the same value: with a bound of 2000 ms, connecting may use all of it, but
    // the whole request still ends by then.
    if (bound) {
        request.connect_timeout = *bound;
        request.total_timeout = *bound;
    }
    request.method = "POST";
    request.url = profile.authApiUrl + "/oauth2/revoke";
    request.headers = {{"Content-Type", "application/x-www-form-urlencoded"}};
    request.body = util::form_serialize({{"client_id", profile.authClientId},
                                         {"token", refresh_token},
                                         {"token_type_hint", "refresh_token"}});
    (void)(*client)->send(request);
}

// ---- stored sign-in ----

std::string saved_grant_text(const std::string& refresh_token) {
    util::Json j = util::Json::object();
    j["version"] = 1;
    j["refresh_token"] = refresh_token;
    return util::dump_compact(j);
}

util::Result<std::string> parse_saved_grant(const std::string& text) {
    const auto invalid = util::make_error("Stored sign-in is invalid");
    auto parsed = parse_strict_object(text);
    if (!parsed) return invalid;
    auto version_it = parsed->find("version");
    auto token_it = parsed->find("refresh_token");
    if (version_it == parsed->end() || token_it == parsed->end() || !token_it->is_string())
        return invalid;
    auto version = util::as_uint64(*version_it);
    // Only version 1, the one saved_grant_text writes, is read. A new layout needs its own branch
    // here, or records already stored turn into "Stored sign-in is invalid".
    if (!version || *version > 255 || *version != 1) return invalid;
    auto token = token_it->get<std::string>();
    // These are the same length limits as in parse_browser_tokens, so a token accepted there is
    // not refused for its length when read back.
    if (token.size() < 20 || token.size() > 4096) return invalid;
    return token;
}

// Callers test two levels: an error means the store or the record could not be used, while a
// successful but empty optional means nobody is signed in under this account. A damaged record is
// an error, not an absence.
util::Result<std::optional<std::string>> load_saved_grant(const AuthDeps& deps,
                                                          const std::string& account) {
    if (!deps.keychain) return util::make_error("Could not access the system credential store");
    auto read = deps.keychain->read(kKeychainService, account);
    switch (read.status) {
        case platform::KeychainStatus::NotFound:
            return std::optional<std::string>();
        case platform::KeychainStatus::Unavailable:
            return util::make_error("Could not access the system credential store");
        case platform::KeychainStatus::Failed:
            return util::make_error("Could not read the system credential store");
        case platform::KeychainStatus::Ok:
            break;
    }
    auto token = parse_saved_grant(read.secret);
    if (!token) return util::make_error(token.error());
    return std::optional<std::string>(std::move(*token));
}

util::Status store_saved_grant(const AuthDeps& deps, const std::string& account,
                               const std::string& refresh_token) {
    if (!deps.keychain) return util::make_error("Could not access the system credential store");
    switch (deps.keychain->write(kKeychainService, account, saved_grant_text(refresh_token))) {
        case platform::KeychainStatus::Ok:
            return {};
        case platform::KeychainStatus::Unavailable:
            return util::make_error("Could not access the system credential store");
        default:
            return util::make_error("Could not store sign-in in the system credential store");
    }
}

util::Status delete_saved_grant(const AuthDeps& deps, const std::string& account) {
    if (!deps.keychain) return util::make_error("Could not access the system credential store");
    switch (deps.keychain->remove(kKeychainService, account)) {
        case platform::KeychainStatus::Ok:
        // Nothing to remove counts as success, so deleting twice is harmless and callers need not
        // look first.
        case platform::KeychainStatus::NotFound:
            return {};
        case platform::KeychainStatus::Unavailable:
            return util::make_error("Could not access the system credential store");
        default:
            return util::make_error("Could not remove sign-in from the system credential store");
    }
}

// The logged text is one of delete_saved_grant's fixed messages, so neither the account nor the
// token appears in it.
void forget_stored_sign_in(const AuthDeps& deps, const std::string& account) {
    if (auto s = delete_saved_grant(deps, account); !s)
        logging::log(logging::Level::Warn, "quillmorne::commands::auth",
                     "Could not remove the stored sign-in: " + s.error());
}

}  // namespace quillmorne::auth
