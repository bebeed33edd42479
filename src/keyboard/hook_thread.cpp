#include "keyboard/hook_thread.h"

#include <algorithm>
#include <chrono>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "keyboard/dispatcher.h"
#include "keyboard/state_machine.h"
#include "logging/log.h"
#include "runtime/owned_thread.h"
#include "util/thread_annotations.h"
#include "util/thread_name.h"

namespace quillmorne::keyboard {

namespace {

using namespace std::chrono_literals;

// While a binding holds keys, the held keys are checked against the hardware
// this often; a key missing three times in a row is dropped (its release was
// lost). With no key held nothing is checked.
constexpr std::uint64_t kResyncIntervalNs = 50'000'000;
// Without the system's trust notices, trust is read again this often.
constexpr auto kTrustPoll = 1s;
// With them the thread waits for an event, a notice or its stop; the bound
// only keeps one wait finite.
constexpr auto kIdleWait = std::chrono::hours(1);
constexpr std::uint64_t kFnFallbackNs = 80'000'000;
constexpr std::uint16_t kCapsLockKeyCode = 57;
constexpr std::uint16_t kFnCode = 63;
constexpr KeyId kCapsLockId = 20;

// The HID monitor: a second view of Fn (which another application's tap may
// take away) and of Caps Lock (whose flag change the tap ignores).
class HidFallback {
  public:
    HidFallback(const HookPorts& ports, HookShared& shared, KeyStateMachine& machine,
                std::shared_ptr<LogLane> log_lane)
        : ports_(ports),
          shared_(shared),
          controls_(*shared.controls),
          machine_(machine),
          log_lane_(std::move(log_lane)) {}
    ~HidFallback() { stop(); }

    bool running() const { return running_; }

    void start() {
        if (!ports_.privacy->input_monitoring_granted()) return;
        if (!ports_.hid->open([this](const platform::HidValue& v) { on_value(v); })) return;
        running_ = true;
        logging::append_log_line("[ptt-lifecycle] fn hardware fallback active");
    }

    void stop() {
        if (!running_) return;
        ports_.hid->close();
        running_ = false;
        fn_down_since_.reset();
        key_pressed_at_.reset();
        keys_held_.clear();
        caps_queue_.clear();
        controls_.hid_caps_lock_down.store(false);
        fn_driven_ = false;
    }

    // Called on the hook thread after each value, to let the loop look.
    void set_on_change(std::function<void()> on_change) { on_change_ = std::move(on_change); }

    void on_value(const platform::HidValue& v) {
        apply_value(v);
        if (on_change_) on_change_();
    }

    void apply_value(const platform::HidValue& v) {
        const bool pressed = v.value != 0;
        if ((v.usage_page == 0xFF || v.usage_page == 0xFF01) && v.usage == 3) {
            if (pressed)
                fn_down_since_ = ports_.clock->uptime_raw_ns();
            else
                fn_down_since_.reset();
        } else if (v.usage_page == 7 && v.usage == 0x39) {
            if (controls_.hid_caps_lock_down.exchange(pressed) != pressed)
                caps_queue_.push_back(pressed);
        } else if (v.usage_page == 7 && v.usage >= 4 && v.usage <= 231) {
            keys_held_.erase(std::remove(keys_held_.begin(), keys_held_.end(), v.usage),
                             keys_held_.end());
            if (pressed) {
                keys_held_.push_back(v.usage);
                key_pressed_at_ = ports_.clock->uptime_raw_ns();
            }
        }
    }

    void process_caps_lock_queue() {
        while (!caps_queue_.empty()) {
            const bool pressed = caps_queue_.front();
            caps_queue_.pop_front();
            if (caps_binding_active()) caps_seen_ = true;
            (void)machine_.handle_key_transition(kCapsLockKeyCode, pressed);
            if (caps_binding_active()) caps_seen_ = true;
            if (!pressed) {
                // Caps Lock served as a dictation key: leave the system in lower case.
                if (caps_seen_ &&
                    ports_.hid->clear_caps_lock() == platform::HidInput::LockResult::Failed)
                    logging::append_log_line(
                        "[ptt-lifecycle] could not clear the Caps Lock toggle");
                caps_seen_ = false;
            }
        }
        if (controls_.hid_caps_lock_down.load() && caps_binding_active()) caps_seen_ = true;
    }

    // When check_missed_fn must look again without any event: 80 ms after an
    // unexplained Fn press. None while nothing is waiting for time to pass.
    std::optional<std::uint64_t> fn_check_due(std::uint64_t now) const {
        if (!running_ || !fn_down_since_ || fn_driven_) return std::nullopt;
        const auto due = *fn_down_since_ + kFnFallbackNs;
        if (due <= now) return std::nullopt;  // checked already
        return due;
    }

