#pragma once
// AuthState: the signed-in session state, one managed state per process. The
// start-up builds it signed out, with no selected organisation and the sign-in
// generation at 0. The session and the selection each sit behind a lock that
// admits one holder at a time; the generation is atomic.

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

namespace quillmorne::auth {

struct Session {
    std::string access_token;   // never logged
    std::string refresh_token;  // never logged
    std::int64_t expires_at_ms = 0;
    std::string subject;
    std::string username;
};

class AuthState {
  public:
    AuthState() = default;
    AuthState(const AuthState&) = delete;
    AuthState& operator=(const AuthState&) = delete;

    std::optional<Session> session() const;
    void set_session(std::optional<Session> session);
    std::optional<std::string> selected_organization() const;
    void set_selected_organization(std::optional<std::string> organization);

    std::uint64_t generation() const { return generation_.load(); }
    // Ends a pending browser sign-in; answers the new generation.
    std::uint64_t advance_generation() { return generation_.fetch_add(1) + 1; }

  private:
    mutable std::mutex session_mutex_;
    std::optional<Session> session_;
    mutable std::mutex organization_mutex_;
    std::optional<std::string> organization_;
    std::atomic<std::uint64_t> generation_{0};
};

}  // namespace quillmorne::auth
