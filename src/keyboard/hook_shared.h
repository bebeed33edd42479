#pragma once
// What the hook manager shares with one keyboard hook thread. The changing
// fields are atomics (sequentially consistent), so the hook thread and the
// manager need no lock between them.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "keyboard/keys.h"
#include "platform/input_synth.h"
#include "util/thread_annotations.h"

namespace quillmorne::shell {
class App;
}

namespace quillmorne::keyboard {

// One dictation binding; built by the manager, shared with the hook thread.
struct StudioBinding {
    StudioBinding(std::string mode_name, std::vector<KeyId> key_ids, std::uint64_t modifiers);

    const std::string mode;
    const std::vector<KeyId> keys;          // empty: the binding never fires
    const std::uint64_t full_mask;          // low n bits set for n keys
    const std::uint64_t modifier_mask;
    std::unique_ptr<std::atomic<std::uint32_t>[]> miss_counts;  // one per key
    std::atomic<std::uint64_t> pressed_mask{0};
    std::atomic<std::uint64_t> swallowed_mask{0};
    std::atomic<bool> active{false};
};

// Sets the masks to 0, active to false and every miss counter to 0.
void reset_binding(StudioBinding& binding);

// The values the shortcut commands arm and the hook reads. One set per
// KeyboardHookManager (it outlives every hook thread it starts), so a
// restart of the hook keeps them, as the pages expect.
struct HookControls {
    // The pages are recording a new shortcut.
    std::atomic<bool> shortcut_capture_active{false};
    // The armed Escape action: mode 0 is off. The deadline is in milliseconds
    // of the monotonic clock (uptime), so a change of the wall clock can
    // neither stretch nor cut it.
    std::atomic<std::uint32_t> escape_action_mode{0};
    std::atomic<std::uint64_t> escape_action_token{0};
    std::atomic<std::int64_t> escape_action_deadline_ms{0};
    // An Escape press fired the action and its key is still down.
    std::atomic<bool> escape_consumed{false};
    // The hook's HID monitor last saw Caps Lock physically down.
    std::atomic<bool> hid_caps_lock_down{false};
};

// Built by KeyboardHookManager::start for one hook thread; owned jointly by the
// manager and the thread. Only the atomics inside the bindings change.
struct HookShared {
    shell::App* app = nullptr;  // the handle the dispatcher emits through
    std::vector<std::unique_ptr<StudioBinding>> bindings;
    // Set by the hook thread while its event tap is installed.
    std::atomic<bool> event_tap_installed{false};
    // The manager's controls (never null once started by the manager).
    std::shared_ptr<HookControls> controls;
};

// The own-event marker is platform::kOwnEventMarker (platform/input_synth.h),
// shared with text insertion.
using platform::kOwnEventMarker;

// ---- hook messages ----

// One message from the hook thread to "ptt-dispatcher". Texts are views of
// text that outlives the dispatcher: literals, or a binding's mode name
// (the hook thread keeps its HookShared until the dispatcher has ended).
struct HookMessage {
    enum class Kind { Studio, EscapeAction, ShortcutCaptured, ShortcutBlocked, Stop };
    Kind kind = Kind::Stop;
    KeyId vk = 0;                   // Studio, ShortcutCaptured: the key id; 0 for none
    std::string_view mode;          // Studio: the binding's mode name
    std::string_view phase;         // Studio: "down", "up", "released", "chord"
    std::uint32_t escape_mode = 0;  // EscapeAction
    std::uint64_t token = 0;        // EscapeAction
    std::string_view setting;       // ShortcutCaptured

    static HookMessage studio(KeyId key_id, std::string_view mode, std::string_view phase) {
        HookMessage m;
        m.kind = Kind::Studio;
        m.vk = key_id;
        m.mode = mode;
        m.phase = phase;
        return m;
    }
    static HookMessage escape_action(std::uint32_t mode, std::uint64_t token) {
        HookMessage m;
        m.kind = Kind::EscapeAction;
        m.escape_mode = mode;
        m.token = token;
        return m;
    }
    static HookMessage shortcut_captured(KeyId key_id, std::string_view setting) {
        HookMessage m;
        m.kind = Kind::ShortcutCaptured;
        m.vk = key_id;
        m.setting = setting;
        return m;
    }
    static HookMessage of(Kind kind) {
        HookMessage m;
        m.kind = kind;
        return m;
    }
};

namespace detail {
struct MessageQueue {
    util::Mutex mutex;
    std::condition_variable ready;
    std::deque<HookMessage> messages QM_GUARDED_BY(mutex);
    bool closed QM_GUARDED_BY(mutex) = false;  // the sending end is gone
};
}  // namespace detail

// The sending end of the unbounded channel; one per channel. Dropping it
// closes the channel. send never waits for the receiver.
class MessageSender {
  public:
    explicit MessageSender(std::shared_ptr<detail::MessageQueue> queue)
        : queue_(std::move(queue)) {}
    MessageSender(MessageSender&&) noexcept = default;
    MessageSender& operator=(MessageSender&&) noexcept = default;
    MessageSender(const MessageSender&) = delete;
    MessageSender& operator=(const MessageSender&) = delete;
    ~MessageSender() { close(); }

    void send(const HookMessage& message) {
        if (!queue_) return;
        {
            util::MutexLock lock(queue_->mutex);
            queue_->messages.push_back(message);
        }
        queue_->ready.notify_one();
    }
    void close() {
        if (!queue_) return;
        {
            util::MutexLock lock(queue_->mutex);
            queue_->closed = true;
        }
        queue_->ready.notify_one();
        queue_.reset();
    }

  private:
    std::shared_ptr<detail::MessageQueue> queue_;
};

// The receiving end: messages in arrival order.
class MessageReceiver {
  public:
    explicit MessageReceiver(std::shared_ptr<detail::MessageQueue> queue)
        : queue_(std::move(queue)) {}
    // Waits for the next message; nullopt once the channel is closed and empty.
    std::optional<HookMessage> receive() {
        util::UniqueLock lock(queue_->mutex);
        queue_->ready.wait(lock.native(), [&]() QM_REQUIRES(queue_->mutex) {
            return !queue_->messages.empty() || queue_->closed;
        });
        if (queue_->messages.empty()) return std::nullopt;
        auto m = queue_->messages.front();
        queue_->messages.pop_front();
        return m;
    }
    // The next message if one is waiting.
    std::optional<HookMessage> try_receive() {
        util::MutexLock lock(queue_->mutex);
        if (queue_->messages.empty()) return std::nullopt;
        auto m = queue_->messages.front();
        queue_->messages.pop_front();
        return m;
    }

  private:
    std::shared_ptr<detail::MessageQueue> queue_;
};

struct MessageChannel {
    MessageSender sender;
    MessageReceiver receiver;
};
inline MessageChannel make_message_channel() {
    auto queue = std::make_shared<detail::MessageQueue>();
    return MessageChannel{MessageSender(queue), MessageReceiver(queue)};
}

}  // namespace quillmorne::keyboard
