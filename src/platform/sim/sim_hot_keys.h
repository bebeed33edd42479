#pragma once
// Simulated Carbon hot keys: one handler slot, registered keys by (key code,
// modifiers), combinations another application owns, and presses.
//
// Operations (World): "hotkeys.press" {keyCode, modifiers?} (modifiers
// default Control+Option; a press of an unregistered combination does
// nothing; answers whether a handler ran), "hotkeys.take" {keyCode,
// modifiers?, taken} (another application owns the combination),
// "hotkeys.fail_install" {fail}, "hotkeys.registered" {} -> [{keyCode,
// modifiers, id}].
//
// Threads: any thread. A press calls the handler on the pressing thread
// (Carbon calls it on the main thread: users post their work there).

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "platform/hot_keys.h"
#include "platform/sim/world.h"
#include "util/thread_annotations.h"

namespace quillmorne::platform::sim {

class SimHotKeys : public HotKeys {
  public:
    static constexpr std::int32_t kExistsError = -9878;  // eventHotKeyExistsErr
    static constexpr std::int32_t kInstallError = -9860;

    HotKeyHandler install_handler(std::function<void(std::optional<HotKeyId>)> on_pressed) override;
    void remove_handler(HotKeyHandler handler) override;
    std::int32_t register_hot_key(std::uint32_t key_code, std::uint32_t modifiers, HotKeyId id,
                                  HotKeyRef& ref) override;
    std::int32_t unregister_hot_key(HotKeyRef ref) override;

    struct Registered {
        std::uint32_t key_code = 0;
        std::uint32_t modifiers = 0;
        HotKeyId id;
    };
    // A person presses the combination: true when a handler ran.
    bool press(std::uint32_t key_code, std::uint32_t modifiers = kHotKeyControl | kHotKeyOption);
    // A press whose hot-key parameter cannot be read.
    bool press_unreadable();
    void set_taken(std::uint32_t key_code, std::uint32_t modifiers, bool taken);
    void fail_install(bool fail);
    std::vector<Registered> registered() const;
    bool handler_installed() const;
    int handler_installs() const;

    static void register_operations(const std::shared_ptr<SimHotKeys>& self, World& world);

  private:
    mutable util::Mutex mutex_;
    std::function<void(std::optional<HotKeyId>)> handler_ QM_GUARDED_BY(mutex_);
    HotKeyHandler handler_id_ QM_GUARDED_BY(mutex_) = 0;
    HotKeyHandler next_handler_ QM_GUARDED_BY(mutex_) = 1;
    int installs_ QM_GUARDED_BY(mutex_) = 0;
    bool fail_install_ QM_GUARDED_BY(mutex_) = false;
    std::map<HotKeyRef, Registered> keys_ QM_GUARDED_BY(mutex_);
    HotKeyRef next_ref_ QM_GUARDED_BY(mutex_) = 1;
    std::set<std::pair<std::uint32_t, std::uint32_t>> taken_ QM_GUARDED_BY(mutex_);
};

}  // namespace quillmorne::platform::sim