    void check_missed_fn() {
        if (!fn_down_since_) {
            if (fn_driven_) {
                fn_driven_ = false;
                (void)machine_.handle_key_transition(kFnCode, false);
            }
            return;
        }
        const auto since = *fn_down_since_;
        const auto tap_other = machine_.tap_other_pressed_at();
        const bool other_key = !keys_held_.empty() || (tap_other && *tap_other >= since) ||
                               (key_pressed_at_ && *key_pressed_at_ >= since);
        if (fn_driven_) {
            if (other_key) {
                fn_driven_ = false;
                fn_down_since_.reset();
                (void)machine_.handle_key_transition(kFnCode, false);
            }
            return;
        }
        const auto tap_fn = machine_.tap_fn_pressed_at();
        if (ports_.clock->uptime_raw_ns() - since < kFnFallbackNs || other_key ||
            (tap_fn && *tap_fn >= since))
            return;
        fn_driven_ = true;
        // On the key events' lane, ahead of the press's own line: the file
        // write does not stand before the press.
        std::string line =
            "[ptt-lifecycle] fn press missed by the tap; driven from HID (filtering taps: " +
            filtering_tap_names() + ")";
        write_key_line(log_lane_.get(), std::move(line));
        (void)machine_.handle_key_transition(kFnCode, true);
    }

  private:
    bool caps_binding_active() const {
        for (const auto& b : shared_.bindings) {
            if (!b->active.load()) continue;
            for (auto k : b->keys)
                if (k == kCapsLockId) return true;
        }
        return false;
    }

    // The other applications whose taps filter flag changes.
    std::string filtering_tap_names() const {
        std::vector<std::string> names;
        for (const auto& t : ports_.tap->list_taps(64)) {
            if (!t.enabled || t.listen_only || t.tapping_pid == ports_.own_pid ||
                (t.events_of_interest & platform::KeyboardTap::kFlagsChangedMask) == 0)
                continue;
            if (auto name = ports_.workspace->localized_name_for_pid(t.tapping_pid))
                names.push_back(*name);
        }
        std::sort(names.begin(), names.end());
        names.erase(std::unique(names.begin(), names.end()), names.end());
        std::string joined;
        for (const auto& n : names) {
            if (!joined.empty()) joined += ", ";
            joined += n;
        }
        return joined;
    }

    const HookPorts& ports_;
    HookShared& shared_;
    HookControls& controls_;
    KeyStateMachine& machine_;
    std::shared_ptr<LogLane> log_lane_;  // none: lines are written at once
    bool running_ = false;
    std::optional<std::uint64_t> fn_down_since_;
    std::optional<std::uint64_t> key_pressed_at_;
    std::vector<KeyId> keys_held_;
    std::deque<bool> caps_queue_;
    bool fn_driven_ = false;
    bool caps_seen_ = false;
    std::function<void()> on_change_;
};

// Ends the hook thread's current wait (run loop or nap) early: fired by the
// tap and HID callbacks on the hook thread, by the trust notice on any
// thread, and by the thread's stop. The loop clears it before it looks at
// the state; a fire after that makes the next wait return at once.
class LoopWake {
  public:
    void fire() {
        util::MutexLock lock(mutex_);
        fired_ = true;
        source_.request_stop();
    }
    void clear() {
        util::MutexLock lock(mutex_);
        fired_ = false;
    }
    // The token of the next wait.
    std::stop_token begin() {
        util::MutexLock lock(mutex_);
        source_ = std::stop_source();
        if (fired_) source_.request_stop();
        return source_.get_token();
    }

  private:
    util::Mutex mutex_;
    std::stop_source source_ QM_GUARDED_BY(mutex_);
    bool fired_ QM_GUARDED_BY(mutex_) = false;
};

bool any_key_held(const HookShared& shared) {
    for (const auto& b : shared.bindings)
        if (b->pressed_mask.load() != 0) return true;
    return false;
}

// Tears an installed tap down on every way out of the event loop.
class InstalledTap {
  public:
    InstalledTap(platform::KeyboardTap& tap, HookShared& shared, KeyStateMachine& machine,
                 HidFallback& hid)
        : tap_(tap), shared_(shared), machine_(machine), hid_(hid) {
        machine_.set_installed(&tap_);
        tap_.enable();
        shared_.event_tap_installed.store(true);
        logging::append_log_line("[ptt-lifecycle] macOS event tap installed");
    }
    ~InstalledTap() {
        hid_.stop();
        shared_.event_tap_installed.store(false);
        tap_.destroy();
        machine_.set_installed(nullptr);
        machine_.end_all_bindings();
    }
    InstalledTap(const InstalledTap&) = delete;
    InstalledTap& operator=(const InstalledTap&) = delete;

