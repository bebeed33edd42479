// The update rows through the dispatcher: the status record's shape, the
// answers of a disabled service, and the installation's refusals, each after
// the tray menu was hidden.

#include <gtest/gtest.h>

#include "commands/commands.h"
#include "storage/storage.h"
#include "support/fake_app.h"
#include "support/sim_clock.h"
#include "support/temp_home.h"
#include "test_runtime.h"
#include "updates/update_service.h"
#include "window/window_state.h"

namespace quillmorne::commands {
namespace {

using testing::FakeApp;

// Drives the update commands through invoke_handler against a fake application and a simulated
// clock, then checks both the recorded reply and the side effects. SetUp registers storage and
// window state but no update service, so a test that needs one calls manage_service before its
// first command. The fixture keeps its own pointers to the storage, the window state and the tray
// window, which lets a test prepare state and look at what a command left behind.
class UpdateRows : public ::testing::Test {
  protected:
    void SetUp() override {
        auto opened = storage::Storage::open(home_.path() / "quillmorne.db", sim_.clock);
        ASSERT_TRUE(opened.ok()) << opened.error();
        store_ = *opened;
        app_.manage(store_);
        app_.manage(window_);
        tray_ = app_.add_window("tray-menu");
    }
    // The start record's two versions come back in the status: 0.9.0 as currentVersion and 0.8.0
    // as updatedFrom. Only the enabled flag differs between tests.
    void manage_service(bool enabled) {
        updates::UpdateDeps deps;
        deps.clock = sim_.clock;
        deps.storage = store_;
        service_ = std::make_shared<updates::UpdateService>(
            updates::UpdateServiceStart{"0.9.0", std::nullopt, "0.8.0", std::nullopt, 0, enabled},
            deps);
        app_.manage(service_);
    }

    struct Reply {
        bool ok;
        Json value;
    };
    // Waits up to ten seconds for the answer, since a row may finish on the runtime's threads. No
    // answer in that time becomes a failed Reply, so callers never meet an empty optional.
    Reply call(const std::string& command) {
        auto responder = std::make_shared<testing::RecordingResponder>();
        EXPECT_TRUE(invoke_handler(app_, table_, testing::test_runtime(),
                                   testing::make_call(command, Json::object(), responder)));
        auto reply = responder->take(std::chrono::seconds(10));
        if (!reply) return {false, Json("no answer")};
        return {reply->ok, reply->value};
    }

    testing::TempHome home_;
    platform::sim::SimPlatform sim_ = testing::make_sim();
    FakeApp app_;
    std::shared_ptr<storage::Storage> store_;
    // Built from sim_.clock, so sim_ must stay declared above it: members are initialised in
    // declaration order.
    std::shared_ptr<window::WindowState> window_ =
        std::make_shared<window::WindowState>(sim_.clock);
    std::shared_ptr<testing::FakeWindow> tray_;
    std::shared_ptr<updates::UpdateService> service_;
    CommandTable table_ = build_command_table();
};

TEST_F(UpdateRows, WithoutTheServiceEveryRowAnswersAnError) {
    for (const char* row : {"updates_status", "updates_postpone", "updates_dismiss_notice",
                            "updates_check_now", "updates_install_now"}) {
        const auto r = call(row);
        EXPECT_FALSE(r.ok) << row;
        EXPECT_TRUE(r.value.is_string()) << row;
    }
}

TEST_F(UpdateRows, TheStatusRecordHasItsKeysInOrder) {
    manage_service(true);
    const auto r = call("updates_status");
    ASSERT_TRUE(r.ok);
    std::vector<std::string> keys;
    for (const auto& [k, v] : r.value.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"phase", "currentVersion", "version", "notes",
                                              "progress", "error", "paused", "required", "ask",
                                              "updatedFrom", "lastCheckMs"}));
    EXPECT_EQ(r.value["phase"], "idle");
    EXPECT_EQ(r.value["currentVersion"], "0.9.0");
    EXPECT_EQ(r.value["updatedFrom"], "0.8.0");
    EXPECT_EQ(r.value["lastCheckMs"], nullptr);
}

TEST_F(UpdateRows, ADisabledServiceAnswersAtOnceAndInstallsNothing) {
    manage_service(false);
    const auto checked = call("updates_check_now");
    ASSERT_TRUE(checked.ok);
    EXPECT_EQ(checked.value["phase"], "disabled");
    const auto installed = call("updates_install_now");
    EXPECT_FALSE(installed.ok);
    EXPECT_EQ(installed.value, "nothing_staged");
    // The whole call list is compared, so the check before the install did not touch the tray
    // menu, and the refused install hid it once.
    EXPECT_EQ(tray_->calls(), std::vector<std::string>{"hide"});
    EXPECT_EQ(app_.restarts(), 0);
    EXPECT_EQ(call("updates_dismiss_notice").value, Json());
    EXPECT_TRUE(store_->get(updates::kUpdatedFromKey).is_null());
    EXPECT_EQ(call("updates_postpone").value, Json());
    // The service started with 0.8.0 here, so null in the newest event shows that the dismissal
    // reached the published status too.
    EXPECT_EQ(app_.events().back().second["updatedFrom"], nullptr);
}

TEST_F(UpdateRows, AnInstallDuringDictationIsRefusedAfterTheTrayMenuHides) {
    manage_service(true);
    // The activity time is set to the present simulated time, so the dictation counts as current.
    window_->overlay_active.store(true);
    window_->last_overlay_activity_ms.store(sim_.clock->unix_ms());
    const auto r = call("updates_install_now");
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.value, "recording");
    EXPECT_EQ(tray_->calls(), std::vector<std::string>{"hide"});
    EXPECT_TRUE(app_.events().empty());
    EXPECT_TRUE(store_->get(updates::kRelaunchKey).is_null());
}

}  // namespace
}  // namespace quillmorne::commands
