// The pages in each of the five interface languages: the main window's
// sections, About and the meeting window with the system in that language,
// each saved as a screenshot and read for string-table keys and for English
// where the language is another; and a language chosen in Settings, which
// every window follows at once and which outlasts a reload.

#include <string>

#include "road.h"

namespace quillmorne::testing::roads {
namespace {

// Runs its action when the scope ends, also after a failed assertion.
class AtEnd {
  public:
    explicit AtEnd(std::function<void()> action) : action_(std::move(action)) {}
    ~AtEnd() { action_(); }
    AtEnd(const AtEnd&) = delete;
    AtEnd& operator=(const AtEnd&) = delete;

  private:
    std::function<void()> action_;
};

constexpr const char* kLanguageKey = "device:uiLanguage";

// Visible texts of the page (text, labels, placeholders, the chosen option)
// that are a string-table key or, in another language than English, an
// English text of the table that the language words differently. Texts the
// person wrote (meeting titles, transcripts) are not the pages' own and are
// left out. Answers the findings, empty when the page is clean.
constexpr const char* kLanguageCheck = R"JS(
const m = await import('/assets/js/i18n.js');
const code = m.lang();
const en = m.strings('en');
const here = m.strings(code);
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
        r().eval("main", "location.hash = '#home'; location.reload(); return true;");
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
        AtEnd cleanup([&] {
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
    AtEnd cleanup([&] {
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

}  // namespace
}  // namespace quillmorne::testing::roads
