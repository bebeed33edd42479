/*
 * Keeps the signed-in session and renews it: ensure_session trades a refresh token for new tokens,
 * has the account service confirm who they belong to, and installs the result. refresh_lock_
 * serialises work that replaces the stored grant and is taken before state_lock_, which guards the
 * in-memory fields and is released before network or keychain calls. Since state can change in
 * those gaps, sign_in_generation_ and the noted access token are compared again before a result is
 * installed. session_serial_ counts installed sessions, so an expiry notice overtaken by a new
 * sign-in is dropped.
 */
#include "auth/auth_state.h"

#include <algorithm>
#include <limits>

#include "util/text.h"
#include "util/thread_annotations.h"

namespace quillmorne::auth {
namespace {

constexpr std::uint64_t kNsPerSecond = 1'000'000'000ULL;
// ensure_session renews a session with 60 s or less to run, so a token handed out has some life
// left for the request it is meant for.
constexpr std::uint64_t kFreshMarginNs = 60 * kNsPerSecond;

// Sticks at the maximum instead of wrapping: a wrapped deadline would be a small number and look
// long past.
std::uint64_t sat_add(std::uint64_t a, std::uint64_t b) {
    return a > std::numeric_limits<std::uint64_t>::max() - b
               ? std::numeric_limits<std::uint64_t>::max()
               : a + b;
}
std::uint64_t sat_mul(std::uint64_t a, std::uint64_t b) {
    if (a != 0 && b > std::numeric_limits<std::uint64_t>::max() / a)
        return std::numeric_limits<std::uint64_t>::max();
    return a * b;
}

// Text that is not valid UTF-8 counts as having a control character, so it is refused too. Covers
// U+0000 to U+001F and U+007F to U+009F.
bool has_control_char(std::string_view text) {
    for (std::size_t i = 0; i < text.size();) {
        auto cp = util::decode_utf8(text, i);
        if (!cp) return true;
        if (*cp <= 0x1F || (*cp >= 0x7F && *cp <= 0x9F)) return true;
    }
    return false;
}

const util::Json* member(const util::Json& j, const char* key) {
    auto it = j.find(key);
    return it == j.end() ? nullptr : &*it;
}

}  // namespace

util::Json AuthStatus::to_json() const {
    util::Json j = util::Json::object();
    j["authenticated"] = authenticated;
    j["username"] = username ? util::Json(*username) : util::Json(nullptr);
    j["subject"] = subject ? util::Json(*subject) : util::Json(nullptr);
    // Written only when true; readers must treat a missing key as false. The name fields, by
    // contrast, are always present and null when unknown.
    if (kept_for_run_only) j["keptForRunOnly"] = true;
    return j;
}

// ---- account identity check ----

util::Status check_account_content(const util::Json& a, const PublicEnvironment& profile,
                                   std::int64_t unix_seconds) {
    // The five fields must already be known to exist with the right types, as
    // fetch_account_identity checks: the optional for expires_at is dereferenced without a test.
    const auto failed = util::make_error("Account identity verification failed");
    const auto subject = a.at("subject").get<std::string>();
    const auto email = a.at("email").get<std::string>();
    const auto username = a.at("username").get<std::string>();
    const auto issuer = a.at("issuer").get<std::string>();
    const auto expires_at = *util::as_uint64(a.at("expires_at"));
    if (issuer != profile.authIssuer) return failed;
    if (subject.empty() || subject.size() > 256 || !is_visible_ascii(subject)) return failed;
    if (util::trim_unicode_whitespace(username).empty() || username.size() > 256 ||
        has_control_char(username))
        return failed;
    if (email.size() > 320 || email.find('@') == std::string::npos || has_control_char(email))
        return failed;
    const auto u = static_cast<std::uint64_t>(unix_seconds);
    // The account must run for more than 5 s and at most 8 hours. With u = 1000000, values from
    // 1000006 to 1028800 pass. The lower bound also keeps the caller's subtraction of u + 5 from
    // going below zero.
    if (expires_at <= sat_add(u, 5) || expires_at > sat_add(u, 28800)) return failed;
    return {};
}

util::Result<AuthSession> fetch_account_identity(const AuthDeps& deps, const BrowserTokens& tokens,
                                                 const PublicEnvironment& profile) {
    auto& clock = *deps.clock;
    // Read before the request, so the time spent waiting for the service is taken off the token's
    // lifetime instead of extending it.
    const std::uint64_t start_ns = clock.continuous_ns();
    const std::int64_t start_wall_ms = clock.unix_ms();
    net::Request request;
    request.url = profile.backendUrl + "/api/v1/account";
    request.headers = {{"Authorization", "Bearer " + tokens.access_token}};
    request.body_limit = kAuthBodyLimit;
    auto response = send_checked(
        deps, request,
        {"Account service unavailable", RequestTexts::always("Account verification failed")});
    if (!response) return util::make_error(response.error());
    auto parsed = read_auth_object(*response);
    if (!parsed) return util::make_error(parsed.error());
    const auto invalid = util::make_error("Invalid authentication response");
    for (const char* key : {"subject", "email", "username", "issuer"}) {
        const auto* v = member(*parsed, key);
        if (v == nullptr || !v->is_string()) return invalid;
    }
    const auto* expires_at_json = member(*parsed, "expires_at");
    if (expires_at_json == nullptr || !util::as_uint64(*expires_at_json)) return invalid;

    const std::int64_t wall_ms = clock.unix_ms();
    if (wall_ms < 0) return util::make_error("Invalid system clock");
    const std::int64_t u = wall_ms / 1000;
    if (auto ok = check_account_content(*parsed, profile, u); !ok)
        return util::make_error(ok.error());
    const std::uint64_t expires_at = *util::as_uint64(*expires_at_json);

    // The earlier of the token's lifetime and the account's end (5 s early),
    // on both clocks.
    const std::uint64_t account_left_s = expires_at - static_cast<std::uint64_t>(u) - 5;
    const std::uint64_t now_ns = clock.continuous_ns();
    const std::uint64_t expiry_ns =
        std::min(sat_add(start_ns, sat_mul(tokens.expires_in, kNsPerSecond)),
                 sat_add(now_ns, sat_mul(account_left_s, kNsPerSecond)));
    // The account's end is capped before it is multiplied by 1000, so that product fits the signed
    // type.
    const std::int64_t expiry_wall_ms = std::min<std::int64_t>(
        start_wall_ms + static_cast<std::int64_t>(tokens.expires_in) * 1000,
        static_cast<std::int64_t>(std::min<std::uint64_t>(
            expires_at - 5, std::numeric_limits<std::int64_t>::max() / 1000)) *
            1000);
    if (expiry_ns <= clock.continuous_ns() || expiry_wall_ms <= clock.unix_ms())
        return util::make_error("Session expired");

    AuthSession session;
    session.access_token = tokens.access_token;
    session.refresh_token = tokens.refresh_token;
    session.username = parsed->at("username").get<std::string>();
    session.subject = parsed->at("subject").get<std::string>();
    session.access_expiry_ns = expiry_ns;
    session.access_expiry_unix_ms = expiry_wall_ms;
    return session;
}

// ---- the session ----

AuthState::AuthState(AuthDeps deps) : deps_(std::move(deps)) {}

// Both clocks must agree that time is left. Setting the wall clock back therefore does not revive
// a session whose continuous deadline has passed.
bool AuthState::fresh_locked(const AuthSession& s, std::uint64_t margin_ns) const {
    const std::uint64_t now = deps_.clock->continuous_ns();
    const std::int64_t wall = deps_.clock->unix_ms();
    return s.access_expiry_ns > sat_add(now, margin_ns) &&
           s.access_expiry_unix_ms > wall + static_cast<std::int64_t>(margin_ns / 1'000'000);
}

// The organization goes with the session, so the next account does not start with a choice made
// under this one.
void AuthState::clear_session_locked() {
    session_.reset();
    selected_organization_.reset();
}

AuthStatus AuthState::status_locked() const {
    AuthStatus status;
    if (session_ && fresh_locked(*session_, 0)) {
        status.authenticated = true;
        status.username = session_->username;
        status.subject = session_->subject;
        status.kept_for_run_only = deps_.keychain && !deps_.keychain->lasting();
    }
    return status;
}

// Holds refresh_lock_ across the network calls, so callers that arrive meanwhile wait and then
// find the fresh session instead of spending the same refresh token twice.
util::Status AuthState::ensure_session() {
    util::MutexLock refresh(refresh_lock_);
    const PublicEnvironment profile = deps_.profile();
    if (auto ok = auth_api_base(profile); !ok) return ok;

    std::uint64_t generation;
    std::optional<std::string> noted_access;
    std::optional<std::string> refresh_token;
    {
        util::MutexLock state(state_lock_);
        if (session_ && fresh_locked(*session_, kFreshMarginNs)) return {};
        generation = sign_in_generation_;
        if (session_) {
            noted_access = session_->access_token;
            refresh_token = session_->refresh_token;
        }
    }
    // No session in memory, as after a start: fall back to the grant saved for this client id. A
    // failed load and an absent grant are reported as different errors.
    if (!refresh_token) {
        auto stored = load_saved_grant(deps_, profile.authClientId);
        if (!stored) return util::make_error(stored.error());
        if (!*stored) return util::make_error("quillmorne_error:sign_in_required:required");
        refresh_token = std::move(**stored);
    }

    // True while the session is the one noted above, or while there was none and still is none.
    // Call it with state_lock_ held.
    auto still_noted = [&]() QM_REQUIRES(state_lock_) {
        return (!session_ && !noted_access) ||
               (session_ && noted_access && session_->access_token == *noted_access);
    };

    auto tokens = exchange_token(deps_, profile,
                                 {{"grant_type", "refresh_token"},
                                  {"client_id", profile.authClientId},
                                  {"refresh_token", *refresh_token}});
    if (!tokens) {
        // Only a sign-in-required answer means that the grant is dead. Other failures, such as an
        // unreachable service, leave the session and the stored grant for a later attempt.
        if (has_sign_in_required_prefix(tokens.error())) {
            {
                util::MutexLock state(state_lock_);
                if (still_noted()) clear_session_locked();
            }
            forget_stored_sign_in(deps_, profile.authClientId);
        }
        return util::make_error(tokens.error());
    }

    // The old refresh token is spent at the service from here on: whatever
    // happens next, the session and the stored sign-in keep the new one, so
    // neither is left holding a dead token. A newer sign-in intent only stops
    // this refresh from installing its session.
    bool cancelled;
    {
        util::MutexLock state(state_lock_);
        cancelled = sign_in_generation_ != generation || !still_noted();
        // Done even when cancelled by a newer generation, as long as the same session is in place.
        // The new access token waits until the identity is confirmed.
        if (session_ && still_noted()) session_->refresh_token = tokens->refresh_token;
    }
    if (auto stored = store_saved_grant(deps_, profile.authClientId, tokens->refresh_token);
        !stored)
        return stored;
    if (cancelled) return util::make_error(kSignInCancelled);

    auto identity = fetch_account_identity(deps_, *tokens, profile);
    util::MutexLock state(state_lock_);
    // The account request ran without state_lock_, so a sign-in intent or a cleared session may
    // have come in between. This is tested before the identity error, so a cancelled refresh
    // reports cancellation.
    if (sign_in_generation_ != generation || !still_noted())
        return util::make_error(kSignInCancelled);
    if (!identity) return util::make_error(identity.error());
    session_ = std::move(*identity);
    ++session_serial_;
    return {};
}

util::Result<std::string> AuthState::current_access_token() {
    if (auto ok = ensure_session(); !ok) return util::make_error(ok.error());
    util::MutexLock state(state_lock_);
    // The session may have been cleared or have expired since ensure_session let go of its locks.
    if (session_ && fresh_locked(*session_, 0)) return session_->access_token;
    return util::make_error("quillmorne_error:sign_in_required:required");
}

// Turns a lost sign-in into a cleared session plus one event. Other errors are passed on
// unchanged, and so is this one if a fresh session has appeared by the time the locks are held.
util::Result<std::string> AuthState::require_access_token(shell::App& app) {
    auto token = current_access_token();
    if (token) return token;
    const std::string error = token.error();
    std::uint64_t cleared_at = 0;
    {
        util::MutexLock refresh(refresh_lock_);
        util::MutexLock state(state_lock_);
        if (!has_sign_in_required_prefix(error)) return util::make_error(error);
        if (session_ && fresh_locked(*session_, 0)) return util::make_error(error);
        clear_session_locked();
        cleared_at = session_serial_;
    }
    announce_expiry(app, cleared_at);
    return util::make_error("quillmorne_error:sign_in_required:expired");
}

void AuthState::handle_unauthorized(shell::App& app, const std::string& token) {
    std::uint64_t cleared_at = 0;
    {
        util::MutexLock refresh(refresh_lock_);
        {
            util::MutexLock state(state_lock_);
            // A rejection that arrives late, for a token already replaced, must not end the newer
            // session.
            if (!session_ || session_->access_token != token) return;
            clear_session_locked();
            cleared_at = session_serial_;
        }
        // Under the refresh lock: a refresh never stores a grant in between.
        forget_stored_sign_in(deps_, deps_.profile().authClientId);
    }
    announce_expiry(app, cleared_at);
}

void AuthState::announce_expiry(shell::App& app, std::uint64_t cleared_at) {
    {
        util::MutexLock state(state_lock_);
        // A session installed since the clear makes the news stale.
        if (session_serial_ != cleared_at) return;
    }
    // No lock held: an observer that runs inline may call back in.
    (void)app.emit(kSessionExpiredEvent, nullptr);
}

util::Result<AccountRef> AuthState::access_token_for_account(const std::string& token) {
    util::MutexLock state(state_lock_);
    if (!session_ || session_->access_token != token || !fresh_locked(*session_, 0))
        return util::make_error("quillmorne_error:sign_in_required:expired");
    AccountRef ref{session_->subject, std::nullopt};
    // A renewal or a new sign-in replaces the session without touching the selection, so the
    // choice counts only while its subject matches.
    if (selected_organization_ && selected_organization_->subject == session_->subject)
        ref.organization_id = selected_organization_->organization_id;
    return ref;
}

util::Result<std::optional<std::string>> AuthState::organization_for_token(
    const std::string& token) {
    auto ref = access_token_for_account(token);
    if (!ref) return util::make_error(ref.error());
    return std::move(ref->organization_id);
}

// No freshness test: an expired session still names its subject until it is cleared.
std::optional<std::string> AuthState::subject() const {
    util::MutexLock state(state_lock_);
    if (!session_) return std::nullopt;
    return session_->subject;
}

util::Status AuthState::select_organization(const std::string& token,
                                            std::optional<std::string> organization_id) {
    util::MutexLock state(state_lock_);
    if (!session_ || session_->access_token != token || !fresh_locked(*session_, 0))
        return util::make_error("quillmorne_error:sign_in_required:expired");
    if (organization_id)
        selected_organization_ =
            SelectedOrganization{session_->subject, std::move(*organization_id)};
    else
        selected_organization_.reset();
    return {};
}

std::uint64_t AuthState::begin_sign_in() {
    util::MutexLock state(state_lock_);
    // The caller passes this value to commit_sign_in. If it is 7 and cancel_browser then raises
    // the counter to 8, the commit with 7 is cancelled.
    return ++sign_in_generation_;  // unsigned: wraps
}

std::uint64_t AuthState::generation() const {
    util::MutexLock state(state_lock_);
    return sign_in_generation_;
}

// Swaps in a browser sign-in in a fixed order: confirm identity, store the grant, install the
// session. Each failure on the way gives the new refresh token back to the service.
util::Result<AuthStatus> AuthState::commit_sign_in(const PublicEnvironment& profile,
                                                   const BrowserTokens& tokens,
                                                   std::uint64_t expected_generation) {
    auto identity = fetch_account_identity(deps_, tokens, profile);
    if (!identity) {
        // Nobody will use these tokens: hand the refresh token back.
        revoke_refresh_token(deps_, tokens.refresh_token, profile);
        return util::make_error(identity.error());
    }
    util::MutexLock refresh(refresh_lock_);
    auto generation_moved = [&] {
        util::MutexLock state(state_lock_);
        return sign_in_generation_ != expected_generation;
    };
    if (generation_moved()) {
        revoke_refresh_token(deps_, tokens.refresh_token, profile);
        return util::make_error(kSignInCancelled);
    }
    if (auto stored = store_saved_grant(deps_, profile.authClientId, tokens.refresh_token);
        !stored) {
        revoke_refresh_token(deps_, tokens.refresh_token, profile);
        return util::make_error(stored.error());
    }
    std::optional<AuthSession> previous;
    AuthStatus status;
    {
        util::UniqueLock state(state_lock_);
        // Tested again because storing ran without state_lock_. The lock is dropped before the
        // grant just written is removed and its token revoked, as both leave this class.
        if (sign_in_generation_ != expected_generation) {
            state.unlock();
            forget_stored_sign_in(deps_, profile.authClientId);
            revoke_refresh_token(deps_, tokens.refresh_token, profile);
            return util::make_error(kSignInCancelled);
        }
        previous = std::move(session_);
        session_ = std::move(*identity);
        ++session_serial_;
        status = status_locked();
    }
    // The replaced session's token is revoked only once the new one is installed, so a failed
    // commit leaves the old session in memory.
    if (previous) revoke_refresh_token(deps_, previous->refresh_token, profile);
    return status;
}

AuthStatus AuthState::get_session() {
    (void)ensure_session();
    // The refresh error is dropped on purpose of the result: with 30 s left and the service
    // unreachable, the session still reports as authenticated.
    return status();
}

AuthStatus AuthState::status() {
    util::MutexLock state(state_lock_);
    return status_locked();
}

util::Status AuthState::sign_out() {
    util::MutexLock refresh(refresh_lock_);
    const PublicEnvironment profile = deps_.profile();
    std::optional<AuthSession> taken;
    {
        util::MutexLock state(state_lock_);
        taken = std::move(session_);
        ++sign_in_generation_;
        // A moved-from optional still holds a value, so the explicit reset is what makes the
        // session absent.
        clear_session_locked();
    }
    std::optional<std::string> stored;
    // Loaded before the deletion, since it is the only copy of the token to revoke when no session
    // is in memory.
    if (auto loaded = load_saved_grant(deps_, profile.authClientId); loaded && *loaded)
        stored = std::move(**loaded);
    auto deleted = delete_saved_grant(deps_, profile.authClientId);
    if (taken)
        revoke_refresh_token(deps_, taken->refresh_token, profile);
    else if (stored)
        revoke_refresh_token(deps_, *stored, profile);
    // Reports the local deletion only; the revocation's outcome does not reach the caller.
    return deleted;
}

void AuthState::close() {
    closed_ = true;
    cancel_browser();
}

// Does nothing without a keychain or with a lasting one, where the grant is meant to outlive the
// process.
void AuthState::end_run_only_sign_in(std::chrono::milliseconds bound) {
    if (!deps_.keychain || deps_.keychain->lasting()) return;
    const PublicEnvironment profile = deps_.profile();
    // Not under refresh_lock_: a refresh stuck on the network must not
    // hold the exit; the session's token is the one the service knows.
    std::optional<std::string> token;
    {
        util::MutexLock state(state_lock_);
        // Makes a refresh still under way end as cancelled instead of installing a session during
        // exit.
        ++sign_in_generation_;
        if (session_) token = session_->refresh_token;
    }
    if (!token) {
        auto stored = load_saved_grant(deps_, profile.authClientId);
        if (!stored || !*stored) return;
        token = std::move(**stored);
    }
    if (auth_api_base(profile)) revoke_refresh_token(deps_, *token, profile, bound);
}

void AuthState::cancel_browser() {
    util::MutexLock state(state_lock_);
    // Whoever holds an earlier generation finds out at the next comparison; nothing is interrupted
    // here.
    ++sign_in_generation_;
}

}  // namespace quillmorne::auth
