/*
 * Builds a complete simulated Mac: a world that takes the operations, the simulated parts that
 * register them, and the ports that give the program access to those parts. Every entry point ends
 * in make, and they differ in the root folder they hand it: a fresh temporary one, a given one, or
 * the user's cache folder with the temporary one as fallback. Only the temporary root is passed on
 * as owned. Inside make the order matters, because later parts take earlier ones as arguments.
 */
#include "platform/sim/sim_platform.h"

#include <sys/stat.h>

#include <cstdlib>
#include <stdexcept>

namespace quillmorne::platform::sim {

namespace fs = std::filesystem;

namespace {

// Makes the program's file at `exe` when it is missing, except where an
// update that a kill cut short set the bundle aside (".<name>.previous"
// beside a missing bundle): the start puts that one back, and a stub in its
// place would have the next install delete it.
util::Status make_program_file(SimFileSystem& files, const fs::path& exe) {
    if (files.exists(exe)) return {};
    // Climbs from the program file to the nearest folder ending in ".app" and stops at the root.
    // For /Applications/Foo.app/Contents/MacOS/foo it passes foo, MacOS and Contents before it
    // reaches Foo.app.
    for (fs::path at = exe; at.has_relative_path(); at = at.parent_path()) {
        const std::string name = at.filename().string();
        // The length test comes first so that compare does not start before the beginning of a
        // short name; it also passes over a folder called just ".app".
        if (name.size() <= 4 || name.compare(name.size() - 4, 4, ".app") != 0) continue;
        // For Foo.app the folder set aside is .Foo.app.previous next to it. Leaving without a file
        // counts as success here.
        if (!files.exists(at) && files.exists(at.parent_path() / ("." + name + ".previous")))
            return {};
        // Only the innermost bundle decides; folders further up are not looked at.
        break;
    }
    return files.create(exe, false);
}

// The operation keeps its own shared pointers to the system info and the files, copied here, so
// the services must exist before this is called.
void register_executable_path(const SimPlatform& sim) {
    (void)sim.world->add_operation(
        "system.set_executable_path",
        [info = sim.system_info, files = sim.services.files](const Json& a) -> util::Result<Json> {
            if (auto ok = args::only_keys(a, {"path"}); !ok) return util::make_error(ok.error());
            if (!a.contains("path")) return util::make_error("missing argument path");
            const Json& p = a.at("path");
            if (p.is_null()) {
                // null takes the path away and touches no file.
                info->set_executable_path(std::nullopt);
                return Json(nullptr);
            }
            if (!p.is_string() || p.get<std::string>().empty() || p.get<std::string>()[0] != '/')
                return util::make_error("argument path must be an absolute path or null");
            const fs::path path = p.get<std::string>();
            // The file is made before the path is changed, so a failure leaves the earlier path in
            // force.
            if (auto made = make_program_file(*files, path); !made)
                return util::make_error(made.error());
            info->set_executable_path(path);
            return Json(nullptr);
        });
}

// Makes each part before the ones that need it. The program file at the end is a best effort: its
// status is dropped, so a failure there does not stop the start, while system.set_executable_path
// reports the same failure.
SimPlatform make(const fs::path& root, bool owned) {
    SimPlatform sim;
    sim.world = std::make_shared<World>();
    sim.clock = std::make_shared<SimClock>();
    sim.system_info = std::make_shared<SimSystemInfo>();
    SimClock::register_operations(sim.clock, *sim.world);
    SimSystemInfo::register_operations(sim.system_info, *sim.world);

    sim.ports = std::make_shared<Ports>();
    // Clock and system info go into the ports before make_system_services is handed them.
    sim.ports->clock = sim.clock;
    sim.ports->system_info = sim.system_info;
    sim.services = make_system_services(*sim.ports, *sim.world, root, owned);
    register_executable_path(sim);
    sim.pasteboard = std::make_shared<SimPasteboard>();
    sim.ports->pasteboard = sim.pasteboard;
    SimPasteboard::register_operations(sim.pasteboard, *sim.world);
    // Needs the services and the pasteboard from above, and is itself an argument of the call
    // chats below.
    sim.text_apps =
        std::make_shared<SimTextApps>(sim.clock, sim.services.workspace, sim.services.accessibility,
                                      sim.services.input, sim.pasteboard);
    sim.text_apps->attach();
    SimTextApps::register_operations(sim.text_apps, *sim.world);
    sim.call_chats = std::make_shared<SimCallChats>(
        sim.services.workspace, sim.services.accessibility, sim.services.input, sim.text_apps);
    sim.call_chats->attach();
    SimCallChats::register_operations(sim.call_chats, *sim.world);
    sim.keychain = std::make_shared<SimKeychain>();
    sim.ports->keychain = sim.keychain;
    SimKeychain::register_operations(sim.keychain, *sim.world);
    sim.services.audio->set_clock(sim.clock);  // paces the simulated capture devices
    // One screen-recording permission: the privacy port's.
    sim.screen_capture = std::make_shared<SimScreenCapture>(sim.services.privacy);
    sim.ports->screen_capture = sim.screen_capture;
    SimScreenCapture::register_operations(sim.screen_capture, *sim.world);
    // The bundle the simulated program runs from.
    if (auto exe = sim.system_info->executable_path())
        (void)make_program_file(*sim.services.files, *exe);
    return sim;
}

}  // namespace

SimPlatform make_sim_platform() {
    std::string pattern = (fs::temp_directory_path() / "quillmorne-sim-XXXXXX").string();
    // mkdtemp replaces the six X characters in the string itself, so it needs a writable buffer,
    // and afterwards pattern holds the path of the new folder.
    if (::mkdtemp(pattern.data()) == nullptr)
        throw std::runtime_error("cannot create the simulated Mac's root folder");
    return make(pattern, true);
}

SimPlatform make_sim_platform(const fs::path& root) {
    std::error_code ec;
    // A folder that already exists is used as it is, with what it contains.
    if (!fs::is_directory(root, ec)) {
        // An error here is not checked, because the mkdir below then fails as well and reports it.
        // The last folder is made separately to give it mode 0700, open to its owner only.
        fs::create_directories(root.parent_path(), ec);
        // The second look covers another process that made the folder between the first check and
        // this call: mkdir fails, but the folder is there.
        if (::mkdir(root.c_str(), 0700) != 0 && !fs::is_directory(root, ec))
            throw std::runtime_error("cannot create the simulated Mac's root folder " +
                                     root.string());
    }
    return make(root, false);
}

// Only absolute values count; an empty or relative XDG_CACHE_HOME is skipped in favour of HOME.
// With HOME=/home/a the result is /home/a/.cache/quillmorne-sim.
std::optional<fs::path> user_world_root() {
    if (const char* cache = std::getenv("XDG_CACHE_HOME"); cache && *cache == '/')
        return fs::path(cache) / "quillmorne-sim";
    if (const char* home = std::getenv("HOME"); home && *home == '/')
        return fs::path(home) / ".cache" / "quillmorne-sim";
    return std::nullopt;
}

// The try covers both making the folder and building the world in it. An exception from the
// temporary fallback is not caught and reaches the caller.
SimPlatform make_user_sim_platform() {
    if (auto root = user_world_root()) {
        try {
            return make_sim_platform(*root);
        } catch (const std::exception&) {
            // An unusable cache folder: the run still gets a world of its own.
        }
    }
    return make_sim_platform();
}

}  // namespace quillmorne::platform::sim
