// The focused-application capture on the simulated Mac: the snapshot's
// fields, its side effects (pending focus target, AXManualAccessibility),
// the editability verdict and the probe object.

#include <gtest/gtest.h>

#include "context/app_context.h"
#include "context/context_detector.h"
#include "context/focus_capture.h"
#include "support/sim_clock.h"

namespace quillmorne::context {
namespace {

namespace sim = platform::sim;
using sim::SimTextApps;

// Puts a simulated application in front, lets FocusCapture read it through the simulated ports,
// and checks both the returned AppContext and what the simulated services recorded: attribute
// writes, timeouts and released elements. The context then feeds to_json,
// is_focused_element_editable and probe_focused_target; the last two are also tested on contexts
// built by hand. One capture_ serves a whole test, so its write interval and pending target carry
// over from one capture to the next, and the order of calls in a test matters. sim_ must stay
// declared before capture_, which is built from its ports.
class Capture : public ::testing::Test {
  protected:
    sim::SimPlatform sim_ = testing::make_sim();
    FocusCapture capture_{*sim_.ports};

    // Fields left out of the setup keep its defaults, so a test names only what it varies. The
    // latest application added is the frontmost one.
    void add_front(sim::TextAppSetup setup) {
        sim_.text_apps->add(setup);
        sim_.services.workspace->set_frontmost(setup.pid);
    }
    int manual_writes() {
        int n = 0;
        for (const auto& w : sim_.services.accessibility->writes())
            n += w.attribute == "AXManualAccessibility";
        return n;
    }
};

TEST_F(Capture, FillsTheRecordFromTheFrontmostApplicationAndItsField) {
    add_front({.pid = 42, .name = "Notes", .bundle_id = "com.example.notes"});
    const auto c = capture_.capture("query");
    EXPECT_EQ(c.reason, "query");
    EXPECT_EQ(c.timestamp, sim_.clock->unix_ms());
    EXPECT_EQ(c.frontmost_pid, 42);
    EXPECT_EQ(c.focus_pid, 42);
    EXPECT_EQ(c.pid, 42u);
    EXPECT_EQ(c.process_name, "Notes");
    EXPECT_EQ(c.exe_path, "/Applications/Notes.app");
    EXPECT_EQ(c.window_class, "com.example.notes");
    EXPECT_EQ(c.control_type, "AXTextField");
    EXPECT_TRUE(c.has_caret);
    EXPECT_TRUE(c.is_value_pattern_available);
    EXPECT_TRUE(c.is_text_pattern_available);
    EXPECT_TRUE(c.is_keyboard_focusable);
    EXPECT_TRUE(c.is_enabled);
    EXPECT_FALSE(c.is_password);
    EXPECT_EQ(is_focused_element_editable(c), Editability::Editable);
    // Every element queried got the 0.15 s messaging timeout first.
    for (const auto& [element, seconds] : sim_.services.accessibility->timeouts())
        EXPECT_FLOAT_EQ(seconds, 0.15f);

    const auto json = to_json(c);
    std::vector<std::string> keys;
    for (const auto& [k, v] : json.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"reason",
                                              "timestamp",
                                              "hwnd",
                                              "pid",
                                              "tid",
                                              "processName",
                                              "exePath",
                                              "windowTitle",
                                              "windowClass",
                                              "focusHwnd",
                                              "focusClass",
                                              "hasCaret",
                                              "controlType",
                                              "automationId",
                                              "isValuePatternAvailable",
                                              "isTextPatternAvailable",
                                              "isTextPattern2Available",
                                              "isKeyboardFocusable",
                                              "isEnabled",
                                              "isReadOnly",
                                              "isPassword"}));
    // An undetermined read-only state stays apart from false: it goes out as null.
    EXPECT_TRUE(json["isReadOnly"].is_null());
    // The process ids go to the pages as decimal text.
    EXPECT_EQ(json["hwnd"], "42");
    EXPECT_EQ(json["focusHwnd"], "42");
}

