// Meeting notes over a connection that misbehaves, walked in the real
// program on the GTK shell: a session that goes silent with its socket open,
// Stop while the panel reconnects, a service that stays away until the panel
// gives up, a microphone that recovers, and a pause whose time the clock, the
// line stamps and the Meetings list leave out alike. These roads wait out
// the panel's own times (a segment's answer time, the give-up point), so
// they run as a test of their own.

#include <chrono>
#include <functional>
#include <set>
#include <string>

#include "road.h"
#include "support/spoken.h"

namespace quillmorne::testing::roads {
namespace {

class LiveRoads : public Roads {
  protected:
    static constexpr const char* kView = "document.getElementById('panel').dataset.view";
    static constexpr const char* kStatus = "document.getElementById('meeting-status').textContent";

    // Both sides speak in turn, every six seconds; each segment's text names it.
    void speaking() {
        const auto me = spoken("Let us go through the budget for the spring campaign.");
        const auto them = spoken("Agreed, and I will send the numbers by Friday.");
        ASSERT_GE(me.size(), 16000u) << "espeak-ng and sox make the meeting's speech";
        ASSERT_EQ(r().sim("audio.set_input_signal", {{"device", 50},
                                                     {"rate", 16000},
                                                     {"buffers", {1}},
                                                     {"samples", track(me, 0.2, 2.4, 6.0)}})["ok"],
                  true);
        ASSERT_EQ(
            r().sim(
                "audio.set_system_audio",
                {{"rate", 16000}, {"buffers", {1}}, {"samples", track(them, 3.0, 2.4, 6.0)}})["ok"],
            true);
        r().sessions->set_meeting_text([](int track, std::uint64_t at) {
            return "Line " + std::to_string(track) + " at " + std::to_string(at) + ".";
        });
    }

    void quiet() {
        r().service->clear_faults();
        r().sessions->drop_meeting_session_at_segment(0);
        r().sessions->silence_meeting_session_at_segment(0);
        r().sessions->set_meeting_text(nullptr);
        r().command("meeting_configure", {{"enabled", false},
                                          {"detect", false},
                                          {"hotkey", false},
                                          {"openKey", nullptr},
                                          {"protected", false}});
        r().command("store_set", {{"key", "meetingMode"}, {"value", nullptr}});
        without_meeting_window();
    }

    // The panel opened from the Meetings page and the notes started with a
    // person's click; every status line it shows is kept in window.__said.
    void start_notes(bool record) {
        ASSERT_EQ(r().command("meeting_configure", {{"enabled", true},
                                                    {"detect", false},
                                                    {"hotkey", false},
                                                    {"openKey", nullptr},
                                                    {"protected", false}})["ok"],
                  true);
        without_meeting_window();
        go("meetings");
        ASSERT_TRUE(r().click("main", "#meetings-new"));
        ASSERT_TRUE(r().page_until("meeting", "document.documentElement.dataset.ready === 'true'",
                                   kFirstLoad));
        if (r().value("meeting", "return document.getElementById('opt-record').checked;") !=
            record) {
            ASSERT_TRUE(r().click("meeting", "#opt-record"));
        }
        r().eval("meeting", R"JS(
            window.__said = [];
            const line = document.getElementById('meeting-status');
            new MutationObserver(() => window.__said.push(line.textContent))
              .observe(line, {subtree: true, childList: true, characterData: true});
            return true;)JS");
        ASSERT_TRUE(r().at_rest("meeting", "#meeting-start"));
        ASSERT_TRUE(r().press("meeting", "#meeting-start"));
        ASSERT_TRUE(r().page_until("meeting", std::string(kView) + " === 'live'", kPatience))
            << r().text("meeting", "#meeting-status") << "\n"
            << r().log();
    }

    // A picture of the whole screen once the panel has stopped moving.
    // The pointer rests on the panel, as a person reading it holds it there.
    void screen_at_rest(const std::string& name) {
        EXPECT_TRUE(r().at_rest("meeting", "#panel")) << name;
        if (const auto box = r().element_on_screen("meeting", "#panel"))
            real_pointer_to(box->x + box->width / 2, box->y + 8);
        r().idle(800ms);
        r().screen(name);
        // The panel as its page paints it (the screen's glass, without a
        // compositor, keeps earlier frames behind it).
        r().shot("meeting", name + "-panel", "#panel");
    }

