#pragma once
// The simulated system-service ports (workspace, Accessibility, audio,
// privacy, processes, the media bridge, panels, login item, machine facts,
// synthetic input), added to a port set with their World operations.

#include <memory>

#include "platform/ports.h"
#include "platform/sim/sim_accessibility.h"
#include "platform/sim/sim_audio_hardware.h"
#include "platform/sim/sim_file_system.h"
#include "platform/sim/sim_hid_input.h"
#include "platform/sim/sim_hot_keys.h"
#include "platform/sim/sim_input_synth.h"
#include "platform/sim/sim_keyboard_tap.h"
#include "platform/sim/sim_login_item.h"
#include "platform/sim/sim_machine_info.h"
#include "platform/sim/sim_now_playing.h"
#include "platform/sim/sim_panels.h"
#include "platform/sim/sim_privacy.h"
#include "platform/sim/sim_process.h"
#include "platform/sim/sim_workspace.h"
#include "platform/sim/world.h"

namespace quillmorne::platform::sim {

// The same objects as in the port set, with their simulation controls.
struct SimSystemServices {
    std::shared_ptr<SimWorkspace> workspace;
    std::shared_ptr<SimAccessibility> accessibility;
    std::shared_ptr<SimAudioHardware> audio;
    std::shared_ptr<SimPrivacy> privacy;
    std::shared_ptr<SimProcess> process;
    std::shared_ptr<SimNowPlaying> now_playing;
    std::shared_ptr<SimPanels> panels;
    std::shared_ptr<SimLoginItem> login_item;
    std::shared_ptr<SimMachineInfo> machine;
    std::shared_ptr<SimInputSynth> input;
    std::shared_ptr<SimFileSystem> files;
    // The keyboard and its event stream (tap, HID monitor).
    std::shared_ptr<SimKeyboardTap> keyboard;
    std::shared_ptr<SimHidInput> hid;
    std::shared_ptr<SimHotKeys> hot_keys;
};

// Fills the system-service members of `ports` with fresh simulated ports and
// registers their operations; the file system lives in `root`. The
// simulated play/pause key toggles the simulated media player; ditto copies
// inside the world. A starting Mac: macOS 14.5, built-in output device 40
// (mute control, unmuted) and input device 50, Accessibility trusted,
// microphone granted, no media playing, lid open. make_sim_platform calls it.
// `owned_root`: the root is removed with the file system port.
SimSystemServices make_system_services(Ports& ports, World& world,
                                       const std::filesystem::path& root, bool owned_root);

}  // namespace quillmorne::platform::sim
