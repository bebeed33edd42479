/*
 * Serves calendar texts and test answers by request path. Texts set by a caller win over the
 * built-in numbered paths, and a path that matches nothing yields nullopt. The two maps share one
 * mutex, since requests and setters may come from different threads. The function from route()
 * holds a bare pointer to its area, so install_calendar_area wraps it in one that keeps the area
 * alive.
 */
#include "standin/calendar_area.h"

#include <charconv>
#include <string_view>

namespace quillmorne::standin {
namespace {

// The whole rest of the path must be a non-negative number: "/calendar/hop/3" gives 3, while "3x",
// "-1", nothing at all or a value too large for long gives nullopt.
std::optional<long> number_after(std::string_view path, std::string_view prefix) {
    if (path.substr(0, prefix.size()) != prefix) return std::nullopt;
    path.remove_prefix(prefix.size());
    long n = 0;
    auto [end, ec] = std::from_chars(path.data(), path.data() + path.size(), n);
    if (ec != std::errc() || end != path.data() + path.size() || n < 0) return std::nullopt;
    return n;
}

ExtraReply calendar(std::string body) {
    return ExtraReply{200, std::move(body), "text/calendar; charset=utf-8", {}};
}

}  // namespace

void CalendarArea::set_body(std::string path, std::string body) {
    std::lock_guard lock(mutex_);
    makers_.erase(path);
    bodies_[std::move(path)] = std::move(body);
}

void CalendarArea::set_body_maker(std::string path, std::function<std::string()> maker) {
    std::lock_guard lock(mutex_);
    // Bodies are looked up first, so an old one left here would hide the new maker.
    bodies_.erase(path);
    makers_[std::move(path)] = std::move(maker);
}

ExtraRoute CalendarArea::route() {
    return [this](const RecordedRequest& request,
                  const RouteContext& context) -> std::optional<ExtraReply> {
        const std::string& path = request.path;
        std::function<std::string()> maker;
        {
            std::lock_guard lock(mutex_);
            if (auto it = bodies_.find(path); it != bodies_.end()) return calendar(it->second);
            if (auto it = makers_.find(path); it != makers_.end()) maker = it->second;
        }
        // The maker is copied under the lock but runs after its release, so it may call the
        // setters without deadlock and does not hold up other requests.
        if (maker) return calendar(maker());
        if (auto n = number_after(path, "/calendar/hop/")) {
            if (*n == 0) return calendar(kFeed);
            const std::string next = "/calendar/hop/" + std::to_string(*n - 1);
            // From hop/2 the chain is an absolute redirect to hop/1, a relative one to hop/0, then
            // the feed.
            const std::string location = *n % 2 == 0 ? context.origin + next : next;
            return ExtraReply{302, "", "text/plain", {{"Location", location}}};
        }
        if (path == "/calendar/to-http") {
            std::string plain = context.origin;
            // Relies on an origin that starts with "https"; host and port stay as they are.
            plain.replace(0, 5, "http");  // "https" -> "http"
            return ExtraReply{302, "", "text/plain", {{"Location", plain + "/calendar/feed.ics"}}};
        }
        if (auto n = number_after(path, "/calendar/size/")) {
            std::string body = "BEGIN:VCALENDAR\r\n";
            // The opening line is 17 bytes long, so N = 20 adds three X.
            if (static_cast<std::size_t>(*n) > body.size()) body.resize(*n, 'X');
            return calendar(std::move(body));
        }
        if (auto n = number_after(path, "/calendar/status/"); n && *n >= 100 && *n <= 599)
            return ExtraReply{static_cast<int>(*n), "nope", "text/plain", {}};
        return std::nullopt;
    };
}

std::shared_ptr<CalendarArea> install_calendar_area(Server& server) {
    auto area = std::make_shared<CalendarArea>();
    server.add_routes(
        [area](const RecordedRequest& r, const RouteContext& c) { return area->route()(r, c); });
    return area;
}

}  // namespace quillmorne::standin
