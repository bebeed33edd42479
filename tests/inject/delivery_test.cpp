// deliver_text and paste_entry on the simulated Mac: the delivered road, every
// refusal with its outcome and overlay fallback, the pasteboard kept or given
// back in each case, and the key events posted.

#include "inject_fixture.h"

namespace quillmorne::inject::testing {
namespace {

using sim::SimTextApps;

// Turns the whole outcome into JSON, so one comparison covers all five fields and tells a null
// reason or detail from an empty text.
Json outcome(const PasteOutcome& o) { return to_json(o); }

using Delivery = InjectFixture;

// Follows one delivery from start to end: the text reaches the field through the pasteboard and a
// posted Command-V, and once the restore time has passed the earlier contents are back. The
// outcome is certain because a delivery with restore waits until the text has been picked up.
TEST_F(Delivery, DeliversIntoTheFocusedFieldAndGivesThePasteboardBack) {
    const auto o = deliver("hello", kNotes, true);
    EXPECT_EQ(outcome(o), Json({{"ok", true},
                                {"strategy", "clipboard_cmd_v"},
                                {"reason", nullptr},
                                {"detail", "pid=50"},
                                {"uncertain", false}}));
    EXPECT_EQ(field(), "hello");
    // Command down, V down, V up, Command up, each with the own-event marker.
    const auto keys = sim_.services.input->posted_keys();
    // Ends the test on a wrong count, since the loop reads four entries.
    ASSERT_EQ(keys.size(), 4u);
    // The Mac's virtual key codes: 55 is Command and 9 is the key that types V on a US layout.
    const std::pair<int, bool> expected[] = {{55, true}, {9, true}, {9, false}, {55, false}};
    for (std::size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(keys[i].key_code, expected[i].first);
        EXPECT_EQ(keys[i].down, expected[i].second);
        EXPECT_EQ(keys[i].user_data, kOwnEventMarker);
        EXPECT_TRUE(keys[i].private_source);
        // The first three events carry the Command flag. The last one, i = 3, is the release of
        // Command itself and must carry no flag, or the key would seem to be still held.
        EXPECT_EQ(keys[i].flags, i < 3 ? platform::kEventFlagCommand : 0u);
    }
    // The text stays until the restore, which brings back every saved type.
    EXPECT_TRUE(inserter_->pasteboard_guard().restore_pending());
    // Moves simulated time past the restore, so the test does not really wait.
    pass(600ms);
    EXPECT_EQ(sim_.pasteboard->items(), restored(person_));
    EXPECT_FALSE(inserter_->pasteboard_guard().restore_pending());
    EXPECT_TRUE(overlay_->states().empty());
}

// An absent restore setting behaves like false. Nothing waits for the application to read the text
// in that case, so the delivery counts as ok but uncertain.
TEST_F(Delivery, WithoutRestoreTheTextStaysAndTheOutcomeIsUncertain) {
    for (std::optional<bool> restore : {std::optional<bool>(), std::optional(false)}) {
        const auto o = paste("hi", std::string("50"), restore, std::nullopt);
        EXPECT_TRUE(o.ok);
        EXPECT_TRUE(o.uncertain);
        // Long enough for a restore to have run if one had been planned by mistake.
        pass(600ms);
        EXPECT_EQ(sim_.pasteboard->items(),
                  (std::vector<Item>{{{"public.utf8-plain-text", "hi"}}}));
    }
    // Both rounds go into the same field, so the second text follows the first.
    EXPECT_EQ(field(), "hihi");
    EXPECT_EQ(log().front(), "[native] [paste] pre-probed hwnd target=50 focus=50");
}

// Every refusal the delivery knows: its outcome record, whether the overlay
// shows the text, and what the pasteboard holds afterwards.
TEST_F(Delivery, RefusalsAndFailuresWithTheirOutcomes) {
    // Untouched, written back after a failed write, or holding the text.
    enum class Board { Person, PersonRestored, Text };
    // One refusal. setup may be empty, which is why the loop tests it before the call; hwnd and
    // target_pid are passed to paste as they stand.
    struct Case {
        const char* name;
        std::function<void(sim::SimPlatform&)> setup;
        std::optional<std::string> hwnd;
        std::optional<std::int32_t> target_pid;
        Json expected;
        bool fallback;
        Board board;
    };
    // The refusals that show the overlay share one record and differ in the detail alone, which is
    // the part that tells them apart.
    auto refusal = [](const char* code) {
        return Json({{"ok", false},
                     {"strategy", "overlay_fallback"},
                     {"reason", "not_editable"},
                     {"detail", code},
                     {"uncertain", false}});
    };
    // The rows fall into two groups. Where the target is at fault, the overlay shows the text and
    // the pasteboard keeps it, so the person can still paste it by hand. With secure input held,
    // or when the write fails, no overlay appears and the person's own contents remain.
    const Case cases[] = {
        {"no accessibility",
         [](auto& s) { s.services.accessibility->set_trusted(false); },
         "50",
         {},
         refusal("accessibility_permission_required"),
         true,
         Board::Text},
        {"target exited",
         [](auto& s) {
             // Added and then ended, so the pid belongs to an application that once existed, as
             // when a program quits during a dictation.
             s.text_apps->add({.pid = 60, .name = "Gone"});
             s.text_apps->quit(60);
         },
         "60",
         {},
         refusal("target_not_frontmost"),
         true,
         Board::Text},
        {"target never comes to the front",
         [](auto& s) {
             s.text_apps->add({.pid = 61, .name = "Stuck"});
             s.services.workspace->update_app_details(61,
                                                      [](auto& d) { d.refuses_activation = true; });
         },
         "61",
         {},
         refusal("target_not_frontmost"),
         true,
         Board::Text},
        {"targetPid names the exited target", nullptr, "50", 4242, refusal("target_not_frontmost"),
         true, Board::Text},
        {"password field at delivery",
         [](auto& s) { s.text_apps->add({.pid = 63, .subrole = "AXSecureTextField"}); },
         "63",
         {},
         refusal("target_not_editable_at_delivery"),
         true,
         Board::Text},
        {"password field on the capture path",
         [](auto& s) {
             // No hwnd is given in this case, so the capture decides. The application must
             // therefore be the frontmost one, and the detail describes the field that was found
             // instead of naming a code.
             s.text_apps->add({.pid = 64, .subrole = "AXSecureTextField"});
             s.services.workspace->set_frontmost(64);
         },
         std::nullopt,
         {},
         refusal("role=AXTextField subrole=AXSecureTextField app=com.example.notes"),
         true,
         Board::Text},
        {"secure input held",
         [](auto& s) {
             // The test's own process is named as the holder, and even that must stop the delivery
             // before the pasteboard is touched.
             s.services.workspace->set_secure_input(
                 platform::Workspace::SecureInputEntry{::getpid()});
         },
         "50",
         {},
         Json({{"ok", false},
               {"strategy", "overlay_fallback"},
               {"reason", "secure_input"},
               {"detail", "secure_input"},
               {"uncertain", false}}),
         false,
         Board::Person},
        {"pasteboard refuses the write",
         [](auto& s) { s.pasteboard->fail_next_write(); },
         "50",
         {},
         Json({{"ok", false},
               {"strategy", "clipboard_cmd_v"},
               {"reason", "clipboard_write_failed"},
               {"detail", nullptr},
               {"uncertain", false}}),
         false,
         Board::PersonRestored},
    };
    for (const auto& c : cases) {
        // The restore setting must make no difference to a refusal, so each case runs with both
        // values against the same expectations.
        for (bool restore : {true, false}) {
            SCOPED_TRACE(std::string(c.name) + (restore ? " (restore on)" : " (restore off)"));
            // Sixteen runs share one test, so the fixture is taken down and rebuilt by hand for
            // each. The order counts: the simulation comes first because the detector and the
            // delayed tasks are made from it, then the inserter, which is given those tasks, and
            // SetUp last. Reusing any part would carry over overlay states, pasteboard contents or
            // a due restore.
            TearDown();
            sim_ = quillmorne::testing::make_sim();
            detector_ = std::make_shared<context::ContextDetector>(*sim_.ports, nullptr);
            overlay_ = std::make_shared<FakeOverlayBridge>();
            tasks_ = std::make_shared<runtime::DelayedTasks>(sim_.clock, "paste-restore");
            inserter_ = make_inserter({.tasks = tasks_});
            SetUp();
            // Runs after SetUp, so the fault is placed in the new simulation and is not undone by
            // the fixture's own preparation.
            if (c.setup) c.setup(sim_);
            const auto o = paste("dictated", c.hwnd, restore, c.target_pid);
            EXPECT_EQ(outcome(o), c.expected);
            // A refusal must not leave a restore behind, even with restore on, since it would
            // later replace the contents the case expects.
            EXPECT_FALSE(inserter_->pasteboard_guard().restore_pending());
            EXPECT_EQ(field(), "");
            const auto states = overlay_->states();
            if (c.fallback) {
                ASSERT_EQ(states.size(), 1u);
                EXPECT_EQ(states[0], Json({{"state", "fallback"},
                                           {"text", "dictated"},
                                           {"reason", "not_editable"}}));
            } else {
                EXPECT_TRUE(states.empty());
            }
            // The pasteboard is read only after the restore time, so a late write from a forgotten
            // task would show.
            pass(600ms);
            // Person and PersonRestored are compared with different values: contents that were
            // left alone equal person_ itself, while contents written back have the form that
            // restored() gives.
            if (c.board == Board::Person)
                EXPECT_EQ(sim_.pasteboard->items(), person_);
            else if (c.board == Board::PersonRestored)
                EXPECT_EQ(sim_.pasteboard->items(), restored(person_));
            else
                EXPECT_EQ(sim_.pasteboard->items(),
                          (std::vector<Item>{{{"public.utf8-plain-text", "dictated"}}}));
        }
    }
}

// A delivery may go to a field that has lost the focus since the recording began. The saved
// element is used to bring it back, and if that fails the text must not be typed into whatever has
// the focus now.
TEST_F(Delivery, FocusIsPutBackOrTheDeliveryRefused) {
    // The field had the focus at recording start, then lost it: raised and focused again.
    detector_->store_context_snapshot("recording_start");
    sim_.text_apps->set_field_focused(kNotes, false);
    auto o = deliver("one", kNotes, true);
    EXPECT_TRUE(o.ok);
    EXPECT_EQ(field(), "one");
    // Exactly one action, the raise of the window that holds the field; setting the focus is an
    // attribute write and is not listed here.
    const auto actions = sim_.services.accessibility->actions();
    ASSERT_EQ(actions.size(), 1u);
    EXPECT_EQ(actions[0],
              std::make_pair(SimTextApps::window_element(kNotes), std::string("AXRaise")));

    // A field that refuses the focus: refused, and the slot was emptied.
    sim_.text_apps->add({.pid = 62, .name = "Editor", .refuses_focus = true});
    // Makes the new application the frontmost one, so the next snapshot saves its field and not
    // the one in Notes.
    sim_.services.workspace->set_frontmost(62);
    detector_->store_context_snapshot("recording_start");
    sim_.text_apps->set_field_focused(62, false);
    o = paste("two", std::string("62"), true, std::nullopt);
    EXPECT_EQ(o.reason, "not_editable");
    EXPECT_EQ(o.detail, "target_focus_lost");
    // The first delivery succeeded and showed nothing, so the single state belongs to this
    // refusal.
    EXPECT_EQ(overlay_->states().size(), 1u);
    // take() comes back empty although the delivery failed: the saved element was used up by the
    // attempt and cannot affect a later one.
    EXPECT_FALSE(detector_->focus_capture()->pending_focus_target().take());
}

// The focus element saved at recording start: left alone while it still has
// the focus, skipped when its window cannot be read, and kept in its slot by
// a refusal that comes before the focus step.
TEST_F(Delivery, TheSavedFocusElementInItsCases) {
    // Counts the attempts to set the focus. Each comparison adds 1 when the attribute is AXFocused
    // and 0 for any other write.
    auto focused_writes = [&] {
        int n = 0;
        for (const auto& w : sim_.services.accessibility->writes()) n += w.attribute == "AXFocused";
        return n;
    };
    // Still focused: no raise, no focus write.
    detector_->store_context_snapshot("recording_start");
    // With the focus still in place, raising the window or setting the focus again would be
    // needless interference with the application.
    EXPECT_TRUE(deliver("kept", kNotes, true).ok);
    EXPECT_TRUE(sim_.services.accessibility->actions().empty());
    EXPECT_EQ(focused_writes(), 0);
    EXPECT_FALSE(detector_->focus_capture()->pending_focus_target().take());

    // Focus lost and the window unreadable: Command-V goes out without the
    // focus put back (so this field never reads it), and nothing is refused.
    detector_->store_context_snapshot("recording_start");
    sim_.text_apps->set_field_focused(kNotes, false);
    // Makes the window attribute answer with an error code and no value, so the step that raises
    // the window has nothing to work on.
    sim_.services.accessibility->set_element_attribute(SimTextApps::field_element(kNotes),
                                                       "AXWindow", {-25212, std::nullopt});
    // Restore is off here, so there is no wait for a pick-up. With it on, a field without focus
    // would not read the text and the delivery would report a missed paste.
    const auto o = deliver("no window", kNotes, false);
    EXPECT_TRUE(o.ok);
    EXPECT_EQ(o.detail, "pid=50");
    EXPECT_TRUE(sim_.services.accessibility->actions().empty());
    EXPECT_EQ(focused_writes(), 0);
    EXPECT_FALSE(detector_->focus_capture()->pending_focus_target().take());

    // Refused before the focus step (Accessibility, activation): the slot stays.
    sim_.text_apps->set_field_focused(kNotes, true);
    // Each case brings its own undo, because both run in the same simulation and the second one
    // needs Accessibility to be working again.
    struct Case {
        const char* name;
        std::function<void()> setup;
        std::function<void()> undo;
        std::int32_t pid;
    } cases[] = {
        {"no accessibility", [&] { sim_.services.accessibility->set_trusted(false); },
         [&] { sim_.services.accessibility->set_trusted(true); }, kNotes},
        {"target never comes to the front", [] {}, [] {}, 4242},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Taken before setup, while the field can still be read; otherwise there would be no saved
        // element to look for afterwards.
        detector_->store_context_snapshot("recording_start");
        c.setup();
        EXPECT_EQ(deliver("x", c.pid, true).reason, "not_editable");
        c.undo();
        // take() empties the slot, so the second case starts clean. The test now holds the element
        // and has to release it.
        auto target = detector_->focus_capture()->pending_focus_target().take();
        ASSERT_TRUE(target);
        // In the second case the delivery was meant for 4242, yet the slot still holds the element
        // of Notes, which shows that the refusal did not touch it.
        EXPECT_EQ(target->pid, kNotes);
        sim_.services.accessibility->release(target->element);
    }
}

// The application gets the keys but does not read the pasteboard in time, so the delivery fails
// without an overlay. Putting the old contents back at the usual time could make a slow
// application paste those instead of the dictated text.
TEST_F(Delivery, AMissedPickUpLeavesTheTextUntilTheGracePeriodEnds) {
    sim_.text_apps->add({.pid = 70, .name = "Slow", .picks_up = false});
    const auto o = deliver("late", 70, true);
    EXPECT_EQ(outcome(o), Json({{"ok", false},
                                {"strategy", "clipboard_cmd_v"},
                                {"reason", "paste_not_picked_up"},
                                {"detail", "pid=70"},
                                {"uncertain", false}}));
    EXPECT_TRUE(overlay_->states().empty());
    // The posted Command-V may still be read: the text is still there after
    // the usual restore time.
    pass(600ms);
    EXPECT_EQ(sim_.pasteboard->read_string(), "late");
    // Added to the 600 ms already passed, this is beyond the end of the grace period, so the
    // delayed restore must have run.
    pass(std::chrono::duration_cast<std::chrono::milliseconds>(kMissedPickupGrace));
    EXPECT_EQ(sim_.pasteboard->items(), restored(person_));
}

// The longer wait gives the person more time to copy something else, and the due restore must then
// give way.
TEST_F(Delivery, AMissedPickUpIsNotRestoredOverANewerCopy) {
    sim_.text_apps->add({.pid = 70, .name = "Slow", .picks_up = false});
    deliver("late", 70, true);
    sim_.pasteboard->set_items({{{"public.utf8-plain-text", "copied meanwhile"}}});
    // Goes 100 ms beyond the grace period, so the text is still there because the restore held
    // back and not because it was not yet due.
    pass(std::chrono::duration_cast<std::chrono::milliseconds>(kMissedPickupGrace) + 100ms);
    EXPECT_EQ(sim_.pasteboard->read_string(), "copied meanwhile");
    EXPECT_FALSE(inserter_->pasteboard_guard().restore_pending());
}

TEST_F(Delivery, TwoDeliveriesInARowGiveBackTheContentsFromBeforeTheFirst) {
    // No time passes before the next delivery, so this one's restore is still due and the
    // pasteboard holds "first ". Saving that as the person's contents would lose the real ones.
    deliver("first ", kNotes, true);
    deliver("second", kNotes, true);  // inherits the first one's saved contents
    pass(600ms);
    EXPECT_EQ(field(), "first second");
    EXPECT_EQ(sim_.pasteboard->items(), restored(person_));
}

// A write that fails while an earlier delivery's restore is still due: the
// contents from before the first delivery come back at once, and the earlier
// restore finds nothing left to do.
TEST_F(Delivery, AFailedWriteAfterADeliveryGivesBackTheFirstSavedContents) {
    deliver("first", kNotes, true);
    sim_.pasteboard->fail_next_write();
    const auto o = deliver("second", kNotes, true);
    EXPECT_EQ(o.reason, "clipboard_write_failed");
    // Checked before any time passes, which shows that the contents come back within the failed
    // delivery itself.
    EXPECT_EQ(sim_.pasteboard->items(), restored(person_));
    EXPECT_FALSE(inserter_->pasteboard_guard().restore_pending());
    // The change count grows with writes to the pasteboard. An equal count after the wait shows
    // that the earlier restore wrote nothing, where comparing contents would miss a second
    // identical write.
    const auto count = sim_.pasteboard->change_count();
    pass(600ms);
    EXPECT_EQ(sim_.pasteboard->change_count(), count);
    EXPECT_EQ(field(), "first");
}

// Here the text was picked up and the ordinary restore is due, yet a copy made in between must win
// over the saved contents.
TEST_F(Delivery, AnotherApplicationsCopyWithinTheRestoreTimeIsKept) {
    deliver("x", kNotes, true);
    sim_.pasteboard->set_items({{{"public.utf8-plain-text", "their copy"}}});
    pass(600ms);
    EXPECT_EQ(sim_.pasteboard->items(),
              (std::vector<Item>{{{"public.utf8-plain-text", "their copy"}}}));
    EXPECT_FALSE(inserter_->pasteboard_guard().restore_pending());
}

TEST_F(Delivery, OverTheSnapshotCapTheDeliveryRunsWithRestoreOff) {
    // A cap of 8 is smaller than the person's contents, so no snapshot can be kept. The new
    // inserter shares tasks_, which lets pass() still drive its delayed work.
    inserter_ = make_inserter({.snapshot_cap = 8, .tasks = tasks_});
    const auto o = deliver("capped", kNotes, true);
    EXPECT_TRUE(o.ok);
    EXPECT_TRUE(o.uncertain);  // no pick-up wait without the restore
    pass(600ms);
    EXPECT_EQ(sim_.pasteboard->items(),
              (std::vector<Item>{{{"public.utf8-plain-text", "capped"}}}));
    EXPECT_EQ(log(), (std::vector<std::string>{
                         "[native] [paste] pasteboard contents exceed the 64 MiB snapshot limit; "
                         "restore off for this delivery"}));
}

TEST_F(Delivery, TheKeyThatTypesVUnderTheLayout) {
    // The layout maps a key code to the text that key types; no value means that the layout could
    // not be read.
    struct Case {
        std::optional<std::map<std::uint16_t, std::u16string>> layout;
        std::uint16_t expected;
    } cases[] = {
        {std::map<std::uint16_t, std::u16string>{{9, u"x"}, {47, u"V"}}, 47},
        {std::map<std::uint16_t, std::u16string>{{3, u"vv"}, {4, u"\xD835"}}, 9},
        {std::nullopt, 9},
    };
    // A key matches when it types a single v in either case. In the first row key 9 types "x" and
    // key 47 types "V", so 47 is pressed. In the second, "vv" is too long and D835 is half of a
    // surrogate pair, so the usual key 9 is used, as it is without a layout.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expected);
        sim_.services.input->set_layout(c.layout);
        // The list of posted keys keeps growing over the rounds, so each round looks only at its
        // own four. Entry before + 1 is V going down, right after Command.
        const auto before = sim_.services.input->posted_keys().size();
        deliver("k", kNotes, false);
        const auto keys = sim_.services.input->posted_keys();
        ASSERT_EQ(keys.size(), before + 4);
        EXPECT_EQ(keys[before + 1].key_code, c.expected);
    }
}

TEST_F(Delivery, HwndAndTargetPidChooseTheTarget) {
    // hwnd is a decimal number with an optional sign. It names a target only if the whole text
    // parses and the value is a positive number that fits 32 bits; otherwise the pid is 0 and the
    // keys go to whatever has the focus. A positive target_pid takes precedence, so "abc" with 50
    // gives 50, while 0 and -7 are passed over and hwnd decides.
    struct Case {
        std::string hwnd;
        std::optional<std::int32_t> target_pid;
        const char* detail;
    } cases[] = {
        {"50", std::nullopt, "pid=50"},
        {"+50", std::nullopt, "pid=50"},
        {"abc", std::nullopt, "pid=0"},
        {"+", std::nullopt, "pid=0"},
        {"-", std::nullopt, "pid=0"},
        {"-50", std::nullopt, "pid=0"},
        // 2^32 + 50: never the low 32 bits of it.
        {"4294967346", std::nullopt, "pid=0"},
        {"99999999999999999999", std::nullopt, "pid=0"},
        {"2147483648", std::nullopt, "pid=0"},
        {"abc", 50, "pid=50"},
        {"50", 0, "pid=50"},
        {"50", -7, "pid=50"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.hwnd);
        const auto o = paste("t", c.hwnd, true, c.target_pid);
        EXPECT_TRUE(o.ok);
        EXPECT_EQ(o.detail, c.detail);
    }
    // The frontmost target was never activated; the focused field got every text.
    EXPECT_TRUE(sim_.services.workspace->activations().empty());
    // Twelve rows, twelve letters: even the deliveries reported with pid 0 reached the focused
    // field.
    EXPECT_EQ(field(), std::string(std::size(cases), 't'));
    // Both ends of the 64-bit range are read exactly. One more than the maximum gives 0; it is
    // neither cut to the limit nor wrapped to a negative number.
    EXPECT_EQ(parse_probed_number("9223372036854775807"), INT64_MAX);
    EXPECT_EQ(parse_probed_number("-9223372036854775808"), INT64_MIN);
    EXPECT_EQ(parse_probed_number("9223372036854775808"), 0);
    EXPECT_EQ(probed_pid(2147483647), 2147483647);
    // Cutting 2^32 + 5 to 32 bits would give 5, the pid of some unrelated process, so a value out
    // of range gives no pid at all.
    EXPECT_EQ(probed_pid(4294967296 + 5), std::nullopt);
    EXPECT_EQ(probed_pid(0), std::nullopt);
    // Read once: the pid and both numbers; the focus text on its own, 0 when absent.
    const auto probed = read_probed_target("50", "x7");
    ASSERT_TRUE(probed);
    EXPECT_EQ(probed->pid, 50);
    EXPECT_EQ(probed->app_number, 50);
    // The text "x7" does not start with a digit or a sign, so it reads as 0 without spoiling the
    // target beside it.
    EXPECT_EQ(probed->focus_number, 0);
    const auto negative = read_probed_target("-3", "12");
    ASSERT_TRUE(negative);
    // A negative number cannot be a pid, but it is still a probed target, so the number itself is
    // kept.
    EXPECT_EQ(negative->pid, std::nullopt);
    EXPECT_EQ(negative->app_number, -3);
    EXPECT_EQ(negative->focus_number, 12);
    EXPECT_EQ(read_probed_target("-3", std::nullopt)->focus_number, 0);
}

// No pre-probed target: a fresh capture names the pid, whatever targetPid says.
TEST_F(Delivery, WithoutAnHwndTheCaptureChoosesAndTargetPidIsIgnored) {
    // Absent, empty and "0" all mean that nothing was probed. That differs from "abc", which
    // counts as a probed target without a usable pid and so does not start a capture.
    for (std::optional<std::string> hwnd :
         {std::optional<std::string>(), std::optional<std::string>(""),
          std::optional<std::string>("0")}) {
        SCOPED_TRACE(hwnd.value_or("<absent>"));
        // No application has the pid 4242, so the delivery would be refused if this value were
        // used.
        const auto o = paste("c", hwnd, false, 4242);
        EXPECT_TRUE(o.ok);
        EXPECT_EQ(o.detail, "pid=50");
        EXPECT_EQ(log().back(), "[native] [paste] no pre-probed hwnd, fallback to inject_text");
        pass(200ms);  // the field's pick-up
    }
    EXPECT_EQ(field(), "ccc");
    EXPECT_TRUE(sim_.services.workspace->activations().empty());
}

// The target is running but is not in front. It has to be activated before the keys are posted, or
// they would go to Notes.
TEST_F(Delivery, ActivatesABackgroundTargetFirst) {
    sim_.text_apps->add({.pid = 80, .name = "Mail"});
    const auto o = paste("to mail", std::string("80"), true, std::nullopt);
    EXPECT_TRUE(o.ok);
    EXPECT_EQ(sim_.text_apps->field_text(80), "to mail");
    // Notes had the focus at the start, so an empty field here shows that no key reached it.
    EXPECT_EQ(field(), "");
    const auto activations = sim_.services.workspace->activations();
    ASSERT_EQ(activations.size(), 1u);
    EXPECT_EQ(activations[0].first, 80);
}

TEST_F(Delivery, BadTexts) {
    // An empty text takes the usual road and answers the usual records: with
    // the restore the person's pasteboard comes back, without it the empty
    // text stays as any text would.
    auto o = paste("", std::string("50"), true, std::nullopt);
    EXPECT_EQ(outcome(o), Json({{"ok", true},
                                {"strategy", "clipboard_cmd_v"},
                                {"reason", nullptr},
                                {"detail", "pid=50"},
                                {"uncertain", false}}));
    pass(600ms);
    EXPECT_EQ(sim_.pasteboard->items(), restored(person_));
    o = paste("", std::string("50"), false, std::nullopt);
    EXPECT_EQ(outcome(o), Json({{"ok", true},
                                {"strategy", "clipboard_cmd_v"},
                                {"reason", nullptr},
                                {"detail", "pid=50"},
                                {"uncertain", true}}));
    pass(600ms);
    EXPECT_EQ(sim_.pasteboard->items(), (std::vector<Item>{{{"public.utf8-plain-text", ""}}}));
    EXPECT_EQ(field(), "");
    // The delivery without restore left an empty text on the pasteboard. The person's contents go
    // back by hand, because the last check expects to find them again.
    sim_.pasteboard->set_items(person_);
    // A megabyte arrives whole and the pasteboard comes back.
    const std::string big(1 << 20, 'm');
    o = paste(big, std::string("50"), true, std::nullopt);
    EXPECT_TRUE(o.ok);
    EXPECT_EQ(field(), big);
    pass(600ms);
    EXPECT_EQ(sim_.pasteboard->items(), restored(person_));
}

TEST_F(Delivery, OperationsForOtherModules) {
    EXPECT_EQ(paste_label(), "paste");
    // Each call posts two events, down and then up, so entries 0 and 1 belong to key 53 and
    // entries 2 and 3 to key 36.
    inserter_->post_key_with_flags(53, 0);
    inserter_->post_key_with_flags(36, 0x40000);
    const auto keys = sim_.services.input->posted_keys();
    ASSERT_EQ(keys.size(), 4u);
    EXPECT_EQ(keys[0].key_code, 53);
    EXPECT_TRUE(keys[0].down);
    EXPECT_FALSE(keys[1].down);
    // Entry 3 is a release and still carries the flags, unlike the release of Command in a paste,
    // which has none.
    EXPECT_EQ(keys[3].flags, 0x40000u);
    // These keys carry neither the own-event marker nor the private source that a paste uses, so
    // they look different to code that checks for the marker.
    EXPECT_EQ(keys[0].user_data, 0);
    EXPECT_FALSE(keys[0].private_source);
    sim_.text_apps->add({.pid = 81, .name = "Zoom"});
    EXPECT_TRUE(inserter_->activate_app(81));
    EXPECT_EQ(sim_.services.workspace->frontmost_application_pid(), 81);
    EXPECT_EQ(sim_.services.workspace->activations().back().second,
              platform::ActivationStyle::IgnoringOtherApps);
    // A pid that belongs to no application is answered with false rather than an error.
    EXPECT_FALSE(inserter_->activate_app(4242));
}

}  // namespace
}  // namespace quillmorne::inject::testing
