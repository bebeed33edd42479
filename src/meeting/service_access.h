#pragma once
// The meeting session with the maker's service: whether meetings are
// enabled for the signed-in account (meeting_access) and a fresh session
// ticket with its WebSocket address (meeting_create_session). One
// authorised request each; nothing is stored, cached or logged.
//
// meeting_access answers false for every failure except a rejected session
// (401), a failed send and the account helpers' own failures;
// meeting_create_session answers every failure with an error text.
//
// Threads: blocks (network): a task of the async runtime.

#include <chrono>

#include "auth/auth_state.h"
#include "platform/machine_info.h"
#include "shell/shell.h"
#include "util/json.h"
#include "util/result.h"

namespace quillmorne::meeting {

inline constexpr const char* kMeetingProtocol = "quillmorne-meeting";

// The service client's limits (shorter ones in tests).
struct ServiceTimeouts {
    std::chrono::milliseconds connect{3000};
    std::chrono::milliseconds total{10000};
};

// JSON true or false, or an error text. Before macOS 14.2: false at once.
util::Result<util::Json> meeting_access(auth::AuthState& auth, shell::App& app,
                                        const platform::OsVersion& os,
                                        const ServiceTimeouts& timeouts = {});
// {url, ticket, protocol}, or an error text.
util::Result<util::Json> meeting_create_session(auth::AuthState& auth, shell::App& app,
                                                const ServiceTimeouts& timeouts = {});

}  // namespace quillmorne::meeting
