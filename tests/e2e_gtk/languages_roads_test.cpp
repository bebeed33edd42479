// The pages in each of the five interface languages: the main window's
// sections, About and the meeting window with the system in that language,
// each saved as a screenshot and read for string-table keys and for English
// where the language is another; and a language chosen in Settings, which
// every window follows at once and which outlasts a reload.

#include <chrono>
#include <ctime>
#include <string>
#include <vector>

#include "road.h"
#include "standin/calendar_area.h"

namespace quillmorne::testing::roads {
namespace {

constexpr const char* kLanguageKey = "device:uiLanguage";

// Visible texts of the page (text, labels, placeholders, the chosen option)
// that are a string-table key or, in another language than English, an
// English text of the table that the language words differently. Texts the
// person wrote (meeting titles, transcripts) are not the pages' own and are
// left out. Answers the findings, empty when the page is clean.
constexpr const char* kLanguageCheck = R"JS(
const m = await import('/assets/js/i18n.js');
const code = m.lang();
const en = await m.strings('en');
const here = await m.strings(code);
const own = new Set(Object.values(here));
const english = [];
if (code !== 'en') {
  for (const [key, text] of Object.entries(en)) {
    if (here[key] === text || own.has(text)) continue;
    const parts = text.split(/\{\w+\}/);
    if (parts.join('').replace(/[\s\p{P}]/gu, '').length < 3) continue;
    const quote = (p) => p.replace(/[.*+?^${}()|[\]\\]/g, '\\$&');
    english.push([key, new RegExp('^' + parts.map(quote).join('[\\s\\S]*') + '$')]);
  }
}
const keyLike = /^[a-z][A-Za-z]*(\.[A-Za-z_]+)+$/;
const personal = '#meetings-list .title, #meeting-detail, .transcript, .who, .text';
const shown = (el) => {
  for (let n = el; n && n.nodeType === 1; n = n.parentElement) {
    const s = getComputedStyle(n);
    if (s.display === 'none' || s.visibility === 'hidden') return false;
  }
  const r = el.getBoundingClientRect();
  return r.width > 0 && r.height > 0;
};
const texts = [];
for (const el of document.body.querySelectorAll('*')) {
  if (!shown(el) || el.closest(personal)) continue;
  for (const n of el.childNodes) if (n.nodeType === 3 && n.textContent.trim()) texts.push(n.textContent.trim());
  for (const a of ['aria-label', 'placeholder', 'title']) {
    if (el.getAttribute(a)) texts.push(el.getAttribute(a).trim());
  }
  if (el.matches('select') && el.selectedOptions.length) texts.push(el.selectedOptions[0].text.trim());
}
const found = [];
for (const text of new Set(texts)) {
  if (Object.prototype.hasOwnProperty.call(en, text) || keyLike.test(text)) found.push('a key: ' + text);
  const hit = english.find(([, re]) => re.test(text));
  if (hit) found.push('English (' + hit[0] + '): ' + text);
}
return found;
)JS";

class Languages : public Roads {
  protected:
    void reload_main() {
        r().eval("main",
                 "location.hash = '#home'; document.documentElement.dataset.ready = 'reloading'; "
                 "location.reload(); return true;");
        r().idle(500ms);
        ASSERT_TRUE(r().page_until("main", "document.documentElement.dataset.ready === 'true'",
                                   kFirstLoad));
    }
    void expect_clean(const std::string& label, const std::string& where) {
        EXPECT_EQ(r().value(label, kLanguageCheck), Json::array()) << where;
    }
    // The system in the language of `locale`, nothing chosen in Settings:
    // the main window's sections and About in `code`.
    void walk(const std::string& code, const std::string& locale, const std::string& settings) {
        AtRoadEnd cleanup([&] {
            without_meeting_window();
            r().sim("system.set_languages", {{"languages", {"en-US"}}});
            reload_main();
        });
        ASSERT_NO_FATAL_FAILURE(sign_in());
        ASSERT_EQ(r().command("store_set", {{"key", kLanguageKey}, {"value", nullptr}})["ok"],
                  true);
        ASSERT_EQ(
            r().sim("system.set_languages", {{"languages", Json::array({locale, "en-US"})}})["ok"],
            true);
        ASSERT_NO_FATAL_FAILURE(reload_main());
        ASSERT_EQ(r().value("main", "return document.documentElement.lang;"), code);
        EXPECT_EQ(r().text("main", "[data-nav=settings]"), settings);
        for (const char* section : {"home", "meetings", "library", "account", "settings"}) {
            go(section);
            r().idle(500ms);
            r().shot("main", code + "-main-" + section);
            expect_clean("main", code + " " + section);
        }
        // The chooser offers the system's language, chosen.
        EXPECT_EQ(r().value("main", "return document.getElementById('ui-language').value;"), "");
        r().eval("main",
                 "await window.__QUILLMORNE_IPC__.invoke('event:emit', {event: 'open-about'}); "
                 "return true;");
        ASSERT_TRUE(r().page_until("main", "!document.getElementById('about').hidden"));
        r().shot("main", code + "-main-about");
        expect_clean("main", code + " about");
        // The meeting window, made afresh, speaks the language too.
        without_meeting_window();
        ASSERT_EQ(r().command("meeting_open_window", {{"protected", false}})["ok"], true);
        ASSERT_TRUE(r().page_until("meeting", "document.documentElement.dataset.ready === 'true'",
                                   kFirstLoad));
        EXPECT_EQ(r().value("meeting", "return document.documentElement.lang;"), code);
        r().shot("meeting", code + "-meeting-idle", "#panel");
        expect_clean("meeting", code + " meeting window");
    }
};

TEST_F(Languages, ThePagesInGerman) { walk("de", "de-DE", "Einstellungen"); }
TEST_F(Languages, ThePagesInEnglish) { walk("en", "en-GB", "Settings"); }
TEST_F(Languages, ThePagesInFrench) { walk("fr", "fr-FR", "Réglages"); }
TEST_F(Languages, ThePagesInSpanish) { walk("es", "es-ES", "Ajustes"); }
TEST_F(Languages, ThePagesInItalian) { walk("it", "it-IT", "Impostazioni"); }

TEST_F(Languages, ALanguageChosenInSettings) {
    AtRoadEnd cleanup([&] {
        r().command("store_set", {{"key", kLanguageKey}, {"value", nullptr}});
        reload_main();
    });
    ASSERT_EQ(r().sim("system.set_languages", {{"languages", {"en-US"}}})["ok"], true);
    ASSERT_NO_FATAL_FAILURE(signed_in_page());
    go("settings");
    ASSERT_TRUE(r().page_until("main", "document.getElementById('ui-language')"));
    // Each language named in its own words, after the system's.
    EXPECT_EQ(r().value("main",
                        "return [...document.getElementById('ui-language').options]"
                        ".map((o) => o.text);"),
              Json({"System language", "Deutsch", "English", "Español", "Français", "Italiano"}));

    // Italian, chosen: the main window at once, the tray popup by the event.
    ASSERT_TRUE(r().value("main",
                          "const s = document.getElementById('ui-language'); s.value = 'it'; "
                          "s.dispatchEvent(new Event('change')); return true;") == true);
    ASSERT_TRUE(r().page_until("main", "document.documentElement.lang === 'it'"));
    EXPECT_TRUE(r().page_until(
        "main", "document.querySelector('[data-nav=settings]').textContent === 'Impostazioni'"));
    // The section is drawn again in Italian, with the choice and its answer.
    EXPECT_TRUE(r().page_until("main",
                               "document.getElementById('settings-general').textContent"
                               ".includes('Lingua') && document.getElementById('ui-language')"
                               ".value === 'it' && document.getElementById('settings-general')"
                               ".textContent.includes('Salvato.')"));
    r().eval("main", "document.getElementById('ui-language').scrollIntoView(); return true;");
    r().shot("main", "it-chosen-settings");
    expect_clean("main", "settings after choosing Italian");
    EXPECT_EQ(stored(kLanguageKey), "it");
    r().request(
        {{"shell", "tray"},
         {"args",
          {{"kind", "click"}, {"button", "left"}, {"state", "up"}, {"x", 900}, {"y", 10}}}});
    EXPECT_TRUE(r().page_until("tray-menu", "document.documentElement.lang === 'it'"));
    EXPECT_TRUE(r().page_until(
        "tray-menu", "document.getElementById('open-main').textContent.startsWith('Apri ')"));
    r().shot("tray-menu", "it-chosen-tray-menu");
    expect_clean("tray-menu", "tray popup after choosing Italian");

    // A new start of the page keeps the choice over the system's English.
    ASSERT_NO_FATAL_FAILURE(reload_main());
    EXPECT_EQ(r().value("main", "return document.documentElement.lang;"), "it");
    go("settings");
    EXPECT_TRUE(r().page_until("main", "document.getElementById('ui-language').value === 'it'"));

    // Back to the system's language.
    ASSERT_TRUE(r().value("main",
                          "const s = document.getElementById('ui-language'); s.value = ''; "
                          "s.dispatchEvent(new Event('change')); return true;") == true);
    ASSERT_TRUE(r().page_until("main", "document.documentElement.lang === 'en'"));
    EXPECT_TRUE(r().page_until("tray-menu", "document.documentElement.lang === 'en'"));
    EXPECT_EQ(stored(kLanguageKey), nullptr);
}

// The sections a person saw before choosing another language in Settings
// speak the new one when shown again.
TEST_F(Languages, SectionsSeenBeforeFollowALanguageChosenInSettings) {
    AtRoadEnd cleanup([&] {
        r().command("store_set", {{"key", kLanguageKey}, {"value", nullptr}});
        reload_main();
    });
    ASSERT_EQ(r().sim("system.set_languages", {{"languages", {"en-US"}}})["ok"], true);
    ASSERT_NO_FATAL_FAILURE(reload_main());
    const std::vector<std::string> sections = {"home",    "history", "meetings",
                                               "library", "account", "settings"};
    for (const auto& section : sections) {
        go(section);
        r().idle(300ms);
    }
    ASSERT_TRUE(r().page_until("main", "document.getElementById('ui-language')"));
    ASSERT_TRUE(r().value("main",
                          "const s = document.getElementById('ui-language'); s.value = 'de'; "
                          "s.dispatchEvent(new Event('change')); return true;") == true);
    ASSERT_TRUE(r().page_until("main", "document.documentElement.lang === 'de'"));
    for (const auto& section : sections) {
        go(section);
        r().idle(500ms);
        expect_clean("main", "de " + section + " seen before in English");
    }
}

// A person on the keyboard: a setting switched with the space bar keeps the
// focus, so the next press switches it back; a language chosen with an arrow
// key leaves the focus on the chooser drawn again, so the next arrow goes on.
TEST_F(Languages, SettingsChangedFromTheKeyboardKeepTheFocus) {
    const std::string sound = "readySoundEnabled";
    AtRoadEnd cleanup([&] {
        r().command("store_set", {{"key", kLanguageKey}, {"value", nullptr}});
        r().command("store_set", {{"key", sound}, {"value", false}});
        reload_main();
    });
    ASSERT_EQ(r().sim("system.set_languages", {{"languages", {"en-US"}}})["ok"], true);
    ASSERT_EQ(r().command("store_set", {{"key", sound}, {"value", false}})["ok"], true);
    ASSERT_NO_FATAL_FAILURE(reload_main());
    go("settings");
    const std::string box = "[data-key=readySoundEnabled]";
    ASSERT_TRUE(r().page_until("main", "document.querySelector('" + box + "')"));
    r().eval("main", "document.querySelector('" + box +
                         "').scrollIntoView({block: 'center'}); return true;");
    r().idle(300ms);
    // The keys go to the main window, whichever window had them before.
    ASSERT_EQ(r().command("window:set-focus", {{"label", "main"}})["ok"], true);
    r().idle(300ms);
    ASSERT_TRUE(r().press("main", box));
    ASSERT_TRUE(r().pump_until([&] { return stored(sound) == true; }, kPatience));
    ASSERT_TRUE(r().page_until("main", "!document.querySelector('" + box + "').disabled"));
    ASSERT_TRUE(real_key("space"));
    EXPECT_TRUE(r().pump_until([&] { return stored(sound) == false; }, kPatience))
        << "the second press did not reach the setting";

    r().eval("main",
             "document.getElementById('ui-language').scrollIntoView({block: 'center'});"
             " document.getElementById('ui-language').focus(); return true;");
    // Listed after the system's language: Deutsch, then English.
    ASSERT_TRUE(real_key("Down"));
    ASSERT_TRUE(r().page_until("main", "document.documentElement.lang === 'de'"));
    ASSERT_TRUE(r().page_until("main", "!document.getElementById('ui-language').disabled"));
    ASSERT_TRUE(real_key("Down"));
    EXPECT_TRUE(r().page_until("main", "document.documentElement.lang === 'en'"))
        << "the second arrow did not reach the chooser";
    EXPECT_TRUE(r().pump_until([&] { return stored(kLanguageKey) == "en"; }, kPatience));
    EXPECT_EQ(r().value("main", "return document.activeElement.id;"), "ui-language");
}

// An iCalendar UTC time, `offset` from now.
std::string walk_ics_time(std::chrono::minutes offset) {
    const std::time_t at =
        std::chrono::system_clock::to_time_t(std::chrono::system_clock::now() + offset);
    std::tm utc{};
    ::gmtime_r(&at, &utc);
    char text[32];
    std::strftime(text, sizeof text, "%Y%m%dT%H%M%SZ", &utc);
    return text;
}

// A place of the main window in a state a person reaches: the section, the
// clicks (by selector, each waited for) that lead there once the section has
// read what it shows, what shows once it is there, and the part scrolled
// into view for the screenshot.
struct WalkPlace {
    std::string name;
    std::string section;
    std::vector<std::string> clicks;
    std::string ready;
    std::string scroll = "";
};

// The places of the newer features (Home's notices and apps, the dictation
// history, the diagnostics and the meeting keys in Settings, the calendar's
// "Coming up" and the recovered recordings, the team chosen on the Account
// page, a pack's snippets edited, the team library, a knowledge entry, and
// the sign-in providers), each in German, French, Spanish and Italian chosen
// in Settings: a screenshot of each, read for string keys and for English.
TEST_F(Languages, TheNewerPlacesInEachLanguage) {
    const std::string team = "9d2e4b71-3c5a-4f08-b6e2-71c0a9d4e5f3";
    const std::vector<std::string> codes = {"de", "fr", "es", "it"};
    auto member = standin::Server::default_account();
    member.organizations = {team};
    // A calendar host of its own, trusted as the service is.
    standin::Server host(r().service->authority());
    host.serve_one_origin();
    auto calendars = standin::install_calendar_area(host);
    calendars->set_body("/walk.ics",
                        "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//road//EN\r\n"
                        "BEGIN:VEVENT\r\nUID:walk@standin\r\nSUMMARY:Quarterly planning\r\n"
                        "DTSTART:" +
                            walk_ics_time(std::chrono::minutes(5)) +
                            "\r\nDTEND:" + walk_ics_time(std::chrono::minutes(35)) +
                            "\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n");
    host.start(0);
    std::string history_key;
    AtRoadEnd cleanup([&] {
        r().command("store_set", {{"key", "meetingCalendarUrl"}, {"value", nullptr}});
        host.stop();
        r().sim("system.set_executable_path", {{"path", nullptr}});
        r().sim(
            "machine.set_preference",
            {{"key", "AppleFnUsageType"}, {"domain", "com.apple.HIToolbox"}, {"value", nullptr}});
        r().sim("hotkeys.take", {{"keyCode", 37}, {"taken", false}});
        r().command("meeting_configure", {{"enabled", false},
                                          {"detect", false},
                                          {"hotkey", false},
                                          {"openKey", nullptr},
                                          {"protected", false}});
        r().command("store_set", {{"key", "meetingMode"}, {"value", nullptr}});
        const auto left = r().command("meeting_leftovers_list");
        if (left["ok"] == true)
            for (const auto& entry : left["value"])
                r().command("meeting_leftover_discard", {{"leftover", entry["id"]}});
        if (!history_key.empty())
            r().eval("main",
                     "localStorage.removeItem(" + Json(history_key).dump() + "); return true;");
        r().command("library_reset_pack", {{"packId", "it-terms"}});
        r().command("auth_select_organization", {{"organizationId", nullptr}});
        r().service->add_account(standin::Server::default_account());
        r().service->set_providers({});
        r().command("store_set", {{"key", kLanguageKey}, {"value", nullptr}});
        reload_main();
        r().eval("main", "document.querySelector('[data-tab=terms]')?.click(); return true;");
    });

    // The states, reached once in English.
    r().service->add_account(member);
    r().service->set_organization_defaults(team, R"({"name":"Northwind Studio"})");
    r().library.set_role(team, subject(), standin::LibraryArea::Role::Admin);
    r().library.add_brain_article(
        "walk_notes", R"({"id":"walk_notes","title":"Kick-off","content":"What we agreed.",)"
                      R"("entries":[{"id":"entry_walk","title":"Call with Dana"}]})");
    r().library.add_brain_entry(
        "entry_walk", R"({"id":"entry_walk","title":"Call with Dana","content":"By Friday."})");
    ASSERT_EQ(r().sim("system.set_languages", {{"languages", {"en-US"}}})["ok"], true);
    ASSERT_EQ(r().command("store_set", {{"key", kLanguageKey}, {"value", nullptr}})["ok"], true);
    ASSERT_NO_FATAL_FAILURE(signed_in_page());
    ASSERT_EQ(r().command("auth_select_organization", {{"organizationId", team}})["ok"], true);
    // Home: started from outside Applications, an Fn key that opens the
    // emoji picker, a shortcut kept back by Secure Input, and an app found.
    r().sim("system.set_executable_path",
            {{"path", "/Users/someone/Downloads/Quillmorne.app/Contents/MacOS/quillmorne"}});
    r().sim("machine.set_preference",
            {{"key", "AppleFnUsageType"}, {"domain", "com.apple.HIToolbox"}, {"value", 2}});
    r().sim("files.create", {{"path", "/Applications/Slack.app"}, {"directory", true}});
    r().sim("workspace.set_bundle",
            {{"path", "/Applications/Slack.app"}, {"bundleId", "com.tinyspeck.slackmacgap"}});
    // The history: one dictation.
    const auto key = r().command("get_history_storage_key");
    ASSERT_TRUE(key["value"].is_string()) << key;
    history_key = key["value"].get<std::string>();
    r().eval("main",
             "const h = await import('/assets/js/main/history.js');"
             " await h.recordDictation({text: 'Call the bakery about Saturday.', app: 'Mail'});"
             " return true;");
    // Meeting notes with their hot keys on, the window's letter held by
    // another app.
    r().sim("hotkeys.take", {{"keyCode", 37}, {"taken", true}});
    const Json mode = {{"enabled", true},      {"detect", false},    {"hotkey", true},
                       {"questionKeys", true}, {"protected", false}, {"openKey", "L"}};
    ASSERT_EQ(r().command("store_set", {{"key", "meetingMode"}, {"value", mode}})["ok"], true);
    r().command("meeting_configure", {{"enabled", true},
                                      {"detect", false},
                                      {"hotkey", true},
                                      {"openKey", "L"},
                                      {"protected", false}});
    // A calendar, and two recordings a crashed run left behind.
    ASSERT_EQ(
        r().command("store_set", {{"key", "meetingCalendarUrl"},
                                  {"value", "webcal://127.0.0.1:" + std::to_string(host.port()) +
                                                "/walk.ics"}})["ok"],
        true);
    fs::path data;
    std::error_code ec;
    for (fs::directory_iterator it(r().home / "Library" / "Application Support", ec), end;
         !ec && it != end; it.increment(ec))
        if (fs::exists(it->path() / "logs")) data = it->path();
    ASSERT_FALSE(data.empty());
    for (int n : {7, 8}) {
        const fs::path folder = data / ("meeting-recording-left-" + std::to_string(n));
        fs::create_directories(folder);
        std::string pcm(32'000, '\0');
        for (std::size_t i = 0; i + 1 < pcm.size(); i += 2)
            pcm[i + 1] = (i / 64) % 2 ? 0x10 : -0x10;
        std::ofstream(folder / "audio.pcm", std::ios::binary) << pcm;
    }

    const std::vector<WalkPlace> places = {
        {"home",
         "home",
         {},
         "document.querySelector('[data-notice=secure-input]') && "
         "document.querySelector('[data-notice=location]') && "
         "document.querySelector('[data-notice=fn-key]') && "
         "document.querySelector('#home-apps-list [data-app=slack]')"},
        {"history", "history", {}, "document.querySelectorAll('#history-list > li').length === 1"},
        {"home-apps",
         "home",
         {},
         "document.querySelector('#home-apps-list [data-app=slack]')",
         "#home-apps"},
        {"settings-meetings",
         "settings",
         {},
         "document.getElementById('meeting-keys-taken').textContent !== ''",
         "#settings-meetings"},
        {"settings-diagnostics",
         "settings",
         {},
         "document.querySelectorAll('#diagnostics-rows dt').length > 8",
         "#settings-diagnostics"},
        {"meetings",
         "meetings",
         {"#recordings-list li[data-leftover] [data-action=discard]"},
         "document.querySelector('#calendar-upcoming li') && "
         "document.querySelectorAll('#recordings-list li[data-leftover]').length === 2 && "
         "document.querySelector('[data-action=confirm-discard]')"},
        {"account",
         "account",
         {},
         "document.getElementById('team-current')?.textContent.includes('Northwind Studio')"},
        {"library-pack",
         "library",
         {"[data-tab=packs]", "[data-pack=it-terms] [data-action=edit-pack]",
          "[data-pack=it-terms] [data-action=add-snippet]"},
         "document.querySelector('[data-pack=it-terms] [data-pack-snippet]')"},
        {"library-team",
         "library",
         {"[data-tab=team]"},
         "document.querySelector('#team-library [data-add] input')"},
        {"knowledge",
         "knowledge",
         {"[data-article=walk_notes]", "#knowledge-article [data-entry=entry_walk]"},
         "document.getElementById('knowledge-entry')"},
    };
    auto choose = [&](const std::string& code) {
        ASSERT_TRUE(r().value("main",
                              "const m = await import('/assets/js/i18n.js');"
                              " await m.chooseLanguage(" +
                                  Json(code).dump() + "); return true;") == true);
        ASSERT_TRUE(r().page_until("main", "document.documentElement.lang === '" + code + "'"));
    };
    auto visit = [&](const std::string& code, const WalkPlace& place) {
        // Shown afresh, in the language chosen.
        go(place.section == "home" ? "history" : "home");
        go(place.section);
        const std::string section = "document.getElementById('" + place.section + "')";
        ASSERT_TRUE(r().page_until("main", "!" + section + ".querySelector('[aria-busy=true]')"));
        for (const auto& selector : place.clicks) {
            ASSERT_TRUE(
                r().page_until("main", "document.querySelector(" + Json(selector).dump() + ")"))
                << code << " " << place.name << ": " << selector << "\n"
                << r().text("main", "#" + place.section);
            ASSERT_TRUE(r().click("main", selector));
        }
        ASSERT_TRUE(r().page_until("main", place.ready)) << code << " " << place.name << "\n"
                                                         << r().text("main", "#" + place.section);
        if (!place.scroll.empty())
            r().eval("main", "document.querySelector(" + Json(place.scroll).dump() +
                                 ").scrollIntoView(); return true;");
        r().idle(300ms);
        r().shot("main", code + "-newer-" + place.name);
        expect_clean("main", code + " " + place.name);
        // The picture shows the place, not a later drawing of the section.
        EXPECT_EQ(r().value("main", "return Boolean(" + place.ready + ");"), true)
            << code << " " << place.name;
    };
    for (const auto& code : codes) {
        ASSERT_NO_FATAL_FAILURE(choose(code));
        // The notice of a shortcut kept back by Secure Input lasts until it
        // is dismissed or a shortcut gets through.
        r().eval("main",
                 "await window.__QUILLMORNE_IPC__.invoke('event:emit', {event: "
                 "'shortcut-blocked', payload: {app: '1Password'}}); return true;");
        // The bubble says so at once, in the language chosen.
        ASSERT_TRUE(r().page_until("overlay", "document.documentElement.lang === '" + code +
                                                  "' && document.getElementById('bubble')"
                                                  ".dataset.state === 'error'"));
        r().shot("overlay", code + "-newer-overlay-secure-input", "#bubble");
        expect_clean("overlay", code + " bubble");
        for (const auto& place : places) ASSERT_NO_FATAL_FAILURE(visit(code, place));
        r().eval("main", "document.querySelector('[data-tab=terms]')?.click(); return true;");
    }

    // Signed out: the sign-in providers the service offers.
    r().service->set_providers({.apple = true, .microsoft = true});
    ASSERT_NO_FATAL_FAILURE(start_signed_out());
    for (const auto& code : codes) {
        ASSERT_NO_FATAL_FAILURE(choose(code));
        ASSERT_NO_FATAL_FAILURE(visit(
            code,
            {"providers", "account", {}, "document.querySelector('[data-provider=microsoft]')"}));
    }
}

// The meeting panel while notes are taken, in German, French, Spanish and
// Italian: the suggested questions the number keys pick, and one picked.
// Notes paused when another language is chosen: the panel says so in the
// new language and its button still offers to resume.
TEST_F(Languages, PausedNotesFollowALanguageChosenMeanwhile) {
    AtRoadEnd cleanup([&] {
        without_meeting_window();
        r().command("meeting_configure", {{"enabled", false},
                                          {"detect", false},
                                          {"hotkey", false},
                                          {"openKey", nullptr},
                                          {"protected", false}});
        r().command("store_set", {{"key", kLanguageKey}, {"value", nullptr}});
        reload_main();
    });
    ASSERT_EQ(r().sim("system.set_languages", {{"languages", {"en-US"}}})["ok"], true);
    ASSERT_NO_FATAL_FAILURE(signed_in_page());
    ASSERT_EQ(r().command("meeting_configure", {{"enabled", true},
                                                {"detect", false},
                                                {"hotkey", false},
                                                {"openKey", "M"},
                                                {"protected", false}})["ok"],
              true);
    without_meeting_window();
    go("meetings");
    ASSERT_TRUE(r().click("main", "#meetings-new"));
    ASSERT_TRUE(
        r().page_until("meeting", "document.documentElement.dataset.ready === 'true'", kFirstLoad))
        << r().log();
    r().eval("meeting",
             "const o = document.getElementById('opt-record'); if (o.checked) o.click();"
             " return true;");
    ASSERT_TRUE(r().click("meeting", "#meeting-start"));
    ASSERT_TRUE(
        r().page_until("meeting", "document.getElementById('panel').dataset.view === 'live'"))
        << r().text("meeting", "#meeting-status");
    ASSERT_TRUE(r().click("meeting", "#meeting-pause"));
    ASSERT_TRUE(r().page_until(
        "meeting", "document.getElementById('meeting-status').textContent === 'Paused'"));

    ASSERT_TRUE(r().value("main",
                          "const m = await import('/assets/js/i18n.js');"
                          " await m.chooseLanguage('de'); return true;") == true);
    ASSERT_TRUE(r().page_until("meeting", "document.documentElement.lang === 'de'"));
    EXPECT_EQ(r().text("meeting", "#meeting-pause"), "Weiter");
    EXPECT_EQ(r().text("meeting", "#meeting-status"), "Pausiert");
    expect_clean("meeting", "paused notes after choosing German");
    ASSERT_TRUE(r().click("meeting", "#meeting-pause"));
    EXPECT_TRUE(r().page_until("meeting",
                               "document.getElementById('panel').dataset.paused === "
                               "'false' && document.getElementById('meeting-pause')"
                               ".textContent === 'Pause'"));
    ASSERT_TRUE(r().click("meeting", "#meeting-stop"));
    ASSERT_TRUE(
        r().page_until("meeting", "document.getElementById('panel').dataset.view === 'finish'"));
    // Discard asks first; the answer throws the notes away.
    ASSERT_TRUE(r().click("meeting", "#meeting-discard"));
    ASSERT_TRUE(r().page_until("meeting", "document.getElementById('discard-confirm')"));
    ASSERT_TRUE(r().click("meeting", "#discard-confirm"));
}

TEST_F(Languages, TheMeetingPanelsQuestionsInEachLanguage) {
    constexpr int kDigit1 = 18;
    AtRoadEnd cleanup([&] {
        without_meeting_window();
        r().command("meeting_configure", {{"enabled", false},
                                          {"detect", false},
                                          {"hotkey", false},
                                          {"openKey", nullptr},
                                          {"protected", false}});
        r().command("store_set", {{"key", "meetingMode"}, {"value", nullptr}});
        r().command("store_set", {{"key", kLanguageKey}, {"value", nullptr}});
        reload_main();
    });
    ASSERT_EQ(r().sim("system.set_languages", {{"languages", {"en-US"}}})["ok"], true);
    ASSERT_NO_FATAL_FAILURE(signed_in_page());
    const Json mode = {{"enabled", true},    {"detect", false}, {"hotkey", true},
                       {"protected", false}, {"openKey", "M"},  {"questionKeys", true}};
    ASSERT_EQ(r().command("store_set", {{"key", "meetingMode"}, {"value", mode}})["ok"], true);
    ASSERT_EQ(r().command("meeting_configure", {{"enabled", true},
                                                {"detect", false},
                                                {"hotkey", true},
                                                {"openKey", "M"},
                                                {"protected", false}})["ok"],
              true);
    for (const std::string code : {"de", "fr", "es", "it"}) {
        without_meeting_window();
        ASSERT_TRUE(r().value("main",
                              "const m = await import('/assets/js/i18n.js');"
                              " await m.chooseLanguage(" +
                                  Json(code).dump() + "); return true;") == true);
        go("meetings");
        ASSERT_TRUE(r().click("main", "#meetings-new"));
        ASSERT_TRUE(r().page_until("meeting", "document.documentElement.dataset.ready === 'true'",
                                   kFirstLoad))
            << r().log();
        ASSERT_EQ(r().value("meeting", "return document.documentElement.lang;"), code);
        r().eval("meeting",
                 "const o = document.getElementById('opt-record'); if (o.checked) o.click();"
                 " return true;");
        ASSERT_TRUE(r().click("meeting", "#meeting-start"));
        ASSERT_TRUE(
            r().page_until("meeting", "document.getElementById('panel').dataset.view === 'live'"))
            << r().text("meeting", "#meeting-status");
        ASSERT_TRUE(r().page_until("meeting", "!document.getElementById('suggestions').hidden"));
        ASSERT_TRUE(r().sim_until("hotkeys.registered", Json::object(), [](const Json& v) {
            for (const auto& k : v)
                if (k.value("id", 0) == 11) return true;
            return false;
        })) << r().sim("hotkeys.registered");
        r().sim("hotkeys.press", {{"keyCode", kDigit1}});
        ASSERT_TRUE(r().page_until("meeting", "document.querySelectorAll('#questions li').length"))
            << code << " " << r().text("meeting", "#panel");
        r().shot("meeting", code + "-newer-meeting-questions", "#panel");
        expect_clean("meeting", code + " meeting questions");
        ASSERT_TRUE(r().click("meeting", "#meeting-stop"));
        ASSERT_TRUE(r().page_until("meeting",
                                   "document.getElementById('panel').dataset.view === 'finish'"));
        ASSERT_TRUE(r().click("meeting", "#meeting-discard"));
        ASSERT_TRUE(r().page_until("meeting", "document.getElementById('discard-confirm')"));
        ASSERT_TRUE(r().click("meeting", "#discard-confirm"));
    }
}

}  // namespace
}  // namespace quillmorne::testing::roads
