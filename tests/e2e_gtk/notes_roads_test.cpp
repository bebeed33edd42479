// The notes of a meeting as a person keeps them, in the real program on the
// GTK shell: notes taken with lines arriving and a question typed survive
// the app's normal quit (Ctrl-C) and wait under Recovered recordings at the
// next start, which says so (in English and German), and keeping them gives
// the meeting its lines and its question; Discard on the finish view asks
// first (in English and German); and "Show the notes" opens the meeting just
// saved, with its notes among the lines, even when the main window shows
// another meeting, and "Copy notes" copies the notes too.

#include "road.h"
#include "support/spoken.h"
#include "util/sha256.h"

// After the program's headers: Xlib's macros (Status, None) would rename theirs.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <poll.h>
#include <signal.h>

namespace quillmorne::testing::roads {
namespace {

constexpr const char* kLanguageKey = "device:uiLanguage";
const std::string kView = "document.getElementById('panel').dataset.view";

// The text on the desktop's clipboard, as another program asks for it.
std::optional<std::string> clipboard_text() {
    Display* display = XOpenDisplay(nullptr);
    if (!display) return std::nullopt;
    const Window window =
        XCreateSimpleWindow(display, DefaultRootWindow(display), 0, 0, 1, 1, 0, 0, 0);
    const Atom clipboard = XInternAtom(display, "CLIPBOARD", False);
    const Atom utf8 = XInternAtom(display, "UTF8_STRING", False);
    const Atom target = XInternAtom(display, "QM_NOTES_CLIPBOARD", False);
    XConvertSelection(display, clipboard, utf8, target, window, CurrentTime);
    XFlush(display);
    std::optional<std::string> text;
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (std::chrono::steady_clock::now() < deadline) {
        if (XPending(display) == 0) {
            pollfd connection{ConnectionNumber(display), POLLIN, 0};
            (void)::poll(&connection, 1, 100);
            continue;
        }
        XEvent event;
        XNextEvent(display, &event);
        if (event.type != SelectionNotify) continue;
        if (event.xselection.property != None) {
            Atom type = None;
            int format = 0;
            unsigned long count = 0, after = 0;
            unsigned char* data = nullptr;
            if (XGetWindowProperty(display, window, target, 0, 1 << 20, False, AnyPropertyType,
                                   &type, &format, &count, &after, &data) == Success &&
                data)
                text = std::string(reinterpret_cast<const char*>(data), count);
            if (data) XFree(data);
        }
        break;
    }
    XDestroyWindow(display, window);
    XCloseDisplay(display);
    return text;
}

class NotesRoads : public Roads {
  protected:
    void TearDown() override {
        if (!road_ || !r().child) return;
        r().command("store_set", {{"key", kLanguageKey}, {"value", nullptr}});
        r().command("meeting_configure", {{"enabled", false},
                                          {"detect", false},
                                          {"hotkey", false},
                                          {"openKey", nullptr},
                                          {"protected", false}});
        r().sessions->set_meeting_text(nullptr);
    }

    // The person's speech on both sides, answered line by line.
    void speech() {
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
            return (track == 0 ? "Budget line " : "Numbers line ") + std::to_string(at) + ".";
        });
    }

    // The meeting window opened from the Meetings page, ready.
    void open_panel() {
        ASSERT_EQ(r().command("meeting_configure", {{"enabled", true},
                                                    {"detect", false},
                                                    {"hotkey", false},
                                                    {"openKey", nullptr},
                                                    {"protected", false}})["ok"],
                  true);
        without_meeting_window();
        go("meetings");
        ASSERT_TRUE(r().press("main", "#meetings-new"));
        ASSERT_TRUE(r().page_until("meeting", "document.documentElement.dataset.ready === 'true'",
                                   kFirstLoad))
            << r().log();
    }

