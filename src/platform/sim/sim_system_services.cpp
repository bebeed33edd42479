/*
 * Builds the simulated system services, gives them their starting state, registers their
 * operations and places them in the port set. The returned struct shares the same objects, so a
 * change made through it is what the program sees through its ports. The order matters where one
 * service is built from others: the keyboard takes the accessibility and workspace ports, and the
 * HID input takes the keyboard. The two callbacks set up here hold weak pointers, so they do not
 * keep a service alive.
 */
#include "platform/sim/sim_system_services.h"

namespace quillmorne::platform::sim {

namespace {

// ditto <source> <destination>: a copy of the source tree inside the world.
SimProcess::BuiltinAction ditto_in(std::weak_ptr<SimFileSystem> world_files) {
    // The process port keeps this action, so a strong pointer would hold the file system, and with
    // it the removal of an owned root, until that port is gone too.
    return [world_files](const std::vector<std::string>& argv) {
        auto files = world_files.lock();
        // argv[0] is the program itself, so exactly two paths make three entries. A call with
        // options, or one made after the file system has gone, ends with status 1.
        if (!files || argv.size() != 3) return ExitStatus{false, 1};
        namespace fs = std::filesystem;
        // Translates both paths from the simulated machine to the host; used directly, they would
        // name places on the real one.
        const fs::path from = files->host_path(argv[1]);
        const fs::path to = files->host_path(argv[2]);
        std::error_code ec;
        if (!fs::exists(from, ec)) return ExitStatus{false, 1};
        fs::create_directories(to.parent_path(), ec);
        // For a directory its contents land in the target: copying /a to /b puts /a/x at /b/x.
        // Symbolic links are copied as links, not followed.
        if (fs::is_directory(from, ec))
            fs::copy(from, to, fs::copy_options::recursive | fs::copy_options::copy_symlinks, ec);
        else
            fs::copy_file(from, to, fs::copy_options::overwrite_existing, ec);
        // Each call with ec resets it, so the copy alone decides the status. A target folder that
        // could not be created still shows, because the copy into it then fails.
        return ExitStatus{false, ec ? 1 : 0};
    };
}

}  // namespace

SimSystemServices make_system_services(Ports& ports, World& world,
                                       const std::filesystem::path& root, bool owned_root) {
    SimSystemServices s;
    s.files = std::make_shared<SimFileSystem>(root, owned_root);
    s.workspace = std::make_shared<SimWorkspace>();
    s.accessibility = std::make_shared<SimAccessibility>();
    s.audio = std::make_shared<SimAudioHardware>();
    s.privacy = std::make_shared<SimPrivacy>();
    s.process = std::make_shared<SimProcess>();
    s.now_playing = std::make_shared<SimNowPlaying>();
    s.panels = std::make_shared<SimPanels>();
    s.login_item = std::make_shared<SimLoginItem>();
    s.machine = std::make_shared<SimMachineInfo>();
    s.input = std::make_shared<SimInputSynth>();

    const auto glob = four_cc("glob");
    // Device 40 starts as the default output, unmuted and at half volume. Mute and volume are
    // stored under the output scope and the transport type under the global one, so a lookup has
    // to use the same scope to find them.
    s.audio->set_default_device(four_cc("dOut"), 40);
    s.audio->set_u32(40, {four_cc("mute"), four_cc("outp"), 0}, 0, true);
    s.audio->set_f32(40, {four_cc("volm"), four_cc("outp"), 0}, 0.5f);
    s.audio->set_u32(40, {four_cc("tran"), glob, 0}, four_cc("bltn"));
    // The space at the end of "dIn " belongs to the code, which has to have four characters.
    // Device 50 mirrors the output set-up under the input scope, at volume 0.8.
    s.audio->set_default_device(four_cc("dIn "), 50);
    s.audio->set_u32(50, {four_cc("mute"), four_cc("inpt"), 0}, 0, true);
    s.audio->set_f32(50, {four_cc("volm"), four_cc("inpt"), 0}, 0.8f);
    s.audio->set_u32(50, {four_cc("tran"), glob, 0}, four_cc("bltn"));
    // The programs the system services start.
    for (const char* program :
         {"/usr/bin/open", "/usr/bin/ditto", "/usr/bin/xattr", "/usr/sbin/ioreg"})
        s.process->set_program(program, SimProgram{});
    // ditto is the only one of the four programs that gets an action here; the others keep the
    // plain SimProgram{}.
    s.process->set_builtin("/usr/bin/ditto", ditto_in(s.files));

    // The key down of play/pause toggles the simulated player.
    std::weak_ptr<SimNowPlaying> player = s.now_playing;
    // data1 holds the key in its upper 16 bits and the key state in bits 8 to 15: 0x100a00 splits
    // into key 16 and state 0x0a, the press. A release has another state and is passed over, so
    // pressing and letting go toggles the player once.
    s.input->set_listener([player](const SystemDefinedEvent& e) {
        if (e.subtype == 8 && ((e.data1 >> 16) & 0xFFFF) == 16 && ((e.data1 >> 8) & 0xFF) == 0x0a)
            if (auto p = player.lock()) p->toggle();
    });

    SimWorkspace::register_operations(s.workspace, world);
    SimAccessibility::register_operations(s.accessibility, world);
    SimAudioHardware::register_operations(s.audio, world);
    SimPrivacy::register_operations(s.privacy, world);
    SimProcess::register_operations(s.process, world);
    SimNowPlaying::register_operations(s.now_playing, world);
    SimPanels::register_operations(s.panels, world);
    SimLoginItem::register_operations(s.login_item, world);
    SimMachineInfo::register_operations(s.machine, world);
    SimInputSynth::register_operations(s.input, world);
    SimFileSystem::register_operations(s.files, world);
    // Call detection, the meeting panel, the meeting hot keys and permissions.
    s.hot_keys = std::make_shared<SimHotKeys>();
    SimHotKeys::register_operations(s.hot_keys, world);
    SimWorkspace::register_process_operations(s.workspace, world);
    SimAccessibility::register_window_operations(s.accessibility, world);
    SimAccessibility::register_tree_operations(s.accessibility, world);
    SimAudioHardware::register_process_operations(s.audio, world);
    SimPrivacy::register_screen_operations(s.privacy, world);
    SimPanels::register_window_operations(s.panels, world);
    ports.hot_keys = s.hot_keys;

    ports.workspace = s.workspace;
    ports.accessibility = s.accessibility;
    ports.audio_hardware = s.audio;
    ports.privacy = s.privacy;
    ports.process = s.process;
    ports.now_playing = s.now_playing;
    ports.panels = s.panels;
    ports.login_item = s.login_item;
    ports.machine_info = s.machine;
    ports.input_synth = s.input;
    ports.file_system = s.files;

    // The keyboard: taps need Accessibility; Secure Input withholds keys.
    s.keyboard = std::make_shared<SimKeyboardTap>(ports.clock, s.accessibility, s.workspace);
    s.hid = std::make_shared<SimHidInput>(s.keyboard);
    // The synthetic input was made before the keyboard existed, so it is connected to it by a
    // setter.
    s.input->set_keyboard(s.keyboard);
    SimKeyboardTap::register_operations(s.keyboard, world);
    SimWorkspace::register_secure_input_operations(s.workspace, world);
    ports.keyboard_tap = s.keyboard;
    ports.hid_input = s.hid;
    return s;
}

}  // namespace quillmorne::platform::sim
