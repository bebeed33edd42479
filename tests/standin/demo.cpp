/*
 * Builds a calendar around a given moment and fills a server and its areas with sample content.
 * One account ties the server side together: its subject is used again for the team role and the
 * extra device. The calendar is registered as a function and not as text, so demo_calendar runs
 * anew with the current time for each request and its meetings do not go stale.
 */
#include "standin/demo.h"

#include <chrono>
#include <cstdio>
#include <ctime>

namespace quillmorne::standin {
namespace {

// Formats in UTC, as the closing Z declares: 1000000000 becomes 20010909T014640Z. That is 16
// characters for a four-digit year, well inside the buffer.
std::string ics_time(std::int64_t unix_seconds) {
    const std::time_t t = static_cast<std::time_t>(unix_seconds);
    std::tm utc{};
    gmtime_r(&t, &utc);
    char text[32];
    std::strftime(text, sizeof text, "%Y%m%dT%H%M%SZ", &utc);
    return text;
}

// One row of the table in demo_calendar. The strings are pointers to literals and are not copied;
// start is in Unix seconds, while the length is in minutes.
struct DemoMeeting {
    const char* uid;
    const char* title;
    const char* location;
    std::int64_t start;
    std::int64_t minutes;
    const char* rule;  // "" for one meeting
};

constexpr std::int64_t kDay = 86400;

}  // namespace

// Dividing and adding one moves to the next mark even from exactly on one: 1000 and 900 both give
// 1200. The first meeting is thus 1 to 300 seconds away and has never already begun.
std::string demo_calendar(std::int64_t now_unix) {
    // The first meeting starts at the next five-minute mark: always within
    // the quarter hour in which the page offers to take notes.
    const std::int64_t soon = (now_unix / 300 + 1) * 300;
    // Unix time counts 86400 seconds to each day, so dropping the remainder gives midnight UTC:
    // 200000 becomes 172800. The hours added below are therefore UTC hours, not local ones.
    const std::int64_t midnight = now_unix - now_unix % kDay;
    // Apart from the first, the meetings start on a later day, so they are still ahead at whatever
    // hour the feed is asked for. The weekly rule puts planning on days 3, 10, 17 and 24 after
    // today.
    const DemoMeeting meetings[] = {
        {"standup", "Team stand-up", "https://meet.example.test/standup", soon, 15, ""},
        {"review", "Design review: onboarding", "Room Ostsee", midnight + kDay + 9 * 3600, 60, ""},
        {"customer", "Customer call with Lindqvist AB", "https://zoom.example.test/j/42",
         midnight + 2 * kDay + 14 * 3600, 45, ""},
        {"planning", "Sprint planning", "Room Nordsee", midnight + 3 * kDay + 10 * 3600, 90,
         "FREQ=WEEKLY;COUNT=4"},
        {"one-on-one", "1:1 with Mara", "", midnight + 5 * kDay + 16 * 3600, 30, ""},
    };
    std::string out =
        "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//quillmorne standin//demo//EN\r\n";
    for (const auto& m : meetings) {
        // The UID does not depend on the time, so a client that fetches again can recognise the
        // same event although its start has moved.
        out += "BEGIN:VEVENT\r\nUID:demo-" + std::string(m.uid) + "@standin.test\r\n";
        out += "DTSTAMP:" + ics_time(now_unix) + "\r\n";
        out += "DTSTART:" + ics_time(m.start) + "\r\n";
        // Minutes become seconds here: the stand-up ends 15 * 60 = 900 seconds after its start.
        out += "DTEND:" + ics_time(m.start + m.minutes * 60) + "\r\n";
        // Titles and locations go in unescaped, so a comma, semicolon or backslash in the table
        // would have to be written there in its iCalendar escaped form.
        out += "SUMMARY:" + std::string(m.title) + "\r\n";
        // An empty string leaves the property out altogether, instead of writing one without a
        // value; the rule below works the same way.
        if (*m.location) out += "LOCATION:" + std::string(m.location) + "\r\n";
        if (*m.rule) out += "RRULE:" + std::string(m.rule) + "\r\n";
        out += "END:VEVENT\r\n";
    }
    out += "END:VCALENDAR\r\n";
    return out;
}

void add_demo_content(Server& server, LibraryArea& library, CalendarArea& calendar,
                      bool fill_library) {
    server.set_providers(Providers{true, true});

    Account account = Server::default_account();
    // The team joins the account before the account is handed to the server, so that the server
    // receives it as a member.
    account.organizations.push_back(kDemoTeamId);
    server.add_account(account);
    // The name is spliced into JSON as it stands, so kDemoTeamName must not contain a quote or a
    // backslash.
    server.set_organization_defaults(kDemoTeamId, std::string(R"({"name":")") + kDemoTeamName +
                                                      R"(","language":"en","meetingNotes":true})");
    library.set_role(kDemoTeamId, account.subject, LibraryArea::Role::Admin);
    if (fill_library) {
        library.add_team_term(kDemoTeamId, "Nordwind");
        library.add_team_term(kDemoTeamId, "Lindqvist");
        library.add_team_term(kDemoTeamId, "Figma");
        library.add_team_snippet(kDemoTeamId, "nwsig",
                                 "Best regards,\nNordwind Design\nHafenstraße 12, Kiel");
        library.add_team_snippet(kDemoTeamId, "nwcall",
                                 "Thanks for the call. The notes follow by tomorrow.");
    }

