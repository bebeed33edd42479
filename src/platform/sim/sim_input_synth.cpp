/*
 * Stands in for the system's event posting: an accepted event is recorded under mutex_ and then,
 * with the mutex released, handed on to whoever reacts to it. Media events go to one listener; key
 * events go first to the simulated keyboard, then to the main key listener, then to the further
 * ones. Questions about key state are passed to the keyboard, which is held weakly. The layout,
 * the idle time and whether events can be made are scripted values that stay as set.
 */
#include "platform/sim/sim_input_synth.h"

#include <iterator>
#include <limits>
#include <stdexcept>
#include <string>

#include "platform/sim/call_record.h"
#include "platform/sim/sim_keyboard_tap.h"
#include "util/thread_annotations.h"

namespace quillmorne::platform::sim {

bool SimInputSynth::event_class_present() {
    util::MutexLock lock(mutex_);
    return class_present_;
}

bool SimInputSynth::post_system_defined(const SystemDefinedEvent& event) {
    std::function<void(const SystemDefinedEvent&)> listener;
    {
        util::MutexLock lock(mutex_);
        // A scripted failure leaves no trace: nothing is recorded and no listener runs.
        if (!can_make_) return false;
        record_call(posted_, event);
        listener = listener_;
    }
    // Recording came first, so a listener that calls posted() already finds this event, and it can
    // do so because the lock is released.
    if (listener) listener(event);
    return true;
}

void SimInputSynth::set_event_class_present(bool present) {
    util::MutexLock lock(mutex_);
    class_present_ = present;
}

void SimInputSynth::set_can_make_events(bool can) {
    util::MutexLock lock(mutex_);
    can_make_ = can;
}

void SimInputSynth::set_listener(std::function<void(const SystemDefinedEvent&)> listener) {
    util::MutexLock lock(mutex_);
    listener_ = std::move(listener);
}

std::vector<SystemDefinedEvent> SimInputSynth::posted() const {
    util::MutexLock lock(mutex_);
    return posted_;
}

namespace {
// The letters of a US layout by key code.
std::map<std::uint16_t, std::u16string> us_layout() {
    // The index is the key code: 0 gives a, 9 gives v. The null at 10 holds the place so that b
    // lands on 11, and it is skipped below. The table ends at 17, so higher codes have no entry.
    const char* letters[] = {"a", "s",     "d", "f", "h", "g", "z", "x", "c",
                             "v", nullptr, "b", "q", "w", "e", "r", "y", "t"};
    std::map<std::uint16_t, std::u16string> out;
    for (std::uint16_t code = 0; code < std::size(letters); ++code)
        if (letters[code]) out[code] = std::u16string(1, static_cast<char16_t>(letters[code][0]));
    return out;
}
}  // namespace

bool SimInputSynth::post_key_event(const KeyEvent& event) {
    std::function<void(const KeyEvent&)> listener;
    std::vector<std::function<void(const KeyEvent&)>> more;
    std::shared_ptr<SimKeyboardTap> keyboard;
    {
        util::MutexLock lock(mutex_);
        if (!can_make_) return false;
        record_call(posted_keys_, event);
        // The targets are copied while locked, so a listener swapped during the calls counts from
        // the next event on. The strong pointer keeps the keyboard alive until post_synthetic
        // returns.
        listener = key_listener_;
        more = more_key_listeners_;
        keyboard = keyboard_.lock();
    }
    // The keyboard goes first, so when no tap exists the event is already in its delivered list by
    // the time the listeners run.
    if (keyboard) keyboard->post_synthetic(event);
    if (listener) listener(event);
    for (const auto& l : more) l(event);
    return true;
}

bool SimInputSynth::keyboard_layout_available() {
    util::MutexLock lock(mutex_);
    // An untouched layout counts as available because translate_key fills in the default on first
    // use; only set_layout(nullopt) makes this false.
    return !layout_set_ || layout_.has_value();
}

std::optional<std::u16string> SimInputSynth::translate_key(std::uint16_t key_code, std::uint32_t) {
    util::MutexLock lock(mutex_);
    // The flag, not layout_ itself, decides whether the default is built, because an empty layout_
    // may mean that a test took the layout away.
    if (!layout_set_) {
        layout_ = us_layout();
        layout_set_ = true;
    }
    if (!layout_) return std::nullopt;
    auto it = layout_->find(key_code);
    if (it == layout_->end()) return std::nullopt;
    return it->second;
}

void SimInputSynth::add_key_listener(std::function<void(const KeyEvent&)> listener) {
    util::MutexLock lock(mutex_);
    more_key_listeners_.push_back(std::move(listener));
}

void SimInputSynth::set_key_listener(std::function<void(const KeyEvent&)> listener) {
    util::MutexLock lock(mutex_);
    key_listener_ = std::move(listener);
}

std::vector<KeyEvent> SimInputSynth::posted_keys() const {
    util::MutexLock lock(mutex_);
    return posted_keys_;
}

void SimInputSynth::set_layout(std::optional<std::map<std::uint16_t, std::u16string>> layout) {
    util::MutexLock lock(mutex_);
    layout_ = std::move(layout);
    // Needed for nullopt too: without it translate_key would put the US letters back.
    layout_set_ = true;
}

double SimInputSynth::seconds_since_last_input() {
    util::MutexLock lock(mutex_);
    // The value stands still until it is set again: neither time nor posted events change it.
    return idle_seconds_;
}

void SimInputSynth::set_seconds_since_last_input(double seconds) {
    util::MutexLock lock(mutex_);
    idle_seconds_ = seconds;
}

void SimInputSynth::register_operations(const std::shared_ptr<SimInputSynth>& self, World& world) {
    (void)world.add_operation(
        "input.set_idle_seconds", [self](const Json& a) -> util::Result<Json> {
            if (!a.is_object() || !a.contains("seconds") ||
                !(a["seconds"].is_number() || a["seconds"].is_null()))
                return util::make_error("seconds must be a number or null");
            // JSON has no NaN, so null stands for it.
            self->set_seconds_since_last_input(a["seconds"].is_null()
                                                   ? std::numeric_limits<double>::quiet_NaN()
                                                   : a["seconds"].get<double>());
            return Json(nullptr);
        });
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
    (void)world.add_operation("input.posted_keys", [self](const Json&) -> util::Result<Json> {
        Json out = Json::array();
        for (const auto& e : self->posted_keys())
            out.push_back(Json{{"keyCode", e.key_code},
                               {"down", e.down},
                               {"flags", e.flags},
                               {"userData", e.user_data}});
        return out;
    });
    (void)world.add_operation("input.set_layout", [self](const Json& a) -> util::Result<Json> {
        if (auto ok = args::only_keys(a, {"keys"}); !ok) return util::make_error(ok.error());
        if (!a.contains("keys")) return util::make_error("missing argument keys");
        // null removes the layout, while an empty object keeps one in which no code translates.
        if (a["keys"].is_null()) {
            self->set_layout(std::nullopt);
            return Json(nullptr);
        }
        if (!a["keys"].is_object()) return util::make_error("keys must be an object or null");
        // The new layout is built aside, so an error in a later entry leaves the current layout as
        // it was.
        std::map<std::uint16_t, std::u16string> layout;
        for (const auto& [code, text] : a["keys"].items()) {
            int value = 0;
            // stoi throws both for text that is no number and for one too large for int; both
            // become an ordinary error.
            try {
                value = std::stoi(code);
            } catch (const std::exception&) {
                return util::make_error("key codes must be numbers 0..127");
            }
            if (value < 0 || value > 127 || !text.is_string())
                return util::make_error("key codes must be numbers 0..127 with texts");
            const auto t = text.get<std::string>();
            layout[static_cast<std::uint16_t>(value)] = std::u16string(t.begin(), t.end());
        }
        self->set_layout(std::move(layout));
        return Json(nullptr);
    });
}

// ---- keyboard hook: key state and own key events ----

void SimInputSynth::set_keyboard(std::weak_ptr<SimKeyboardTap> keyboard) {
    util::MutexLock lock(mutex_);
    keyboard_ = std::move(keyboard);
}

std::uint64_t SimInputSynth::hid_flags_state() {
    std::shared_ptr<SimKeyboardTap> keyboard;
    {
        util::MutexLock lock(mutex_);
        keyboard = keyboard_.lock();
    }
    // Called after unlocking, since the keyboard takes its own mutex; without a keyboard no flags
    // are set.
    return keyboard ? keyboard->flags_state() : 0;
}

bool SimInputSynth::hid_key_state(std::uint16_t keycode) {
    std::shared_ptr<SimKeyboardTap> keyboard;
    {
        util::MutexLock lock(mutex_);
        keyboard = keyboard_.lock();
    }
    return keyboard && keyboard->key_state(keycode);
}

}  // namespace quillmorne::platform::sim
