#pragma once
// What the hook manager shares with one keyboard hook thread. The changing
// fields are atomics (sequentially consistent), so the hook thread and the
// manager need no lock between them.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace quillmorne::shell {
class App;
}

namespace quillmorne::keyboard {

// One dictation binding; built by the manager, shared with the hook thread.
struct StudioBinding {
    StudioBinding(std::string mode_name, std::vector<std::uint32_t> key_ids,
                  std::uint64_t modifiers);

    const std::string mode;
    const std::vector<std::uint32_t> keys;  // empty: the binding never fires
    const std::uint64_t full_mask;          // low n bits set for n keys
    const std::uint64_t modifier_mask;
    std::unique_ptr<std::atomic<std::uint32_t>[]> miss_counts;  // one per key
    std::atomic<std::uint64_t> pressed_mask{0};
    std::atomic<std::uint64_t> swallowed_mask{0};
    std::atomic<bool> active{false};
};

// Sets the masks to 0, active to false and every miss counter to 0.
void reset_binding(StudioBinding& binding);

// Built by KeyboardHookManager::start for one hook thread; owned jointly by the
// manager and the thread. Only the atomics inside the bindings change.
struct HookShared {
    shell::App* app = nullptr;  // the handle the dispatcher emits through
    std::vector<std::unique_ptr<StudioBinding>> bindings;
    // Set by the hook thread while its event tap is installed.
    std::atomic<bool> event_tap_installed{false};
};

}  // namespace quillmorne::keyboard
