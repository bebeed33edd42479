// The person's roads through the real program on the GTK shell against the
// service stand-in: sign in with the e-mail form and in the browser (the test
// plays the browser), sign out, dictate into a text field (a simulated Fn
// press; WebKit's mock microphone streams to the stand-in, which answers a
// transcript; the text lands in the field and the earlier pasteboard comes
// back), a password field that shows the text in the bubble, and a meeting.
// Each page state is saved as a screenshot (road.h).
//
// Built only for a build configured for the local run (the stand-in's origin
// and authority file are compiled into the program); one program serves the
// suite, and each road brings the state it needs. Without a display every
// test is skipped.

#include "road.h"

namespace quillmorne::testing::roads {
namespace {

constexpr int kTextApp = 501;
constexpr int kPasswordApp = 502;

TEST_F(Roads, SignInWithTheEmailFormThenSignOut) {
    start_signed_out();
    go("account");
    ASSERT_TRUE(r().page_until("main", "document.getElementById('signin-form')"));
    r().shot("main", "account-signed-out");
    const auto account = standin::Server::default_account();
    r().eval("main",
             "document.getElementById('signin-email').value = " + Json(account.email).dump() +
                 "; document.getElementById('signin-password').value = 'wrong password';"
                 "document.getElementById('signin-submit').click(); return true;");
    ASSERT_TRUE(r().page_until(
        "main", "document.getElementById('signin-status').dataset.kind === 'error'"));
    r().shot("main", "account-refused");
    r().eval("main",
             "document.getElementById('signin-password').value = " + Json(account.password).dump() +
                 "; document.getElementById('signin-submit').click(); return true;");
    ASSERT_TRUE(r().page_until("main", "document.getElementById('account-name')")) << r().log();
    EXPECT_NE(r().value("main", "return document.getElementById('account-name').textContent;")
                  .get<std::string>()
                  .find(account.username),
              std::string::npos);
    r().shot("main", "account-signed-in");

    r().eval("main", "document.getElementById('signout').click(); return true;");
    ASSERT_TRUE(r().page_until("main", "document.getElementById('signin-form')"));
    EXPECT_EQ(
        r().request({{"window", "main"}, {"cmd", "auth_get_session"}})["value"]["authenticated"],
        false);
}

TEST_F(Roads, SignInInTheBrowserPlayedByTheTest) {
    start_signed_out();
    go("account");
    ASSERT_TRUE(r().page_until("main", "document.getElementById('signin-browser')"));
    r().eval("main", "document.getElementById('signin-browser').click(); return true;");
    ASSERT_TRUE(r().page_until("main", "document.getElementById('browser-url-text')")) << r().log();
    r().shot("main", "account-browser-waiting");
    const std::string url =
        r().value("main", "return document.getElementById('browser-url-text').textContent;");
    ASSERT_EQ(url.rfind(r().service->origin(), 0), 0u) << url;
    const auto visit = r().service->play_browser(url);
    EXPECT_NE(visit.callback_answer.find("303"), std::string::npos) << visit.callback_answer;
    ASSERT_TRUE(r().page_until("main", "document.getElementById('account-name')")) << r().log();
    r().shot("main", "account-browser-signed-in");
}

TEST_F(Roads, TheSectionsOfTheMainWindow) {
    for (const char* section : {"home", "settings", "meetings", "library"}) {
        go(section);
        r().shot("main", std::string("main-") + section);
    }
    // The home checklist is filled, and nothing is cut off at this size.
    go("home");
    ASSERT_TRUE(r().page_until("main", "document.querySelectorAll('#home-checks li').length >= 5"));
    const auto overflow = r().value("main", R"JS(
        const cut = [];
        for (const el of document.querySelectorAll('.content *')) {
          if (el.offsetParent === null || el.children.length) continue;
          if (el.scrollWidth > el.clientWidth + 1 && getComputedStyle(el).overflowX === 'visible'
              && getComputedStyle(el).textOverflow !== 'ellipsis') cut.push(el.id || el.className || el.tagName);
        }
        return cut;)JS");
    EXPECT_EQ(overflow, Json::array()) << overflow;
}

TEST_F(Roads, DictationPutsTheTextIntoTheFieldAndGivesThePasteboardBack) {
    sign_in();
    ASSERT_EQ(
        r().sim(
            "apps.add_text_app",
            {{"pid", kTextApp}, {"name", "Notes"}, {"focused", true}, {"pickUpDelayMs", 0}})["ok"],
        true);
    r().sim("workspace.set_frontmost", {{"pid", kTextApp}});
    const Json earlier = Json::array({Json{{"public.utf8-plain-text", "what I copied before"}}});
    r().sim("pasteboard.set_items", {{"items", earlier}});

    ASSERT_EQ(r().sim("keys.press", {{"code", 63}})["ok"], true);
    ASSERT_TRUE(r().page_until("overlay",
                               "document.getElementById('bubble').dataset.state === 'listening'"))
        << r().log();
    // Speak for a while (the mock microphone plays a tone).
    r().idle(1500ms);
    r().shot("overlay", "overlay-listening");
    ASSERT_EQ(r().sim("keys.release", {{"code", 63}})["ok"], true);

    ASSERT_TRUE(r().sim_until("apps.field_text", {{"pid", kTextApp}}, [](const Json& v) {
        return v.dump().find(kTranscript) != std::string::npos;
    })) << r().log();
    // The pasteboard holds what it held before (restored 500 ms after the paste).
    ASSERT_TRUE(r().sim_until("pasteboard.items", Json::object(), [&](const Json& v) {
        return v.dump().find("what I copied before") != std::string::npos;
    })) << r().sim("pasteboard.items", Json::object());
    EXPECT_TRUE(r().log_has("[TIMING] stage=pasted")) << r().log();
    const auto ws = r().sessions->sessions();
    ASSERT_FALSE(ws.empty());
    EXPECT_TRUE(ws.back().ticket_ok);
    EXPECT_GT(ws.back().audio_bytes, 16000u);
}

TEST_F(Roads, APasswordFieldShowsTheTextInTheBubble) {
    sign_in();
    ASSERT_EQ(r().sim("apps.add_text_app", {{"pid", kPasswordApp},
                                            {"name", "Login"},
                                            {"focused", true},
                                            {"subrole", "AXSecureTextField"},
                                            {"pickUpDelayMs", 0}})["ok"],
              true);
    r().sim("workspace.set_frontmost", {{"pid", kPasswordApp}});
    ASSERT_EQ(r().sim("keys.press", {{"code", 63}})["ok"], true);
    ASSERT_TRUE(r().page_until("overlay",
                               "document.getElementById('bubble').dataset.state === 'listening'"));
    r().idle(1200ms);
    ASSERT_EQ(r().sim("keys.release", {{"code", 63}})["ok"], true);
    ASSERT_TRUE(
        r().page_until("overlay", "document.getElementById('bubble').dataset.state === 'fallback'"))
        << r().log();
    EXPECT_EQ(r().value("overlay", "return document.getElementById('fallback-text').textContent;"),
              kTranscript);
    EXPECT_EQ(r().value("overlay", "return document.getElementById('fallback').hidden;"), false);
    r().shot("overlay", "overlay-fallback");
    // Nothing reached the password field.
    EXPECT_EQ(r().sim("apps.field_text", {{"pid", kPasswordApp}})["value"].dump().find(kTranscript),
              std::string::npos);

    // On the whole screen, the main window under the bubble's window shows
    // around the bubble; the person closes the card with a real click.
    const auto window = r().window_on_screen("overlay");
    ASSERT_TRUE(window);
    const int k = scale();
    r().command("window:set-position",
                {{"label", "main"},
                 {"x", std::max(0, (window->x + window->width / 2) / k - 640)},
                 {"y", std::max(0, (window->y + window->height) / k - 700)}});
    const auto card = r().element_on_screen("overlay", "#bubble");
    ASSERT_TRUE(card);
    const auto with_bubble = r().screen("screen-overlay-fallback");
    ASSERT_TRUE(r().press("overlay", "#fallback-close"));
    EXPECT_TRUE(r().pump_until(
        [&] {
            return r().command("window:is-visible", {{"label", "overlay"}})["value"] == false;
        },
        kPatience))
        << "a real click on the bubble's close button did not reach it";
    const auto without = r().screen("screen-overlay-closed");
    const auto [black, looked] = turned_black(without, with_bubble, *window, *card);
    ASSERT_GT(looked, 20) << "the main window should lie under the bubble's window";
    EXPECT_LT(black * 20, looked) << black << " of " << looked
                                  << " points around the bubble are black";
    const auto [drawn, inside] = changed_inside(without, with_bubble, *card);
    EXPECT_GT(drawn * 4, inside) << "the bubble is not on the screen: " << drawn << " of " << inside
                                 << " of its points differ";
}

TEST_F(Roads, TheMeetingWindowShowsAndTakesNotes) {
    without_meeting_window();
    const auto before = r().screen("screen-before-meeting");
    ASSERT_EQ(r().request({{"window", "main"},
                           {"cmd", "meeting_open_window"},
                           {"args", {{"protected", false}}}})["ok"],
              true);
    ASSERT_TRUE(
        r().page_until("meeting", "document.documentElement.dataset.ready === 'true'", kFirstLoad))
        << r().log();
    const auto visible = r().request(
        {{"window", "main"}, {"cmd", "window:is-visible"}, {"args", {{"label", "meeting"}}}});
    EXPECT_EQ(visible["value"], true) << visible;
    r().shot("meeting", "meeting-idle", "#panel");

    // The whole screen as the person sees it: the panel over the main
    // window, which shows around it (the screen-wide window's clear parts
    // must not paint black where nothing composites them).
    const auto panel = r().element_on_screen("meeting", "#panel");
    ASSERT_TRUE(panel);
    const auto after = r().screen("screen-meeting-idle");
    const auto [black, looked] =
        turned_black(before, after, ScreenRect{0, 0, after.width, after.height}, *panel);
    ASSERT_GT(looked, 100) << "the main window should be on the screen";
    EXPECT_LT(black * 20, looked) << black << " of " << looked
                                  << " points around the panel turned black";
    const auto [drawn, inside] = changed_inside(before, after, *panel);
    EXPECT_GT(drawn * 4, inside) << "the panel is not on the screen: " << drawn << " of " << inside
                                 << " of its points changed";

    // A person's click on the panel reaches it (the window takes the real
    // pointer over the panel, not the simulated one), and a second one too.
    for (const bool checked : {false, true}) {
        ASSERT_TRUE(r().press("meeting", "#opt-record"));
        EXPECT_TRUE(r().page_until(
            "meeting", std::string("document.getElementById('opt-record').checked === ") +
                           (checked ? "true" : "false")))
            << "a real click on the panel did not reach it";
    }
}

TEST_F(Roads, TheTrayPopup) {
    r().request(
        {{"shell", "tray"},
         {"args",
          {{"kind", "click"}, {"button", "left"}, {"state", "up"}, {"x", 900}, {"y", 10}}}});
    ASSERT_TRUE(r().page_until("tray-menu", "document.getElementById('quit')"));
    r().shot("tray-menu", "tray-menu");
}

}  // namespace
}  // namespace quillmorne::testing::roads
