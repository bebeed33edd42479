#pragma once
// What the account code needs from around it, and the request foundation it
// shares: the sign-in settings check, the per-operation client, the bounded
// reading of sign-in answers, the token endpoint and revocation, and the
// stored sign-in in the credential store.
//
// Every function here blocks (network, credential store): call it from the
// blocking pool. Nothing here logs a secret.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "environment/environment.h"
#include "net/http.h"
#include "platform/clock.h"
#include "platform/keychain.h"
#include "platform/process.h"
#include "util/json.h"
#include "util/result.h"
#include "util/url.h"

namespace quillmorne::auth {

using environment::PublicEnvironment;

struct AuthDeps {
    std::shared_ptr<platform::Clock> clock;
    std::shared_ptr<platform::Keychain> keychain;
    std::shared_ptr<net::ClientFactory> clients;
    // The runtime profile, read fresh for each operation.
    std::function<PublicEnvironment()> profile = environment::current_environment;
    // Opens the person's browser: the program and its fixed arguments; the
    // URL is added as the last argument. Started through the Process port,
    // never through a shell.
    std::shared_ptr<platform::Process> process;
    std::vector<std::string> browser_opener{"/usr/bin/xdg-open"};
};

// The accepted answer of the token endpoint. Never logged.
struct BrowserTokens {
    std::string access_token;
    std::string refresh_token;
    std::string token_type;
    std::uint64_t expires_in = 0;
};

inline constexpr std::size_t kAuthBodyLimit = 16384;
inline constexpr const char* kSignInRequiredPrefix = "quillmorne_error:sign_in_required:";
inline constexpr const char* kKeychainService = "quillmorne Desktop";

bool has_sign_in_required_prefix(const std::string& error);

// ---- the shared request steps ----
// A status of success: 200 to 299.
bool is_success_status(int status);
// One strict JSON object (duplicate keys, trailing bytes refused), or nothing.
std::optional<util::Json> parse_strict_object(std::string_view text);

// The texts of one request's two failures before its body.
struct RequestTexts {
    std::string unavailable;                  // no client's answer (not sent, no head)
    std::function<std::string(int)> refused;  // a status outside 200..299
    // The same text for every refused status.
    static std::function<std::string(int)> always(std::string text) {
        return [text = std::move(text)](int) { return text; };
    }
    // One text for both.
    static RequestTexts same(const std::string& text) { return {text, always(text)}; }
};
// Builds the operation's client (its own error text), sends, and hands back
// a response of success; the caller reads its body.
util::Result<net::Response> send_checked(const AuthDeps& deps, const net::Request& request,
                                         const RequestTexts& texts);

// The sign-in settings check of the profile.
util::Status auth_api_base(const PublicEnvironment& profile);
// A client for one operation, or "Could not initialize secure connection".
util::Result<std::unique_ptr<net::Client>> build_api_client(const AuthDeps& deps);
// The body of an answer read with the 16384-byte limit:
// "Authentication response too large" / "Incomplete authentication response".
util::Result<std::string> read_auth_body(const net::Response& response);
// read_auth_body, then one strict JSON object: "Invalid authentication response".
util::Result<util::Json> read_auth_object(const net::Response& response);

// ---- token endpoint ----
std::string device_display_name();
util::Result<BrowserTokens> parse_browser_tokens(const std::string& body);
util::Result<BrowserTokens> exchange_token(const AuthDeps& deps, const PublicEnvironment& profile,
                                           const util::FormPairs& form);
// Best effort: nothing is reported, logged or retried. `bound`, when given,
// is all the time the request may take (the client's own time-outs else).
void revoke_refresh_token(const AuthDeps& deps, std::string refresh_token,
                          const PublicEnvironment& profile,
                          std::optional<std::chrono::milliseconds> bound = std::nullopt);

// ---- stored sign-in ----
// The stored refresh token, nothing, or an error text.
util::Result<std::optional<std::string>> load_saved_grant(const AuthDeps& deps,
                                                          const std::string& account);
util::Status store_saved_grant(const AuthDeps& deps, const std::string& account,
                               const std::string& refresh_token);
util::Status delete_saved_grant(const AuthDeps& deps, const std::string& account);
// delete_saved_grant with a failure only logged.
void forget_stored_sign_in(const AuthDeps& deps, const std::string& account);
// The read form of the stored record.
util::Result<std::string> parse_saved_grant(const std::string& text);
std::string saved_grant_text(const std::string& refresh_token);

// Printable ASCII without the space, 0x21..0x7E.
bool is_visible_ascii(std::string_view text);
// Canonical UUID text (36 characters, hyphens at 8, 13, 18, 23, hex elsewhere).
bool is_canonical_uuid(std::string_view text);

}  // namespace quillmorne::auth
