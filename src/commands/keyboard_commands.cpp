// Rows of the dictation flow's keyboard side.

#include "commands/commands.h"
#include "keyboard/hook_manager.h"
#include "keyboard/shortcut_commands.h"
#include "keyboard/shortcut_settings.h"
#include "storage/storage.h"

namespace quillmorne::commands {

void register_keyboard_commands(CommandTable& table) {
    // The pages changed a binding: re-read them and restart the hook even when
    // they look unchanged. The restart joins the old hook thread, whose
    // dispatcher may wait for the main thread: a blocking row, never the main
    // thread; its lane keeps restarts in call order.
    table.add(
        "shortcuts_changed", Mode::Blocking,
        [](Call& call) {
            auto& store = call.state<storage::Storage>("storage");
            auto& manager = call.state<keyboard::KeyboardHookManager>("manager");
            keyboard::apply_shortcut_settings(call.app(), store, manager, true);
            return Answer::success();
        },
        RowOptions{"hook"});

    // The hook's controls live with its manager, reached through the app.
    table.add("begin_shortcut_capture", Mode::Sync, [](Call& call) {
        auto& manager = call.state<keyboard::KeyboardHookManager>("manager");
        keyboard::begin_shortcut_capture(call.app(), manager.controls());
        return Answer::success();
    });

    table.add("end_shortcut_capture", Mode::Sync, [](Call& call) {
        (void)call.state<storage::Storage>("storage");
        auto& manager = call.state<keyboard::KeyboardHookManager>("manager");
        keyboard::end_shortcut_capture(call.app(), manager.controls());
        return Answer::success();
    });

    table.add("set_escape_action_mode", Mode::Sync, [](Call& call) {
        auto mode = call.text("mode");
        auto token = call.unsigned_integer("token");
        auto& manager = call.state<keyboard::KeyboardHookManager>("manager");
        if (auto error =
                keyboard::set_escape_action_mode(manager.controls(), manager.clock(), mode, token))
            return Answer::failure(*error);
        return Answer::success();
    });

    table.add("get_ptt_physical_key_states", Mode::Sync, [](Call& call) {
        auto names = call.texts("codes");
        auto& manager = call.state<keyboard::KeyboardHookManager>("manager");
        auto states = keyboard::ptt_physical_key_states(names, manager.input(), manager.controls());
        Json out = Json::array();
        for (bool down : states) out.push_back(down);
        return Answer::success(std::move(out));
    });
}

}  // namespace quillmorne::commands