TEST_F(Capture, EdgeCasesOfTheSnapshot) {
    // No frontmost application, or an id below 1: defaults with reason and time.
    for (std::optional<std::int32_t> front :
         {std::optional<std::int32_t>(), std::optional(0), std::optional(-3)}) {
        sim_.services.workspace->set_frontmost(front);
        const auto c = capture_.capture("probe");
        EXPECT_EQ(c.reason, "probe");
        // An id of 0 or -3 is dropped, not stored, so the record looks the same as with no
        // application at all, and hwnd is empty text, not "-3".
        EXPECT_EQ(c.frontmost_pid, std::nullopt);
        EXPECT_EQ(to_json(c)["hwnd"], "");
        EXPECT_EQ(to_json(c)["focusHwnd"], "");
        EXPECT_EQ(c.pid, 0u);
        // The default record reads as disabled, whereas an application in front whose AXEnabled is
        // missing reads as enabled. The two cases stay distinct.
        EXPECT_FALSE(c.is_enabled);
        EXPECT_EQ(is_focused_element_editable(c), Editability::NotEditable);
    }
    // A secure text field is a password field and never editable.
    add_front({.pid = 7, .subrole = "AXSecureTextField"});
    auto c = capture_.capture("query");
    EXPECT_TRUE(c.is_password);
    EXPECT_EQ(c.focus_class, "AXSecureTextField");
    EXPECT_EQ(is_focused_element_editable(c), Editability::NotEditable);
    // No AXSelectedTextRange: no caret and no text pattern, though settable.
    add_front({.pid = 8, .has_caret = false});
    c = capture_.capture("query");
    EXPECT_FALSE(c.has_caret);
    EXPECT_FALSE(c.is_text_pattern_available);
    EXPECT_TRUE(c.is_value_pattern_available);
    // AXEnabled missing reads as enabled.
    add_front({.pid = 9});
    // Overrides the field after add_front, so the application is otherwise a normal one; the empty
    // optional means no value comes back.
    sim_.services.accessibility->set_attribute(SimTextApps::field_element(9), "AXEnabled",
                                               {-25205, std::nullopt});
    EXPECT_TRUE(capture_.capture("query").is_enabled);
    // Without Accessibility: the application named, the marker, every flag false.
    sim_.services.accessibility->set_trusted(false);
    // Application 9 is still in front. Its name and id do not depend on the permission, but the
    // field's details do, so they keep their empty values and focus_class carries the marker.
    c = capture_.capture("recording_start");
    EXPECT_EQ(c.frontmost_pid, 9);
    EXPECT_EQ(c.process_name, "Notes");
    EXPECT_EQ(c.focus_class, "accessibility_permission_required");
    EXPECT_EQ(c.control_type, "");
    EXPECT_FALSE(c.is_enabled);
    EXPECT_FALSE(c.has_caret);
    // The last argument is the current process id. With 1 against the application's 9 the probe
    // does not take the target for its own process, so the verdict comes from editability, and the
    // marker becomes the block reason.
    const auto probe = probe_focused_target(c, 1, 2, 1);
    EXPECT_EQ(probe["insertionBlockReason"], "accessibility_permission_required");
    EXPECT_EQ(probe["verdict"], "not_editable");
}

TEST_F(Capture, ManualAccessibilityOncePer600SecondsAndOnlyForItsReasons) {
    add_front({.pid = 11});
    capture_.capture("inject");
    capture_.capture("delivery");
    capture_.capture("query");
    capture_.capture("probe");
    // None of these four reasons writes the attribute, even on the first capture of an
    // application.
    EXPECT_EQ(manual_writes(), 0);
    capture_.capture("recording_start");
    capture_.capture("foreground_change");
    // The foreground_change follows at the same simulated time, so the interval begun by
    // recording_start holds back a second write.
    EXPECT_EQ(manual_writes(), 1);
    sim_.clock->advance(std::chrono::seconds(599));
    capture_.capture("recording_start");
    EXPECT_EQ(manual_writes(), 1);
    // 599 seconds after the first write is too soon; one more makes exactly 600, and the limit
    // itself counts as elapsed. The capture at 599 did not restart the interval, or this one would
    // not write.
    sim_.clock->advance(std::chrono::seconds(1));
    capture_.capture("recording_start");
    EXPECT_EQ(manual_writes(), 2);
    const auto w = sim_.services.accessibility->writes().back();
    // The write goes to the application's element, not to the focused field's.
    EXPECT_EQ(w.element, SimTextApps::application_element(11));
    EXPECT_TRUE(w.value);
}

TEST_F(Capture, RecordingStartSetsThePendingTargetAndOtherReasonsLeaveIt) {
    add_front({.pid = 12});
    capture_.capture("recording_start");
    capture_.capture("inject");  // leaves the slot alone
    // take hands over the target and empties the slot, which is why the second take below finds
    // nothing and the slot has to be filled again for the next part.
    auto target = capture_.pending_focus_target().take();
    ASSERT_TRUE(target);
    EXPECT_EQ(target->pid, 12);
    EXPECT_EQ(target->element, SimTextApps::field_element(12));
    EXPECT_FALSE(capture_.pending_focus_target().take());

    // A recording start without a focused element clears the earlier target
    // (its element released).
    capture_.capture("recording_start");
    sim_.text_apps->set_field_focused(12, false);
    // The search below starts at this position, so a release of the same field logged by an
    // earlier capture cannot satisfy it.
    const auto released_before = sim_.services.accessibility->released().size();
    capture_.capture("recording_start");
    EXPECT_FALSE(capture_.pending_focus_target().take());
    const auto released = sim_.services.accessibility->released();
    EXPECT_GT(released.size(), released_before);
    EXPECT_NE(std::find(released.begin() + static_cast<long>(released_before), released.end(),
                        SimTextApps::field_element(12)),
              released.end());
}

