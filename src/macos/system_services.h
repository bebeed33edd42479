#pragma once
// The macOS system services as one object: each service receives the ports
// it uses here and keeps them alive. The app manages one instance for its
// whole run (manage_system_services); the command rows reach it as a
// managed state, other modules through app.state<SystemServices>().
//
// Threads: the services are safe to use from any thread (see each header).
// Owned threads (the permission-guide tracker, the output re-apply) stop
// with stop(), which shut_down_system_services runs at the app's exit.

#include <memory>

#include "macos/app_bundle.h"
#include "macos/installed_apps.h"
#include "macos/late_bound.h"
#include "macos/login_item_service.h"
#include "macos/microphone.h"
#include "macos/native_log.h"
#include "macos/output_mute.h"
#include "macos/permissions.h"
#include "macos/runtime_info.h"
#include "macos/settings_panes.h"
#include "platform/ports.h"
#include "shell/shell.h"

namespace quillmorne::macos {

class SystemServices {
  public:
    struct Options {
        LogSink log;                                   // the log file when empty
        VoiceActivityFactory detector;                 // the scoring's detector; ours when empty
        std::shared_ptr<runtime::DelayedTasks> tasks;  // the app's timer; own ones when empty
    };
    explicit SystemServices(const platform::Ports& ports, Options options = {});
    ~SystemServices();
    SystemServices(const SystemServices&) = delete;
    SystemServices& operator=(const SystemServices&) = delete;

    RuntimeInfo& runtime_info() { return runtime_info_; }
    LateBound& late_bound() { return *late_bound_; }
    OutputMute& output_mute() { return output_mute_; }
    SettingsPanes& settings_panes() { return settings_panes_; }
    Permissions& permissions() { return permissions_; }
    Microphones& microphones() { return microphones_; }
    InstalledApps& installed_apps() { return installed_apps_; }
    LoginItemService& login_item() { return login_item_; }
    AppBundle& app_bundle() { return app_bundle_; }

    // Stops and joins the owned threads; no panel work reaches the main
    // queue afterwards. Idempotent.
    void stop();

  private:
    std::shared_ptr<LateBound> late_bound_;
    RuntimeInfo runtime_info_;
    OutputMute output_mute_;
    SettingsPanes settings_panes_;
    Permissions permissions_;
    Microphones microphones_;
    InstalledApps installed_apps_;
    LoginItemService login_item_;
    AppBundle app_bundle_;
};

// The app's one registration: a SystemServices over the ports, managed.
void manage_system_services(shell::Builder& builder, const platform::Ports& ports,
                            std::shared_ptr<runtime::DelayedTasks> tasks = nullptr);

// The exit handler's part (main thread, while the main queue still runs):
// gives back the output and media a dictation muted or paused (the result
// is dropped), then stops the owned threads. Nothing when not managed.
void shut_down_system_services(shell::App& app);

}  // namespace quillmorne::macos