    std::string said() { return r().value("meeting", "return window.__said;").dump(); }

    // The segments every session of this road took ("track:startMs").
    std::set<std::string> segments_sent(std::size_t sessions_before) {
        std::set<std::string> keys;
        const auto all = r().sessions->sessions();
        for (std::size_t i = sessions_before; i < all.size(); ++i)
            for (const auto& sent : all[i].sent) {
                const auto m = util::parse_strict(sent);
                if (m.ok() && m->value("type", "") == "transcript")
                    keys.insert(std::to_string((*m)["track"].get<int>()) + ":" +
                                std::to_string((*m)["startMs"].get<std::uint64_t>()));
            }
        for (std::size_t i = sessions_before; i < all.size(); ++i) {
            for (const auto& key : all[i].unanswered) keys.insert(key);
            if (!all[i].dropped.empty()) keys.insert(all[i].dropped);
        }
        return keys;
    }

    // The panel's lines as "track:start" with their texts.
    std::set<std::string> lines_shown() {
        std::set<std::string> keys;
        const auto lines = r().value("meeting", R"JS(
            return [...document.querySelectorAll('#segments li')].map((li) =>
              [li.dataset.track, li.dataset.start, li.querySelector('.text').textContent]);)JS");
        for (const auto& l : lines) {
            const std::string key = l[0].get<std::string>() + ":" + l[1].get<std::string>();
            EXPECT_EQ(l[2],
                      "Line " + l[0].get<std::string>() + " at " + l[1].get<std::string>() + ".");
            EXPECT_TRUE(keys.insert(key).second) << "twice: " << key;
        }
        return keys;
    }

    bool every_line_shown(std::size_t sessions_before, std::chrono::milliseconds patience) {
        return r().pump_until(
            [&] {
                const auto sent = segments_sent(sessions_before);
                const auto shown = lines_shown();
                for (const auto& key : sent)
                    if (!shown.count(key)) return false;
                return !sent.empty();
            },
            patience);
    }

    // The saved meeting's lines as "track:start_ms".
    std::set<std::string> saved_lines(const std::string& title) {
        std::set<std::string> keys;
        const auto listed = r().command("meeting_store_list");
        for (const auto& entry : listed["value"]) {
            if (entry.value("title", "") != title) continue;
            const auto got = r().command("meeting_store_get", {{"id", entry["id"]}})["value"];
            const auto& data = got.contains("data") ? got["data"] : got;
            const auto lines = data.value("lines", Json::array());
            for (const auto& l : lines)
                keys.insert(std::to_string(l["track"].get<int>()) + ":" +
                            std::to_string(l["start_ms"].get<std::uint64_t>()));
        }
        return keys;
    }

    void delete_saved(const std::string& title) {
        const auto listed = r().command("meeting_store_list");
        for (const auto& entry : listed["value"])
            if (entry.value("title", "") == title)
                r().command("meeting_store_delete", {{"id", entry["id"]}});
    }

