#pragma once
// The simulated keyboard and the session's event stream: keys are pressed and
// released at times of the simulated clock; each action changes the physical
// key state (HID system state, Caps Lock toggle), reaches the HID monitor as
// input values, passes the event taps of other applications (one may swallow
// Fn), reaches the program's tap (not while Accessibility is withheld; key
// events not while Secure Input is on) and, when not swallowed, the
// applications (`delivered`). Events the program posts itself (InputSynth)
// join the same stream.
//
// Actions take effect inside run_loop_slice on the tap's thread while a tap
// exists (so its callback sees them in order); without a tap they take effect
// when they fall due and the state is read or an action is posted.
//
// Operations (World), key codes are macOS key codes (0 .. 127):
// "keys.press" {code}, "keys.release" {code}, "keys.repeat" {code} (an
// auto-repeat key down), "keys.script" {events: [{atMs, code, action:
// "press"|"release"|"repeat"}]} (atMs from now on the simulated clock),
// "keys.add_tap" {pid, enabled?, listenOnly?, flagsChanged?, swallowsFn?}
// (another application's tap), "keys.disable_tap" {notice} (the system
// disables the program's tap; with a notice to its callback),
// "keys.set_hid" {available} (whether the HID monitor can be opened),
// "keys.state" {} -> {tapInstalled, tapEnabled, hidOpen, capsLockOn, down:
// [codes], delivered: [{type, code, flags}]}.
//
// Threads: any thread.

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <vector>

#include "platform/accessibility.h"
#include "platform/clock.h"
#include "platform/hid_input.h"
#include "platform/input_synth.h"
#include "platform/keyboard_tap.h"
#include "platform/sim/world.h"
#include "platform/workspace.h"
#include "util/thread_annotations.h"

namespace quillmorne::platform::sim {

class SimKeyboardTap : public KeyboardTap {
  public:
    SimKeyboardTap(std::shared_ptr<Clock> clock, std::shared_ptr<Accessibility> accessibility,
                   std::shared_ptr<Workspace> workspace);

    // ---- KeyboardTap ----
    bool create(TapCallback callback) override;
    void enable() override;
    bool is_enabled() override;
    void destroy() override;
    void run_loop_slice(std::chrono::nanoseconds duration, std::stop_token stop) override;
    std::vector<EventTapInfo> list_taps(std::size_t max) override;

    // ---- scripting ----
    enum class Action { Press, Release, Repeat, Synthetic, DisableTap, DisableTapWithNotice };
    // The action at `at_ns` of the clock's uptime (due at once when passed).
    void schedule(std::uint64_t at_ns, Action action, std::uint16_t code = 0,
                  KeyEvent synthetic = {});
    void press(std::uint16_t code);
    void release(std::uint16_t code);
    void repeat(std::uint16_t code);
    void post_synthetic(const KeyEvent& event);
    void add_foreign_tap(EventTapInfo tap, bool swallows_fn);
    void set_hid_available(bool available);
    // Called on the tap's thread right before each event reaches the tap
    // callback (benchmarks time the callback from here).
    void set_tap_observer(std::function<void(const TapEvent&)> observer);

    // ---- reading back ----
    std::uint64_t flags_state();
    bool key_state(std::uint16_t code);
    bool caps_lock_on();
    bool tap_installed() const;
    bool hid_open() const;
    // Events that reached the applications, in order.
    std::vector<TapEvent> delivered() const;
    // Blocks (real time) until every action due now has taken effect; false
    // after `patience`.
    bool wait_until_idle(std::chrono::milliseconds patience = std::chrono::seconds(10));
    // How many run-loop slices have begun (a new one begins only after the
    // owner finished its work between slices).
    std::uint64_t slices() const;

    // ---- the HID side (SimHidInput) ----
    bool open_hid(std::function<void(const HidValue&)> on_value);
    void close_hid();
    HidInput::LockResult clear_caps_lock();

    static void register_operations(const std::shared_ptr<SimKeyboardTap>& self, World& world);

  private:
    struct Pending {
        std::uint64_t at_ns;
        std::uint64_t seq;
        Action action;
        std::uint16_t code;
        KeyEvent synthetic;
    };
    // What one action sends to the callbacks (taken under the lock, called
    // outside it).
    struct Delivery {
        std::vector<HidValue> hid;
        std::optional<TapEvent> tap_event;  // for the program's tap
        bool notice = false;                // a tap-disabled notice
    };
    struct ForeignTap {
        EventTapInfo info;
        bool swallows_fn;
    };
    // Applies up to `max` due actions; with `deliver` collects what the
    // callbacks get. Caller holds mutex_.
    std::vector<Delivery> take_due_locked(bool deliver, std::size_t max) QM_REQUIRES(mutex_);
    Delivery apply_locked(const Pending& p, bool deliver) QM_REQUIRES(mutex_);
    void settle_without_tap();
    void wake_locked() QM_REQUIRES(mutex_);

    std::shared_ptr<Clock> clock_;
    std::shared_ptr<Accessibility> accessibility_;
    std::shared_ptr<Workspace> workspace_;

    mutable util::Mutex mutex_;
    std::condition_variable idle_;
    std::deque<Pending> pending_ QM_GUARDED_BY(mutex_);  // ordered by (at_ns, seq)
    std::uint64_t next_seq_ QM_GUARDED_BY(mutex_) = 0;
    bool busy_ QM_GUARDED_BY(mutex_) = false;  // a slice is delivering taken actions
    std::set<std::uint16_t> down_ QM_GUARDED_BY(mutex_);
    bool caps_lock_on_ QM_GUARDED_BY(mutex_) = false;
    std::vector<ForeignTap> foreign_taps_ QM_GUARDED_BY(mutex_);
    std::vector<TapEvent> delivered_ QM_GUARDED_BY(mutex_);
    bool tap_exists_ QM_GUARDED_BY(mutex_) = false;
    bool tap_enabled_ QM_GUARDED_BY(mutex_) = false;
    std::shared_ptr<TapCallback> tap_callback_ QM_GUARDED_BY(mutex_);
    bool hid_available_ QM_GUARDED_BY(mutex_) = true;
    std::shared_ptr<std::function<void(const HidValue&)>> hid_callback_ QM_GUARDED_BY(mutex_);
    std::function<void(const TapEvent&)> observer_ QM_GUARDED_BY(mutex_);
    std::shared_ptr<std::stop_source> wake_ QM_GUARDED_BY(mutex_);
    std::uint64_t slices_ QM_GUARDED_BY(mutex_) = 0;
};

}  // namespace quillmorne::platform::sim
