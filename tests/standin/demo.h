#pragma once
// Content for trying every road of a local run against the stand-in
// (quillmorne-standin --demo; scripts/run passes it). The tests' stand-in
// never has it: their defaults stay as standin.h describes them.
//
// What it adds to a Server and its areas:
//   - the Apple and Microsoft sign-in providers;
//   - a team the default account belongs to (kDemoTeamId, its settings name
//     it kDemoTeamName), with the account as its admin and a few team terms
//     and snippets (those only into a library that starts empty);
//   - knowledge pages: an overview, three pages and the entries they name;
//   - a calendar feed at kDemoCalendarPath with meetings of the coming days,
//     the first one starting within minutes of each request;
//   - a second signed-in desktop of the account, to be ended from Account.

#include <cstdint>
#include <string>

#include "standin/calendar_area.h"
#include "standin/library_area.h"
#include "standin/standin.h"

namespace quillmorne::standin {

inline constexpr const char* kDemoTeamId = "3f6c2a1e-8b4d-4e7a-9c21-5d0e7f9a1b34";
inline constexpr const char* kDemoTeamName = "Nordwind Design";
inline constexpr const char* kDemoCalendarPath = "/calendar/demo.ics";

// The demo calendar as asked at `now_unix` (Unix seconds): iCalendar text,
// every event in UTC, all within the next week.
std::string demo_calendar(std::int64_t now_unix);

// Before server.start(). `fill_library`: add the team's terms and snippets
// (false when a kept library was read, which has them already).
void add_demo_content(Server& server, LibraryArea& library, CalendarArea& calendar,
                      bool fill_library);

}  // namespace quillmorne::standin
