#include "platform/sim/sim_input_synth.h"

#include "platform/sim/sim_keyboard_tap.h"

namespace quillmorne::platform::sim {

bool SimInputSynth::event_class_present() {
    std::lock_guard lock(mutex_);
    return class_present_;
}

bool SimInputSynth::post_system_defined(const SystemDefinedEvent& event) {
    std::function<void(const SystemDefinedEvent&)> listener;
    {
        std::lock_guard lock(mutex_);
        if (!can_make_) return false;
        posted_.push_back(event);
        listener = listener_;
    }
    if (listener) listener(event);
    return true;
}

void SimInputSynth::set_event_class_present(bool present) {
    std::lock_guard lock(mutex_);
    class_present_ = present;
}

void SimInputSynth::set_can_make_events(bool can) {
    std::lock_guard lock(mutex_);
    can_make_ = can;
}

void SimInputSynth::set_listener(std::function<void(const SystemDefinedEvent&)> listener) {
    std::lock_guard lock(mutex_);
    listener_ = std::move(listener);
}

std::vector<SystemDefinedEvent> SimInputSynth::posted() const {
    std::lock_guard lock(mutex_);
    return posted_;
}

void SimInputSynth::register_operations(const std::shared_ptr<SimInputSynth>& self, World& world) {
    (void)world.add_operation("input.posted_events", [self](const Json&) -> util::Result<Json> {
        Json out = Json::array();
        for (const auto& e : self->posted())
            out.push_back(Json{{"flags", e.modifier_flags}, {"data1", e.data1}});
        return out;
    });
    (void)world.add_operation("input.set_event_class", [self](const Json& a) -> util::Result<Json> {
        if (!a.is_object() || !a.contains("present") || !a["present"].is_boolean())
            return util::make_error("present must be a boolean");
        self->set_event_class_present(a["present"].get<bool>());
        return Json(nullptr);
    });
}

// ---- keyboard hook: key state and own key events ----

void SimInputSynth::set_keyboard(std::weak_ptr<SimKeyboardTap> keyboard) {
    std::lock_guard lock(mutex_);
    keyboard_ = std::move(keyboard);
}

std::uint64_t SimInputSynth::hid_flags_state() {
    std::shared_ptr<SimKeyboardTap> keyboard;
    {
        std::lock_guard lock(mutex_);
        keyboard = keyboard_.lock();
    }
    return keyboard ? keyboard->flags_state() : 0;
}

bool SimInputSynth::hid_key_state(std::uint16_t keycode) {
    std::shared_ptr<SimKeyboardTap> keyboard;
    {
        std::lock_guard lock(mutex_);
        keyboard = keyboard_.lock();
    }
    return keyboard && keyboard->key_state(keycode);
}

bool SimInputSynth::post_key_event(const SyntheticKeyEvent& event) {
    std::shared_ptr<SimKeyboardTap> keyboard;
    {
        std::lock_guard lock(mutex_);
        if (!can_make_) return false;
        keyboard = keyboard_.lock();
    }
    if (keyboard) keyboard->post_synthetic(event);
    return true;
}

}  // namespace quillmorne::platform::sim
