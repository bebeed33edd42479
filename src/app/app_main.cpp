#include "app/app_main.h"

#include <malloc.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/builder.h"
#include "app/events.h"
#include "app/menu.h"
#include "app/services.h"
#include "app/sim_desktop.h"
#include "app/startup.h"
#include "app/world_script.h"
#include "auth/auth_state.h"
#include "commands/commands.h"
#include "environment/environment.h"
#include "keyboard/shortcut_settings.h"
#include "logging/log.h"
#include "macos/app_bundle.h"
#include "platform/ports.h"
#include "platform/secret_service/secret_service_keychain.h"
#include "platform/sim/sim_platform.h"
#include "runtime/runtime.h"
#include "shell/driver/driver.h"
#include "shell/headless/headless.h"
#include "shell/single_instance.h"
#include "shell/stop_signals.h"
#include "storage/migration.h"
#include "storage/storage.h"
#include "util/thread_annotations.h"
#include "util/thread_name.h"

namespace quillmorne::app {
namespace {

// The build configuration the start line names.
constexpr std::string_view kBuildProfile = "release";

std::string env_text(const char* name) {
    const char* value = std::getenv(name);
    return value ? value : "";
}

std::string current_folder() {
    std::error_code ec;
    auto cwd = std::filesystem::current_path(ec);
    return ec ? std::string() : cwd.string();
}

void info(std::string_view text) { logging::log(logging::Level::Info, "quillmorne", text); }

// ---- choosing the backends ------------------------------------------------

enum class ShellKind { Headless, Desktop };

// QUILLMORNE_SHELL: "headless", "gtk", or unset for the desktop shell where a
// display can be opened. Answers nullopt after saying on stderr why no shell
// can run.
std::optional<ShellKind> choose_shell(const DesktopShell* desktop) {
    const auto asked = env_text("QUILLMORNE_SHELL");
    const bool display = desktop != nullptr && desktop->display_available();
    if (asked == "headless") return ShellKind::Headless;
    if (asked == "gtk") {
        if (display) return ShellKind::Desktop;
        std::fprintf(stderr, desktop ? "QUILLMORNE_SHELL=gtk but no display can be opened\n"
                                     : "QUILLMORNE_SHELL=gtk but this build has no GTK shell\n");
        return std::nullopt;
    }
    if (!asked.empty()) {
        std::fprintf(stderr, "unknown QUILLMORNE_SHELL %s (available: headless, gtk)\n",
                     asked.c_str());
        return std::nullopt;
    }
    if (display) return ShellKind::Desktop;
    std::fprintf(stderr, desktop ? "no display can be opened: running the headless shell, driven "
                                   "on standard input\n"
                                 : "this build has no GTK shell: running the headless shell, "
                                   "driven on standard input\n");
    return ShellKind::Headless;
}

// The simulated Mac, following real time, prepared by the initial world script.
platform::sim::SimPlatform make_platform() {
    auto sim = platform::sim::make_user_sim_platform();
    sim.clock->set_live();
    // The stored sign-in lives in the desktop's Secret Service (or, without
    // one, in memory for this run), not in the simulated store.
    sim.ports->keychain = platform::secret_service::make_system_keychain();
    if (auto scripted = apply_world_script_from_environment(*sim.world); !scripted)
        startup_stop("the initial world script failed: " + scripted.error());
    return sim;
}

// ---- the start-up before the application ----------------------------------

// What the steps before the application hand to the builder.
struct PreparedStart {
    environment::PublicEnvironment profile;
    std::string profile_text;
    std::shared_ptr<storage::Storage> store;
    SetupInputs setup;
};

// The data directory's steps in the order it demands: the earlier identity
// moves first (it decides by the mere existence of the new folder, so nothing,
// not even the log, may be created there before), then logging, then the
// store and what reads it.
PreparedStart prepare_start(const platform::Ports& ports) {
    // The first use of the data directory resolves the runtime profile; nothing
    // is written there before the earlier identity's data has moved.
    const auto& resolved = environment::establish(environment::read_process_facts());
    const auto& profile = resolved.profile;
    const auto app_support = environment::app_support_dir();
    auto pending = storage::migrate_previous_identity(app_support, profile.dataDirectory);
    if (!pending)
        startup_stop("Could not migrate the previous desktop profile: " + pending.error());

    logging::init_facade({environment::data_dir() / "logs", ports.clock});
    logging::install_panic_hook();
    // An update that a kill cut short is undone before the running version
    // is read from the bundle (the start line below reads it).
    recover_interrupted_update(ports);

    if (logging::enabled(logging::Level::Info, "quillmorne")) {
        info("quillmorne starting version=" + macos::running_version(ports) +
             " profile=" + std::string(kBuildProfile) +
             " pid=" + std::to_string(ports.system_info->process_id()));
        info("Log file: " + logging::log_file_path().string());
    }
    // Set before any web view or child process can read it.
    const auto webview = prepare_webview_args_variable();
    if (logging::enabled(logging::Level::Info, "quillmorne")) {
        info(
            "WebView2 environment userDataDir=" + (environment::data_dir() / "EBWebView").string() +
            " argsSource=" + std::string(webview.source) +
            " argsLen=" + std::to_string(webview.length));
    }

    // The legacy database must be in place before the store opens it.
    if (auto moved = storage::migrate_legacy_database(environment::data_dir()); !moved)
        startup_stop(moved.error());
    ensure_private_folder(environment::data_dir());
    auto opened = storage::Storage::open(environment::data_dir() / "quillmorne.db", ports.clock);
    if (!opened) startup_stop("failed to initialize SQLite storage: " + opened.error());
    std::shared_ptr<storage::Storage> store = opened.value();

    cleanup_old_logs(*store, *ports.clock);
    auto bindings = keyboard::load_studio_bindings(*store);
    if (logging::enabled(logging::Level::Info, "quillmorne"))
        info("[environment] environment=" + profile.environment +
             " source=" + std::string(resolved.source));

    return {profile, std::string(resolved.profile_text), std::move(store),
            SetupInputs{std::move(bindings), app_support, pending.value()}};
}

// ---- the application --------------------------------------------------------

// Second launches reach the first through the single-instance listener,
// possibly before the shell exists: those wait here until it does.
class HandoverSlot {
  public:
    void deliver(std::vector<std::string> args, std::string cwd) {
        util::MutexLock lock(mutex_);
        if (app_ == nullptr) {
            if (!detached_) waiting_.push_back({std::move(args), std::move(cwd)});
            return;
        }
        post_locked({std::move(args), std::move(cwd)});
    }
    void attach(shell::App& app) {
        util::MutexLock lock(mutex_);
        app_ = &app;
        for (auto& h : waiting_) post_locked(std::move(h));
        waiting_.clear();
    }
    void detach() {
        util::MutexLock lock(mutex_);
        app_ = nullptr;
        detached_ = true;
    }

