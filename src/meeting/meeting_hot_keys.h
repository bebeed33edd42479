#pragma once
// The meeting hot keys: Control+Option with the window letter ("toggle"),
// A ("assist"), Q ("ask") and, on request, the digits 1 to 9
// ("question:N"). One hot-key handler on the application's event target.
//
// Threads: registration, the handler and the action run on the main thread;
// meeting_question_keys only posts there; meeting_hotkeys_taken reads the
// taken list on any thread.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "meeting/meeting_core.h"
#include "meeting/meeting_window.h"
#include "meeting/offers.h"
#include "platform/hot_keys.h"
#include "shell/shell.h"
#include "util/json.h"
#include "util/thread_annotations.h"

namespace quillmorne::meeting {

// The hot keys' owner: the window letter, the registered keys and the
// handler, the action and the keys found taken (used on the main thread;
// taken also read by meeting_hotkeys_taken on its calling thread). Lock
// order: questions, then registry, then taken. A key that fires opens or
// raises the meeting window, or asks the offer slot to start.
class MeetingHotKeys {
  public:
    struct Registry {
        platform::HotKeyHandler handler = 0;
        std::vector<std::pair<std::uint32_t, platform::HotKeyRef>> registered;
    };
    MeetingHotKeys(std::shared_ptr<MeetingCore> core, std::shared_ptr<MeetingWindow> window,
                   std::shared_ptr<OfferBook> offers, std::shared_ptr<platform::HotKeys> keys);
    MeetingHotKeys(const MeetingHotKeys&) = delete;
    MeetingHotKeys& operator=(const MeetingHotKeys&) = delete;

    MeetingCore& core() { return *core_; }
    MeetingWindow& window() { return *window_; }
    OfferBook& offers() { return *offers_; }
    platform::HotKeys& keys() { return *keys_; }

    // Stores the window letter; true when it differs from the one before.
    bool exchange_open_key(char32_t letter);
    char32_t open_key() const;

    // Runs fn(std::optional<Registry>&) under the registry's lock.
    template <class Fn>
    decltype(auto) with_registry(Fn&& fn) QM_EXCLUDES(registry_mutex_) {
        util::MutexLock lock(registry_mutex_);
        return fn(registry_);
    }
    // Runs fn(std::vector<HotKeyRef>&) under the question keys' lock.
    template <class Fn>
    decltype(auto) with_questions(Fn&& fn) QM_EXCLUDES(question_mutex_) {
        util::MutexLock lock(question_mutex_);
        return fn(questions_);
    }
    void set_action(std::function<void(std::uint32_t)> action);
    std::function<void(std::uint32_t)> action() const;
    void set_taken(std::vector<std::uint32_t> ids);
    void mark_taken(std::uint32_t id, bool taken);
    std::vector<std::uint32_t> taken() const;
    // Unregisters every key and the handler (main thread).
    void remove_all();

  private:
    std::shared_ptr<MeetingCore> core_;
    std::shared_ptr<MeetingWindow> window_;
    std::shared_ptr<OfferBook> offers_;
    std::shared_ptr<platform::HotKeys> keys_;
    mutable util::Mutex open_key_mutex_;
    char32_t open_key_ QM_GUARDED_BY(open_key_mutex_) = U'M';
    util::Mutex question_mutex_;
    std::vector<platform::HotKeyRef> questions_ QM_GUARDED_BY(question_mutex_);
    util::Mutex registry_mutex_;
    std::optional<Registry> registry_ QM_GUARDED_BY(registry_mutex_);
    mutable util::Mutex action_mutex_;
    std::function<void(std::uint32_t)> action_ QM_GUARDED_BY(action_mutex_);
    mutable util::Mutex taken_mutex_;
    std::vector<std::uint32_t> taken_ QM_GUARDED_BY(taken_mutex_);
};

// The ANSI-layout virtual key code of an upper-case letter or a digit; none
// for any other character.
std::optional<std::uint32_t> ansi_key_code(char32_t character);
// "toggle" (1 and any unknown id), "assist" (2), "ask" (3), "question:N" (10 + N).
std::string hotkey_action_name(std::uint32_t id);

void register_meeting_hotkeys(shell::App& app, MeetingHotKeys& hot_keys,
                              std::uint32_t window_key_code, bool supported, bool hotkey,
                              bool changed);
void set_question_hotkeys(MeetingHotKeys& hot_keys, bool on);
void meeting_hotkey_action(shell::App& app, MeetingHotKeys& hot_keys, std::uint32_t id);

// ---- commands ----
void meeting_question_keys(shell::App& app, MeetingHotKeys& hot_keys, bool enabled);
util::Json meeting_hotkeys_taken(MeetingHotKeys& hot_keys);

}  // namespace quillmorne::meeting
