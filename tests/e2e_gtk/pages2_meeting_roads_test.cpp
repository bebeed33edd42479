// Meeting roads of the pages, walked in the real program on the GTK shell:
// a calendar subscription that lists the coming meetings, a question about
// the screen during a meeting (typed, and picked with a number hot key) that
// ends up in the saved notes shown in the main window, a save tried again
// and a recording that cannot be finished (neither loses the recording), a
// delete the store cannot do, and the meeting window's hot-key letter changed
// in Settings.

#include <sqlite3.h>

#include <chrono>
#include <ctime>
#include <fstream>
#include <functional>

#include "road.h"
#include "standin/calendar_area.h"
#include "storage/sqlite.h"
#include "util/sha256.h"

namespace quillmorne::testing::roads {
namespace {

// macOS key codes of the ANSI layout.
constexpr int kKeyJ = 38;
constexpr int kKeyM = 46;
constexpr int kKeyL = 37;
constexpr int kKeyQ = 12;
constexpr int kDigit3 = 20;

// An iCalendar UTC time, `offset` from now.
std::string ics_time(std::chrono::minutes offset) {
    const std::time_t at =
        std::chrono::system_clock::to_time_t(std::chrono::system_clock::now() + offset);
    std::tm utc{};
    ::gmtime_r(&at, &utc);
    char text[32];
    std::strftime(text, sizeof text, "%Y%m%dT%H%M%SZ", &utc);
    return text;
}

std::string event(const std::string& title, std::chrono::minutes start, std::chrono::minutes end,
                  const std::string& extra = "") {
    return "BEGIN:VEVENT\r\nUID:" + title + "@standin\r\nSUMMARY:" + title +
           "\r\nDTSTART:" + ics_time(start) + "\r\nDTEND:" + ics_time(end) + "\r\n" + extra +
           "END:VEVENT\r\n";
}

void meeting_mode_off(Road& road) {
    road.command("meeting_configure", {{"enabled", false},
                                       {"detect", false},
                                       {"hotkey", false},
                                       {"openKey", nullptr},
                                       {"protected", false}});
    road.command("store_set", {{"key", "meetingMode"}, {"value", nullptr}});
}

TEST_F(Roads, ACalendarSubscriptionListsTheComingMeetings) {
    ASSERT_NO_FATAL_FAILURE(signed_in_page());
    // A calendar host of its own, trusted as the service is (the same test
    // authority).
    standin::Server host(r().service->authority());
    host.serve_one_origin();
    auto calendars = standin::install_calendar_area(host);
    using std::chrono::minutes;
    calendars->set_body(
        "/team.ics",
        "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//road//EN\r\n" +
            event("Budget review", minutes(120), minutes(180)) +
            event("Design sync", minutes(5), minutes(35)) +
            event("Retro last week", minutes(-7 * 24 * 60), minutes(-7 * 24 * 60 + 30)) +
            event("Called off", minutes(60), minutes(90), "STATUS:CANCELLED\r\n") +
            "END:VCALENDAR\r\n");
    host.start(0);
    AtRoadEnd cleanup([&] {
        r().command("store_set", {{"key", "meetingCalendarUrl"}, {"value", nullptr}});
        host.stop();
    });
    r().command("store_set", {{"key", "meetingCalendarUrl"}, {"value", nullptr}});

    go("meetings");
    ASSERT_TRUE(r().page_until("main", "!document.getElementById('calendar-form').hidden"))
        << r().text("main", "#calendar");
    r().shot("main", "meetings-calendar-empty");

    // An address that is not https is refused in a sentence and not kept.
    ASSERT_TRUE(r().type("main", "#calendar-url", "http://127.0.0.1:1/team.ics"));
    ASSERT_TRUE(r().click("main", "#calendar-save"));
    ASSERT_TRUE(r().page_until(
        "main", "document.getElementById('calendar-status').dataset.kind === 'error'"));
    EXPECT_NE(r().text("main", "#calendar-status").find("not a calendar address"),
              std::string::npos)
        << r().text("main", "#calendar-status");
    EXPECT_EQ(stored("meetingCalendarUrl"), Json());

    // The webcal address a calendar app hands out.
    const std::string address = "webcal://127.0.0.1:" + std::to_string(host.port()) + "/team.ics";
    ASSERT_TRUE(r().type("main", "#calendar-url", address));
    ASSERT_TRUE(r().click("main", "#calendar-save"));
    ASSERT_TRUE(r().page_until(
        "main", "document.querySelectorAll('#calendar-upcoming li').length === 2", kPatience))
        << r().text("main", "#calendar") << "\n"
        << r().log();
    EXPECT_EQ(stored("meetingCalendarUrl"), address);
    const auto titles = r().value("main",
                                  "return [...document.querySelectorAll('#calendar-upcoming "
                                  ".title')].map((n) => n.textContent);");
    EXPECT_EQ(titles, Json::array({"Design sync", "Budget review"})) << titles;
    // The one about to start offers to take notes; the later one does not.
    EXPECT_EQ(r().value("main",
                        "return [...document.querySelectorAll('#calendar-upcoming li')].map((li) "
                        "=> Boolean(li.querySelector('[data-action=take-notes]')));"),
              Json::array({true, false}));
    EXPECT_TRUE(r().page_until("main", "!document.getElementById('calendar-actions').hidden"));
    EXPECT_EQ(host.requests_to("/team.ics").size(), 2u);  // checked, then listed
    r().shot("main", "meetings-calendar");

    // Removed: the form is back.
    ASSERT_TRUE(r().click("main", "#calendar-remove"));
    ASSERT_TRUE(r().page_until("main", "!document.getElementById('calendar-form').hidden"));
    EXPECT_EQ(stored("meetingCalendarUrl"), Json());
}

// A calendar removed while its host is still answering: the late answer does
// not list the removed calendar's meetings.
TEST_F(Roads, ACalendarRemovedWhileItLoadsStaysRemoved) {
    ASSERT_NO_FATAL_FAILURE(signed_in_page());
    standin::Server host(r().service->authority());
    host.serve_one_origin();
    auto calendars = standin::install_calendar_area(host);
    using std::chrono::minutes;
    calendars->set_body("/slow.ics", "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//road//EN\r\n" +
                                         event("Late answer", minutes(30), minutes(60)) +
                                         "END:VCALENDAR\r\n");
    host.start(0);
    AtRoadEnd cleanup([&] {
        r().command("store_set", {{"key", "meetingCalendarUrl"}, {"value", nullptr}});
        host.stop();
    });
    go("home");
    host.script("/slow.ics", standin::Fault::held());
    r().command("store_set",
                {{"key", "meetingCalendarUrl"},
                 {"value", "https://127.0.0.1:" + std::to_string(host.port()) + "/slow.ics"}});

    go("meetings");
    ASSERT_TRUE(r().page_until("main", "!document.getElementById('calendar-actions').hidden"));
    ASSERT_TRUE(host.wait_for_requests("/slow.ics", 1));

    ASSERT_TRUE(r().click("main", "#calendar-remove"));
    ASSERT_TRUE(r().page_until("main", "!document.getElementById('calendar-form').hidden"));
    host.release("/slow.ics");
    // The held fetch answers at once now: give the page the time to draw it.
    r().idle(std::chrono::milliseconds(1500));
    EXPECT_EQ(
        r().value("main", "return document.querySelectorAll('#calendar-upcoming li').length;"), 0)
        << r().text("main", "#calendar");
    EXPECT_FALSE(
        r().value("main", "return document.getElementById('calendar-form').hidden;").get<bool>());
    EXPECT_EQ(stored("meetingCalendarUrl"), Json());
}

TEST_F(Roads, AQuestionAboutTheScreenDuringAMeeting) {
    ASSERT_NO_FATAL_FAILURE(signed_in_page());
    AtRoadEnd cleanup([&] {
        meeting_mode_off(r());
        r().sim("privacy.set_screen_capture", {{"granted", true}});
        without_meeting_window();
    });
    without_meeting_window();
    const Json mode = {{"enabled", true},    {"detect", false}, {"hotkey", true},
                       {"protected", false}, {"openKey", "M"},  {"questionKeys", true}};
    ASSERT_EQ(r().command("store_set", {{"key", "meetingMode"}, {"value", mode}})["ok"], true);
    ASSERT_EQ(r().command("meeting_configure", {{"enabled", true},
                                                {"detect", false},
                                                {"hotkey", true},
                                                {"openKey", "M"},
                                                {"protected", false}})["ok"],
              true);
    // Screen recording not allowed yet; the system grants it when asked.
    r().sim("privacy.set_screen_capture", {{"granted", false}, {"grantOnRequest", true}});
    r().sim("screen.set_scene", {{"r", 30}, {"g", 120}, {"b", 200}});

    go("meetings");
    ASSERT_TRUE(r().click("main", "#meetings-new"));
    ASSERT_TRUE(
        r().page_until("meeting", "document.documentElement.dataset.ready === 'true'", kFirstLoad))
        << r().log();
    ASSERT_TRUE(r().click("meeting", "#opt-record"));  // no recording: the notes alone
    ASSERT_TRUE(r().click("meeting", "#opt-screen"));
    ASSERT_TRUE(r().page_until("meeting", "!document.getElementById('screen-permission').hidden"));
    r().text("meeting", "#screen-permission");
    r().shot("meeting", "meeting-screen-permission", "#panel");
    ASSERT_TRUE(r().press("meeting", "#screen-allow"));  // a person's click
    ASSERT_TRUE(r().page_until("meeting", "document.getElementById('screen-permission').hidden"))
        << r().text("meeting", "#panel");
    EXPECT_EQ(r().text("meeting", "#meeting-status"), "Screen recording is allowed.");

    ASSERT_TRUE(r().click("meeting", "#meeting-start"));
    ASSERT_TRUE(
        r().page_until("meeting", "document.getElementById('panel').dataset.view === 'live'"))
        << r().text("meeting", "#meeting-status") << "\n"
        << r().log();

    // A typed question about the screen: the screen as it is now goes with it.
    ASSERT_TRUE(r().type("meeting", "#question", "What does the chart on the left show?"));
    ASSERT_TRUE(r().click("meeting", "#ask-screen"));
    ASSERT_TRUE(
        r().page_until("meeting", "document.querySelector('#questions li[data-screen=true] img')"))
        << r().text("meeting", "#panel") << "\n"
        << r().log();
    EXPECT_NE(r().text("meeting", "#questions").find("chart on the left"), std::string::npos);
    EXPECT_EQ(r().value("meeting", "return document.getElementById('question').value;"), "");

    // The number keys pick a suggested question (3: about the screen), and
    // Control+Option+Q puts the cursor into the question field.
    ASSERT_TRUE(r().sim_until("hotkeys.registered", Json::object(), [](const Json& v) {
        for (const auto& k : v)
            if (k.value("id", 0) == 13) return true;
        return false;
    })) << r().sim("hotkeys.registered");
    r().sim("hotkeys.press", {{"keyCode", kDigit3}});
    ASSERT_TRUE(r().page_until(
        "meeting", "document.querySelectorAll('#questions li[data-screen=true]').length === 2"))
        << r().text("meeting", "#questions");
    EXPECT_NE(r().text("meeting", "#questions").find("What is shown on the screen?"),
              std::string::npos);
    r().eval("meeting", "document.activeElement.blur(); return true;");
    r().sim("hotkeys.press", {{"keyCode", kKeyQ}});
    EXPECT_TRUE(r().page_until("meeting",
                               "document.activeElement && "
                               "document.activeElement.id === 'question'"));
    r().shot("meeting", "meeting-questions", "#panel");

    // Saved, and shown in the main window from the panel.
    ASSERT_TRUE(r().click("meeting", "#meeting-stop"));
    ASSERT_TRUE(
        r().page_until("meeting", "document.getElementById('panel').dataset.view === 'finish'"));
    ASSERT_TRUE(r().type("meeting", "#meeting-title", "Chart walkthrough"));
    ASSERT_TRUE(r().click("meeting", "#meeting-save"));
    ASSERT_TRUE(
        r().page_until("meeting", "document.getElementById('panel').dataset.view === 'saved'"))
        << r().text("meeting", "#meeting-status");
    r().shot("meeting", "meeting-saved", "#panel");
    // The number keys are free again once the notes ended.
    EXPECT_TRUE(r().sim_until("hotkeys.registered", Json::object(), [](const Json& v) {
        for (const auto& k : v)
            if (k.value("id", 0) > 10) return false;
        return true;
    })) << r().sim("hotkeys.registered");
    r().eval("main", "location.hash = '#home'; return true;");
    ASSERT_TRUE(r().click("meeting", "#saved-show"));
    ASSERT_TRUE(r().page_until("main",
                               "location.hash === '#meetings' && "
                               "!document.getElementById('meeting-detail').hidden && "
                               "document.querySelector('#meeting-detail h2').textContent === "
                               "'Chart walkthrough'"))
        << r().text("main", "#meetings");
    // The question is part of the notes: search finds it.
    const auto hits = r().command("meeting_store_search", {{"query", "chart on the left"}});
    EXPECT_NE(hits.dump().find("\"note\""), std::string::npos) << hits;
}

// The panel's close button once the notes are taken down but not saved:
// the panel stays with them and says how to keep or drop them (closing it
// would lose them); Save then keeps them.
TEST_F(Roads, ClosingThePanelKeepsNotesNotYetSaved) {
    ASSERT_NO_FATAL_FAILURE(signed_in_page());
    AtRoadEnd cleanup([&] {
        meeting_mode_off(r());
        without_meeting_window();
    });
    without_meeting_window();
    ASSERT_EQ(r().command("meeting_configure", {{"enabled", true},
                                                {"detect", false},
                                                {"hotkey", false},
                                                {"openKey", "M"},
                                                {"protected", false}})["ok"],
              true);
    go("meetings");
    ASSERT_TRUE(r().click("main", "#meetings-new"));
    ASSERT_TRUE(
        r().page_until("meeting", "document.documentElement.dataset.ready === 'true'", kFirstLoad))
        << r().log();
    ASSERT_TRUE(r().click("meeting", "#opt-record"));  // the notes alone
    ASSERT_TRUE(r().press("meeting", "#meeting-start"));
    ASSERT_TRUE(
        r().page_until("meeting", "document.getElementById('panel').dataset.view === 'live'"))
        << r().text("meeting", "#meeting-status") << "\n"
        << r().log();
    const std::string view = "document.getElementById('panel').dataset.view";
    // The panel grows with what it shows: the close button is pressed where
    // it has come to rest.
    const auto rest = [&] {
        auto at = r().element_on_screen("meeting", "#meeting-close");
        for (int look = 0; look < 20; ++look) {
            r().idle(300ms);
            const auto now = r().element_on_screen("meeting", "#meeting-close");
            if (now && at && now->x == at->x && now->y == at->y) return true;
            at = now;
        }
        return false;
    };
    // Closed while notes are taken: they are taken down first.
    ASSERT_TRUE(rest());
    ASSERT_TRUE(r().press("meeting", "#meeting-close"));
    ASSERT_TRUE(r().page_until("meeting", view + " === 'finish'"))
        << r().text("meeting", "#meeting-status");
    ASSERT_TRUE(r().type("meeting", "#meeting-title", "Closed before saving"));
    ASSERT_TRUE(rest());
    ASSERT_TRUE(r().press("meeting", "#meeting-close"));
    EXPECT_TRUE(r().page_until("meeting",
                               "document.getElementById('meeting-status').textContent"
                               ".startsWith('These notes are not saved yet')"))
        << r().text("meeting", "#meeting-status");
    EXPECT_EQ(r().value("meeting", "return " + view + ";"), "finish");
    EXPECT_EQ(r().value("meeting", "return document.getElementById('meeting-title').value;"),
              "Closed before saving");
    EXPECT_EQ(r().command("window:is-visible", {{"label", "meeting"}})["value"], true);
    r().shot("meeting", "meeting-close-unsaved", "#panel");

    ASSERT_TRUE(rest());
    ASSERT_TRUE(r().press("meeting", "#meeting-save"));
    ASSERT_TRUE(r().page_until("meeting", view + " === 'saved'"))
        << r().text("meeting", "#meeting-status");
    const auto listed = r().command("meeting_store_list");
    std::string id;
    for (const auto& entry : listed["value"])
        if (entry.value("title", "") == "Closed before saving") id = entry.value("id", "");
    EXPECT_FALSE(id.empty()) << listed;
    if (!id.empty()) r().command("meeting_store_delete", {{"id", id}});
}

// A recorded meeting whose notes cannot be saved at the first try (another
// program holds the meetings file): the second Save keeps the recording that
// the first one finished, under the same meeting.
TEST_F(Roads, ASaveTriedAgainKeepsTheFinishedRecording) {
    ASSERT_NO_FATAL_FAILURE(signed_in_page());
    AtRoadEnd cleanup([&] { without_meeting_window(); });
    without_meeting_window();
    const fs::path data = r().data_dir();
    ASSERT_FALSE(data.empty());
    const fs::path recordings =
        data / "meeting-recordings" / util::sha256_hex(subject()).substr(0, 32);

    go("meetings");
    ASSERT_TRUE(r().click("main", "#meetings-new"));
    ASSERT_TRUE(
        r().page_until("meeting", "document.documentElement.dataset.ready === 'true'", kFirstLoad))
        << r().log();
    ASSERT_EQ(r().value("meeting", "return document.getElementById('opt-record').checked;"), true);
    ASSERT_TRUE(r().click("meeting", "#meeting-start"));
    ASSERT_TRUE(
        r().page_until("meeting", "document.getElementById('panel').dataset.view === 'live'"))
        << r().text("meeting", "#meeting-status");
    ASSERT_TRUE(r().click("meeting", "#meeting-stop"));
    ASSERT_TRUE(
        r().page_until("meeting", "document.getElementById('panel').dataset.view === 'finish'"));
    ASSERT_TRUE(r().type("meeting", "#meeting-title", "Saved at the second try"));

    {
        // Another program writes to the meetings file for longer than a save waits.
        auto other = storage::Database::open(data / "meetings.db", SQLITE_OPEN_READWRITE);
        ASSERT_TRUE(other.ok()) << other.error();
        ASSERT_TRUE(other->exec("BEGIN IMMEDIATE").ok());
        ASSERT_TRUE(r().click("meeting", "#meeting-save"));
        ASSERT_TRUE(r().page_until("meeting",
                                   "document.getElementById('meeting-status').dataset.kind === "
                                   "'error' && !document.getElementById('meeting-save').disabled"))
            << r().text("meeting", "#meeting-status");
        EXPECT_EQ(r().value("meeting", "return document.getElementById('panel').dataset.view;"),
                  "finish");
        ASSERT_TRUE(other->exec("ROLLBACK").ok());
    }
    ASSERT_TRUE(r().click("meeting", "#meeting-save"));
    ASSERT_TRUE(
        r().page_until("meeting", "document.getElementById('panel').dataset.view === 'saved'"))
        << r().text("meeting", "#meeting-status");

    const auto list = r().command("meeting_store_list");
    std::string id;
    for (const auto& entry : list["value"])
        if (entry["title"] == "Saved at the second try") id = entry["id"].get<std::string>();
    ASSERT_FALSE(id.empty()) << list;
    const auto saved = r().command("meeting_store_get", {{"id", id}});
    EXPECT_EQ(saved["value"]["recording"], true) << saved;
    EXPECT_TRUE(fs::is_directory(recordings / id)) << id;
    r().command("meeting_store_delete", {{"id", id}});
}

// A recording that cannot be finished (nothing can be written where the
// account's recordings go) does not hold the notes back, but the page says
// so and where the recording waits: once the window is gone it is offered
// among the recovered recordings of the Meetings page.
TEST_F(Roads, ARecordingThatCannotBeFinishedIsSaidAndOfferedLater) {
    ASSERT_NO_FATAL_FAILURE(signed_in_page());
    const fs::path data = r().data_dir();
    ASSERT_FALSE(data.empty());
    const fs::path recordings =
        data / "meeting-recordings" / util::sha256_hex(subject()).substr(0, 32);
    const fs::path kept = recordings.string() + ".road";
    if (fs::exists(recordings)) fs::rename(recordings, kept);
    std::string id;
    AtRoadEnd cleanup([&] {
        without_meeting_window();
        if (fs::is_regular_file(recordings)) fs::remove(recordings);
        if (fs::exists(kept)) fs::rename(kept, recordings);
        const auto leftovers = r().command("meeting_leftovers_list");
        for (const auto& entry : leftovers["value"])
            r().command("meeting_leftover_discard", {{"leftover", entry["id"]}});
        if (!id.empty()) r().command("meeting_store_delete", {{"id", id}});
    });
    without_meeting_window();
    go("meetings");
    ASSERT_TRUE(r().click("main", "#meetings-new"));
    ASSERT_TRUE(
        r().page_until("meeting", "document.documentElement.dataset.ready === 'true'", kFirstLoad))
        << r().log();
    ASSERT_TRUE(r().click("meeting", "#meeting-start"));
    ASSERT_TRUE(
        r().page_until("meeting", "document.getElementById('panel').dataset.view === 'live'"))
        << r().text("meeting", "#meeting-status");
    ASSERT_TRUE(r().click("meeting", "#meeting-stop"));
    ASSERT_TRUE(
        r().page_until("meeting", "document.getElementById('panel').dataset.view === 'finish'"));
    ASSERT_TRUE(r().type("meeting", "#meeting-title", "Recording kept for later"));
    // A second of speech in the recording, and a file where the account's
    // recordings go (their folder may not be there yet in a program that
    // has not kept a recording before).
    std::ofstream(data / "meeting-recording" / "audio.pcm", std::ios::binary | std::ios::app)
        << std::string(32'000, '\x11');
    fs::create_directories(recordings.parent_path());
    std::ofstream(recordings) << "in the way";
    ASSERT_TRUE(fs::is_regular_file(recordings));
    ASSERT_TRUE(r().click("meeting", "#meeting-save"));
    ASSERT_TRUE(
        r().page_until("meeting", "document.getElementById('panel').dataset.view === 'saved'"))
        << r().text("meeting", "#meeting-status");
    EXPECT_EQ(r().text("meeting", "#meeting-status"),
              "Notes saved, but the recording could not be stored with them. It waits under "
              "Recovered recordings on the Meetings page, where you can keep it.");
    const auto list = r().command("meeting_store_list");
    for (const auto& entry : list["value"])
        if (entry["title"] == "Recording kept for later") id = entry["id"].get<std::string>();
    EXPECT_FALSE(id.empty());

    fs::remove(recordings);
    if (fs::exists(kept)) fs::rename(kept, recordings);
    ASSERT_TRUE(r().click("meeting", "#saved-close"));
    ASSERT_TRUE(r().pump_until(
        [&] {
            return r().command("window:is-visible", {{"label", "meeting"}})["value"] == false;
        },
        kPatience));
    go("home");
    go("meetings");
    ASSERT_TRUE(r().page_until("main", "document.querySelector('#recordings-list li')"))
        << r().text("main", "#meetings");
    EXPECT_NE(r().text("main", "#recordings-list").find("0:01"), std::string::npos)
        << r().text("main", "#recordings-list");
}

// A delete that the store cannot do (another program holds the meetings
// file) says that the meeting is still there, not that something was not
// saved; the meeting stays, and a later delete goes through.
TEST_F(Roads, ADeleteTheStoreCannotDoSaysTheMeetingIsStillThere) {
    ASSERT_NO_FATAL_FAILURE(signed_in_page());
    const fs::path data = r().data_dir();
    ASSERT_FALSE(data.empty());
    const Json record = {{"id", "road-keep"},   {"title", "Still here"}, {"startedAt", 1000},
                         {"durationMs", 60000}, {"summary", ""},         {"data", Json::object()}};
    ASSERT_EQ(r().command("meeting_store_save", {{"record", record}})["ok"], true);
    AtRoadEnd cleanup([&] { r().command("meeting_store_delete", {{"id", "road-keep"}}); });
    go("home");
    go("meetings");
    const std::string item = "#meetings-list li[data-id=\"road-keep\"]";
    ASSERT_TRUE(r().page_until("main", "document.querySelector('" + item + "')"));
    {
        auto other = storage::Database::open(data / "meetings.db", SQLITE_OPEN_READWRITE);
        ASSERT_TRUE(other.ok()) << other.error();
        ASSERT_TRUE(other->exec("BEGIN IMMEDIATE").ok());
        ASSERT_TRUE(r().click("main", item + " [data-action=delete]"));
        ASSERT_TRUE(r().click("main", item + " [data-action=confirm-delete]"));
        ASSERT_TRUE(r().page_until(
            "main", "document.getElementById('meetings-status').dataset.kind === 'error'"));
        ASSERT_TRUE(other->exec("ROLLBACK").ok());
    }
    EXPECT_EQ(r().text("main", "#meetings-status"),
              "The meeting was not deleted; it is still there. Try again in a moment; if it keeps "
              "happening, restart quillmorne.");
    EXPECT_TRUE(r().value("main", "return Boolean(document.querySelector('" + item + "'));") ==
                true);
    ASSERT_TRUE(r().click("main", item + " [data-action=delete]"));
    ASSERT_TRUE(r().click("main", item + " [data-action=confirm-delete]"));
    EXPECT_TRUE(r().page_until("main", "!document.querySelector('" + item + "')"));
}

TEST_F(Roads, TheMeetingWindowKeyTakesTheLetterChosenInSettings) {
    ASSERT_NO_FATAL_FAILURE(signed_in_page());
    AtRoadEnd cleanup([&] {
        r().sim("hotkeys.take", {{"keyCode", kKeyL}, {"taken", false}});
        meeting_mode_off(r());
        without_meeting_window();
    });
    without_meeting_window();
    r().sim("hotkeys.take", {{"keyCode", kKeyL}, {"taken", true}});  // another app holds L
    // The meeting window is open (made afresh) before meeting mode comes on.
    ASSERT_EQ(r().command("meeting_open_window", {{"protected", false}})["ok"], true);
    ASSERT_TRUE(r().pump_until(
        [&] {
            return r().command("window:is-visible", {{"label", "meeting"}})["value"] == true;
        },
        kFirstLoad))
        << r().log();
    ASSERT_TRUE(
        r().page_until("meeting", "document.documentElement.dataset.ready === 'true'", kFirstLoad));
    go("settings");
    ASSERT_TRUE(r().page_until("main", "document.getElementById('meeting-letter')"));
    // Meeting mode on, call detection off (no call is wanted here).
    for (const auto& [name, wanted] : {std::pair{"enabled", true}, std::pair{"detect", false}}) {
        const std::string box = std::string("input[data-meeting=") + name + "]";
        if (r().value("main", "return document.querySelector('" + box + "').checked;") != wanted) {
            ASSERT_TRUE(r().click("main", box));
        }
    }
    ASSERT_TRUE(r().page_until("main",
                               "document.querySelector('#settings-meetings .status')"
                               ".dataset.kind === 'ok'"));

    ASSERT_TRUE(r().type("main", "#meeting-letter", "J"));
    ASSERT_TRUE(r().page_until("main",
                               "document.querySelector('#settings-meetings .status')"
                               ".dataset.kind === 'ok' && "
                               "document.getElementById('meeting-keys-hint').textContent"
                               ".includes('Control+Option+J')"));
    ASSERT_TRUE(r().pump_until(
        [&] { return stored("meetingMode").dump().find("\"openKey\":\"J\"") != std::string::npos; },
        kPatience))
        << stored("meetingMode");
    ASSERT_TRUE(r().sim_until("hotkeys.registered", Json::object(), [](const Json& v) {
        for (const auto& k : v)
            if (k.value("id", 0) == 1) return k.value("keyCode", -1) == kKeyJ;
        return false;
    })) << r().sim("hotkeys.registered");
    r().shot("main", "settings-meeting-letter");

    // With the meeting window open, Control+Option+J starts the notes; M,
    // the old letter, does nothing any more.
    EXPECT_EQ(r().sim("hotkeys.press", {{"keyCode", kKeyM}})["value"], false);
    r().sim("hotkeys.press", {{"keyCode", kKeyJ}});
    ASSERT_TRUE(
        r().page_until("meeting", "document.getElementById('panel').dataset.view === 'live'"))
        << r().text("meeting", "#meeting-status") << "\n"
        << r().log();

    // The protection switch reaches the open window at once.
    ASSERT_TRUE(r().click("main", "input[data-meeting=protected]"));
    EXPECT_TRUE(r().sim_until("panels.native", {{"label", "meeting"}}, [](const Json& v) {
        return v.contains("settings") && v["settings"].value("sharingType", Json()) == 0;
    })) << r().sim("panels.native", {{"label", "meeting"}});

    // A letter another app holds: the page says so in a sentence.
    ASSERT_TRUE(r().type("main", "#meeting-letter", "L"));
    ASSERT_TRUE(r().page_until("main",
                               "document.getElementById('meeting-keys-taken').textContent.includes("
                               "'Control+Option+L')"))
        << r().text("main", "#settings-meetings");
    r().text("main", "#meeting-keys-taken");
    r().shot("main", "settings-meeting-letter-taken");
}

// Meeting mode prepares the meeting window hidden, its page loaded; the
// window key brings that very window up: shown, with its page loaded afresh.
TEST_F(Roads, APreparedMeetingWindowComesUpByItsKey) {
    AtRoadEnd cleanup([&] {
        meeting_mode_off(r());
        without_meeting_window();
    });
    without_meeting_window();
    // Meeting mode stored on: the main page applies it when it starts, which
    // registers the keys and prepares the meeting window.
    const Json mode = {{"enabled", true},    {"detect", false}, {"hotkey", true},
                       {"protected", false}, {"openKey", "M"},  {"questionKeys", false}};
    ASSERT_EQ(r().command("store_set", {{"key", "meetingMode"}, {"value", mode}})["ok"], true);
    r().eval("main",
             "location.hash = '#home'; document.documentElement.dataset.ready = 'reloading'; "
             "location.reload(); return true;");
    r().idle(500ms);
    ASSERT_TRUE(
        r().page_until("main", "document.documentElement.dataset.ready === 'true'", kFirstLoad));
    ASSERT_TRUE(r().sim_until("hotkeys.registered", Json::object(),
                              [](const Json& v) {
                                  for (const auto& k : v)
                                      if (k.value("id", 0) == 1)
                                          return k.value("keyCode", -1) == kKeyM;
                                  return false;
                              }))
        << r().sim("hotkeys.registered") << "\n"
        << r().log();
    // Prepared: built, hidden, its page loaded.
    ASSERT_TRUE(
        r().page_until("meeting", "document.documentElement.dataset.ready === 'true'", kFirstLoad))
        << r().log();
    EXPECT_EQ(r().command("window:is-visible", {{"label", "meeting"}})["value"], false);
    // A mark the prepared page carries; a reloaded page has none.
    ASSERT_EQ(r().value("meeting", "window.preparedMark = true; return true;"), true);

    EXPECT_EQ(r().sim("hotkeys.press", {{"keyCode", kKeyM}})["value"], true);
    EXPECT_TRUE(r().pump_until(
        [&] {
            return r().command("window:is-visible", {{"label", "meeting"}})["value"] == true;
        },
        kPatience))
        << "the meeting window stayed hidden\n"
        << r().sim("panels.native", {{"label", "meeting"}}) << "\n"
        << r().log();
    EXPECT_TRUE(r().page_until("meeting",
                               "window.preparedMark === undefined && "
                               "document.documentElement.dataset.ready === 'true'",
                               kFirstLoad))
        << "the page was not loaded afresh";
    r().shot("meeting", "meeting-by-key", "#panel");

    // Closed (hidden, its page reloaded): the key brings it back the same way.
    ASSERT_EQ(r().value("meeting", "window.preparedMark = true; return true;"), true);
    r().command("meeting_close_window");
    ASSERT_TRUE(r().pump_until(
        [&] {
            return r().command("window:is-visible", {{"label", "meeting"}})["value"] == false;
        },
        kPatience));
    ASSERT_TRUE(r().page_until("meeting",
                               "window.preparedMark === undefined && "
                               "document.documentElement.dataset.ready === 'true'",
                               kFirstLoad));
    ASSERT_EQ(r().value("meeting", "window.preparedMark = true; return true;"), true);
    EXPECT_EQ(r().sim("hotkeys.press", {{"keyCode", kKeyM}})["value"], true);
    EXPECT_TRUE(r().pump_until(
        [&] {
            return r().command("window:is-visible", {{"label", "meeting"}})["value"] == true;
        },
        kPatience))
        << "the closed meeting window stayed hidden";
    EXPECT_TRUE(r().page_until("meeting",
                               "window.preparedMark === undefined && "
                               "document.documentElement.dataset.ready === 'true'",
                               kFirstLoad));
}

}  // namespace
}  // namespace quillmorne::testing::roads