    // The articles below refer to these entries by id and repeat their titles, so a change to
    // either has to be made in both places.
    library.add_brain_entry("entry-onboarding-01",
                            R"({"title":"Decision: one sign-up screen","createdAt":)"
                            R"("2026-03-02T10:00:00Z","content":"The review agreed to merge )"
                            R"(the two sign-up screens into one, with the e-mail field first."})");
    library.add_brain_entry(
        "entry-onboarding-02",
        R"({"title":"Open question: test accounts","createdAt":)"
        R"("2026-03-04T15:30:00Z","content":"Who creates the test )"
        R"(accounts for the customer pilot? To settle at the next planning."})");
    library.add_brain_entry("entry-lindqvist-01",
                            R"({"title":"Lindqvist AB: pilot scope","createdAt":)"
                            R"("2026-02-20T09:00:00Z","content":"Pilot with twelve seats )"
                            R"(from April; German and Swedish teams; meeting notes first."})");
    library.add_brain_article(
        "onboarding",
        R"({"title":"Onboarding redesign","content":"Where the new onboarding stands: )"
        R"(one sign-up screen, a shorter tour, and a checklist on the first day.",)"
        R"("entries":[{"id":"entry-onboarding-01","title":"Decision: one sign-up screen"},)"
        R"({"id":"entry-onboarding-02","title":"Open question: test accounts"}]})");
    library.add_brain_article(
        "lindqvist",
        R"({"title":"Customer: Lindqvist AB","content":"A furniture maker in Malmö; )"
        R"(our contact is the head of operations. Calls are in English.",)"
        R"("entries":[{"id":"entry-lindqvist-01","title":"Lindqvist AB: pilot scope"}]})");
    library.add_brain_article(
        "glossary", R"({"title":"Team glossary","content":"Nordwind: our studio. Pilot: the first )"
                    R"(paid trial of a customer. Stand-up: the daily fifteen minutes at nine."})");

    // The lambda captures nothing and reads the clock itself, so it does not depend on the
    // lifetime of this function's arguments.
    calendar.set_body_maker(kDemoCalendarPath, [] {
        return demo_calendar(std::chrono::duration_cast<std::chrono::seconds>(
                                 std::chrono::system_clock::now().time_since_epoch())
                                 .count());
    });

    server.add_device(account.subject, Device{"", "quillmorne on the office iMac",
                                              "2026-01-12T08:30:00Z", "2026-03-01T17:45:00Z"});
}

}  // namespace quillmorne::standin
