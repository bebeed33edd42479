// Rows of the system services: permissions, settings panes, output mute and
// media pause, microphones, installed applications, the login item, the
// bundle's place and the clipboard. Every row but copy_text and restart_app
// works through the managed SystemServices.

#include "commands/commands.h"
#include "inject/text_insertion.h"
#include "keyboard/hook_manager.h"
#include "macos/commands.h"
#include "storage/storage.h"

namespace quillmorne::commands {
namespace {

const RecordSpec<macos::SettingsGuide> kSettingsGuide{
    "SettingsGuide", {"title", "detail"}, [](const Fields& f) {
        return macos::SettingsGuide{f.text("title"), f.text("detail")};
    }};

macos::SystemServices& services(Call& call) {
    return call.state<macos::SystemServices>("services");
}

}  // namespace

void register_system_commands(CommandTable& table) {
    namespace cmd = macos::command;

    table.add("get_system_ui_language", Mode::Sync,
              [](Call& call) { return Answer::from(cmd::get_system_ui_language(services(call))); });
    table.add("get_client_runtime_info", Mode::Sync, [](Call& call) {
        return Answer::from(cmd::get_client_runtime_info(services(call)));
    });
    // Runs ioreg (a child process), at most once per 10 s.
    table.add("get_macos_permissions", Mode::Blocking, [](Call& call) {
        auto& system = services(call);
        // Without a hook manager no tap is installed.
        auto manager = call.app().try_state<keyboard::KeyboardHookManager>();
        return Answer::from(
            cmd::get_macos_permissions(system, manager && manager->event_tap_installed()));
    });
    // The system only puts its question up: nothing waits for the answer.
    table.add("request_macos_permission", Mode::Sync, [](Call& call) {
        auto kind = call.text("kind");
        return Answer::from(cmd::request_macos_permission(services(call), kind));
    });
    table.add("open_system_settings", Mode::Sync, [](Call& call) {
        auto pane = call.text("pane");
        auto guide = call.optional_record("guide", kSettingsGuide);
        return Answer::from(cmd::open_system_settings(services(call), call.app(), pane, guide));
    });
    table.add("open_macos_accessibility_settings", Mode::Sync, [](Call& call) {
        return Answer::from(cmd::open_macos_accessibility_settings(services(call)));
    });
    table.add("close_settings_guide", Mode::Sync, [](Call& call) {
        return Answer::from(cmd::close_settings_guide(services(call), call.app()));
    });
    table.add("get_mic_mute_state", Mode::Sync, [](Call& call) {
        auto label = call.optional_text("deviceLabel");
        return Answer::from(cmd::get_mic_mute_state(services(call), label));
    });
    table.add("move_to_applications", Mode::Sync, [](Call& call) {
        return Answer::from(cmd::move_to_applications(services(call), call.app()));
    });
    // The page never gets an answer: the app ends and starts again.
    table.add("restart_app", Mode::Sync, [](Call& call) {
        cmd::restart_app(call.app());
        return Answer::none();
    });
    // The person's own copy wins over a dictation's pasteboard restore still
    // waiting (the bubble's Copy after a missed pick-up).
    table.add("copy_text", Mode::Sync, [](Call& call) {
        auto text = call.text("text");
        auto copied = cmd::copy_text(call.app(), text);
        if (copied.ok())
            if (auto inserter = call.app().try_state<inject::TextInserter>())
                inserter->pasteboard_guard().keep_current_contents();
        return Answer::from(std::move(copied));
    });

    // Long or blocking work: these rows run on the blocking pool.
    table.add("mute_system_output", Mode::Blocking,
              [](Call& call) { return Answer::from(cmd::mute_system_output(services(call))); });
    table.add("restore_system_output", Mode::Blocking,
              [](Call& call) { return Answer::from(cmd::restore_system_output(services(call))); });
    table.add("is_built_in_microphone_off", Mode::Blocking, [](Call& call) {
        return Answer::from(cmd::is_built_in_microphone_off(services(call)));
    });
    table.add("get_microphone_holders", Mode::Blocking,
              [](Call& call) { return Answer::from(cmd::get_microphone_holders(services(call))); });
    table.add("score_microphones", Mode::Blocking, [](Call& call) {
        // A list of sample buffers: lists of signed 16-bit integers.
        Json candidates = call.any("candidates");
        auto buffers = macos::decode_sample_buffers(candidates);
        if (!buffers)
            return Answer::failure(
                invalid_args_error(call.command(), "candidates", buffers.error()));
        return Answer::from(cmd::score_microphones(services(call), buffers.value()));
    });
    table.add("installed_apps_list", Mode::Blocking, [](Call& call) {
        return Answer::from(cmd::installed_apps_list(services(call), call.app()));
    });
    table.add("set_auto_launch", Mode::Blocking, [](Call& call) {
        bool enable = call.boolean("enable");
        auto& store = call.state<storage::Storage>("storage");
        return Answer::from(cmd::set_auto_launch(services(call), call.app(), store, enable));
    });
    table.add("get_auto_launch", Mode::Blocking,
              [](Call& call) { return Answer::from(cmd::get_auto_launch(services(call))); });
}

}  // namespace quillmorne::commands
