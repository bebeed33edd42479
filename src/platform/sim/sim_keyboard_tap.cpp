/*
 * Plays a keyboard as a time-ordered queue of actions. schedule puts an action into pending_, and
 * apply_locked later turns it into a key-state change, HID values and at most one tap event. While
 * a tap exists, only run_loop_slice takes actions out, and it calls the callbacks on its own
 * thread; without one, schedule and the state queries apply what is due through
 * settle_without_tap. create must come before enable. Events that the tap lets through, and those
 * that bypass it, are recorded in delivered_. mutex_ guards the shared state and is released while
 * callbacks run.
 */
#include "platform/sim/sim_keyboard_tap.h"

#include <algorithm>
#include <array>

#include "platform/sim/call_record.h"
#include "util/thread_annotations.h"

namespace quillmorne::platform::sim {

namespace {

constexpr std::uint16_t kCapsLockCode = 57;
constexpr std::uint16_t kFnCode = 63;
constexpr std::uint64_t kAlphaShiftFlag = 0x10000;

// Family and device flag of each modifier key code (54 .. 63 without 57).
std::uint64_t modifier_flags_of(std::uint16_t code) {
    // Each key has its family's bit and, except for 63, a bit of its own. Left Shift (56) gives
    // 0x20002 and right Shift (60) 0x20004; with both down the flags are 0x20006, and letting go
    // of the left one leaves 0x20004, where the Shift bit is still set. Caps Lock gets 0 because
    // its flag follows the lock state, not the held key.
    switch (code) {
        case 54:
            return 0x100000 | 0x10;
        case 55:
            return 0x100000 | 0x8;
        case 56:
            return 0x20000 | 0x2;
        case 58:
            return 0x80000 | 0x20;
        case 59:
            return 0x40000 | 0x1;
        case 60:
            return 0x20000 | 0x4;
        case 61:
            return 0x80000 | 0x40;
        case 62:
            return 0x40000 | 0x2000;
        case 63:
            return 0x800000;
        default:
            return 0;
    }
}

bool sim_is_modifier(std::uint16_t code) { return modifier_flags_of(code) != 0; }

// The HID keyboard usage (page 7) of a macOS key code; 0 when the simulated
// keyboard has no such key on that page.
std::uint32_t hid_usage_of(std::uint16_t code) {
    // Letters A..Z by macOS code.
    static constexpr std::array<std::uint16_t, 26> kLetters{0,  11, 8,  2,  14, 3,  5,  4,  34,
                                                            38, 40, 37, 46, 45, 31, 35, 12, 15,
                                                            1,  17, 32, 9,  13, 7,  16, 6};
    // The position in the table gives the usage, counted from 4 for A: code 11 is at index 1 and
    // yields 5, B. Code 0 is a real key, A, so only a returned 0 means that there is no usage.
    for (std::size_t i = 0; i < kLetters.size(); ++i)
        if (kLetters[i] == code) return static_cast<std::uint32_t>(4 + i);
    // Digits 1..9, 0.
    static constexpr std::array<std::uint16_t, 10> kDigits{18, 19, 20, 21, 23, 22, 26, 28, 25, 29};
    for (std::size_t i = 0; i < kDigits.size(); ++i)
        if (kDigits[i] == code) return static_cast<std::uint32_t>(30 + i);
    // F1..F12.
    static constexpr std::array<std::uint16_t, 12> kFKeys{122, 120, 99,  118, 96,  97,
                                                          98,  100, 101, 109, 103, 111};
    for (std::size_t i = 0; i < kFKeys.size(); ++i)
        if (kFKeys[i] == code) return static_cast<std::uint32_t>(58 + i);
    switch (code) {
        case 36:
            return 40;  // Enter
        case 53:
            return 41;  // Escape
        case 51:
            return 42;  // Backspace
        case 48:
            return 43;  // Tab
        case 49:
            return 44;  // Space
        case 57:
            return 57;  // Caps Lock
        case 114:
            return 73;  // Insert
        case 115:
            return 74;  // Home
        case 116:
            return 75;  // Page Up
        case 117:
            return 76;  // Delete
        case 119:
            return 77;  // End
        case 121:
            return 78;  // Page Down
        case 124:
            return 79;  // Right
        case 123:
            return 80;  // Left
        case 125:
            return 81;  // Down
        case 126:
            return 82;  // Up
        case 59:
            return 224;  // Control left
        case 56:
            return 225;  // Shift left
        case 58:
            return 226;  // Option left
        case 55:
            return 227;  // Command left
        case 62:
            return 228;  // Control right
        case 60:
            return 229;  // Shift right
        case 61:
            return 230;  // Option right
        case 54:
            return 231;  // Command right
        default:
            return 0;
    }
}

}  // namespace

SimKeyboardTap::SimKeyboardTap(std::shared_ptr<Clock> clock,
                               std::shared_ptr<Accessibility> accessibility,
                               std::shared_ptr<Workspace> workspace)
    : clock_(std::move(clock)),
      accessibility_(std::move(accessibility)),
      workspace_(std::move(workspace)) {}

// ---- KeyboardTap ----

bool SimKeyboardTap::create(TapCallback callback) {
    if (!accessibility_->is_process_trusted()) return false;
    settle_without_tap();  // what fell due before the tap existed never reaches it
    util::MutexLock lock(mutex_);
    // The tap starts disabled and sees no key until enable is called, yet from here on actions
    // wait for run_loop_slice.
    tap_exists_ = true;
    tap_enabled_ = false;
    // Held by shared_ptr so that run_loop_slice can keep its own copy: destroy may drop this one
    // while a callback is still running.
    tap_callback_ = std::make_shared<TapCallback>(std::move(callback));
    return true;
}

void SimKeyboardTap::enable() {
    util::MutexLock lock(mutex_);
    if (tap_exists_) tap_enabled_ = true;
}

bool SimKeyboardTap::is_enabled() {
    util::MutexLock lock(mutex_);
    return tap_exists_ && tap_enabled_;
}

void SimKeyboardTap::destroy() {
    {
        util::MutexLock lock(mutex_);
        tap_exists_ = false;
        tap_enabled_ = false;
        tap_callback_.reset();
    }
    // wait_until_idle accepts due actions once no tap exists, so its waiters must look again.
    idle_.notify_all();
}

void SimKeyboardTap::run_loop_slice(std::chrono::nanoseconds duration, std::stop_token stop) {
    {
        util::MutexLock lock(mutex_);
        ++slices_;
    }
    // The end is fixed at entry. A slice of zero length still delivers what is due, because the
    // end is checked only after the queue has no due action left.
    const std::uint64_t end =
        clock_->uptime_raw_ns() + static_cast<std::uint64_t>(duration.count());
    for (;;) {
        std::vector<Delivery> deliveries;
        std::shared_ptr<TapCallback> tap;
        std::shared_ptr<std::function<void(const HidValue&)>> hid;
        std::function<void(const TapEvent&)> observer;
        {
            util::MutexLock lock(mutex_);
            // One action at a time: its callbacks see the key state as it was
            // right after it, not after the actions behind it.
            deliveries = take_due_locked(true, 1);
            // Tells wait_until_idle that a taken action's callbacks are still to run, although it
            // has left pending_.
            busy_ = !deliveries.empty();
            tap = tap_callback_;
            hid = hid_callback_;
            observer = observer_;
        }
        for (auto& d : deliveries) {
            // HID values go out before the tap event of the same action, and they go out even if
            // the tap is disabled.
            if (hid)
                for (const auto& v : d.hid) (*hid)(v);
            if (d.notice) {
                // The notice reaches the tap although the tap is disabled by now. The observer is
                // not told and nothing is recorded.
                if (tap) (*tap)(TapEvent{TapEventType::DisabledByTimeout, 0, 0, 0});
                continue;
            }
            // Nothing is left for the tap: the event was already recorded by apply_locked, was
            // swallowed by a foreign tap, or never arose.
            if (!d.tap_event) continue;
            bool pass = true;
            if (tap) {
                if (observer) observer(*d.tap_event);
                // The tap's answer decides: true passes the event on into delivered_, false
                // swallows it. An observer has seen it either way.
                pass = (*tap)(*d.tap_event);
            }
            if (pass) {
                util::MutexLock lock(mutex_);
                record_call(delivered_, *d.tap_event);
            }
        }
        std::uint64_t now = clock_->uptime_raw_ns();
        std::shared_ptr<std::stop_source> wake;
        std::uint64_t until = end;
        {
            util::MutexLock lock(mutex_);
            busy_ = false;
            // More may have fallen due while the callbacks ran.
            if (!pending_.empty() && pending_.front().at_ns <= now) continue;
            if (!pending_.empty()) until = std::min(until, pending_.front().at_ns);
            // A stop source cannot be reset, so each sleep gets a new one. It is set under the
            // same lock as the check of pending_: an action scheduled before is seen by that
            // check, and one scheduled afterwards finds this source and ends the sleep. Splitting
            // the two could lose a wake-up.
            wake_ = std::make_shared<std::stop_source>();
            wake = wake_;
        }
        idle_.notify_all();
        // A stop request takes effect only once no due action is left. Passing this line also
        // means that until lies after now, so the subtraction below cannot wrap.
        if (now >= end || stop.stop_requested()) return;
        std::stop_callback forward(stop, [wake] { wake->request_stop(); });
        // Sleeps to the next action or the end, whichever is first: with now at 20 ms, the end at
        // 100 ms and an action at 50 ms, it sleeps 30 ms. A wake-up by schedule just runs the loop
        // again.
        clock_->sleep_for(std::chrono::nanoseconds(until - now), wake->get_token());
        if (stop.stop_requested()) return;
    }
}

std::vector<EventTapInfo> SimKeyboardTap::list_taps(std::size_t max) {
    util::MutexLock lock(mutex_);
    std::vector<EventTapInfo> out;
    for (const auto& t : foreign_taps_) out.push_back(t.info);
    if (out.size() > max) out.resize(max);
    return out;
}

// ---- scripting ----

void SimKeyboardTap::schedule(std::uint64_t at_ns, Action action, std::uint16_t code,
                              KeyEvent synthetic) {
    {
        util::MutexLock lock(mutex_);
        Pending p{at_ns, next_seq_++, action, code, synthetic};
        // Equal times are ordered by seq, so actions due at the same moment keep the order in
        // which they were scheduled: a third one at 5 ms goes behind the two already there.
        auto pos = std::upper_bound(
            pending_.begin(), pending_.end(), p, [](const Pending& a, const Pending& b) {
                return a.at_ns < b.at_ns || (a.at_ns == b.at_ns && a.seq < b.seq);
            });
        pending_.insert(pos, p);
        // A slice asleep until a later moment must work out its sleep again, as this action may
        // come first.
        wake_locked();
    }
    // Must follow the unlock, since settle_without_tap locks mutex_ itself. With no tap, a due
    // action has taken effect when schedule returns; with one, it waits for run_loop_slice.
    settle_without_tap();
}

void SimKeyboardTap::press(std::uint16_t code) {
    schedule(clock_->uptime_raw_ns(), Action::Press, code);
}
void SimKeyboardTap::release(std::uint16_t code) {
    schedule(clock_->uptime_raw_ns(), Action::Release, code);
}
void SimKeyboardTap::repeat(std::uint16_t code) {
    schedule(clock_->uptime_raw_ns(), Action::Repeat, code);
}
void SimKeyboardTap::post_synthetic(const KeyEvent& event) {
    schedule(clock_->uptime_raw_ns(), Action::Synthetic, event.key_code, event);
}

void SimKeyboardTap::add_foreign_tap(EventTapInfo tap, bool swallows_fn) {
    util::MutexLock lock(mutex_);
    foreign_taps_.push_back(ForeignTap{tap, swallows_fn});
}

void SimKeyboardTap::set_hid_available(bool available) {
    util::MutexLock lock(mutex_);
    hid_available_ = available;
}

void SimKeyboardTap::set_tap_observer(std::function<void(const TapEvent&)> observer) {
    util::MutexLock lock(mutex_);
    observer_ = std::move(observer);
}

// ---- reading back ----

std::uint64_t SimKeyboardTap::flags_state() {
    // Without a tap, due actions count at once. With one, the answer shows only what
    // run_loop_slice has applied, so a press still queued is not in it.
    settle_without_tap();
    util::MutexLock lock(mutex_);
    std::uint64_t flags = caps_lock_on_ ? kAlphaShiftFlag : 0;
    for (auto code : down_) flags |= modifier_flags_of(code);
    return flags;
}

bool SimKeyboardTap::key_state(std::uint16_t code) {
    settle_without_tap();
    util::MutexLock lock(mutex_);
    return down_.count(code) != 0;
}

bool SimKeyboardTap::caps_lock_on() {
    settle_without_tap();
    util::MutexLock lock(mutex_);
    return caps_lock_on_;
}

std::uint64_t SimKeyboardTap::slices() const {
    util::MutexLock lock(mutex_);
    return slices_;
}

bool SimKeyboardTap::tap_installed() const {
    util::MutexLock lock(mutex_);
    return tap_exists_ && tap_enabled_;
}

bool SimKeyboardTap::hid_open() const {
    util::MutexLock lock(mutex_);
    return hid_callback_ != nullptr;
}

std::vector<TapEvent> SimKeyboardTap::delivered() const {
    util::MutexLock lock(mutex_);
    return delivered_;
}

bool SimKeyboardTap::wait_until_idle(std::chrono::milliseconds patience) {
    settle_without_tap();
    util::UniqueLock lock(mutex_);
    // Idle means that no callback is running and no due action waits for a tap; actions set for
    // later do not count. False comes back when patience runs out first.
    return idle_.wait_for(lock.native(), patience, [&]() QM_REQUIRES(mutex_) {
        const std::uint64_t now = clock_->uptime_raw_ns();
        const bool due = !pending_.empty() && pending_.front().at_ns <= now;
        return !busy_ && (!due || !tap_exists_);
    });
}

// ---- HID ----

bool SimKeyboardTap::open_hid(std::function<void(const HidValue&)> on_value) {
    util::MutexLock lock(mutex_);
    if (!hid_available_) return false;
    // A second open replaces the first callback. Values come only from run_loop_slice; actions
    // applied by settle_without_tap send none.
    hid_callback_ = std::make_shared<std::function<void(const HidValue&)>>(std::move(on_value));
    return true;
}

void SimKeyboardTap::close_hid() {
    util::MutexLock lock(mutex_);
    hid_callback_.reset();
}

HidInput::LockResult SimKeyboardTap::clear_caps_lock() {
    util::MutexLock lock(mutex_);
    // Only the lock state changes: no event is queued, and later events lack the Caps Lock flag
    // until the key is pressed again.
    caps_lock_on_ = false;
    return HidInput::LockResult::Done;
}

// ---- internals ----

void SimKeyboardTap::wake_locked() {
    if (wake_) wake_->request_stop();
}

void SimKeyboardTap::settle_without_tap() {
    {
        util::MutexLock lock(mutex_);
        // With a tap, the actions belong to run_loop_slice; taking them here would keep them from
        // the callbacks.
        if (tap_exists_) return;
        (void)take_due_locked(false, pending_.size());
    }
    idle_.notify_all();
}

std::vector<SimKeyboardTap::Delivery> SimKeyboardTap::take_due_locked(bool deliver,
                                                                      std::size_t max) {
    std::vector<Delivery> out;
    const std::uint64_t now = clock_->uptime_raw_ns();
    std::size_t taken = 0;
    // pending_ is sorted by time, so the first action not yet due ends the loop.
    while (taken++ < max && !pending_.empty() && pending_.front().at_ns <= now) {
        Pending p = pending_.front();
        pending_.pop_front();
        auto d = apply_locked(p, deliver);
        if (deliver) out.push_back(std::move(d));
    }
    return out;
}

SimKeyboardTap::Delivery SimKeyboardTap::apply_locked(const Pending& p, bool deliver) {
    Delivery d;
    // Disabling travels through the queue like a key, so it falls between the right events. Later
    // events bypass the tap until enable is called.
    if (p.action == Action::DisableTap || p.action == Action::DisableTapWithNotice) {
        tap_enabled_ = false;
        d.notice = p.action == Action::DisableTapWithNotice && tap_exists_;
        return d;
    }
    TapEvent event;
    event.keycode = p.code;
    if (p.action == Action::Synthetic) {
        // Posted by the program: no hardware saw it, so the key state stays.
        event.type = p.synthetic.down ? TapEventType::KeyDown : TapEventType::KeyUp;
        // Flags and user data are the poster's own, not worked out from the held keys.
        event.flags = p.synthetic.flags;
        event.user_data = p.synthetic.user_data;
    } else {
        const bool press = p.action != Action::Release;
        const bool was_down = down_.count(p.code) != 0;
        if (p.action == Action::Press) down_.insert(p.code);
        if (p.action == Action::Release) down_.erase(p.code);
        // False for a second press of a held key and for releasing one that is not down. Such
        // input sends no HID value, though an ordinary key still produces its tap event.
        const bool changed = was_down != (down_.count(p.code) != 0);
        // Only a press flips the lock: press, release, press gives on, on, off.
        if (p.code == kCapsLockCode && p.action == Action::Press && changed)
            caps_lock_on_ = !caps_lock_on_;
        // The hardware's view first.
        if (changed || p.action == Action::Repeat) {
            // A repeat adds no HID value, as both branches need a change. A going down gives {7,
            // 4, 1}. The values are in d before the foreign-tap check below, so the HID side sees
            // Fn even if another tap takes the event away.
            if (p.code == kFnCode) {
                if (changed) d.hid.push_back(HidValue{0xFF, 3, press ? 1 : 0});
            } else if (auto usage = hid_usage_of(p.code); usage && changed) {
                d.hid.push_back(HidValue{7, usage, press ? 1 : 0});
            }
        }
        // Computed after down_ was updated, so a modifier's own press carries its flag and its
        // release does not. With Caps Lock on, pressing left Shift gives 0x10000 | 0x20002, which
        // is 0x30002.
        std::uint64_t flags = caps_lock_on_ ? kAlphaShiftFlag : 0;
        for (auto code : down_) flags |= modifier_flags_of(code);
        event.flags = flags;
        if (sim_is_modifier(p.code) || p.code == kCapsLockCode) {
            if (!changed) return d;  // a held modifier repeats nothing
            event.type = TapEventType::FlagsChanged;
        } else {
            event.type = press ? TapEventType::KeyDown : TapEventType::KeyUp;
        }
        // Another application's tap that takes Fn away.
        if (p.code == kFnCode)
            for (const auto& t : foreign_taps_)
                if (t.swallows_fn && t.info.enabled) return d;
    }
    // Trust is asked for at each event, so losing it takes the tap out at once. Accessibility and
    // workspace are called with mutex_ held and must not call back into this object.
    bool to_tap = deliver && tap_exists_ && tap_enabled_ && accessibility_->is_process_trusted();
    // Secure Input withholds key events (not modifier changes) from every tap.
    if (to_tap && event.type != TapEventType::FlagsChanged &&
        workspace_->session_secure_input_entry().has_value())
        to_tap = false;
    // An event for the tap is recorded by run_loop_slice, and only if the tap passes it; one that
    // bypasses the tap is recorded here. Doing both would list it twice.
    if (to_tap)
        d.tap_event = event;
    else
        record_call(delivered_, event);
    return d;
}

// ---- World operations ----

namespace {

util::Result<std::uint16_t> code_arg(const Json& a) {
    auto code = args::integer(a, "code");
    if (!code) return util::make_error(code.error());
    if (*code < 0 || *code > 127) return util::make_error("argument code must be 0 .. 127");
    return static_cast<std::uint16_t>(*code);
}

bool bool_arg(const Json& a, const char* key, bool fallback) {
    // A missing key and a value of the wrong type both give the fallback, without an error.
    if (!a.is_object() || !a.contains(key) || !a[key].is_boolean()) return fallback;
    return a[key].get<bool>();
}

const char* type_name(TapEventType type) {
    switch (type) {
        case TapEventType::KeyDown:
            return "keyDown";
        case TapEventType::KeyUp:
            return "keyUp";
        case TapEventType::FlagsChanged:
            return "flagsChanged";
        default:
            return "other";
    }
}

}  // namespace

void SimKeyboardTap::register_operations(const std::shared_ptr<SimKeyboardTap>& self,
                                         World& world) {
    const auto one_key = [self](Action action) {
        return [self, action](const Json& a) -> util::Result<Json> {
            if (auto ok = args::only_keys(a, {"code"}); !ok) return util::make_error(ok.error());
            auto code = code_arg(a);
            if (!code) return util::make_error(code.error());
            self->schedule(self->clock_->uptime_raw_ns(), action, *code);
            return Json(nullptr);
        };
    };
    (void)world.add_operation("keys.press", one_key(Action::Press));
    (void)world.add_operation("keys.release", one_key(Action::Release));
    (void)world.add_operation("keys.repeat", one_key(Action::Repeat));
    (void)world.add_operation("keys.script", [self](const Json& a) -> util::Result<Json> {
        if (auto ok = args::only_keys(a, {"events"}); !ok) return util::make_error(ok.error());
        if (!a.contains("events") || !a["events"].is_array())
            return util::make_error("events must be an array");
        struct Row {
            std::int64_t at_ms;
            Action action;
            std::uint16_t code;
        };
        // The rows are all checked before the first is scheduled, so a bad row leaves the queue
        // untouched.
        std::vector<Row> rows;
        for (const auto& e : a["events"]) {
            if (auto ok = args::only_keys(e, {"atMs", "code", "action"}); !ok)
                return util::make_error(ok.error());
            auto at = args::integer(e, "atMs");
            if (!at || *at < 0 || *at > 1'000'000'000)
                return util::make_error("atMs must be 0 .. 1000000000");
            auto code = code_arg(e);
            if (!code) return util::make_error(code.error());
            if (!e.contains("action") || !e["action"].is_string())
                return util::make_error("action must be press, release or repeat");
            const auto text = e["action"].get<std::string>();
            Action action;
            if (text == "press")
                action = Action::Press;
            else if (text == "release")
                action = Action::Release;
            else if (text == "repeat")
                action = Action::Repeat;
            else
                return util::make_error("action must be press, release or repeat");
            rows.push_back({*at, action, *code});
        }
        // One start time serves all rows: atMs 250 becomes now + 250,000,000 ns. Rows need not be
        // sorted, since schedule puts each in its place.
        const auto now = self->clock_->uptime_raw_ns();
        for (const auto& r : rows)
            self->schedule(now + static_cast<std::uint64_t>(r.at_ms) * 1'000'000, r.action, r.code);
        return Json(nullptr);
    });
    (void)world.add_operation("keys.add_tap", [self](const Json& a) -> util::Result<Json> {
        if (auto ok =
                args::only_keys(a, {"pid", "enabled", "listenOnly", "flagsChanged", "swallowsFn"});
            !ok)
            return util::make_error(ok.error());
        auto pid = args::integer(a, "pid");
        if (!pid || *pid < 0 || *pid > 0x7FFFFFFF) return util::make_error("pid must be a pid");
        EventTapInfo info;
        info.tapping_pid = static_cast<std::int32_t>(*pid);
        info.enabled = bool_arg(a, "enabled", true);
        info.listen_only = bool_arg(a, "listenOnly", false);
        info.events_of_interest = bool_arg(a, "flagsChanged", true) ? kKeyboardEventsMask : 0x0C00;
        self->add_foreign_tap(info, bool_arg(a, "swallowsFn", false));
        return Json(nullptr);
    });
    (void)world.add_operation("keys.disable_tap", [self](const Json& a) -> util::Result<Json> {
        if (auto ok = args::only_keys(a, {"notice"}); !ok) return util::make_error(ok.error());
        // Queued rather than done at once, so keys already waiting are handled first.
        self->schedule(self->clock_->uptime_raw_ns(), bool_arg(a, "notice", false)
                                                          ? Action::DisableTapWithNotice
                                                          : Action::DisableTap);
        return Json(nullptr);
    });
    (void)world.add_operation("keys.set_hid", [self](const Json& a) -> util::Result<Json> {
        if (!a.is_object() || !a.contains("available") || !a["available"].is_boolean())
            return util::make_error("available must be a boolean");
        self->set_hid_available(a["available"].get<bool>());
        return Json(nullptr);
    });
    (void)world.add_operation("keys.state", [self](const Json&) -> util::Result<Json> {
        Json out = Json::object();
        // Must come before the lock: caps_lock_on locks mutex_ itself, and it also applies due
        // actions when no tap exists, so that down and delivered below are current.
        out["capsLockOn"] = self->caps_lock_on();
        util::MutexLock lock(self->mutex_);
        out["tapInstalled"] = self->tap_exists_;
        out["tapEnabled"] = self->tap_exists_ && self->tap_enabled_;
        out["hidOpen"] = self->hid_callback_ != nullptr;
        Json down = Json::array();
        for (auto c : self->down_) down.push_back(c);
        out["down"] = down;
        Json delivered = Json::array();
        for (const auto& e : self->delivered_)
            delivered.push_back(
                Json{{"type", type_name(e.type)}, {"code", e.keycode}, {"flags", e.flags}});
        out["delivered"] = delivered;
        return out;
    });
}

}  // namespace quillmorne::platform::sim
