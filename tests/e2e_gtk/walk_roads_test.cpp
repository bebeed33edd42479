// What a new user meets walking the local run by hand: the simulated text
// application's window and the meeting panel share the screen without one
// hiding the other, so the line that says which key stands for Fn stays
// readable while the panel is open; and a meeting taken while the pages
// spoke English names its two sides in German once German is chosen.

#include <functional>
#include <string>

#include "road.h"

namespace quillmorne::testing::roads {
namespace {

constexpr int kWalkApp = 613;

Json text_window(Road& road, int id) {
    const auto answer = road.request({{"shell", "app-windows"}});
    if (answer["ok"] != true) return Json();
    for (const auto& w : answer["value"])
        if (w["id"] == id) return w;
    return Json();
}

bool overlap(const ScreenRect& a, const ScreenRect& b) {
    return a.x < b.x + b.width && b.x < a.x + a.width && a.y < b.y + b.height &&
           b.y < a.y + a.height;
}

}  // namespace

TEST_F(Roads, TheTextApplicationsWindowStaysClearOfTheMeetingPanel) {
    sign_in();
    AtRoadEnd cleanup([&] {
        r().sim("apps.quit", {{"pid", kWalkApp}});
        without_meeting_window();
    });
    ASSERT_EQ(r().sim("apps.add_text_app", {{"pid", kWalkApp}, {"name", "Notes"}})["ok"], true);
    Json window;
    ASSERT_TRUE(r().pump_until(
        [&] {
            window = text_window(r(), kWalkApp);
            return window.is_object() && window["visible"] == true && window["width"] > 0;
        },
        kPatience))
        << r().request({{"shell", "app-windows"}});
    const ScreenRect text{window["x"].get<int>(), window["y"].get<int>(),
                          window["width"].get<int>(), window["height"].get<int>()};

    // The person opens the meeting panel from the Meetings page.
    without_meeting_window();
    ASSERT_EQ(r().command("meeting_configure", {{"enabled", true},
                                                {"detect", false},
                                                {"hotkey", false},
                                                {"openKey", nullptr},
                                                {"protected", false}})["ok"],
              true);
    go("meetings");
    ASSERT_TRUE(r().press("main", "#meetings-new"));
    ASSERT_TRUE(
        r().page_until("meeting", "document.documentElement.dataset.ready === 'true'", kFirstLoad))
        << r().log();
    ASSERT_TRUE(r().page_until("meeting", "document.getElementById('panel').dataset.view"));
    // Shown by the click (the app prepares the window hidden).
    ASSERT_TRUE(r().pump_until(
        [&] {
            return r().command("window:is-visible", {{"label", "meeting"}})["value"] == true;
        },
        kPatience));
    ASSERT_TRUE(r().at_rest("meeting", "#panel"));
    const auto panel = r().element_on_screen("meeting", "#panel");
    ASSERT_TRUE(panel.has_value());
    r().screen("walk-text-window-beside-meeting-panel");
    EXPECT_FALSE(overlap(*panel, text))
        << "panel " << panel->x << "," << panel->y << " " << panel->width << "x" << panel->height
        << "; text window " << text.x << "," << text.y << " " << text.width << "x" << text.height;
}

TEST_F(Roads, AMeetingTakenInEnglishNamesItsSidesInTheLanguageChosenLater) {
    ASSERT_NO_FATAL_FAILURE(signed_in_page());
    constexpr const char* kLanguage = "device:uiLanguage";
    AtRoadEnd cleanup([&] {
        r().command("meeting_store_delete", {{"id", "walk-english-meeting"}});
        r().command("store_set", {{"key", kLanguage}, {"value", nullptr}});
        r().eval("main",
                 "document.documentElement.dataset.ready = 'reloading'; location.reload(); return "
                 "true;");
        r().idle(500ms);
        r().page_until("main", "document.documentElement.dataset.ready === 'true'", kFirstLoad);
    });
    // Saved by the panel while it spoke English: the sides' labels are
    // stored with the lines.
    const Json record = {
        {"id", "walk-english-meeting"},
        {"title", "Budget review"},
        {"startedAt", 1700000000000},
        {"durationMs", 9000},
        {"summary", "You: Let us start with the budget. Others: Sounds good to me."},
        {"data",
         {{"lines",
           {{{"track", 0}, {"start_ms", 0}, {"name", "You"}, {"text", "Let us start."}},
            {{"track", 1}, {"start_ms", 3000}, {"name", "Others"}, {"text", "Sounds good."}},
            {{"track", 1}, {"start_ms", 6000}, {"name", "Dana"}, {"text", "Friday."}}}},
          {"notes",
           {{{"atMs", 4000}, {"text", "Who sends the numbers?"}, {"kind", "question"}}}}}}};
    ASSERT_EQ(r().command("meeting_store_save", {{"record", record}})["ok"], true);

    ASSERT_EQ(r().command("store_set", {{"key", kLanguage}, {"value", "de"}})["ok"], true);
    r().eval(
        "main",
        "document.documentElement.dataset.ready = 'reloading'; location.reload(); return true;");
    r().idle(500ms);
    ASSERT_TRUE(
        r().page_until("main", "document.documentElement.dataset.ready === 'true'", kFirstLoad));
    ASSERT_TRUE(r().page_until("main", "document.documentElement.lang === 'de'"));
    go("meetings");
    ASSERT_TRUE(
        r().page_until("main", "document.querySelector('[data-open=walk-english-meeting]')"));
    ASSERT_TRUE(r().press("main", "[data-open=walk-english-meeting]"));
    ASSERT_TRUE(r().page_until(
        "main", "document.querySelectorAll('#meeting-detail .transcript .line').length === 4"))
        << r().text("main", "#meeting-detail");
    r().screen("walk-meeting-view-de");
    const Json who =
        r().value("main",
                  "return [...document.querySelectorAll('#meeting-detail .transcript .who')]"
                  ".map((n) => n.textContent.split(' \u00b7 ')[0]);");
    // Your side and the others' in German; a name heard stays as it was.
    EXPECT_EQ(who, Json({"Du", "Andere", "Notiz", "Dana"})) << who;
}

}  // namespace quillmorne::testing::roads