  private:
    platform::KeyboardTap& tap_;
    HookShared& shared_;
    KeyStateMachine& machine_;
    HidFallback& hid_;
};

}  // namespace

HookPorts hook_ports_from(const platform::Ports& ports) {
    HookPorts out;
    out.clock = ports.clock;
    out.tap = ports.keyboard_tap;
    out.hid = ports.hid_input;
    out.input = ports.input_synth;
    out.accessibility = ports.accessibility;
    out.privacy = ports.privacy;
    out.workspace = ports.workspace;
    out.own_pid = ports.system_info ? ports.system_info->process_id() : 0;
    return out;
}

void run_hook_thread(const HookPorts& ports, std::shared_ptr<HookShared> shared,
                     HookReporter report, std::stop_token stop) {
    auto channel = make_message_channel();
    // A thread that cannot be started ends this one with the exception, unreported.
    auto receiver = std::make_shared<MessageReceiver>(std::move(channel.receiver));
    // Outlives the dispatcher: once this thread ends, every key's line is written.
    auto log_lane = std::make_shared<LogLane>();
    auto dispatcher = runtime::OwnedThread::spawn(
        "ptt-dispatcher", [receiver, app = shared->app,
                           dispatch = DispatcherPorts{ports.clock, ports.workspace, ports.own_pid,
                                                      log_lane}](std::stop_token) mutable {
            // Ends when the hook's sending end closes.
            run_hook_event_emitter(std::move(*receiver), *app, std::move(dispatch));
        });
    // Declared after the dispatcher: on any way out the channel closes before
    // the dispatcher is joined.
    MessageSender sender = std::move(channel.sender);
    report.send(1);

    // The thread sleeps until something happens: a key event, a HID value,
    // a change of Accessibility trust, its stop, or a deadline of its own
    // (the Fn fallback, the check of held keys). Nothing wakes it while idle.
    LoopWake wake;
    std::stop_callback wake_on_stop(stop, [&wake] { wake.fire(); });
    auto& accessibility = *ports.accessibility;
    const auto trust_watch = accessibility.watch_trust([&wake] { wake.fire(); });
    auto& clock = *ports.clock;

    KeyStateMachine machine(*shared, sender, clock, *ports.input);
    HidFallback hid(ports, *shared, machine, log_lane);
    hid.set_on_change([&wake] { wake.fire(); });
    auto& tap = *ports.tap;
    bool told_unavailable = false;
    for (;;) {
        wake.clear();
        if (stop.stop_requested()) break;
        if (!tap.create([&machine, &wake](const platform::TapEvent& e) {
                const bool pass = machine.on_event_tap(e);
                wake.fire();  // the loop looks at what the event changed
                return pass;
            })) {
            if (!told_unavailable) {
                logging::append_log_line(
                    "[ptt-lifecycle] macOS event tap unavailable (Accessibility not granted); "
                    "retrying");
                told_unavailable = true;
            }
            // Tried again when the system says trust changed (or, without
            // such notices, once a second).
            clock.sleep_for(trust_watch ? std::chrono::nanoseconds(kIdleWait)
                                        : std::chrono::nanoseconds(kTrustPoll),
                            wake.begin());
            continue;
        }
        InstalledTap installed(tap, *shared, machine, hid);
        hid.start();
        std::optional<std::uint64_t> next_resync;
        for (;;) {
            wake.clear();
            if (stop.stop_requested() || !accessibility.is_process_trusted()) break;
            auto now = clock.uptime_raw_ns();
            // Held keys are checked while any is held; a deadline of the Fn
            // fallback is the other reason to wake without an event.
            if (!any_key_held(*shared))
                next_resync.reset();
            else if (!next_resync)
                next_resync = now + kResyncIntervalNs;
            std::optional<std::uint64_t> due = next_resync;
            if (auto fn_due = hid.fn_check_due(now); fn_due && (!due || *fn_due < *due))
                due = fn_due;
            std::chrono::nanoseconds wait = trust_watch ? std::chrono::nanoseconds(kIdleWait)
                                                        : std::chrono::nanoseconds(kTrustPoll);
            if (due) wait = std::chrono::nanoseconds(*due > now ? *due - now : 0);
            if (wait.count() > 0) tap.run_loop_slice(wait, wake.begin());
            if (stop.stop_requested()) break;

            if (!tap.is_enabled()) {
                tap.enable();
                logging::append_log_line(
                    "[ptt-lifecycle] macOS event tap was disabled; enabled again");
                machine.resync_key_state(3);
            }
            now = clock.uptime_raw_ns();
            if (next_resync && now >= *next_resync) {
                machine.resync_key_state(1);
                next_resync = now + kResyncIntervalNs;
            }
            if (hid.running()) {
                hid.process_caps_lock_queue();
                hid.check_missed_fn();
            }
        }
    }
    machine.end_all_bindings();
    sender.send(HookMessage::of(HookMessage::Kind::Stop));
    dispatcher.stop();  // joins: the Stop message ends it
}

HookThreadBody make_hook_thread_body(HookPorts ports) {
    // A port set without a keyboard (a partial test set) keeps the idle body.
    if (!ports.clock || !ports.tap || !ports.hid || !ports.input || !ports.accessibility ||
        !ports.privacy || !ports.workspace)
        return idle_hook_thread;
    return [ports = std::move(ports)](std::shared_ptr<HookShared> shared, HookReporter report,
                                      std::stop_token stop) {
        run_hook_thread(ports, std::move(shared), std::move(report), stop);
    };
}

}  // namespace quillmorne::keyboard
