// Late-bound functions, panel classes, runtime information and the shared
// helpers.
#include "macos/late_bound.h"
#include "macos/runtime_info.h"
#include "support.h"

namespace quillmorne::macos::test {
namespace {

using platform::CfValue;

// Checks the lookups that are made at run time and may fail, and the small helpers that turn
// system values into plain ones. The LateBound tests change which classes, libraries and symbols
// the simulated Mac offers and then build a new LateBound, since an object keeps what it has
// found. The RuntimeInfo tests use one object per test and change the simulated state between
// calls. In both groups something absent gives an empty result or a default, not an error.
class LateBoundTest : public SimMac {};

TEST_F(LateBoundTest, PanelClassesAnswerTheirQuestionsAndAreBuiltOnce) {
    LateBound values(ports());
    auto bubble = values.bubble_panel_class();
    auto meeting = values.meeting_panel_class();
    ASSERT_TRUE(bubble && meeting);
    // The two panels differ in one answer: the meeting panel may become the key window, the bubble
    // may not. Neither may become the main window.
    EXPECT_EQ(sys_.panels->answers(*bubble, "canBecomeKeyWindow"), false);
    EXPECT_EQ(sys_.panels->answers(*bubble, "canBecomeMainWindow"), false);
    EXPECT_EQ(sys_.panels->answers(*meeting, "canBecomeKeyWindow"), true);
    EXPECT_EQ(sys_.panels->answers(*meeting, "canBecomeMainWindow"), false);
    EXPECT_EQ(values.bubble_panel_class(), bubble);
    // One registration for each of the two classes; the repeated request for the bubble class
    // added none.
    EXPECT_EQ(sys_.panels->registrations(), 2);
}

TEST_F(LateBoundTest, AnExistingClassOfTheNameIsReusedUnchanged) {
    // Registers a class under the name LateBound wants before LateBound exists. Class names are
    // unique within an Objective-C runtime, so a second class of that name could not be made.
    auto existing = sys_.panels->allocate_class_pair(sys_.panels->lookup_class("NSPanel"),
                                                     "QuillmorneBubblePanel");
    sys_.panels->register_class_pair(existing);
    LateBound values(ports());
    EXPECT_EQ(values.bubble_panel_class(), existing);
    EXPECT_EQ(sys_.panels->answers(existing, "canBecomeKeyWindow"),
              true);  // NSWindow's answer, untouched
    // The one registration is the test's own, made above.
    EXPECT_EQ(sys_.panels->registrations(), 1);
}

TEST_F(LateBoundTest, MissingSuperclassRefusedPairOrFailedMethodGiveNone) {
    {
        // The pair is allocated but one method cannot be added, so the pair has to be disposed of
        // rather than registered.
        sys_.panels->fail_method("canBecomeMainWindow", true);
        LateBound values(ports());
        EXPECT_FALSE(values.meeting_panel_class());
        EXPECT_EQ(sys_.panels->disposals(), 1);  // never registered half-made
        EXPECT_EQ(sys_.panels->registrations(), 0);
        // Each switch is set back so that the next block fails for its own reason alone.
        sys_.panels->fail_method("canBecomeMainWindow", false);
    }
    {
        sys_.panels->fail_allocation(true);
        LateBound values(ports());
        EXPECT_FALSE(values.bubble_panel_class());
        sys_.panels->fail_allocation(false);
    }
    {
        // Removing the superclass is not undone, so this case comes last.
        sys_.panels->remove_class("NSPanel");
        LateBound values(ports());
        EXPECT_FALSE(values.bubble_panel_class());
    }
}

TEST_F(LateBoundTest, TccNeedsTheFrameworkAndBothFunctions) {
    {
        LateBound values(ports());
        EXPECT_TRUE(values.tcc_functions().available);
        values.tcc_functions();
        EXPECT_EQ(sys_.privacy->library_opens(), 1);  // asked twice, opened once
    }
    // The library opens but offers one of the two functions. The result is all or nothing: even
    // the preflight function that was found is not handed out.
    sys_.privacy->set_library(kTccFrameworkPath, std::set<std::string>{"TCCAccessPreflight"});
    {
        LateBound values(ports());
        EXPECT_FALSE(values.tcc_functions().available);
        EXPECT_FALSE(values.tcc_functions().preflight);
    }
    sys_.privacy->set_library(kTccFrameworkPath, std::nullopt);
    {
        LateBound values(ports());
        EXPECT_FALSE(values.tcc_functions().available);
    }
}

TEST_F(LateBoundTest, ProcessTapsAndResponsiblePid) {
    // The create function alone does not make process taps available.
    sys_.privacy->set_process_symbols(
        {"AudioHardwareCreateProcessTap", "responsibility_get_pid_responsible_for_pid"});
    // Zero and negative answers are no usable process id and become an empty result; 77 is passed
    // on.
    sys_.privacy->set_responsible(10, 0);
    sys_.privacy->set_responsible(11, -3);
    sys_.privacy->set_responsible(12, 77);
    LateBound values(ports());
    EXPECT_FALSE(values.process_tap_functions().available);
    EXPECT_FALSE(values.responsible_pid(10));
    EXPECT_FALSE(values.responsible_pid(11));
    EXPECT_EQ(values.responsible_pid(12), 77);

    sys_.privacy->set_process_symbols({});
    // Process 12 still has 77 as its simulated answer, but without the symbol there is nothing to
    // ask it with.
    LateBound without(ports());
    EXPECT_FALSE(without.responsible_pid(12));
}

class RuntimeInfoTest : public SimMac {
  protected:
    void SetUp() override {
        SimMac::SetUp();
        // Has to follow the base SetUp, which creates the platform that ports() refers to.
        info = std::make_unique<RuntimeInfo>(ports());
    }
    std::unique_ptr<RuntimeInfo> info;
};

TEST_F(RuntimeInfoTest, UiLanguageFromTheFirstPreferredLanguage) {
    // Only the first language counts. It is cut at "-", "_" or "." and lowercased, so "FR_ca"
    // gives "fr". The part left must match a supported code in full: "deu" is not shortened to
    // "de", and both it and "pt" fall back to "en".
    const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
        {{"de-AT", "en"}, "de"}, {{"pt-BR"}, "en"},    {{}, "en"},
        {{"FR_ca"}, "fr"},       {{"it.UTF-8"}, "it"}, {{"es"}, "es"},
        {{"DE"}, "de"},          {{"en", "de"}, "en"}, {{"deu"}, "en"},
    };
    for (const auto& [languages, code] : cases) {
        platform_.system_info->set_preferred_languages(languages);
        EXPECT_EQ(info->get_system_ui_language(), code)
            << (languages.empty() ? "(none)" : languages.front());
    }
}

TEST_F(RuntimeInfoTest, ClientRuntimeInfoHasItsShapeAndOrder) {
    sys_.machine->set_os_version({14, 5, 0});
    sys_.machine->set_locale("de_AT");
    // A processor count of 0 is reported as 1, so the page never sees a machine without cores.
    sys_.machine->set_online_processors(0);
    EXPECT_EQ(
        info->get_client_runtime_info().dump(),
        R"({"userId":"","userName":"","deviceId":"","hostname":"","clientVersion":"0.9.0","platform":"macos",)"
        R"("osVersion":"macOS 14.5.0","localIp":"","systemLocale":"de_AT","cpuCores":1,"memoryMb":0})");
    // The same object answers the new count, so it is not remembered from the first call.
    sys_.machine->set_online_processors(10);
    EXPECT_EQ(info->get_client_runtime_info()["cpuCores"], 10);
}

TEST_F(RuntimeInfoTest, CfStringConversion) {
    EXPECT_EQ(cfstring_to_string(CfValue::of_string(u"Grüße")), "Grüße");
    // The explicit length of 5 keeps the embedded NUL in the source string; the conversion ends at
    // it and drops "cd".
    EXPECT_EQ(cfstring_to_string(CfValue::of_string(std::u16string(u"ab\0cd", 5))), "ab");
    // One character outside the basic plane is two UTF-16 units and has to become a single
    // four-byte UTF-8 sequence.
    EXPECT_EQ(cfstring_to_string(CfValue::of_string(u"\U0001F600")), "\xF0\x9F\x98\x80");
    // Half of a surrogate pair has no UTF-8 form, so the whole conversion gives nothing instead of
    // a replacement character.
    EXPECT_FALSE(cfstring_to_string(CfValue::of_string(std::u16string(1, char16_t(0xD800)))));
    EXPECT_FALSE(cfstring_to_string(CfValue::of_integer(4)));
    EXPECT_FALSE(cfstring_to_string(std::nullopt));
}

TEST_F(RuntimeInfoTest, FrontmostPidAndAxHelpers) {
    EXPECT_FALSE(info->frontmost_pid());
    // Process id 0 is treated like no frontmost application.
    sys_.workspace->set_frontmost(0);
    EXPECT_FALSE(info->frontmost_pid());
    sys_.workspace->set_frontmost(321);
    EXPECT_EQ(info->frontmost_pid(), 321);

    sys_.accessibility->set_attribute(7, "AXTitle", {0, CfValue::of_string(u"Inbox")});
    sys_.accessibility->set_attribute(7, "AXEnabled", {0, CfValue::of_bool(true)});
    // Carries a usable string beside an error code, to show that the code decides and the value is
    // then ignored.
    sys_.accessibility->set_attribute(7, "AXFailing", {-25212, CfValue::of_string(u"x")});
    EXPECT_EQ(info->ax_string_attribute(7, "AXTitle"), "Inbox");
    // The read succeeds, but a boolean is not turned into text.
    EXPECT_FALSE(info->ax_string_attribute(7, "AXEnabled"));
    EXPECT_FALSE(info->ax_string_attribute(7, "AXFailing"));
    auto timeouts = sys_.accessibility->timeouts();
    // One timeout for each of the three reads, including the two that gave nothing.
    ASSERT_EQ(timeouts.size(), 3u);
    EXPECT_FLOAT_EQ(timeouts[0].second, 0.5f);
}

TEST_F(RuntimeInfoTest, ResetAxAttributesSwitchesOffAndSkipsQuitApplications) {
    sys_.accessibility->add_application(100);
    AxAttributeTable table;
    // The table maps a process id to the attributes switched on in it. Only 100 exists as an
    // application, so both writes expected below are its own.
    table[100] = {"AXEnhancedUserInterface", "AXManualAccessibility"};
    table[200] = {"AXManualAccessibility"};  // has quit
    info->reset_ax_attributes(table);
    // The entry of the application that has quit is dropped too, which is why the second call
    // finds nothing to do.
    EXPECT_TRUE(table.empty());
    auto writes = sys_.accessibility->writes();
    ASSERT_EQ(writes.size(), 2u);
    EXPECT_EQ(writes[0].attribute, "AXEnhancedUserInterface");
    EXPECT_EQ(writes[1].attribute, "AXManualAccessibility");
    EXPECT_FALSE(writes[0].value);
    EXPECT_EQ(sys_.accessibility->timeouts().at(0).second, 0.25f);
    // A single application element was created, and it was released after use; none was left over
    // for 200.
    EXPECT_EQ(sys_.accessibility->released().size(), 1u);
    info->reset_ax_attributes(table);  // empty: nothing happens
    EXPECT_EQ(sys_.accessibility->writes().size(), 2u);
}

}  // namespace
}  // namespace quillmorne::macos::test
