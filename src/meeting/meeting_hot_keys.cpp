/*
 * Registers the meeting's system-wide hot keys and turns each press into an event for the page or
 * into opening the window. A press reaches the installed handler, which fetches the current
 * action; the action goes through the main thread to meeting_hotkey_action. Keys 1 to 3 live in
 * the registry together with the handler, and the question keys 11 to 19 are added only while that
 * registry exists. Ids among 1 to 3 that the system refused are kept apart, for the page to show
 * by name.
 */
#include "meeting/meeting_hot_keys.h"

#include <algorithm>

#include "meeting/meeting_panel.h"
#include "util/four_cc.h"

namespace quillmorne::meeting {

MeetingHotKeys::MeetingHotKeys(std::shared_ptr<MeetingCore> core,
                               std::shared_ptr<MeetingWindow> window,
                               std::shared_ptr<OfferBook> offers,
                               std::shared_ptr<platform::HotKeys> keys)
    : core_(std::move(core)),
      window_(std::move(window)),
      offers_(std::move(offers)),
      keys_(std::move(keys)) {}

// Swap and comparison happen under one lock, so of two callers bringing the same new letter only
// one gets true. From M, R answers true and a second R false.
bool MeetingHotKeys::exchange_open_key(char32_t letter) {
    util::MutexLock lock(open_key_mutex_);
    return std::exchange(open_key_, letter) != letter;
}

char32_t MeetingHotKeys::open_key() const {
    util::MutexLock lock(open_key_mutex_);
    return open_key_;
}

void MeetingHotKeys::set_action(std::function<void(std::uint32_t)> action) {
    util::MutexLock lock(action_mutex_);
    action_ = std::move(action);
}

// Answers a copy, so the handler runs the action without holding the lock and set_action may
// replace it meanwhile.
std::function<void(std::uint32_t)> MeetingHotKeys::action() const {
    util::MutexLock lock(action_mutex_);
    return action_;
}

void MeetingHotKeys::set_taken(std::vector<std::uint32_t> ids) {
    util::MutexLock lock(taken_mutex_);
    taken_ = std::move(ids);
}

// Erasing first keeps an id from being listed twice when its key is refused again.
void MeetingHotKeys::mark_taken(std::uint32_t id, bool taken) {
    util::MutexLock lock(taken_mutex_);
    std::erase(taken_, id);
    if (taken) taken_.push_back(id);
}

std::vector<std::uint32_t> MeetingHotKeys::taken() const {
    util::MutexLock lock(taken_mutex_);
    return taken_;
}

// Gives back the system's registrations only: the stored action and the taken ids stay as they
// were. Without a key service there is nothing to undo.
void MeetingHotKeys::remove_all() {
    if (!keys_) return;
    auto& keys = *keys_;
    with_questions([&](std::vector<platform::HotKeyRef>& questions) {
        for (auto ref : questions) (void)keys.unregister_hot_key(ref);
        questions.clear();
    });
    with_registry([&](std::optional<Registry>& registry) {
        if (!registry) return;
        for (const auto& [id, ref] : registry->registered) (void)keys.unregister_hot_key(ref);
        keys.remove_handler(registry->handler);
        registry.reset();
    });
}

namespace {

constexpr std::uint32_t kSignature = util::four_cc("qhkm");
constexpr std::uint32_t kModifiers = platform::kHotKeyControl | platform::kHotKeyOption;

// Success needs both a zero status and a non-zero reference; callers keep the reference only then,
// as it is what unregisters the key later.
platform::HotKeyRef register_key(MeetingHotKeys& hot_keys, std::uint32_t id, std::uint32_t key_code,
                                 bool* ok) {
    platform::HotKeyRef ref = 0;
    const auto status = hot_keys.keys().register_hot_key(key_code, kModifiers,
                                                         platform::HotKeyId{kSignature, id}, ref);
    *ok = status == 0 && ref != 0;
    return ref;
}

void warn_taken(MeetingHotKeys& hot_keys, std::uint32_t id) {
    hot_keys.core().log(
        logging::Level::Warn, kDetectTarget,
        "[meeting] meeting hotkey " + std::to_string(id) + " is taken by another app");
}

}  // namespace

// Key codes name positions on an ANSI keyboard, so they follow no alphabetical order and need a
// table. Lower-case letters and other characters give nothing; callers that dereference the result
// must pass A to Z or 0 to 9.
std::optional<std::uint32_t> ansi_key_code(char32_t c) {
    static constexpr std::uint32_t letters[26] = {
        0,  11, 8,  2,  14, 3, 5,  4,  34, 38, 40, 37, 46,  // A .. M
        45, 31, 35, 12, 15, 1, 17, 32, 9,  13, 7,  16, 6};  // N .. Z
    static constexpr std::uint32_t digits[10] = {29, 18, 19, 20, 21, 23, 22, 26, 28, 25};
    if (c >= U'A' && c <= U'Z') return letters[c - U'A'];
    if (c >= U'0' && c <= U'9') return digits[c - U'0'];
    return std::nullopt;
}

// Question ids are the digit plus 10, so 14 becomes "question:4". Id 1 and any unknown id fall
// through to "toggle".
std::string hotkey_action_name(std::uint32_t id) {
    if (id == 2) return "assist";
    if (id == 3) return "ask";
    if (id >= 11 && id <= 19) return "question:" + std::to_string(id - 10);
    return "toggle";
}

// May be called again for each configuration: with the registry in place and the letter unchanged,
// only the action is renewed.
void register_meeting_hotkeys(shell::App& app, MeetingHotKeys& hot_keys,
                              std::uint32_t window_key_code, bool supported, bool hotkey,
                              bool changed) {
    auto& keys = hot_keys.keys();
    auto& rec = hot_keys;
    if (!(supported && hotkey)) {
        // Must come before the registry is reset: set_question_hotkeys returns early without a
        // registry and would leave the digit keys registered.
        set_question_hotkeys(hot_keys, false);
        rec.with_registry([&](std::optional<MeetingHotKeys::Registry>& registry) {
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
    rec.set_action([&app, &hot_keys](std::uint32_t id) {
        (void)post_main(app, [&app, &hot_keys, id] { meeting_hotkey_action(app, hot_keys, id); });
    });
    rec.with_registry([&](std::optional<MeetingHotKeys::Registry>& slot) {
        if (!slot) {
            // The action is looked up at each press, so a later set_action takes effect without
            // installing the handler again.
            const auto handler =
                keys.install_handler([&hot_keys](std::optional<platform::HotKeyId> id) {
                    if (!id) return;
                    if (auto action = hot_keys.action()) action(id->id);
                });
            if (handler == 0) {
                hot_keys.core().log(logging::Level::Warn, kDetectTarget,
                                    "[meeting] hotkey handler could not be installed");
                // No handler means no key can work, so all three count as taken. The slot stays
                // empty, and the next configuration tries again.
                rec.set_taken({1, 2, 3});
                return;
            }
            std::vector<std::uint32_t> taken;
            MeetingHotKeys::Registry registry{handler, {}};
            const std::pair<std::uint32_t, std::uint32_t> wanted[] = {
                {1, window_key_code}, {2, *ansi_key_code(U'A')}, {3, *ansi_key_code(U'Q')}};
            for (const auto& [id, code] : wanted) {
                bool ok = false;
                auto ref = register_key(hot_keys, id, code, &ok);
                if (ok) {
                    registry.registered.emplace_back(id, ref);
                } else {
                    warn_taken(hot_keys, id);
                    taken.push_back(id);
                }
            }
            rec.set_taken(taken);
            // A handler without keys is of no use. Leaving the slot empty also makes the next
            // configuration retry all three keys, while one refused key among them is not retried
            // by itself.
            if (registry.registered.empty()) {
                keys.remove_handler(handler);
                return;
            }
            slot = std::move(registry);
        }
        // A new letter: key 1 is registered again (also right after installing).
        if (!changed) return;
        // The old letter is released before the new one is requested: going from M to R drops code
        // 46, then registers 15 under the same id 1. If R is refused, keys 2 and 3 stay and id 1
        // is marked taken.
        auto& registered = slot->registered;
        for (auto it = registered.begin(); it != registered.end();) {
            if (it->first == 1) {
                (void)keys.unregister_hot_key(it->second);
                it = registered.erase(it);
            } else {
                ++it;
            }
        }
        bool ok = false;
        auto ref = register_key(hot_keys, 1, window_key_code, &ok);
        if (ok)
            registered.emplace_back(1, ref);
        else
            warn_taken(hot_keys, 1);
        rec.mark_taken(1, !ok);
    });
}

void set_question_hotkeys(MeetingHotKeys& hot_keys, bool on) {
    auto& rec = hot_keys;
    auto& keys = hot_keys.keys();
    rec.with_questions([&](std::vector<platform::HotKeyRef>& questions) {
        // Goes on only when there is something to do: on with no keys held, or off with some held.
        // If every digit was refused, the list is still empty and the next "on" tries again.
        if (on != questions.empty()) return;
        if (!rec.with_registry(
                [](std::optional<MeetingHotKeys::Registry>& r) { return r.has_value(); }))
            return;
        if (on) {
            for (std::uint32_t n = 1; n <= 9; ++n) {
                bool ok = false;
                // For n = 4 this registers id 14 on the key of digit 4, code 21. A refused digit
                // is skipped without a warning and does not appear among the taken ids.
                auto ref = register_key(hot_keys, 10 + n,
                                        *ansi_key_code(static_cast<char32_t>(U'0' + n)), &ok);
                if (ok) questions.push_back(ref);
            }
        } else {
            for (auto ref : questions) (void)keys.unregister_hot_key(ref);
            questions.clear();
        }
    });
}

void meeting_hotkey_action(shell::App& app, MeetingHotKeys& hot_keys, std::uint32_t id) {
    // Settings change before the main thread removes the keys, so a press in between can still
    // arrive and is dropped here.
    if (!hot_keys.core().settings().enabled) return;
    const std::string name = hotkey_action_name(id);
    const bool open = app.get_window(kMeetingLabel) && hot_keys.window().window_open();
    if (name.starts_with("question:")) {
        if (open) (void)app.emit("meeting://hotkey", util::Json(name));
        return;
    }
    if (open) {
        if (name == "ask")
            (void)app.main_queue().run_sync(
                [&hot_keys] { focus_meeting_panel(hot_keys.window().panel(), kMeetingLabel); });
        (void)app.emit("meeting://hotkey", util::Json(name));
        return;
    }
    // With the window closed, keys 1, 2 and 3 all just open it; no event is sent, so "assist" or
    // "ask" is not carried over.
    hot_keys.offers().ask_start();
    if (auto opened = open_meeting_window(app, hot_keys.window()); !opened)
        hot_keys.core().log(logging::Level::Warn, kTarget,
                            "[meeting] hotkey could not open the window: " + opened.error());
}

void meeting_question_keys(shell::App& app, MeetingHotKeys& hot_keys, bool enabled) {
    // Decided at the call, not when the job runs. If the registry is gone by then, turning the
    // keys on does nothing.
    const bool effective = enabled && hot_keys.core().settings().enabled;
    (void)post_main(app, [&hot_keys, effective] { set_question_hotkeys(hot_keys, effective); });
}

// Ids 1 and 3 give ["toggle", "ask"]; the array is empty when no key was refused.
util::Json meeting_hotkeys_taken(MeetingHotKeys& hot_keys) {
    util::Json out = util::Json::array();
    for (auto id : hot_keys.taken()) out.push_back(hotkey_action_name(id));
    return out;
}

}  // namespace quillmorne::meeting
