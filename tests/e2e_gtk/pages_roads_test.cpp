// The pages walked as a person walks them, in the real program on the GTK
// shell: a meeting from the call offer to the stored notes found by search,
// the library's terms and snippets, the update status after a check, a
// dictation shortcut recorded on the settings page, the microphone
// comparison with its meter, and the bubble placement screen. Each state is
// saved as a screenshot and looked over for cut or overlapping text.

#include <cmath>
#include <cstdio>

#include "road.h"
#include "support/spoken.h"

namespace quillmorne::testing::roads {
namespace {

// Runs its action when the scope ends, also after a failed assertion.
class Finally {
  public:
    explicit Finally(std::function<void()> action) : action_(std::move(action)) {}
    ~Finally() { action_(); }
    Finally(const Finally&) = delete;
    Finally& operator=(const Finally&) = delete;

  private:
    std::function<void()> action_;
};

constexpr int kZoomProcess = 7001;

TEST_F(Roads, AMeetingFromTheOfferToTheSearch) {
    const auto me = spoken("Let us go through the budget for the spring campaign.");
    const auto them = spoken("Agreed, and I will send the numbers by Friday.");
    ASSERT_GE(me.size(), 16000u) << "espeak-ng and sox make the meeting's speech";
    ASSERT_GE(them.size(), 16000u);
    ASSERT_NO_FATAL_FAILURE(signed_in_page());
    Finally cleanup([&] {
        r().sim("audio.remove_process", {{"object", kZoomProcess}});
        r().command("meeting_configure", {{"enabled", false},
                                          {"detect", true},
                                          {"hotkey", true},
                                          {"openKey", nullptr},
                                          {"protected", false}});
        r().command("store_set", {{"key", "meetingMode"}, {"value", nullptr}});
        without_meeting_window();
    });
    // Both sides speak in turn, over and over.
    ASSERT_EQ(r().sim("audio.set_input_signal", {{"device", 50},
                                                 {"rate", 16000},
                                                 {"buffers", {1}},
                                                 {"samples", track(me, 0.2, 2.4, 6.0)}})["ok"],
              true);
    ASSERT_EQ(
        r().sim("audio.set_system_audio",
                {{"rate", 16000}, {"buffers", {1}}, {"samples", track(them, 3.0, 2.4, 6.0)}})["ok"],
        true);
    // A Zoom call: Zoom records from the microphone.
    r().sim("workspace.add_app",
            {{"pid", kZoomProcess}, {"name", "zoom.us"}, {"bundleId", "us.zoom.xos"}});
    ASSERT_EQ(r().sim("audio.set_process", {{"object", kZoomProcess},
                                            {"pid", kZoomProcess},
                                            {"bundleId", "us.zoom.xos"},
                                            {"runningInput", true},
                                            {"runningOutput", true}})["ok"],
              true);

    // No meeting panel is open when the call begins: the offer brings it.
    without_meeting_window();

    // Meeting mode on, on the settings page: the call is offered.
    go("settings");
    ASSERT_TRUE(r().page_until("main", "document.querySelector('input[data-meeting=enabled]')"));
    if (r().value("main",
                  "return document.querySelector('input[data-meeting=enabled]').checked;") !=
        true) {
        ASSERT_TRUE(r().click("main", "input[data-meeting=enabled]"));
    }
    ASSERT_TRUE(r().page_until("main",
                               "document.querySelector('#settings-meetings .status').dataset.kind "
                               "=== 'ok'"))
        << r().text("main", "#settings-meetings .status");
    ASSERT_TRUE(r().page_until(
        "meeting", "document.getElementById('panel').dataset.view === 'offer'", kFirstLoad))
        << r().value("meeting", "return document.getElementById('panel').dataset.view;") << " "
        << r().command("window:is-visible", {{"label", "meeting"}}) << " "
        << r().command("meeting_take_pending") << "\n"
        << r().log();
    EXPECT_NE(r().text("meeting", "#offer-title").find("Zoom"), std::string::npos)
        << r().text("meeting", "#offer-title");
    r().shot("meeting", "meeting-offer", "#panel");

    // Take notes: both tracks are heard and transcribed.
    ASSERT_TRUE(r().click("meeting", "#offer-take"));
    ASSERT_TRUE(r().page_until(
        "meeting", "document.getElementById('panel').dataset.view === 'live'", kPatience))
        << r().text("meeting", "#meeting-status") << "\n"
        << r().log();
    ASSERT_TRUE(r().page_until("meeting",
                               "document.querySelector('#segments li[data-track=\"0\"]') && "
                               "document.querySelector('#segments li[data-track=\"1\"]')",
                               40s))
        << r().text("meeting", "#segments") << "\n"
        << r().log();
    // The meters follow the speech of both sides.
    for (const char* meter : {"level-me", "level-them"})
        EXPECT_TRUE(
            r().page_until("meeting",
                           std::string("Number(getComputedStyle(document.getElementById('") +
                               meter + "')).getPropertyValue('--level')) > 0",
                           10s))
            << meter;
    r().shot("meeting", "meeting-live", "#panel");

    // Stop, name it, finish: the page shows its progress, then it is stored.
    ASSERT_TRUE(r().click("meeting", "#meeting-stop"));
    ASSERT_TRUE(
        r().page_until("meeting", "document.getElementById('panel').dataset.view === 'finish'"));
    ASSERT_TRUE(r().type("meeting", "#meeting-title", "Spring campaign budget"));
    r().shot("meeting", "meeting-finish", "#panel");
    r().eval("meeting", R"JS(
        window.__steps = [];
        const note = () => {
          const p = document.getElementById('meeting-progress');
          window.__steps.push((p && !p.hidden ? 'progress:' : '') +
                              document.getElementById('meeting-status').textContent);
        };
        new MutationObserver(note).observe(document.getElementById('panel'),
          {subtree: true, childList: true, characterData: true, attributes: true});
        return true;)JS");
    ASSERT_TRUE(r().click("meeting", "#meeting-save"));
    ASSERT_TRUE(r().page_until("meeting", "window.__steps.includes('Notes saved.')", kPatience))
        << r().value("meeting", "return window.__steps;").dump();
    const auto steps = r().value("meeting", "return window.__steps;").dump();
    EXPECT_NE(steps.find("progress:Saving the recording…"), std::string::npos) << steps;
    EXPECT_NE(steps.find("progress:Saving the notes…"), std::string::npos) << steps;

    // The main window finds it by a word that was said.
    go("meetings");
    ASSERT_TRUE(
        r().page_until("main",
                       "[...document.querySelectorAll('#meetings-list .title')].some((b) => "
                       "b.textContent === 'Spring campaign budget')"))
        << r().text("main", "#meetings");
    r().shot("main", "meetings-list");
    ASSERT_TRUE(r().type("main", "#meetings-search", "budget"));
    ASSERT_TRUE(r().page_until("main", "document.querySelector('#meetings-list mark')"))
        << r().text("main", "#meetings");
    EXPECT_NE(r().text("main", "#meetings-list").find("Spring campaign budget"), std::string::npos);
    r().shot("main", "meetings-search");
    ASSERT_TRUE(r().click("main", "#meetings-list [data-open]"));
    ASSERT_TRUE(
        r().page_until("main", "document.querySelector('#meeting-detail .transcript .line')"))
        << r().text("main", "#meeting-detail");
    ASSERT_TRUE(r().page_until("main", "document.querySelector('#meeting-detail audio')"))
        << r().text("main", "#meeting-detail");
    r().shot("main", "meeting-detail");

    // Delete asks first.
    r().type("main", "#meetings-search", "");
    go("home");
    go("meetings");
    const std::string item = "#meetings-list li[data-id]";
    ASSERT_TRUE(r().page_until("main", std::string("document.querySelector('") + item + "')"));
    // The list may draw itself again (its load after the search was cleared
    // arriving late), dropping an open question: ask until the question stays.
    ASSERT_TRUE(r().page_until(
        "main", std::string("(() => { if (document.querySelector('[data-action=confirm-delete]'))"
                            " return true; const ask = document.querySelector('") +
                    item +
                    " [data-action=delete]'); if (ask && !ask.hidden) ask.click();"
                    " return false; })()"))
        << r().text("main", "#meetings-list");
    r().shot("main", "meetings-delete-asks");
    // The list may draw itself again while the question is open (a search
    // or a saved meeting arriving late): ask again until the entry is gone.
    ASSERT_TRUE(
        r().page_until("main", std::string("(() => { const yes = "
                                           "document.querySelector('[data-action=confirm-delete]');"
                                           " if (yes) { if (!yes.disabled) yes.click(); } else {"
                                           " const ask = document.querySelector('") +
                                   item +
                                   " [data-action=delete]'); if (ask && !ask.hidden) ask.click(); }"
                                   " return !document.querySelector('" +
                                   item + "'); })()"))
        << r().text("main", "#meetings-list");
    EXPECT_EQ(r().command("meeting_store_list")["value"], Json::array());
}

TEST_F(Roads, TheLibraryPageAddsEditsAndDeletesATermAndASnippet) {
    ASSERT_NO_FATAL_FAILURE(signed_in_page());
    go("library");
    ASSERT_TRUE(r().page_until("main", "document.querySelector('#library-body [data-add]')"));

    // A term.
    ASSERT_TRUE(r().type("main", "#library-body [data-add] input", "Quillmorne"));
    ASSERT_TRUE(r().click("main", "#library-body [data-add] button"));
    ASSERT_TRUE(r().page_until("main",
                               "[...document.querySelectorAll('#library-body [data-entry] "
                               ".text')].some((n) => n.textContent === 'Quillmorne')"))
        << r().text("main", "#library");
    EXPECT_EQ(r().library.terms(subject()), std::vector<std::string>{"Quillmorne"});
    r().shot("main", "library-term-added");
    // The same term again is refused, in words.
    ASSERT_TRUE(r().type("main", "#library-body [data-add] input", "Quillmorne"));
    ASSERT_TRUE(r().click("main", "#library-body [data-add] button"));
    ASSERT_TRUE(r().page_until(
        "main",
        "document.querySelector('#library-body [data-add] .status').dataset.kind === 'error'"));
    EXPECT_EQ(r().text("main", "#library-body [data-add] .status"),
              "Not saved. This entry is already in the library.");
    r().shot("main", "library-term-refused");

    ASSERT_TRUE(r().click("main", "#library-body [data-entry] [data-action=edit]"));
    ASSERT_TRUE(r().type("main", "#library-body [data-entry] input", "Quillmorne Studio"));
    r().shot("main", "library-term-editing");
    ASSERT_TRUE(r().click("main", "#library-body [data-entry] [data-action=save]"));
    ASSERT_TRUE(r().page_until("main",
                               "[...document.querySelectorAll('#library-body [data-entry] "
                               ".text')].some((n) => n.textContent === 'Quillmorne Studio')"))
        << r().text("main", "#library");
    EXPECT_EQ(r().library.terms(subject()), std::vector<std::string>{"Quillmorne Studio"});
    ASSERT_TRUE(r().click("main", "#library-body [data-entry] [data-action=delete]"));
    ASSERT_TRUE(r().page_until("main", "!document.querySelector('#library-body [data-entry]')"));
    EXPECT_TRUE(r().library.terms(subject()).empty());

    // A snippet.
    ASSERT_TRUE(r().click("main", "#library-tabs [data-tab=snippets]"));
    ASSERT_TRUE(r().page_until("main",
                               "document.querySelectorAll('#library-body [data-add] "
                               "input').length === 2"));
    ASSERT_TRUE(r().type("main", "#library-body [data-add] input:nth-of-type(1)", "brb"));
    ASSERT_TRUE(
        r().type("main", "#library-body [data-add] input:nth-of-type(2)", "Be right back."));
    ASSERT_TRUE(r().click("main", "#library-body [data-add] button"));
    ASSERT_TRUE(r().page_until("main", "document.querySelector('#library-body [data-entry]')"))
        << r().text("main", "#library");
    EXPECT_EQ(r().text("main", "#library-body [data-entry] .text"), "brb → Be right back.");
    r().shot("main", "library-snippet-added");
    ASSERT_TRUE(r().click("main", "#library-body [data-entry] [data-action=edit]"));
    ASSERT_TRUE(r().type("main", "#library-body [data-entry] input:nth-of-type(2)",
                         "I will be right back."));
    ASSERT_TRUE(r().click("main", "#library-body [data-entry] [data-action=save]"));
    ASSERT_TRUE(r().page_until("main",
                               "document.querySelector('#library-body [data-entry] "
                               ".text').textContent === 'brb → I will be right back.'"))
        << r().text("main", "#library");
    const auto document = r().command("library_get");
    ASSERT_EQ(document["ok"], true) << document;
    ASSERT_EQ(document["value"]["snippets"].size(), 1u) << document;
    EXPECT_EQ(document["value"]["snippets"][0]["replacement"], "I will be right back.");
    ASSERT_TRUE(r().click("main", "#library-body [data-entry] [data-action=delete]"));
    ASSERT_TRUE(r().page_until("main", "!document.querySelector('#library-body [data-entry]')"));
    EXPECT_EQ(r().command("library_get")["value"]["snippets"], Json::array());
    r().shot("main", "library-snippets-empty");
    ASSERT_TRUE(r().click("main", "#library-tabs [data-tab=terms]"));
}

TEST_F(Roads, TheUpdateStatusAfterACheck) {
    const auto status = r().command("updates_status");
    ASSERT_EQ(status["ok"], true) << status;
    // A check that finds nothing offered drops what was staged (a check
    // that fails, as on a busy machine, keeps it: then check again).
    const auto nothing_staged = [&] {
        for (int attempt = 0; attempt < 3; ++attempt) {
            const auto after = r().command("updates_check_now");
            if (after["ok"] == true && after["value"]["phase"] == "idle") return true;
        }
        return false;
    };
    Finally cleanup([&] {
        r().updates.withdraw("development");
        nothing_staged();
    });
    r().updates.offer("development", standin::signed_release(r().update_key, "99.0.0"));
    go("home");
    ASSERT_TRUE(
        r().page_until("main", "document.querySelector('#update-status [data-action=check]')"))
        << r().text("main", "#update-status");
    ASSERT_TRUE(r().click("main", "#update-status [data-action=check]"));
    ASSERT_TRUE(r().page_until(
        "main", "document.querySelector('#update-status [data-action=install]')", 40s))
        << r().text("main", "#update-status") << "\n"
        << r().log();
    EXPECT_NE(r().text("main", "#update-text").find("99.0.0"), std::string::npos)
        << r().text("main", "#update-status");
    // What the release brings is shown with the offer.
    EXPECT_EQ(r().text("main", "#update-notes"), "What’s new: Fixes and improvements.")
        << r().text("main", "#update-status");
    r().shot("main", "updates-ready");

    // Nothing offered any more: the next check says so.
    r().updates.withdraw("development");
    ASSERT_TRUE(nothing_staged()) << r().command("updates_status");
    ASSERT_TRUE(
        r().page_until("main", "document.querySelector('#update-status [data-action=check]')"))
        << r().text("main", "#update-status");
    EXPECT_EQ(r().text("main", "#update-text").find("99.0.0"), std::string::npos);
    EXPECT_NE(r().text("main", "#update-status").find("Last checked"), std::string::npos)
        << r().text("main", "#update-status");
    r().shot("main", "updates-checked");
}

TEST_F(Roads, AShortcutRecordedOnTheSettingsPage) {
    ASSERT_NO_FATAL_FAILURE(signed_in_page());
    Finally cleanup([&] {
        r().command("store_set", {{"key", "studio.shortcut.flow"}, {"value", "Fn"}});
        r().command("store_set",
                    {{"key", "studio.shortcut.true"}, {"value", "ControlLeft+MetaLeft"}});
        r().command("shortcuts_changed");
    });
    go("settings");
    ASSERT_TRUE(r().page_until("main", "document.querySelector('button[data-shortcut=flow]')"));
    r().shot("main", "settings");
    // Recording ends when the window loses focus; the other suites' windows
    // on the same display may take it at any moment. Registered first, this
    // listener keeps a stray blur from the page.
    r().eval("main", R"JS(
        window.addEventListener('blur', (event) => event.stopImmediatePropagation());
        return true;)JS");

    // Keys held together on the page, taken when all are let go.
    ASSERT_TRUE(r().click("main", "button[data-shortcut=flow]"));
    ASSERT_TRUE(
        r().page_until("main", "document.querySelector('button[data-shortcut=flow]').disabled"));
    r().eval("main", R"JS(
        const key = (type, code) => document.dispatchEvent(new KeyboardEvent(type, {code, bubbles: true}));
        key('keydown', 'ControlLeft'); key('keydown', 'KeyK');
        return true;)JS");
    ASSERT_TRUE(r().page_until("main",
                               "document.querySelectorAll('#settings-shortcuts "
                               "[data-caps=flow] kbd').length === 2"));
    r().shot("main", "settings-shortcut-recording");
    r().eval("main", R"JS(
        const key = (type, code) => document.dispatchEvent(new KeyboardEvent(type, {code, bubbles: true}));
        key('keyup', 'KeyK'); key('keyup', 'ControlLeft');
        return true;)JS");
    ASSERT_TRUE(r().page_until("main",
                               "document.querySelector('#settings-shortcuts "
                               "[data-line=flow]').dataset.kind === 'ok'"))
        << r().text("main", "#settings-shortcuts");
    EXPECT_EQ(stored("studio.shortcut.flow"), "ControlLeft+KeyK");
    EXPECT_TRUE(r().log_has("studio_flow=ControlLeft+KeyK studio_true=ControlLeft+MetaLeft"))
        << r().log();
    r().shot("main", "settings-shortcut-recorded");

    // Fn comes through the keyboard hook while the page records.
    ASSERT_TRUE(r().click("main", "button[data-shortcut=true]"));
    ASSERT_TRUE(
        r().page_until("main", "document.querySelector('button[data-shortcut=true]').disabled"));
    r().idle(300ms);
    ASSERT_EQ(r().sim("keys.press", {{"code", 63}})["ok"], true);
    r().sim("keys.release", {{"code", 63}});
    ASSERT_TRUE(r().page_until("main",
                               "document.querySelector('#settings-shortcuts "
                               "[data-line=true]').dataset.kind === 'ok'"))
        << r().text("main", "#settings-shortcuts");
    EXPECT_EQ(stored("studio.shortcut.true"), "Fn");
    EXPECT_TRUE(r().log_has("studio_flow=ControlLeft+KeyK studio_true=Fn")) << r().log();

    // A key that cannot be a shortcut alone is refused on the page, nothing stored.
    ASSERT_TRUE(r().click("main", "button[data-shortcut=flow]"));
    ASSERT_TRUE(
        r().page_until("main", "document.querySelector('button[data-shortcut=flow]').disabled"));
    r().eval("main", R"JS(
        const key = (type, code) => document.dispatchEvent(new KeyboardEvent(type, {code, bubbles: true}));
        key('keydown', 'KeyA'); key('keyup', 'KeyA');
        return true;)JS");
    ASSERT_TRUE(r().page_until("main",
                               "document.querySelector('#settings-shortcuts "
                               "[data-line=flow]').dataset.kind === 'error'"));
    EXPECT_EQ(stored("studio.shortcut.flow"), "ControlLeft+KeyK");
    r().shot("main", "settings-shortcut-refused");
}

TEST_F(Roads, TheMicrophoneComparisonWithItsMeter) {
    go("settings");
    ASSERT_TRUE(r().page_until("main", "document.getElementById('mic-compare')"));
    ASSERT_TRUE(r().click("main", "#mic-compare"));
    // The meter follows the microphone being tried.
    ASSERT_TRUE(r().page_until("main",
                               "Number(getComputedStyle(document.getElementById('mic-meter'))."
                               "getPropertyValue('--level')) "
                               "> 0",
                               15s))
        << r().text("main", "#settings-microphone");
    r().shot("main", "settings-microphone-comparing");
    ASSERT_TRUE(
        r().page_until("main",
                       "document.getElementById('mic-compare-status').dataset.kind === 'ok' "
                       "|| document.getElementById('mic-compare-status').dataset.kind === "
                       "'error'",
                       kPatience))
        << r().text("main", "#settings-microphone");
    ASSERT_EQ(
        r().value("main", "return document.getElementById('mic-compare-status').dataset.kind;"),
        "ok")
        << r().text("main", "#settings-microphone");
    // One score per microphone tried, from the scoring command.
    const auto scores = r().value("main",
                                  "return [...document.querySelectorAll('#mic-scores li')]"
                                  ".map((li) => li.dataset.voiced);");
    ASSERT_TRUE(scores.is_array()) << scores;
    EXPECT_GE(scores.size(), 1u) << scores;
    for (const auto& s : scores)
        EXPECT_TRUE(s.is_string() && !s.get<std::string>().empty()) << scores;
    r().shot("main", "settings-microphone-compared");
}

TEST_F(Roads, ThePlacementScreen) {
    ASSERT_NO_FATAL_FAILURE(signed_in_page());
    Finally cleanup([&] {
        r().command("store_set", {{"key", "overlayBubblePosition"}, {"value", "bottom"}});
        r().command("window:close", {{"label", "placement"}});
    });
    go("settings");
    ASSERT_TRUE(r().click("main", "#bubble-place"));
    ASSERT_TRUE(r().page_until("placement",
                               "document.querySelector('[data-position=bottom]')"
                               ".getAttribute('aria-checked') === 'true'",
                               kFirstLoad))
        << r().log();
    r().shot("placement", "placement");
    ASSERT_TRUE(r().click("placement", "[data-position=top]"));
    ASSERT_TRUE(r().page_until("placement",
                               "document.querySelector('[data-position=top]')"
                               ".getAttribute('aria-checked') === 'true'"));
    EXPECT_EQ(stored("overlayBubblePosition"), "top");
    // The settings page, open behind it, follows at once.
    EXPECT_TRUE(
        r().page_until("main", "document.getElementById('bubble-position').value === 'top'"));
    r().shot("placement", "placement-top");
    ASSERT_TRUE(r().click("placement", "#placement-done"));
    ASSERT_TRUE(r().pump_until(
        [&] {
            return r().command("window:is-visible", {{"label", "placement"}})["value"] != true;
        },
        kPatience));
    // The settings page shows the choice.
    go("home");
    go("settings");
    ASSERT_TRUE(
        r().page_until("main", "document.getElementById('bubble-position').value === 'top'"));

    // The next dictation shows its bubble at the top of the screen.
    ASSERT_EQ(
        r().sim("apps.add_text_app",
                {{"pid", 503}, {"name", "Notes"}, {"focused", true}, {"pickUpDelayMs", 0}})["ok"],
        true);
    r().sim("workspace.set_frontmost", {{"pid", 503}});
    ASSERT_EQ(r().sim("keys.press", {{"code", 63}})["ok"], true);
    ASSERT_TRUE(r().page_until("overlay",
                               "document.getElementById('bubble').dataset.state === 'listening'"))
        << r().log();
    const auto position = r().command("window:outer-position", {{"label", "overlay"}});
    const auto size = r().command("window:outer-size", {{"label", "overlay"}});
    const auto monitor = r().command("window:primary-monitor");
    r().sim("keys.release", {{"code", 63}});
    ASSERT_EQ(position["ok"], true) << position;
    ASSERT_EQ(monitor["ok"], true) << monitor;
    const double y = position["value"]["y"].get<double>();
    const double height = size["value"]["height"].get<double>();
    const double screen = monitor["value"]["size"]["height"].get<double>();
    EXPECT_LT(y + height / 2, screen / 2) << position << size << monitor;
    r().sim_until("apps.field_text", {{"pid", 503}},
                  [](const Json& v) { return v.dump().find(kTranscript) != std::string::npos; });
}

// The bubble's states as they are drawn, kept by the overlay page: the
// state and the word shown, each change once.
constexpr const char* kWatchBubble = R"JS(
    window.__drawn = [];
    const bubble = document.getElementById('bubble');
    const word = document.getElementById('overlay-status');
    const note = () => {
      const entry = bubble.dataset.state + ':' + word.textContent;
      if (window.__drawn[window.__drawn.length - 1] !== entry) window.__drawn.push(entry);
    };
    new MutationObserver(note).observe(bubble, {subtree: true, childList: true, characterData: true, attributes: true});
    return true;)JS";

// After a restart the native side starts with meeting mode off; the main
// window applies the account's stored choices once it knows the account:
// the hot keys are registered without touching the settings, and "Start
// meeting notes" keeps the panel out of screen capture as chosen.
TEST_F(Roads, StoredMeetingChoicesActAfterARestart) {
    ASSERT_NO_FATAL_FAILURE(signed_in_page());
    Finally cleanup([&] {
        r().command("meeting_configure", {{"enabled", false},
                                          {"detect", false},
                                          {"hotkey", false},
                                          {"openKey", nullptr},
                                          {"protected", false}});
        r().command("store_set", {{"key", "meetingMode"}, {"value", nullptr}});
        without_meeting_window();
    });
    ASSERT_EQ(r().command("store_set", {{"key", "meetingMode"},
                                        {"value",
                                         {{"enabled", true},
                                          {"detect", false},
                                          {"hotkey", true},
                                          {"protected", true}}}})["ok"],
              true);
    without_meeting_window();
    // What a fresh process holds: meeting mode off, no account's settings.
    r().command("meeting_configure", {{"enabled", false},
                                      {"detect", false},
                                      {"hotkey", false},
                                      {"openKey", nullptr},
                                      {"protected", false}});
    ASSERT_TRUE(r().sim_until("hotkeys.registered", Json::object(),
                              [](const Json& v) { return v.empty(); }));
    r().command("store_set_active_account", {{"subject", nullptr}});
    r().eval("main", "location.hash = '#home'; location.reload(); return true;");
    r().idle(500ms);
    ASSERT_TRUE(
        r().page_until("main", "document.documentElement.dataset.ready === 'true'", kFirstLoad));
    EXPECT_TRUE(r().sim_until("hotkeys.registered", Json::object(),
                              [](const Json& v) { return v.size() >= 3; }))
        << r().sim("hotkeys.registered") << "\n"
        << r().log();

    go("meetings");
    ASSERT_TRUE(r().click("main", "#meetings-new"));
    EXPECT_TRUE(r().sim_until("panels.native", {{"label", "meeting"}}, [](const Json& v) {
        return v.contains("settings") && v["settings"].value("sharingType", Json()) == 0;
    })) << r().sim("panels.native", {{"label", "meeting"}});
}

// Someone who never signed in presses Fn: the bubble asks them to sign in,
// once, and does not go back to listening; the main window does not claim
// that a sign-in expired.
TEST_F(Roads, NeverSignedInFnAsksToSignInOnce) {
    ASSERT_NO_FATAL_FAILURE(start_signed_out());
    ASSERT_EQ(
        r().sim("apps.add_text_app", {{"pid", 505}, {"name", "Notes"}, {"focused", true}})["ok"],
        true);
    r().sim("workspace.set_frontmost", {{"pid", 505}});
    ASSERT_TRUE(r().page_until("overlay", "document.getElementById('bubble')", kFirstLoad));
    r().eval("overlay", kWatchBubble);
    ASSERT_EQ(r().sim("keys.press", {{"code", 63}})["ok"], true);
    ASSERT_TRUE(
        r().page_until("overlay", "window.__drawn.some((e) => e.startsWith('error:'))", kPatience))
        << r().value("overlay", "return window.__drawn;");
    r().idle(1500ms);  // the microphone has started meanwhile
    r().sim("keys.release", {{"code", 63}});
    r().idle(1000ms);
    const auto drawn = r().value("overlay", "return window.__drawn;");
    ASSERT_TRUE(drawn.is_array()) << drawn;
    std::vector<std::string> errors;
    bool listening_after = false;
    for (const auto& e : drawn) {
        const auto entry = e.get<std::string>();
        if (entry.rfind("error:", 0) == 0)
            errors.push_back(entry);
        else if (!errors.empty() && entry.rfind("listening:", 0) == 0)
            listening_after = true;
    }
    EXPECT_EQ(errors, std::vector<std::string>{"error:Please sign in first."}) << drawn;
    EXPECT_FALSE(listening_after) << drawn;
    EXPECT_EQ(r().value("main", "return location.hash;"), "#home");
    EXPECT_EQ(r().text("main", "#account-body").find("expired"), std::string::npos)
        << r().text("main", "#account-body");
}

// The service refuses the session while the person still holds the key: the
// first error ends the recording there and then (not on release), the
// bubble does not go back to listening, and it says so once.
TEST_F(Roads, AServiceErrorEndsTheRecordingAtOnce) {
    ASSERT_NO_FATAL_FAILURE(signed_in_page());
    Finally cleanup([&] { r().service->clear_faults(); });
    ASSERT_EQ(
        r().sim("apps.add_text_app", {{"pid", 506}, {"name", "Notes"}, {"focused", true}})["ok"],
        true);
    r().sim("workspace.set_frontmost", {{"pid", 506}});
    // A ticket the transcription session does not know: it answers an error.
    standin::Fault fault;
    fault.status = 200;
    fault.body = R"({"ticket":"no-such-ticket","websocket_path":"/api/v1/transcribe/stream"})";
    r().service->script("/api/v1/session-tickets", fault);
    ASSERT_TRUE(r().page_until("overlay", "document.getElementById('bubble')", kFirstLoad));
    r().eval("overlay", kWatchBubble);
    ASSERT_EQ(r().sim("keys.press", {{"code", 63}})["ok"], true);
    const bool ended_while_held =
        r().page_until("overlay", "window.__drawn.some((e) => e.startsWith('error:'))", 10s);
    r().idle(1000ms);
    r().sim("keys.release", {{"code", 63}});
    r().idle(1000ms);
    const auto drawn = r().value("overlay", "return window.__drawn;");
    EXPECT_TRUE(ended_while_held) << drawn;
    ASSERT_TRUE(drawn.is_array()) << drawn;
    int errors = 0;
    bool listening_after = false;
    for (const auto& e : drawn) {
        const auto entry = e.get<std::string>();
        if (entry.rfind("error:", 0) == 0)
            ++errors;
        else if (errors > 0 && entry.rfind("listening:", 0) == 0)
            listening_after = true;
    }
    EXPECT_EQ(errors, 1) << drawn;
    EXPECT_FALSE(listening_after) << drawn;
    EXPECT_EQ(r().sim("apps.field_text", {{"pid", 506}})["value"], "");
}

// Two dictations into one field read as one text.
TEST_F(Roads, TwoDictationsIntoOneFieldAreJoinedWithASpace) {
    ASSERT_NO_FATAL_FAILURE(signed_in_page());
    ASSERT_EQ(
        r().sim("apps.add_text_app",
                {{"pid", 507}, {"name", "Notes"}, {"focused", true}, {"pickUpDelayMs", 0}})["ok"],
        true);
    r().sim("workspace.set_frontmost", {{"pid", 507}});
    for (int round = 1; round <= 2; ++round) {
        ASSERT_EQ(r().sim("keys.press", {{"code", 63}})["ok"], true);
        ASSERT_TRUE(r().page_until(
            "overlay", "document.getElementById('bubble').dataset.state === 'listening'"))
            << r().log();
        r().idle(1200ms);
        r().sim("keys.release", {{"code", 63}});
        std::string expected = kTranscript;
        if (round == 2) expected += " " + kTranscript;
        ASSERT_TRUE(r().sim_until("apps.field_text", {{"pid", 507}},
                                  [&](const Json& v) { return v == expected; }))
            << r().sim("apps.field_text", {{"pid", 507}}) << "\n"
            << r().log();
        ASSERT_TRUE(r().page_until("main", "window.__quillmorneDictation.state() === 'idle'"));
        r().idle(1200ms);  // the bubble has gone
    }
}

// Home tells the truth about the microphone as the permission changes,
// without "Check again".
TEST_F(Roads, HomeFollowsTheMicrophonePermission) {
    Finally cleanup([&] { r().sim("privacy.set_microphone", {{"status", 3}}); });
    go("home");
    const std::string mic =
        "document.querySelector('#home-checks li[data-check=\"home.check.microphone\"]')";
    ASSERT_TRUE(r().page_until("main", mic + " && " + mic + ".dataset.ok === 'true'"));
    r().sim("privacy.set_microphone", {{"status", 2}});
    EXPECT_TRUE(r().page_until("main", mic + ".dataset.ok === 'false'", 10s))
        << r().text("main", "#home-checks");
    EXPECT_NE(r().text("main", "#home-summary"), "Ready to dictate.");
    r().sim("privacy.set_microphone", {{"status", 3}});
    EXPECT_TRUE(r().page_until("main", mic + ".dataset.ok === 'true'", 10s))
        << r().text("main", "#home-checks");
    // Allowed, but no microphone to record from: not ready, and it says why.
    r().eval("main",
             "window.__devices = navigator.mediaDevices.enumerateDevices;"
             " navigator.mediaDevices.enumerateDevices = async () => []; return true;");
    EXPECT_TRUE(r().page_until("main", mic + ".dataset.ok === 'false'", 10s))
        << r().text("main", "#home-checks");
    EXPECT_NE(r().text("main", "#home-checks").find("no microphone is connected"),
              std::string::npos)
        << r().text("main", "#home-checks");
    EXPECT_NE(r().text("main", "#home-summary"), "Ready to dictate.");
    r().shot("main", "home-no-microphone");
    r().eval("main", "navigator.mediaDevices.enumerateDevices = window.__devices; return true;");
    EXPECT_TRUE(r().page_until("main", mic + ".dataset.ok === 'true'", 10s));
}

// A field that never takes the text: the bubble shows it with Copy. The
// person's copy stands; the pasteboard is not given back over it later.
TEST_F(Roads, CopyInTheBubbleWinsOverTheLaterRestore) {
    ASSERT_NO_FATAL_FAILURE(signed_in_page());
    Finally cleanup([&] {
        r().eval("overlay", "document.getElementById('fallback-close').click(); return true;");
    });
    ASSERT_EQ(
        r().sim("apps.add_text_app",
                {{"pid", 508}, {"name", "Notes"}, {"focused", true}, {"picksUp", false}})["ok"],
        true);
    r().sim("workspace.set_frontmost", {{"pid", 508}});
    r().sim("pasteboard.set_items",
            {{"items", Json::array({Json{{"public.utf8-plain-text", "what I copied before"}}})}});
    ASSERT_EQ(r().sim("keys.press", {{"code", 63}})["ok"], true);
    ASSERT_TRUE(r().page_until("overlay",
                               "document.getElementById('bubble').dataset.state === 'listening'"));
    r().idle(1200ms);
    r().sim("keys.release", {{"code", 63}});
    ASSERT_TRUE(
        r().page_until("overlay", "document.getElementById('bubble').dataset.state === 'fallback'"))
        << r().log();
    ASSERT_TRUE(r().click("overlay", "#fallback-copy"));
    ASSERT_TRUE(r().page_until(
        "overlay", "document.getElementById('fallback-copy').textContent === 'Copied'"));
    // The grace after a missed pick-up (5 s) has passed.
    r().idle(6500ms);
    const auto items = r().sim("pasteboard.items", Json::object());
    EXPECT_NE(items.dump().find(kTranscript), std::string::npos) << items;
    EXPECT_EQ(items.dump().find("what I copied before"), std::string::npos) << items;
}

// Without a keyring the sign-in lasts for this run: the Account page says so.
TEST_F(Roads, TheAccountPageSaysWhenTheSignInIsKeptForThisRunOnly) {
    ASSERT_NO_FATAL_FAILURE(signed_in_page());
    go("account");
    ASSERT_TRUE(r().page_until("main", "document.getElementById('account-name')"));
    const auto status = r().command("auth_get_session");
    ASSERT_EQ(status["ok"], true) << status;
    if (status["value"].value("keptForRunOnly", false)) {
        EXPECT_TRUE(r().page_until("main", "document.getElementById('account-kept')"));
        EXPECT_NE(r().text("main", "#account-kept").find("no keyring"), std::string::npos);
        r().shot("main", "account-kept-for-run");
    } else {
        EXPECT_FALSE(r().value("main", "return Boolean(document.getElementById('account-kept'));"));
    }
}

TEST_F(Roads, TheMainWindowInGerman) {
    // Every text of the pages exists in both languages.
    EXPECT_EQ(
        r().value("main", "const m = await import('/assets/js/i18n.js'); return m.missingKeys();"),
        Json::array());
    Finally cleanup([&] {
        r().sim("system.set_languages", {{"languages", {"en-US"}}});
        r().eval("main", "location.hash = '#home'; location.reload(); return true;");
        r().idle(500ms);
        r().page_until("main", "document.documentElement.dataset.ready === 'true'", kFirstLoad);
    });
    ASSERT_NO_FATAL_FAILURE(signed_in_page());
    ASSERT_EQ(r().sim("system.set_languages", {{"languages", {"de-DE"}}})["ok"], true);
    r().eval("main", "location.hash = '#home'; location.reload(); return true;");
    r().idle(500ms);
    ASSERT_TRUE(
        r().page_until("main", "document.documentElement.dataset.ready === 'true'", kFirstLoad));
    ASSERT_EQ(r().value("main", "return document.documentElement.lang;"), "de");
    EXPECT_EQ(r().text("main", "[data-nav=settings]"), "Einstellungen");
    for (const char* section : {"home", "settings", "library", "meetings", "account"}) {
        go(section);
        r().idle(500ms);
        r().shot("main", std::string("de-main-") + section);
    }
}

}  // namespace
}  // namespace quillmorne::testing::roads
