// The permission report, requests and the blocking permission checks.
#include "macos/permissions.h"

#include "macos/late_bound.h"
#include "support.h"

namespace quillmorne::macos::test {
namespace {

using namespace std::chrono_literals;

// Checks how the permission report is put together and how the blocking microphone and audio
// capture checks reach an answer. The first tests hand paths and listing text straight to free
// functions; the later ones set up the simulated Mac and then question a Permissions object. That
// object remembers some of what it finds, so a test that changes a remembered source calls fresh()
// before it asks again. Where a check has to wait for a person's answer, it runs on a second
// thread or through drive(), while the test moves the simulated clock or delivers the answer.
TEST(AppLocation, FromTheBundlePath) {
    const std::optional<std::string> home = "/Users/ann";
    EXPECT_EQ(app_location_for(std::filesystem::path("/Volumes/Disk/App.app"), home),
              "translocated");
    EXPECT_EQ(app_location_for(std::filesystem::path("/private/var/x/AppTranslocation/1/d/App.app"),
                               home),
              "translocated");
    // Folders below /Applications count too, not just its direct children.
    EXPECT_EQ(app_location_for(std::filesystem::path("/Applications/Utilities/App.app"), home),
              "applications");
    // The folder name has to match as a whole: "/ApplicationsOld" begins with the same characters
    // as "/Applications" and is still elsewhere.
    EXPECT_EQ(app_location_for(std::filesystem::path("/ApplicationsOld/App.app"), home),
              "elsewhere");
    EXPECT_EQ(app_location_for(std::filesystem::path("/Users/ann/Applications/App.app"), home),
              "applications");
    // The same path as above, but with no home folder known the per-user Applications folder
    // cannot be recognised.
    EXPECT_EQ(
        app_location_for(std::filesystem::path("/Users/ann/Applications/App.app"), std::nullopt),
        "elsewhere");
    // With no bundle path the answer is "applications", not "elsewhere".
    EXPECT_EQ(app_location_for(std::nullopt, home), "applications");
}

TEST(Ioreg, ValuesAndKeyboards) {
    // The leading "| |" imitates the tree drawing in front of each property, which the lookup has
    // to skip.
    const std::string apple_block =
        "  | |   \"VendorID\" = 1452\n  | |   \"PrimaryUsagePage\" = 1\n  | |   \"PrimaryUsage\" = "
        "6\n";
    EXPECT_EQ(ioreg_value(apple_block, "VendorID"), "1452");
    // A key matches only in full, so "Vendor" does not find "VendorID".
    EXPECT_EQ(ioreg_value(apple_block, "Vendor"), std::nullopt);
    // A line without an equals sign is passed over, and the blanks around the value are cut: "
    // Yes  " becomes "Yes".
    EXPECT_EQ(ioreg_value("no equals here\n\"Built-In\" =  Yes  ", "Built-In"), "Yes");

    // Builds one device block with page 1 and usage 6, the pair that makes a block count as a
    // keyboard; the mouse block further down has usage 2 and gives "none".
    auto keyboard = [](const std::string& extra) {
        return "+-o Keyboard\n  \"PrimaryUsagePage\" = 1\n  \"PrimaryUsage\" = 6\n" + extra;
    };
    EXPECT_EQ(fn_keyboard_from_listing("header\n" + keyboard("  \"VendorID\" = 1452\n")), "apple");
    EXPECT_EQ(fn_keyboard_from_listing(keyboard("  \"VendorID\" = 1133\n")), "other");
    // A built-in keyboard is "apple" whatever its vendor: 1133 alone gave "other" just above.
    EXPECT_EQ(fn_keyboard_from_listing(keyboard("  \"VendorID\" = 1133\n  \"Built-In\" = Yes\n")),
              "apple");
    // One Apple keyboard decides the answer even when another make is listed before it, so the
    // scan must not settle on the first keyboard.
    EXPECT_EQ(fn_keyboard_from_listing(keyboard("  \"VendorID\" = 1133\n") +
                                       keyboard("\"VendorID\" = 1452\n")),
              "apple");
    EXPECT_EQ(
        fn_keyboard_from_listing("+-o Mouse\n  \"PrimaryUsagePage\" = 1\n  \"PrimaryUsage\" = 2\n"),
        "none");
    EXPECT_EQ(fn_keyboard_from_listing(""), "none");
}

class PermissionsTest : public SimMac {
  protected:
    void SetUp() override {
        SimMac::SetUp();
        fresh();
    }
    // A new object: nothing cached, nothing built.
    void fresh() {
        // LateBound is made anew as well, because it keeps the libraries and classes it has looked
        // up; sharing one would carry old results into the new Permissions.
        perms = std::make_unique<Permissions>(ports(), std::make_shared<LateBound>(ports()));
    }
    // Replaces what the simulated ioreg prints. A Permissions object that has already run it goes
    // on answering from its cache for ten seconds.
    void set_ioreg(const std::string& output) {
        sim::SimProgram ioreg;
        ioreg.output = output;
        sys_.process->set_program("/usr/sbin/ioreg", ioreg);
    }
    std::unique_ptr<Permissions> perms;
};

TEST_F(PermissionsTest, ReportShapeAndProbes) {
    sys_.privacy->set_microphone_status(1);
    sys_.accessibility->set_trusted(false);
    sys_.machine->set_preference("AppleFnUsageType", "com.apple.HIToolbox",
                                 platform::CfValue::of_integer(3));
    set_ioreg("+-o K\n \"PrimaryUsagePage\" = 1\n \"PrimaryUsage\" = 6\n \"VendorID\" = 7\n");
    // The comparison is on the dumped text, so the order of the keys is checked along with their
    // values.
    EXPECT_EQ(
        perms->get_macos_permissions(true).dump(),
        R"({"applicable":true,"microphone":"restricted","accessibility":false,"hotkeys":true,)"
        R"("fnKeyAction":"dictation","appLocation":"applications","fnKeyboard":"other","inputMonitoring":true})");
    // Only the integers 0 to 3 have names. The string "3" is "unknown" although the integer 3 is
    // "dictation", and so is a missing preference.
    const std::vector<std::pair<std::optional<platform::CfValue>, std::string>> fn = {
        {platform::CfValue::of_integer(0), "none"},
        {platform::CfValue::of_integer(1), "input_source"},
        {platform::CfValue::of_integer(2), "emoji"},
        {platform::CfValue::of_integer(7), "unknown"},
        {platform::CfValue::of_string(u"3"), "unknown"},
        {std::nullopt, "unknown"},
    };
    // The same object is asked each time, so the fn key preference must be read anew for each
    // report, unlike the keyboard listing.
    for (const auto& [value, name] : fn) {
        sys_.machine->set_preference("AppleFnUsageType", "com.apple.HIToolbox", value);
        EXPECT_EQ(perms->get_macos_permissions(false)["fnKeyAction"], name);
    }
    // A status outside the known range, here 9, is reported as "not_determined". Status 1 was
    // covered by the full report above.
    for (auto [status, name] : std::vector<std::pair<int, std::string>>{
             {0, "not_determined"}, {2, "denied"}, {3, "granted"}, {9, "not_determined"}}) {
        sys_.privacy->set_microphone_status(status);
        EXPECT_EQ(perms->get_macos_permissions(false)["microphone"], name);
    }
    sys_.privacy->set_capture_class_present(false);
    EXPECT_EQ(perms->get_macos_permissions(false)["microphone"], "not_determined");
}

TEST_F(PermissionsTest, IoregRunsAtMostOncePerTenSeconds) {
    set_ioreg("");
    EXPECT_EQ(perms->fn_keyboard(), "none");
    clock().advance(9999ms);
    EXPECT_EQ(perms->fn_keyboard(), "none");
    EXPECT_EQ(sys_.process->run_count("/usr/sbin/ioreg"), 1);
    // The total is now exactly 10,000 ms since the first run: at 9,999 ms the cached answer still
    // held, at 10,000 ms ioreg runs again.
    clock().advance(1ms);
    EXPECT_EQ(perms->fn_keyboard(), "none");
    EXPECT_EQ(sys_.process->run_count("/usr/sbin/ioreg"), 2);
    EXPECT_EQ(
        sys_.process->runs().back(),
        (std::vector<std::string>{"/usr/sbin/ioreg", "-r", "-c", "IOHIDDevice", "-l", "-w", "0"}));
    sys_.process->remove_program("/usr/sbin/ioreg");
    // Without a new object the "none" cached a moment ago would be answered and the missing
    // program never noticed.
    fresh();
    EXPECT_EQ(perms->fn_keyboard(), "apple");  // cannot start: apple
}

TEST_F(PermissionsTest, Requests) {
    // Not trusted at first, trusted once the prompt has been shown; the request answers the state
    // after the prompt.
    sys_.accessibility->set_trusted(false, true);
    EXPECT_TRUE(perms->request_macos_permission("accessibility").value());
    EXPECT_EQ(sys_.accessibility->prompts(), 1);
    sys_.privacy->set_input_monitoring(false, false);
    // A refusal is a successful result holding false; an error is kept for names that are not
    // known.
    EXPECT_FALSE(perms->request_macos_permission("input_monitoring").value());
    EXPECT_EQ(perms->request_macos_permission("screen").error(), "unknown permission: screen");
    // Permission names are compared with their case.
    EXPECT_EQ(perms->request_macos_permission("Accessibility").error(),
              "unknown permission: Accessibility");
}

TEST_F(PermissionsTest, MicrophoneStatesWithoutAQuestion) {
    // Status 1, which the report calls "restricted", counts as Denied here: the caller cannot
    // record in either case.
    const std::vector<std::pair<int, PermissionState>> cases = {
        {1, PermissionState::Denied}, {2, PermissionState::Denied}, {3, PermissionState::Granted}};
    for (auto [status, state] : cases) {
        sys_.privacy->set_microphone_status(status);
        EXPECT_EQ(perms->ensure_microphone_permission({}), state);
    }
    // Settled states are answered without putting a question to the person.
    EXPECT_EQ(sys_.privacy->microphone_requests(), 0);
    sys_.privacy->set_capture_class_present(false);
    // With the capture class absent this check says Unknown, where the report says
    // "not_determined".
    EXPECT_EQ(perms->ensure_microphone_permission({}), PermissionState::Unknown);
}

TEST_F(PermissionsTest, MicrophoneQuestionAnswers) {
    sys_.privacy->set_microphone_status(0);
    sys_.privacy->set_microphone_question(sim::SimQuestion::AnswerNo);
    EXPECT_EQ(perms->ensure_microphone_permission({}), PermissionState::Denied);
    sys_.privacy->set_microphone_question(sim::SimQuestion::AnswerYes);
    EXPECT_EQ(perms->ensure_microphone_permission({}), PermissionState::Granted);
    // Answered later from another thread.
    sys_.privacy->set_microphone_question(sim::SimQuestion::Hold);
    // The call blocks until the question is answered, so it needs a thread of its own.
    auto later =
        std::async(std::launch::async, [&] { return perms->ensure_microphone_permission({}); });
    // The answer may only be given once the check is waiting; before that there might be no held
    // question to answer.
    ASSERT_TRUE(clock().wait_for_sleepers(1));
    EXPECT_TRUE(sys_.privacy->answer_held(true));
    // The clock was not moved, so the answer itself must end the wait, not a timeout.
    EXPECT_EQ(later.get(), PermissionState::Granted);
    // The completion dropped unanswered: the status is read again.
    sys_.privacy->set_microphone_question(sim::SimQuestion::Drop, 2);
    EXPECT_EQ(perms->ensure_microphone_permission({}), PermissionState::Denied);
}

TEST_F(PermissionsTest, AnOpenQuestionEndsAfter120SecondsOrOnCancel) {
    sys_.privacy->set_microphone_status(0);
    sys_.privacy->set_microphone_question(sim::SimQuestion::Hold);
    const auto start = clock().uptime_raw_ns();
    EXPECT_EQ(drive([&] { return perms->ensure_microphone_permission({}); }, 200ms),
              PermissionState::NotDetermined);
    const auto waited = clock().uptime_raw_ns() - start;
    // The wait must last the full 120 s, and may overshoot by at most two of the 200 ms steps in
    // which drive() moves the clock.
    EXPECT_GE(waited, 120'000'000'000ULL);
    EXPECT_LE(waited, 120'400'000'000ULL);

    // Atomic because the predicate reads it on the waiting thread while the test thread sets it.
    std::atomic<bool> stop{false};
    auto stopped = std::async(std::launch::async, [&] {
        return perms->ensure_microphone_permission([&] { return stop.load(); });
    });
    // Time may move only after the check has gone to sleep; an advance made earlier would not end
    // its slice.
    ASSERT_TRUE(clock().wait_for_sleepers(1));
    stop = true;
    clock().advance(200ms);  // the slice ends; the predicate is asked next
    ASSERT_EQ(stopped.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(stopped.get(), PermissionState::NotDetermined);
    // The system answers after the caller gave up: it goes nowhere.
    while (sys_.privacy->answer_held(true)) {
    }
}

TEST_F(PermissionsTest, AudioCapture) {
    sys_.privacy->set_library(kTccFrameworkPath, std::nullopt);
    // The library lookup is remembered, so a change to the library is seen only by a new object.
    fresh();
    EXPECT_EQ(perms->ensure_audio_capture_permission({}), PermissionState::Unknown);
    sys_.privacy->set_library(kTccFrameworkPath,
                              std::set<std::string>{"TCCAccessPreflight", "TCCAccessRequest"});
    fresh();
    // Preflight 0 means granted and 1 denied, both without a question; 2 means undecided and leads
    // to the request.
    sys_.privacy->set_tcc_preflight({0});
    EXPECT_EQ(perms->ensure_audio_capture_permission({}), PermissionState::Granted);
    sys_.privacy->set_tcc_preflight({1});
    EXPECT_EQ(perms->ensure_audio_capture_permission({}), PermissionState::Denied);
    sys_.privacy->set_tcc_preflight({2});
    sys_.privacy->set_tcc_question(sim::SimQuestion::AnswerYes);
    EXPECT_EQ(perms->ensure_audio_capture_permission({}), PermissionState::Granted);
    // The preflight answers are used in order: the first before the question, the second after its
    // completion was dropped. 2 then 2 stays NotDetermined, while 2 then 0 below ends as Granted.
    sys_.privacy->set_tcc_preflight({2, 2});
    sys_.privacy->set_tcc_question(sim::SimQuestion::Drop);
    EXPECT_EQ(perms->ensure_audio_capture_permission({}), PermissionState::NotDetermined);
    sys_.privacy->set_tcc_preflight({2, 0});
    EXPECT_EQ(perms->ensure_audio_capture_permission({}), PermissionState::Granted);
}

}  // namespace
}  // namespace quillmorne::macos::test
