/*
 * Puts a text into another application by writing it to the pasteboard and posting Command-V, and
 * reports how that went. paste_entry settles the target process from the caller, the earlier probe
 * or a fresh capture; deliver_text then lets deliveries through one at a time. A delivery checks
 * permission, brings the target and its focus back, and checks for secure input and an editable
 * field before it borrows the pasteboard through the guard. After the keys are posted it may wait
 * for the pick-up, and it schedules the restore if contents were saved.
 */
#include "inject/text_insertion.h"

#include <limits>

#include "context/app_context.h"
#include "keyboard/dispatcher.h"
#include "macos/native_log.h"
#include "util/main_thread.h"
#include "util/thread_annotations.h"

namespace quillmorne::inject {

namespace {

util::Json optional_text(const std::optional<std::string>& value) {
    return value ? util::Json(*value) : util::Json(nullptr);
}

// The reason is not_editable whatever the code says, and paste_entry acts on the reason: a missing
// permission or a target that stayed in the background also ends with the text on the pasteboard
// and the fallback shown.
PasteOutcome refusal(std::string code) {
    return PasteOutcome{false, "overlay_fallback", "not_editable", std::move(code), false};
}

std::string pid_detail(std::int32_t pid) { return "pid=" + std::to_string(pid); }

}  // namespace

util::Json to_json(const PasteOutcome& o) {
    util::Json j = util::Json::object();
    j["ok"] = o.ok;
    j["strategy"] = optional_text(o.strategy);
    j["reason"] = optional_text(o.reason);
    j["detail"] = optional_text(o.detail);
    j["uncertain"] = o.uncertain;
    return j;
}

std::string paste_label() { return "paste"; }

std::optional<ProbedTarget> read_probed_target(const std::optional<std::string>& app,
                                               const std::optional<std::string>& focus) {
    // Just the exact text "0" means no target. Other text that parses to 0, such as "00", gives a
    // target without a pid.
    if (!app || app->empty() || *app == "0") return std::nullopt;
    ProbedTarget target;
    target.app_number = parse_probed_number(*app);
    target.focus_number = focus ? parse_probed_number(*focus) : 0;
    target.pid = probed_pid(target.app_number);
    return target;
}

std::int64_t parse_probed_number(std::string_view text) {
    bool negative = false;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    // A sign with nothing after it counts as 0, like any other text that is not a whole number.
    if (text.empty()) return 0;
    // Accumulated negatively so that the most negative value fits.
    std::int64_t value = 0;
    for (char ch : text) {
        if (ch < '0' || ch > '9') return 0;
        const int digit = ch - '0';
        // Tests that value * 10 - digit still fits, relying on division rounding towards zero.
        // With value at -922337203685477580 the digit 8 passes and gives exactly the minimum; for
        // 9 the bound becomes -922337203685477579, so the text is refused as 0.
        if (value < (std::numeric_limits<std::int64_t>::min() + digit) / 10) return 0;
        value = value * 10 - digit;
    }
    if (negative) return value;
    // The minimum has no positive counterpart, so 9223372036854775808 without a minus sign gives 0
    // instead of overflowing.
    if (value == std::numeric_limits<std::int64_t>::min()) return 0;
    return -value;
}

// 4294967297, for example, would become process 1 if cut to 32 bits; here it gives nullopt.
std::optional<std::int32_t> probed_pid(std::int64_t number) {
    // Never the low 32 bits of a larger number: that could name another process.
    if (number < 1 || number > std::numeric_limits<std::int32_t>::max()) return std::nullopt;
    return static_cast<std::int32_t>(number);
}

TextInserter::TextInserter(const platform::Ports& ports,
                           std::shared_ptr<context::FocusCapture> capture, LogSink log,
                           std::shared_ptr<OverlayBridge> overlay,
                           PasteboardGuard::Options guard_options)
    : clock_(ports.clock),
      workspace_(ports.workspace),
      accessibility_(ports.accessibility),
      input_(ports.input_synth),
      pasteboard_(ports.pasteboard),
      capture_(std::move(capture)),
      log_(std::move(log)),
      overlay_(std::move(overlay)),
      guard_(ports.pasteboard, ports.clock, log_, guard_options) {}

void TextInserter::log(const std::string& message) {
    if (log_) log_(macos::native_line(message));
}

// Searches the current layout for the key that types v, because the shortcut follows the letter
// and not the key's place: on Dvorak it sits elsewhere than on QWERTY. The lowest matching code
// wins.
std::optional<std::uint16_t> TextInserter::key_code_for_v() {
    if (!input_->keyboard_layout_available()) return std::nullopt;
    for (std::uint16_t code = 0; code < 128; ++code) {
        // Asked with Command held, since some layouts switch their letters while it is down.
        auto units = input_->translate_key(code, 1);  // the Command bit shifted down by 8
        if (!units || units->size() != 1) continue;
        char16_t unit = (*units)[0];
        if (unit >= 0xD800 && unit <= 0xDFFF) continue;
        if (unit >= u'A' && unit <= u'Z') unit = static_cast<char16_t>(unit - u'A' + u'a');
        if (unit == u'v') return code;
    }
    return std::nullopt;
}

void TextInserter::post_key_with_flags(std::uint16_t key_code, std::uint64_t flags) {
    (void)input_->post_key_event(platform::KeyEvent{key_code, true, flags, false, 0});
    (void)input_->post_key_event(platform::KeyEvent{key_code, false, flags, false, 0});
}

bool TextInserter::activate_app(std::int32_t pid) {
    return workspace_->activate_application(pid, platform::ActivationStyle::IgnoringOtherApps);
}

// nullopt means the delivery may go on. A target already in front costs no wait, and a process
// that no longer exists is refused at once instead of after the full deadline.
std::optional<PasteOutcome> TextInserter::activate_target(std::int32_t pid) {
    const auto front = workspace_->frontmost_application_pid();
    if (front && *front == pid) return std::nullopt;
    if (!workspace_->running_application_exists(pid)) return refusal("target_not_frontmost");
    (void)workspace_->activate_application(pid, platform::ActivationStyle::YieldThenActivate);
    const auto deadline =
        clock_->uptime_raw_ns() +
        static_cast<std::uint64_t>(
            std::chrono::duration_cast<std::chrono::nanoseconds>(kActivationDeadline).count());
    for (;;) {
        if (clock_->uptime_raw_ns() >= deadline) return refusal("target_not_frontmost");
        const auto now_front = workspace_->frontmost_application_pid();
        if (now_front && *now_front == pid) {
            // The extra pause comes only after a real switch, before focus and keys follow.
            clock_->sleep_for(kActivationSettle);
            return std::nullopt;
        }
        clock_->sleep_for(kActivationPoll);
    }
}

std::optional<PasteOutcome> TextInserter::restore_focus(std::int32_t pid) {
    // Taken out, not just read, so one saved element serves at most one delivery.
    auto target = capture_->pending_focus_target().take();
    if (!target) return std::nullopt;
    const auto saved = target->element;
    // Releases the saved element on every way out, including the return for another pid just
    // below, so it has to be set up before that check.
    struct Release {
        platform::Accessibility& ax;
        platform::AxElement element;
        ~Release() { ax.release(element); }
    } release_saved{*accessibility_, saved};
    if (target->pid != pid) return std::nullopt;

    auto app = accessibility_->create_application_element(pid);
    // Bounds the calls into the target, so that one that does not respond cannot hold up the
    // delivery for long.
    if (app) accessibility_->set_messaging_timeout(*app, kInsertionAxTimeout);
    accessibility_->set_messaging_timeout(saved, kInsertionAxTimeout);
    if (app) {
        auto focused = accessibility_->copy_element_attribute(*app, "AXFocusedUIElement");
        bool same = false;
        if (focused.error == 0 && focused.element) {
            same = accessibility_->elements_equal(*focused.element, saved);
            accessibility_->release(*focused.element);
        }
        accessibility_->release(*app);
        // The focus is already where it was, so neither the window nor the element is touched.
        if (same) return std::nullopt;
    }
    auto window = accessibility_->copy_element_attribute(saved, "AXWindow");
    // Without a window the delivery goes on with the focus as it is; only a failed attempt to set
    // the focus refuses.
    if (window.error != 0 || !window.element) return std::nullopt;
    (void)accessibility_->perform_action(*window.element, "AXRaise");
    accessibility_->release(*window.element);
    if (accessibility_->set_bool_attribute(saved, "AXFocused", true) != 0)
        return refusal("target_focus_lost");
    clock_->sleep_for(kFocusRestoreSettle);
    return std::nullopt;
}

void TextInserter::post_command_v(std::uint16_t v_code) {
    // Command goes down first and comes up last; its release carries no flags because the key is
    // no longer held by then.
    const platform::KeyEvent events[] = {
        {kKeyCommand, true, platform::kEventFlagCommand, true, kOwnEventMarker},
        {v_code, true, platform::kEventFlagCommand, true, kOwnEventMarker},
        {v_code, false, platform::kEventFlagCommand, true, kOwnEventMarker},
        {kKeyCommand, false, 0, true, kOwnEventMarker},
    };
    for (const auto& event : events)
        if (input_->post_key_event(event)) clock_->sleep_for(kKeyEventPause);
}

TextInserter::DeliveryTurn::DeliveryTurn(TextInserter& owner) : owner_(owner) {
    util::UniqueLock lock(owner_.turn_mutex_);
    // A condition variable wakes its waiters in no promised order; the tickets give one. While 3
    // is being served, ticket 5 waits until both 3 and 4 have left.
    const auto ticket = owner_.next_ticket_++;
    owner_.turn_cv_.wait(
        lock.native(), [&]() QM_REQUIRES(owner_.turn_mutex_) { return owner_.serving_ == ticket; });
}

TextInserter::DeliveryTurn::~DeliveryTurn() {
    {
        util::MutexLock lock(owner_.turn_mutex_);
        ++owner_.serving_;
    }
    // Each waiter looks for its own number, so waking just one could wake the wrong one and leave
    // the next in line asleep.
    owner_.turn_cv_.notify_all();
}

PasteOutcome TextInserter::deliver_text(const std::string& text, std::int32_t pid, bool restore,
                                        runtime::MainQueue* main, Wait wait) {
    // Two deliveries at once would write over each other's text between the
    // write and the target's pick-up.
    DeliveryTurn turn(*this);
    return deliver_in_turn(text, pid, restore, main, wait);
}

PasteOutcome TextInserter::deliver_in_turn(const std::string& text, std::int32_t pid, bool restore,
                                           runtime::MainQueue* main, Wait wait) {
    if (!accessibility_->is_process_trusted())
        return refusal(std::string(context::kAccessibilityPermissionRequired));
    // A pid of 0 means no known target: nothing is activated and the keys go to the current focus.
    if (pid > 0) {
        if (auto refused = activate_target(pid)) return *refused;
        if (auto refused = restore_focus(pid)) return *refused;
    }
    // Asked after the switch, since the field that now has the focus can itself turn secure input
    // on.
    if (keyboard::secure_input_holder_pid(*workspace_))
        return PasteOutcome{false, "overlay_fallback", "secure_input", "secure_input", false};
    const auto at_delivery = capture_->capture(context::kReasonDelivery);
    // Only a clear NotEditable refuses; an undecided answer lets the paste go on.
    if (context::is_focused_element_editable(at_delivery) == context::Editability::NotEditable)
        return refusal("target_not_editable_at_delivery");

    // Pasteboard. Even with the restore off the contents are copied first,
    // so that a refused write can put them back.
    std::optional<PasteboardSnapshot> saved;
    if (restore) {
        saved = guard_.save();
        // Contents over the cap turn the restore off for this delivery, which then writes plainly
        // and does not wait for a pick-up.
        restore = saved.has_value();
    }
    // A copy, because saved is still needed for the commit and the restore.
    std::optional<PasteboardSnapshot> rollback = restore ? saved : guard_.snapshot_pasteboard();
    PasteboardGuard::ProviderWrite write;
    if (restore)
        write = guard_.write_with_provider(text);
    else
        write.ok = guard_.write_text(text);
    if (!write.ok) {
        if (rollback) guard_.restore_pasteboard(*rollback);
        return PasteOutcome{false, "clipboard_cmd_v", "clipboard_write_failed", std::nullopt,
                            false};
    }
    // Read after the write, so that it includes the delivery's own change; an earlier number would
    // make the restore take that change for someone else's.
    const auto written_count = pasteboard_->change_count();
    const auto generation = guard_.commit_write(saved, written_count);

    std::optional<std::uint16_t> v_code;
    // The turn is held during this wait, so the main thread must not itself be waiting for a turn:
    // it could not run the lookup.
    if (main != nullptr)
        v_code = main->run_sync([this] {
            QM_ASSERT_MAIN_THREAD();  // the keyboard layout is the main thread's
            return key_code_for_v();
        });
    else
        v_code = key_code_for_v();
    post_command_v(v_code.value_or(kKeyVFallback));

    // Stays true unless a pick-up was seen, so a paste with the restore off or without the wait is
    // reported as ok but uncertain.
    bool uncertain = true;
    // restore being true here also guarantees that saved has a value and that picked_up is set; a
    // plain write leaves picked_up null.
    if (restore && wait == Wait::ForPickup) {
        if (!guard_.wait_for_paste_pickup(*write.picked_up)) {
            // The posted Command-V may still be consumed: the text stays for now.
            guard_.missed_pickup(std::move(*saved), generation, written_count);
            return PasteOutcome{false, "clipboard_cmd_v", "paste_not_picked_up", pid_detail(pid),
                                false};
        }
        uncertain = false;
    }
    // When nobody waited for the pick-up, this delay is all the time the target has to read the
    // text.
    if (saved) guard_.restore_later(std::move(*saved), generation, written_count, kRestoreDelay);
    return PasteOutcome{true, "clipboard_cmd_v", std::nullopt, pid_detail(pid), uncertain};
}

PasteOutcome TextInserter::paste_entry(const std::string& text,
                                       const std::optional<ProbedTarget>& probed,
                                       std::optional<bool> restore_clipboard,
                                       std::optional<std::int32_t> target_pid, shell::App& app,
                                       Wait wait) {
    // No stated wish means no restore: the text then stays on the pasteboard.
    const bool restore = restore_clipboard.value_or(false);
    PasteOutcome outcome;
    if (!probed) {
        log("[paste] no pre-probed hwnd, fallback to inject_text");
        const auto snapshot = capture_->capture(context::kReasonInject);
        if (context::is_focused_element_editable(snapshot) == context::Editability::NotEditable) {
            outcome = refusal("role=" + snapshot.control_type + " subrole=" + snapshot.focus_class +
                              " app=" + snapshot.window_class);
        } else {
            outcome = deliver_text(text, static_cast<std::int32_t>(snapshot.pid), restore,
                                   &app.main_queue(), wait);
        }
    } else {
        log("[paste] pre-probed hwnd target=" + std::to_string(probed->app_number) +
            " focus=" + std::to_string(probed->focus_number));
        // Without a process, Command-V goes to whatever has the focus.
        const std::int32_t pid =
            target_pid && *target_pid > 0 ? *target_pid : probed->pid.value_or(0);
        outcome = deliver_text(text, pid, restore, &app.main_queue(), wait);
    }
    // This write changes the pasteboard's change count, so a restore still waiting from an earlier
    // delivery leaves the text alone. A missed pick-up has another reason and does not come here.
    if (!outcome.ok && outcome.reason == "not_editable") {
        // The person pastes by hand: the text stays on the pasteboard and shows.
        (void)guard_.write_text(text);
        if (overlay_)
            overlay_->show_fallback(
                app, util::Json{{"state", "fallback"}, {"text", text}, {"reason", "not_editable"}});
    }
    return outcome;
}

}  // namespace quillmorne::inject
