// The pages walked as a person walks them, in the real program on the GTK
// shell: a meeting from the call offer to the stored notes found by search,
// the library's terms and snippets, the update status after a check, a
// dictation shortcut recorded on the settings page, the microphone
// comparison with its meter, and the bubble placement screen. Each state is
// saved as a screenshot and looked over for cut or overlapping text.

#include <cmath>
#include <cstdio>
#include <fstream>
#include <set>

#include "road.h"
#include "support/spoken.h"

namespace quillmorne::testing::roads {
namespace {

// One number stands for the call app in each place the simulator asks for one: the pid in
// workspace.add_app, and both object and pid in audio.set_process. The shared pid is what ties the
// named application to the audio process, and the same number removes the process again when a
// road ends.
constexpr int kZoomProcess = 7001;

// Each stage leaves behind what the next one needs: the offer opens the panel, the saved notes are
// the entry the search finds, and the deletion at the end needs that entry. Steps the rest depends
// on use ASSERT and stop the road. Checks that later steps can do without use EXPECT, so one
// failure still lets the road go on.
TEST_F(Roads, AMeetingFromTheOfferToTheSearch) {
    const auto me = spoken("Let us go through the budget for the spring campaign.");
    const auto them = spoken("Agreed, and I will send the numbers by Friday.");
    ASSERT_GE(me.size(), 16000u) << "espeak-ng and sox make the meeting's speech";
    ASSERT_GE(them.size(), 16000u);
    // A fatal assertion inside a helper returns from that helper alone, and the test body would
    // carry on. The wrapper turns it into the end of this test, so the road never walks on without
    // a signed-in page.
    ASSERT_NO_FATAL_FAILURE(signed_in_page());
    // The road counts stored meetings later on: one list entry after the search, one stored
    // meeting after Cancel, none after the deletion. A meeting left by an earlier road would spoil
    // those counts.
    ASSERT_NO_FATAL_FAILURE(without_stored_meetings());
    // Declared before the simulated call exists, so a fatal assertion anywhere below still leaves
    // through this cleanup. Otherwise the next road would start with a call in progress and
    // meeting mode on.
    AtRoadEnd cleanup([&] {
        r().sim("audio.remove_process", {{"object", kZoomProcess}});
        r().command("meeting_configure", {{"enabled", false},
                                          {"detect", true},
                                          {"hotkey", true},
                                          {"openKey", nullptr},
                                          {"protected", false}});
        // Turning the native side off does not undo the choice the settings page stored. The main
        // window applies the stored choices again when it loads, as
        // StoredMeetingChoicesActAfterARestart shows, so the stored value has to go as well.
        r().command("store_set", {{"key", "meetingMode"}, {"value", nullptr}});
        without_meeting_window();
    });
    // Both sides speak in turn, over and over.
    ASSERT_EQ(r().sim("audio.set_input_signal", {{"device", 50},
                                                 {"rate", 16000},
                                                 {"buffers", {1}},
                                                 {"samples", track(me, 0.2, 2.4, 6.0)}})["ok"],
              true);
    // This track differs from the microphone's in its text and in one number, 3.0 in place of 0.2,
    // while 2.4 and 6.0 are shared. That offset is what makes the two sides take turns instead of
    // talking over each other.
    ASSERT_EQ(
        r().sim("audio.set_system_audio",
                {{"rate", 16000}, {"buffers", {1}}, {"samples", track(them, 3.0, 2.4, 6.0)}})["ok"],
        true);
    // A Zoom call: Zoom records from the microphone.
    r().sim("workspace.add_app",
            {{"pid", kZoomProcess}, {"name", "zoom.us"}, {"bundleId", "us.zoom.xos"}});
    // The call is already running before the settings page turns meeting mode on. The road
    // therefore covers a call found when detection starts, not one that begins while detection is
    // watching.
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
    // The section is drawn by the page's script, so the checkbox has to be waited for. Reading its
    // checked state before it exists would throw inside the page.
    ASSERT_TRUE(r().page_until("main", "document.querySelector('input[data-meeting=enabled]')"));
    // A click toggles the box, so it is made just when the box is off. Clicking regardless would
    // turn meeting mode off if an earlier run had left it on, and no offer would come.
    if (r().value("main",
                  "return document.querySelector('input[data-meeting=enabled]').checked;") !=
        true) {
        ASSERT_TRUE(r().click("main", "input[data-meeting=enabled]"));
    }
    // The settings page reports the outcome before the offer is looked for. A refused setting then
    // fails here with the page's own words, and not further down as a panel that never opened.
    ASSERT_TRUE(r().page_until("main",
                               "document.querySelector('#settings-meetings .status').dataset.kind "
                               "=== 'ok'"))
        << r().text("main", "#settings-meetings .status");
    // The panel's window was closed above, so it has to load from nothing and gets the longer
    // kFirstLoad wait. The failure text tells the possible causes apart: the view the page is in,
    // whether the window is visible, whether an offer still waits to be taken, and the log.
    ASSERT_TRUE(r().page_until(
        "meeting", "document.getElementById('panel').dataset.view === 'offer'", kFirstLoad))
        << r().value("meeting", "return document.getElementById('panel').dataset.view;") << " "
        << r().command("window:is-visible", {{"label", "meeting"}}) << " "
        << r().command("meeting_take_pending") << "\n"
        << r().log();
    // The search is case-sensitive and the simulated application is named "zoom.us", which does
    // not contain "Zoom". The check passes only if the title shows a readable name and not the raw
    // application name.
    EXPECT_NE(r().text("meeting", "#offer-title").find("Zoom"), std::string::npos)
        << r().text("meeting", "#offer-title");
    r().shot("meeting", "meeting-offer", "#panel");

    // Take notes: both tracks are heard and transcribed.
    ASSERT_TRUE(r().press("meeting", "#offer-take"));  // a person's click
    ASSERT_TRUE(r().page_until(
        "meeting", "document.getElementById('panel').dataset.view === 'live'", kPatience))
        << r().text("meeting", "#meeting-status") << "\n"
        << r().log();
    // Track 0 is the microphone and track 1 the sound of the other side. The expression stays
    // false until each has at least one line, so a panel that hears one side alone runs into the
    // 40 second limit.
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

    // The note-taking notice: whatever the call window allows, a sentence.
    if (r().value("meeting", "return !document.getElementById('meeting-consent').hidden;") ==
        true) {
        // The button is offered or hidden depending on the call, so this part is walked just when
        // it can be seen. Either outcome is accepted as long as the panel states one.
        ASSERT_TRUE(r().click("meeting", "#meeting-consent"));
        // A status without a kind reads as undefined or as an empty string, both false in
        // JavaScript. The wait therefore ends at the first status that carries a kind, whichever
        // it is.
        ASSERT_TRUE(
            r().page_until("meeting", "document.getElementById('meeting-status').dataset.kind"))
            << r().text("meeting", "#meeting-status");
        r().shot("meeting", "meeting-consent", "#panel");
    }

    // Paused: the panel says so and the clock stands until Resume.
    ASSERT_TRUE(r().click("meeting", "#meeting-pause"));
    ASSERT_TRUE(r().page_until(
        "meeting", "document.getElementById('meeting-status').textContent === 'Paused'"))
        << r().text("meeting", "#meeting-status");
    EXPECT_EQ(r().text("meeting", "#meeting-pause"), "Resume");
    // The clock is read after the status says Paused, so a tick on its way when the button was
    // clicked cannot fall between the two readings. The pause of 2200 ms is longer than two
    // seconds, enough for a clock counting seconds to give itself away.
    const auto clock_when_paused = r().text("meeting", "#meeting-clock");
    r().idle(2200ms);
    EXPECT_EQ(r().text("meeting", "#meeting-clock"), clock_when_paused);
    r().shot("meeting", "meeting-paused", "#panel");
    ASSERT_TRUE(r().click("meeting", "#meeting-pause"));
    ASSERT_TRUE(r().page_until("meeting",
                               "document.getElementById('meeting-pause').textContent === 'Pause'"));
    // Json(...).dump() turns the clock's text into a quoted and escaped JavaScript string. Pasted
    // in bare, a text such as 0:07 would not be a valid expression and the wait could never
    // succeed.
    EXPECT_TRUE(r().page_until("meeting",
                               "document.getElementById('meeting-clock').textContent !== " +
                                   Json(clock_when_paused).dump(),
                               5s));

    // Stop, name it, finish: the page shows its progress, then it is stored.
    ASSERT_TRUE(r().press("meeting", "#meeting-stop"));
    ASSERT_TRUE(
        r().page_until("meeting", "document.getElementById('panel').dataset.view === 'finish'"));
    ASSERT_TRUE(r().type("meeting", "#meeting-title", "Spring campaign budget"));
    r().shot("meeting", "meeting-finish", "#panel");
    // The saving steps can pass faster than the page is polled, so an observer writes down what
    // each change leaves on the panel. It has to be in place before Save is clicked. An entry gets
    // the prefix "progress:" while the progress element is shown, so "Saving the notes…" with it
    // becomes "progress:Saving the notes…". Repeated entries do no harm, since the checks look for
    // presence alone.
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
    // Array includes compares whole entries. The bare "Notes saved." therefore matches just when
    // the progress element was hidden again; "progress:Notes saved." would not count and the wait
    // would run out.
    ASSERT_TRUE(r().page_until("meeting", "window.__steps.includes('Notes saved.')", kPatience))
        << r().value("meeting", "return window.__steps;").dump();
    // The list becomes one JSON text so that a plain substring search can be used and a failure
    // prints the full sequence. dump leaves non-ASCII characters as they are by default, so the
    // "…" in the expected words matches as typed.
    const auto steps = r().value("meeting", "return window.__steps;").dump();
    EXPECT_NE(steps.find("progress:Saving the recording…"), std::string::npos) << steps;
    EXPECT_NE(steps.find("progress:Saving the notes…"), std::string::npos) << steps;

    // The main window finds it by a word that was said.
    go("meetings");
    // The title typed into the panel has to arrive in another window's list without a reload asked
    // for by the road. The texts are compared whole, so a shortened title would not be accepted.
    ASSERT_TRUE(
        r().page_until("main",
                       "[...document.querySelectorAll('#meetings-list .title')].some((b) => "
                       "b.textContent === 'Spring campaign budget')"))
        << r().text("main", "#meetings");
    // The list names the call's application, not the two track labels.
    const auto listed = r().text("main", "#meetings-list li[data-id] .meta");
    EXPECT_NE(listed.find("Zoom"), std::string::npos) << listed;
    EXPECT_EQ(listed.find("You"), std::string::npos) << listed;
    r().shot("main", "meetings-list");
    // Found in its title and in a line: listed once, the places under it.
    ASSERT_TRUE(r().type("main", "#meetings-search", "budget"));
    // The marked word exists in a searched list and not in the plain one. Waiting for it makes
    // sure that the counts below are taken from the search result and not from the list drawn
    // before the typing.
    ASSERT_TRUE(r().page_until("main", "document.querySelector('#meetings-list mark')"))
        << r().text("main", "#meetings");
    EXPECT_NE(r().text("main", "#meetings-list").find("Spring campaign budget"), std::string::npos);
    // The child selector counts the entries directly in the list. The places found are list items
    // too, nested under their meeting, and would be counted as meetings by a plain descendant
    // selector.
    EXPECT_EQ(r().value("main", "return document.querySelectorAll('#meetings-list > li').length;"),
              1)
        << r().text("main", "#meetings-list");
    // The word stands in the title and in what the microphone side says, so one meeting must show
    // at least two places. The upper count is left open because the speech repeats for as long as
    // the meeting runs.
    EXPECT_TRUE(r().value("main",
                          "return document.querySelectorAll('#meetings-list .hits "
                          "li').length >= 2;") == true)
        << r().text("main", "#meetings-list");
    r().shot("main", "meetings-search");
    // A line found opens the meeting at that line: the last one found.
    const auto at = r().value("main",
                              "const hits = document.querySelectorAll('#meetings-list "
                              "[data-hit=line]'); const last = hits[hits.length - 1];"
                              " last.click(); return last.dataset.at;");
    // A hit without a position would come back as something other than a string. Stopping here
    // keeps the comparison with data-start below from being made against an empty value.
    ASSERT_TRUE(at.is_string()) << r().text("main", "#meetings-list");
    ASSERT_TRUE(
        r().page_until("main", "document.querySelector('#meeting-detail .transcript .line.found')"))
        << r().text("main", "#meeting-detail");
    // The hit's data-at and the marked line's data-start must be the same position. With several
    // hits, taking the last one also shows up a page that simply marks the first line holding the
    // word.
    EXPECT_EQ(r().value("main",
                        "return document.querySelector('#meeting-detail .transcript "
                        ".line.found').dataset.start;"),
              at);
    EXPECT_NE(r().text("main", "#meeting-detail .transcript .line.found").find("budget"),
              std::string::npos)
        << r().text("main", "#meeting-detail");
    // The recording was saved along with the notes, so the stored meeting has to offer a player.
    // Its absence would mean that the notes were kept and the sound was not.
    ASSERT_TRUE(r().page_until("main", "document.querySelector('#meeting-detail audio')"))
        << r().text("main", "#meeting-detail");
    r().shot("main", "meeting-detail");
    // Copy and Delete in the meeting's own view; Delete asks first.
    ASSERT_TRUE(r().click("main", "#meeting-detail [data-action=copy]"));
    ASSERT_TRUE(r().page_until(
        "main", "document.getElementById('meeting-detail-status').dataset.kind === 'ok'"))
        << r().text("main", "#meeting-detail-status");
    EXPECT_EQ(r().text("main", "#meeting-detail-status"), "The notes are on the clipboard.");
    ASSERT_TRUE(r().click("main", "#meeting-detail [data-action=delete]"));
    ASSERT_TRUE(r().page_until(
        "main", "document.querySelector('#meeting-detail [data-action=confirm-delete]')"));
    r().shot("main", "meeting-detail-delete-asks");
    ASSERT_TRUE(r().click("main", "#meeting-detail [data-action=cancel-delete]"));
    // Asking and then cancelling must not have deleted anything. The count comes from the store
    // through its command, because the detail view would look the same whether or not the entry
    // behind it still existed.
    EXPECT_EQ(r().command("meeting_store_list")["value"].size(), 1u);

    // Delete asks first.
    r().type("main", "#meetings-search", "");
    // Meetings is already the page shown, so going there again would change nothing. The detour by
    // way of home makes it a real change of page, and the list takes the place of the open
    // meeting.
    go("home");
    go("meetings");
    // The data-id attribute picks the meetings themselves and passes over other list items, such
    // as the places found by a search. The same selector is put into the page expressions below,
    // which ask, confirm and then check that the entry is gone.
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
    // An empty array is the expected answer because the road began without stored meetings. The
    // page has already dropped the entry at this point; this shows that the store has dropped it
    // too.
    EXPECT_EQ(r().command("meeting_store_list")["value"], Json::array());
}

// The service drops the meeting's connection with a segment not answered
// yet: the panel says so, takes a new session, and that segment's line still
// comes, once, in its place and on its own side. A call offered before the
// notes are saved leaves them as they are.
TEST_F(Roads, ADroppedMeetingConnectionLosesNoLine) {
    const auto me = spoken("Let us go through the budget for the spring campaign.");
    const auto them = spoken("Agreed, and I will send the numbers by Friday.");
    ASSERT_GE(me.size(), 16000u) << "espeak-ng and sox make the meeting's speech";
    ASSERT_NO_FATAL_FAILURE(signed_in_page());
    AtRoadEnd cleanup([&] {
        r().sim("audio.remove_process", {{"object", kZoomProcess}});
        r().sessions->drop_meeting_session_at_segment(0);
        r().sessions->set_meeting_text(nullptr);
        r().command("meeting_configure", {{"enabled", false},
                                          {"detect", true},
                                          {"hotkey", true},
                                          {"openKey", nullptr},
                                          {"protected", false}});
        without_meeting_window();
    });
    ASSERT_EQ(r().sim("audio.set_input_signal", {{"device", 50},
                                                 {"rate", 16000},
                                                 {"buffers", {1}},
                                                 {"samples", track(me, 0.2, 2.4, 6.0)}})["ok"],
              true);
    ASSERT_EQ(
        r().sim("audio.set_system_audio",
                {{"rate", 16000}, {"buffers", {1}}, {"samples", track(them, 3.0, 2.4, 6.0)}})["ok"],
        true);
    r().sessions->set_meeting_text([](int track, std::uint64_t at) {
        return "Line " + std::to_string(track) + " at " + std::to_string(at) + ".";
    });
    const auto sessions_before = r().sessions->sessions().size();
    // The drop is planned before the meeting starts, because the first session must already carry
    // it. Planned after the start, it could come too late for the segment it is meant for.
    r().sessions->drop_meeting_session_at_segment(2);
    // Detection stays off at first, so the panel opens through the button on the Meetings page and
    // no offer interferes. It is turned on much later, when the notes are waiting to be saved.
    ASSERT_EQ(r().command("meeting_configure", {{"enabled", true},
                                                {"detect", false},
                                                {"hotkey", false},
                                                {"openKey", nullptr},
                                                {"protected", false}})["ok"],
              true);
    without_meeting_window();
    go("meetings");
    ASSERT_TRUE(r().click("main", "#meetings-new"));
    // The panel's window is new, and its buttons do nothing useful until its script has run. The
    // ready mark is the page's own word that the clicks which follow will be heard.
    ASSERT_TRUE(
        r().page_until("meeting", "document.documentElement.dataset.ready === 'true'", kFirstLoad));
    ASSERT_TRUE(r().click("meeting", "#opt-record"));  // the notes alone
    // The message about the lost connection may be replaced by the next one within moments, too
    // fast for polling. The observer keeps each status text as it appears, and it is installed
    // before the start so that no message of the meeting escapes it.
    r().eval("meeting", R"JS(
        window.__said = [];
        const line = document.getElementById('meeting-status');
        new MutationObserver(() => window.__said.push(line.textContent))
          .observe(line, {subtree: true, childList: true, characterData: true});
        return true;)JS");
    ASSERT_TRUE(r().click("meeting", "#meeting-start"));
    ASSERT_TRUE(r().page_until(
        "meeting", "document.getElementById('panel').dataset.view === 'live'", kPatience))
        << r().text("meeting", "#meeting-status") << "\n"
        << r().log();

    // The dropped segment, then a second session that takes it.
    std::string dropped;
    const auto deadline = std::chrono::steady_clock::now() + 40s;
    while (dropped.empty() && std::chrono::steady_clock::now() < deadline) {
        const auto all = r().sessions->sessions();
        // The sessions of this road are gone through again on each round, because the drop can be
        // noted in a session that already existed the round before.
        for (std::size_t i = sessions_before; i < all.size(); ++i)
            if (!all[i].dropped.empty()) dropped = all[i].dropped;
        if (dropped.empty()) r().idle(200ms);
    }
    ASSERT_FALSE(dropped.empty()) << r().text("meeting", "#segments");
    const auto colon = dropped.find(':');
    const std::string dropped_line = "#segments li[data-track=\"" + dropped.substr(0, colon) +
                                     "\"][data-start=\"" + dropped.substr(colon + 1) + "\"]";
    // The line can appear only after a second session has answered the segment the first one left
    // open, so it gets its own limit of 20 seconds. On failure the collected status texts show how
    // far the reconnection came.
    ASSERT_TRUE(r().page_until("meeting", "document.querySelector('" + dropped_line + "')", 20s))
        << r().text("meeting", "#segments") << "\n"
        << r().value("meeting", "return window.__said;").dump();
    EXPECT_EQ(r().text("meeting", dropped_line + " .text"),
              "Line " + dropped.substr(0, colon) + " at " + dropped.substr(colon + 1) + ".");
    // Both messages are looked for in the collected list, because the second one replaces the
    // first in the status line. Reading the line itself would show one of them at best.
    const auto said = r().value("meeting", "return window.__said;").dump();
    EXPECT_NE(said.find("The connection to the service dropped."), std::string::npos) << said;
    EXPECT_NE(said.find("Connected again."), std::string::npos) << said;

    // Every line once, with its own text, the microphone's as "You".
    const auto lines = r().value("meeting", R"JS(
        return [...document.querySelectorAll('#segments li')].map((li) =>
          [li.dataset.track, li.dataset.start, li.querySelector('.who').textContent,
           li.querySelector('.text').textContent]);)JS");
    ASSERT_TRUE(lines.is_array()) << lines;
    // Track and position together name a segment. insert reports false for a pair that is already
    // in the set, which is how a segment sent to both sessions and drawn twice is found.
    std::set<std::string> seen;
    for (const auto& l : lines) {
        const std::string track = l[0].get<std::string>(), start = l[1].get<std::string>();
        EXPECT_TRUE(seen.insert(track + ":" + start).second) << "twice: " << l << "\n" << lines;
        EXPECT_EQ(l[3], "Line " + track + " at " + start + ".") << lines;
        // rfind with position 0 tests for a prefix. Comparing its result with track == "0" checks
        // both directions at once: a microphone line must begin with "You ·", and a line of the
        // other side must not.
        EXPECT_EQ(l[2].get<std::string>().rfind("You ·", 0) == 0, track == "0") << lines;
    }
    ASSERT_TRUE(r().click("meeting", "#meeting-stop"));
    ASSERT_TRUE(
        r().page_until("meeting", "document.getElementById('panel').dataset.view === 'finish'"));

    // A call offered while these notes wait to be saved neither hides them
    // nor renames them.
    const auto title =
        r().value("meeting", "return document.getElementById('meeting-title').value;");
    // The road listens for the offer itself, so that it knows the offer has reached this page.
    // Without that, the checks below could pass merely because nothing had arrived yet. The
    // listener must exist before the call is set up and detection is turned on.
    r().eval("meeting", R"JS(
        window.__offers = [];
        window.__QUILLMORNE_IPC__.listen('meeting://detected', (m) => window.__offers.push(m));
        return true;)JS");
    r().sim("workspace.add_app",
            {{"pid", kZoomProcess}, {"name", "zoom.us"}, {"bundleId", "us.zoom.xos"}});
    ASSERT_EQ(r().sim("audio.set_process", {{"object", kZoomProcess},
                                            {"pid", kZoomProcess},
                                            {"bundleId", "us.zoom.xos"},
                                            {"runningInput", true},
                                            {"runningOutput", true}})["ok"],
              true);
    // The same settings as at the start, except that detection is now on. The call was put in
    // place just before, so this is the moment at which it can be offered.
    ASSERT_EQ(r().command("meeting_configure", {{"enabled", true},
                                                {"detect", true},
                                                {"hotkey", false},
                                                {"openKey", nullptr},
                                                {"protected", false}})["ok"],
              true);
    ASSERT_TRUE(r().page_until("meeting", "window.__offers.length > 0", kPatience));
    // The road's own listener has seen the offer, but the page's handling of it may still be
    // running. The short wait gives a wrong change of view or title the time to show itself.
    r().idle(300ms);
    EXPECT_EQ(r().value("meeting", "return document.getElementById('panel').dataset.view;"),
              "finish");
    EXPECT_EQ(r().value("meeting", "return document.getElementById('meeting-title').value;"),
              title);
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
    // The whole list is compared and not just searched for the term. It therefore also fails if
    // the account already had entries or if the term was stored twice.
    EXPECT_EQ(r().library.terms(subject()), std::vector<std::string>{"Quillmorne"});
    r().shot("main", "library-term-added");
    // The same term again is refused, in words.
    ASSERT_TRUE(r().type("main", "#library-body [data-add] input", "Quillmorne"));
    ASSERT_TRUE(r().click("main", "#library-body [data-add] button"));
    ASSERT_TRUE(r().page_until(
        "main",
        "document.querySelector('#library-body [data-add] .status').dataset.kind === 'error'"));
    // The refusal leaves the page usable: the text goes into the form's own status, and the road
    // goes on to edit the entry that is there. The second attempt must not have added a row, since
    // the selectors below take the first entry they find.
    EXPECT_EQ(r().text("main", "#library-body [data-add] .status"),
              "Not saved. This entry is already in the library.");
    r().shot("main", "library-term-refused");

    ASSERT_TRUE(r().click("main", "#library-body [data-entry] [data-action=edit]"));
    // Typing replaces what the field holds. The stored result further down is "Quillmorne Studio"
    // alone and not the old term with the new one behind it.
    ASSERT_TRUE(r().type("main", "#library-body [data-entry] input", "Quillmorne Studio"));
    r().shot("main", "library-term-editing");
    ASSERT_TRUE(r().click("main", "#library-body [data-entry] [data-action=save]"));
    ASSERT_TRUE(r().page_until("main",
                               "[...document.querySelectorAll('#library-body [data-entry] "
                               ".text')].some((n) => n.textContent === 'Quillmorne Studio')"))
        << r().text("main", "#library");
    EXPECT_EQ(r().library.terms(subject()), std::vector<std::string>{"Quillmorne Studio"});
    // Delete asks first; Cancel keeps the entry.
    ASSERT_TRUE(r().click("main", "#library-body [data-entry] [data-action=delete]"));
    ASSERT_TRUE(r().page_until("main", "document.querySelector('[data-action=confirm-delete]')"));
    // The question is on the screen at this moment and the entry is still stored. This catches a
    // page that deletes on the first click and asks afterwards.
    EXPECT_EQ(r().library.terms(subject()), std::vector<std::string>{"Quillmorne Studio"});
    EXPECT_EQ(r().text("main", "#library-body .confirm span"), "Delete “Quillmorne Studio”?");
    r().shot("main", "library-term-delete-asks");
    ASSERT_TRUE(r().click("main", "[data-action=cancel-delete]"));
    // The question has to be gone before the library is read again. Otherwise the check could run
    // before the click on Cancel had taken effect and would prove nothing.
    ASSERT_TRUE(r().page_until("main", "!document.querySelector('[data-action=confirm-delete]')"));
    EXPECT_EQ(r().library.terms(subject()), std::vector<std::string>{"Quillmorne Studio"});
    ASSERT_TRUE(r().click("main", "#library-body [data-entry] [data-action=delete]"));
    ASSERT_TRUE(r().click("main", "[data-action=confirm-delete]"));
    ASSERT_TRUE(r().page_until("main", "!document.querySelector('#library-body [data-entry]')"));
    EXPECT_TRUE(r().library.terms(subject()).empty());
    // The empty list says what belongs in it.
    ASSERT_TRUE(r().page_until("main", "document.querySelector('#library-body .empty')"));

    // An import says what it took and what it skipped.
    ASSERT_TRUE(r().page_until("main", "document.getElementById('library-import-file')"));
    // A script may not put a path into a file input, so a DataTransfer supplies the list of files.
    // Setting it from a script fires no event, which is why the change event is sent by hand. The
    // content holds two words, one snippet, a blank line and a line with no trigger before its
    // arrow.
    r().eval("main", R"JS(
        const input = document.getElementById('library-import-file');
        const file = new File(['Alpha\nBeta\n\nbrb => Be right back.\n=> no trigger\n'], 'words.txt',
                              {type: 'text/plain'});
        const transfer = new DataTransfer();
        transfer.items.add(file);
        input.files = transfer.files;
        input.dispatchEvent(new Event('change', {bubbles: true}));
        return true;)JS");
    // The status element may not exist yet when the wait begins. The optional chaining then yields
    // undefined, which is simply not 'ok'; a plain access would throw.
    ASSERT_TRUE(r().page_until("main",
                               "document.getElementById('library-import-status')?.dataset.kind "
                               "=== 'ok'"))
        << r().text("main", "#library");
    // Alpha and Beta make two words, and the brb line makes one snippet. Neither the blank line
    // nor the line without a trigger is taken, yet the count of skipped lines is 1, so one of
    // these two is passed over without being counted.
    EXPECT_EQ(r().text("main", "#library-import-status"),
              "Imported. Words: 2, snippets: 1. Skipped: 1 (empty, already in the library, or "
              "over its limit).");
    r().shot("main", "library-imported");
    // The extra parentheses are needed. The preprocessor does not see braces as grouping, so the
    // comma between the two terms would otherwise split the macro's arguments.
    EXPECT_EQ(r().library.terms(subject()), (std::vector<std::string>{"Alpha", "Beta"}));
    // The imported entries are removed through the commands, with the ids from this answer. The
    // snippet part below works on the first entry it finds and needs an empty library to be sure
    // which one that is.
    const auto imported = r().command("library_get")["value"];
    for (const auto& e : imported["dictionary"])
        r().command("library_delete_term", {{"entryId", e["id"]}});
    for (const auto& e : imported["snippets"])
        r().command("library_delete_snippet", {{"entryId", e["id"]}});
    // The deletions went past the page, so its list may still show the old entries. Leaving and
    // coming back makes it load again, and the wait that follows asks for both the form and the
    // absence of any entry.
    go("home");
    go("library");
    ASSERT_TRUE(r().page_until("main",
                               "document.querySelector('#library-body [data-add]') && "
                               "!document.querySelector('#library-body [data-entry]')"));

    // A snippet.
    ASSERT_TRUE(r().click("main", "#library-tabs [data-tab=snippets]"));
    // The form for snippets has a textarea for the replacement, which is how the page shows that
    // the tab has changed. Typing sooner could put the trigger into the form for terms.
    ASSERT_TRUE(r().page_until("main",
                               "document.querySelector('#library-body [data-add] "
                               "textarea')"));
    ASSERT_TRUE(r().type("main", "#library-body [data-add] input", "brb"));
    ASSERT_TRUE(r().type("main", "#library-body [data-add] textarea", "Be right back."));
    ASSERT_TRUE(r().click("main", "#library-body [data-add] button"));
    ASSERT_TRUE(r().page_until("main", "document.querySelector('#library-body [data-entry]')"))
        << r().text("main", "#library");
    EXPECT_EQ(r().text("main", "#library-body [data-entry] .text"), "brb → Be right back.");
    r().shot("main", "library-snippet-added");
    ASSERT_TRUE(r().click("main", "#library-body [data-entry] [data-action=edit]"));
    // A replacement of two lines keeps its line break, shown and edited.
    ASSERT_TRUE(r().type("main", "#library-body [data-entry] textarea",
                         "I will be right back.\nWait for me."));
    ASSERT_TRUE(r().click("main", "#library-body [data-entry] [data-action=save]"));
    // The doubled backslash leaves \n as an escape for JavaScript to read. A single one would put
    // a real line break inside the quoted string, which is a syntax error, and the wait would
    // never succeed.
    ASSERT_TRUE(r().page_until("main",
                               "document.querySelector('#library-body [data-entry] "
                               ".text').textContent === 'brb → I will be right back.\\nWait for "
                               "me.'"))
        << r().text("main", "#library");
    // The library is read back through the command to see what was stored. The page's text alone
    // could have come from what was typed and never have left the page.
    const auto document = r().command("library_get");
    ASSERT_EQ(document["ok"], true) << document;
    ASSERT_EQ(document["value"]["snippets"].size(), 1u) << document;
    EXPECT_EQ(document["value"]["snippets"][0]["replacement"],
              "I will be right back.\nWait for me.");
    // innerText follows the way the text is laid out, so the line break appears in it just when
    // the page really shows two lines. textContent would contain the break even if both sentences
    // ran together on the screen.
    EXPECT_EQ(r().value("main",
                        "return document.querySelector('#library-body [data-entry] "
                        ".replacement').innerText;"),
              "I will be right back.\nWait for me.");
    r().shot("main", "library-snippet-two-lines");
    ASSERT_TRUE(r().click("main", "#library-body [data-entry] [data-action=edit]"));
    // Opened again, the editor must offer the replacement with its line break. A field that
    // flattened it would lose the second line's start at the next save. Cancel then leaves the
    // entry as it was stored.
    EXPECT_EQ(r().value("main",
                        "return document.querySelector('#library-body [data-entry] "
                        "textarea').value;"),
              "I will be right back.\nWait for me.");
    ASSERT_TRUE(r().click("main", "#library-body [data-entry] [data-action=cancel]"));
    ASSERT_TRUE(r().click("main", "#library-body [data-entry] [data-action=delete]"));
    ASSERT_TRUE(r().click("main", "[data-action=confirm-delete]"));
    ASSERT_TRUE(r().page_until("main", "!document.querySelector('#library-body [data-entry]')"));
    EXPECT_EQ(r().command("library_get")["value"]["snippets"], Json::array());
    r().shot("main", "library-snippets-empty");
    // The tab is put back to the terms, where this road began. Its first steps type into the form
    // without choosing a tab, and would meet the snippet form if the page remembered the last one.
    ASSERT_TRUE(r().click("main", "#library-tabs [data-tab=terms]"));
}

TEST_F(Roads, TheUpdateStatusAfterACheck) {
    const auto status = r().command("updates_status");
    ASSERT_EQ(status["ok"], true) << status;
    // A check that finds nothing offered drops what was staged (a check
    // that fails, as on a busy machine, keeps it: then check again).
    const auto nothing_staged = [&] {
        // The phase is idle once nothing is staged. A failed check keeps the staged release and is
        // tried again, three times at most; after that the answer is false and the caller decides.
        // The cleanup ignores the result, while the road itself asserts it.
        for (int attempt = 0; attempt < 3; ++attempt) {
            const auto after = r().command("updates_check_now");
            if (after["ok"] == true && after["value"]["phase"] == "idle") return true;
        }
        return false;
    };
    // The release has to be withdrawn before the check. The other way round, the check would find
    // it still on offer and leave it staged for the roads that follow.
    AtRoadEnd cleanup([&] {
        r().updates.withdraw("development");
        nothing_staged();
    });
    // The release is signed with the key this run was given, since it has to pass the program's
    // own check before Install is offered. Its number is looked for in the status text, first as
    // present and later as gone.
    r().updates.offer("development", standin::signed_release(r().update_key, "99.0.0"));
    go("home");
    ASSERT_TRUE(
        r().page_until("main", "document.querySelector('#update-status [data-action=check]')"))
        << r().text("main", "#update-status");
    ASSERT_TRUE(r().click("main", "#update-status [data-action=check]"));
    // The Install button takes the place of Check once the release is staged. That includes
    // fetching and checking it, hence the 40 second limit. The log is printed because the status
    // line alone may not say which of these steps failed.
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
    // The old number must be gone and the time of the last check shown. Together they tell a check
    // that found nothing from a page that has not been drawn again since the offer.
    EXPECT_EQ(r().text("main", "#update-text").find("99.0.0"), std::string::npos);
    EXPECT_NE(r().text("main", "#update-status").find("Last checked"), std::string::npos)
        << r().text("main", "#update-status");
    r().shot("main", "updates-checked");
}

// Install pressed while a dictation runs installs nothing; the sidebar says
// why under the status instead of going quiet, until the person checks
// again.
TEST_F(Roads, AnInstallHeldBackByADictationSaysSo) {
    const auto idle_again = [&] {
        for (int attempt = 0; attempt < 3; ++attempt) {
            const auto after = r().command("updates_check_now");
            if (after["ok"] == true && after["value"]["phase"] == "idle") return true;
        }
        return false;
    };
    // The order matters here. The dictation is ended first, Fn let go and Escape tapped, because a
    // running dictation is what holds the updates back. Only then is the release withdrawn and
    // checked away. Waiting for idle has a limit and its result is not used, so the rest of the
    // cleanup runs in either case.
    AtRoadEnd cleanup([&] {
        // Escape ends the dictation the Fn key started.
        r().sim("keys.release", {{"code", 63}});
        r().sim("keys.press", {{"code", 53}});
        r().sim("keys.release", {{"code", 53}});
        r().page_until("main", "window.__quillmorneDictation.state() === 'idle'", 5s);
        r().command("hide_overlay");
        r().updates.withdraw("development");
        idle_again();
    });
    ASSERT_NO_FATAL_FAILURE(signed_in_page());
    r().updates.offer("development", standin::signed_release(r().update_key, "99.0.0"));
    // The check is repeated until the release is staged, because a single one can fail on a busy
    // machine. This road prepares the offer through the command; pressing Check on the page is
    // walked in the road before.
    ASSERT_TRUE(r().pump_until(
        [&] { return r().command("updates_check_now")["value"]["phase"] == "ready"; }, 60s))
        << r().command("updates_status");
    // Should the dictation not hold it back, the check before installing
    // finds nothing offered and installs nothing either.
    r().updates.withdraw("development");
    go("home");
    ASSERT_TRUE(
        r().page_until("main", "document.querySelector('#update-status [data-action=install]')"))
        << r().text("main", "#update-status");

    // Fn is pressed and not let go until the cleanup, so the dictation is still running when
    // Install is clicked. Waiting for the listening bubble makes sure of that, as the key press
    // alone says nothing about the program having started.
    ASSERT_EQ(r().sim("keys.press", {{"code", 63}})["ok"], true);
    ASSERT_TRUE(r().page_until("overlay",
                               "document.getElementById('bubble').dataset.state === 'listening'"))
        << r().log();
    ASSERT_TRUE(r().click("main", "#update-status [data-action=install]"));
    ASSERT_TRUE(r().page_until("main", "document.getElementById('update-refusal')"))
        << r().text("main", "#update-status");
    EXPECT_EQ(r().text("main", "#update-refusal"),
              "The update waits until your dictation or meeting has ended.");
    r().shot("main", "updates-install-held-back");

    // News of the update service (a check): the refusal is past.
    r().command("updates_check_now");
    // The refusal belongs to one press of the button. News from the update service clears it
    // although the dictation is still held at this point, so the line does not stand for a state
    // that is being watched.
    EXPECT_TRUE(r().page_until("main", "!document.getElementById('update-refusal')"))
        << r().text("main", "#update-status");
}

TEST_F(Roads, AShortcutRecordedOnTheSettingsPage) {
    ASSERT_NO_FATAL_FAILURE(signed_in_page());
    // Storing the old shortcuts is not enough, since the keyboard hook keeps the ones it was last
    // told. The command shortcuts_changed makes the program take them up again; without it the
    // dictations of later roads would not answer to Fn.
    AtRoadEnd cleanup([&] {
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
    // The button is disabled while a recording runs. Key events sent before that would reach a
    // page that is not recording yet and be lost.
    ASSERT_TRUE(
        r().page_until("main", "document.querySelector('button[data-shortcut=flow]').disabled"));
    // Both keys go down and neither comes up, so the page shows a combination still being held.
    // The two key caps awaited next prove that it gathers keys and does not finish at the first
    // one.
    r().eval("main", R"JS(
        const key = (type, code) => document.dispatchEvent(new KeyboardEvent(type, {code, bubbles: true}));
        key('keydown', 'ControlLeft'); key('keydown', 'KeyK');
        return true;)JS");
    ASSERT_TRUE(r().page_until("main",
                               "document.querySelectorAll('#settings-shortcuts "
                               "[data-caps=flow] kbd').length === 2"));
    r().shot("main", "settings-shortcut-recording");
    // Letting go of both keys is what completes the recording. The keys go up in the opposite
    // order to how they went down, and the stored shortcut still names them in the order they were
    // pressed: ControlLeft+KeyK.
    r().eval("main", R"JS(
        const key = (type, code) => document.dispatchEvent(new KeyboardEvent(type, {code, bubbles: true}));
        key('keyup', 'KeyK'); key('keyup', 'ControlLeft');
        return true;)JS");
    ASSERT_TRUE(r().page_until("main",
                               "document.querySelector('#settings-shortcuts "
                               "[data-line=flow]').dataset.kind === 'ok'"))
        << r().text("main", "#settings-shortcuts");
    EXPECT_EQ(stored("studio.shortcut.flow"), "ControlLeft+KeyK");
    // The stored value shows what the page saved; the log line shows what the program took up. It
    // names both shortcuts, so it also confirms that the second one was left alone.
    EXPECT_TRUE(r().log_has("studio_flow=ControlLeft+KeyK studio_true=ControlLeft+MetaLeft"))
        << r().log();
    r().shot("main", "settings-shortcut-recorded");

    // Fn comes through the keyboard hook while the page records.
    ASSERT_TRUE(r().click("main", "button[data-shortcut=true]"));
    ASSERT_TRUE(
        r().page_until("main", "document.querySelector('button[data-shortcut=true]').disabled"));
    // The disabled button shows that the page is recording, but not that the keyboard hook has
    // heard of it. The pause gives that message time to arrive, or Fn could be handled as an
    // ordinary shortcut.
    r().idle(300ms);
    // This press goes through the simulated keyboard and not through an event made in the page,
    // because Fn reaches the page by way of the program's hook.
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
    // A single letter pressed and let go would make a shortcut that goes off with ordinary typing.
    // The page must refuse it and keep ControlLeft+KeyK from the first part, which the stored
    // value confirms.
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
    AtRoadEnd cleanup([&] { r().command("store_set", {{"key", "selectedMic"}, {"value", ""}}); });
    // Settings may already be the page on show from the road before. Going home first makes it
    // load afresh, without scores or a status that an earlier comparison left there.
    go("home");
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
    // Either result ends the wait, so a failed comparison is reported at once instead of after the
    // full patience. The assertion that follows then insists on the good one and prints the page's
    // words.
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
    // A row without a score gives undefined in the page, which does not arrive here as a string.
    // The loop therefore refuses both a row with no value and one with an empty value.
    ASSERT_TRUE(scores.is_array()) << scores;
    EXPECT_GE(scores.size(), 1u) << scores;
    for (const auto& s : scores)
        EXPECT_TRUE(s.is_string() && !s.get<std::string>().empty()) << scores;
    // Said in seconds of speech, not in the detector's frames.
    EXPECT_EQ(r().value("main",
                        "return [...document.querySelectorAll('#mic-scores li')]"
                        ".every((li) => /: \\d+\\.\\d s of speech$/.test(li.textContent));"),
              true)
        << r().text("main", "#mic-scores");
    // The device list names the microphones now, without opening the page again.
    EXPECT_TRUE(
        r().page_until("main", "document.querySelectorAll('#mic-select option').length > 1"))
        << r().text("main", "#mic-select");
    r().shot("main", "settings-microphone-compared");
    // The best one is a click away.
    ASSERT_TRUE(r().page_until("main", "!document.getElementById('mic-use-best').hidden"))
        << r().text("main", "#settings-microphone");
    ASSERT_TRUE(r().click("main", "#mic-use-best"));
    ASSERT_TRUE(r().page_until(
        "main",
        "document.getElementById('mic-compare-status').textContent.startsWith('Now using ')"))
        << r().text("main", "#mic-compare-status");
    // The status text, the selected device and the stored setting have to agree. A button that
    // changed the list without storing the choice would pass the first two and fail the last.
    const auto chosen = r().value("main", "return document.getElementById('mic-select').value;");
    EXPECT_TRUE(chosen.is_string() && !chosen.get<std::string>().empty()) << chosen;
    EXPECT_EQ(stored("selectedMic"), chosen);
    r().shot("main", "settings-microphone-chosen");

    // Test listens until the same button, now "Stop test", ends it.
    ASSERT_TRUE(r().click("main", "#mic-test"));
    ASSERT_TRUE(
        r().page_until("main", "document.getElementById('mic-test').textContent === 'Stop test'"))
        << r().text("main", "#mic-test");
    r().shot("main", "settings-microphone-testing");
    ASSERT_TRUE(r().click("main", "#mic-test"));
    EXPECT_TRUE(
        r().page_until("main", "document.getElementById('mic-test').textContent === 'Test'"))
        << r().text("main", "#mic-test");
}

TEST_F(Roads, ThePlacementScreen) {
    ASSERT_NO_FATAL_FAILURE(signed_in_page());
    // Placement is a window of its own and would stay open if the road stopped halfway. The
    // position goes back to the bottom, which is also what this road expects to find selected when
    // it starts.
    AtRoadEnd cleanup([&] {
        r().command("store_set", {{"key", "overlayBubblePosition"}, {"value", "bottom"}});
        r().command("window:close", {{"label", "placement"}});
    });
    go("settings");
    ASSERT_TRUE(r().click("main", "#bubble-place"));
    // The window is opened for the first time here, so it gets the longer wait. Asking for the
    // selected option instead of its mere presence shows that the stored position was read.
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
    // Done has not been clicked yet, so the choice is stored as soon as it is made. Done just
    // closes the window, and the wait after it looks for nothing else.
    EXPECT_EQ(stored("overlayBubblePosition"), "top");
    // The settings page, open behind it, follows at once.
    EXPECT_TRUE(
        r().page_until("main", "document.getElementById('bubble-position').value === 'top'"));
    r().shot("placement", "placement-top");
    ASSERT_TRUE(r().click("placement", "#placement-done"));
    // The answer is compared with true and not with false. A window that is closed and no longer
    // known may give no value at all, and that has to count as not visible as well.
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
    // The simulated application becomes the front one before Fn is pressed, so that the dictation
    // has a text field to write into. The end of the road reads that field by the same pid.
    r().sim("workspace.set_frontmost", {{"pid", 503}});
    ASSERT_EQ(r().sim("keys.press", {{"code", 63}})["ok"], true);
    ASSERT_TRUE(r().page_until("overlay",
                               "document.getElementById('bubble').dataset.state === 'listening'"))
        << r().log();
    // Place and size are read while the bubble is listening. After the key is let go the bubble
    // may change or vanish, and the numbers would describe another state.
    const auto position = r().command("window:outer-position", {{"label", "overlay"}});
    const auto size = r().command("window:outer-size", {{"label", "overlay"}});
    const auto monitor = r().command("window:primary-monitor");
    // Held, not tapped: a tap would leave dictation listening hands-free.
    r().idle(1200ms);
    r().sim("keys.release", {{"code", 63}});
    ASSERT_EQ(position["ok"], true) << position;
    ASSERT_EQ(monitor["ok"], true) << monitor;
    // The middle of the window is compared with the middle of the screen. On a screen 1000 high, a
    // bubble 100 high at y 40 has its middle at 90, below 500, and passes; at y 880 its middle is
    // 930 and it fails.
    const double y = position["value"]["y"].get<double>();
    const double height = size["value"]["height"].get<double>();
    const double screen = monitor["value"]["size"]["height"].get<double>();
    EXPECT_LT(y + height / 2, screen / 2) << position << size << monitor;
    // The place of the bubble must not cost the dictation its purpose: the spoken text still has
    // to land in the field. The search runs over the dumped answer, so other text around it would
    // not matter.
    EXPECT_TRUE(r().sim_until("apps.field_text", {{"pid", 503}}, [](const Json& v) {
        return v.dump().find(kTranscript) != std::string::npos;
    })) << r().log();
}

// Recordings that a crashed run left behind wait on the Meetings page:
// one is kept (it becomes a meeting with its recording), the other is
// thrown away after the page asks.
TEST_F(Roads, RecoveredRecordingsAreKeptOrThrownAway) {
    ASSERT_NO_FATAL_FAILURE(signed_in_page());
    // The development profile's data folder: the one with the log in it.
    fs::path data;
    // With an error code, a folder that cannot be read ends the loop instead of throwing. The path
    // then stays empty, and the assertion after the loop reports it.
    std::error_code ec;
    for (fs::directory_iterator it(r().home / "Library" / "Application Support", ec), end;
         !ec && it != end; it.increment(ec))
        if (fs::exists(it->path() / "logs")) data = it->path();
    ASSERT_FALSE(data.empty());
    // What earlier roads left unsaved (notes they closed without saving)
    // is not this road's.
    if (const auto left = r().command("meeting_leftovers_list"); left["ok"] == true)
        for (const auto& entry : left["value"])
            r().command("meeting_leftover_discard", {{"leftover", entry["id"]}});
    // Two leftovers are made, so that one can be kept and the other thrown away. They differ in
    // length, 64,000 and 128,000 bytes, and each sits in a folder of its own name with the sound
    // in audio.pcm.
    for (int n : {1, 2}) {
        const fs::path folder = data / ("meeting-recording-left-" + std::to_string(n));
        fs::create_directories(folder);
        std::string pcm(static_cast<std::size_t>(n) * 64'000, '\0');
        // Read as 16-bit little-endian samples, only the high byte is set: 0x10 gives 4096 and
        // -0x10 gives -4096. The sign changes every 64 bytes, that is every 32 samples, so the
        // recording is a tone and not silence. The bound i + 1 keeps the write inside the string.
        for (std::size_t i = 0; i + 1 < pcm.size(); i += 2)
            pcm[i + 1] = (i / 64) % 2 ? 0x10 : -0x10;
        // The stream is a temporary and is closed at the end of this statement. The file is
        // therefore complete on disk before the Meetings page asks for the leftovers.
        std::ofstream(folder / "audio.pcm", std::ios::binary) << pcm;
    }
    // Declared before the cleanup because the cleanup refers to it, and filled much later. While
    // it is empty no meeting was kept, and the cleanup then has none to delete.
    std::string kept_id;
    AtRoadEnd cleanup([&] {
        const auto left = r().command("meeting_leftovers_list");
        if (left["ok"] == true)
            for (const auto& entry : left["value"])
                r().command("meeting_leftover_discard", {{"leftover", entry["id"]}});
        if (!kept_id.empty()) r().command("meeting_store_delete", {{"id", kept_id}});
    });
    go("home");
    go("meetings");
    const std::string entries = "document.querySelectorAll('#recordings-list li[data-leftover]')";
    // Exactly two are expected, which holds because older leftovers were discarded above. The
    // section must also have been made visible, since entries in a hidden one would be of no use
    // to a person.
    ASSERT_TRUE(r().page_until(
        "main", entries + ".length === 2 && !document.getElementById('recordings').hidden"))
        << r().text("main", "#recordings");
    const std::string shown = r().text("main", "#recordings");
    EXPECT_NE(shown.find("Recovered recordings"), std::string::npos) << shown;
    // The texts "recordings." and "quillmorne_error" would be a key of the string table and an
    // error code that reached the screen in place of words. The first check is case-sensitive and
    // does not mind the heading "Recovered recordings".
    EXPECT_EQ(shown.find("recordings."), std::string::npos) << shown;
    EXPECT_EQ(shown.find("quillmorne_error"), std::string::npos) << shown;
    r().shot("main", "meetings-recovered");

    // The click takes the first entry, whichever of the two recordings that is. Nothing after it
    // depends on which one was kept, only that one of them remains.
    ASSERT_TRUE(r().click("main", "#recordings-list li[data-leftover] [data-action=keep]"));
    ASSERT_TRUE(r().page_until("main", entries + ".length === 1"))
        << r().text("main", "#recordings");
    EXPECT_EQ(r().text("main", "#recordings-status"), "The recording is now among your meetings.");
    ASSERT_TRUE(
        r().page_until("main",
                       "[...document.querySelectorAll('#meetings-list .title')].some((b) => "
                       "b.textContent.startsWith('Recovered recording of'))"))
        << r().text("main", "#meetings-list");
    // The new meeting's id is found by the start of its title, as the rest of the title is not
    // fixed here. The id is needed both to read the recording and to delete the meeting in the
    // cleanup.
    const auto saved = r().command("meeting_store_list");
    for (const auto& entry : saved["value"])
        if (entry["title"].get<std::string>().rfind("Recovered recording of", 0) == 0)
            kept_id = entry["id"].get<std::string>();
    ASSERT_FALSE(kept_id.empty()) << saved;
    // Being listed among the meetings does not prove that the sound came along, so the recording
    // is asked for as well. The message is cut to 200 characters because an answer with audio in
    // it can be very long.
    const auto audio = r().command("meeting_recording_audio", {{"id", kept_id}});
    EXPECT_EQ(audio["ok"], true) << audio.dump().substr(0, 200);

    ASSERT_TRUE(r().click("main", "#recordings-list li[data-leftover] [data-action=discard]"));
    ASSERT_TRUE(r().page_until("main", "document.querySelector('[data-action=confirm-discard]')"));
    r().shot("main", "meetings-recovered-discard-asks");
    ASSERT_TRUE(r().click("main", "[data-action=confirm-discard]"));
    ASSERT_TRUE(r().page_until("main", "document.getElementById('recordings').hidden"))
        << r().text("main", "#recordings");
    EXPECT_EQ(r().command("meeting_leftovers_list")["value"], Json::array());
}

// Every error a page can be handed becomes a sentence of the string table:
// a code its own (a plain text of a command reaches the page as its code),
// anything else the general one, never the text itself.
TEST_F(Roads, ErrorsReachAPersonAsSentences) {
    // Each case pairs an error with the key of the sentence it should become. The error is a Json
    // value because some cases are objects and not texts. An unknown code in a known area leads to
    // that area's default, as with library and meeting, while an unknown area leads to
    // error.generic.
    const std::vector<std::pair<Json, std::string>> cases = {
        {"quillmorne_error:sign_in:credentials", "error.sign_in.credentials"},
        {"quillmorne_error:sign_in:unavailable", "error.sign_in.unavailable"},
        {"quillmorne_error:consent:field", "error.consent.field"},
        {"quillmorne_error:consent:no_call", "error.consent.no_call"},
        {"quillmorne_error:login_item:failed", "error.login_item.failed"},
        {"quillmorne_error:login_item:approval", "error.login_item.approval"},
        {"quillmorne_error:login_item:unavailable", "error.login_item.unavailable"},
        {"quillmorne_error:library:library_content_duplicate",
         "error.library.library_content_duplicate"},
        {"quillmorne_error:library:a_code_added_later", "error.library.default"},
        {"quillmorne_error:meeting:capture", "error.meeting.capture"},
        {"quillmorne_error:meeting:a_code_added_later", "error.meeting.default"},
        {"quillmorne_error:server_unreachable:Readiness request failed",
         "error.server_unreachable"},
        {"quillmorne_error:server_internal:HTTP 502", "error.server_internal"},
        // "expired" reads as such only after a session of this run (the
        // pages' own tests walk both); "required" reads the same either way.
        {"quillmorne_error:sign_in_required:required", "common.signInFirst"},
        {"quillmorne_error:sign_in_cancelled:", "error.sign_in_cancelled"},
        {"quillmorne_error:brain:unknown_entry", "error.brain.unknown_entry"},
        {"quillmorne_error:calendar:invalid_url", "error.calendar.invalid_url"},
        {"quillmorne_error:calendar:not_found", "error.calendar.not_found"},
        {"quillmorne_error:updates:nothing_staged", "error.updates.nothing_staged"},
        {"quillmorne_error:keychain:failed", "error.keychain"},
        {"quillmorne_error:sign_in:browser", "error.sign_in.browser"},
        {"quillmorne_error:sign_in:answer", "error.sign_in.answer"},
        {"quillmorne_error:storage:failed", "error.storage"},
        {"quillmorne_error:shell:not_found", "common.unavailable"},
        // Unknown codes and values, and plain texts (their words are never
        // read): the general sentence, never the text.
        {"quillmorne_error:internal:std::bad_alloc", "error.generic"},
        {"quillmorne_error:an_area_added_later:x_y", "error.generic"},
        {"email_sign_in:credentials", "error.generic"},
        {"command library_get not found", "error.generic"},
        {Json{{"message", "failed:field"}}, "error.generic"},
        {"x_y:z", "error.generic"},
        {"{\"error\":\"boom\"}", "error.generic"},
        {Json{{"code", 5}}, "error.generic"},
        {"", "error.generic"},
    };
    // The cases are written into the page's script as one JSON literal, which is also valid
    // JavaScript. The page answers with pairs, the sentence it would show and the text of the
    // expected key, so one call covers the whole table.
    Json table = Json::array();
    for (const auto& [error, key] : cases) table.push_back(Json::array({error, key}));
    const auto answers =
        r().value("main",
                  "const ui = await import('/assets/js/ui.js');"
                  "const i18n = await import('/assets/js/i18n.js');"
                  "return " +
                      table.dump() + ".map(([e, k]) => [ui.sentence(e), i18n.t(k)]);");
    ASSERT_TRUE(answers.is_array() && answers.size() == cases.size()) << answers;
    for (std::size_t i = 0; i < cases.size(); ++i) {
        // The sentence is compared with the text of its key and not with fixed words, so the
        // wording may change without touching this road.
        EXPECT_EQ(answers[i][0], answers[i][1]) << cases[i].first;
        // This catches a key without a text. If the table gave back the key itself, both sides of
        // the comparison above could be the same bare key and still agree.
        EXPECT_NE(answers[i][0], cases[i].second) << "no text for " << cases[i].second;
    }
    // Through the real bridge: the shell's refusal keeps its words and
    // carries its code; the page gets the code and says "unavailable".
    EXPECT_EQ(r().value("main",
                        "const bridge = await import('/assets/js/bridge.js');"
                        "const ui = await import('/assets/js/ui.js');"
                        "const i18n = await import('/assets/js/i18n.js');"
                        "const raw = await window.__QUILLMORNE_IPC__.invoke('no_such_command')"
                        "  .catch((e) => [String(e), e.code]);"
                        "const seen = await bridge.invoke('no_such_command').catch((e) => e);"
                        "return [raw, seen, ui.sentence(seen) === i18n.t('common.unavailable')];"),
              Json::array({Json::array({"command no_such_command not found",
                                        "quillmorne_error:shell:not_found"}),
                           "quillmorne_error:shell:not_found", true}));
    // A sentence a page made itself is shown as it is.
    EXPECT_EQ(r().value("main",
                        "const ui = await import('/assets/js/ui.js');"
                        "const i18n = await import('/assets/js/i18n.js');"
                        "const own = i18n.t('settings.logs.range');"
                        "return ui.sentence(own) === own;"),
              true);

    // The roads' own check finds a code where a sentence belongs, and lets
    // sentences, times and addresses pass.
    const auto findings = [&](const std::string& text) {
        // The check takes a selector, so the text has to stand in a real element of the page. The
        // probe is removed before the answer comes back; left in place, it would be found together
        // with the next one, as they share an id.
        return r().value("main",
                         "const p = document.createElement('div'); p.id = 'qm-probe';"
                         "p.textContent = " +
                             Json(text).dump() +
                             "; document.body.append(p); "
                             "const found = await (async () => {" +
                             code_check("'#qm-probe'") + "})(); p.remove(); return found;");
    };
    for (const char* code :
         {"Sign-in failed: email_sign_in:credentials", "failed:field",
          "quillmorne_error:meeting:capture", "Track track_me failed.",
          "{ \"title\": \"Knowledge\", \"articles\": 0 }", "[{\"id\":\"a\"}]", "knowledge.title"}) {
        // The samples cover several shapes a code can take: an area and a code after ordinary
        // words, a full error code, a name with an underscore, a piece of JSON and a bare table
        // key. Any finding is enough, whatever it says.
        const auto found = findings(code);
        EXPECT_TRUE(found.is_array() && !found.empty()) << code << ": " << found;
    }
    for (const char* clean :
         {"Meet me at the station at 9:30.", "person@example.test", "Zoom · 0:04",
          "The library is full. Delete entries you no longer need, then try again.",
          "Open https://127.0.0.1:4000/start in a browser."}) {
        // These sentences come close to a code without being one: a time with a colon, an address
        // with a sign in it, a dot between words, a port and a path. One finding too many here
        // would make the check fail on ordinary pages.
        EXPECT_EQ(findings(clean), Json::array()) << clean;
    }
}

// The knowledge pages: the overview as a title with counts, an empty list
// says so, an article opens; no record shown as it is.
TEST_F(Roads, TheKnowledgePages) {
    ASSERT_NO_FATAL_FAILURE(signed_in_page());
    go("knowledge");
    ASSERT_TRUE(r().page_until("main", "document.getElementById('knowledge-empty')"))
        << r().text("main", "#knowledge");
    EXPECT_EQ(r().text("main", "#knowledge-counts"), "Pages: 0 · Entries: 0");
    r().shot("main", "knowledge-empty");

    // In the raw string \n remains two characters, which JSON then reads as a line break within
    // the content. The article page has to show that break, as the check on innerText below
    // expects two lines.
    r().library.add_brain_article(
        "onboarding",
        R"({"id":"onboarding","title":"Onboarding","content":"Day one: the desk.\nDay two: the team."})");
    // The overview was loaded before the article existed. Coming back from home makes the page ask
    // again, and the count of pages must then go from 0 to 1 while the entries stay at 0.
    go("home");
    go("knowledge");
    ASSERT_TRUE(r().page_until("main", "document.querySelector('[data-article=onboarding]')"))
        << r().text("main", "#knowledge");
    EXPECT_EQ(r().text("main", "#knowledge-counts"), "Pages: 1 · Entries: 0");
    ASSERT_TRUE(r().click("main", "[data-article=onboarding]"));
    ASSERT_TRUE(r().page_until(
        "main", "document.querySelector('#knowledge-article h2')?.textContent === 'Onboarding'"))
        << r().text("main", "#knowledge");
    EXPECT_EQ(r().value("main",
                        "return document.querySelector('#knowledge-article .prose')"
                        ".innerText;"),
              "Day one: the desk.\nDay two: the team.");
    r().shot("main", "knowledge-article");
}

// A slow page, then another one opened: the slow answer arriving last does
// not take the place of the page asked for last.
TEST_F(Roads, AKnowledgePageOpenedLastStaysOpen) {
    ASSERT_NO_FATAL_FAILURE(signed_in_page());
    go("home");
    auto& service = *r().service;
    // Whatever happens, no fault is left for the roads after this one.
    const std::shared_ptr<void> cleanup(nullptr, [&service](void*) {
        // A shared_ptr made with a deleter calls it even when the pointer it holds is null, so
        // this runs at the end of the test like any other cleanup. A unique_ptr would skip its
        // deleter in that case.
        service.clear_faults();
        // The held answer is let go here as well, in case a fatal assertion ends the road before
        // it is released below. Otherwise that request would be left hanging.
        service.release("/api/v1/brain/wiki/slow-page");
    });
    service.script("/api/v1/brain/wiki",
                   standin::Fault::answer(R"({"articles":[{"id":"slow-page","title":"Slow page"},)"
                                          R"({"id":"quick-page","title":"Quick page"}]})"));
    auto slow = standin::Fault::answer(R"({"title":"Slow page","content":"Asked first."})");
    // The answer is not sent until release is called for this path. That makes the slow page as
    // slow as the road needs, without a fixed delay that could be too short on a busy machine.
    slow.hold = true;
    service.script("/api/v1/brain/wiki/slow-page", slow);
    service.script("/api/v1/brain/wiki/quick-page",
                   standin::Fault::answer(R"({"title":"Quick page","content":"Asked last."})"));
    go("knowledge");
    ASSERT_TRUE(r().page_until("main", "document.querySelector('[data-article=quick-page]')"))
        << r().text("main", "#knowledge");
    // Requests of earlier roads may already be in the list, so the count before the click is taken
    // as the base. Waiting for one more makes sure that the slow page was really asked for before
    // the quick one is opened.
    const auto asked = service.requests_to("/api/v1/brain/wiki/slow-page").size();
    ASSERT_TRUE(r().click("main", "[data-article=slow-page]"));
    ASSERT_TRUE(service.wait_for_requests("/api/v1/brain/wiki/slow-page", asked + 1));
    ASSERT_TRUE(r().click("main", "[data-article=quick-page]"));
    ASSERT_TRUE(r().page_until(
        "main", "document.querySelector('#knowledge-article h2')?.textContent === 'Quick page'"));
    service.release("/api/v1/brain/wiki/slow-page");
    // The slow answer comes at once now: give the page the time to draw it.
    r().idle(std::chrono::milliseconds(1500));
    // Title and text are both checked, since a late answer could replace one of them and leave the
    // other. The slow page's "Asked first." must not appear under the quick page's heading.
    EXPECT_EQ(r().text("main", "#knowledge-article h2"), "Quick page");
    EXPECT_EQ(r().text("main", "#knowledge-article .prose"), "Asked last.");
}

// Starting at login refused by the system: a sentence that says what to do.
TEST_F(Roads, StartAtLoginRefused) {
    AtRoadEnd cleanup([&] { r().sim("login_item.set", {{"status", 0}}); });
    // The simulated system refuses with a message of its own. The page must not pass that message
    // on but say where the setting can be allowed, which the two checks on the text look for.
    ASSERT_EQ(
        r().sim("login_item.set", {{"status", 0}, {"failWith", "Operation not permitted"}})["ok"],
        true);
    go("home");
    go("settings");
    ASSERT_TRUE(r().page_until("main", "document.getElementById('auto-launch')"));
    ASSERT_TRUE(r().click("main", "#auto-launch"));
    const std::string line = "document.querySelector('#settings-general .check .status')";
    ASSERT_TRUE(r().page_until("main", line + ".dataset.kind === 'error'"))
        << r().text("main", "#settings-general");
    const auto said = r().text("main", "#settings-general .check .status");
    // The search is case-sensitive, so both checks can hold for one sentence: "login item" must
    // not occur, while "Login Items in System Settings" must. The first keeps technical wording
    // out, the second asks for the place to go.
    EXPECT_EQ(said.find("login item"), std::string::npos) << said;
    EXPECT_NE(said.find("Login Items in System Settings"), std::string::npos) << said;
    // The click had already ticked the box. As the system refused, the box has to go back to
    // unticked, or the page would claim a setting that is not in force.
    EXPECT_EQ(r().value("main", "return document.getElementById('auto-launch').checked;"), false);
    r().shot("main", "settings-login-item-refused");
}

// With an update ready the popup shows it, and one item at a time is
// highlighted: the one under the pointer, or the one the keys moved to.
TEST_F(Roads, TheTrayPopupWithAnUpdateReady) {
    const auto idle_again = [&] {
        for (int attempt = 0; attempt < 3; ++attempt) {
            const auto after = r().command("updates_check_now");
            if (after["ok"] == true && after["value"]["phase"] == "idle") return true;
        }
        return false;
    };
    AtRoadEnd cleanup([&] {
        r().updates.withdraw("development");
        idle_again();
        r().command("hide_tray_menu");
    });
    r().updates.offer("development", standin::signed_release(r().update_key, "99.0.0"));
    ASSERT_TRUE(r().pump_until(
        [&] { return r().command("updates_check_now")["value"]["phase"] == "ready"; }, 60s))
        << r().command("updates_status");
    // The tray icon belongs to the shell and not to a page, so its click is sent as a shell
    // request. The popup's page opens in answer to it, and the install item appears because the
    // release was staged just before.
    r().request(
        {{"shell", "tray"},
         {"args",
          {{"kind", "click"}, {"button", "left"}, {"state", "up"}, {"x", 900}, {"y", 10}}}});
    ASSERT_TRUE(r().page_until("tray-menu", "document.getElementById('tray-install')"));
    // A highlight is read from the computed style and not from a class name, so it is judged as a
    // person sees it. An item counts if it has a visible background or an outline with some width.
    // The ids of the items found come back as a list, so two highlights at once show up as two
    // ids.
    const std::string highlighted =
        "[...document.querySelectorAll('.menu button')].filter((b) => {"
        " const s = getComputedStyle(b); return s.backgroundColor !== 'rgba(0, 0, 0, 0)' &&"
        " s.backgroundColor !== 'transparent' || (s.outlineStyle !== 'none' &&"
        " parseFloat(s.outlineWidth) > 0); }).map((b) => b.id)";
    r().idle(300ms);
    // On opening, the first item is highlighted by itself. The keys thus have a place to start
    // from before the pointer has touched the menu.
    EXPECT_EQ(r().value("tray-menu", "return " + highlighted + ";"), Json::array({"open-main"}));
    r().shot("tray-menu", "tray-menu-update");
    // The pointer over Quit: Quit alone.
    r().eval("tray-menu",
             "document.getElementById('quit').dispatchEvent(new PointerEvent('pointermove',"
             " {bubbles: true})); return true;");
    EXPECT_EQ(r().value("tray-menu", "return " + highlighted + ";"), Json::array({"quit"}));
    // A key up from there: the install button alone.
    r().eval("tray-menu",
             "document.dispatchEvent(new KeyboardEvent('keydown', {key: 'ArrowUp', bubbles: "
             "true})); return true;");
    // The arrow moves on from Quit, where the pointer was, and not from the item highlighted at
    // the start. Pointer and keys therefore share one position, and Quit must have lost its
    // highlight in the same step.
    EXPECT_EQ(r().value("tray-menu", "return " + highlighted + ";"), Json::array({"tray-install"}));
    // The pointer leaves the menu: nothing.
    r().eval("tray-menu",
             "document.querySelector('.menu').dispatchEvent(new PointerEvent('pointerleave'));"
             " return true;");
    EXPECT_EQ(r().value("tray-menu", "return " + highlighted + ";"), Json::array());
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
    AtRoadEnd cleanup([&] {
        r().command("meeting_configure", {{"enabled", false},
                                          {"detect", false},
                                          {"hotkey", false},
                                          {"openKey", nullptr},
                                          {"protected", false}});
        r().command("store_set", {{"key", "meetingMode"}, {"value", nullptr}});
        without_meeting_window();
    });
    // The choices are written straight to the store and the settings page is never opened. If the
    // hot keys come back after the reload, it can only be through the main window reading this
    // value.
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
    // The registered keys have to be seen as empty first. Otherwise keys still registered from
    // before could satisfy the check after the reload, though nothing had been applied.
    ASSERT_TRUE(r().sim_until("hotkeys.registered", Json::object(),
                              [](const Json& v) { return v.empty(); }));
    r().command("store_set_active_account", {{"subject", nullptr}});
    // The old page's ready mark is overwritten before the reload. It would still read 'true' for a
    // moment afterwards, and the wait below would then take the page that is about to go for the
    // new one.
    r().eval("main",
             "location.hash = '#home'; document.documentElement.dataset.ready = 'reloading'; "
             "location.reload(); return true;");
    r().idle(500ms);
    ASSERT_TRUE(
        r().page_until("main", "document.documentElement.dataset.ready === 'true'", kFirstLoad));
    EXPECT_TRUE(r().sim_until("hotkeys.registered", Json::object(),
                              [](const Json& v) { return v.size() >= 3; }))
        << r().sim("hotkeys.registered") << "\n"
        << r().log();

    go("meetings");
    ASSERT_TRUE(r().click("main", "#meetings-new"));
    // In AppKit a sharing type of 0 is NSWindowSharingNone, which keeps a window's contents from
    // being read by other processes. The settings may not be there on the first look, so contains
    // comes first, and a value that is absent defaults to null, which is not equal to 0.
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
    // The watcher needs the bubble element and its word, so the overlay page must have loaded. It
    // has to be in place before Fn is pressed, because the first states follow the key at once.
    ASSERT_TRUE(r().page_until("overlay", "document.getElementById('bubble')", kFirstLoad));
    r().eval("overlay", kWatchBubble);
    ASSERT_EQ(r().sim("keys.press", {{"code", 63}})["ok"], true);
    ASSERT_TRUE(
        r().page_until("overlay", "window.__drawn.some((e) => e.startsWith('error:'))", kPatience))
        << r().value("overlay", "return window.__drawn;");
    r().idle(1500ms);  // the microphone has started meanwhile
    r().sim("keys.release", {{"code", 63}});
    r().idle(1000ms);
    // The list is read after the key has been let go and another second has passed. Both the
    // microphone's late start and the release could have changed the bubble again, and either
    // change would be in it.
    const auto drawn = r().value("overlay", "return window.__drawn;");
    ASSERT_TRUE(drawn.is_array()) << drawn;
    std::vector<std::string> errors;
    bool listening_after = false;
    // Listening before the error is expected; listening after it is the fault looked for. With
    // "listening:" and then "error:" the flag stays false, and with the two the other way round it
    // becomes true. The watcher drops repeats that follow each other, so a second error in the
    // list means that something else was shown in between.
    for (const auto& e : drawn) {
        const auto entry = e.get<std::string>();
        if (entry.rfind("error:", 0) == 0)
            errors.push_back(entry);
        else if (!errors.empty() && entry.rfind("listening:", 0) == 0)
            listening_after = true;
    }
    EXPECT_EQ(errors, std::vector<std::string>{"error:Please sign in first."}) << drawn;
    EXPECT_FALSE(listening_after) << drawn;
    // The main window must not be moved to another page by a key pressed elsewhere. Its account
    // section must not speak of an expired sign-in either, since there never was one in this case.
    EXPECT_EQ(r().value("main", "return location.hash;"), "#home");
    EXPECT_EQ(r().text("main", "#account-body").find("expired"), std::string::npos)
        << r().text("main", "#account-body");
}

// The service refuses the session while the person still holds the key: the
// first error ends the recording there and then (not on release), the
// bubble does not go back to listening, and it says so once.
TEST_F(Roads, AServiceErrorEndsTheRecordingAtOnce) {
    ASSERT_NO_FATAL_FAILURE(signed_in_page());
    AtRoadEnd cleanup([&] { r().service->clear_faults(); });
    ASSERT_EQ(
        r().sim("apps.add_text_app", {{"pid", 506}, {"name", "Notes"}, {"focused", true}})["ok"],
        true);
    r().sim("workspace.set_frontmost", {{"pid", 506}});
    // A ticket the transcription session does not know: it answers an error.
    standin::Fault fault;
    // The request for a ticket succeeds as far as the page can tell. The refusal comes one step
    // later, from the transcription session that is given the unknown ticket, and that later error
    // is the one this road is about.
    fault.status = 200;
    fault.body = R"({"ticket":"no-such-ticket","websocket_path":"/api/v1/transcribe/stream"})";
    r().service->script("/api/v1/session-tickets", fault);
    ASSERT_TRUE(r().page_until("overlay", "document.getElementById('bubble')", kFirstLoad));
    r().eval("overlay", kWatchBubble);
    ASSERT_EQ(r().sim("keys.press", {{"code", 63}})["ok"], true);
    // The result is kept and not asserted on the spot. Fn has to be let go in either case, or a
    // failure here would leave the key held down for the roads that follow.
    const bool ended_while_held =
        r().page_until("overlay", "window.__drawn.some((e) => e.startsWith('error:'))", 10s);
    // The key stays down for another second after the error. A bubble that fell back to listening
    // while the person still holds Fn would do it in this time, before the release could hide it.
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
    // The recording ended with an error, so nothing may have been written into the application. An
    // empty field also rules out a partial text.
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
    // The second round starts with the first text already in the field, which is the case that
    // needs a space. The same field and the same spoken words are used, so the space is the only
    // thing added between them.
    for (int round = 1; round <= 2; ++round) {
        ASSERT_EQ(r().sim("keys.press", {{"code", 63}})["ok"], true);
        ASSERT_TRUE(r().page_until(
            "overlay", "document.getElementById('bubble').dataset.state === 'listening'"))
            << r().log();
        r().idle(1200ms);
        r().sim("keys.release", {{"code", 63}});
        // The field is compared whole. After the first round it must hold the transcript alone,
        // with no space at its end, and after the second the transcript twice with a single space
        // between.
        std::string expected = kTranscript;
        if (round == 2) expected += " " + kTranscript;
        ASSERT_TRUE(r().sim_until("apps.field_text", {{"pid", 507}},
                                  [&](const Json& v) { return v == expected; }))
            << r().sim("apps.field_text", {{"pid", 507}}) << "\n"
            << r().log();
        // A press of Fn while the first dictation is still finishing would not start a second one
        // in the ordinary way. The road waits for idle and then for the bubble to go before the
        // next round.
        ASSERT_TRUE(r().page_until("main", "window.__quillmorneDictation.state() === 'idle'"));
        r().idle(1200ms);  // the bubble has gone
    }
}

// Home tells the truth about the microphone as the permission changes,
// without "Check again".
TEST_F(Roads, HomeFollowsTheMicrophonePermission) {
    AtRoadEnd cleanup([&] { r().sim("privacy.set_microphone", {{"status", 3}}); });
    go("home");
    // The check's name contains dots, so it stands in quotes inside the attribute selector. The
    // expression is used twice in the first wait: once to see that the row exists and once to read
    // its mark, which would throw on a row not drawn yet.
    const std::string mic =
        "document.querySelector('#home-checks li[data-check=\"home.check.microphone\"]')";
    ASSERT_TRUE(r().page_until("main", mic + " && " + mic + ".dataset.ok === 'true'"));
    // Taken back in System Settings: seen when the person comes back to the window.
    r().sim("privacy.set_microphone", {{"status", 2}});
    // Changing the simulated permission does not move the focus between windows. The event stands
    // in for the person returning from System Settings, which is when the page looks again.
    r().eval("main", "window.dispatchEvent(new Event('focus')); return true;");
    EXPECT_TRUE(r().page_until("main", mic + ".dataset.ok === 'false'", 10s))
        << r().text("main", "#home-checks");
    EXPECT_NE(r().text("main", "#home-summary"), "Ready to dictate.");
    // No focus event is sent this time. The page has to notice the permission by itself within the
    // ten seconds allowed.
    r().sim("privacy.set_microphone", {{"status", 3}});
    EXPECT_TRUE(r().page_until("main", mic + ".dataset.ok === 'true'", 10s))
        << r().text("main", "#home-checks");
    // Allowed, but no microphone to record from: not ready, and it says why.
    r().eval("main",
             "window.__devices = navigator.mediaDevices.enumerateDevices;"
             " navigator.mediaDevices.enumerateDevices = async () => [];"
             " navigator.mediaDevices.dispatchEvent(new Event('devicechange')); return true;");
    EXPECT_TRUE(r().page_until("main", mic + ".dataset.ok === 'false'", 10s))
        << r().text("main", "#home-checks");
    EXPECT_NE(r().text("main", "#home-checks").find("no microphone is connected"),
              std::string::npos)
        << r().text("main", "#home-checks");
    EXPECT_NE(r().text("main", "#home-summary"), "Ready to dictate.");
    r().shot("main", "home-no-microphone");
    // The real function is put back and the page is told of the change, or it would go on seeing
    // no devices. The checks since it was replaced are EXPECT and not ASSERT, so this step is
    // reached even when one of them fails.
    r().eval("main",
             "navigator.mediaDevices.enumerateDevices = window.__devices;"
             " navigator.mediaDevices.dispatchEvent(new Event('devicechange')); return true;");
    EXPECT_TRUE(r().page_until("main", mic + ".dataset.ok === 'true'", 10s));
}

// A field that never takes the text: the bubble shows it with Copy. The
// person's copy stands; the pasteboard is not given back over it later.
TEST_F(Roads, CopyInTheBubbleWinsOverTheLaterRestore) {
    ASSERT_NO_FATAL_FAILURE(signed_in_page());
    AtRoadEnd cleanup([&] {
        r().eval("overlay", "document.getElementById('fallback-close').click(); return true;");
    });
    // With picksUp false the simulated field ignores what is pasted into it. The program notices
    // that the text did not arrive and shows it in the bubble, which is the state waited for
    // below.
    ASSERT_EQ(
        r().sim("apps.add_text_app",
                {{"pid", 508}, {"name", "Notes"}, {"focused", true}, {"picksUp", false}})["ok"],
        true);
    r().sim("workspace.set_frontmost", {{"pid", 508}});
    // A known text is on the pasteboard before the dictation borrows it. If it turns up again at
    // the end, the program has restored it over the person's own copy.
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
    // The two checks belong together: the transcript must still be there and the earlier text must
    // not. The wait before them is 6.5 seconds, a second and a half longer than the grace, so a
    // restore at its end would have happened by now.
    const auto items = r().sim("pasteboard.items", Json::object());
    EXPECT_NE(items.dump().find(kTranscript), std::string::npos) << items;
    EXPECT_EQ(items.dump().find("what I copied before"), std::string::npos) << items;
}

// Fn held with another key (Fn+Delete, a forward delete) is not a dictation:
// the chord that comes while the new run reads its settings ends it, and
// with "mute while recording" on, the sound is not left muted.
TEST_F(Roads, FnWithAnotherKeyLeavesNoRecordingAndNoMutedSound) {
    ASSERT_NO_FATAL_FAILURE(signed_in_page());
    const std::string mute_key = "muteSystemAudioWhileRecording";
    AtRoadEnd cleanup([&] { r().command("store_set", {{"key", mute_key}, {"value", nullptr}}); });
    ASSERT_EQ(r().command("store_set", {{"key", mute_key}, {"value", true}})["ok"], true);
    ASSERT_EQ(
        r().sim("apps.add_text_app", {{"pid", 509}, {"name", "Notes"}, {"focused", true}})["ok"],
        true);
    r().sim("workspace.set_frontmost", {{"pid", 509}});
    // The second key follows at once, with no wait for the bubble. The chord has to arrive while
    // the dictation is still starting; a wait for listening would test a recording that is already
    // under way.
    ASSERT_EQ(r().sim("keys.press", {{"code", 63}})["ok"], true);
    ASSERT_EQ(r().sim("keys.press", {{"code", 117}})["ok"], true);
    r().sim("keys.release", {{"code", 117}});
    r().sim("keys.release", {{"code", 63}});
    r().idle(1500ms);
    EXPECT_EQ(r().value("main", "return window.__quillmorneDictation.state();"), "idle")
        << r().log();
    // The state of the sound is read from the simulated output device and not from the program. A
    // run that muted it and ended without undoing that would look idle in the check above and fail
    // here.
    const auto output = r().sim("audio.device", {{"device", 40}, {"scope", "output"}});
    EXPECT_EQ(output["value"]["mute"], false) << output;
    EXPECT_EQ(r().sim("apps.field_text", {{"pid", 509}})["value"], "");
}

// A dictation cancelled by Escape or by Fn with another key, or a fallback
// closed in the bubble, gives Escape back: the next Escape reaches the
// application instead of an armed action.
TEST_F(Roads, ACancelledDictationGivesEscapeBack) {
    ASSERT_NO_FATAL_FAILURE(signed_in_page());
    ASSERT_EQ(
        r().sim("apps.add_text_app", {{"pid", 510}, {"name", "Notes"}, {"focused", true}})["ok"],
        true);
    r().sim("workspace.set_frontmost", {{"pid", 510}});
    // The simulator lists the keys that reached the application. The list grows over the run, so
    // the count is taken before and after a tap and the two are compared. The answer is held in a
    // variable because the loop runs over a part of it, which must live as long as the loop does.
    const auto escapes_delivered = [&] {
        int n = 0;
        const auto state = r().sim("keys.state");
        for (const auto& e : state["value"]["delivered"])
            if (e["type"] == "keyDown" && e["code"] == 53) ++n;
        return n;
    };
    const auto tap = [&](int code) {
        r().sim("keys.press", {{"code", code}});
        r().sim("keys.release", {{"code", code}});
    };
    // Both ways of cancelling are walked with Fn held: Escape itself, and another key that makes a
    // chord. SCOPED_TRACE adds the key's code to a failure, since the lines are the same for both
    // rounds.
    for (const int cancel_key : {53, 117}) {  // Escape, Delete with Fn held
        SCOPED_TRACE(cancel_key);
        ASSERT_EQ(r().sim("keys.press", {{"code", 63}})["ok"], true);
        ASSERT_TRUE(r().page_until("main", "window.__quillmorneDictation.state() === 'recording'"))
            << r().log();
        tap(cancel_key);
        r().sim("keys.release", {{"code", 63}});
        ASSERT_TRUE(r().page_until("main", "window.__quillmorneDictation.state() === 'idle'"))
            << r().log();
        r().idle(300ms);
        // The count is taken after the dictation is idle, so the Escape used for cancelling is not
        // part of it. Exactly one more must arrive after the tap: none would mean that the key is
        // still being taken, and two that it was passed on twice.
        const int before = escapes_delivered();
        tap(53);
        r().idle(300ms);
        EXPECT_EQ(escapes_delivered(), before + 1) << r().sim("keys.state");
        EXPECT_EQ(r().sim("apps.field_text", {{"pid", 510}})["value"], "");
    }
    // The bubble's close button ends a fallback the same way.
    ASSERT_EQ(
        r().sim("apps.add_text_app",
                {{"pid", 511}, {"name", "Notes"}, {"focused", true}, {"picksUp", false}})["ok"],
        true);
    r().sim("workspace.set_frontmost", {{"pid", 511}});
    ASSERT_EQ(r().sim("keys.press", {{"code", 63}})["ok"], true);
    ASSERT_TRUE(r().page_until("main", "window.__quillmorneDictation.state() === 'recording'"));
    r().idle(1200ms);
    r().sim("keys.release", {{"code", 63}});
    ASSERT_TRUE(r().page_until("main", "window.__quillmorneDictation.state() === 'fallback'"))
        << r().log();
    // Here the text did not reach the field and the bubble waits with it, so Escape is still in
    // use for closing. Closing with the button instead must give the key back just the same, which
    // the tap below tests.
    ASSERT_TRUE(r().click("overlay", "#fallback-close"));
    ASSERT_TRUE(r().page_until("main", "window.__quillmorneDictation.state() === 'idle'"));
    r().idle(300ms);
    const int before = escapes_delivered();
    tap(53);
    r().idle(300ms);
    EXPECT_EQ(escapes_delivered(), before + 1) << r().sim("keys.state");
}

// Without a keyring the sign-in lasts for this run: the Account page says so.
TEST_F(Roads, TheAccountPageSaysWhenTheSignInIsKeptForThisRunOnly) {
    ASSERT_NO_FATAL_FAILURE(signed_in_page());
    go("account");
    ASSERT_TRUE(r().page_until("main", "document.getElementById('account-name')"));
    const auto status = r().command("auth_get_session");
    ASSERT_EQ(status["ok"], true) << status;
    // Whether there is a keyring depends on the machine, so the road follows what the session
    // reports and checks the matching page. A field that is absent counts as false, which means
    // the sign-in is kept and no notice may be shown.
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
    // The page takes its language when it loads, so the cleanup has to reload it after setting the
    // language back. It also waits for the page to be ready, or the next road would begin in the
    // middle of the reload.
    AtRoadEnd cleanup([&] {
        r().sim("system.set_languages", {{"languages", {"en-US"}}});
        r().eval("main",
                 "location.hash = '#home'; document.documentElement.dataset.ready = 'reloading'; "
                 "location.reload(); return true;");
        r().idle(500ms);
        r().page_until("main", "document.documentElement.dataset.ready === 'true'", kFirstLoad);
    });
    ASSERT_NO_FATAL_FAILURE(signed_in_page());
    ASSERT_EQ(r().sim("system.set_languages", {{"languages", {"de-DE"}}})["ok"], true);
    // The language is changed before the reload for the same reason. Overwriting the ready mark
    // first keeps the wait below from being met by the English page that is still there.
    r().eval("main",
             "location.hash = '#home'; document.documentElement.dataset.ready = 'reloading'; "
             "location.reload(); return true;");
    r().idle(500ms);
    ASSERT_TRUE(
        r().page_until("main", "document.documentElement.dataset.ready === 'true'", kFirstLoad));
    ASSERT_EQ(r().value("main", "return document.documentElement.lang;"), "de");
    // Errors in German too.
    EXPECT_EQ(
        r().value("main",
                  "const ui = await import('/assets/js/ui.js');"
                  "return ui.sentence('quillmorne_error:sign_in:credentials');"),
        "E-Mail-Adresse oder Passwort stimmt nicht. Prüfe beides und versuch es noch einmal.");
    EXPECT_EQ(r().text("main", "[data-nav=settings]"), "Einstellungen");
    // The pages are opened and saved one by one, under names such as de-main-home. German words
    // are often longer than the English ones, so cut or overlapping text is more likely to show up
    // in these pictures.
    for (const char* section :
         {"home", "settings", "library", "meetings", "account", "knowledge"}) {
        go(section);
        r().idle(500ms);
        r().shot("main", std::string("de-main-") + section);
    }
}

}  // namespace
}  // namespace quillmorne::testing::roads