    // Notes taken (with or without a recording) and a question typed and
    // asked by the keyboard.
    void take_notes(bool record, const std::string& question, std::size_t lines) {
        if (!record) {
            ASSERT_TRUE(r().press("meeting", "#opt-record"));
        }
        ASSERT_TRUE(r().press("meeting", "#meeting-start"));
        ASSERT_TRUE(r().page_until("meeting", kView + " === 'live'"))
            << r().text("meeting", "#meeting-status") << "\n"
            << r().log();
        if (lines > 0) {
            ASSERT_TRUE(r().page_until(
                "meeting",
                "document.querySelectorAll('#segments li').length >= " + std::to_string(lines),
                60s))
                << r().text("meeting", "#segments") << "\n"
                << r().log();
        }
        ASSERT_TRUE(r().press("meeting", "#question"));
        ASSERT_TRUE(r().type("meeting", "#question", question));
        ASSERT_TRUE(r().press("meeting", "#ask"));
        const bool asked = r().page_until("meeting", "document.querySelector('#questions li')");
        if (!asked) r().screen("notes-question-not-asked");
        ASSERT_TRUE(asked) << r().text("meeting", "#meeting-status") << " / "
                           << r().value("meeting",
                                        "return document.getElementById('question').value;");
    }

    // Languages: the main page and a meeting window made afresh speak `code`.
    void language(const std::string& code) {
        ASSERT_EQ(r().command("store_set", {{"key", kLanguageKey},
                                            {"value", code == "en" ? Json() : Json(code)}})["ok"],
                  true);
        r().eval("main",
                 "document.documentElement.dataset.ready = 'reloading'; location.reload(); return "
                 "true;");
        r().idle(500ms);
        ASSERT_TRUE(r().page_until("main", "document.documentElement.dataset.ready === 'true'",
                                   kFirstLoad));
        ASSERT_TRUE(r().page_until("main", "document.documentElement.lang === '" + code + "'"));
    }

    // The app ended as by Ctrl-C in its terminal, then started again on the
    // same data; signed in again when the sign-in did not come back.
    void quit_and_start_again(int signal) {
        Road& road = r();
        ASSERT_EQ(::kill(road.child->pid(), signal), 0);
        ASSERT_TRUE(road.child->wait_exit(90s)) << "the app did not end";
        const fs::path world = road.home / "world.jsonl";
        std::vector<std::pair<std::string, std::string>> env{
            {"HOME", road.home.string()},
            {"XDG_RUNTIME_DIR", (road.home / "run").string()},
            {"XDG_CACHE_HOME", (road.home / "cache").string()},
            {"QUILLMORNE_LOG", "info"},
            {"QUILLMORNE_DRIVER", "stdio"},
            {"QUILLMORNE_MOCK_CAPTURE", "1"},
            {"QUILLMORNE_SIM_SCRIPT", world.string()},
            {"ASAN_OPTIONS", "fast_unwind_on_malloc=1"}};
        if (scale() == 2) env.emplace_back("GDK_SCALE", "2");
        const fs::path program = road.home / "bundle" / "Contents" / "MacOS" / "quillmorne";
        road.child = std::make_unique<Child>(program.string(), std::vector<std::string>{}, env);
        ASSERT_TRUE(road.child->started());
        ASSERT_TRUE(road.page_until("main", "document.documentElement.dataset.ready === 'true'",
                                    kFirstLoad))
            << road.child->error_output();
        road.request({{"window", "main"},
                      {"cmd", "window:set-size"},
                      {"args", {{"label", "main"}, {"width", 1280}, {"height", 800}}}});
        ASSERT_NO_FATAL_FAILURE(signed_in_page());
    }

    fs::path account_recordings() {
        return r().data_dir() / "meeting-recordings" / util::sha256_hex(subject()).substr(0, 32);
    }

    // The texts of the live panel's lines.
    std::vector<std::string> panel_lines() {
        std::vector<std::string> out;
        const auto texts = r().value("meeting",
                                     "return [...document.querySelectorAll('#segments li .text')]"
                                     ".map((n) => n.textContent);");
        for (const auto& t : texts) out.push_back(t.get<std::string>());
        return out;
    }
};

