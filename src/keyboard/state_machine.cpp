/*
 * Turns tap events into presses and releases, and those into messages about the dictation
 * bindings. An event passes through the tap callback into the transition handler, where capture
 * mode comes first, then the Escape action, then the bindings that hold the key. Each binding
 * keeps bit masks of its pressed and swallowed keys plus an active flag; it becomes active when
 * its last missing key goes down and ends when one of its keys goes up. Since key-ups can be
 * missed, the masks are also checked against the physical key state.
 */
#include "keyboard/state_machine.h"

#include <array>

#include "keyboard/keys.h"

namespace quillmorne::keyboard {

namespace {

constexpr std::uint16_t kEscapeCode = 53;
constexpr std::uint16_t kFnKeyCode = 63;
constexpr KeyId kFnId = 256;

// Shifting by 64 or more is undefined, so a key's index in its binding must stay below 64.
std::uint64_t bit(std::size_t i) { return std::uint64_t{1} << i; }

// These ids are exempt from the physical-state checks in press_key and resync_key_state, so
// neither drops them as stale.
bool is_mouse_button(KeyId id) { return id == 4 || id == 5 || id == 6; }

bool contains_key(const StudioBinding& b, KeyId id) {
    for (auto k : b.keys)
        if (k == id) return true;
    return false;
}

// Matches either side: a binding with ControlLeft has the Control family even if the right Control
// key is the one held.
bool has_family(const StudioBinding& b, ModifierFamily family) {
    for (auto k : b.keys) {
        auto name = key_name_for_id(k);
        if (name && modifier_family(*name) == family) return true;
    }
    return false;
}

// A key whose macOS code is not one of the nine modifier codes (letters,
// digits, Space, F-keys, Caps Lock ...): Secure Input withholds its events.
bool has_withheld_key(const StudioBinding& b) {
    for (auto k : b.keys) {
        auto name = key_name_for_id(k);
        if (!name) continue;
        auto code = key_code_for_name(*name);
        if (code && !is_modifier_code(*code)) return true;
    }
    return false;
}

// Must use the same clock and rounding as set_escape_action_mode, which computes the deadline this
// value is compared with.
std::int64_t monotonic_ms(platform::Clock& clock) {
    return static_cast<std::int64_t>(clock.uptime_raw_ns() / 1'000'000);
}

}  // namespace

KeyStateMachine::KeyStateMachine(HookShared& shared, MessageSender& sender, platform::Clock& clock,
                                 platform::InputSynth& input)
    : shared_(shared), controls_(*shared.controls), sender_(sender), clock_(clock), input_(input) {}

void KeyStateMachine::send_studio(const StudioBinding& binding, KeyId key_id,
                                  std::string_view phase) {
    sender_.send(HookMessage::studio(key_id, binding.mode, phase));
}

bool KeyStateMachine::on_event_tap(const platform::TapEvent& event) {
    using platform::TapEventType;
    // macOS reports here that it has switched the tap off. Key-ups may have been lost meanwhile,
    // so after enabling it again three passes run at once, enough for a key that is up to collect
    // its three misses.
    if (event.type == TapEventType::DisabledByTimeout ||
        event.type == TapEventType::DisabledByUserInput) {
        if (tap_) {
            tap_->enable();
            resync_key_state(3);
        }
        return true;
    }
    if (event.user_data == kOwnEventMarker) return true;

    const std::uint16_t code = event.keycode;
    bool pressed;
    switch (event.type) {
        case TapEventType::KeyDown:
            pressed = true;
            break;
        case TapEventType::KeyUp:
            pressed = false;
            break;
        // A FlagsChanged event does not say whether the key went down or up, so the direction
        // comes from the flags. With both Shift keys held, releasing the left one leaves the
        // family flag set but clears its device flag, which reads as a release.
        case TapEventType::FlagsChanged: {
            if (!is_modifier_code(code)) return true;
            const auto mod = modifier_flags_for_code(code);
            pressed = (event.flags & mod->family) != 0 && (event.flags & mod->device) != 0;
            break;
        }
        default:
            return true;
    }
    // Recorded before the tap_ test, so press times are kept even while no tap is set.
    // Auto-repeats update them too.
    if (pressed) {
        const auto now = clock_.uptime_raw_ns();
        if (code == kFnKeyCode)
            tap_fn_pressed_at_ = now;
        else
            tap_other_pressed_at_ = now;
    }
    if (!tap_) return true;
    // The handler answers "swallow", the tap callback "pass", hence the negation.
    return !handle_key_transition(code, pressed);
}

bool KeyStateMachine::handle_key_transition(std::uint16_t code, bool pressed) {
    const auto key = key_for_code(code);
    // A code in no table has no id (key id 0) and never sets a binding key.
    const bool has_id = key.has_value();
    const KeyId key_id = has_id ? key->id : 0;

    // Capture mode: the pages record a new shortcut.
    if (controls_.shortcut_capture_active.load()) {
        // Bindings are ended on each transition during capture, so a dictation that was running
        // when capture began gets its "up" and no key of the new shortcut counts towards an old
        // one.
        for (auto& b : shared_.bindings) {
            if (b->active.load()) send_studio(*b, key_id, "up");
            reset_binding(*b);
        }
        if (key && key->name == "Fn") {
            // Fn is reported from here and swallowed, and its press ends capture mode. Other keys
            // return false below and pass on through the tap.
            if (pressed) {
                controls_.shortcut_capture_active.store(false);
                sender_.send(HookMessage::shortcut_captured(kFnId, "Fn"));
            }
            return true;
        }
        return false;
    }

    // The armed Escape action.
    if (code == kEscapeCode) {
        if (pressed) {
            if (controls_.escape_consumed.load()) return true;  // auto-repeat of a fired press
            const auto mode = controls_.escape_action_mode.load();
            if (mode != 0) {
                // The deadline itself still counts: with 35000 stored, a press at 35000 ms fires
                // and one at 35001 ms disarms the action, then continues as an ordinary key.
                if (monotonic_ms(clock_) <= controls_.escape_action_deadline_ms.load()) {
                    controls_.escape_consumed.store(true);
                    sender_.send(
                        HookMessage::escape_action(mode, controls_.escape_action_token.load()));
                    return true;
                }
                controls_.escape_action_mode.store(0);
                controls_.escape_action_token.store(0);
                controls_.escape_action_deadline_ms.store(0);
            }
        } else if (controls_.escape_consumed.exchange(false)) {
            return true;
        }
    }

    // Route the key.
    const bool is_fn = code == kFnKeyCode;
    const bool is_other_modifier = !is_fn && is_modifier_code(code);
    if (pressed && !is_fn) {
        // Chord cancel: another key ends an active binding that holds Fn.
        for (auto& b : shared_.bindings) {
            // For a binding of Fn alone, pressing Fn and then C ends it with "chord" instead of
            // "up". A code without an id cancels too, which is why this loop runs before the
            // has_id return.
            if (!contains_key(*b, kFnId)) continue;
            if (has_id && contains_key(*b, key_id)) continue;
            if (b->active.load()) {
                reset_binding(*b);
                send_studio(*b, key_id, "chord");
            }
        }
    }
    if (!has_id) return false;
    if (pressed && (is_fn || is_other_modifier)) {
        // The probe: a binding key held back may mean Secure Input is on.
        for (auto& b : shared_.bindings) {
            if (!contains_key(*b, key_id) || b->active.load()) continue;
            // Sent whether or not Secure Input is on, as that is not tested here. One message per
            // press is enough, so the loop stops at the first binding that qualifies.
            if (has_withheld_key(*b)) {
                sender_.send(HookMessage::of(HookMessage::Kind::ShortcutBlocked));
                break;
            }
        }
    }

    bool swallow = false;
    // No early exit: a key may belong to several bindings, and each must record the transition
    // even after one has asked to swallow it.
    for (auto& b : shared_.bindings) {
        for (std::size_t i = 0; i < b->keys.size(); ++i) {
            if (b->keys[i] != key_id) continue;
            const bool asked =
                pressed ? press_key(*b, i, key_id, is_fn) : release_key(*b, i, key_id);
            swallow = swallow || asked;
        }
    }
    return swallow;
}

bool KeyStateMachine::press_key(StudioBinding& b, std::size_t i, KeyId id, bool is_fn) {
    // Fn with a modifier the binding does not hold is someone else's shortcut.
    if (is_fn) {
        // Returning here leaves the binding untouched. Control+Fn is refused by a binding of Fn
        // alone, but accepted by one that also holds a Control key.
        const auto flags = input_.hid_flags_state();
        static constexpr std::array<std::pair<std::uint64_t, ModifierFamily>, 4> kFamilies{{
            {0x40000, ModifierFamily::Control},
            {0x80000, ModifierFamily::Alt},
            {0x20000, ModifierFamily::Shift},
            {0x100000, ModifierFamily::Meta},
        }};
        for (const auto& [flag, family] : kFamilies)
            if ((flags & flag) != 0 && !has_family(b, family)) return false;
    }

    // Stale keys: held in the binding but no longer physically down.
    bool ended_active = false, emptied = false;
    // Runs before the new press is recorded; otherwise a key whose release was missed could
    // complete the shortcut. One failed check is enough here, unlike in resync_key_state.
    // Swallowed keys are left out and wait for their own release.
    for (std::size_t j = 0; j < b.keys.size(); ++j) {
        if (j == i) continue;
        if ((b.pressed_mask.load() & bit(j)) == 0 || is_mouse_button(b.keys[j]) ||
            (b.swallowed_mask.load() & bit(j)) != 0)
            continue;
        if (is_key_physically_down(b.keys[j], input_, controls_)) continue;
        const auto r = release_binding_key(b, j);
        ended_active = ended_active || r.stopped_active;
        emptied = emptied || r.now_empty;
    }

    // Swallow decision.
    bool swallow = false;
    // A lone key is swallowed on each press, a modifier of a longer shortcut never. Another key is
    // swallowed only once the modifiers are held: in "ControlLeft+MetaLeft+Space" the modifier
    // mask is 3, so Space is taken at pressed mask 3 but passes at 1. Repeats follow the first
    // press's decision.
    if (b.keys.size() == 1) {
        swallow = true;
        b.swallowed_mask.fetch_or(bit(i));
    } else if ((b.modifier_mask & bit(i)) != 0) {
        swallow = false;
    } else if ((b.pressed_mask.load() & bit(i)) != 0) {
        swallow = (b.swallowed_mask.load() & bit(i)) != 0;  // an auto-repeat
    } else if ((b.pressed_mask.load() & b.modifier_mask) == b.modifier_mask) {
        swallow = true;
        b.swallowed_mask.fetch_or(bit(i));
    }

    // Record.
    b.miss_counts[i].store(0);
    const auto before = b.pressed_mask.fetch_or(bit(i));
    bool became_active = false;
    // Only the press that completes the mask activates. With full mask 7, a previous mask of 3 and
    // bit 4 give 7; an auto-repeat finds its bit already set and sends no second "down".
    if ((before & bit(i)) == 0 && (before | bit(i)) == b.full_mask) {
        bool expected = false;
        became_active = b.active.compare_exchange_strong(expected, true);
    }

    // Endings go out before the new "down", so the receiver sees the old run closed first. They
    // carry the id of the key just pressed, not of the stale one.
    if (ended_active) send_studio(b, id, "up");
    if (emptied) send_studio(b, id, "released");
    if (became_active) send_studio(b, id, "down");
    return swallow;
}

// Changes state only and leaves the messages to the caller, which can merge several releases into
// one "up". Releasing bit 1 from mask 3 leaves 2: an active binding stops, but it is not yet
// empty. A repeated release finds the bit clear and reports neither.
KeyStateMachine::Release KeyStateMachine::release_binding_key(StudioBinding& b, std::size_t i) {
    Release r;
    const auto before = b.pressed_mask.fetch_and(~bit(i));
    b.miss_counts[i].store(0);
    if ((before & bit(i)) != 0) {
        r.stopped_active = b.active.exchange(false);
        r.now_empty = (before & ~bit(i)) == 0;
    }
    r.was_swallowed = (b.swallowed_mask.fetch_and(~bit(i)) & bit(i)) != 0;
    return r;
}

bool KeyStateMachine::release_key(StudioBinding& b, std::size_t i, KeyId id) {
    const auto r = release_binding_key(b, i);
    if (r.stopped_active) send_studio(b, id, "up");
    if (r.now_empty) send_studio(b, id, "released");
    // The key-up shares the fate of its key-down: swallowed only if the press was.
    return r.was_swallowed;
}

void KeyStateMachine::resync_key_state(int passes) {
    for (auto& b : shared_.bindings) {
        for (int pass = 0; pass < passes; ++pass) {
            bool ended_active = false, emptied = false;
            for (std::size_t j = 0; j < b->keys.size(); ++j) {
                const auto id = b->keys[j];
                if (is_mouse_button(id) || (b->pressed_mask.load() & bit(j)) == 0 ||
                    is_key_physically_down(id, input_, controls_)) {
                    b->miss_counts[j].store(0);
                    continue;
                }
                // fetch_add gives the count before the increment, so misses return 0, 1 and 2 and
                // the third one releases the key. Counts survive between calls; three calls with
                // one pass work like one call with three.
                if (b->miss_counts[j].fetch_add(1) >= 2) {
                    const auto r = release_binding_key(*b, j);
                    ended_active = ended_active || r.stopped_active;
                    emptied = emptied || r.now_empty;
                }
            }
            if (ended_active) send_studio(*b, 0, "up");
            if (emptied) send_studio(*b, 0, "released");
        }
    }
}

void KeyStateMachine::end_all_bindings() {
    for (auto& b : shared_.bindings) {
        // The active flag has to be read before the reset.
        if (b->active.load()) send_studio(*b, 0, "up");
        reset_binding(*b);
    }
}

}  // namespace quillmorne::keyboard
