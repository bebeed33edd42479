// System Settings panes and the permission guide.
#include "macos/settings_panes.h"

#include <thread>

#include "runtime/runtime.h"
#include "support.h"
#include "util/thread_name.h"

namespace quillmorne::macos::test {
namespace {

using namespace std::chrono_literals;
using platform::Rect;

TEST(SettingsPanes, AddressesByVersion) {
    const std::string old_base = "x-apple.systempreferences:com.apple.preference.security";
    const std::string new_base =
        "x-apple.systempreferences:com.apple.settings.PrivacySecurity.extension";
    EXPECT_EQ(settings_pane_address("accessibility", 26), new_base + "?Privacy_Accessibility");
    EXPECT_EQ(settings_pane_address("accessibility", 14), old_base + "?Privacy_Accessibility");
    EXPECT_EQ(settings_pane_address("microphone", 15), old_base + "?Privacy_Microphone");
    EXPECT_EQ(settings_pane_address("screen_capture", 27), new_base + "?Privacy_ScreenCapture");
    EXPECT_EQ(settings_pane_address("input_monitoring", 13), old_base + "?Privacy_ListenEvent");
    for (int v : {13, 26})
        EXPECT_EQ(settings_pane_address("keyboard", v),
                  "x-apple.systempreferences:com.apple.Keyboard-Settings.extension");
    EXPECT_EQ(settings_pane_address("login_items", 26),
              "x-apple.systempreferences:com.apple.LoginItems-Settings.extension");
    for (const char* bad :
         {"Accessibility", "accessibility ", "", "privacy", "x-apple.systempreferences:x"})
        EXPECT_FALSE(settings_pane_address(bad, 14)) << bad;
}

TEST(SettingsPanes, GuideOrigin) {
    const std::vector<platform::Screen> screens = {{{0, 0, 1440, 900}, {0, 0, 1440, 875}},
                                                   {{1440, 0, 1920, 1080}, {1440, 0, 1920, 1050}}};
    // Below the window, centred.
    EXPECT_EQ(guide_origin_for({100, 100, 800, 500}, screens),
              std::make_pair(220.0, 900 - 600 - 12 - 144.0));
    // A window at the bottom: over its lower part, 12 pt above its bottom edge.
    EXPECT_EQ(guide_origin_for({100, 600, 800, 290}, screens),
              std::make_pair(220.0, 900 - 890 + 12.0));
    // Clamped into the visible frame on the left.
    EXPECT_EQ(guide_origin_for({-100, 100, 300, 300}, screens)->first, 0.0);
    // On the second screen: clamped into its visible frame.
    auto second = guide_origin_for({3000, 100, 400, 400}, screens);
    EXPECT_EQ(second->first, 1440 + 1920 - 560.0);
    EXPECT_FALSE(guide_origin_for({0, 0, 1, 1}, {}));
}

class GuideTest : public SimMac {
  protected:
    void SetUp() override {
        SimMac::SetUp();
        // A tracker asked to stop: settle() waits for it to end.
        clock().follow_stop_wakeups();
        sys_.accessibility->set_trusted(false);
        sys_.workspace->add_app(
            {500, "System Settings", "com.apple.systempreferences", false, std::nullopt});
        sys_.panels->set_windows({{77, 0, {0, 0, 1440, 25}}, {500, 0, {100, 100, 800, 500}}});
        panes = std::make_unique<SettingsPanes>(ports());
    }
    void TearDown() override {
        panes.reset();  // stops and joins a tracker still running
        SimMac::TearDown();
    }
    util::Status open(const std::string& pane, std::optional<SettingsGuide> guide) {
        return panes->open_system_settings(main_queue_, pane, guide);
    }
    std::unique_ptr<SettingsPanes> panes;
};

TEST_F(GuideTest, UnknownPaneStartsNothing) {
    EXPECT_EQ(open("Accessibility", SettingsGuide{"t", "d"}).error(),
              "unknown settings pane: Accessibility");
    EXPECT_TRUE(sys_.process->runs().empty());
    EXPECT_TRUE(sys_.panels->live_panels().empty());
    EXPECT_EQ(panes->open_macos_accessibility_settings().ok(), true);
}

TEST_F(GuideTest, OpenerFailureIsTheCommandsError) {
    sim::SimProgram broken;
    broken.start_error = "Resource temporarily unavailable (os error 35)";
    sys_.process->set_program("/usr/bin/open", broken);
    EXPECT_EQ(open("accessibility", std::nullopt).error(),
              "Resource temporarily unavailable (os error 35)");
    EXPECT_EQ(panes->open_macos_accessibility_settings().error(),
              "Resource temporarily unavailable (os error 35)");
}

TEST_F(GuideTest, NoGuideForOtherPanesOrWhenTrusted) {
    ASSERT_TRUE(open("microphone", SettingsGuide{"t", "d"}));
    EXPECT_EQ(sys_.process->detached_runs().at(0),
              (std::vector<std::string>{
                  "/usr/bin/open",
                  "x-apple.systempreferences:com.apple.preference.security?Privacy_Microphone"}));
    sys_.accessibility->set_trusted(true);
    ASSERT_TRUE(open("accessibility", SettingsGuide{"t", "d"}));
    platform_.system_info->set_executable_path(std::filesystem::path("/usr/local/bin/quill"));
    sys_.accessibility->set_trusted(false);
    ASSERT_TRUE(open("accessibility", SettingsGuide{"t", "d"}));
    EXPECT_TRUE(sys_.panels->live_panels().empty());
    EXPECT_EQ(clock().sleepers(), 0);
}

TEST_F(GuideTest, TheGuideIsBuiltPlacedAndReplaced) {
    ASSERT_TRUE(open("accessibility", SettingsGuide{"Allow it", "Drag the icon"}));
    auto slot = panes->guide_slot();
    ASSERT_TRUE(slot);
    auto panel = sys_.panels->panel(slot->second);
    EXPECT_EQ(panel->layout.title.text, "Allow it");
    EXPECT_EQ(panel->layout.bundle_path, "/Applications/quillmorne.app");
    EXPECT_EQ(panel->layout.collection_behavior, 321u);
    EXPECT_FALSE(panel->visible);  // ready, shown by the first placement
    ASSERT_TRUE(clock().wait_for_sleepers(1));
    // The tracker's tick queues the placement for the main thread (this one).
    ASSERT_TRUE(clock().advance_and_settle(500ms));
    EXPECT_TRUE(main_queue_.run_pending());
    ASSERT_TRUE(sys_.panels->panel(slot->second)->visible);
    panel = sys_.panels->panel(slot->second);
    EXPECT_EQ(panel->x, 220);
    EXPECT_EQ(panel->animations, 1);
    EXPECT_EQ(sys_.panels->last_window_list_options(), 17u);

    // A second guide replaces the first panel; the first tracker, asked to
    // stop before the second starts, ends without a tick (one sleeper left).
    // The main thread does not wait for it.
    ASSERT_TRUE(open("accessibility", SettingsGuide{"Again", "d"}));
    EXPECT_TRUE(sys_.panels->panel(slot->second)->released);
    auto second = panes->guide_slot();
    ASSERT_TRUE(second);
    EXPECT_NE(second->second, slot->second);
    ASSERT_TRUE(clock().settle());
    ASSERT_TRUE(clock().wait_for_sleepers(1));
    EXPECT_EQ(clock().sleepers(), 1);

    // Closing ends the tracker at once (no tick needed) and hides the panel.
    panes->close_settings_guide(main_queue_);
    ASSERT_TRUE(clock().settle());
    EXPECT_EQ(clock().sleepers(), 0);
    EXPECT_FALSE(panes->guide_slot());
    EXPECT_TRUE(sys_.panels->panel(second->second)->released);
}

TEST_F(GuideTest, StopEndsTheTrackerWithoutTimePassingAndNothingReachesTheQueueAfter) {
    ASSERT_TRUE(open("accessibility", SettingsGuide{"t", "d"}));
    ASSERT_TRUE(clock().wait_for_sleepers(1));
    const auto before = clock().uptime_raw_ns();
    panes->stop();
    EXPECT_EQ(clock().sleepers(), 0);
    EXPECT_EQ(clock().uptime_raw_ns(), before);
    clock().advance(10s);
    EXPECT_FALSE(main_queue_.run_pending());  // no placement was queued
    // Destroying an object whose tracker runs joins it too.
    ASSERT_TRUE(open("accessibility", SettingsGuide{"t", "d"}));
    ASSERT_TRUE(clock().wait_for_sleepers(1));
    panes.reset();
    EXPECT_EQ(clock().sleepers(), 0);
}

TEST_F(GuideTest, ATrackerWhoseSettingsNeverAppearEndsTheGuideItself) {
    sys_.workspace->remove_app(500);
    ASSERT_TRUE(open("accessibility", SettingsGuide{"t", "d"}));
    const auto generation = panes->guide_slot()->first;
    const auto start = clock().uptime_raw_ns();
    // Time moves on tick by tick until the tracker removes the panel.
    ASSERT_TRUE(clock().wait_for_sleepers(1));
    for (int i = 0; i < 100 && panes->guide_slot(); ++i) {
        ASSERT_TRUE(clock().advance_and_settle(500ms));
        main_queue_.run_pending();
    }
    EXPECT_FALSE(panes->guide_slot());
    EXPECT_GT(clock().uptime_raw_ns() - start, 10'000'000'000ULL);
    EXPECT_EQ(panes->guide_generation().load(), generation + 1);
    EXPECT_TRUE(sys_.panels->live_panels().empty());
}

// Panel work that AppKit allows only on the main thread stops the checked
// build at once when it runs elsewhere, naming the thread.
TEST_F(GuideTest, PanelWorkOffTheMainThreadStopsTheCheckedBuild) {
#if defined(QM_SANITIZE) || !defined(NDEBUG)
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            std::thread worker([this] {
                util::set_current_thread_name("blocking-3");
                panes->show_permission_guide("t", "d", 1);  // does nothing off the main thread
                (void)sys_.panels->screens();
            });
            worker.join();
        },
        "main-thread-only code ran on thread 'blocking-3'");
#else
    GTEST_SKIP() << "the check is compiled out of this build";
#endif
}

TEST_F(GuideTest, PlacementFadesOnceAndRespectsReduceMotion) {
    panes->show_permission_guide("t", "d", 5);
    auto handle = panes->guide_slot()->second;
    sys_.workspace->set_reduce_motion(true);
    panes->place_permission_guide({true, {100, 100, 800, 500}});
    auto p = sys_.panels->panel(handle);
    EXPECT_TRUE(p->visible);
    EXPECT_EQ(p->alpha, 1);
    EXPECT_EQ(p->animations, 0);
    panes->place_permission_guide({true, {200, 100, 800, 500}});  // moved: no second fade
    p = sys_.panels->panel(handle);
    EXPECT_EQ(p->fronted, 1);
    EXPECT_EQ(p->x, 320);
    panes->place_permission_guide({false, {}});
    EXPECT_FALSE(sys_.panels->panel(handle)->visible);
    EXPECT_TRUE(panes->guide_slot());  // hidden, still in the slot
    panes->hide_permission_guide(4);   // another generation: nothing
    EXPECT_TRUE(panes->guide_slot());
    panes->hide_permission_guide(5);
    EXPECT_FALSE(panes->guide_slot());
    panes->close_settings_guide(main_queue_);  // nothing shown: nothing happens
}

TEST_F(GuideTest, TrackerTicks) {
    const std::uint64_t s = 1'000'000'000ULL;
    auto& counter = panes->guide_generation();
    auto generation = counter.fetch_add(1) + 1;
    GuideTracker tracker(*panes, generation, 0);
    GuidePlacement request;
    EXPECT_EQ(tracker.tick(s, request), GuideTracker::Outcome::Continue);
    EXPECT_TRUE(request.place);
    EXPECT_EQ(request.window, (Rect{100, 100, 800, 500}));
    // Only small windows: hide.
    sys_.panels->set_windows({{500, 0, {0, 0, 199, 400}}, {500, 3, {0, 0, 900, 900}}});
    EXPECT_EQ(tracker.tick(2 * s, request), GuideTracker::Outcome::Continue);
    EXPECT_FALSE(request.place);
    // System Settings quits after it was seen: the end.
    sys_.workspace->remove_app(500);
    EXPECT_EQ(tracker.tick(3 * s, request), GuideTracker::Outcome::End);

    GuideTracker never(*panes, generation, 0);
    EXPECT_EQ(never.tick(10 * s, request), GuideTracker::Outcome::Continue);
    EXPECT_EQ(never.tick(10 * s + 1, request), GuideTracker::Outcome::End);

    sys_.workspace->add_app(
        {501, "System Settings", "com.apple.systempreferences", false, std::nullopt});
    GuideTracker granted(*panes, generation, 0);
    sys_.accessibility->set_trusted(true);
    EXPECT_EQ(granted.tick(s, request), GuideTracker::Outcome::End);
    sys_.accessibility->set_trusted(false);
    EXPECT_EQ(granted.tick(600 * s + 1, request), GuideTracker::Outcome::End);

    counter.fetch_add(1);
    EXPECT_EQ(granted.tick(s, request), GuideTracker::Outcome::Superseded);
}

}  // namespace
}  // namespace quillmorne::macos::test
