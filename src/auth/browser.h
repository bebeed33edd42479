#pragma once
// Browser sign-in: OAuth 2.0 authorization code with PKCE (S256) through a
// one-shot HTTP listener on 127.0.0.1.
//
// The listener reads its connections side by side, each until the end of its
// request headers (at most 4096 bytes, at most 3 s), so a client that stays
// silent delays no other: it is dropped without an answer when its time is
// over. Junk is answered with the invalid page; the tenth invalid callback
// ends the flow with "Too many invalid browser callbacks". Otherwise the flow
// waits for the real callback until its 300 s deadline. A callback whose sign-in was superseded
// (a cancel, a newer sign-in, a sign-out) is not exchanged; the browser is
// told "success" only once the new session is committed.
//
// Blocks for the whole flow: run it on the blocking pool.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "auth/auth_state.h"
#include "shell/shell.h"
#include "util/result.h"

namespace quillmorne::auth {

enum class SignInProvider { Google, Apple, Microsoft };
std::optional<SignInProvider> parse_provider(std::string_view name);

// 32 random bytes from the system's secure generator, Base64url without
// padding (43 characters).
std::string random_url_token();
// Base64url without padding of SHA-256 of the verifier.
std::string code_challenge(std::string_view verifier);

struct AuthorizationRequest {
    std::string state;
    std::string verifier;
    std::string challenge;
    std::string url;
};
// "{authIssuer}/oauth2/authorize" with its query; "Invalid sign-in address"
// when the issuer does not make a URL.
util::Result<AuthorizationRequest> make_authorization_request(
    const PublicEnvironment& profile, const std::string& redirect_uri,
    std::optional<SignInProvider> provider);

enum class CallbackOutcome { Success, Declined, Invalid };
struct CallbackCheck {
    CallbackOutcome outcome = CallbackOutcome::Invalid;
    std::string code;  // with Success; never logged
};
// The checks of one callback request (the bytes read up to the end of its
// headers) for the bound port, the flow's state and the expected issuer.
CallbackCheck check_callback_request(std::string_view request, std::uint16_t port,
                                     std::string_view state, std::string_view issuer);
// The bytes written to the browser for an outcome.
std::string callback_answer(std::string_view portal_url, CallbackOutcome outcome);

struct BrowserFlowOptions {
    std::chrono::milliseconds deadline{300'000};
    std::chrono::milliseconds read_timeout{3'000};
    std::size_t read_limit = 4096;
    // Connections read at the same time; the oldest unread one gives way.
    std::size_t max_pending = 32;
    // Invalid callbacks (answered with the invalid page) that end the flow.
    std::size_t invalid_limit = 10;
};

// The whole browser sign-in after the generation increase: listener, ready
// message, callbacks, exchange and commit. `generation` is this flow's.
util::Result<AuthStatus> run_browser_sign_in(AuthState& auth, const PublicEnvironment& profile,
                                             std::optional<SignInProvider> provider,
                                             bool open_browser, shell::Channel& on_ready,
                                             std::uint64_t generation,
                                             const BrowserFlowOptions& options = {});

// Command auth_begin_browser.
util::Result<AuthStatus> begin_browser_sign_in(AuthState& auth,
                                               std::optional<SignInProvider> provider,
                                               bool open_browser, shell::Channel& on_ready,
                                               const BrowserFlowOptions& options = {});

}  // namespace quillmorne::auth
