// The command functions as the command table calls them, and the simulated
// world's operations.
#include "macos/commands.h"

#include <cstdlib>

#include "macos/output_mute.h"
#include "runtime/runtime.h"
#include "support.h"

namespace quillmorne::macos::test {
namespace {

class CommandsTest : public SimMac {
  protected:
    void SetUp() override {
        SimMac::SetUp();
        // The process-wide media bridge goes into this test's folder.
        ::setenv("TMPDIR", temp().path.c_str(), 1);
    }
    static TempDir& temp() {
        static TempDir dir;
        return dir;
    }
};

TEST_F(CommandsTest, AnswersAndErrorsAsThePagesSeeThem) {
    EXPECT_EQ(command::get_system_ui_language().value(), "en");
    EXPECT_EQ(command::request_macos_permission("camera").error(), "unknown permission: camera");
    EXPECT_EQ(command::open_system_settings("nope", std::nullopt).error(),
              "unknown settings pane: nope");
    EXPECT_TRUE(command::open_macos_accessibility_settings().value().is_null());
    EXPECT_TRUE(command::close_settings_guide().value().is_null());
    EXPECT_EQ(command::get_mic_mute_state("Other").value().dump(),
              R"({"matched":false,"muted":false,"volumeZero":false})");
    EXPECT_EQ(command::get_macos_permissions(false).value().size(), 8u);
    EXPECT_EQ(command::score_microphones({SampleBuffer(10)}).value().dump(),
              R"([{"voicedFrames":0,"speechRms":0.0}])");
    EXPECT_EQ(command::is_built_in_microphone_off().value(), false);
    EXPECT_EQ(command::get_microphone_holders().value(), util::Json::array());
    EXPECT_EQ(command::get_auto_launch().value(), false);
    FakeApp app;
    EXPECT_TRUE(command::copy_text(app, "x").value().is_null());
    EXPECT_TRUE(command::restart_app(app).value().is_null());
    EXPECT_EQ(app.restarts, 1);

    sys_.now_playing->set_state(false, 0);
    auto muted = drive([] { return command::mute_system_output(); });
    ASSERT_TRUE(muted);
    EXPECT_EQ(muted.value(), true);
    auto restored = drive([] { return command::restore_system_output(); });
    EXPECT_EQ(restored.value(), true);
    // The re-apply finds the restore and does nothing.
    auto joined = std::async(std::launch::async, [] { output_mute().wait_for_reapply_threads(); });
    while (joined.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready)
        if (clock().sleepers() > 0) clock().advance(std::chrono::milliseconds(600));
    EXPECT_EQ(drive([] { return restore_output_and_media(); }).value(),
              false);  // e.g. at exit: nothing saved
}

TEST_F(CommandsTest, WorldOperationsScriptTheSimulatedMac) {
    auto& world = *platform_.world;
    ASSERT_TRUE(
        world.handle("audio.add_device", {{"device", 70}, {"scope", "output"}, {"mute", true}}));
    ASSERT_TRUE(world.handle("audio.set_default", {{"scope", "output"}, {"device", 70}}));
    EXPECT_EQ(get_device_mute(70, platform::four_cc("outp")).value(), true);
    ASSERT_TRUE(
        world.handle("machine.set_os_version", {{"major", 26}, {"minor", 0}, {"patch", 1}}));
    EXPECT_EQ(command::get_client_runtime_info().value()["osVersion"], "macOS 26.0.1");
    ASSERT_TRUE(world.handle("login_item.set", {{"status", 1}}));
    EXPECT_EQ(command::get_auto_launch().value(), true);
    EXPECT_FALSE(world.handle("audio.add_device", {{"device", "x"}, {"scope", "output"}}));
    EXPECT_FALSE(world.handle("now_playing.set", {{"playing", 1}, {"pid", 2}}));
    EXPECT_FALSE(
        world.handle("workspace.set_bundle", {{"path", "/A.app"}, {"icon", {1, 2, 3, 999}}}));
    ASSERT_TRUE(world.handle(
        "process.set_program",
        {{"path", "/usr/bin/open"}, {"startError", "Permission denied (os error 13)"}}));
    EXPECT_EQ(command::open_macos_accessibility_settings().error(),
              "Permission denied (os error 13)");
}

}  // namespace
}  // namespace quillmorne::macos::test
