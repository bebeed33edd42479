#pragma once
// The set of platform ports. The composition root builds it (the simulated Mac
// here, a macOS backend elsewhere) and hands it, or the ports of it they use,
// to the modules it builds; nothing looks the set up.

#include <memory>

#include "platform/accessibility.h"
#include "platform/audio_hardware.h"
#include "platform/clock.h"
#include "platform/file_system.h"
#include "platform/hid_input.h"
#include "platform/hot_keys.h"
#include "platform/input_synth.h"
#include "platform/keyboard_tap.h"
#include "platform/keychain.h"
#include "platform/login_item.h"
#include "platform/machine_info.h"
#include "platform/now_playing.h"
#include "platform/panels.h"
#include "platform/pasteboard.h"
#include "platform/privacy.h"
#include "platform/process.h"
#include "platform/screen_capture.h"
#include "platform/system_info.h"
#include "platform/workspace.h"

namespace quillmorne::platform {

struct Ports {
    std::shared_ptr<Clock> clock;
    std::shared_ptr<SystemInfo> system_info;
    // System services.
    std::shared_ptr<Workspace> workspace;
    std::shared_ptr<Accessibility> accessibility;
    std::shared_ptr<AudioHardware> audio_hardware;
    std::shared_ptr<Privacy> privacy;
    std::shared_ptr<Process> process;
    std::shared_ptr<NowPlaying> now_playing;
    std::shared_ptr<Panels> panels;
    std::shared_ptr<LoginItem> login_item;
    std::shared_ptr<MachineInfo> machine_info;
    std::shared_ptr<InputSynth> input_synth;
    std::shared_ptr<FileSystem> file_system;
    // The keyboard hook's event tap and HID monitor.
    std::shared_ptr<KeyboardTap> keyboard_tap;
    std::shared_ptr<HidInput> hid_input;
    std::shared_ptr<HotKeys> hot_keys;
    std::shared_ptr<Pasteboard> pasteboard;
    // Account: the credential store of the stored sign-in.
    std::shared_ptr<Keychain> keychain;
    std::shared_ptr<ScreenCapture> screen_capture;
};

}  // namespace quillmorne::platform
