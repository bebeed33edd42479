// Rows of the system services: permissions, settings panes, output mute and
// media pause, microphones, installed applications, the login item, the
// bundle's place and the clipboard.

#include "commands/commands.h"
#include "keyboard/hook_manager.h"
#include "macos/commands.h"
#include "storage/storage.h"

namespace quillmorne::commands {
namespace {

const RecordSpec<macos::SettingsGuide> kSettingsGuide{
    "SettingsGuide", {"title", "detail"}, [](const Fields& f) {
        return macos::SettingsGuide{f.text("title"), f.text("detail")};
    }};

}  // namespace

void register_system_commands(CommandTable& table) {
    namespace cmd = macos::command;

    table.add("get_system_ui_language", Mode::Sync,
              [](Call&) { return Answer::from(cmd::get_system_ui_language()); });
    table.add("get_client_runtime_info", Mode::Sync,
              [](Call&) { return Answer::from(cmd::get_client_runtime_info()); });
    table.add("get_macos_permissions", Mode::Sync, [](Call& call) {
        // Needs no state: without a hook manager no tap is installed.
        auto manager = call.app().try_state<keyboard::KeyboardHookManager>();
        return Answer::from(cmd::get_macos_permissions(manager && manager->event_tap_installed()));
    });
    table.add("request_macos_permission", Mode::Sync, [](Call& call) {
        auto kind = call.text("kind");
        return Answer::from(cmd::request_macos_permission(kind));
    });
    table.add("open_system_settings", Mode::Sync, [](Call& call) {
        auto pane = call.text("pane");
        auto guide = call.optional_record("guide", kSettingsGuide);
        return Answer::from(cmd::open_system_settings(pane, guide));
    });
    table.add("open_macos_accessibility_settings", Mode::Sync,
              [](Call&) { return Answer::from(cmd::open_macos_accessibility_settings()); });
    table.add("close_settings_guide", Mode::Sync,
              [](Call&) { return Answer::from(cmd::close_settings_guide()); });
    table.add("get_mic_mute_state", Mode::Sync, [](Call& call) {
        auto label = call.optional_text("deviceLabel");
        return Answer::from(cmd::get_mic_mute_state(label));
    });
    table.add("move_to_applications", Mode::Sync,
              [](Call& call) { return Answer::from(cmd::move_to_applications(call.app())); });
    table.add("restart_app", Mode::Sync,
              [](Call& call) { return Answer::from(cmd::restart_app(call.app())); });
    table.add("copy_text", Mode::Sync, [](Call& call) {
        auto text = call.text("text");
        return Answer::from(cmd::copy_text(call.app(), text));
    });

    // The async rows do long or blocking work: they run on the blocking pool.
    table.add("mute_system_output", Mode::Blocking,
              [](Call&) { return Answer::from(cmd::mute_system_output()); });
    table.add("restore_system_output", Mode::Blocking,
              [](Call&) { return Answer::from(cmd::restore_system_output()); });
    table.add("is_built_in_microphone_off", Mode::Blocking,
              [](Call&) { return Answer::from(cmd::is_built_in_microphone_off()); });
    table.add("get_microphone_holders", Mode::Blocking,
              [](Call&) { return Answer::from(cmd::get_microphone_holders()); });
    table.add("score_microphones", Mode::Blocking, [](Call& call) {
        // A list of sample buffers: lists of signed 16-bit integers.
        Json candidates = call.any("candidates");
        auto buffers = macos::decode_sample_buffers(candidates);
        if (!buffers)
            return Answer::failure(
                invalid_args_error(call.command(), "candidates", buffers.error()));
        return Answer::from(cmd::score_microphones(std::move(buffers).value()));
    });
    table.add("installed_apps_list", Mode::Blocking,
              [](Call&) { return Answer::from(cmd::installed_apps_list()); });
    table.add("set_auto_launch", Mode::Blocking, [](Call& call) {
        bool enable = call.boolean("enable");
        auto& store = call.state<storage::Storage>("storage");
        return Answer::from(cmd::set_auto_launch(call.app(), store, enable));
    });
    table.add("get_auto_launch", Mode::Blocking,
              [](Call&) { return Answer::from(cmd::get_auto_launch()); });
}

}  // namespace quillmorne::commands
