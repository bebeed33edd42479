#pragma once
// AuthState: the signed-in session, one managed state per process, and the
// operations through which every service feature obtains its access token.
//
// Locks: refresh_lock serialises every change of tokens or of the session
// (refresh, commit of a sign-in, sign-out, 401 handling) and is held across
// their network and credential-store work; state_lock guards the record and
// is held only for short reads and writes. Order: refresh_lock, then
// state_lock. Operations that block (everything but the short readers) run
// on the blocking pool.
//
// Expiry: a session is usable while both its monotonic expiry (on a clock
// that keeps counting while the machine sleeps) and its wall-clock expiry lie
// ahead. After a long sleep the token is therefore refreshed before use,
// instead of being sent stale and ending the session on the 401.
//
// Generation: every new sign-in attempt, a cancel and a sign-out move
// sign_in_generation on; a sign-in or refresh that started before fails with
// "quillmorne_error:sign_in_cancelled:" when it tries to finish.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "auth/service.h"
#include "shell/shell.h"
#include "util/json.h"
#include "util/thread_annotations.h"

namespace quillmorne::auth {

struct AuthSession {
    std::string access_token;   // never logged
    std::string refresh_token;  // never logged
    std::string username;
    std::string subject;
    std::uint64_t access_expiry_ns = 0;      // on Clock::continuous_ns
    std::int64_t access_expiry_unix_ms = 0;  // on the wall clock
};

struct SelectedOrganization {
    std::string subject;
    std::string organization_id;
};

struct AuthStatus {
    bool authenticated = false;
    std::optional<std::string> username;
    std::optional<std::string> subject;
    // Signed in, but the stored sign-in lasts for this run only (no lasting
    // credential store answered): "keptForRunOnly" true, absent otherwise.
    bool kept_for_run_only = false;
    util::Json to_json() const;
};

struct AccountRef {
    std::string subject;
    std::optional<std::string> organization_id;
};

inline constexpr const char* kSessionExpiredEvent = "auth-session-expired";
inline constexpr const char* kSignInCancelled = "quillmorne_error:sign_in_cancelled:";

// Checks new tokens against the account endpoint; a complete session or one
// of the account check's texts.
util::Result<AuthSession> fetch_account_identity(const AuthDeps& deps, const BrowserTokens& tokens,
                                                 const PublicEnvironment& profile);
// The content checks of the account answer for the wall-clock second U.
util::Status check_account_content(const util::Json& account, const PublicEnvironment& profile,
                                   std::int64_t unix_seconds);

class AuthState {
  public:
    explicit AuthState(AuthDeps deps);
    AuthState(const AuthState&) = delete;
    AuthState& operator=(const AuthState&) = delete;

    const AuthDeps& deps() const { return deps_; }
    PublicEnvironment profile() const { return deps_.profile(); }

    // ---- token freshness ----
    util::Status ensure_session();
    util::Result<std::string> current_access_token();
    // Like current_access_token; a missing sign-in ends the session visibly
    // ("auth-session-expired" to every window).
    util::Result<std::string> require_access_token(shell::App& app);
    // After a 401 for `token`: drops the session if the token is still its own.
    void handle_unauthorized(shell::App& app, const std::string& token);
    util::Result<AccountRef> access_token_for_account(const std::string& token);
    util::Result<std::optional<std::string>> organization_for_token(const std::string& token);
    // The session's subject, without an expiry check.
    std::optional<std::string> subject() const;
    // Chooses (or clears) the organisation the account acts for; only while
    // `token` is the session's current, unexpired token.
    util::Status select_organization(const std::string& token,
                                     std::optional<std::string> organization_id);

    // ---- finishing a sign-in and the session commands ----
    // A new sign-in attempt: moves the generation on and answers the new value.
    std::uint64_t begin_sign_in();
    util::Result<AuthStatus> commit_sign_in(const PublicEnvironment& profile,
                                            const BrowserTokens& tokens,
                                            std::uint64_t expected_generation);
    AuthStatus get_session();  // auth_get_session
    util::Status sign_out();   // auth_clear_session
    void cancel_browser();     // auth_cancel_browser
    AuthStatus status();
    std::uint64_t generation() const;
    // The app's exit: every browser sign-in still waiting ends at once as
    // cancelled, and none starts any more. Any thread.
    void close();
    bool closed() const { return closed_.load(); }
    // The app's normal exit, after close(): a sign-in kept for this run only
    // can never be used again, so it ends at the service as a sign-out does
    // (its desktop leaves the account's signed-in devices), within `bound`.
    // A sign-in in a lasting store is left for the next run. Blocks.
    void end_run_only_sign_in(std::chrono::milliseconds bound);

  private:
    bool fresh_locked(const AuthSession& s, std::uint64_t margin_ns) const QM_REQUIRES(state_lock_);
    void clear_session_locked() QM_REQUIRES(state_lock_);
    AuthStatus status_locked() const QM_REQUIRES(state_lock_);
    // Emits the expiry after the locks are released, unless a session was
    // installed since the clear at `cleared_at` (session_serial_).
    void announce_expiry(shell::App& app, std::uint64_t cleared_at);

    AuthDeps deps_;
    util::Mutex refresh_lock_;
    mutable util::Mutex state_lock_;
    std::optional<AuthSession> session_ QM_GUARDED_BY(state_lock_);
    std::uint64_t session_serial_ QM_GUARDED_BY(state_lock_) = 0;  // moves on with each new session
    std::optional<SelectedOrganization> selected_organization_;
    std::uint64_t sign_in_generation_ QM_GUARDED_BY(state_lock_) = 0;
    std::atomic<bool> closed_{false};
};

}  // namespace quillmorne::auth
