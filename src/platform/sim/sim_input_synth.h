#pragma once
// Simulated synthetic input: posted events are recorded; a listener (the
// simulated media player) may react to them. Posted key events also enter the
// simulated keyboard's event stream, as the system's own tap sees them.
//
// Operations (World): "input.posted_events" {} -> [{flags, data1}],
// "input.set_event_class" {present}, "input.posted_keys" {} ->
// [{keyCode, down, flags, userData}], "input.set_layout" {keys: {code: text}
// or null}.
//
// Threads: any thread.

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/input_synth.h"
#include "platform/sim/world.h"
#include "util/thread_annotations.h"

namespace quillmorne::platform::sim {
class SimKeyboardTap;
}

namespace quillmorne::platform::sim {

class SimInputSynth : public InputSynth {
  public:
    bool event_class_present() override;
    bool post_system_defined(const SystemDefinedEvent& event) override;
    bool post_key_event(const KeyEvent& event) override;
    bool keyboard_layout_available() override;
    std::optional<std::u16string> translate_key(std::uint16_t key_code,
                                                std::uint32_t modifier_key_state) override;

    void set_event_class_present(bool present);
    void set_can_make_events(bool can);
    void set_listener(std::function<void(const SystemDefinedEvent&)> listener);
    std::vector<SystemDefinedEvent> posted() const;
    // Keyboard events: every posted one is recorded, then handed to the listener.
    void set_key_listener(std::function<void(const KeyEvent&)> listener);
    std::vector<KeyEvent> posted_keys() const;
    // A further listener, called after the one above (the call chats).
    void add_key_listener(std::function<void(const KeyEvent&)> listener);
    // The layout: what each key code types with Command held (codes not
    // listed fail to translate); nullopt: no layout data. Starts as a US
    // layout's letters.
    void set_layout(std::optional<std::map<std::uint16_t, std::u16string>> layout);

    static void register_operations(const std::shared_ptr<SimInputSynth>& self, World& world);

    // The person's idle time ("input.set_idle_seconds" {seconds: number or
    // null for NaN}); starts at 0: someone just typed.
    double seconds_since_last_input() override;
    void set_seconds_since_last_input(double seconds);

    // ---- keyboard hook: key state and own key events ----
    std::uint64_t hid_flags_state() override;
    bool hid_key_state(std::uint16_t keycode) override;
    void set_keyboard(std::weak_ptr<SimKeyboardTap> keyboard);

  private:
    mutable util::Mutex mutex_;
    double idle_seconds_ QM_GUARDED_BY(mutex_) = 0;
    bool class_present_ QM_GUARDED_BY(mutex_) = true;
    bool can_make_ QM_GUARDED_BY(mutex_) = true;
    std::function<void(const SystemDefinedEvent&)> listener_ QM_GUARDED_BY(mutex_);
    std::vector<SystemDefinedEvent> posted_ QM_GUARDED_BY(mutex_);
    std::weak_ptr<SimKeyboardTap> keyboard_ QM_GUARDED_BY(mutex_);
    std::function<void(const KeyEvent&)> key_listener_ QM_GUARDED_BY(mutex_);
    std::vector<std::function<void(const KeyEvent&)>> more_key_listeners_ QM_GUARDED_BY(mutex_);
    std::vector<KeyEvent> posted_keys_ QM_GUARDED_BY(mutex_);
    std::optional<std::map<std::uint16_t, std::u16string>> layout_ QM_GUARDED_BY(mutex_);
    bool layout_set_ QM_GUARDED_BY(mutex_) = false;
};

}  // namespace quillmorne::platform::sim
