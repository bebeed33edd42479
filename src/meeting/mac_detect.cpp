/*
 * Keeps the meeting's global hot keys registered and turns a press into an action. A press reaches
 * the single installed handler, which fetches the current action from the state's hot-key book;
 * that action posts to the main thread, where meeting_hotkey_action emits an event to the open
 * page or opens the window. The book's registry is the gate for everything else: without it the
 * digit keys are neither registered nor released, so they have to go before it does. Ids link the
 * parts: 1 to 3 are the fixed keys and 11 to 19 the digits.
 */
#include "meeting/mac_detect.h"

#include "meeting/mac_window.h"
#include "meeting/meeting_window.h"
#include "util/four_cc.h"

namespace quillmorne::meeting {

namespace {

constexpr std::uint32_t kSignature = util::four_cc("qhkm");
constexpr std::uint32_t kModifiers = platform::kHotKeyControl | platform::kHotKeyOption;

// Success needs both a zero status and a non-zero reference. Callers must look at `ok` before they
// store the returned reference.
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

// Virtual key codes follow key positions, not the alphabet, hence the tables: 'C' is index 2 and
// gives 8, '1' is index 1 and gives 18. Lower-case letters give none.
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
    // Id 13 becomes "question:3"; 10 and 20 lie outside the range and fall through to "toggle".
    if (id >= 11 && id <= 19) return "question:" + std::to_string(id - 10);
    return "toggle";
}

// Brings the registration in line with the settings: switched off, everything is released;
// switched on for the first time, the handler and three keys are installed; on later calls only
// key 1 is renewed, and only if `changed` says so.
void register_meeting_hotkeys(shell::App& app, MeetingState& state, std::uint32_t window_key_code,
                              bool supported, bool hotkey, bool changed) {
    auto& keys = *state.ports().hot_keys;
    auto& rec = state.hot_keys();
    if (!(supported && hotkey)) {
        // Has to come before the registry is reset, because set_question_hotkeys returns early
        // without one and the digits would stay registered.
        set_question_hotkeys(state, false);
        rec.with_registry([&](std::optional<HotKeyBook::Registry>& registry) {
            if (!registry) return;
            for (const auto& [id, ref] : registry->registered) (void)keys.unregister_hot_key(ref);
            keys.remove_handler(registry->handler);
            registry.reset();
        });
        rec.set_action(nullptr);
        rec.set_taken({});
        return;
    }
    // Carbon calls the handler on the main thread; the action runs there.
    rec.set_action([&app, &state](std::uint32_t id) {
        (void)post_main(app, [&app, &state, id] { meeting_hotkey_action(app, state, id); });
    });
    rec.with_registry([&](std::optional<HotKeyBook::Registry>& slot) {
        if (!slot) {
            const auto handler =
                keys.install_handler([&state](std::optional<platform::HotKeyId> id) {
                    if (!id) return;
                    // Looked up at each press rather than captured, so the action can be replaced
                    // or cleared while the handler stays installed.
                    if (auto action = state.hot_keys().action()) action(id->id);
                });
            if (handler == 0) {
                state.log(logging::Level::Warn, kDetectTarget,
                          "[meeting] hotkey handler could not be installed");
                // Without a handler no press could arrive, so all three keys are reported as
                // taken.
                rec.set_taken({1, 2, 3});
                return;
            }
            std::vector<std::uint32_t> taken;
            HotKeyBook::Registry registry{handler, {}};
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
            rec.set_taken(taken);
            // With no key registered the handler is removed and the slot stays empty, so the next
            // call tries the whole installation again.
            if (registry.registered.empty()) {
                keys.remove_handler(handler);
                return;
            }
            slot = std::move(registry);
        }
        // A new letter: key 1 is registered again (also right after installing).
        if (!changed) return;
        auto& registered = slot->registered;
        for (auto it = registered.begin(); it != registered.end();) {
            // The old registration of key 1 is released before the new one is made. If that one
            // fails, the other keys stay and key 1 is missing from the list.
            if (it->first == 1) {
                (void)keys.unregister_hot_key(it->second);
                it = registered.erase(it);
            } else {
                ++it;
            }
        }
        bool ok = false;
        auto ref = register_key(state, 1, window_key_code, &ok);
        if (ok)
            registered.emplace_back(1, ref);
        else
            warn_taken(state, 1);
        // Passed on for success as well as failure, so the taken list follows the latest attempt.
        rec.mark_taken(1, !ok);
    });
}

void set_question_hotkeys(MeetingState& state, bool on) {
    auto& rec = state.hot_keys();
    auto& keys = *state.ports().hot_keys;
    rec.with_questions([&](std::vector<platform::HotKeyRef>& questions) {
        // Returns when there is nothing to change: on with keys already held, or off with none
        // held. Repeated calls therefore register nothing twice.
        if (on != questions.empty()) return;
        if (!rec.with_registry(
                [](std::optional<HotKeyBook::Registry>& r) { return r.has_value(); }))
            return;
        if (on) {
            // For n = 4 the id is 14 and the key code 21. A digit that cannot be registered is
            // skipped without a warning or an entry in the taken list.
            for (std::uint32_t n = 1; n <= 9; ++n) {
                bool ok = false;
                auto ref = register_key(state, 10 + n,
                                        *ansi_key_code(static_cast<char32_t>(U'0' + n)), &ok);
                if (ok) questions.push_back(ref);
            }
        } else {
            for (auto ref : questions) (void)keys.unregister_hot_key(ref);
            questions.clear();
        }
    });
}

void meeting_hotkey_action(shell::App& app, MeetingState& state, std::uint32_t id) {
    if (!state.settings().enabled) return;
    const std::string name = hotkey_action_name(id);
    const bool open = app.get_window(kMeetingLabel) && state.window_open();
    // Question keys act only on an open window; unlike the others they never open one.
    if (name.starts_with("question:")) {
        if (open) (void)app.emit("meeting://hotkey", util::Json(name));
        return;
    }
    if (open) {
        // The panel gets the keyboard before the page hears "ask", so typing can start at once.
        if (name == "ask")
            (void)app.main_queue().run_sync(
                [&state] { focus_meeting_panel(state, kMeetingLabel); });
        (void)app.emit("meeting://hotkey", util::Json(name));
        return;
    }
    // With no open window "toggle", "assist" and "ask" all come here: the window is opened and no
    // event is sent.
    state.offers().ask_start();
    if (auto opened = open_meeting_window(app, state); !opened)
        state.log(logging::Level::Warn, kTarget,
                  "[meeting] hotkey could not open the window: " + opened.error());
}

void meeting_question_keys(shell::App& app, MeetingState& state, bool enabled) {
    // The setting is read now, on the caller's thread, not when the posted job runs.
    const bool effective = enabled && state.settings().enabled;
    (void)post_main(app, [&state, effective] { set_question_hotkeys(state, effective); });
}

// Gives names instead of ids: taken keys 1 and 3 become ["toggle", "ask"].
util::Json meeting_hotkeys_taken(MeetingState& state) {
    util::Json out = util::Json::array();
    for (auto id : state.hot_keys().taken()) out.push_back(hotkey_action_name(id));
    return out;
}

}  // namespace quillmorne::meeting
