/*
 * Builds the command table in one pass: an empty table goes by reference through one register
 * function per area, each adding its rows to the same object, and is then returned by value.
 */
#include "commands/commands.h"

namespace quillmorne::commands {

CommandTable build_command_table() {
    CommandTable table;
    register_core_commands(table);
    register_keyboard_commands(table);
    register_system_commands(table);
    register_overlay_commands(table);
    register_meeting_commands(table);
    register_meeting_capture_commands(table);
    register_meeting_session_commands(table);
    register_meeting_store_commands(table);
    register_context_commands(table);
    register_paste_commands(table);
    register_auth_commands(table);
    register_update_commands(table);
    register_library_commands(table);
    return table;
}

}  // namespace quillmorne::commands
