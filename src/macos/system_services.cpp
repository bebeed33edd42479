/*
 * Builds the macOS services over one set of ports, registers them as a managed state of the app
 * and winds them down at exit.
 */
#include "macos/system_services.h"

namespace quillmorne::macos {

// login_item_ receives settings_panes_ and permissions_ receives late_bound_, so both must stay
// declared before their users in the class.
SystemServices::SystemServices(const platform::Ports& ports, Options options)
    : late_bound_(std::make_shared<LateBound>(ports)),
      runtime_info_(ports),
      output_mute_(ports, {}, std::move(options.log), std::move(options.tasks)),
      settings_panes_(ports),
      permissions_(ports, late_bound_),
      microphones_(ports, std::move(options.detector)),
      installed_apps_(ports),
      login_item_(ports, settings_panes_),
      app_bundle_(ports) {}

SystemServices::~SystemServices() { stop(); }

void SystemServices::stop() {
    // Runs again from the destructor after an orderly exit, so both calls must tolerate being
    // repeated.
    settings_panes_.stop();
    output_mute_.stop();
}

void manage_system_services(shell::Builder& builder, const platform::Ports& ports,
                            std::shared_ptr<runtime::DelayedTasks> tasks) {
    SystemServices::Options options;
    options.tasks = std::move(tasks);
    builder.manage(std::make_shared<SystemServices>(ports, std::move(options)));
}

void shut_down_system_services(shell::App& app) {
    auto services = app.try_state<SystemServices>();
    if (!services) return;
    (void)services->output_mute().restore_output_and_media();
    services->stop();
}

}  // namespace quillmorne::macos