// Ctrl-C in the middle of a meeting: the lines on screen and the typed
// question wait under Recovered recordings at the next start, which says so
// (in English and German); kept, the meeting has them all.
TEST_F(NotesRoads, ANormalQuitDuringNotesKeepsThemForTheNextStart) {
    ASSERT_NO_FATAL_FAILURE(signed_in_page());
    ASSERT_NO_FATAL_FAILURE(without_stored_meetings());
    ASSERT_NO_FATAL_FAILURE(speech());
    ASSERT_NO_FATAL_FAILURE(open_panel());
    const std::string question = "Who sends the numbers for the spring campaign?";
    ASSERT_NO_FATAL_FAILURE(take_notes(true, question, 2));
    const auto said = panel_lines();
    ASSERT_GE(said.size(), 2u);
    r().screen("notes-before-quit");
    // What is on screen has reached the disk before the quit.
    const fs::path journal = r().data_dir() / "meeting-recording" / "notes.jsonl";
    ASSERT_TRUE(r().pump_until(
        [&] {
            const auto kept = read_file(journal);
            if (kept.find(question) == std::string::npos) return false;
            for (const auto& line : said)
                if (kept.find(line) == std::string::npos) return false;
            return true;
        },
        kPatience))
        << read_file(journal);

    ASSERT_NO_FATAL_FAILURE(quit_and_start_again(SIGINT));
    const fs::path waiting = account_recordings() / "leftovers.d" / "1";
    EXPECT_TRUE(fs::exists(waiting / "quit")) << r().log();
    EXPECT_TRUE(fs::exists(waiting / "notes.jsonl"));
    EXPECT_FALSE(fs::exists(r().data_dir() / "meeting-recording"));

    // The next start says where the notes went, in German too.
    go("meetings");
    const std::string entry = "#recordings-list li[data-leftover]";
    ASSERT_TRUE(r().page_until("main", "document.querySelector('" + entry + "')"))
        << r().text("main", "#meetings");
    ASSERT_TRUE(r().page_until("main", "!document.getElementById('recordings').hidden"));
    EXPECT_EQ(r().text("main", "#recordings-status"),
              "The notes of the meeting that was running when the app quit are waiting here. "
              "Keep them to find them among your meetings.");
    // The lines on screen at the quit, and any answered on the way out.
    EXPECT_NE(r().text("main", entry + " .meta").find("transcript lines: "), std::string::npos)
        << r().text("main", entry);
    const auto list_shown = r().element_on_screen("main", "#recordings");
    ASSERT_TRUE(list_shown);
    const auto before = r().screen("notes-waiting-after-quit");
    ASSERT_NO_FATAL_FAILURE(language("de"));
    go("meetings");
    ASSERT_TRUE(r().page_until("main", "document.querySelector('" + entry + "')"));
    EXPECT_EQ(r().text("main", "#recordings-status"),
              "Die Notizen des Meetings, das beim Beenden der App lief, warten hier. Behalte "
              "sie, um sie bei deinen Meetings zu finden.");
    const auto german = r().screen("notes-waiting-after-quit-de");
    const auto drawn = changed_inside(before, german, *list_shown);
    EXPECT_GT(drawn.first, 0) << "the German texts are not on the screen";
    ASSERT_NO_FATAL_FAILURE(language("en"));
    go("meetings");
    ASSERT_TRUE(r().page_until("main", "document.querySelector('" + entry + "')"));

    // Kept: the meeting has the lines and the question, in the order said.
    ASSERT_TRUE(r().press("main", entry + " [data-action=keep]"));
    ASSERT_TRUE(r().page_until(
        "main", "document.getElementById('recordings-status').dataset.kind === 'ok'"))
        << r().text("main", "#recordings-status");
    const auto listed = r().command("meeting_store_list")["value"];
    ASSERT_EQ(listed.size(), 1u) << listed;
    const auto id = listed[0]["id"].get<std::string>();
    ASSERT_TRUE(r().page_until("main", "document.querySelector('#meetings-list [data-open]')"));
    ASSERT_TRUE(r().press("main", "#meetings-list [data-open]"));
    ASSERT_TRUE(r().page_until(
        "main", "document.querySelectorAll('#meeting-detail .transcript .line').length >= " +
                    std::to_string(said.size() + 1)))
        << r().text("main", "#meeting-detail");
    const auto transcript = r().text("main", "#meeting-detail .transcript");
    for (const auto& line : said) EXPECT_NE(transcript.find(line), std::string::npos) << line;
    EXPECT_NE(r().text("main", "#meeting-detail .transcript .line.note").find(question),
              std::string::npos)
        << transcript;
    ASSERT_TRUE(r().page_until("main", "document.querySelector('#meeting-detail audio')"));
    r().screen("notes-kept-after-quit");
    r().command("meeting_store_delete", {{"id", id}});
}

