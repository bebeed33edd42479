#include "auth/auth_state.h"

namespace quillmorne::auth {

std::optional<Session> AuthState::session() const {
    std::lock_guard lock(session_mutex_);
    return session_;
}

void AuthState::set_session(std::optional<Session> session) {
    std::lock_guard lock(session_mutex_);
    session_ = std::move(session);
}

std::optional<std::string> AuthState::selected_organization() const {
    std::lock_guard lock(organization_mutex_);
    return organization_;
}

void AuthState::set_selected_organization(std::optional<std::string> organization) {
    std::lock_guard lock(organization_mutex_);
    organization_ = std::move(organization);
}

}  // namespace quillmorne::auth
