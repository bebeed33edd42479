// Login item and clipboard copy.
#include <map>

#include "macos/login_item_service.h"
#include "support.h"

namespace quillmorne::macos::test {
namespace {

// Checks how the login item is brought into line with the stored choice, at start and when a page
// changes it, and how text is copied. The settings callbacks work on a map in the fixture, so a
// test can plant a choice beforehand, count writes and make the store fail. The simulated login
// item keeps a status number and a list of calls. Status 1 is the enabled one, and 2 means that
// approval is pending.
class LoginItemTest : public SimMac {
  protected:
    void SetUp() override {
        SimMac::SetUp();
        panes = std::make_unique<SettingsPanes>(ports());
        // The service is given the panes object, so the panes are built first; being declared
        // first, they are also destroyed last.
        item = std::make_unique<LoginItemService>(ports(), *panes);
        settings.get = [this](std::string_view key) {
            auto it = store.find(std::string(key));
            // A missing key reads as null, which stands for no choice made yet.
            return it == store.end() ? util::Json(nullptr) : it->second;
        };
        settings.set = [this](std::string_view key, const util::Json& value) -> util::Status {
            // Fails before anything is counted or stored, so a refused write leaves the map as it
            // was.
            if (store_fails) return util::make_error("database is locked");
            ++writes;
            store[std::string(key)] = value;
            return {};
        };
    }
    std::vector<std::vector<std::string>> opened() { return sys_.process->detached_runs(); }

    std::unique_ptr<SettingsPanes> panes;
    std::unique_ptr<LoginItemService> item;
    std::map<std::string, util::Json> store;
    bool store_fails = false;
    int writes = 0;
    AutoLaunchSettings settings;
    FakeApp app;
};

TEST_F(LoginItemTest, FirstStartRegistersAndStoresTheChoice) {
    // With nothing stored, the first start turns the login item on and records that as the choice.
    ASSERT_TRUE(item->sync_login_item_at_start(app, settings));
    EXPECT_EQ(sys_.login_item->status(), 1);
    EXPECT_EQ(store.at("autoLaunchEnabled"), true);
}

TEST_F(LoginItemTest, AStoredChoiceIsAppliedAtEveryStart) {
    store["autoLaunchEnabled"] = false;
    // When the choice is off, each of these statuses leads to an unregister call, even those that
    // do not count as enabled.
    for (int status : {1, 2, 3}) {
        sys_.login_item->set_status(status);
        ASSERT_TRUE(item->sync_login_item_at_start(app, settings));
        EXPECT_EQ(sys_.login_item->status(), 0);
    }
    EXPECT_EQ(sys_.login_item->calls(),
              (std::vector<std::string>{"unregister", "unregister", "unregister"}));
    ASSERT_TRUE(item->sync_login_item_at_start(app, settings));  // status 0: nothing to do
    EXPECT_EQ(sys_.login_item->calls().size(), 3u);
    // The stored choice already says so: an ordinary start writes nothing.
    EXPECT_EQ(writes, 0);
    EXPECT_EQ(store.at("autoLaunchEnabled"), false);
}

TEST_F(LoginItemTest, WithoutAChoiceTheSystemStateIsAdopted) {
    // The marker without a choice means this is not a first start, so nothing is registered:
    // status 3 is not enabled, and false is stored.
    store["autoLaunchInitialized"] = true;
    sys_.login_item->set_status(3);
    ASSERT_TRUE(item->sync_login_item_at_start(app, settings));
    EXPECT_EQ(store.at("autoLaunchEnabled"), false);
    sys_.login_item->set_class_present(false);
    // The choice is removed again, so that the last check can tell that an unreadable status
    // stores nothing.
    store.erase("autoLaunchEnabled");
    EXPECT_EQ(item->sync_login_item_at_start(app, settings).error(),
              "SMAppService requires macOS 13");
    EXPECT_FALSE(store.count("autoLaunchEnabled"));
}

TEST_F(LoginItemTest, ApprovalPendingOpensThePaneOnlyFromThePage) {
    sys_.login_item->set_status(2);
    store["autoLaunchEnabled"] = true;
    EXPECT_EQ(item->sync_login_item_at_start(app, settings).error(),
              "login item requires approval in System Settings");
    EXPECT_TRUE(opened().empty());
    // The same pending status is now met from the page, with no earlier choice in the store.
    store.clear();
    EXPECT_EQ(item->set_auto_launch(app, settings, true).error(),
              "login item requires approval in System Settings");
    EXPECT_EQ(store.at("autoLaunchEnabled"), true);  // stored before the refusal
    ASSERT_EQ(opened().size(), 1u);
    EXPECT_EQ(opened()[0].at(1),
              "x-apple.systempreferences:com.apple.LoginItems-Settings.extension");
}

TEST_F(LoginItemTest, GetAutoLaunchIsTrueOnlyWhenEnabled) {
    // Only 1 counts as enabled; a number outside the known ones, such as 9, reads as false and not
    // as an error.
    for (auto [status, expected] : std::vector<std::pair<int, bool>>{
             {0, false}, {1, true}, {2, false}, {3, false}, {9, false}}) {
        sys_.login_item->set_status(status);
        EXPECT_EQ(item->get_auto_launch().value(), expected) << status;
    }
    sys_.login_item->set_service_present(false);
    EXPECT_EQ(item->get_auto_launch().error(), "SMAppService.mainAppService unavailable");
}

TEST_F(LoginItemTest, TheShellsOwnLoginItemIsRemovedWhateverIsWanted) {
    // The shell's own switch is turned on beside the system's login item, and it must go off even
    // though starting at login is wanted.
    app.autostart_switch().set_enabled(true);
    sys_.login_item->set_status(1);
    ASSERT_TRUE(item->set_login_item(app, true, false));
    EXPECT_FALSE(app.autostart_switch().is_enabled().value());
    EXPECT_EQ(app.autostart_switch().disables(), 1);
}

TEST_F(LoginItemTest, FailedCallsAndStoreErrors) {
    sys_.login_item->set_failure(platform::LoginItemCall{false, true, "Operation not permitted"});
    EXPECT_EQ(item->set_login_item(app, true, false).error(),
              "login item register: Operation not permitted");
    // An enabled item is needed here, or there would be nothing to unregister.
    sys_.login_item->set_status(1);
    // A failure that brings no message is reported as "unknown error".
    sys_.login_item->set_failure(platform::LoginItemCall{false, false, std::nullopt});
    EXPECT_EQ(item->set_login_item(app, false, false).error(),
              "login item unregister: unknown error");
    // The login item would work again from here, so the error can only come from the store.
    sys_.login_item->set_failure(std::nullopt);
    store_fails = true;
    EXPECT_EQ(item->set_auto_launch(app, settings, false).error(), "database is locked");
    EXPECT_EQ(sys_.login_item->status(), 1);  // nothing touched after the failed store
}

TEST_F(LoginItemTest, CopyText) {
    ASSERT_TRUE(copy_text(app, "héllo"));
    EXPECT_EQ(app.clipboard(), "héllo");
    app.set_clipboard_fails(true);
    EXPECT_EQ(copy_text(app, "x").error(), "clipboard write failed");
}

}  // namespace
}  // namespace quillmorne::macos::test
