#pragma once
// Simulated synthetic input: posted events are recorded; a listener (the
// simulated media player) may react to them.
//
// Operations (World): "input.posted_events" {} -> [{flags, data1}],
// "input.set_event_class" {present}.
//
// Threads: any thread.

#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/input_synth.h"
#include "platform/sim/world.h"

namespace quillmorne::platform::sim {
class SimKeyboardTap;
}

namespace quillmorne::platform::sim {

class SimInputSynth : public InputSynth {
  public:
    bool event_class_present() override;
    bool post_system_defined(const SystemDefinedEvent& event) override;

    void set_event_class_present(bool present);
    void set_can_make_events(bool can);
    void set_listener(std::function<void(const SystemDefinedEvent&)> listener);
    std::vector<SystemDefinedEvent> posted() const;

    static void register_operations(const std::shared_ptr<SimInputSynth>& self, World& world);

    // ---- keyboard hook: key state and own key events ----
    std::uint64_t hid_flags_state() override;
    bool hid_key_state(std::uint16_t keycode) override;
    bool post_key_event(const SyntheticKeyEvent& event) override;
    void set_keyboard(std::weak_ptr<SimKeyboardTap> keyboard);

  private:
    mutable std::mutex mutex_;
    bool class_present_ = true;
    bool can_make_ = true;
    std::function<void(const SystemDefinedEvent&)> listener_;
    std::vector<SystemDefinedEvent> posted_;
    std::weak_ptr<SimKeyboardTap> keyboard_;
};

}  // namespace quillmorne::platform::sim
