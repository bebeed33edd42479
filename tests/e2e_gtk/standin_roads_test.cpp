// Small things a person meets on the pages: a pack reset asked first and
// the pack left on, packs named in words, the limits of an entry named, a
// library that can be read again after the service was down, an editor
// kept open through another entry's add, every place a search finds
// counted, a hands-free bubble that says how it ends, the browser sign-in's
// whole address, a history cleared of what the person was asked about, an
// Install refused from the tray popup told in the main window, and a French
// question field whose hint fits. Whole-screen pictures of each state.

#include <string>

#include "road.h"

namespace quillmorne::testing::roads {
namespace {

// Drives the running program through its pages and simulated keys, and checks the wording and
// state a person would find there. Each test signs in or starts signed out, brings the page to the
// state in question, waits for it with page_until, compares texts and takes pictures. The tests
// work on one program's stored language, library, history and windows, so those that change such
// state register a cleanup before their first step. The library steps run once per language
// through a shared walk; the other tests stand alone.
constexpr const char* kUiLanguageKey = "device:uiLanguage";
// Process id of the simulated text application. The same number has to go to the call that adds
// the application and to the one that makes it frontmost.
constexpr int kHandsFreeApp = 641;

// The texts a road expects, per language.
struct LibraryTexts {
    // Passed to speak() and also put in front of the picture names, so the English and German runs
    // write separate files.
    const char* lang;
    const char* it_terms;
    // Holds the placeholder {name}, which the walk fills with it_terms before comparing.
    const char* reset_ask;
    // Looked for inside the status text, while the other texts here must match exactly.
    const char* limits;
    const char* retry;
};

// Adds two helpers to the common fixture: a language switch that the library, bubble and French
// tests use, and the library walk that the English and German tests run with their own texts.
class StandinRoads : public Roads {
  protected:
    // The pages in `lang`, chosen in Settings; "" gives the system's back.
    void speak(const std::string& lang) {
        // As Settings chooses it: stored, and told to every window.
        const auto chosen = r().eval(
            "main", "const m = await import('/assets/js/i18n.js'); await m.chooseLanguage(" +
                        (lang.empty() ? std::string("null") : Json(lang).dump()) +
                        "); return true;");
        // A fatal assertion in here leaves only this helper, which is why tests call it inside
        // ASSERT_NO_FATAL_FAILURE: without that they would go on in the wrong language.
        ASSERT_EQ(chosen["ok"], true) << chosen;
        // Reads the choice back from the program's store. An empty language was sent as null, so
        // null is what must be stored then.
        EXPECT_EQ(r().command("store_get", {{"key", kUiLanguageKey}})["value"],
                  lang.empty() ? Json() : Json(lang));
        // The ready mark is overwritten before the reload. The old document still says 'true', and
        // the wait below could take it for the new one.
        r().eval("main",
                 "location.hash = '#home'; document.documentElement.dataset.ready = 'reloading'; "
                 "location.reload(); return true;");
        r().idle(500ms);
        ASSERT_TRUE(r().page_until("main", "document.documentElement.dataset.ready === 'true'",
                                   kFirstLoad));
        // With the system's language back there is no fixed value to expect, so only the reload
        // itself is waited for.
        if (!lang.empty()) {
            ASSERT_EQ(r().value("main", "return document.documentElement.lang;"), lang);
        }
    }