// Discard on the finish view asks first (in English and German); Cancel
// keeps the notes, the second answer throws them away. Then "Show the notes"
// after a save opens that meeting, also from another meeting's view, with
// the typed question among the lines, and "Copy notes" copies it.
TEST_F(NotesRoads, DiscardAsksFirstAndShowTheNotesOpensThatMeeting) {
    ASSERT_NO_FATAL_FAILURE(signed_in_page());
    ASSERT_NO_FATAL_FAILURE(without_stored_meetings());
    ASSERT_NO_FATAL_FAILURE(speech());
    AtRoadEnd cleanup([&] { without_meeting_window(); });
    const std::map<std::string, std::string> asks = {
        {"en", "Throw these notes away? They cannot be brought back."},
        {"de", "Diese Notizen wegwerfen? Sie lassen sich nicht zurückholen."}};
    for (const auto& [code, sentence] : asks) {
        SCOPED_TRACE(code);
        ASSERT_NO_FATAL_FAILURE(language(code));
        ASSERT_NO_FATAL_FAILURE(open_panel());
        ASSERT_NO_FATAL_FAILURE(take_notes(false, "A question to throw away", 0));
        ASSERT_TRUE(r().press("meeting", "#meeting-stop"));
        ASSERT_TRUE(r().page_until("meeting", kView + " === 'finish'"));
        const auto panel = r().element_on_screen("meeting", "#panel");
        ASSERT_TRUE(panel);
        const auto before = r().screen("notes-discard-" + code);
        ASSERT_TRUE(r().press("meeting", "#meeting-discard"));
        ASSERT_TRUE(r().page_until("meeting", "document.getElementById('discard-confirm')"));
        const auto asked = r().screen("notes-discard-asks-" + code);
        EXPECT_GT(changed_inside(before, asked, *panel).first, 0) << "the question is not drawn";
        EXPECT_EQ(r().text("meeting", "#view-finish .confirm p"), sentence);
        r().shot("meeting", "notes-discard-asks-panel-" + code, "#panel");
        // Nothing is gone yet; Cancel keeps the notes.
        EXPECT_EQ(r().value("meeting", "return " + kView + ";"), "finish");
        EXPECT_TRUE(r().pump_until(
            [&] {
                return read_file(r().data_dir() / "meeting-recording" / "notes.jsonl")
                           .find("A question to throw away") != std::string::npos;
            },
            kPatience));
        ASSERT_TRUE(r().press("meeting", "#discard-cancel"));
        ASSERT_TRUE(r().page_until("meeting",
                                   "!document.getElementById('discard-confirm') && "
                                   "!document.getElementById('meeting-discard').hidden"));
        EXPECT_EQ(r().command("window:is-visible", {{"label", "meeting"}})["value"], true);
        // Asked again and answered: the notes are thrown away.
        ASSERT_TRUE(r().press("meeting", "#meeting-discard"));
        ASSERT_TRUE(r().page_until("meeting", "document.getElementById('discard-confirm')"));
        ASSERT_TRUE(r().press("meeting", "#discard-confirm"));
        EXPECT_TRUE(r().pump_until(
            [&] {
                return r().command("window:is-visible", {{"label", "meeting"}})["value"] != true;
            },
            kPatience));
        EXPECT_FALSE(fs::exists(r().data_dir() / "meeting-recording"));
        EXPECT_EQ(r().command("meeting_store_list")["value"], Json::array());
    }
    ASSERT_NO_FATAL_FAILURE(language("en"));

    // An older meeting is open in the main window when the panel saves.
    ASSERT_NO_FATAL_FAILURE(open_panel());
    const Json older = {{"id", "older-meeting"},
                        {"title", "Older meeting"},
                        {"startedAt", 1700000000000},
                        {"durationMs", 60000},
                        {"summary", ""},
                        {"data", {{"lines", Json::array()}}}};
    ASSERT_EQ(r().command("meeting_store_save", {{"record", older}})["ok"], true);
    go("meetings");
    ASSERT_TRUE(r().page_until("main", "document.querySelector('[data-open=older-meeting]')"));
    ASSERT_TRUE(r().press("main", "[data-open=older-meeting]"));
    ASSERT_TRUE(r().page_until("main",
                               "document.querySelector('#meeting-detail h2') && "
                               "document.querySelector('#meeting-detail h2').textContent "
                               "=== 'Older meeting'"));

    // A new meeting with a line and a question, saved from the panel.
    const std::string question = "Which numbers does Friday bring?";
    ASSERT_NO_FATAL_FAILURE(take_notes(true, question, 1));
    ASSERT_TRUE(r().press("meeting", "#meeting-stop"));
    ASSERT_TRUE(r().page_until("meeting", kView + " === 'finish'"));
    ASSERT_TRUE(r().type("meeting", "#meeting-title", "Friday numbers"));
    ASSERT_TRUE(r().press("meeting", "#meeting-save"));
    ASSERT_TRUE(r().page_until("meeting", kView + " === 'saved'"))
        << r().text("meeting", "#meeting-status");
    const auto main_area = r().element_on_screen("main", "#meeting-detail");
    ASSERT_TRUE(main_area);
    const auto before = r().screen("notes-show-before");
    ASSERT_TRUE(r().press("meeting", "#saved-show"));
    ASSERT_TRUE(r().page_until("main",
                               "location.hash === '#meetings' && "
                               "!document.getElementById('meeting-detail').hidden && "
                               "document.querySelector('#meeting-detail h2').textContent === "
                               "'Friday numbers' && "
                               "document.querySelector('#meeting-detail .transcript .line.note')"))
        << r().text("main", "#meetings");
    r().idle(2s);  // nothing of the older meeting arrives late
    EXPECT_EQ(r().text("main", "#meeting-detail h2"), "Friday numbers");
    const auto shown = r().screen("notes-show-opens-that-meeting");
    EXPECT_GT(changed_inside(before, shown, *main_area).first, 0);
    EXPECT_NE(r().text("main", "#meeting-detail .transcript .line.note").find(question),
              std::string::npos);
    // Copy notes: the question is in the copy, at its moment.
    ASSERT_TRUE(r().press("main", "#meeting-detail [data-action=copy]"));
    ASSERT_TRUE(r().page_until(
        "main", "document.getElementById('meeting-detail-status').dataset.kind === 'ok'"));
    EXPECT_TRUE(r().pump_until(
        [&] {
            const auto copied = clipboard_text();
            return copied && copied->find("Note (") != std::string::npos &&
                   copied->find(question) != std::string::npos;
        },
        kPatience))
        << clipboard_text().value_or("(nothing)");
    const auto saved = r().command("meeting_store_list");
    for (const auto& entry : saved["value"])
        r().command("meeting_store_delete", {{"id", entry["id"]}});
}

}  // namespace
}  // namespace quillmorne::testing::roads
