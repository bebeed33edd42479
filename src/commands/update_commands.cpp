// Rows of the update service: the status, postponing the restart question,
// dismissing the updated-from notice, a check and an installation started by
// the person. Check and installation wait for the network and for a running
// check, so they run on the blocking pool; a check asked for while another
// asked-for one waits or runs joins it instead of queueing behind it.

#include "commands/commands.h"
#include "updates/update_service.h"
#include "window/tray_menu.h"

namespace quillmorne::commands {

void register_update_commands(CommandTable& table) {
    table.add("updates_status", Mode::Sync, [](Call& call) {
        auto& service = call.state<updates::UpdateService>("state");
        return Answer::success(updates::update_status_json(service.status()));
    });
    table.add("updates_postpone", Mode::Sync, [](Call& call) {
        call.state<updates::UpdateService>("state").postpone(call.app());
        return Answer::success();
    });
    table.add("updates_dismiss_notice", Mode::Sync, [](Call& call) {
        call.state<updates::UpdateService>("state").dismiss_notice(call.app());
        return Answer::success();
    });
    table.add("updates_check_now", Mode::Blocking, [](Call& call) {
        auto& service = call.state<updates::UpdateService>("state");
        service.check_now(call.app());
        return Answer::success(updates::update_status_json(service.status()));
    });
    table.add("updates_install_now", Mode::Blocking, [](Call& call) {
        window::hide_tray_menu_window(call.app());
        auto& service = call.state<updates::UpdateService>("state");
        if (auto code = service.install_update(call.app(), true))
            return Answer::failure(Json(*code));
        return Answer::success();
    });
}

}  // namespace quillmorne::commands
