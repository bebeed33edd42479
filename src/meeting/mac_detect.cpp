#include "meeting/mac_detect.h"

#include "meeting/mac_window.h"
#include "meeting/meeting_window.h"
#include "util/four_cc.h"

namespace quillmorne::meeting {

namespace {

constexpr std::uint32_t kSignature = util::four_cc("qhkm");
constexpr std::uint32_t kModifiers = platform::kHotKeyControl | platform::kHotKeyOption;

platform::HotKeyRef register_key(MeetingState& state, std::uint32_t id, std::uint32_t key_code,
                                 bool* ok) {
    platform::HotKeyRef ref = 0;
    const auto status = state.ports().hot_keys->register_hot_key(
        key_code, kModifiers, platform::HotKeyId{kSignature, id}, ref);
    *ok = status == 0 && ref != 0;
    return ref;
}

void warn_taken(MeetingState& state, std::uint32_t id) {
    state.log(logging::Level::Warn, kDetectTarget,
              "[meeting] meeting hotkey " + std::to_string(id) + " is taken by another app");
}

}  // namespace

std::optional<std::uint32_t> ansi_key_code(char32_t c) {
    static constexpr std::uint32_t letters[26] = {
        0,  11, 8,  2,  14, 3, 5,  4,  34, 38, 40, 37, 46,  // A .. M
        45, 31, 35, 12, 15, 1, 17, 32, 9,  13, 7,  16, 6};  // N .. Z
    static constexpr std::uint32_t digits[10] = {29, 18, 19, 20, 21, 23, 22, 26, 28, 25};
    if (c >= U'A' && c <= U'Z') return letters[c - U'A'];
    if (c >= U'0' && c <= U'9') return digits[c - U'0'];
    return std::nullopt;
}

std::string hotkey_action_name(std::uint32_t id) {
    if (id == 2) return "assist";
    if (id == 3) return "ask";
    if (id >= 11 && id <= 19) return "question:" + std::to_string(id - 10);
    return "toggle";
}

void register_meeting_hotkeys(shell::App& app, MeetingState& state, std::uint32_t window_key_code,
                              bool supported, bool hotkey, bool changed) {
    auto& keys = *state.ports().hot_keys;
    auto& rec = state.hot_keys;
    if (!(supported && hotkey)) {
        set_question_hotkeys(state, false);
        {
            std::lock_guard lock(rec.registry_mutex);
            if (rec.registry) {
                for (const auto& [id, ref] : rec.registry->registered)
                    (void)keys.unregister_hot_key(ref);
                keys.remove_handler(rec.registry->handler);
                rec.registry.reset();
            }
        }
        {
            std::lock_guard lock(rec.action_mutex);
            rec.action = nullptr;
        }
        std::lock_guard lock(rec.taken_mutex);
        rec.taken.clear();
        return;
    }
    {
        std::lock_guard lock(rec.action_mutex);
        // Carbon calls the handler on the main thread; the action runs there.
        rec.action = [&app, &state](std::uint32_t id) {
            (void)post_main(app, [&app, &state, id] { meeting_hotkey_action(app, state, id); });
        };
    }
    std::lock_guard lock(rec.registry_mutex);
    if (!rec.registry) {
        const auto handler = keys.install_handler([&state](std::optional<platform::HotKeyId> id) {
            if (!id) return;
            std::function<void(std::uint32_t)> action;
            {
                std::lock_guard l(state.hot_keys.action_mutex);
                action = state.hot_keys.action;
            }
            if (action) action(id->id);
        });
        if (handler == 0) {
            state.log(logging::Level::Warn, kDetectTarget,
                      "[meeting] hotkey handler could not be installed");
            std::lock_guard l(rec.taken_mutex);
            rec.taken = {1, 2, 3};
            return;
        }
        std::vector<std::uint32_t> taken;
        HotKeyRecords::Registry registry{handler, {}};
        const std::pair<std::uint32_t, std::uint32_t> wanted[] = {
            {1, window_key_code}, {2, *ansi_key_code(U'A')}, {3, *ansi_key_code(U'Q')}};
        for (const auto& [id, code] : wanted) {
            bool ok = false;
            auto ref = register_key(state, id, code, &ok);
            if (ok) {
                registry.registered.emplace_back(id, ref);
            } else {
                warn_taken(state, id);
                taken.push_back(id);
            }
        }
        {
            std::lock_guard l(rec.taken_mutex);
            rec.taken = taken;
        }
        if (registry.registered.empty()) {
            keys.remove_handler(handler);
            return;
        }
        rec.registry = std::move(registry);
    }
    // A new letter: key 1 is registered again (also right after installing).
    if (!changed) return;
    auto& registered = rec.registry->registered;
    for (auto it = registered.begin(); it != registered.end();) {
        if (it->first == 1) {
            (void)keys.unregister_hot_key(it->second);
            it = registered.erase(it);
        } else {
            ++it;
        }
    }
    bool ok = false;
    auto ref = register_key(state, 1, window_key_code, &ok);
    std::lock_guard l(rec.taken_mutex);
    std::erase(rec.taken, 1u);
    if (ok) {
        registered.emplace_back(1, ref);
    } else {
        warn_taken(state, 1);
        rec.taken.push_back(1);
    }
}

void set_question_hotkeys(MeetingState& state, bool on) {
    auto& rec = state.hot_keys;
    auto& keys = *state.ports().hot_keys;
    std::lock_guard lock(rec.question_mutex);
    if (on != rec.questions.empty()) return;
    {
        std::lock_guard l(rec.registry_mutex);
        if (!rec.registry) return;
    }
    if (on) {
        for (std::uint32_t n = 1; n <= 9; ++n) {
            bool ok = false;
            auto ref =
                register_key(state, 10 + n, *ansi_key_code(static_cast<char32_t>(U'0' + n)), &ok);
            if (ok) rec.questions.push_back(ref);
        }
    } else {
        for (auto ref : rec.questions) (void)keys.unregister_hot_key(ref);
        rec.questions.clear();
    }
}

void meeting_hotkey_action(shell::App& app, MeetingState& state, std::uint32_t id) {
    if (!state.settings().enabled) return;
    const std::string name = hotkey_action_name(id);
    const bool open = app.get_window(kMeetingLabel) && state.window_open.load();
    if (name.starts_with("question:")) {
        if (open) (void)app.emit("meeting://hotkey", util::Json(name));
        return;
    }
    if (open) {
        if (name == "ask")
            (void)app.main_queue().run_sync(
                [&state] { focus_meeting_panel(state, kMeetingLabel); });
        (void)app.emit("meeting://hotkey", util::Json(name));
        return;
    }
    {
        std::lock_guard lock(state.pending_mutex);
        state.pending.start = true;
    }
    if (auto opened = open_meeting_window(app, state); !opened)
        state.log(logging::Level::Warn, kTarget,
                  "[meeting] hotkey could not open the window: " + opened.error());
}

void meeting_question_keys(shell::App& app, MeetingState& state, bool enabled) {
    const bool effective = enabled && state.settings().enabled;
    (void)post_main(app, [&state, effective] { set_question_hotkeys(state, effective); });
}

util::Json meeting_hotkeys_taken(MeetingState& state) {
    util::Json out = util::Json::array();
    std::lock_guard lock(state.hot_keys.taken_mutex);
    for (auto id : state.hot_keys.taken) out.push_back(hotkey_action_name(id));
    return out;
}

}  // namespace quillmorne::meeting
