// Rows of the dictation flow's keyboard side.

#include "commands/commands.h"
#include "keyboard/hook_manager.h"
#include "keyboard/shortcut_settings.h"
#include "storage/storage.h"

namespace quillmorne::commands {

void register_keyboard_commands(CommandTable& table) {
    // The pages changed a binding: re-read them and restart the hook even when
    // they look unchanged.
    table.add("shortcuts_changed", Mode::Sync, [](Call& call) {
        auto& store = call.state<storage::Storage>("storage");
        auto& manager = call.state<keyboard::KeyboardHookManager>("manager");
        keyboard::apply_shortcut_settings(call.app(), store, manager, true);
        return Answer::success();
    });
}

}  // namespace quillmorne::commands
