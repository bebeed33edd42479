#pragma once
// The rows of the command table, registered per area. Each register_*
// function adds the rows of one area; a command whose subsystem is not built
// yet has no row and answers as an unknown name.

#include "commands/table.h"

namespace quillmorne::library {
struct Timing;
}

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

// present_overlay, update_overlay_state, hide_overlay, overlay_ready,
// overlay_render_ack, overlay_hit_regions.
void register_overlay_commands(CommandTable& table);
// The meeting sessions' rows: meeting mode, offers, hot keys, the meeting
// window, surfaces, glass and permissions.
void register_meeting_commands(CommandTable& table);
// A meeting's capture, recording and screen frames.
void register_meeting_capture_commands(CommandTable& table);
// meeting_speakers_start, meeting_post_consent, meeting_access,
// meeting_create_session, meeting_calendar_fetch.
void register_meeting_session_commands(CommandTable& table);
// meeting_store_save, meeting_store_get, meeting_store_list,
// meeting_store_delete, meeting_store_search.
void register_meeting_store_commands(CommandTable& table);
// get_recording_context, get_probe_result, get_active_app_context.
void register_context_commands(CommandTable& table);
// paste_text.
void register_paste_commands(CommandTable& table);
// updates_status, updates_postpone, updates_dismiss_notice, updates_check_now,
// updates_install_now.
void register_update_commands(CommandTable& table);
// The twenty-five rows of the library and the knowledge pages; tests pass
// shorter request time-outs.
void register_library_commands(CommandTable& table);
void register_library_commands(CommandTable& table, const library::Timing& timing);

// Every area's rows: the table the builder hands to the shell.
CommandTable build_command_table();

}  // namespace quillmorne::commands
