#pragma once
// A calendar feed host on the stand-in (no sign-in involved):
//   GET /calendar/feed.ics       the feed (text/calendar; see set_body)
//   GET /calendar/hop/N          N > 0: 302 to /calendar/hop/N-1 (absolute
//                                Location for even N, relative for odd N);
//                                N = 0: the feed
//   GET /calendar/to-http        302 to http://127.0.0.1:PORT/calendar/feed.ics
//   GET /calendar/size/N         200, a calendar body of exactly N bytes
//   GET /calendar/status/N       that status, a short text body
//   GET any path set by set_body that body (text/calendar); a path set by
//                                set_body_maker the maker's text, made anew
//                                for each request
// Stalls, chunked and cut-off answers come from Server::script.
//
// Threads: any thread.

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "standin/standin.h"

namespace quillmorne::standin {

class CalendarArea {
  public:
    static constexpr const char* kFeed =
        "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//standin//EN\r\nEND:VCALENDAR\r\n";
    void set_body(std::string path, std::string body);
    // A feed whose text depends on when it is asked (dates relative to now).
    void set_body_maker(std::string path, std::function<std::string()> maker);
    ExtraRoute route();

  private:
    std::mutex mutex_;
    std::map<std::string, std::string> bodies_{{"/calendar/feed.ics", kFeed}};
    std::map<std::string, std::function<std::string()>> makers_;
};

std::shared_ptr<CalendarArea> install_calendar_area(Server& server);

}  // namespace quillmorne::standin
