#pragma once
// The simulated Mac as one set of ports plus the World that scripts it. Later
// ports add a member here and register their operations in make_sim_platform.
//
// Everything the simulated Mac touches on disk lives inside its root folder;
// the running executable starts as /Applications/quillmorne.app inside it
// (none is made while an interrupted update's ".quillmorne.app.previous"
// waits beside a missing bundle: the start puts that one back).
//
// Operations (World), besides each port's: "system.set_executable_path"
// {path: text or null} (a path's file is created in the world when missing).

#include <filesystem>
#include <memory>
#include <optional>

#include "platform/ports.h"
#include "platform/sim/sim_call_chats.h"
#include "platform/sim/sim_clock.h"
#include "platform/sim/sim_pasteboard.h"
#include "platform/sim/sim_keychain.h"
#include "platform/sim/sim_screen_capture.h"
#include "platform/sim/sim_system_info.h"
#include "platform/sim/sim_system_services.h"
#include "platform/sim/sim_text_apps.h"
#include "platform/sim/world.h"

namespace quillmorne::platform::sim {

struct SimPlatform {
    std::shared_ptr<Ports> ports;  // what the composition root hands down
    std::shared_ptr<World> world;
    // The same objects as in `ports`, with their simulation controls.
    std::shared_ptr<SimClock> clock;
    std::shared_ptr<SimSystemInfo> system_info;
    SimSystemServices services;
    // The general pasteboard and the text applications that paste from it.
    std::shared_ptr<SimPasteboard> pasteboard;
    std::shared_ptr<SimTextApps> text_apps;
    // Call applications whose chat the consent message is posted into.
    std::shared_ptr<SimCallChats> call_chats;
    std::shared_ptr<SimKeychain> keychain;
    std::shared_ptr<SimScreenCapture> screen_capture;
};

// A fresh world: every port in its starting state, every operation
// registered, its root a private temporary folder removed with the world.
// The World accepts operations at once (before any app starts).
SimPlatform make_sim_platform();
// The same with the root folder given (created 0700 when missing; kept).
SimPlatform make_sim_platform(const std::filesystem::path& root);

// Where the app's own run keeps its simulated Mac: "quillmorne-sim" in the
// user's cache folder ($XDG_CACHE_HOME, else $HOME/.cache); none when neither
// is known (a shared folder could belong to another user).
std::optional<std::filesystem::path> user_world_root();
// make_sim_platform with user_world_root, or a temporary world without one.
SimPlatform make_user_sim_platform();

}  // namespace quillmorne::platform::sim
