#pragma once
// The rows of the command table, registered per area. Each register_*
// function adds the rows of one area; a command whose subsystem is not built
// yet has no row and answers as an unknown name.

#include "commands/table.h"

namespace quillmorne::commands {

// append_debug_log, get_history_storage_key, store_get, store_set,
// store_set_active_account, hide_tray_menu, quit_from_tray, show_main_from_tray.
void register_core_commands(CommandTable& table);
// shortcuts_changed.
void register_keyboard_commands(CommandTable& table);
// The nineteen rows of the system services (permissions, settings panes,
// output mute, microphones, installed apps, login item, bundle, clipboard).
void register_system_commands(CommandTable& table);
// The thirteen rows of the account and service connection (sign-in, session,
// devices, providers, tickets, organisation defaults, readiness).
void register_auth_commands(CommandTable& table);

// Every area's rows: the table the builder hands to the shell.
CommandTable build_command_table();

}  // namespace quillmorne::commands
