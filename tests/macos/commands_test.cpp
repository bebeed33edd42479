// The command functions as the command table calls them, over one
// SystemServices object, and the simulated world's operations.
#include "macos/commands.h"

#include "runtime/runtime.h"
#include "support.h"

namespace quillmorne::macos::test {
namespace {

// Calls the command functions on a SystemServices built over the simulated Mac's ports and checks
// the values, error texts and log lines they give. The services are built after the base fixture
// is up and released before it goes down, because their ports come from it. The exit test works on
// another SystemServices, the one a shell builder registers as state of the fake app, so that
// shutdown can find it through the app.
class CommandsTest : public SimMac {
  protected:
    void SetUp() override {
        SimMac::SetUp();
        services =
            std::make_unique<SystemServices>(ports(), SystemServices::Options{log_sink(), {}, {}});
    }
    void TearDown() override {
        services.reset();
        SimMac::TearDown();
    }
    std::unique_ptr<SystemServices> services;
    FakeApp app;
};

TEST_F(CommandsTest, AnswersAndErrorsAsThePagesSeeThem) {
    auto& s = *services;
    EXPECT_EQ(command::get_system_ui_language(s).value(), "en");
    EXPECT_EQ(command::request_macos_permission(s, "camera").error(), "unknown permission: camera");
    EXPECT_EQ(command::open_system_settings(s, app, "nope", std::nullopt).error(),
              "unknown settings pane: nope");
    EXPECT_TRUE(command::open_macos_accessibility_settings(s).value().is_null());
    EXPECT_TRUE(command::close_settings_guide(s, app).value().is_null());
    // No microphone matches this name, which is an answer with both flags false and not an error.
    EXPECT_EQ(command::get_mic_mute_state(s, "Other").value().dump(),
              R"({"matched":false,"muted":false,"volumeZero":false})");
    EXPECT_EQ(command::get_macos_permissions(s, false).value().size(), 8u);
    // One score comes back per buffer, so a single ten-sample buffer gives a one-element array
    // with no voiced frames.
    EXPECT_EQ(command::score_microphones(s, {SampleBuffer(10)}).value().dump(),
              R"([{"voicedFrames":0,"speechRms":0.0}])");
    EXPECT_EQ(command::is_built_in_microphone_off(s).value(), false);
    EXPECT_EQ(command::get_microphone_holders(s).value(), util::Json::array());
    EXPECT_EQ(command::get_auto_launch(s).value(), false);
    EXPECT_TRUE(command::copy_text(app, "x").value().is_null());
    command::restart_app(app);
    EXPECT_EQ(app.restarts(), 1);

    sys_.now_playing->set_state(false, 0);
    auto muted = drive([&] { return command::mute_system_output(s); });
    ASSERT_TRUE(muted);
    EXPECT_EQ(muted.value(), true);
    // Reads the newest log line, so the mute must log nothing after this one.
    EXPECT_EQ(log().back(), "[native] [audio_mute] macOS mute output applied=true");
    auto restored = drive([&] { return command::restore_system_output(s); });
    EXPECT_EQ(restored.value(), true);
}

TEST_F(CommandsTest, TheExitGivesTheOutputBackAndStopsTheOwnedThreads) {
    shell::Builder builder;
    manage_system_services(builder, ports());
    builder.apply_states(app);
    auto& managed = app.state<SystemServices>();
    ASSERT_TRUE(drive([&] { return managed.output_mute().mute_system_output(); }).value());
    sys_.accessibility->set_trusted(false);
    ASSERT_TRUE(managed.settings_panes().open_system_settings(app.main_queue(), "accessibility",
                                                              SettingsGuide{"t", "d"}));
    // The guide tracker and the re-apply thread sleep on the clock.
    ASSERT_TRUE(clock().wait_for_sleepers(2));
    shut_down_system_services(app);
    // Both sleepers counted before the shutdown must have left their waits by the time it returns.
    EXPECT_EQ(clock().sleepers(), 0);
    // The mute property reads 0 again, so the shutdown also undid the mute made above.
    EXPECT_EQ(*sys_.audio->u32(40, {platform::four_cc("mute"), platform::four_cc("outp"), 0}), 0u);
    // Without the services managed, nothing happens.
    FakeApp other;
    shut_down_system_services(other);
}

}  // namespace
}  // namespace quillmorne::macos::test
