// Roads of the dictation history, Home's notices and the diagnostics in
// Settings, walked in the real program on the GTK shell: a dictation shows
// up in the history and is copied, deleted and cleared, and with the history
// switched off nothing more is kept; a shortcut kept back by another app's
// Secure Input names that app on Home and in the bubble; an app outside
// Applications and an Fn key with a job of its own are told on Home with a
// way out; the diagnostics read as labelled rows and copy as a report.

#include "road.h"

// After the project's headers: Xlib's macros (Status, None, ...) would
// rename what they declare.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <poll.h>

#include <algorithm>
#include <functional>
#include <optional>

namespace quillmorne::testing::roads {
// Named, not anonymous: the roads build as one unit with their neighbours.
namespace pages2_home {

constexpr int kNotesApp = 521;
constexpr int kPasswordHolder = 522;
constexpr int kScratchpad = 523;
constexpr int kSystemSettings = 524;
constexpr int kFnKey = 63;
constexpr int kControlLeft = 59;

const std::string kEntries = "document.querySelectorAll('#history-list > li')";

// The text on the desktop's clipboard (where the pages' "Copy" puts it), as
// another program asks for it; none when the display or the owner does not
// answer.
std::optional<std::string> clipboard_text() {
    Display* display = XOpenDisplay(nullptr);
    if (!display) return std::nullopt;
    const Window window =
        XCreateSimpleWindow(display, DefaultRootWindow(display), 0, 0, 1, 1, 0, 0, 0);
    const Atom clipboard = XInternAtom(display, "CLIPBOARD", False);
    const Atom utf8 = XInternAtom(display, "UTF8_STRING", False);
    const Atom target = XInternAtom(display, "QM_ROADS_CLIPBOARD", False);
    XConvertSelection(display, clipboard, utf8, target, window, CurrentTime);
    XFlush(display);
    std::optional<std::string> text;
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (std::chrono::steady_clock::now() < deadline) {
        if (XPending(display) == 0) {
            // Wait on the display's connection until the owner answers.
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            pollfd connection{ConnectionNumber(display), POLLIN, 0};
            (void)::poll(&connection, 1, static_cast<int>(std::max<std::int64_t>(0, left.count())));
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
                data) {
                text = std::string(reinterpret_cast<const char*>(data), count);
            }
            if (data) XFree(data);
        }
        break;
    }
    XDestroyWindow(display, window);
    XCloseDisplay(display);
    return text;
}

bool clipboard_has(Road& road, const std::string& text) {
    return road.pump_until(
        [&] {
            const auto now = clipboard_text();
            return now && now->find(text) != std::string::npos;
        },
        kPatience);
}

// The second dictation shortcut, stored as the settings page stores it (the
// hook and Home follow).
bool set_second_shortcut(Road& road, const std::string& shortcut) {
    return road.value("main",
                      "const s = await import('/assets/js/main/shortcuts.js');"
                      " await s.storeShortcut('true', " +
                          Json(shortcut).dump() + "); return true;") == true;
}

// One dictation into the Notes field by the Fn key; the field then holds
// `expected`.
void dictate(Road& road, const std::string& expected) {
    ASSERT_EQ(road.sim("keys.press", {{"code", kFnKey}})["ok"], true);
    ASSERT_TRUE(road.page_until("overlay",
                                "document.getElementById('bubble').dataset.state === 'listening'"))
        << road.log();
    road.idle(1200ms);
    road.sim("keys.release", {{"code", kFnKey}});
    ASSERT_TRUE(road.sim_until("apps.field_text", {{"pid", kNotesApp}},
                               [&](const Json& v) { return v == expected; }))
        << road.sim("apps.field_text", {{"pid", kNotesApp}}) << "\n"
        << road.log();
    ASSERT_TRUE(road.page_until("main", "window.__quillmorneDictation.state() === 'idle'"));
    road.idle(1200ms);  // the bubble has gone, the pasteboard is given back
}

TEST_F(Roads, TheDictationHistoryKeepsCopiesDeletesAndClears) {
    ASSERT_NO_FATAL_FAILURE(signed_in_page());
    AtRoadEnd cleanup([&] {
        r().command("store_set", {{"key", "dictationHistoryEnabled"}, {"value", nullptr}});
        r().sim("apps.quit", {{"pid", kNotesApp}});
    });
    // An empty history of this account to begin with.
    r().command("store_set", {{"key", "dictationHistoryEnabled"}, {"value", nullptr}});
    const auto key = r().command("get_history_storage_key");
    ASSERT_EQ(key["ok"], true) << key;
    ASSERT_TRUE(key["value"].is_string());
    const std::string history_key = key["value"].get<std::string>();
    EXPECT_EQ(history_key.rfind("user:", 0), 0u)
        << "the history is the account's own: " << history_key;
    r().eval("main", "localStorage.removeItem(" + Json(history_key).dump() + "); return true;");

    ASSERT_EQ(
        r().sim(
            "apps.add_text_app",
            {{"pid", kNotesApp}, {"name", "Notes"}, {"focused", true}, {"pickUpDelayMs", 0}})["ok"],
        true);
    r().sim("workspace.set_frontmost", {{"pid", kNotesApp}});
    ASSERT_NO_FATAL_FAILURE(dictate(r(), kTranscript));

    // The dictation is listed with the application it went into, and kept
    // under the account's key.
    go("history");
    ASSERT_TRUE(r().page_until("main", kEntries + ".length === 1")) << r().text("main", "#history");
    const auto first = r().text("main", "#history-list > li");
    EXPECT_NE(first.find(kTranscript), std::string::npos) << first;
    EXPECT_NE(first.find("in Notes"), std::string::npos) << first;
    const auto kept =
        r().value("main", "return localStorage.getItem(" + Json(history_key).dump() + ");");
    ASSERT_TRUE(kept.is_string());
    EXPECT_NE(kept.get<std::string>().find(kTranscript), std::string::npos) << kept;
    r().shot("main", "history-one");

    // Copy puts the text on the pasteboard.
    ASSERT_TRUE(r().click("main", "#history-list > li [data-action=copy]"));
    EXPECT_TRUE(clipboard_has(r(), kTranscript)) << clipboard_text().value_or("(none)");
    EXPECT_TRUE(r().page_until("main",
                               "document.querySelector('#history-list > li .status').textContent "
                               "=== 'Copied.'"));

    // A second entry, then one deleted: the other stays.
    r().eval("main",
             "const h = await import('/assets/js/main/history.js');"
             " await h.recordDictation({text: 'Call the bakery about Saturday.', app: 'Mail'});"
             " return true;");
    ASSERT_TRUE(r().page_until("main", kEntries + ".length === 2")) << r().text("main", "#history");
    EXPECT_NE(r().text("main", "#history-list > li").find("bakery"), std::string::npos)
        << "the newest comes first";
    // The search finds it by a word.
    ASSERT_TRUE(r().type("main", "#history-search", "bakery"));
    EXPECT_TRUE(r().page_until("main", kEntries + ".length === 1"));
    r().shot("main", "history-search");
    ASSERT_TRUE(r().type("main", "#history-search", ""));
    ASSERT_TRUE(r().page_until("main", kEntries + ".length === 2"));
    ASSERT_TRUE(r().click("main", "#history-list > li [data-action=delete]"));
    ASSERT_TRUE(r().page_until("main", kEntries + ".length === 1"));
    EXPECT_EQ(r().text("main", "#history-list").find("bakery"), std::string::npos);

    // Clear asks first; then the list is empty and says so.
    ASSERT_TRUE(r().click("main", "#history-clear"));
    ASSERT_TRUE(r().page_until("main", "!document.getElementById('history-confirm').hidden"));
    EXPECT_NE(r().text("main", "#history-confirm").find("Delete the one dictation"),
              std::string::npos);
    r().shot("main", "history-clear-asks");
    ASSERT_TRUE(r().click("main", "#history-clear-yes"));
    ASSERT_TRUE(r().page_until("main", kEntries + ".length === 0"));
    EXPECT_EQ(r().text("main", "#history-status"), "History cleared.");
    EXPECT_EQ(r().value("main", "return localStorage.getItem(" + Json(history_key).dump() + ");"),
              Json());

    // Switched off: the next dictation is not kept.
    ASSERT_TRUE(r().click("main", "#history-enabled"));
    ASSERT_TRUE(r().page_until("main",
                               "document.getElementById('history-keep-status').dataset.kind "
                               "=== 'ok'"));
    EXPECT_EQ(stored("dictationHistoryEnabled"), false);
    ASSERT_NO_FATAL_FAILURE(dictate(r(), kTranscript + " " + kTranscript));
    r().idle(500ms);
    EXPECT_EQ(r().value("main", "return " + kEntries + ".length;"), 0);
    EXPECT_NE(r().text("main", "#history-note").find("history is off"), std::string::npos);
    r().shot("main", "history-off");
}

// A dictation shortcut with a key that Secure Input keeps from us: Home says
// which app holds it and what to do; the bubble says so at once.
TEST_F(Roads, SecureInputHeldByAnotherAppIsNamedOnHome) {
    AtRoadEnd cleanup([&] {
        r().sim("workspace.set_secure_input", {{"on", false}});
        r().sim("keys.release", {{"code", kControlLeft}});
        set_second_shortcut(r(), "ControlLeft+MetaLeft");
        r().sim("workspace.remove_app", {{"pid", kPasswordHolder}});
    });
    r().sim("workspace.add_app",
            {{"pid", kPasswordHolder}, {"name", "1Password"}, {"bundleId", "com.1password"}});
    ASSERT_TRUE(set_second_shortcut(r(), "ControlLeft+KeyK"));
    go("home");
    ASSERT_EQ(r().sim("workspace.set_secure_input", {{"on", true}, {"pid", kPasswordHolder}})["ok"],
              true);
    ASSERT_EQ(r().sim("keys.press", {{"code", kControlLeft}})["ok"], true);
    ASSERT_TRUE(r().page_until("main", "document.querySelector('[data-notice=secure-input]')"))
        << r().log();
    const auto said = r().text("main", "[data-notice=secure-input]");
    EXPECT_NE(said.find("because 1Password has Secure Input on"), std::string::npos) << said;
    EXPECT_NE(said.find("quit 1Password"), std::string::npos) << said;
    EXPECT_TRUE(
        r().page_until("overlay", "document.getElementById('bubble').dataset.state === 'error'"));
    EXPECT_EQ(r().text("overlay", "#overlay-status"), "Blocked by Secure Input. See Home.");
    r().shot("overlay", "overlay-secure-input", "#bubble");
    r().shot("main", "home-secure-input");
    r().sim("keys.release", {{"code", kControlLeft}});
    // The bubble goes by itself; the notice stays until the person has read it.
    EXPECT_TRUE(r().pump_until(
        [&] {
            return r().command("window:is-visible", {{"label", "overlay"}})["value"] == false;
        },
        kPatience));
    ASSERT_TRUE(r().click("main", "#home-secure-dismiss"));
    EXPECT_TRUE(r().page_until("main", "!document.querySelector('[data-notice=secure-input]')"));
}

// Started from outside Applications: Home says so and offers the move; a
// move that fails says what to do instead. An Fn key set to show emoji gets
// in the way of the Fn shortcut: Home offers the keyboard settings.
TEST_F(Roads, HomeTellsWhereTheAppRunsFromAndWhatTheFnKeyDoes) {
    AtRoadEnd cleanup([&] {
        r().sim("system.set_executable_path", {{"path", nullptr}});
        r().sim("process.remove_program", {{"path", "/usr/bin/ditto"}});
        r().sim(
            "machine.set_preference",
            {{"key", "AppleFnUsageType"}, {"domain", "com.apple.HIToolbox"}, {"value", nullptr}});
        r().click("main", "#home-refresh");
    });
    go("home");
    const std::string location = "document.querySelector('[data-notice=location]')";
    ASSERT_EQ(
        r().sim(
            "system.set_executable_path",
            {{"path", "/Users/someone/Downloads/Quillmorne.app/Contents/MacOS/quillmorne"}})["ok"],
        true);
    ASSERT_TRUE(r().click("main", "#home-refresh"));
    ASSERT_TRUE(r().page_until("main", location)) << r().text("main", "#home");
    EXPECT_NE(r().text("main", "[data-notice=location]").find("not in your Applications folder"),
              std::string::npos);

    ASSERT_EQ(
        r().sim("system.set_executable_path", {{"path",
                                                "/private/var/folders/x1/T/AppTranslocation/5F3A/d/"
                                                "Quillmorne.app/Contents/MacOS/quillmorne"}})["ok"],
        true);
    ASSERT_TRUE(r().click("main", "#home-refresh"));
    ASSERT_TRUE(r().page_until("main", location + ".textContent.includes('temporary copy')"))
        << r().text("main", "[data-notice=location]");
    r().shot("main", "home-app-location");
    // The copy into Applications fails: the app stays, and says what to do.
    r().sim("process.set_program", {{"path", "/usr/bin/ditto"}, {"exitCode", 1}});
    ASSERT_TRUE(r().click("main", "#home-move"));
    ASSERT_TRUE(r().page_until(
        "main",
        "document.querySelector('[data-notice=location] .status').dataset.kind === 'error'"))
        << r().text("main", "[data-notice=location]");
    EXPECT_NE(
        r().text("main", "[data-notice=location] .status").find("Drag it into the Applications"),
        std::string::npos);
    const auto runs = r().sim("process.runs", Json::object());
    EXPECT_NE(runs.dump().find("/usr/bin/ditto"), std::string::npos) << runs;
    r().shot("main", "home-move-failed");

    // The Fn key opens the emoji picker while Fn is the dictation shortcut.
    ASSERT_EQ(r().sim("machine.set_preference", {{"key", "AppleFnUsageType"},
                                                 {"domain", "com.apple.HIToolbox"},
                                                 {"value", 2}})["ok"],
              true);
    ASSERT_TRUE(r().click("main", "#home-refresh"));
    ASSERT_TRUE(r().page_until("main", "document.querySelector('[data-notice=fn-key]')"))
        << r().text("main", "#home");
    EXPECT_NE(r().text("main", "[data-notice=fn-key]").find("opens the emoji picker"),
              std::string::npos);
    r().shot("main", "home-fn-key");
    ASSERT_TRUE(r().click("main", "#home-fn-settings"));
    EXPECT_TRUE(r().sim_until("process.detached_runs", Json::object(), [](const Json& v) {
        return v.dump().find("Keyboard-Settings") != std::string::npos;
    })) << r().sim("process.detached_runs", Json::object());
    // Set to do nothing: the notice goes.
    r().sim("machine.set_preference",
            {{"key", "AppleFnUsageType"}, {"domain", "com.apple.HIToolbox"}, {"value", 0}});
    ASSERT_TRUE(r().click("main", "#home-refresh"));
    EXPECT_TRUE(r().page_until("main", "!document.querySelector('[data-notice=fn-key]')"));
}

// The diagnostics in Settings: labelled rows in words, the app in front
// followed as it changes, the shortcut keys held now, and a copied report.
TEST_F(Roads, TheDiagnosticsInSettings) {
    AtRoadEnd cleanup([&] {
        r().sim("keys.release", {{"code", kControlLeft}});
        r().sim("apps.quit", {{"pid", kScratchpad}});
    });
    go("settings");
    const std::string rows = "document.querySelectorAll('#diagnostics-rows dt').length > 8";
    ASSERT_TRUE(r().page_until("main", rows)) << r().text("main", "#settings-diagnostics");
    const auto shown = r().text("main", "#settings-diagnostics");
    for (const char* words : {"Accessibility", "Allowed", "Where quillmorne runs from",
                              "Applications folder", "Fn key on its own", "Shortcut keys held now"})
        EXPECT_NE(shown.find(words), std::string::npos) << words << " in " << shown;

    // Another app comes to the front: the row follows without a click.
    ASSERT_EQ(r().sim("apps.add_text_app", {{"pid", kScratchpad}, {"name", "Scratchpad"}})["ok"],
              true);
    r().sim("workspace.set_frontmost", {{"pid", kScratchpad}});
    EXPECT_TRUE(r().page_until(
        "main",
        "document.getElementById('diagnostics-rows').textContent.includes('To Scratchpad')"))
        << r().text("main", "#diagnostics-rows");
    // A shortcut key held down shows as held once looked at again.
    ASSERT_EQ(r().sim("keys.press", {{"code", kControlLeft}})["ok"], true);
    ASSERT_TRUE(r().click("main", "#diagnostics-refresh"));
    EXPECT_TRUE(r().page_until(
        "main",
        "[...document.querySelectorAll('[data-section=keys] dd')].some((d) => d.textContent === "
        "'Held')"))
        << r().text("main", "[data-section=keys]");
    r().sim("keys.release", {{"code", kControlLeft}});
    r().eval("main",
             "document.getElementById('settings-diagnostics').scrollIntoView(); return true;");
    r().shot("main", "settings-diagnostics");

    ASSERT_TRUE(r().click("main", "#diagnostics-copy"));
    ASSERT_TRUE(r().page_until(
        "main", "document.getElementById('diagnostics-copy-status').dataset.kind === 'ok'"));
    ASSERT_TRUE(clipboard_has(r(), "quillmorne diagnostics"))
        << clipboard_text().value_or("(none)");
    const auto copied = clipboard_text().value_or("");
    EXPECT_NE(copied.find("\n  Accessibility: Allowed\n"), std::string::npos) << copied;
    EXPECT_EQ(copied.find('{'), std::string::npos) << "a report, not JSON: " << copied;
}

// Home lists the well-known apps this Mac has, in the table's order, each
// with the icon the native side rendered (or its first letter when none
// renders); an app outside the table is not listed.
TEST_F(Roads, HomeListsTheInstalledAppsWithTheirIcons) {
    struct Bundle {
        const char* path;
        const char* id;
        Json icon;
    };
    const Bundle bundles[] = {
        {"/System/Applications/Notes.app", "com.apple.Notes", nullptr},
        {"/Applications/Microsoft Word.app", "com.microsoft.Word", Json::array({40, 90, 220, 255})},
        {"/Applications/Slack.app", "com.tinyspeck.slackmacgap", Json::array({220, 40, 60, 255})},
        {"/Applications/Utilities/Terminal.app", "com.apple.Terminal", Json::array({0, 0, 0, 255})},
    };
    for (const auto& b : bundles) {
        ASSERT_EQ(r().sim("files.create", {{"path", b.path}, {"directory", true}})["ok"], true);
        Json args{{"path", b.path}, {"bundleId", b.id}};
        if (!b.icon.is_null()) args["icon"] = b.icon;
        ASSERT_EQ(r().sim("workspace.set_bundle", args)["ok"], true) << b.path;
    }
    // Shown afresh, Home looks at the application folders again.
    go("settings");
    go("home");
    const std::string items = "[...document.querySelectorAll('#home-apps-list li')]";
    ASSERT_TRUE(r().page_until("main", items + ".length === 3")) << r().text("main", "#home-apps");
    EXPECT_EQ(r().value("main", "return " + items + ".map((li) => li.dataset.app);"),
              Json({"slack", "word", "notes"}));
    EXPECT_EQ(r().value("main", "return " + items +
                                    ".map((li) => li.querySelector('.app-name').textContent);"),
              Json({"Slack", "Word", "Notes"}));
    // The rendered icons are pictures the page could decode; Notes, whose
    // icon does not render, shows its letter.
    ASSERT_TRUE(
        r().page_until("main", items + ".map((li) => li.querySelector('img')).filter(Boolean)"
                                       ".every((img) => img.complete && img.naturalWidth === 64)"));
    EXPECT_EQ(r().value("main", "return " + items +
                                    ".map((li) => li.querySelector('img') ? "
                                    "li.querySelector('img').src.slice(0, 22) : "
                                    "li.querySelector('.app-letter').textContent);"),
              Json({"data:image/png;base64,", "data:image/png;base64,", "N"}));
    EXPECT_NE(r().text("main", "#home-apps-hint").find("These well-known apps are on your Mac"),
              std::string::npos);
    r().eval("main", "document.getElementById('home-apps').scrollIntoView(); return true;");
    r().shot("main", "home-installed-apps");
}

// Accessibility not allowed: Home's fix opens its pane with the guide beside
// it; fixing another permission next closes that guide (it would point at
// the wrong list); the diagnostics in Settings open the pane too.
TEST_F(Roads, TheSettingsGuideGivesWayAndTheDiagnosticsOpenAccessibility) {
    AtRoadEnd cleanup([&] {
        r().sim("accessibility.set_trusted", {{"trusted", true}});
        r().sim("privacy.set_input_monitoring", {{"granted", true}});
        r().sim("system.set_executable_path", {{"path", nullptr}});
        r().sim("workspace.remove_app", {{"pid", kSystemSettings}});
        r().command("close_settings_guide");
        go("home");
        r().click("main", "#home-refresh");
    });
    // The guide shows only for an app that runs from its bundle.
    ASSERT_EQ(r().sim("system.set_executable_path",
                      {{"path", "/Applications/Quillmorne.app/Contents/MacOS/quillmorne"}})["ok"],
              true);
    ASSERT_EQ(r().sim("accessibility.set_trusted", {{"trusted", false}})["ok"], true);
    // System Settings runs, so the guide stays beside it until something
    // closes it (without it, the guide would go by itself after 10 s).
    ASSERT_EQ(r().sim("workspace.add_app", {{"pid", kSystemSettings},
                                            {"name", "System Settings"},
                                            {"bundleId", "com.apple.systempreferences"}})["ok"],
              true);
    go("home");
    ASSERT_TRUE(r().click("main", "#home-refresh"));
    const std::string accessibility_fix = "li[data-check='home.check.accessibility'] button";
    ASSERT_TRUE(r().page_until("main", "document.querySelector(\"" + accessibility_fix + "\")"))
        << r().text("main", "#home-checks");
    ASSERT_TRUE(r().click("main", accessibility_fix));
    const auto opened = [&](const std::string& anchor) {
        return r().sim_until("process.detached_runs", Json::object(), [&](const Json& v) {
            return v.dump().find(anchor) != std::string::npos;
        });
    };
    EXPECT_TRUE(opened("Privacy_Accessibility")) << r().sim("process.detached_runs");
    ASSERT_TRUE(r().sim_until("panels.guide", Json::object(), [](const Json& v) {
        return v.is_object();
    })) << r().sim("panels.guide");

    ASSERT_EQ(r().sim("privacy.set_input_monitoring", {{"granted", false}})["ok"], true);
    ASSERT_TRUE(r().click("main", "#home-refresh"));
    const std::string monitoring_fix = "li[data-check='home.check.inputMonitoring'] button";
    ASSERT_TRUE(r().page_until("main", "document.querySelector(\"" + monitoring_fix + "\")"))
        << r().text("main", "#home-checks");
    ASSERT_TRUE(r().sim("panels.guide")["value"].is_object()) << "the guide is still up";
    ASSERT_TRUE(r().click("main", monitoring_fix));
    EXPECT_TRUE(opened("Privacy_ListenEvent")) << r().sim("process.detached_runs");
    EXPECT_TRUE(r().sim_until("panels.guide", Json::object(), [](const Json& v) {
        return v.is_null();
    })) << r().sim("panels.guide");

    // The diagnostics say Accessibility is not allowed and open its pane.
    const auto runs_before = r().sim("process.detached_runs")["value"].size();
    go("settings");
    ASSERT_TRUE(r().page_until("main", "document.getElementById('diagnostics-open-accessibility')"))
        << r().text("main", "#settings-diagnostics");
    r().eval("main",
             "document.querySelector('[data-section=permissions]').scrollIntoView(); return true;");
    r().shot("main", "settings-diagnostics-accessibility");
    ASSERT_TRUE(r().click("main", "#diagnostics-open-accessibility"));
    EXPECT_TRUE(r().sim_until("process.detached_runs", Json::object(), [&](const Json& v) {
        return v.size() > runs_before &&
               v.back().dump().find("Privacy_Accessibility") != std::string::npos;
    })) << r().sim("process.detached_runs");
    EXPECT_EQ(r().sim("panels.guide")["value"], Json()) << "no guide from the diagnostics";
}

}  // namespace pages2_home
}  // namespace quillmorne::testing::roads
