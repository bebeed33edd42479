#pragma once
// The meetings area of the stand-in:
//   GET  /api/v1/meetings/access    Bearer: 200 {"enabled": bool} (enabled
//        unless switched off for the account).
//   POST /api/v1/meetings/sessions  Bearer, empty body: 200 {"ticket",
//        "websocket_path", "expires_in"}; 403 {"error":"meetings_disabled"}
//        for an account without meetings.
// Without a live bearer token both answer 401 {"error":"invalid_token"}.
// Faults (Server::script) give every other answer.
//
// Threads: any thread.

#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "standin/standin.h"

namespace quillmorne::standin {

class MeetingsArea {
  public:
    void set_enabled(const std::string& subject, bool enabled);
    // The path handed out with a ticket (default "/api/v1/meetings/stream").
    void set_websocket_path(std::string path);
    std::vector<std::string> tickets() const;
    ExtraRoute route();

  private:
    mutable std::mutex mutex_;
    std::set<std::string> disabled_;
    std::string websocket_path_ = "/api/v1/meetings/stream";
    std::vector<std::string> tickets_;
};

// Adds the area to the server (before start()) and answers it.
std::shared_ptr<MeetingsArea> install_meetings_area(Server& server);

}  // namespace quillmorne::standin
