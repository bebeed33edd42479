#include "standin/meetings_area.h"

#include <openssl/rand.h>

#include <nlohmann/json.hpp>

namespace quillmorne::standin {
namespace {

std::string random_ticket() {
    unsigned char bytes[16];
    if (RAND_bytes(bytes, sizeof bytes) != 1) return "ticket-fallback";
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out = "mt_";
    for (unsigned char b : bytes) {
        out.push_back(kHex[b >> 4]);
        out.push_back(kHex[b & 15]);
    }
    return out;
}

ExtraReply json_reply(int status, const nlohmann::json& body) {
    return ExtraReply{status, body.dump(), "application/json", {}};
}

}  // namespace

void MeetingsArea::set_enabled(const std::string& subject, bool enabled) {
    std::lock_guard lock(mutex_);
    if (enabled)
        disabled_.erase(subject);
    else
        disabled_.insert(subject);
}

void MeetingsArea::set_websocket_path(std::string path) {
    std::lock_guard lock(mutex_);
    websocket_path_ = std::move(path);
}

std::vector<std::string> MeetingsArea::tickets() const {
    std::lock_guard lock(mutex_);
    return tickets_;
}

ExtraRoute MeetingsArea::route() {
    return [this](const RecordedRequest& request,
                  const RouteContext& context) -> std::optional<ExtraReply> {
        const bool access = request.path == "/api/v1/meetings/access";
        const bool sessions = request.path == "/api/v1/meetings/sessions";
        // Null leaves the path to the next extra route; a known path with the wrong method is
        // still answered here.
        if (!access && !sessions) return std::nullopt;
        if ((access && request.method != "GET") || (sessions && request.method != "POST"))
            return json_reply(405, {{"error", "method_not_allowed"}});
        if (!context.subject) return json_reply(401, {{"error", "invalid_token"}});
        std::lock_guard lock(mutex_);
        const bool enabled = disabled_.count(*context.subject) == 0;
        if (access) return json_reply(200, {{"enabled", enabled}});
        if (!enabled) return json_reply(403, {{"error", "meetings_disabled"}});
        tickets_.push_back(random_ticket());
        return json_reply(200, {{"ticket", tickets_.back()},
                                {"websocket_path", websocket_path_},
                                {"expires_in", 300}});
    };
}

std::shared_ptr<MeetingsArea> install_meetings_area(Server& server) {
    auto area = std::make_shared<MeetingsArea>();
    // route() captures a bare pointer to the area, so this lambda holds the shared pointer and
    // keeps the area alive as long as the server keeps the route.
    server.add_routes(
        [area](const RecordedRequest& r, const RouteContext& c) { return area->route()(r, c); });
    return area;
}

}  // namespace quillmorne::standin