    void save_as(const std::string& title) {
        ASSERT_TRUE(r().type("meeting", "#meeting-title", title));
        ASSERT_TRUE(r().press("meeting", "#meeting-save"));
        ASSERT_TRUE(r().page_until("meeting", std::string(kView) + " === 'saved'", 60s))
            << r().text("meeting", "#meeting-status");
    }
};

// The service takes the connection and then answers nothing, the socket
// staying open: once a segment's answer time has passed the panel says the
// connection dropped, takes a new session, and every segment still gets its
// line, in the panel and in the saved notes; after Stop the status no longer
// says the notes continue.
TEST_F(LiveRoads, ASilentMeetingConnectionIsDroppedAndEverySegmentGetsItsLine) {
    ASSERT_NO_FATAL_FAILURE(signed_in_page());
    AtRoadEnd cleanup([&] { quiet(); });
    ASSERT_NO_FATAL_FAILURE(speaking());
    const auto sessions_before = r().sessions->sessions().size();
    r().sessions->silence_meeting_session_at_segment(2);
    ASSERT_NO_FATAL_FAILURE(start_notes(false));

    ASSERT_TRUE(r().pump_until(
        [&] {
            const auto all = r().sessions->sessions();
            return all.size() > sessions_before && all[sessions_before].unanswered.size() >= 3;
        },
        40s));
    ASSERT_TRUE(r().page_until(
        "meeting", std::string(kStatus) + ".startsWith('The connection to the service dropped.')",
        40s))
        << said();
    r().screen("live-silent-connection-dropped");
    ASSERT_TRUE(every_line_shown(sessions_before, 40s)) << said();
    EXPECT_NE(said().find("Connected again."), std::string::npos) << said();
    EXPECT_GE(r().sessions->sessions().size(), sessions_before + 2);
    screen_at_rest("live-silent-connection-every-line");

    ASSERT_TRUE(r().press("meeting", "#meeting-stop"));
    ASSERT_TRUE(r().page_until("meeting", std::string(kView) + " === 'finish'"));
    // What the status says after Stop is true after Stop: nothing continues.
    ASSERT_TRUE(r().page_until("meeting", std::string(kStatus) + " === ''", 20s))
        << r().text("meeting", "#meeting-status");
    screen_at_rest("live-silent-connection-stopped");
    const auto sent = segments_sent(sessions_before);
    ASSERT_NO_FATAL_FAILURE(save_as("Silent connection"));
    const auto saved = saved_lines("Silent connection");
    for (const auto& key : sent) EXPECT_TRUE(saved.count(key)) << key;
    EXPECT_EQ(saved.size(), sent.size());
    delete_saved("Silent connection");
}

// Stop while the panel waits to reconnect: the segments without text go
// out over a new session as soon as the service is back, before the notes
// are saved. In German, and with the service staying away: the finish view
// names the part of the meeting that has no text.
TEST_F(LiveRoads, StopDuringAReconnectStillWritesTheLastSegmentsDown) {
    ASSERT_NO_FATAL_FAILURE(signed_in_page());
    AtRoadEnd cleanup([&] { quiet(); });
    ASSERT_NO_FATAL_FAILURE(speaking());
    const auto sessions_before = r().sessions->sessions().size();
    r().sessions->drop_meeting_session_at_segment(3);
    ASSERT_NO_FATAL_FAILURE(start_notes(false));
    // The service goes away once the notes run: no new session until it is back.
    r().service->script("/api/v1/meetings/sessions", standin::Fault::fail(503).always());
    ASSERT_TRUE(r().page_until(
        "meeting", std::string(kStatus) + ".startsWith('The connection to the service dropped.')",
        40s))
        << said();
    r().idle(4s);  // a segment or two more, waiting for their text
    ASSERT_TRUE(r().press("meeting", "#meeting-stop"));
    ASSERT_TRUE(r().page_until("meeting", std::string(kView) + " === 'finish'"));
    r().service->clear_faults();
    ASSERT_TRUE(every_line_shown(sessions_before, 30s)) << said();
    ASSERT_TRUE(r().page_until("meeting", std::string(kStatus) + " === ''", 20s))
        << r().text("meeting", "#meeting-status");
    const auto sent = segments_sent(sessions_before);
    ASSERT_NO_FATAL_FAILURE(save_as("Stopped while reconnecting"));
    const auto saved = saved_lines("Stopped while reconnecting");
    for (const auto& key : sent) EXPECT_TRUE(saved.count(key)) << key;
    delete_saved("Stopped while reconnecting");
    ASSERT_TRUE(r().click("meeting", "#saved-close"));

    // Once more in German, the service gone for good.
    AtRoadEnd english([&] {
        r().command("store_set", {{"key", "device:uiLanguage"}, {"value", nullptr}});
        r().eval("main",
                 "document.documentElement.dataset.ready = 'reloading'; location.reload(); return "
                 "true;");
        r().idle(500ms);
        r().page_until("main", "document.documentElement.dataset.ready === 'true'", kFirstLoad);
    });
    ASSERT_TRUE(r().value("main",
                          "const m = await import('/assets/js/i18n.js');"
                          " await m.chooseLanguage('de'); return true;") == true);
    r().sessions->drop_meeting_session_at_segment(3);
    ASSERT_NO_FATAL_FAILURE(start_notes(true));
    r().service->script("/api/v1/meetings/sessions", standin::Fault::fail(503).always());
    ASSERT_TRUE(r().page_until("meeting", "document.documentElement.lang === 'de'"));
    ASSERT_TRUE(r().page_until(
        "meeting",
        std::string(kStatus) + ".startsWith('Die Verbindung zum Dienst ist abgebrochen.')", 40s))
        << said();
    r().idle(4s);
    ASSERT_TRUE(r().press("meeting", "#meeting-stop"));
    ASSERT_TRUE(r().page_until("meeting", std::string(kView) + " === 'finish'"));
    ASSERT_TRUE(r().page_until("meeting", std::string(kStatus) + ".startsWith('Warte auf')", 10s))
        << said();
    // The last segments had their time: what has no text is named, as
    // meeting times, and where its audio is.
    ASSERT_TRUE(
        r().page_until("meeting", std::string(kStatus) + ".startsWith('Kein Text für ')", 45s))
        << said();
    const auto text = r().text("meeting", "#meeting-status");
    EXPECT_NE(text.find("Die Aufnahme enthält den Ton dieses Teils."), std::string::npos) << text;
    EXPECT_NE(text.find("–"), std::string::npos) << text;
    EXPECT_EQ(said().find("Wieder verbunden"), std::string::npos) << said();
    screen_at_rest("live-stopped-without-service-de");
    ASSERT_TRUE(r().click("meeting", "#meeting-discard"));
    // The notes helper's Discard may ask first: the window goes either way.
    r().idle(500ms);
    r().click("meeting", "[data-action=confirm-discard]");
}

// The service stays away: the panel tries again for a minute, then says it
// gave up and offers Try again, which brings every kept segment's line.
TEST_F(LiveRoads, AServiceThatStaysAwayIsGivenUpOnAndTriedAgain) {
    ASSERT_NO_FATAL_FAILURE(signed_in_page());
    AtRoadEnd cleanup([&] { quiet(); });
    ASSERT_NO_FATAL_FAILURE(speaking());
    const auto sessions_before = r().sessions->sessions().size();
    r().sessions->drop_meeting_session_at_segment(2);
    ASSERT_NO_FATAL_FAILURE(start_notes(false));
    // The service goes away once the notes run: no new session until it is back.
    r().service->script("/api/v1/meetings/sessions", standin::Fault::fail(503).always());
    ASSERT_TRUE(r().page_until(
        "meeting", std::string(kStatus) + ".startsWith('The connection to the service dropped.')",
        40s))
        << said();
    ASSERT_TRUE(r().page_until(
        "meeting",
        std::string(kStatus) + ".startsWith('The service could not be reached for a minute')",
        100s))
        << said();
    EXPECT_EQ(r().value("meeting", "return document.getElementById('meeting-retry').hidden;"),
              false);
    screen_at_rest("live-gave-up");
    r().service->clear_faults();
    ASSERT_TRUE(r().press("meeting", "#meeting-retry"));
    ASSERT_TRUE(every_line_shown(sessions_before, 30s)) << said();
    ASSERT_TRUE(r().page_until("meeting", std::string(kStatus) + ".startsWith('Connected again.')"))
        << said();
    EXPECT_EQ(r().value("meeting", "return document.getElementById('meeting-retry').hidden;"),
              true);
    ASSERT_TRUE(r().press("meeting", "#meeting-stop"));
    ASSERT_TRUE(r().page_until("meeting", std::string(kView) + " === 'finish'"));
    ASSERT_TRUE(r().page_until("meeting", std::string(kStatus) + " === ''", 20s))
        << r().text("meeting", "#meeting-status");
    ASSERT_TRUE(r().click("meeting", "#meeting-discard"));
    r().idle(500ms);
    r().click("meeting", "[data-action=confirm-discard]");
}

// The microphone stops delivering audio and comes back: the red sentence
// goes once it works again and its lines arrive.
TEST_F(LiveRoads, AMicrophoneThatRecoversTakesItsFaultOffTheStatus) {
    ASSERT_NO_FATAL_FAILURE(signed_in_page());
    AtRoadEnd cleanup([&] {
        r().sim("audio.set_delivering", {{"device", 50}, {"delivering", true}});
        quiet();
    });
    ASSERT_NO_FATAL_FAILURE(speaking());
    ASSERT_NO_FATAL_FAILURE(start_notes(false));
    ASSERT_TRUE(
        r().page_until("meeting", "document.querySelector('#segments li[data-track=\"0\"]')", 30s));
    ASSERT_EQ(r().sim("audio.set_delivering", {{"device", 50}, {"delivering", false}})["ok"], true);
    ASSERT_TRUE(r().page_until(
        "meeting", std::string(kStatus) + ".startsWith('Your microphone stopped working.')", 30s))
        << said();
    screen_at_rest("live-microphone-failed");
    const auto mine = r().value(
        "meeting", "return document.querySelectorAll('#segments li[data-track=\"0\"]').length;");
    ASSERT_EQ(r().sim("audio.set_delivering", {{"device", 50}, {"delivering", true}})["ok"], true);
    ASSERT_TRUE(r().page_until(
        "meeting",
        "document.querySelectorAll('#segments li[data-track=\"0\"]').length > " + mine.dump(), 40s))
        << said();
    ASSERT_TRUE(r().page_until("meeting", std::string(kStatus) + " === ''", 10s))
        << r().text("meeting", "#meeting-status");
    screen_at_rest("live-microphone-recovered");
    ASSERT_TRUE(r().press("meeting", "#meeting-stop"));
    ASSERT_TRUE(r().page_until("meeting", std::string(kView) + " === 'finish'"));
    ASSERT_TRUE(r().click("meeting", "#meeting-discard"));
    r().idle(500ms);
    r().click("meeting", "[data-action=confirm-discard]");
}

// "m:ss" as milliseconds.
long long shown_ms(const std::string& text) {
    const auto colon = text.rfind(':');
    if (colon == std::string::npos || colon == 0) return -1;
    std::size_t start = text.find_last_not_of("0123456789", colon - 1);
    start = start == std::string::npos ? 0 : start + 1;
    return (std::stoll(text.substr(start, colon - start)) * 60 +
            std::stoll(text.substr(colon + 1))) *
           1000;
}

// A pause of 20 s: the clock stands, the lines after it are stamped on the
// clock's time, and the Meetings list and the opened meeting say the same.
TEST_F(LiveRoads, APauseIsLeftOutOfTheClockTheStampsAndTheList) {
    ASSERT_NO_FATAL_FAILURE(signed_in_page());
    AtRoadEnd cleanup([&] { quiet(); });
    ASSERT_NO_FATAL_FAILURE(speaking());
    ASSERT_NO_FATAL_FAILURE(start_notes(false));
    ASSERT_TRUE(
        r().page_until("meeting", "document.querySelectorAll('#segments li').length >= 2", 30s));
    ASSERT_TRUE(r().press("meeting", "#meeting-pause"));
    ASSERT_TRUE(r().page_until("meeting", std::string(kStatus) + " === 'Paused'"));
    r().idle(20s);
    ASSERT_TRUE(r().press("meeting", "#meeting-pause"));
    ASSERT_TRUE(
        r().page_until("meeting", "document.getElementById('panel').dataset.paused === 'false'"));
    // A line spoken after the pause.
    const auto before =
        r().value("meeting", "return document.querySelectorAll('#segments li').length;");
    ASSERT_TRUE(r().page_until(
        "meeting", "document.querySelectorAll('#segments li').length >= " + before.dump() + " + 2",
        30s));
    const auto last = r().value("meeting", R"JS(
        const li = [...document.querySelectorAll('#segments li')].pop();
        return [Number(li.dataset.start), li.querySelector('.who').textContent,
                document.getElementById('meeting-clock').textContent];)JS");
    const long long start = last[0].get<long long>();
    const long long stamped = shown_ms(last[1].get<std::string>());
    const long long clock = shown_ms(last[2].get<std::string>());
    // The stamp leaves the pause out (the capture's time holds it) ...
    EXPECT_GE(start - stamped, 19000) << last;
    EXPECT_LE(start - stamped, 30000) << last;
    // ... and is not later than the clock, nor far behind it.
    EXPECT_LE(stamped, clock + 1000) << last;
    EXPECT_GE(stamped, clock - 12000) << last;
    screen_at_rest("live-after-pause");

    ASSERT_TRUE(r().press("meeting", "#meeting-stop"));
    ASSERT_TRUE(r().page_until("meeting", std::string(kView) + " === 'finish'"));
    const auto stopped = r().text("meeting", "#meeting-clock");
    ASSERT_NO_FATAL_FAILURE(save_as("Paused meeting"));
    ASSERT_TRUE(r().click("meeting", "#saved-close"));
    go("meetings");
    ASSERT_TRUE(
        r().page_until("main",
                       "[...document.querySelectorAll('#meetings-list li[data-id]')].some((li) => "
                       "li.textContent.includes('Paused meeting'))"));
    const auto meta = r().value("main", R"JS(
        const li = [...document.querySelectorAll('#meetings-list li[data-id]')]
          .find((l) => l.textContent.includes('Paused meeting'));
        return li.querySelector('.meta').textContent;)JS");
    EXPECT_NE(meta.get<std::string>().find(" · " + stopped), std::string::npos)
        << meta << " clock " << stopped;
    r().screen("live-after-pause-list");
    // The opened meeting stamps the line as the panel did.
    ASSERT_TRUE(r().click("main", "#meetings-list li[data-id] .title"));
    ASSERT_TRUE(
        r().page_until("main", "document.querySelector('#meeting-detail .transcript .line')"));
    const auto detail = r().value(
        "main",
        "const l = document.querySelector('#meeting-detail .transcript .line[data-start=\"" +
            std::to_string(start) + "\"] .who'); return l ? l.textContent : null;");
    EXPECT_EQ(detail, last[1]) << r().text("main", "#meeting-detail");
    delete_saved("Paused meeting");
}

// Settings says what the meeting window key does: it starts the notes at
// once (and stops them), in English and in German.
TEST_F(LiveRoads, SettingsSaysTheWindowKeyStartsTheNotes) {
    ASSERT_NO_FATAL_FAILURE(signed_in_page());
    AtRoadEnd cleanup([&] {
        r().command("store_set", {{"key", "device:uiLanguage"}, {"value", nullptr}});
        r().eval("main",
                 "location.hash = '#home'; document.documentElement.dataset.ready = 'reloading'; "
                 "location.reload(); return true;");
        r().idle(500ms);
        r().page_until("main", "document.documentElement.dataset.ready === 'true'", kFirstLoad);
    });
    go("settings");
    ASSERT_TRUE(r().page_until("main",
                               "document.getElementById('meeting-keys-hint') && "
                               "document.getElementById('meeting-keys-hint').textContent"));
    r().eval("main",
             "document.getElementById('meeting-keys-hint').scrollIntoView({block: "
             "'center'}); return true;");
    EXPECT_EQ(
        r().text("main", "#meeting-keys-hint")
            .rfind("Control+Option+M starts the notes at once (opening the meeting window) and "
                   "stops them again,",
                   0),
        0u)
        << r().text("main", "#meeting-keys-hint");
    r().screen("live-settings-window-key");
    ASSERT_TRUE(r().value("main",
                          "const m = await import('/assets/js/i18n.js');"
                          " await m.chooseLanguage('de'); return true;") == true);
    ASSERT_TRUE(r().page_until("main", "document.documentElement.lang === 'de'"));
    ASSERT_TRUE(r().page_until("main",
                               "document.getElementById('meeting-keys-hint').textContent"
                               ".startsWith('Control+Option+M startet die Notizen sofort')"))
        << r().text("main", "#meeting-keys-hint");
    r().eval("main",
             "document.getElementById('meeting-keys-hint').scrollIntoView({block: "
             "'center'}); return true;");
    r().screen("live-settings-window-key-de");
}

}  // namespace
}  // namespace quillmorne::testing::roads
