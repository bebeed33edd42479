// The registered rows end to end: a real settings store, the log file and
// the tray commands on a fake shell.

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include "logging/log.h"
#include "store_fixture.h"
#include "support/json.h"
#include "util/json.h"

namespace quillmorne::commands {
namespace {

using testing::FakeApp;
using testing::StoreFixture;

using testing::parse;

// Checks the table in both directions. The loop finds the listed names with their modes, and the
// final comparison fails if the table holds a name that is not listed. Registering, removing or
// renaming a command, or moving it to another mode, therefore needs the matching edit in this
// list.
TEST(CommandRows, OnlyTheBuiltRowsAreRegisteredWithTheirModes) {
    // The order of the rows carries no meaning, since the names are sorted before they are
    // compared. The mode matters to callers: other tests here read the reply of a Sync row
    // straight after the call, but have to wait for a Blocking one.
    const std::vector<std::pair<std::string, Mode>> expected = {
        {"append_debug_log", Mode::Sync},
        {"auth_begin_browser", Mode::Blocking},
        {"auth_cancel_browser", Mode::Async},
        {"auth_clear_session", Mode::Blocking},
        {"auth_get_session", Mode::Blocking},
        {"auth_list_devices", Mode::Blocking},
        {"auth_portal_providers", Mode::Blocking},
        {"auth_revoke_device", Mode::Blocking},
        {"auth_select_organization", Mode::Blocking},
        {"auth_sign_in_email", Mode::Blocking},
        {"begin_shortcut_capture", Mode::Sync},
        {"brain_access", Mode::Blocking},
        {"brain_entry", Mode::Blocking},
        {"brain_overview", Mode::Blocking},
        {"brain_wiki_article", Mode::Blocking},
        {"brain_wiki_index", Mode::Blocking},
        {"check_backend_connection", Mode::Blocking},
        {"close_settings_guide", Mode::Sync},
        {"copy_text", Mode::Sync},
        {"create_http_session", Mode::Blocking},
        {"create_websocket_session", Mode::Blocking},
        {"end_shortcut_capture", Mode::Sync},
        {"get_active_app_context", Mode::Sync},
        {"get_auto_launch", Mode::Blocking},
        {"get_client_runtime_info", Mode::Sync},
        {"get_history_storage_key", Mode::Sync},
        {"get_macos_permissions", Mode::Blocking},
        {"get_mic_mute_state", Mode::Sync},
        {"get_microphone_holders", Mode::Blocking},
        {"get_probe_result", Mode::Async},
        {"get_ptt_physical_key_states", Mode::Sync},
        {"get_recording_context", Mode::Async},
        {"get_system_ui_language", Mode::Sync},
        {"get_transcription_context", Mode::Blocking},
        {"hide_overlay", Mode::Async},
        {"hide_tray_menu", Mode::Sync},
        {"installed_apps_list", Mode::Blocking},
        {"is_built_in_microphone_off", Mode::Blocking},
        {"meeting_access", Mode::Blocking},
        {"meeting_calendar_fetch", Mode::Blocking},
        {"meeting_capture_pause", Mode::Blocking},
        {"meeting_capture_start", Mode::Blocking},
        {"meeting_capture_stop", Mode::Blocking},
        {"library_add_snippet", Mode::Blocking},
        {"library_add_team_snippet", Mode::Blocking},
        {"library_add_team_term", Mode::Blocking},
        {"library_add_term", Mode::Blocking},
        {"library_delete_snippet", Mode::Blocking},
        {"library_delete_team_snippet", Mode::Blocking},
        {"library_delete_team_term", Mode::Blocking},
        {"library_delete_term", Mode::Blocking},
        {"library_get", Mode::Blocking},
        {"library_get_organization_content", Mode::Blocking},
        {"library_get_team_preferences", Mode::Blocking},
        {"library_import", Mode::Blocking},
        {"library_reset_pack", Mode::Blocking},
        {"library_set_pack", Mode::Blocking},
        {"library_set_pack_snippets", Mode::Blocking},
        {"library_set_team_preferences", Mode::Blocking},
        {"library_update_snippet", Mode::Blocking},
        {"library_update_team_snippet", Mode::Blocking},
        {"library_update_team_term", Mode::Blocking},
        {"library_update_term", Mode::Blocking},
        {"meeting_close_window", Mode::Async},
        {"meeting_configure", Mode::Async},
        {"meeting_create_session", Mode::Blocking},
        {"meeting_current_call", Mode::Async},
        {"meeting_decline_offer", Mode::Sync},
        {"meeting_glass_info", Mode::Sync},
        {"meeting_glass_motion", Mode::Sync},
        {"meeting_hotkeys_taken", Mode::Sync},
        {"meeting_journal_append", Mode::Blocking},
        {"meeting_keyboard", Mode::Sync},
        {"meeting_layout", Mode::Sync},
        {"meeting_open_window", Mode::Async},
        {"meeting_permissions", Mode::Async},
        {"meeting_pointer_held", Mode::Sync},
        {"meeting_leftover_discard", Mode::Blocking},
        {"meeting_leftover_recover", Mode::Blocking},
        {"meeting_leftovers_list", Mode::Blocking},
        {"meeting_post_consent", Mode::Blocking},
        {"meeting_question_keys", Mode::Async},
        {"meeting_recording_audio", Mode::Blocking},
        {"meeting_recording_discard", Mode::Blocking},
        {"meeting_recording_finish", Mode::Blocking},
        {"meeting_recording_frames", Mode::Blocking},
        {"meeting_request_permission", Mode::Blocking},
        {"meeting_screen_frames", Mode::Blocking},
        {"meeting_screen_now", Mode::Blocking},
        {"meeting_set_protected", Mode::Sync},
        {"meeting_show_in_app", Mode::Sync},
        {"meeting_speakers_start", Mode::Async},
        {"meeting_store_delete", Mode::Async},
        {"meeting_store_get", Mode::Async},
        {"meeting_store_list", Mode::Async},
        {"meeting_store_save", Mode::Async},
        {"meeting_store_search", Mode::Async},
        {"meeting_take_pending", Mode::Sync},
        {"meeting_window_ready", Mode::Sync},
        {"move_to_applications", Mode::Sync},
        {"mute_system_output", Mode::Blocking},
        {"open_macos_accessibility_settings", Mode::Sync},
        {"open_system_settings", Mode::Sync},
        {"organization_get_defaults", Mode::Blocking},
        {"overlay_hit_regions", Mode::Sync},
        {"overlay_ready", Mode::Sync},
        {"overlay_render_ack", Mode::Sync},
        {"paste_text", Mode::Blocking},
        {"present_overlay", Mode::Async},
        {"quit_from_tray", Mode::Sync},
        {"request_macos_permission", Mode::Sync},
        {"restart_app", Mode::Sync},
        {"restore_system_output", Mode::Blocking},
        {"score_microphones", Mode::Blocking},
        {"set_auto_launch", Mode::Blocking},
        {"set_escape_action_mode", Mode::Sync},
        {"shortcuts_changed", Mode::Blocking},
        {"show_main_from_tray", Mode::Sync},
        {"store_get", Mode::Sync},
        {"store_set", Mode::Sync},
        {"store_set_active_account", Mode::Blocking},
        {"update_overlay_state", Mode::Async},
        {"updates_check_now", Mode::Blocking},
        {"updates_dismiss_notice", Mode::Sync},
        {"updates_install_now", Mode::Blocking},
        {"updates_postpone", Mode::Sync},
        {"updates_status", Mode::Sync},
    };
    auto table = build_command_table();
    std::vector<std::string> names;
    for (const auto& [name, mode] : expected) {
        names.push_back(name);
        // This has to be an assertion that ends the test, because the next line dereferences the
        // result of the same lookup.
        ASSERT_NE(table.find(name), nullptr) << name;
        EXPECT_EQ(table.find(name)->mode, mode) << name;
    }
    // The list above is not in order, for example "meeting_capture_stop" stands before
    // "library_add_snippet". The vectors are compared element by element, so the sort is needed,
    // and names() must itself return the names in ascending string order.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(table.names(), names);
    // A name outside the table answers as an unknown name.
    FakeApp app;
    // The return value tells whether the name was found, not whether the command worked. A known
    // command whose call ends in an error still returns true, as in the test without the hook
    // manager.
    EXPECT_FALSE(invoke_handler(app, table, testing::test_runtime(),
                                testing::make_call("no_such_command", Json{{"text", "x"}})));
}

using StoreCommands = StoreFixture;

// Follows one key through write, read and overwrite. A successful store_set answers null and does
// not echo the value, so the stored value can only be confirmed through store_get.
TEST_F(StoreCommands, SetThenGetRoundTripsAnyJsonValue) {
    // The value mixes an integer, a fraction, a string, a null and a nested object. Its keys stand
    // as "b" before "a", which is why both sides go through dump_sorted below: the comparison then
    // does not depend on the order in which the store returns the keys.
    const Json value = parse(R"({"b":[1,2.5,"x",null],"a":{"deep":true}})");
    auto set = call("store_set", Json{{"key", "theme"}, {"value", value}});
    EXPECT_TRUE(set.handled);
    EXPECT_TRUE(set.ok);
    EXPECT_EQ(set.value, Json());
    auto got = call("store_get", Json{{"key", "theme"}});
    EXPECT_TRUE(got.ok);
    EXPECT_EQ(util::dump_sorted(got.value), util::dump_sorted(value));
    // An unknown key without a default answers null and not an error. A caller therefore can't
    // tell a key that was never written from one that holds a stored null, which gives the same
    // answer further down.
    EXPECT_EQ(call("store_get", Json{{"key", "never-written"}}).value, Json());
    // A null value is a value like any other.
    EXPECT_TRUE(call("store_set", Json{{"key", "theme"}, {"value", nullptr}}).ok);
    EXPECT_EQ(call("store_get", Json{{"key", "theme"}}).value, Json());
    EXPECT_EQ(call("store_get", Json{{"key", "shortcutPTT"}}).value,
              Json("ControlRight"));  // a default row
}

// Reads and writes of these keys are refused in different ways: store_set fails with a message,
// while store_get just answers null, as it does for an unknown key.
TEST_F(StoreCommands, LegacyKeysCannotBeReadOrWrittenByPages) {
    // Seeded directly through the storage object, since the command would refuse the key. With a
    // real value behind "cloudAi.apiKey", the null from store_get shows that the value is withheld
    // and not merely absent.
    ASSERT_TRUE(storage_->set("cloudAi.apiKey", Json("secret")).ok());
    // Taken after the seeding, so that the comparison at the end covers only what the commands
    // did.
    auto before = snapshot();
    for (const char* key : {"cloudAi.apiKey", "serverBaseUrl", "localAsr.modelId"}) {
        SCOPED_TRACE(key);
        auto set = call("store_set", Json{{"key", key}, {"value", "x"}});
        EXPECT_FALSE(set.ok);
        EXPECT_EQ(set.value, Json("this setting is managed by quillmorne"));
        EXPECT_EQ(call("store_get", Json{{"key", key}}).value, Json());
    }
    EXPECT_EQ(snapshot(), before);
}

// Sends malformed arguments through the normal call path and pins the error texts word for word.
// The snapshots before and after must match, so an argument error may not leave a partial write
// behind.
TEST_F(StoreCommands, BadArgumentsAreAnsweredBeforeTheStoreIsTouched) {
    auto before = snapshot();
    struct Case {
        std::string command;
        Json args;
        std::string error;
    };
    // An absent key and a null one are different errors: leaving out "key" gives "missing required
    // key", while a null "key" gives "invalid type: null". The subject of store_set_active_account
    // may be absent or null, as the account test shows, but a number such as 5 is still refused.
    const std::vector<Case> cases = {
        {"store_get", Json::object(), "command store_get missing required key key"},
        {"store_set", Json{{"key", "k"}}, "command store_set missing required key value"},
        {"store_set", Json{{"value", 1}}, "command store_set missing required key key"},
        {"store_set", Json{{"key", nullptr}, {"value", 1}},
         "invalid args `key` for command `store_set`: invalid type: null, expected a string"},
        {"store_set", Json{{"key", 7}, {"value", 1}},
         "invalid args `key` for command `store_set`: invalid type: integer `7`, expected a "
         "string"},
        {"store_set_active_account", Json{{"subject", 5}},
         "invalid args `subject` for command `store_set_active_account`: invalid type: integer "
         "`5`, expected a string"},
        {"append_debug_log", Json::object(),
         "command append_debug_log missing required key payload"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command + " " + c.args.dump());
        auto r = call(c.command, c.args);
        EXPECT_TRUE(r.handled);
        EXPECT_FALSE(r.ok);
        EXPECT_EQ(r.value, Json(c.error));
        // A failed call must answer exactly once; both a lost reply and a second one fail here.
        EXPECT_EQ(r.answers, 1);
    }
    // The arguments are well formed, so only the raw flag can cause this error. It names "key",
    // although "value" would be needed as well.
    auto raw = call("store_set", Json{{"key", "k"}, {"value", 1}}, /*raw=*/true);
    EXPECT_EQ(raw.value,
              Json("command store_set expected a keyed value for key but got raw bytes"));
    EXPECT_EQ(snapshot(), before);
    // The case with subject 5 must not have activated a scope.
    EXPECT_EQ(storage_->active_scope(), std::nullopt);
}

// Order matters here: the theme is written while no account is active, so it starts as a plain key
// and can then be claimed by the account that signs in.
TEST_F(StoreCommands, ActiveAccountScopesPlainKeysAndReappliesTheShortcuts) {
    ASSERT_TRUE(call("store_set", Json{{"key", "theme"}, {"value", "dark"}}).ok);
    EXPECT_EQ(call("get_history_storage_key").value, Json("localHistoryRecords"));

    auto set = call("store_set_active_account", Json{{"subject", "  alice@example.com "}});
    EXPECT_TRUE(set.ok) << set.value.dump();
    EXPECT_EQ(set.value, Json());
    const auto scope = storage::account_scope_for("alice@example.com");
    ASSERT_TRUE(scope.has_value());
    // The history key is the scope, a colon and the plain name. With no active scope it is the
    // plain name alone, as checked before the switch.
    EXPECT_EQ(call("get_history_storage_key").value, Json(*scope + ":localHistoryRecords"));
    // The plain setting was claimed into the account's scope.
    EXPECT_EQ(call("store_get", Json{{"key", "theme"}}).value, Json("dark"));
    EXPECT_TRUE(manager_->running());  // the hook took the bindings of the new scope
    // One account switch clears the registered shortcuts once. The count is checked before the
    // loop below, which switches the account again several times.
    EXPECT_EQ(app_.shortcuts().clears(), 1);

    // Absent, null and blank subjects all clear the scope.
    for (const Json& args :
         {Json::object(), Json{{"subject", nullptr}}, Json{{"subject", " \t"}}}) {
        // Each pass signs in again first. Without this, the second and third subjects would start
        // with the scope already cleared, and their checks would pass even if they did nothing.
        ASSERT_TRUE(call("store_set_active_account", Json{{"subject", "alice@example.com"}}).ok);
        auto cleared = call("store_set_active_account", args);
        EXPECT_TRUE(cleared.ok) << args.dump();
        EXPECT_EQ(call("get_history_storage_key").value, Json("localHistoryRecords"))
            << args.dump();
    }
    // Without a scope the claimed setting is no longer visible as a plain key.
    EXPECT_EQ(call("store_get", Json{{"key", "theme"}}).value, Json());
}

// Uses an app of its own that manages the store but no hook manager. The call is still accepted,
// and the failure arrives through the responder as a message naming the field that could not be
// filled.
TEST_F(StoreCommands, ActiveAccountWithoutTheHookManagerChangesNothing) {
    FakeApp bare;
    bare.manage(storage_);  // no KeyboardHookManager
    auto responder = std::make_shared<testing::RecordingResponder>();
    ASSERT_TRUE(invoke_handler(
        bare, table_, testing::test_runtime(),
        testing::make_call("store_set_active_account", Json{{"subject", "bob"}}, responder)));
    const auto reply = responder->wait();  // a blocking row answers from its own thread
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->value,
              Json("state not managed for field `manager` on command `store_set_active_account`"));
    // The manager has to be looked up before the scope is written. In the other order, a failed
    // call would leave "bob" active without the shortcuts having been reapplied. The check works
    // because the bare app shares this storage object.
    EXPECT_EQ(storage_->active_scope(), std::nullopt);
}

// Nothing is written to the store between the two passes, so the second call sees the same
// bindings. It must still clear and start again: after pass 2 both counters stand at 2, which a
// shortcut for unchanged bindings would break.
TEST_F(StoreCommands, ShortcutsChangedRestartsTheHookEvenWhenUnchanged) {
    ASSERT_EQ(*hook_starts_, 0);
    for (int i = 1; i <= 2; ++i) {
        auto r = call("shortcuts_changed");
        EXPECT_TRUE(r.ok);
        EXPECT_EQ(r.value, Json());
        EXPECT_EQ(*hook_starts_, i);
        EXPECT_EQ(app_.shortcuts().clears(), i);
    }
    ASSERT_TRUE(manager_->last_bindings().has_value());
    // The bindings handed to the hook must equal a fresh load from the store, so the command takes
    // them from there and not from its arguments, which are empty here.
    EXPECT_EQ(*manager_->last_bindings(), keyboard::load_studio_bindings(*storage_));
}

TEST(TrayCommands, QuitHideAndShowMain) {
    FakeApp app;
    auto main = app.add_window("main");
    auto tray = app.add_window("tray-menu");
    const auto table = build_command_table();
    // Each run gets a new responder, so a reply can't be mistaken for that of an earlier command.
    // The reply is read without waiting, which holds only because the three commands used here are
    // Sync rows; a Blocking one would need wait().
    auto run = [&](const char* name) {
        auto responder = std::make_shared<testing::RecordingResponder>();
        EXPECT_TRUE(invoke_handler(app, table, testing::test_runtime(),
                                   testing::make_call(name, Json::object(), responder)));
        auto reply = responder->reply();
        EXPECT_TRUE(reply && reply->ok && reply->value.is_null()) << name;
    };

    run("hide_tray_menu");
    EXPECT_EQ(tray->calls(), std::vector<std::string>{"hide"});
    EXPECT_TRUE(main->calls().empty());

    run("show_main_from_tray");
    // The fake window keeps its calls across commands. The first "hide" is from hide_tray_menu,
    // the second shows that show_main_from_tray also closes the tray menu.
    EXPECT_EQ(tray->calls(), (std::vector<std::string>{"hide", "hide"}));
    // The sequence is compared as well as the calls: the window is shown and restored before it
    // asks for focus.
    EXPECT_EQ(main->calls(), (std::vector<std::string>{"show", "unminimize", "set_focus"}));
    EXPECT_EQ(app.policies(),
              std::vector<shell::ActivationPolicy>{shell::ActivationPolicy::Regular});

    // Confirms that the two earlier commands did not ask for an exit, so the single code 0 below
    // comes from quit_from_tray.
    EXPECT_TRUE(app.exit_codes().empty());
    run("quit_from_tray");
    EXPECT_EQ(app.exit_codes(), std::vector<int>{0});
}

TEST_F(StoreCommands, AppendDebugLogWritesOneLine) {
    // Opens the file anew on each call, so the second read includes the line appended after the
    // first.
    auto read_log = [] {
        std::ifstream in(logging::log_file_path());
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    };
    auto r = call(
        "append_debug_log",
        Json{{"payload", Json{{"kind", "session_end"}, {"durationMs", 900}, {"messageCount", 3}}}});
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.value, Json());
    auto log = read_log();
    // Searches for the line instead of comparing the whole file, which may hold other entries. The
    // payload's durationMs 900 and messageCount 3 appear as duration_ms=900 and messages=3, and
    // the newline in the pattern makes sure that the line ends there.
    EXPECT_NE(log.find("[SESSION] end duration_ms=900 messages=3\n"), std::string::npos) << log;

    // Any JSON value is a report, null included.
    EXPECT_TRUE(call("append_debug_log", Json{{"payload", nullptr}}).ok);
    // A null payload carries no kind, and the line is then written with "event" in its place.
    EXPECT_NE(read_log().find("[EVENT] kind=event\n"), std::string::npos);
}

}  // namespace
}  // namespace quillmorne::commands
