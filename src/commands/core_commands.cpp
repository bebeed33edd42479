// Rows of the application core: the settings store, the pages' diagnostics
// log and the tray popup.

#include "commands/commands.h"
#include "keyboard/hook_manager.h"
#include "keyboard/shortcut_settings.h"
#include "logging/debug_log.h"
#include "storage/storage.h"
#include "window/tray_menu.h"

namespace quillmorne::commands {

void register_core_commands(CommandTable& table) {
    using storage::Storage;

    table.add("append_debug_log", Mode::Sync, [](Call& call) {
        Json payload = call.any("payload");
        logging::append_debug_log(payload);
        return Answer::success();
    });

    table.add("get_history_storage_key", Mode::Sync, [](Call& call) {
        auto& store = call.state<Storage>("storage");
        return Answer::success(storage::get_history_storage_key(store));
    });

    table.add("store_get", Mode::Sync, [](Call& call) {
        auto key = call.text("key");
        auto& store = call.state<Storage>("storage");
        return Answer::success(storage::store_get(store, key));
    });

    table.add("store_set", Mode::Sync, [](Call& call) {
        auto key = call.text("key");
        Json value = call.any("value");
        auto& store = call.state<Storage>("storage");
        return Answer::from(storage::store_set(store, key, value));
    });

    // A blocking row in the hook's lane, as shortcuts_changed: the restart
    // joins the old hook thread, which must not happen on the main thread.
    table.add(
        "store_set_active_account", Mode::Blocking,
        [](Call& call) {
            auto subject = call.optional_text("subject");
            auto& store = call.state<Storage>("storage");
            auto& manager = call.state<keyboard::KeyboardHookManager>("manager");
            if (auto status = store.set_active_account(subject); !status)
                return Answer::failure(status.error());
            // The hook takes the bindings stored under the new scope.
            keyboard::apply_shortcut_settings(call.app(), store, manager, false);
            return Answer::success();
        },
        RowOptions{"hook"});

    table.add("hide_tray_menu", Mode::Sync, [](Call& call) {
        window::hide_tray_menu_window(call.app());
        return Answer::success();
    });

    table.add("quit_from_tray", Mode::Sync, [](Call& call) {
        call.app().exit(0);
        return Answer::success();
    });

    table.add("show_main_from_tray", Mode::Sync, [](Call& call) {
        window::main_window(call.app());
        return Answer::success();
    });
}

}  // namespace quillmorne::commands