  private:
    struct Handover {
        std::vector<std::string> args;
        std::string cwd;
    };
    void post_locked(Handover h) QM_REQUIRES(mutex_) {
        shell::App* app = app_;
        app->main_queue().post(
            [app, h = std::move(h)] { on_second_instance(*app, h.args, h.cwd); });
    }
    util::Mutex mutex_;
    shell::App* app_ QM_GUARDED_BY(mutex_) = nullptr;
    bool detached_ QM_GUARDED_BY(mutex_) = false;
    std::vector<Handover> waiting_ QM_GUARDED_BY(mutex_);
};

std::shared_ptr<runtime::AsyncRuntime> make_async_runtime() {
    return std::make_shared<runtime::AsyncRuntime>(
        runtime::AsyncRuntime::kCommandWorkers, runtime::AsyncRuntime::kBlockingThreads,
        [](std::string_view what) {
            logging::log(logging::Level::Error, "quillmorne",
                         "a background task failed: " + std::string(what));
        });
}

RunningShell build_shell(ShellKind kind, const DesktopShell* desktop, shell::Builder builder,
                         shell::AppContext context, std::vector<std::string> args) {
    try {
        if (kind == ShellKind::Desktop)
            return desktop->build(std::move(builder), std::move(context), std::move(args));
        return hold_shell(
            shell::headless::build(std::move(builder), std::move(context), std::move(args)));
    } catch (const std::exception& e) {
        startup_stop(std::string("failed to build the application: ") + e.what());
    }
}

// The stdio driver always works the headless shell; QUILLMORNE_DRIVER=stdio
// asks for it with the desktop shell (tests). Without it nothing reads
// standard input, and the stop signals end the app through its exit path.
struct Controls {
    std::optional<shell::driver::Driver> driver;
    std::optional<shell::StopSignals> stop_signals;
};

void start_controls(Controls& controls, ShellKind kind, RunningShell& running,
                    const std::shared_ptr<platform::sim::World>& world) {
    if (kind == ShellKind::Headless || env_text("QUILLMORNE_DRIVER") == "stdio") {
        controls.driver.emplace(
            *running.app, *running.drivable,
            [world](const std::string& op, const util::Json& a) { return world->handle(op, a); },
            shell::driver::fd_source(STDIN_FILENO), std::cout);
        // Nobody is left to finish a browser sign-in once the input ends.
        controls.driver->set_input_end_hook([&app = *running.app] {
            if (auto auth = app.try_state<auth::AuthState>()) auth->close();
        });
        controls.driver->start();
        controls.driver->watch_signals();
    } else {
        controls.stop_signals.emplace(*running.app);
    }
}

[[noreturn]] void restart_self(char** argv) {
    std::fflush(nullptr);
    ::execv("/proc/self/exe", argv);
    startup_stop(std::string("the application could not start again: ") + std::strerror(errno));
}

int run_app(int argc, char** argv, const DesktopShell* desktop) {
    std::vector<std::string> args(argv, argv + argc);

    // WebKit's DMA-BUF renderer costs memory and fails under Xvfb; set while
    // no other thread can read the environment yet.
    ::setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", /*overwrite=*/0);
    // WebKit's overlay scroll bars keep the web process drawing at the frame
    // rate for seconds after a window comes up or changes, with nothing to
    // show; the pages draw their own thin bars instead.
    ::setenv("GTK_OVERLAY_SCROLLING", "0", /*overwrite=*/0);

    // The start instant, the origin of sinceProcessMs, is the first reading of
    // the platform's clock: before the desktop shell is chosen, so the
    // toolkit's initialisation counts, but not the launch of the process.
    auto sim = make_platform();
    auto services = std::make_shared<AppServices>(
        sim.ports,
        std::make_shared<StartupPhases>(sim.ports->clock, sim.ports->clock->uptime_raw_ns()));

    const auto shell_kind = choose_shell(desktop);
    if (!shell_kind) return kStartupStopStatus;

    auto prepared = prepare_start(*sim.ports);

    // One instance per user: a second launch hands its arguments over and ends here.
    auto async_runtime = make_async_runtime();
    auto handovers = std::make_shared<HandoverSlot>();
    bool handed_off = false;
    auto instance = shell::SingleInstance::acquire(
        prepared.profile.appIdentifier, args, current_folder(),
        [handovers](std::vector<std::string> other_args, std::string cwd) {
            handovers->deliver(std::move(other_args), std::move(cwd));
        },
        handed_off);
    if (handed_off) return 0;
    if (!instance) startup_stop("failed to build the application: " + instance.error());

    BuilderInputs inputs;
    inputs.storage = prepared.store;
    inputs.profile_text = prepared.profile_text;
    inputs.setup = std::move(prepared.setup);
    auto command_table =
        std::make_shared<const commands::CommandTable>(commands::build_command_table());
    inputs.commands = command_table;
    inputs.runtime = async_runtime;
    inputs.services = services;
    auto builder = assemble_builder(std::move(inputs));

    auto context = build_app_context();
    if (!context) startup_stop(context.error());
    apply_profile_overrides(context->config, prepared.profile);
    // What runs is what the running bundle declares (an update replaced it):
    // About, the pages and the updater all answer that.
    context->config.version = macos::running_version(*sim.ports);
    context->package.version = context->config.version;

    RunningShell running =
        build_shell(*shell_kind, desktop, std::move(builder), std::move(context.value()), args);
    shell::App& app = *running.app;
    handovers->attach(app);
    // The meeting panel is ordered in and out through its AppKit side; on a
    // desktop shell that is the shell window itself.
    if (*shell_kind != ShellKind::Headless) {
        sim.services.panels->set_visibility_mirror([&app](const std::string& label, bool visible) {
            if (label != "meeting") return;
            if (auto window = app.get_window(label))
                (void)(visible ? window->show() : window->hide());
        });
        // A reload asked of the meeting panel's web view (a call offered while
        // the panel was being prepared) reaches the shell window's page.
        sim.services.panels->set_script_mirror(
            [drivable = running.drivable](const std::string& label, const std::string& script) {
                if (label == "meeting" && drivable) (void)drivable->post_script(label, script);
            });
        // The pointer that decides where the meeting panel and the bubble
        // take clicks is the person's real one.
        if (running.drivable)
            sim.services.panels->set_pointer_feed(
                [drivable = running.drivable](const std::string& label)
                    -> std::optional<platform::sim::SimPanels::FedPointer> {
                    auto real = drivable->pointer_over(label);
                    if (!real) return std::nullopt;
                    return platform::sim::SimPanels::FedPointer{real->x, real->y, real->inside,
                                                                real->buttons};
                });
    }

    // A person at the desktop types on the simulated Mac's keyboard and sees
    // its text applications.
    std::optional<SimDesktop> sim_desktop;
    if (*shell_kind != ShellKind::Headless && running.drivable)
        sim_desktop.emplace(sim, *running.drivable, preferred_ui_language(*sim.ports->system_info));

    Controls controls;
    start_controls(controls, *shell_kind, running, sim.world);
    const int code = running.owner->run();
    sim_desktop.reset();
    sim.services.panels->set_visibility_mirror(nullptr);
    sim.services.panels->set_script_mirror(nullptr);
    sim.services.panels->set_pointer_feed(nullptr);

    // The exit, in the order of what depends on what: no hand-over may reach
    // the ended loop; the driver and the signals stop touching the app; the
    // set-up's threads, which hold the app, end; workers that still wait for
    // the main thread are served while they end.
    handovers->detach();
    if (controls.driver) controls.driver->stop();
    controls.stop_signals.reset();
    services->stop(app);
    command_table->drop_waiting_calls();
    async_runtime->shutdown(&app.main_queue());
    if (running.restart_requested()) {
        instance.value().reset();  // the next process takes the socket over
        restart_self(argv);
    }
    return code;
}

}  // namespace

int app_main(int argc, char** argv, const DesktopShell* desktop) {
    util::mark_main_thread();
#ifdef __GLIBC__
    // One malloc arena for the whole process, set before any thread starts.
    // glibc gives threads that meet on its lock arenas of their own (up to
    // eight per core) and keeps what each frees for that arena alone: after a
    // few large service answers (a 1 MB library, read and answered on pool
    // threads) the process kept about 90 MB it no longer used, against 33 MB
    // with one arena. Each thread's own cache keeps small allocations off the
    // shared lock.
    mallopt(M_ARENA_MAX, 1);
#endif
    try {
        const int code = run_app(argc, argv, desktop);
        std::fflush(nullptr);
        return code;
    } catch (const StartupStopped&) {
        return kStartupStopStatus;
    }
}

}  // namespace quillmorne::app
