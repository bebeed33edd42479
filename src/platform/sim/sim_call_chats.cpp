/*
 * Plays call applications whose chat is driven by the keys a program posts. Adding a chat sets up
 * a text application, its window and the accessibility elements that lead to it, then a record in
 * chats_. Each key-down goes to the record of the frontmost application, where it may count
 * towards the shortcut, send the field's text or trigger a scripted action. What to do is decided
 * under mutex_; the other simulated parts are changed after it is released. Keys arrive only once
 * attach() has run on an object owned by a shared_ptr.
 */
#include "platform/sim/sim_call_chats.h"

#include "platform/sim/call_record.h"
#include "util/text.h"
#include "util/thread_annotations.h"

namespace quillmorne::platform::sim {

namespace {
constexpr std::uint16_t kChatReturn = 36;

// Widens each byte to one unit, which matches UTF-16 for ASCII text.
std::u16string chat_ascii16(const std::string& s) { return std::u16string(s.begin(), s.end()); }
}  // namespace

SimCallChats::SimCallChats(std::shared_ptr<SimWorkspace> workspace,
                           std::shared_ptr<SimAccessibility> accessibility,
                           std::shared_ptr<SimInputSynth> input,
                           std::shared_ptr<SimTextApps> text_apps)
    : workspace_(std::move(workspace)),
      accessibility_(std::move(accessibility)),
      input_(std::move(input)),
      text_apps_(std::move(text_apps)) {}

void SimCallChats::attach() {
    // This object owns input_, so a strong pointer inside the listener would form a cycle and
    // neither would be freed. With the weak one, keys that come after the object is gone are
    // ignored.
    std::weak_ptr<SimCallChats> weak = weak_from_this();
    input_->add_key_listener([weak](const KeyEvent& e) {
        if (auto self = weak.lock()) self->key(e);
    });
}

void SimCallChats::add(const CallChatSetup& setup) {
    TextAppSetup app;
    app.pid = setup.pid;
    app.name = setup.name;
    app.bundle_id = setup.bundle_id;
    app.focused = false;  // the chat is closed
    text_apps_->add(app);
    accessibility_->set_window_titles(setup.pid, {setup.title});
    const auto window = SimTextApps::window_element(setup.pid);
    // set_window_titles puts the title on an element it numbers itself. The focused window is the
    // element from window_element(), so it needs the title separately.
    accessibility_->set_attribute(window, "AXTitle",
                                  AxCopyResult{0, CfValue::of_string(chat_ascii16(setup.title))});
    accessibility_->set_element_attribute(SimTextApps::application_element(setup.pid),
                                          "AXFocusedWindow", AxElementResult{0, window});
    util::MutexLock lock(mutex_);
    // The record comes last, so key() ignores this pid until the application and its window exist.
    // Adding a pid again starts over, with no presses, sent texts or scripted actions.
    chats_[setup.pid] = Chat{setup, 0, {}, {}};
}

void SimCallChats::on_key(std::int32_t pid, KeyAction action) {
    util::MutexLock lock(mutex_);
    record_call(chats_[pid].actions, action);
}

std::vector<std::string> SimCallChats::sent(std::int32_t pid) const {
    util::MutexLock lock(mutex_);
    // Looks up with find, since operator[] would create a record and cannot be used on a const
    // map. An unknown pid reads as nothing sent.
    auto it = chats_.find(pid);
    return it == chats_.end() ? std::vector<std::string>{} : it->second.sent;
}

int SimCallChats::shortcut_presses(std::int32_t pid) const {
    util::MutexLock lock(mutex_);
    auto it = chats_.find(pid);
    return it == chats_.end() ? 0 : it->second.presses;
}

void SimCallChats::key(const KeyEvent& event) {
    // Key-ups are dropped, so pressing and releasing a key counts once.
    if (!event.down) return;
    const auto front = workspace_->frontmost_application_pid();
    if (!front) return;
    const std::int32_t pid = *front;
    bool open = false, send = false, unfocus = false;
    std::optional<std::int32_t> bring_front;
    {
        util::MutexLock lock(mutex_);
        auto it = chats_.find(pid);
        if (it == chats_.end()) return;
        Chat& chat = it->second;
        // The flags must be equal, so an extra modifier spoils the shortcut. With opens_after at 2
        // the first press gives 1 >= 2 and does nothing, the second opens the chat. The count is
        // not reset, so later presses focus the field again.
        if (event.key_code == chat.setup.shortcut_key && event.flags == chat.setup.shortcut_flags)
            open = ++chat.presses >= chat.setup.opens_after;
        send = event.key_code == kChatReturn && event.flags == 0;
        for (auto a = chat.actions.begin(); a != chat.actions.end(); ++a) {
            // An action without flags fits any modifiers. The first fit is used up: its values are
            // copied before erase invalidates the iterator, and the loop ends at once.
            if (a->key_code != event.key_code || (a->flags && *a->flags != event.flags)) continue;
            unfocus = a->unfocus;
            bring_front = a->front;
            chat.actions.erase(a);
            break;
        }
    }
    if (open) text_apps_->set_field_focused(pid, true);
    if (send) {
        // Focus is read when Return arrives, after a possible opening above. If something other
        // than the chat field has it, nothing is sent and the text stays.
        auto focused = accessibility_->copy_element_attribute(SimTextApps::application_element(pid),
                                                              "AXFocusedUIElement");
        if (focused.element == SimTextApps::field_element(pid)) {
            // The text must be read before the field is cleared. Return in an empty field still
            // records an empty text.
            auto text = text_apps_->field_text(pid).value_or("");
            text_apps_->clear_field(pid);
            util::MutexLock lock(mutex_);
            record_call(chats_[pid].sent, std::move(text));
        }
    }
    // Scripted changes run after the send, so a Return scripted to take the focus away still
    // delivers its text first.
    if (unfocus) text_apps_->set_field_focused(pid, false);
    if (bring_front) workspace_->set_frontmost(*bring_front);
}

void SimCallChats::register_operations(const std::shared_ptr<SimCallChats>& self, World& world) {
    (void)world.add_operation("chat.add", [self](const Json& a) -> util::Result<Json> {
        if (auto ok =
                args::only_keys(a, {"pid", "name", "bundleId", "title", "shortcut", "opensAfter"});
            !ok)
            return util::make_error(ok.error());
        auto pid = args::integer(a, "pid");
        if (!pid) return util::make_error(pid.error());
        // The range keeps the cast to 32 bits from changing the number.
        if (*pid < 1 || *pid > 0x7fffffff) return util::make_error("pid must be in 1..2^31-1");
        CallChatSetup setup;
        setup.pid = static_cast<std::int32_t>(*pid);
        if (a.contains("name") && a["name"].is_string()) setup.name = a["name"].get<std::string>();
        // Leaving bundleId out keeps the default identifier, while null makes an application that
        // has none.
        if (a.contains("bundleId")) {
            if (a["bundleId"].is_string())
                setup.bundle_id = a["bundleId"].get<std::string>();
            else if (a["bundleId"].is_null())
                setup.bundle_id.reset();
        }
        if (!a.contains("title") || !a["title"].is_string())
            return util::make_error("title must be a text");
        setup.title = a["title"].get<std::string>();
        if (!a.contains("shortcut") || !a["shortcut"].is_object())
            return util::make_error("shortcut must be {keyCode, flags}");
        auto key = args::integer(a["shortcut"], "keyCode");
        auto flags = args::integer(a["shortcut"], "flags");
        if (!key || !flags || *key < 0 || *key > 127 || *flags < 0)
            return util::make_error("shortcut must be {keyCode, flags}");
        setup.shortcut_key = static_cast<std::uint16_t>(*key);
        setup.shortcut_flags = static_cast<std::uint64_t>(*flags);
        if (a.contains("opensAfter")) {
            auto n = args::integer(a, "opensAfter");
            if (!n || *n < 1 || *n > 100) return util::make_error("opensAfter must be 1..100");
            setup.opens_after = static_cast<int>(*n);
        }
        self->add(setup);
        return Json(nullptr);
    });
    (void)world.add_operation("chat.on_key", [self](const Json& a) -> util::Result<Json> {
        if (auto ok = args::only_keys(a, {"pid", "keyCode", "flags", "action"}); !ok)
            return util::make_error(ok.error());
        auto pid = args::integer(a, "pid");
        auto key = args::integer(a, "keyCode");
        if (!pid || !key || *key < 0 || *key > 127)
            return util::make_error("pid and keyCode must be integers");
        KeyAction action;
        action.key_code = static_cast<std::uint16_t>(*key);
        // Without flags the action fits the key under any modifiers; a 0 fits only the bare key.
        if (a.contains("flags")) {
            auto flags = args::integer(a, "flags");
            if (!flags || *flags < 0) return util::make_error("flags must be an integer");
            action.flags = static_cast<std::uint64_t>(*flags);
        }
        // A missing action becomes a JSON null, which fits neither form and ends in the error.
        const Json what = a.contains("action") ? a["action"] : Json();
        if (what == "unfocus") {
            action.unfocus = true;
        } else if (what.is_object() && what.contains("front")) {
            auto front = args::integer(what, "front");
            if (!front) return util::make_error(front.error());
            action.front = static_cast<std::int32_t>(*front);
        } else {
            return util::make_error("action must be \"unfocus\" or {front: pid}");
        }
        self->on_key(static_cast<std::int32_t>(*pid), action);
        return Json(nullptr);
    });
    (void)world.add_operation("chat.sent", [self](const Json& a) -> util::Result<Json> {
        auto pid = args::integer(a, "pid");
        if (!pid) return util::make_error(pid.error());
        Json out = Json::array();
        // An unknown pid gives an empty list, not an error.
        for (const auto& s : self->sent(static_cast<std::int32_t>(*pid))) out.push_back(s);
        return out;
    });
}

}  // namespace quillmorne::platform::sim