TEST(Editability, VerdictsInTheirOrder) {
    // The base context is editable, and each row changes as little as it needs, so a different
    // verdict comes from that change.
    auto base = [] {
        AppContext c;
        c.frontmost_pid = 5;
        c.has_keyboard_focus = true;
        c.is_enabled = true;
        c.control_type = "AXTextArea";
        c.is_value_pattern_available = true;
        return c;
    };
    struct Case {
        const char* name;
        std::function<void(AppContext&)> change;
        Editability expected;
    } cases[] = {
        {"text area with value", [](AppContext&) {}, Editability::Editable},
        {"no hwnd", [](AppContext& c) { c.frontmost_pid.reset(); }, Editability::NotEditable},
        {"hwnd 0", [](AppContext& c) { c.frontmost_pid = 0; }, Editability::NotEditable},
        {"no permission",
         [](AppContext& c) { c.focus_class = "accessibility_permission_required"; },
         Editability::NotEditable},
        {"password", [](AppContext& c) { c.is_password = true; }, Editability::NotEditable},
        {"read only", [](AppContext& c) { c.is_read_only = true; }, Editability::NotEditable},
        {"read only false", [](AppContext& c) { c.is_read_only = false; }, Editability::Editable},
        {"disabled", [](AppContext& c) { c.is_enabled = false; }, Editability::NotEditable},
        {"disabled without focus",
         [](AppContext& c) {
             // Being disabled refuses only a field with keyboard focus: the row above has the
             // focus and is not editable, this one lacks it and is.
             c.is_enabled = false;
             c.has_keyboard_focus = false;
         },
         Editability::Editable},
        {"button", [](AppContext& c) { c.control_type = "AXButton"; }, Editability::NotEditable},
        {"disclosure triangle", [](AppContext& c) { c.control_type = "AXDisclosureTriangle"; },
         Editability::NotEditable},
        {"role case matters", [](AppContext& c) { c.control_type = "axbutton"; },
         Editability::Editable},
        {"text field without patterns",
         [](AppContext& c) {
             c.control_type = "AXTextField";
             c.is_value_pattern_available = false;
         },
         Editability::NotEditable},
        {"web area without patterns",
         [](AppContext& c) {
             // With neither pattern, a text field is refused outright but a web area stays
             // Unknown: its role alone does not settle the answer.
             c.control_type = "AXWebArea";
             c.is_value_pattern_available = false;
         },
         Editability::Unknown},
        {"text pattern only",
         [](AppContext& c) {
             // Either pattern is enough: here the text pattern stands in for the value pattern
             // that the base context has.
             c.is_value_pattern_available = false;
             c.is_text_pattern_available = true;
         },
         Editability::Editable},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each row starts from a new base, so changes do not pile up; SCOPED_TRACE puts the row's
        // name in a failure message.
        auto ctx = base();
        c.change(ctx);
        EXPECT_EQ(is_focused_element_editable(ctx), c.expected);
    }
}

TEST(Probe, KeysAndTheSelfProcessVerdict) {
    AppContext c;
    c.frontmost_pid = c.focus_pid = 77;
    c.pid = 77;
    c.process_name = "quillmorne";
    c.window_class = "com.example.q";
    c.focus_class = "AXSearchField";
    c.has_caret = true;
    c.control_type = "AXTextField";
    c.is_value_pattern_available = true;
    c.has_keyboard_focus = c.is_enabled = c.is_keyboard_focusable = true;
    // 1000 comes back as probeId and 1003 as completedAt; 77 is the current process id, equal to
    // c.pid, which makes the verdict self_process.
    auto p = probe_focused_target(c, 1000, 1003, 77);
    std::vector<std::string> keys;
    for (const auto& [k, v] : p.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"editable",
                                              "insertionBlockReason",
                                              "hwnd",
                                              "focusHwnd",
                                              "pid",
                                              "tid",
                                              "process",
                                              "detail",
                                              "hasCaret",
                                              "windowClass",
                                              "focusClass",
                                              "controlType",
                                              "automationId",
                                              "isValuePatternAvailable",
                                              "isTextPatternAvailable",
                                              "isTextPattern2Available",
                                              "isKeyboardFocusable",
                                              "isEnabled",
                                              "isReadOnly",
                                              "verdict",
                                              "probeId",
                                              "startedAt",
                                              "completedAt",
                                              "isCurrentAppProcess"}));
    EXPECT_EQ(p["hwnd"], "77");
    EXPECT_EQ(p["focusHwnd"], "77");
    EXPECT_EQ(p["verdict"], "self_process");
    // editable still follows the field alone, so a reader gets both facts: it takes text, and it
    // belongs to this program.
    EXPECT_EQ(p["editable"], true);
    EXPECT_EQ(p["isCurrentAppProcess"], true);
    EXPECT_EQ(p["detail"], "class=com.example.q focusClass=AXSearchField hasCaret=true");
    EXPECT_TRUE(p["insertionBlockReason"].is_null());
    EXPECT_TRUE(p["isReadOnly"].is_null());
    EXPECT_EQ(p["probeId"], 1000);
    EXPECT_EQ(p["completedAt"], 1003);
    // The same context with another current process id: only the comparison with 77 changes, and
    // the verdict falls back to the editability answer.
    p = probe_focused_target(c, 1000, 1003, 78);
    EXPECT_EQ(p["verdict"], "editable");
    EXPECT_EQ(p["isCurrentAppProcess"], false);
}

}  // namespace
}  // namespace quillmorne::context
