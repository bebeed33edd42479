#pragma once
// System-wide hot keys (Carbon): one handler for hot-key presses on the
// application's event target, and hot keys registered on that target.
//
// Threads: main thread only. The handler is called on the main thread.

#include <cstdint>
#include <functional>
#include <optional>

namespace quillmorne::platform {

using HotKeyHandler = std::uint64_t;  // 0: none
using HotKeyRef = std::uint64_t;      // 0: none

// Carbon modifier bits.
inline constexpr std::uint32_t kHotKeyControl = 0x1000;  // controlKey
inline constexpr std::uint32_t kHotKeyOption = 0x0800;   // optionKey

struct HotKeyId {
    std::uint32_t signature = 0;  // four-character code
    std::uint32_t id = 0;
};

class HotKeys {
  public:
    virtual ~HotKeys() = default;
    // InstallEventHandler for kEventHotKeyPressed on the application target.
    // The handler receives the pressed key's id, or nullopt when the event's
    // hot-key parameter cannot be read. 0 when it cannot be installed.
    virtual HotKeyHandler install_handler(
        std::function<void(std::optional<HotKeyId>)> on_pressed) = 0;
    virtual void remove_handler(HotKeyHandler handler) = 0;
    // RegisterEventHotKey on the application target, no options: 0 and the
    // reference, or the system's error (e.g. another application owns it).
    virtual std::int32_t register_hot_key(std::uint32_t key_code, std::uint32_t modifiers,
                                          HotKeyId id, HotKeyRef& ref) = 0;
    virtual std::int32_t unregister_hot_key(HotKeyRef ref) = 0;
};

}  // namespace quillmorne::platform
