// Roads of what a person does while the app is still busy with an earlier
// ask: Home's "Check again" clicked while the last check still waits on the
// service looks at the Mac as it is at the click.

#include <functional>

#include "road.h"

namespace quillmorne::testing::roads {
// Named, not anonymous: the roads build as one unit with their neighbours.
namespace order_roads {

// The service is slow to answer Home's check; meanwhile the app turns out to
// run from Downloads and the person clicks "Check again": once the service
// answers, Home tells where the app runs from.
TEST_F(Roads, CheckAgainWhileTheServiceIsSlowLooksAgain) {
    bool held = false;
    AtRoadEnd cleanup([&] {
        r().service->clear_faults();
        if (held) r().service->release("/healthz");
        r().sim("system.set_executable_path", {{"path", nullptr}});
        r().click("main", "#home-refresh");
        r().page_until("main", "!document.querySelector('[data-notice=location]')");
    });
    go("home");
    const auto asked = r().service->requests_to("/healthz").size();
    r().service->script("/healthz", standin::Fault::held());
    held = true;
    ASSERT_TRUE(r().click("main", "#home-refresh"));
    // The check waits on the service (the program's lines are read meanwhile).
    ASSERT_TRUE(r().pump_until([&] { return r().service->requests_to("/healthz").size() > asked; },
                               kPatience));

    ASSERT_EQ(
        r().sim(
            "system.set_executable_path",
            {{"path", "/Users/someone/Downloads/Quillmorne.app/Contents/MacOS/quillmorne"}})["ok"],
        true);
    ASSERT_TRUE(r().click("main", "#home-refresh"));
    r().service->release("/healthz");
    held = false;
    ASSERT_TRUE(r().page_until("main", "document.querySelector('[data-notice=location]')"))
        << r().text("main", "#home");
    EXPECT_NE(r().text("main", "[data-notice=location]").find("not in your Applications folder"),
              std::string::npos);
}

}  // namespace order_roads
}  // namespace quillmorne::testing::roads
