#include "commands/reference.h"

#include <algorithm>

namespace quillmorne::commands {
namespace {

// Kinds: text, bool, u32, i32, u64, number, texts (array of text), JSON (any
// value), record/records (an object or its array form), channel.
constexpr CommandDoc kDocs[] = {
    // ---- core ----
    {"append_debug_log", "payload (JSON)", "null; the payload is appended to the debug log"},
    {"get_history_storage_key", "", "the settings key of the dictation history (text)"},
    {"store_get", "key (text)", "the stored JSON value, or null"},
    {"store_set", "key (text), value (JSON)", "null, or the storage error text"},
    {"store_set_active_account", "subject (text?)", "null; later keys are scoped to the account"},
    {"hide_tray_menu", "", "null"},
    {"quit_from_tray", "", "null; the app quits with exit code 0"},
    {"show_main_from_tray", "", "null; the main window is shown and focused"},
    // ---- keyboard ----
    {"shortcuts_changed", "", "null; the hook re-reads the shortcut settings"},
    {"begin_shortcut_capture", "", "null; keys go to \"shortcut-capture\" events"},
    {"end_shortcut_capture", "", "null"},
    {"set_escape_action_mode", "mode (text), token (u64)",
     "null, or \"Unknown Escape action mode: ...\""},
    {"get_ptt_physical_key_states", "codes (texts)", "[bool] per key code, held or not"},
    // ---- context ----
    {"get_recording_context", "", "{context, ...}: the focused application at recording start"},
    {"get_probe_result", "", "the focus probe's result record"},
    {"get_active_app_context", "", "the latest AppContext record"},
    // ---- overlay ----
    {"present_overlay", "data (JSON)", "null; the bubble shows (\"overlay-state\")"},
    {"update_overlay_state", "data (JSON)", "null; \"overlay-state\" to the bubble"},
    {"hide_overlay", "", "null; \"overlay-dismiss\""},
    {"overlay_ready", "", "null, or an error text"},
    {"overlay_render_ack", "data (JSON)", "null, or an error text"},
    {"overlay_hit_regions", "regions (records)", "null, or an error text"},
    // ---- insertion ----
    {"paste_text",
     "text (text), hwnd (text?), focusHwnd (text?), restoreClipboard (bool?), targetPid (i32?)",
     "the delivery outcome {ok, reason?, detail?, ...}"},
    // ---- system services ----
    {"get_system_ui_language", "", "the UI language code (text)"},
    {"get_client_runtime_info", "", "{os, version, ...} of the running app"},
    {"get_macos_permissions", "", "the permission states record"},
    {"request_macos_permission", "kind (text)", "the request's outcome record"},
    {"open_system_settings", "pane (text), guide (record?)", "null, or an error text"},
    {"open_macos_accessibility_settings", "", "null, or an error text"},
    {"close_settings_guide", "", "null"},
    {"get_mic_mute_state", "deviceLabel (text?)", "the microphone's mute state record"},
    {"move_to_applications", "", "null, or an error text; the app relaunches from /Applications"},
    {"restart_app", "", "no answer: the app restarts"},
    {"copy_text", "text (text)", "null; the text is on the clipboard"},
    {"mute_system_output", "", "whether the output was muted (bool)"},
    {"restore_system_output", "", "null"},
    {"is_built_in_microphone_off", "", "bool"},
    {"get_microphone_holders", "", "[text]: the applications holding the microphone"},
    {"score_microphones", "candidates (JSON)", "the candidates' scores"},
    {"installed_apps_list", "", "[{name, bundleId, icon?, ...}]"},
    {"set_auto_launch", "enable (bool)", "null, or an error text"},
    {"get_auto_launch", "", "bool"},
    // ---- account ----
    {"auth_get_session", "", "{authenticated, username?, subject?, keptForRunOnly?}"},
    {"auth_clear_session", "", "null; signed out, the stored sign-in forgotten"},
    {"auth_cancel_browser", "", "null; a pending browser sign-in ends"},
    {"auth_begin_browser", "openBrowser (bool?), provider (text?), onReady (channel)",
     "the session record once signed in; the authorisation address goes to onReady first"},
    {"auth_sign_in_email", "email (text), password (text)", "the session record, or an error text"},
    {"auth_portal_providers", "", "[text]: extra sign-in providers"},
    {"auth_list_devices", "", "[{id, name, createdAt, lastUsedAt, current}]"},
    {"auth_revoke_device", "id (text)", "null, or an error text"},
    {"check_backend_connection", "", "{ready}, or a quillmorne_error text"},
    {"get_transcription_context", "", "{subject, organizationId?}"},
    {"auth_select_organization", "organizationId (text?)",
     "{subject, organizationId?}: the organisation the account now acts for"},
    {"create_http_session", "context (record?)", "the session ticket record"},
    {"create_websocket_session", "", "the session ticket record"},
    {"organization_get_defaults", "organizationId (text)", "the organisation's defaults (JSON)"},
    // ---- meetings ----
    {"meeting_configure",
     "enabled (bool), detect (bool), hotkey (bool), openKey (text?), protected (bool)", "null"},
    {"meeting_current_call", "", "the detected call, or null"},
    {"meeting_take_pending", "", "{offer?, start}: the pending offer, taken"},
    {"meeting_decline_offer", "appName (text)", "null"},
    {"meeting_question_keys", "enabled (bool)", "null"},
    {"meeting_hotkeys_taken", "", "[u32]: hot keys other apps hold"},
    {"meeting_open_window", "protected (bool)", "null, or a quillmorne_error:meeting text"},
    {"meeting_close_window", "", "null"},
    {"meeting_window_ready", "", "null, or a quillmorne_error:meeting text"},
    {"meeting_keyboard", "held (bool)", "null, or an error text"},
    {"meeting_set_protected", "protected (bool)", "null, or an error text"},
    {"meeting_show_in_app", "meetingId (text?)", "null; \"meeting://open\""},
    {"meeting_layout", "surfaces (records), tint (record?)", "null, or an error text"},
    {"meeting_pointer_held", "held (bool)", "null"},
    {"meeting_glass_info", "", "{supported, ...}"},
    {"meeting_glass_motion", "travels (records), tint (record?)", "null, or an error text"},
    {"meeting_permissions", "", "the meeting permission states"},
    {"meeting_request_permission", "kind (text)", "the request's outcome"},
    // ---- meeting capture and recordings ----
    {"meeting_capture_start", "screen (bool), record (bool)",
     "null; \"meeting://levels\", \"meeting://segment\", \"meeting://screen\", "
     "\"meeting://recording\" follow"},
    {"meeting_capture_pause", "paused (bool)", "null"},
    {"meeting_capture_stop", "", "null; the tracks, screen frames and speaker watch end"},
    {"meeting_recording_discard", "", "null; the open recording is thrown away"},
    {"meeting_recording_finish", "id (text)",
     "{durationMs, frames, bytes}: audio.flac and frames kept"},
    {"meeting_recording_audio", "id (text)", "the stored audio.flac (bytes), or null"},
    {"meeting_recording_frames", "id (text)", "[{atMs, jpeg}] of the stored recording"},
    {"meeting_leftovers_list", "",
     "[{id, durationMs, frames, endedAt}]: recordings left unfinished by earlier runs"},
    {"meeting_leftover_recover", "leftover (text), id (text)",
     "{durationMs, frames, bytes}: the leftover finished as meeting id"},
    {"meeting_leftover_discard", "leftover (text)", "null; the leftover is thrown away"},
    {"meeting_screen_frames", "fromMs (u64), toMs (u64), count (u64)",
     "[{atMs, jpeg}] kept frames"},
    {"meeting_screen_now", "", "{atMs, jpeg}: a still taken now"},
    // ---- meeting store ----
    {"meeting_store_save", "record (record)", "null; \"meeting://saved\" to the main window"},
    {"meeting_store_get", "id (text)", "the stored record, or null"},
    {"meeting_store_list", "", "[{id, title, startedAt, ...}] newest first"},
    {"meeting_store_delete", "id (text)", "null; the record and its recording are gone"},
    {"meeting_store_search", "query (text)", "[{id, title, snippets, ...}] matching meetings"},
    // ---- meeting service, speakers, consent, calendar ----
    {"meeting_speakers_start", "sources (record)", "null; \"meeting://speakers\" follow"},
    {"meeting_post_consent", "message (text)",
     "the call's app label (text); fails with \"no_call\", \"unsupported\" or \"failed:{code}\""},
    {"meeting_access", "", "bool: meetings enabled for the account"},
    {"meeting_create_session", "", "{url, ticket, protocol} of the meeting session"},
    {"meeting_calendar_fetch", "url (text)", "the feed's text (https or webcal address)"},
    // ---- library and knowledge (failures: quillmorne_error:library:{code} / brain) ----
    {"library_get", "", "the personal library document (JSON)"},
    {"library_add_term", "term (text)", "the service's document (JSON), or null after 204"},
    {"library_update_term", "entryId (text), term (text)",
     "the service's document (JSON), or null after 204"},
    {"library_delete_term", "entryId (text)", "the service's document (JSON), or null after 204"},
    {"library_add_snippet", "trigger (text), replacement (text)",
     "the service's document (JSON), or null after 204"},
    {"library_update_snippet", "entryId (text), trigger (text), replacement (text)",
     "the service's document (JSON), or null after 204"},
    {"library_delete_snippet", "entryId (text)",
     "the service's document (JSON), or null after 204"},
    {"library_set_pack", "packId (text), enabled (bool)",
     "the service's document (JSON), or null after 204"},
    {"library_set_pack_snippets", "packId (text), snippets (records {trigger, replacement})",
     "the service's document (JSON), or null after 204"},
    {"library_reset_pack", "packId (text)", "the service's document (JSON), or null after 204"},
    {"library_import", "terms (texts), snippets (records {trigger, replacement})",
     "the service's document (JSON), or null after 204"},
    {"library_get_organization_content", "organizationId (text)",
     "the organisation's library (JSON)"},
    {"library_add_team_term", "organizationId (text), term (text)",
     "the service's document (JSON), or null after 204"},
    {"library_update_team_term", "organizationId (text), entryId (text), term (text)",
     "the service's document (JSON), or null after 204"},
    {"library_delete_team_term", "organizationId (text), entryId (text)",
     "the service's document (JSON), or null after 204"},
    {"library_add_team_snippet", "organizationId (text), trigger (text), replacement (text)",
     "the service's document (JSON), or null after 204"},
    {"library_update_team_snippet",
     "organizationId (text), entryId (text), trigger (text), replacement (text)",
     "the service's document (JSON), or null after 204"},
    {"library_delete_team_snippet", "organizationId (text), entryId (text)",
     "the service's document (JSON), or null after 204"},
    {"library_get_team_preferences", "", "the team preferences (JSON)"},
    {"library_set_team_preferences",
     "teamEnabled (bool), disabledTermIds (texts), disabledSnippetIds (texts)",
     "the service's document (JSON), or null after 204"},
    {"brain_access", "", "bool: knowledge pages enabled for the account"},
    {"brain_overview", "", "the knowledge overview (JSON)"},
    {"brain_wiki_index", "", "the knowledge index (JSON)"},
    {"brain_wiki_article", "id (text)", "the article (JSON)"},
    {"brain_entry", "id (text)", "the knowledge entry (JSON)"},
    // ---- updates ----
    {"updates_status", "", "the UpdateStatus record"},
    {"updates_postpone", "", "null; the install waits"},
    {"updates_dismiss_notice", "", "null"},
    {"updates_check_now", "", "the UpdateStatus record after the check"},
    {"updates_install_now", "",
     "null; the app restarts, or \"recording\", \"nothing_staged\", \"install_failed\""},
};

std::string_view mode_text(Mode mode) {
    switch (mode) {
        case Mode::Sync:
            return "sync";
        case Mode::Async:
            return "async";
        case Mode::Blocking:
            return "blocking";
    }
    return "?";
}

// A table cell holds no "|" and no line break.
std::string cell(std::string_view text) {
    std::string out;
    for (char c : text) {
        if (c == '|')
            out += "\\|";
        else if (c == '\n')
            out += ' ';
        else
            out += c;
    }
    return out;
}

}  // namespace

std::span<const CommandDoc> command_docs() { return kDocs; }

std::string reference_markdown(const CommandTable& table) {
    std::string out = "| command | runs | arguments | answer |\n|---|---|---|---|\n";
    for (const std::string& name : table.names()) {
        const Command* row = table.find(name);
        const auto doc = std::find_if(std::begin(kDocs), std::end(kDocs),
                                      [&](const CommandDoc& d) { return d.name == name; });
        out += "| `" + name + "` | " + std::string(mode_text(row->mode)) + " | ";
        if (doc == std::end(kDocs)) {
            out += "(undocumented) | (undocumented) |\n";
            continue;
        }
        out += (doc->arguments.empty() ? std::string("none") : cell(doc->arguments)) + " | " +
               cell(doc->answer) + " |\n";
    }
    return out;
}

}  // namespace quillmorne::commands
