#pragma once
// Simulated call applications with a chat: a text application (see
// SimTextApps) whose only window carries the call's title and whose chat
// field takes the focus once the chat shortcut has been pressed often
// enough while the application is frontmost. Return sends what the field
// holds. A key can be scripted to change the world as it is posted (the
// field loses the focus, another application comes to the front), so a
// test can see a sequence of keys interrupted at an exact point.
//
// Operations (World): "chat.add" {pid, name?, bundleId?, title, shortcut:
// {keyCode, flags}, opensAfter?: presses (default 1)}, "chat.on_key" {pid,
// keyCode, flags?, action: "unfocus" | {"front": pid}} (once, on the next
// key-down that matches), "chat.sent" {pid} -> [texts].
//
// Threads: any thread.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/sim/sim_accessibility.h"
#include "platform/sim/sim_input_synth.h"
#include "platform/sim/sim_text_apps.h"
#include "platform/sim/sim_workspace.h"
#include "platform/sim/world.h"
#include "util/thread_annotations.h"

namespace quillmorne::platform::sim {

struct CallChatSetup {
    std::int32_t pid = 0;
    std::string name = "zoom.us";
    std::optional<std::string> bundle_id = "us.zoom.xos";
    std::string title = "Zoom Meeting";
    std::uint16_t shortcut_key = 4;
    std::uint64_t shortcut_flags = 0x120000;
    int opens_after = 1;
};

class SimCallChats : public std::enable_shared_from_this<SimCallChats> {
  public:
    SimCallChats(std::shared_ptr<SimWorkspace> workspace,
                 std::shared_ptr<SimAccessibility> accessibility,
                 std::shared_ptr<SimInputSynth> input, std::shared_ptr<SimTextApps> text_apps);
    // Listens to the posted keys from now on.
    void attach();

    void add(const CallChatSetup& setup);
    struct KeyAction {
        std::uint16_t key_code = 0;
        std::optional<std::uint64_t> flags;  // any flags when none
        bool unfocus = false;
        std::optional<std::int32_t> front;
    };
    void on_key(std::int32_t pid, KeyAction action);
    std::vector<std::string> sent(std::int32_t pid) const;
    int shortcut_presses(std::int32_t pid) const;

    static void register_operations(const std::shared_ptr<SimCallChats>& self, World& world);

  private:
    struct Chat {
        CallChatSetup setup;
        int presses = 0;
        std::vector<std::string> sent;
        std::vector<KeyAction> actions;
    };
    void key(const KeyEvent& event);

    std::shared_ptr<SimWorkspace> workspace_;
    std::shared_ptr<SimAccessibility> accessibility_;
    std::shared_ptr<SimInputSynth> input_;
    std::shared_ptr<SimTextApps> text_apps_;
    mutable util::Mutex mutex_;
    std::map<std::int32_t, Chat> chats_ QM_GUARDED_BY(mutex_);
};

}  // namespace quillmorne::platform::sim
