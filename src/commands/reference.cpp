/*
 * Keeps a constant table of what commands take and answer, and puts it to two uses. For the
 * Markdown reference, the registered commands are walked and each is joined by name with its
 * entry. For checking an answer, a shape text such as "[{id: text, app?: text | null}]" is parsed
 * and compared with a JSON value in the same pass, by a recursive reader with one cursor. In that
 * reader a null value pointer means "parse only", and a reason that starts with "shape:" means the
 * shape itself is broken, not the value. No result means a match.
 */
#include "commands/reference.h"

#include <algorithm>
#include <cctype>
#include <vector>

namespace quillmorne::commands {
namespace {

// Kinds: text, bool, u32, i32, u64, number, texts (array of text), JSON (any
// value), record/records (an object or its array form), channel.
constexpr CommandDoc kDocs[] = {
    // ---- core ----
    {"append_debug_log", "payload (JSON)", "null", "the payload is appended to the debug log"},
    {"get_history_storage_key", "", "text", "the settings key of the dictation history"},
    {"store_get", "key (text)", "JSON", "the stored value, or null"},
    {"store_set", "key (text), value (JSON)", "null", "fails with the storage error text"},
    {"store_set_active_account", "subject (text?)", "null", "later keys are scoped to the account"},
    {"hide_tray_menu", "", "null", ""},
    {"quit_from_tray", "", "null", "the app quits with exit code 0"},
    {"show_main_from_tray", "", "null", "the main window is shown and focused"},
    // ---- keyboard ----
    {"shortcuts_changed", "", "null", "the hook re-reads the shortcut settings"},
    {"begin_shortcut_capture", "", "null", "keys go to \"shortcut-capture\" events"},
    {"end_shortcut_capture", "", "null", ""},
    {"set_escape_action_mode", "mode (text), token (u64)", "null",
     "fails with \"Unknown Escape action mode: ...\""},
    {"get_ptt_physical_key_states", "codes (texts)", "[bool]", "per key code, held or not"},
    // ---- context ----
    {"get_recording_context", "",
     "{appContext: {reason: text, timestamp: integer, pid: integer, processName: text, "
     "windowTitle: text, ...}, probe: {editable: bool, insertionBlockReason, pid: integer, "
     "process: text, ...}}",
     "the focused application at recording start (an AppContext record) and the focus probe's "
     "result"},
    {"get_probe_result", "",
     "{editable: bool, insertionBlockReason, pid: integer, process: text, ...}",
     "the focus probe's result"},
    {"get_active_app_context", "",
     "{reason: text, timestamp: integer, pid: integer, processName: text, windowTitle: text, ...}",
     "the latest AppContext record"},
    // ---- overlay ----
    {"present_overlay", "data (JSON)", "null", "the bubble shows (\"overlay-state\")"},
    {"update_overlay_state", "data (JSON)", "null", "\"overlay-state\" to the bubble"},
    {"hide_overlay", "", "null", "\"overlay-dismiss\""},
    {"overlay_ready", "", "null", "fails with an error text"},
    {"overlay_render_ack", "data (JSON)", "null", "fails with an error text"},
    {"overlay_hit_regions", "regions (records)", "null", "fails with an error text"},
    // ---- insertion ----
    {"paste_text",
     "text (text), hwnd (text?), focusHwnd (text?), restoreClipboard (bool?), targetPid (i32?)",
     "{ok: bool, reason?, detail?, ...}", "the delivery outcome"},
    // ---- system services ----
    {"get_system_ui_language", "", "text", "the UI language code"},
    {"get_client_runtime_info", "",
     "{userId: text, userName: text, deviceId: text, hostname: text, clientVersion: text, "
     "platform: text, osVersion: text, localIp: text, systemLocale: text, cpuCores: integer, "
     "memoryMb: integer}",
     "the running app and system"},
    {"get_macos_permissions", "",
     "{applicable: bool, microphone: text, accessibility: bool, hotkeys: bool, fnKeyAction: text, "
     "appLocation: text, fnKeyboard: text, inputMonitoring: bool}",
     "the permission states"},
    {"request_macos_permission", "kind (text)", "bool", "whether it is granted now"},
    {"open_system_settings", "pane (text), guide (record?)", "null", "fails with an error text"},
    {"open_macos_accessibility_settings", "", "null", "fails with an error text"},
    {"close_settings_guide", "", "null", ""},
    {"get_mic_mute_state", "deviceLabel (text?)", "{matched: bool, muted: bool, volumeZero: bool}",
     "the microphone's mute state"},
    {"move_to_applications", "", "null",
     "fails with an error text; the app relaunches from /Applications"},
    {"restart_app", "", "null", "no answer: the app restarts"},
    {"copy_text", "text (text)", "null", "the text is on the clipboard"},
    {"mute_system_output", "", "bool", "whether the output was muted"},
    {"restore_system_output", "", "bool", "whether the output was restored"},
    {"is_built_in_microphone_off", "", "bool", ""},
    {"get_microphone_holders", "", "[text]", "the applications holding the microphone"},
    {"score_microphones", "candidates (JSON)", "[{voicedFrames: integer, speechRms: number}]",
     "per candidate sample buffer"},
    {"installed_apps_list", "",
     "[{id: text, name: text, installed: bool, icon: text | null, processNames: [text], bundleIds: "
     "[text]}]",
     "the meeting applications known"},
    {"set_auto_launch", "enable (bool)", "null", "fails with an error text"},
    {"get_auto_launch", "", "bool", ""},
    // ---- account ----
    {"auth_get_session", "",
     "{authenticated: bool, username: text | null, subject: text | null, keptForRunOnly?: bool}",
     "keptForRunOnly: the sign-in lasts until the app quits"},
    {"auth_clear_session", "", "null", "signed out, the stored sign-in forgotten"},
    {"auth_cancel_browser", "", "null", "a pending browser sign-in ends"},
    {"auth_begin_browser", "openBrowser (bool?), provider (text?), onReady (channel)",
     "{authenticated: bool, username: text | null, subject: text | null}",
     "the session once signed in; the authorisation address goes to onReady first"},
    {"auth_sign_in_email", "email (text), password (text)",
     "{authenticated: bool, username: text | null, subject: text | null}",
     "the session, or an error text"},
    {"auth_portal_providers", "", "[text]", "extra sign-in providers"},
    {"auth_list_devices", "",
     "[{id: text, name: text, createdAt: text, lastUsedAt: text, current: bool}]", ""},
    {"auth_revoke_device", "id (text)", "null", "fails with an error text"},
    {"check_backend_connection", "", "{ready: bool}", "fails with a quillmorne_error text"},
    {"get_transcription_context", "", "{subject: text, organizationId: text | null}", ""},
    {"auth_select_organization", "organizationId (text?)",
     "{subject: text, organizationId: text | null}", "the organisation the account now acts for"},
    {"create_http_session", "context (record?)",
     "{url: text, ticket: text, expiresAt: JSON, context: JSON}", "the session ticket"},
    {"create_websocket_session", "", "{url: text, ticket: text, context: JSON}",
     "the session ticket"},
    {"organization_get_defaults", "organizationId (text)", "JSON", "the organisation's defaults"},
    // ---- meetings ----
    {"meeting_configure",
     "enabled (bool), detect (bool), hotkey (bool), openKey (text?), protected (bool)", "null", ""},
    {"meeting_current_call", "", "JSON", "the detected call, or null"},
    {"meeting_take_pending", "", "{offer: JSON, start: bool}", "the pending offer, taken"},
    {"meeting_decline_offer", "appName (text)", "null", ""},
    {"meeting_question_keys", "enabled (bool)", "null", ""},
    {"meeting_hotkeys_taken", "", "[integer]", "hot keys other apps hold"},
    {"meeting_open_window", "protected (bool)", "null",
     "fails with a quillmorne_error:meeting text"},
    {"meeting_close_window", "", "null", ""},
    {"meeting_window_ready", "", "null",
     "fails with a quillmorne_error:meeting text; from the meeting window only"},
    {"meeting_keyboard", "held (bool)", "null",
     "fails with an error text; from the meeting window only"},
    {"meeting_set_protected", "protected (bool)", "null", "fails with an error text"},
    {"meeting_show_in_app", "meetingId (text?)", "null", "\"meeting://open\""},
    {"meeting_layout", "surfaces (records), tint (record?)", "null",
     "fails with an error text; from the meeting window only"},
    {"meeting_pointer_held", "held (bool)", "null", ""},
    {"meeting_glass_info", "", "{native: bool, rounded: bool}",
     "how the meeting panel's glass is drawn"},
    {"meeting_glass_motion", "travels (records), tint (record?)", "{startAt: number}",
     "when the motion starts; fails with an error text; from the meeting window only"},
    {"meeting_permissions", "", "{microphone: text, systemAudio: text, screen: text}",
     "the meeting permission states"},
    {"meeting_request_permission", "kind (text)", "text",
     "the permission's state after the request"},
    // ---- meeting capture and recordings ----
    {"meeting_capture_start", "screen (bool), record (bool)", "null",
     "\"meeting://levels\", \"meeting://segment\", \"meeting://screen\", \"meeting://recording\" "
     "follow"},
    {"meeting_capture_pause", "paused (bool)", "null", ""},
    {"meeting_capture_stop", "", "null", "the tracks, screen frames and speaker watch end"},
    {"meeting_recording_discard", "", "null", "the open recording is thrown away"},
    {"meeting_recording_finish", "id (text)",
     "{durationMs: integer, frames: integer, bytes: integer} | null",
     "audio.flac and frames kept; null without a recording"},
    {"meeting_recording_audio", "id (text)", "JSON", "the stored audio.flac (bytes), or null"},
    {"meeting_recording_frames", "id (text)", "[{atMs: integer, jpeg}]",
     "the stored recording's frames"},
    {"meeting_leftovers_list", "",
     "[{id: text, meetingId?: text, durationMs: integer, frames: integer, endedAt: integer, "
     "lines?: integer, notes?: integer, quit?: bool}]",
     "recordings left unfinished by earlier runs (with the counts of their notes; quit: set "
     "aside by a normal quit), and finished ones whose meeting was never saved (id "
     "\"unsaved/{meetingId}\")"},
    {"meeting_leftover_recover", "leftover (text), id (text)",
     "{durationMs: integer, frames: integer, bytes: integer, lines?: [JSON], notes?: [JSON], "
     "startedAt?: integer, app?: text}",
     "the leftover finished as meeting id, with its notes (an unsaved one kept as it is, id its "
     "own); fails with \"exists\" for an id that has a meeting or a recording"},
    {"meeting_leftover_discard", "leftover (text)", "null",
     "the leftover is thrown away; fails with \"exists\" for an unsaved one saved meanwhile"},
    {"meeting_journal_append", "entries (JSON)", "bool",
     "the page's lines and notes appended beside the open recording; false when none is open"},
    {"meeting_screen_frames", "fromMs (u64), toMs (u64), count (u64)", "[{atMs: integer, jpeg}]",
     "kept frames"},
    {"meeting_screen_now", "", "{atMs: integer, jpeg} | null", "a still taken now"},
    // ---- meeting store ----
    {"meeting_store_save", "record (record)", "null", "\"meeting://saved\" to the main window"},
    {"meeting_store_get", "id (text)", "JSON", "the meeting's stored data, or null"},
    {"meeting_store_list", "",
     "[{id: text, title: text, startedAt: integer, durationMs: integer, summary: text, meta: "
     "{participants: [text], app: text | null, tasks: integer, recording: bool, project: text | "
     "null}}]",
     "newest first"},
    {"meeting_store_delete", "id (text)", "null", "the record and its recording are gone"},
    {"meeting_store_search", "query (text)",
     "[{id: text, kind: text, text: text, atMs: integer | null}]",
     "the places that match, per meeting"},
    // ---- meeting service, speakers, consent, calendar ----
    {"meeting_speakers_start", "sources (record)", "null", "\"meeting://speakers\" follow"},
    {"meeting_post_consent", "message (text)", "text",
     "the call's app label; fails with \"no_call\", \"unsupported\" or \"failed:{code}\""},
    {"meeting_access", "", "bool", "meetings enabled for the account"},
    {"meeting_create_session", "", "{url: text, ticket: text, protocol: text}",
     "the meeting session"},
    {"meeting_calendar_fetch", "url (text)", "text", "the feed's text (https or webcal address)"},
    // ---- library and knowledge (failures: quillmorne_error:library:{code} / brain) ----
    {"library_get", "", "JSON", "the personal library document"},
    {"library_add_term", "term (text)", "JSON | null", "the service's document, or null after 204"},
    {"library_update_term", "entryId (text), term (text)", "JSON | null",
     "the service's document, or null after 204"},
    {"library_delete_term", "entryId (text)", "JSON | null",
     "the service's document, or null after 204"},
    {"library_add_snippet", "trigger (text), replacement (text)", "JSON | null",
     "the service's document, or null after 204"},
    {"library_update_snippet", "entryId (text), trigger (text), replacement (text)", "JSON | null",
     "the service's document, or null after 204"},
    {"library_delete_snippet", "entryId (text)", "JSON | null",
     "the service's document, or null after 204"},
    {"library_set_pack", "packId (text), enabled (bool)", "JSON | null",
     "the service's document, or null after 204"},
    {"library_set_pack_snippets", "packId (text), snippets (records {trigger, replacement})",
     "JSON | null", "the service's document, or null after 204"},
    {"library_reset_pack", "packId (text)", "JSON | null",
     "the service's document, or null after 204"},
    {"library_import", "terms (texts), snippets (records {trigger, replacement})", "JSON | null",
     "the service's document, or null after 204"},
    {"library_get_organization_content", "organizationId (text)", "JSON",
     "the organisation's library"},
    {"library_add_team_term", "organizationId (text), term (text)", "JSON | null",
     "the service's document, or null after 204"},
    {"library_update_team_term", "organizationId (text), entryId (text), term (text)",
     "JSON | null", "the service's document, or null after 204"},
    {"library_delete_team_term", "organizationId (text), entryId (text)", "JSON | null",
     "the service's document, or null after 204"},
    {"library_add_team_snippet", "organizationId (text), trigger (text), replacement (text)",
     "JSON | null", "the service's document, or null after 204"},
    {"library_update_team_snippet",
     "organizationId (text), entryId (text), trigger (text), replacement (text)", "JSON | null",
     "the service's document, or null after 204"},
    {"library_delete_team_snippet", "organizationId (text), entryId (text)", "JSON | null",
     "the service's document, or null after 204"},
    {"library_get_team_preferences", "", "JSON", "the team preferences"},
    {"library_set_team_preferences",
     "teamEnabled (bool), disabledTermIds (texts), disabledSnippetIds (texts)", "JSON | null",
     "the service's document, or null after 204"},
    {"brain_access", "", "bool", "knowledge pages enabled for the account"},
    {"brain_overview", "", "JSON", "the knowledge overview"},
    {"brain_wiki_index", "", "JSON", "the knowledge index"},
    {"brain_wiki_article", "id (text)", "JSON", "the article"},
    {"brain_entry", "id (text)", "JSON", "the knowledge entry"},
    // ---- updates ----
    {"updates_status", "",
     "{phase: text, currentVersion: text, version: text | null, notes: text | null, progress: "
     "JSON, error: text | null, paused: bool, required: bool, ask: bool, updatedFrom: text | null, "
     "lastCheckMs: integer | null}",
     "the UpdateStatus record"},
    {"updates_postpone", "", "null", "the install waits"},
    {"updates_dismiss_notice", "", "null", ""},
    {"updates_check_now", "",
     "{phase: text, currentVersion: text, version: text | null, notes: text | null, progress: "
     "JSON, error: text | null, paused: bool, required: bool, ask: bool, updatedFrom: text | null, "
     "lastCheckMs: integer | null}",
     "the UpdateStatus record after the check"},
    {"updates_install_now", "", "null",
     "the app restarts; fails with \"recording\", \"nothing_staged\" or \"install_failed\""},
};

// The text for the "runs" column of the reference. A new mode needs its own case here, or its rows
// will show "?".
std::string_view mode_text(Mode mode) {
    switch (mode) {
        case Mode::Sync:
            return "sync";
        case Mode::Async:
            return "async";
        case Mode::Blocking:
            return "blocking";
    }
    // Reached for a value that none of the cases names. Without this return the function would run
    // off its end, which is undefined behaviour.
    return "?";
}

// A table cell holds no "|" and no line break.
std::string cell(std::string_view text) {
    // Shapes use the bar for alternatives, so this matters for many rows: "text | null" comes out
    // as "text \| null". Table Markdown splits cells before it looks at code spans, so the
    // backticks put round a shape would not protect a bare bar.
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

// Reads one shape at `at` and checks `value` against it. A shape that does not
// parse is a mismatch too, so a broken reference row fails its test.
class ShapeReader {
  public:
    // Keeps a view and not a copy, so the shape text has to outlive the reader. A reader is good
    // for one check, since the cursor is not set back to the start afterwards.
    explicit ShapeReader(std::string_view text) : text_(text) {}

    // Returns nothing for a match, otherwise the reason in words.
    std::optional<std::string> check(const util::Json& value) {
        auto why = alternatives(&value);
        // Catches a shape that parses only in part. In "text |null" the separator lacks a space,
        // so reading stops after "text"; without this test a string would pass and the slip would
        // stay hidden. A mismatch already found is reported in its place.
        if (!why && at_ != text_.size()) return "the shape has trailing text";
        return why;
    }

  private:
    // S | T | ...: the first that matches; with value null only parses.
    std::optional<std::string> alternatives(const util::Json* value) {
        // The value 5 against "text | null" collects "not text" and then "not null", and the first
        // is what the caller gets. The main form of an answer is written first in the table, with
        // null after it, so the first reason tells the most.
        std::optional<std::string> first_reason;
        bool matched = false;
        for (;;) {
            // Once an alternative has matched, the later ones are still read, but without the
            // value. They can no longer spoil the match, yet the cursor has to pass them for the
            // text that follows to be read correctly.
            auto why = single(matched ? nullptr : value);
            // A broken shape ends the reading at once, even after a match, because the rest of the
            // text can no longer be told apart. The prefix is the only thing that marks this case,
            // so no plain mismatch reason may begin with "shape:".
            if (why && why->starts_with("shape:")) return why;
            if (!why) matched = true;
            if (why && !first_reason) first_reason = why;
            // The separator is a bar with exactly one space on each side; anything else ends the
            // list of alternatives.
            if (!eat(" | ")) break;
        }
        // Parse-only calls end here with no reason: with no value to compare, only a broken shape
        // can fail, and that has returned above.
        if (value == nullptr || matched) return std::nullopt;
        return first_reason;
    }

    // Reads one alternative: an array, an object or a named kind. With a null value it only moves
    // the cursor past the shape.
    std::optional<std::string> single(const util::Json* v) {
        if (eat("[")) {
            // The place just after the bracket, kept so that the one item shape can be read again
            // for each item.
            const std::size_t start = at_;
            // The item shape is still parsed for a value that is not an array, so that the cursor
            // gets behind the closing bracket. That is how null against "[text] | null" reaches
            // the second alternative and matches.
            if (v != nullptr && !v->is_array()) {
                if (auto bad = alternatives(nullptr)) return bad;
                if (!eat("]")) return std::string("shape: no ]");
                return "not an array";
            }
            // With no items the loop below would never read the item shape, so it is read once
            // here without a value. An empty array thus fits any well-formed item shape. The null
            // test has to come first, as the second one dereferences the pointer.
            if (v == nullptr || v->empty()) {
                if (auto bad = alternatives(nullptr)) return bad;
            } else {
                for (const auto& item : *v) {
                    // Each item starts from the same place. For [1, 2] against "[integer]" the
                    // cursor goes back to 1 twice and ends at 8 both times, on the closing
                    // bracket.
                    at_ = start;
                    // A broken shape is passed up unchanged: with "an item: " in front, the
                    // callers' test for the prefix would take it for a plain mismatch.
                    if (auto why = alternatives(&item))
                        return why->starts_with("shape:") ? *why : "an item: " + *why;
                }
            }
            if (!eat("]")) return std::string("shape: no ]");
            return std::nullopt;
        }
        // The opening brace is consumed here, so the member reader starts at the first member or
        // at the closing brace.
        if (eat("{")) return members(v);
        // No name here is the beginning of another, so their order does not matter. A new one that
        // extends an old one, say "texts", would have to stand before "text", or "text" would
        // match first and leave the "s" behind.
        for (std::string_view name : {"null", "bool", "text", "integer", "number", "JSON"}) {
            if (!eat(name)) continue;
            if (v == nullptr) return std::nullopt;
            // "integer" takes signed and unsigned integers but not 5.0, which is a floating point
            // value even though it is whole; "number" takes both. "JSON" falls to the last branch
            // and fits any value, null included.
            const bool ok = name == "null"      ? v->is_null()
                            : name == "bool"    ? v->is_boolean()
                            : name == "text"    ? v->is_string()
                            : name == "integer" ? v->is_number_integer()
                            : name == "number"  ? v->is_number()
                                                : true;
            if (ok) return std::nullopt;
            return "not " + std::string(name);
        }
        // Reached when the text starts with no bracket, brace or known name, as with "string" or
        // an empty shape. At most 20 characters are quoted to show the place; substr cuts the
        // count to what is left.
        return "shape: unknown at \"" + std::string(text_.substr(at_, 20)) + "\"";
    }

    // Reads members up to the closing brace: a name, then perhaps "?" and perhaps ": " with a
    // shape. Against "{ok: bool, reason?, ...}", {"ok": true, "x": 1} matches, since reason may be
    // absent and the dots allow x, while {} gives "no member ok".
    std::optional<std::string> members(const util::Json* v) {
        std::vector<std::string> named;
        bool open = false;
        std::optional<std::string> reason;
        // Noted and not returned, so the members are still parsed and a following alternative can
        // be reached. From here on a set reason also keeps the code below from looking up members
        // in a value that has none.
        if (v != nullptr && !v->is_object()) reason = "not an object";
        // The brace is tried first, which makes "{}" a valid shape: an object with no members at
        // all.
        while (!eat("}")) {
            // The first entry has no comma before it. The open flag is part of the test because
            // "..." adds no name, so in "{..., id: text}" the names alone would still look like
            // the start. After a comma another entry must follow: "{id, }" fails with "shape: no
            // member name".
            if (!named.empty() || open) {
                if (!eat(", ")) return std::string("shape: no , or }");
            }
            // The dots may stand anywhere in the list. They only switch off the search for
            // unlisted members at the end; the named ones are checked as usual.
            if (eat("...")) {
                open = true;
                continue;
            }
            const std::size_t start = at_;
            // The end of the text is tested before the character is read. The cast is needed
            // because std::isalnum is undefined for a negative char, which a byte outside ASCII
            // can be.
            while (at_ < text_.size() &&
                   (std::isalnum(static_cast<unsigned char>(text_[at_])) || text_[at_] == '_'))
                ++at_;
            // Refuses an entry such as "{: text}", which would otherwise count as a member with an
            // empty name.
            if (at_ == start) return std::string("shape: no member name");
            std::string key(text_.substr(start, at_ - start));
            // The mark excuses only a missing member. One that is present must still fit: null for
            // "meetingId?: text" gives "member meetingId: not text".
            const bool optional = eat("?");
            // Recorded whether or not the value has the member, since the list serves the comma
            // rule and the search for unlisted members.
            named.push_back(key);
            const util::Json* member = nullptr;
            // The lookup is made only after contains() has said yes, because operator[] on a
            // constant object must not be given a missing key. After the first reason the pointer
            // stays null and the remaining members are only parsed.
            if (v != nullptr && !reason && v->contains(key)) member = &(*v)[key];
            if (v != nullptr && !reason && member == nullptr && !optional)
                reason = "no member " + key;
            // A member without a shape, like jpeg in "{atMs: integer, jpeg}", has to be there but
            // may hold anything.
            if (eat(": ")) {
                // For an absent optional member the pointer is null, so its shape is read past
                // without a complaint.
                auto why = alternatives(member);
                if (why && why->starts_with("shape:")) return why;
                // Only the first reason is kept. Nested ones build up a path: "member context:
                // member id: not text".
                if (why && !reason) reason = "member " + key + ": " + *why;
            }
        }
        // Looks for members the shape does not list, once everything listed has fitted. {"ready":
        // true, "x": 1} against "{ready: bool}" gives "a member not in the shape: x". The value is
        // known to be an object here, since any other kind has set a reason, and so it.key() may
        // be used.
        if (v != nullptr && !reason && !open) {
            for (auto it = v->begin(); it != v->end(); ++it)
                if (std::find(named.begin(), named.end(), it.key()) == named.end())
                    return "a member not in the shape: " + it.key();
        }
        return reason;
    }

    // Takes the token whole or leaves the cursor where it was, which lets callers try one token
    // after another. substr shortens its count near the end, so a token longer than the remaining
    // text simply does not match. As the cursor moves only over text that was matched, it never
    // passes the end.
    bool eat(std::string_view token) {
        if (text_.substr(at_, token.size()) != token) return false;
        at_ += token.size();
        return true;
    }

    std::string_view text_;
    // One cursor serves the whole recursion: each nested call goes on from where the last one
    // stopped. Only the loop over array items moves it back.
    std::size_t at_ = 0;
};

}  // namespace

// Each call gets a fresh reader, used up before the call returns, so the view it holds cannot
// outlast the shape text. {"ready": 1} against "{ready: bool}" gives "member ready: not bool".
std::optional<std::string> shape_mismatch(std::string_view shape, const util::Json& value) {
    return ShapeReader(shape).check(value);
}

// The span points into a constant with static lifetime, so it may be kept as long as the program
// runs.
std::span<const CommandDoc> command_docs() { return kDocs; }

// The rows come from the command table and keep the order of its names. An entry whose command is
// not registered does not appear, while a registered command without an entry is listed as
// undocumented.
std::string reference_markdown(const CommandTable& table) {
    std::string out = "| command | runs | arguments | answer |\n|---|---|---|---|\n";
    for (const std::string& name : table.names()) {
        // The name has just come from the same table, so the row is used below without a test for
        // null.
        const Command* row = table.find(name);
        // Names must agree exactly. Should two entries share a name, the first one is printed.
        const auto doc = std::find_if(std::begin(kDocs), std::end(kDocs),
                                      [&](const CommandDoc& d) { return d.name == name; });
        // The mode is read from the registered row and not from the documentation entry, so this
        // column follows the code by itself.
        out += "| `" + name + "` | " + std::string(mode_text(row->mode)) + " | ";
        // Both remaining cells are filled, so the line keeps the four columns of the header.
        if (doc == std::end(kDocs)) {
            out += "(undocumented) | (undocumented) |\n";
            continue;
        }
        // An empty argument list reads "none", and an empty remark drops its colon as well. The
        // row of hide_overlay ends in "none | `null`: "overlay-dismiss" |", that of
        // close_settings_guide in "none | `null` |".
        out += (doc->arguments.empty() ? std::string("none") : cell(doc->arguments)) + " | `" +
               cell(doc->shape) + "`" + (doc->answer.empty() ? "" : ": " + cell(doc->answer)) +
               " |\n";
    }
    return out;
}

}  // namespace quillmorne::commands