    // The steps build on each other. The pack is switched on and given one snippet so the reset
    // has something to lose; Alder is added to be edited, Birch to force a redraw; Birch then
    // serves as proof that the library was read again after the outage. Moving a step means
    // checking what later ones expect to find.
    void library_walk(const LibraryTexts& texts) {
        const std::string lang = texts.lang;
        AtRoadEnd cleanup([&] {
            // Faults go first: if the walk stops while the service is made to fail, the calls that
            // read and empty the library would otherwise meet the same 503.
            r().service->clear_faults();
            const auto library = r().command("library_get")["value"];
            for (const auto& e : library["dictionary"])
                r().command("library_delete_term", {{"entryId", e["id"]}});
            // Switching the pack off and resetting it are two separate steps, because a reset
            // leaves the pack on, as the walk itself checks.
            r().command("library_set_pack", {{"packId", "it-terms"}, {"enabled", false}});
            r().command("library_reset_pack", {{"packId", "it-terms"}});
            r().eval("main", "document.querySelector('[data-tab=terms]')?.click(); return true;");
            // The language goes back last, since this reloads the main page and would undo the
            // click on the tab before it.
            speak("");
        });
        ASSERT_NO_FATAL_FAILURE(signed_in_page());
        ASSERT_NO_FATAL_FAILURE(speak(lang));
        // The pack has to be on before the reset, or finding it on afterwards would be expected
        // for the wrong reason or not at all.
        ASSERT_EQ(
            r().command("library_set_pack", {{"packId", "it-terms"}, {"enabled", true}})["ok"],
            true);
        // One changed snippet makes the reset visible: the pack holds 1 while the question is open
        // and its row ends in 0 once the answer is given.
        ASSERT_EQ(
            r().command("library_set_pack_snippets",
                        {{"packId", "it-terms"},
                         {"snippets", Json::array({Json::array({"k8s", "Kubernetes"})})}})["ok"],
            true);

        // Packs: named in words; a reset asks first and leaves the pack on.
        go("library");
        ASSERT_TRUE(r().page_until("main", "document.querySelector('[data-tab=packs]')"));
        ASSERT_TRUE(r().press("main", "[data-tab=packs]"));
        const std::string pack = "[data-pack=it-terms]";
        ASSERT_TRUE(r().page_until("main", "document.querySelector('" + pack + " .meta')"))
            << r().text("main", "#library");
        EXPECT_EQ(r().text("main", pack + " label"), texts.it_terms);
        ASSERT_TRUE(r().press("main", pack + " [data-action=reset-pack]"));
        ASSERT_TRUE(r().page_until("main", "document.querySelector('" + pack + " .confirm')"));
        // The placeholder {name} is 6 characters long, hence the 6. In English the expected
        // question becomes: Reset “IT terms” to its original snippets? and so on.
        EXPECT_EQ(r().text("main", pack + " .confirm span"),
                  std::string(texts.reset_ask)
                      .replace(std::string(texts.reset_ask).find("{name}"), 6, texts.it_terms));
        r().screen(lang + "-library-pack-reset-asked-screen");
        r().shot("main", lang + "-library-pack-reset-asked");
        // Asked, not done: the pack keeps its snippet until the answer.
        EXPECT_EQ(r().library.terms(subject()).size(), 0u);
        const auto before = r().command("library_get")["value"];
        for (const auto& p : before["packs"])
            if (p["id"] == "it-terms") {
                EXPECT_EQ(p["snippets"].size(), 1u) << p;
            }
        ASSERT_TRUE(r().press("main", pack + " [data-action=confirm-reset]"));
        // The blank before the 0 matters: a row ending in 10 or 20 does not match, only a count of
        // exactly 0.
        ASSERT_TRUE(r().page_until(
            "main", "document.querySelector('" + pack + " .meta')?.textContent.endsWith(' 0')"))
            << r().text("main", "#library");
        // Whether the pack is still on is checked twice, here in the page's checkbox and below in
        // what library_get answers, so a page that merely looks right does not pass.
        EXPECT_EQ(r().value("main", "return document.querySelector('" + pack +
                                        " input[type=checkbox]').checked;"),
                  true);
        const auto after = r().command("library_get")["value"];
        for (const auto& p : after["packs"])
            if (p["id"] == "it-terms") {
                EXPECT_EQ(p["enabled"], true) << p;
            }
        r().screen(lang + "-library-pack-reset-done-screen");

        // A term past the limit: the sentence names the limits.
        ASSERT_TRUE(r().press("main", "[data-tab=terms]"));
        const std::string field = "#library-body [data-add] input";
        ASSERT_TRUE(r().page_until("main", "document.querySelector('" + field + "')"));
        ASSERT_TRUE(r().press("main", field));
        // One character more than the 100 that the expected sentence allows for a word or phrase.
        ASSERT_TRUE(r().type("main", field, std::string(101, 'x')));
        ASSERT_TRUE(real_key("Return"));
        ASSERT_TRUE(r().page_until(
            "main",
            "document.querySelector('#library-body [data-add] .status')?.dataset.kind === "
            "'error'"))
            << r().text("main", "#library");
        EXPECT_NE(r().text("main", "#library-body [data-add] .status").find(texts.limits),
                  std::string::npos);
        r().screen(lang + "-library-term-too-long-screen");
        r().shot("main", lang + "-library-term-too-long");

        // An entry open for editing stays open, with what was typed, while
        // another entry is added (the list is drawn anew).
        ASSERT_TRUE(r().type("main", field, ""));
        // Added by a command and not through the page, so the walk leaves the library and comes
        // back before it looks for the row.
        ASSERT_EQ(r().command("library_add_term", {{"term", "Alder"}})["ok"], true);
        go("home");
        go("library");
        const std::string alder =
            "[...document.querySelectorAll('#library-body li[data-entry]')].find((li) => "
            "li.querySelector('.text')?.textContent === 'Alder')";
        ASSERT_TRUE(r().page_until("main", alder)) << r().text("main", "#library");
        const auto alder_id = r().value("main", "return (" + alder + ").dataset.entry;");
        ASSERT_TRUE(alder_id.is_string());
        // From here the row is found by its entry id. Its text is replaced by an input while it is
        // edited, and the redraw may put a new element in its place; the id selector holds through
        // both.
        const std::string row = "li[data-entry=\"" + alder_id.get<std::string>() + "\"]";
        ASSERT_TRUE(r().press("main", row + " [data-action=edit]"));
        ASSERT_TRUE(
            r().page_until("main", "document.querySelector('" + row + " .edit-row input')"));
        ASSERT_TRUE(r().type("main", row + " .edit-row input", "Alder tree"));
        ASSERT_TRUE(r().press("main", field));
        ASSERT_TRUE(r().type("main", field, "Birch"));
        ASSERT_TRUE(real_key("Return"));
        ASSERT_TRUE(r().page_until("main",
                                   "[...document.querySelectorAll('#library-body [data-entry] "
                                   ".text')].some((n) => n.textContent === 'Birch')"))
            << r().text("main", "#library");
        // A closed editor gives null here instead of an error in the script, so the failure shows
        // as null against "Alder tree".
        EXPECT_EQ(r().value("main", "return document.querySelector('" + row +
                                        " .edit-row input')?.value ?? null;"),
                  "Alder tree");
        r().screen(lang + "-library-editor-kept-screen");
        r().shot("main", lang + "-library-editor-kept");

        // The service down: the page offers to read again, and that works
        // once the service is back.
        r().service->script("/api/v1/library", standin::Fault::fail(503).always());
        go("home");
        go("library");
        ASSERT_TRUE(r().page_until("main", "document.getElementById('library-retry')"))
            << r().text("main", "#library");
        EXPECT_EQ(r().text("main", "#library-retry"), texts.retry);
        r().screen(lang + "-library-service-down-screen");
        r().shot("main", lang + "-library-service-down");
        r().service->clear_faults();
        ASSERT_TRUE(r().press("main", "#library-retry"));
        ASSERT_TRUE(r().page_until("main",
                                   "[...document.querySelectorAll('#library-body [data-entry] "
                                   ".text')].some((n) => n.textContent === 'Birch')"))
            << r().text("main", "#library");
        // The button must also be gone: entries shown next to a remaining offer to retry would
        // mean the page still counts the read as failed.
        EXPECT_EQ(r().value("main", "return document.getElementById('library-retry') === null;"),
                  true);
    }
};

// The texts are given by position, in the order of the LibraryTexts fields. All five have the same
// type, so two swapped ones would still compile and only show as a failed comparison.
TEST_F(StandinRoads, TheLibrarysSmallThingsInEnglish) {
    library_walk({"en", "IT terms",
                  "Reset “{name}” to its original snippets? Your changes to it are lost.",
                  "The entry is empty or too long: a word or phrase holds up to 100 characters, a "
                  "trigger up to 80, a replacement up to 4,000. Shorten it and try again.",
                  "Try again"});
}

TEST_F(StandinRoads, TheLibrarysSmallThingsInGerman) {
    library_walk({"de", "IT-Begriffe",
                  "„{name}“ auf die Original-Textbausteine zurücksetzen? Deine Änderungen daran "
                  "gehen verloren.",
                  "Der Eintrag ist leer oder zu lang: ein Wort oder Begriff hat bis zu 100 "
                  "Zeichen, ein Kürzel bis zu 80, eine Ersetzung bis zu 4.000. Kürze ihn und "
                  "versuch es noch einmal.",
                  "Erneut versuchen"});
}

// A word said nine times in one meeting: the search shows six places and
// says there are nine.
TEST_F(StandinRoads, ASearchCountsEveryPlaceFound) {
    Json lines = Json::array();
    // Nine lines with the word, starting at 1000, 2000 and so on up to 9000 ms.
    for (int i = 0; i < 9; ++i)
        lines.push_back({{"name", "Ana"},
                         {"text", "The harbour plan, part " + std::to_string(i + 1) + "."},
                         {"start_ms", 1000 * (i + 1)}});
    // A tenth line without the word, so that a page counting all lines would say 10 and fail.
    lines.push_back({{"name", "Ana"}, {"text", "Something else."}, {"start_ms", 20000}});
    // Neither title nor summary contains the searched word, so the nine places come from the lines
    // alone.
    const Json record = {{"id", "road-harbour"}, {"title", "Weekly planning"},
                         {"startedAt", 1000},    {"durationMs", 60000},
                         {"summary", ""},        {"data", {{"lines", lines}}}};
    AtRoadEnd cleanup([&] { r().command("meeting_store_delete", {{"id", "road-harbour"}}); });
    ASSERT_NO_FATAL_FAILURE(signed_in_page());
    ASSERT_EQ(r().command("meeting_store_save", {{"record", record}})["ok"], true);
    go("meetings");
    ASSERT_TRUE(r().page_until("main", "document.getElementById('meetings-search')"));
    ASSERT_TRUE(r().press("main", "#meetings-search"));
    ASSERT_TRUE(r().type("main", "#meetings-search", "harbour"));
    const std::string found = "#meetings-list li[data-found=\"road-harbour\"]";
    ASSERT_TRUE(r().page_until("main", "document.querySelector('" + found + " > .meta')"))
        << r().text("main", "#meetings");
    // The list is cut at six, while the count below still speaks of all nine: the number must come
    // from the search and not from the rows drawn.
    EXPECT_EQ(
        r().value("main", "return document.querySelectorAll('" + found + " .hits li').length;"), 6);
    EXPECT_TRUE(r().page_until("main", "document.querySelector('" + found +
                                           " > .meta').textContent.includes('Places found: 9')"))
        << r().text("main", found);
    r().screen("search-places-counted-screen");
    r().shot("main", "search-places-counted");
}

// A tap of the dictation key keeps the bubble listening without the key
// held: it says how that ends, in the page's language.
TEST_F(StandinRoads, AHandsFreeBubbleSaysHowToFinish) {
    // Key 63 is let go first in case the test stopped between press and release. The language
    // comes last because it reloads the main page, whose dictation state the wait above it reads.
    AtRoadEnd cleanup([&] {
        r().sim("keys.release", {{"code", 63}});
        r().sim("keys.press", {{"code", 53}});
        r().sim("keys.release", {{"code", 53}});
        r().page_until("main", "window.__quillmorneDictation.state() === 'idle'", 5s);
        r().command("hide_overlay");
        speak("");
    });
    ASSERT_NO_FATAL_FAILURE(signed_in_page());
    r().sim("apps.add_text_app",
            {{"pid", kHandsFreeApp}, {"name", "Notes"}, {"focused", true}, {"pickUpDelayMs", 0}});
    r().sim("workspace.set_frontmost", {{"pid", kHandsFreeApp}});
    // Both languages go through one test, so each round must end with the dictation idle before
    // speak() reloads the page for the next.
    for (const auto& [lang, hint] :
         {std::pair<std::string, std::string>{"en", "Press the shortcut again to finish"},
          {"de", "Zum Beenden das Tastenkürzel erneut drücken"}}) {
        SCOPED_TRACE(lang);
        ASSERT_NO_FATAL_FAILURE(speak(lang));
        // A tap: let go at once. A release that a busy machine delivers
        // late counts as a hold (the dictation just ends): tapped again.
        bool hands_free = false;
        // At most three taps. After one without a hint the loop waits for idle, since a new press
        // during a running dictation would not start a fresh one.
        for (int attempt = 0; attempt < 3 && !hands_free; ++attempt) {
            ASSERT_EQ(r().sim("keys.press", {{"code", 63}})["ok"], true);
            ASSERT_EQ(r().sim("keys.release", {{"code", 63}})["ok"], true);
            hands_free =
                r().page_until("overlay", "!document.getElementById('overlay-hint').hidden", 10s);
            if (!hands_free) {
                ASSERT_TRUE(r().page_until(
                    "main", "window.__quillmorneDictation.state() === 'idle'", kPatience));
            }
        }
        ASSERT_TRUE(hands_free) << r().text("overlay", "#bubble");
        EXPECT_EQ(r().text("overlay", "#overlay-hint"), hint);
        r().screen(lang + "-bubble-hands-free-screen");
        r().shot("overlay", lang + "-bubble-hands-free", "#bubble");
        // The next press ends it.
        ASSERT_EQ(r().sim("keys.press", {{"code", 63}})["ok"], true);
        // The hint has to vanish and the dictation has to reach idle; either alone could be true
        // while the other part is still at work.
        ASSERT_EQ(r().sim("keys.release", {{"code", 63}})["ok"], true);
        ASSERT_TRUE(r().page_until("overlay", "document.getElementById('overlay-hint').hidden"));
        ASSERT_TRUE(
            r().page_until("main", "window.__quillmorneDictation.state() === 'idle'", kPatience));
    }
}

// The browser sign-in's address is shown whole, however many lines it takes.
TEST_F(StandinRoads, TheBrowserSignInAddressIsShownWhole) {
    AtRoadEnd cleanup([&] { r().command("auth_cancel_browser"); });
    ASSERT_NO_FATAL_FAILURE(start_signed_out());
    go("account");
    ASSERT_TRUE(r().page_until("main", "document.getElementById('signin-browser')"));
    ASSERT_TRUE(r().press("main", "#signin-browser"));
    ASSERT_TRUE(r().page_until("main", "document.getElementById('browser-url-text')"))
        << r().text("main", "#account");
    // Gives content height, visible height, text length and line count. The line count is the box
    // height over the line height, so 72 px at 18 px makes 4; it is only there to be read in a
    // failure message.
    const auto box = r().value(
        "main",
        "const c = document.getElementById('browser-url-text'); const lines = "
        "Math.round(c.getBoundingClientRect().height / parseFloat(getComputedStyle(c).lineHeight "
        "|| '18')); return [c.scrollHeight, c.clientHeight, c.textContent.length, lines];");
    ASSERT_TRUE(box.is_array()) << box;
    // Content taller than the box is cut off. One pixel is allowed for rounding: 73 in a box of 72
    // passes, 74 does not.
    EXPECT_LE(box[0].get<double>(), box[1].get<double>() + 1) << "cut: " << box;
    // Makes sure the address is long enough to be a test at all; a short or empty one would fit in
    // any box.
    EXPECT_GT(box[2].get<int>(), 200) << box;
    r().screen("account-browser-address-whole-screen");
    r().shot("main", "account-browser-address-whole");
    ASSERT_TRUE(r().press("main", "#browser-cancel"));
    ASSERT_TRUE(r().page_until("main", "document.getElementById('browser-flow').hidden"));
}

// Clear asks about the dictations shown; one that comes while the question
// is open stays.
TEST_F(StandinRoads, ClearingTheHistoryKeepsADictationMadeMeanwhile) {
    // Calls the page's own history module, so an entry is made without keys or speech.
    const std::string record =
        "const m = await import('/assets/js/main/history.js'); return await "
        "m.recordDictation({text: %TEXT%, app: 'Notes'});";
    const auto dictate = [&](const std::string& text) {
        std::string call = record;
        // Replaces the 6 characters of %TEXT% in a copy of the script. Dumping the text as JSON
        // adds the quotes and escapes that make it a valid JavaScript string.
        call.replace(call.find("%TEXT%"), 6, Json(text).dump());
        return r().value("main", call);
    };
    ASSERT_NO_FATAL_FAILURE(signed_in_page());
    // This account's history, empty to begin with.
    const auto key = r().command("get_history_storage_key");
    ASSERT_EQ(key["ok"], true) << key;
    // Emptied before the history page is opened, because the counts below are exact: 2 when the
    // question is asked, 3 after the late dictation, 1 after the answer.
    r().eval("main", "localStorage.removeItem(" + key["value"].dump() + "); return true;");
    go("home");
    go("history");
    ASSERT_EQ(dictate("First of the day."), true);
    ASSERT_EQ(dictate("Second one."), true);
    ASSERT_TRUE(
        r().page_until("main", "document.querySelectorAll('#history-list > li').length === 2"))
        << r().text("main", "#history");
    ASSERT_TRUE(r().press("main", "#history-clear"));
    ASSERT_TRUE(r().page_until("main", "!document.getElementById('history-confirm').hidden"));
    // A dictation lands while the question is open.
    ASSERT_EQ(dictate("Made while asked."), true);
    // Waiting for the third row proves that the new dictation has reached the list before the
    // answer is given.
    ASSERT_TRUE(
        r().page_until("main", "document.querySelectorAll('#history-list > li').length === 3"));
    r().screen("history-clear-asked-new-one-came-screen");
    ASSERT_TRUE(r().press("main", "#history-clear-yes"));
    ASSERT_TRUE(
        r().page_until("main", "document.querySelectorAll('#history-list > li').length === 1"))
        << r().text("main", "#history");
    EXPECT_NE(r().text("main", "#history-list").find("Made while asked."), std::string::npos);
    r().screen("history-cleared-what-was-asked-screen");
    r().shot("main", "history-cleared-what-was-asked");
    // The rest goes with a second clear.
    ASSERT_TRUE(r().press("main", "#history-clear"));
    ASSERT_TRUE(r().page_until("main", "!document.getElementById('history-confirm').hidden"));
    ASSERT_TRUE(r().press("main", "#history-clear-yes"));
    EXPECT_TRUE(
        r().page_until("main", "document.querySelectorAll('#history-list > li').length === 0"));
}

// Install in the tray popup while a dictation holds it back: the popup goes,
// and the main window comes forward saying why nothing was installed.
TEST_F(StandinRoads, AnInstallRefusedInTheTrayPopupIsSaid) {
    // Asks for an update check up to three times until the phase is idle. The offer must be
    // withdrawn beforehand, or the check would find it again.
    const auto idle_again = [&] {
        for (int attempt = 0; attempt < 3; ++attempt) {
            const auto after = r().command("updates_check_now");
            if (after["ok"] == true && after["value"]["phase"] == "idle") return true;
        }
        return false;
    };
    AtRoadEnd cleanup([&] {
        r().sim("keys.release", {{"code", 63}});
        r().sim("keys.press", {{"code", 53}});
        r().sim("keys.release", {{"code", 53}});
        r().page_until("main", "window.__quillmorneDictation.state() === 'idle'", 5s);
        r().command("hide_overlay");
        r().command("hide_tray_menu");
        r().updates.withdraw("development");
        idle_again();
    });
    ASSERT_NO_FATAL_FAILURE(signed_in_page());
    r().updates.offer("development", standin::signed_release(r().update_key, "99.0.0"));
    // Each turn asks for a check again, until the offered release is ready to install or a minute
    // has passed.
    ASSERT_TRUE(r().pump_until(
        [&] { return r().command("updates_check_now")["value"]["phase"] == "ready"; }, 60s))
        << r().command("updates_status");
    r().updates.withdraw("development");
    go("home");
    // Hidden on purpose: only then does finding the window visible at the end show that the
    // refusal brought it forward.
    ASSERT_EQ(r().command("window:hide", {{"label", "main"}})["ok"], true);
    // Pressed and not released, so the dictation goes on listening while Install is pressed. The
    // cleanup lets the key go.
    ASSERT_EQ(r().sim("keys.press", {{"code", 63}})["ok"], true);
    ASSERT_TRUE(r().page_until("overlay",
                               "document.getElementById('bubble').dataset.state === 'listening'"))
        << r().log();
    r().request(
        {{"shell", "tray"},
         {"args",
          {{"kind", "click"}, {"button", "left"}, {"state", "up"}, {"x", 900}, {"y", 10}}}});
    ASSERT_TRUE(r().page_until("tray-menu", "document.getElementById('tray-install')"));
    r().idle(300ms);
    ASSERT_TRUE(r().press("tray-menu", "#tray-install"));
    ASSERT_TRUE(r().page_until("main", "document.getElementById('update-refusal')"))
        << r().text("main", "#update-status");
    EXPECT_EQ(r().text("main", "#update-refusal"),
              "The update waits until your dictation or meeting has ended.");
    // Asked separately because the page can hold the refusal while its window is still hidden; the
    // text alone does not show that a person can see it.
    EXPECT_TRUE(r().pump_until(
        [&] {
            return r().command("window:is-visible", {{"label", "main"}})["value"] == true;
        },
        kPatience));
    r().screen("tray-install-refused-said-screen");
    r().shot("main", "tray-install-refused-said");
}

// The meeting panel's question field in French: its hint fits the field.
TEST_F(StandinRoads, TheFrenchQuestionHintFits) {
    AtRoadEnd cleanup([&] {
        // The meeting window goes before the language is put back, as it was opened for the French
        // pages.
        without_meeting_window();
        speak("");
    });
    ASSERT_NO_FATAL_FAILURE(signed_in_page());
    ASSERT_NO_FATAL_FAILURE(speak("fr"));
    // Any panel left from before is removed first, so that the one opened next loads after French
    // was chosen.
    without_meeting_window();
    ASSERT_EQ(r().command("meeting_open_window", {{"protected", false}})["ok"], true);
    ASSERT_TRUE(
        r().page_until("meeting", "document.documentElement.dataset.ready === 'true'", kFirstLoad));
    ASSERT_EQ(r().value("meeting", "return document.documentElement.lang;"), "fr");
    // Notes without a recording: the question field shows once they run.
    ASSERT_TRUE(r().click("meeting", "#opt-record"));
    ASSERT_TRUE(r().press("meeting", "#meeting-start"));
    // An element that is not displayed has a clientWidth of 0, and the room measured below would
    // then be meaningless.
    ASSERT_TRUE(r().page_until("meeting", "document.getElementById('question').clientWidth > 0"))
        << r().text("meeting", "#panel");
    // Measures the hint on a canvas in the field's own font and compares it with the width inside
    // the padding: a field 200 px wide with 10 px on each side leaves 180.
    const auto fit = r().value(
        "meeting",
        "const q = document.getElementById('question'); const s = getComputedStyle(q);"
        " const c = document.createElement('canvas').getContext('2d');"
        " c.font = s.font; const room = q.clientWidth - parseFloat(s.paddingLeft) -"
        " parseFloat(s.paddingRight); return [q.placeholder, c.measureText(q.placeholder).width,"
        " room];");
    ASSERT_TRUE(fit.is_array() && fit.size() == 3) << fit;
    EXPECT_EQ(fit[0], "Question sur la réunion");
    EXPECT_LE(fit[1].get<double>(), fit[2].get<double>()) << fit;
    r().screen("fr-meeting-question-hint-screen");
    r().shot("meeting", "fr-meeting-question-hint", "#panel");
    ASSERT_TRUE(r().click("meeting", "#meeting-stop"));
    // Discard is pressed only if the panel offers it after the stop; its absence is no failure of
    // this test.
    if (r().page_until("meeting", "!document.getElementById('meeting-discard').hidden"))
        r().click("meeting", "#meeting-discard");
}

}  // namespace
}  // namespace quillmorne::testing::roads
