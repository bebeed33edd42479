#include "app/app_main.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/builder.h"
#include "app/events.h"
#include "app/startup.h"
#include "commands/commands.h"
#include "environment/environment.h"
#include "keyboard/shortcut_settings.h"
#include "logging/log.h"
#include "macos/system_services.h"
#include "platform/ports.h"
#include "platform/sim/sim_platform.h"
#include "runtime/runtime.h"
#include "shell/driver/driver.h"
#include "shell/headless/headless.h"
#include "shell/stop_signals.h"
#if QM_HAVE_GTK_SHELL
#include "shell/gtk/gtk_shell.h"
#endif
#include "shell/single_instance.h"
#include "storage/migration.h"
#include "storage/storage.h"
#include "updates/update_service.h"
#include "util/thread_name.h"
#include "window/tray_menu.h"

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

// Ends the process without running static destructors: detached threads
// (the prewarm, listeners, the hook) may still be using them.
[[noreturn]] void leave(int code) {
    std::fflush(nullptr);
    std::_Exit(code);
}

// Second launches reach the first through the single-instance listener,
// possibly before the shell exists: those wait here until it does.
class HandoverSlot {
  public:
    void deliver(std::vector<std::string> args, std::string cwd) {
        std::lock_guard lock(mutex_);
        if (app_ == nullptr) {
            if (!detached_) waiting_.push_back({std::move(args), std::move(cwd)});
            return;
        }
        post_locked({std::move(args), std::move(cwd)});
    }
    void attach(shell::App& app) {
        std::lock_guard lock(mutex_);
        app_ = &app;
        for (auto& h : waiting_) post_locked(std::move(h));
        waiting_.clear();
    }
    void detach() {
        std::lock_guard lock(mutex_);
        app_ = nullptr;
        detached_ = true;
    }

  private:
    struct Handover {
        std::vector<std::string> args;
        std::string cwd;
    };
    void post_locked(Handover h) {
        shell::App* app = app_;
        app->main_queue().post(
            [app, h = std::move(h)] { on_second_instance(*app, h.args, h.cwd); });
    }
    std::mutex mutex_;
    shell::App* app_ = nullptr;
    bool detached_ = false;
    std::vector<Handover> waiting_;
};

enum class ShellKind { Headless, Gtk };

bool gtk_display_available() {
#if QM_HAVE_GTK_SHELL
    return shell::gtk::display_available();
#else
    return false;
#endif
}

// QUILLMORNE_SHELL: "headless", "gtk", or unset for the desktop shell where a
// display can be opened. Answers nullopt after saying on stderr why no shell
// can run.
std::optional<ShellKind> choose_shell() {
    const auto asked = env_text("QUILLMORNE_SHELL");
    if (asked == "headless") return ShellKind::Headless;
    if (asked == "gtk") {
        if (gtk_display_available()) return ShellKind::Gtk;
#if QM_HAVE_GTK_SHELL
        std::fprintf(stderr, "QUILLMORNE_SHELL=gtk but no display can be opened\n");
#else
        std::fprintf(stderr, "QUILLMORNE_SHELL=gtk but this build has no GTK shell\n");
#endif
        return std::nullopt;
    }
    if (!asked.empty()) {
        std::fprintf(stderr, "unknown QUILLMORNE_SHELL %s (available: headless, gtk)\n",
                     asked.c_str());
        return std::nullopt;
    }
    if (gtk_display_available()) return ShellKind::Gtk;
#if QM_HAVE_GTK_SHELL
    std::fprintf(stderr,
                 "no display can be opened: running the headless shell, driven on standard "
                 "input\n");
#else
    std::fprintf(stderr,
                 "this build has no GTK shell: running the headless shell, driven on standard "
                 "input\n");
#endif
    return ShellKind::Headless;
}

// Either backend behind the three faces the program uses, so that the
// hand-over, the driver, the restart and the exit take one path.
struct RunningShell {
    std::unique_ptr<shell::Runner> owner;
    shell::App* app = nullptr;
    shell::Drivable* drivable = nullptr;
    std::function<bool()> restart_requested;
};

template <class Backend>
RunningShell hold(std::unique_ptr<Backend> backend) {
    RunningShell held;
    Backend* raw = backend.get();
    held.app = raw;
    held.drivable = raw;
    held.restart_requested = [raw] { return raw->restart_requested(); };
    held.owner = std::move(backend);
    return held;
}

RunningShell build_shell(ShellKind kind, shell::Builder builder, shell::AppContext context,
                         std::vector<std::string> args) {
#if QM_HAVE_GTK_SHELL
    if (kind == ShellKind::Gtk)
        return hold(shell::gtk::build(std::move(builder), std::move(context), std::move(args)));
#else
    (void)kind;
#endif
    return hold(shell::headless::build(std::move(builder), std::move(context), std::move(args)));
}

[[noreturn]] void restart_self(char** argv) {
    std::fflush(nullptr);
    ::execv("/proc/self/exe", argv);
    startup_stop(std::string("the application could not start again: ") + std::strerror(errno));
}

}  // namespace

int app_main(int argc, char** argv) {
    util::mark_main_thread();
    std::vector<std::string> args(argv, argv + argc);

    // WebKit's DMA-BUF renderer costs memory and fails under Xvfb; set while
    // no other thread can read the environment yet.
    ::setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", /*overwrite=*/0);

    // Backends first: the start instant comes from the platform's clock.
    const auto shell_kind = choose_shell();
    if (!shell_kind) return kStartupStopStatus;
    auto sim = platform::sim::make_user_sim_platform();
    sim.clock->set_live();  // the program's own run follows real time
    platform::install_ports(sim.ports);

    // 1. The origin of sinceProcessMs.
    take_start_instant();

    // 2. The earlier identity's data; the first use of the data directory
    //    resolves the runtime profile. Nothing is written there before this.
    const auto& resolved = environment::runtime_environment();
    const auto& profile = resolved.profile;
    const auto app_support = environment::app_support_dir();
    auto pending = storage::migrate_previous_identity(app_support, profile.dataDirectory);
    if (!pending)
        startup_stop("Could not migrate the previous desktop profile: " + pending.error());

    // 3-4. Logging facade and panic hook.
    logging::init_facade();
    logging::install_panic_hook();

    // 5-7. Start-up messages and the web-view arguments variable.
    if (logging::enabled(logging::Level::Info, "quillmorne")) {
        info("quillmorne starting version=" + std::string(PROJECT_VERSION_TEXT) +
             " profile=" + std::string(kBuildProfile) +
             " pid=" + std::to_string(platform::ports().system_info->process_id()));
        info("Log file: " + logging::log_file_path().string());
    }
    const auto webview = prepare_webview_args_variable();
    if (logging::enabled(logging::Level::Info, "quillmorne")) {
        info(
            "WebView2 environment userDataDir=" + (environment::data_dir() / "EBWebView").string() +
            " argsSource=" + std::string(webview.source) +
            " argsLen=" + std::to_string(webview.length));
    }

    // 8. A legacy database moves into place.
    if (auto moved = storage::migrate_legacy_database(environment::data_dir()); !moved)
        startup_stop(moved.error());

    // 9. The settings store in its private folder.
    ensure_private_folder(environment::data_dir());
    auto opened = storage::Storage::open(environment::data_dir() / "quillmorne.db");
    if (!opened) startup_stop("failed to initialize SQLite storage: " + opened.error());
    std::shared_ptr<storage::Storage> store = opened.value();

    // 10-12. Old logs, the dictation bindings, the environment line.
    cleanup_old_logs(*store);
    auto bindings = keyboard::load_studio_bindings(*store);
    if (logging::enabled(logging::Level::Info, "quillmorne"))
        info("[environment] environment=" + profile.environment +
             " source=" + std::string(resolved.source));

    // 13. The application. Plugin 1: one instance per user; a second launch
    //     hands its arguments over and ends here.
    auto async_runtime = std::make_shared<runtime::AsyncRuntime>(
        runtime::AsyncRuntime::kCommandWorkers, runtime::AsyncRuntime::kBlockingThreads,
        [](std::string_view what) {
            logging::log(logging::Level::Error, "quillmorne",
                         "a background task failed: " + std::string(what));
        });
    auto handovers = std::make_shared<HandoverSlot>();
    bool handed_off = false;
    auto instance = shell::SingleInstance::acquire(
        profile.appIdentifier, args, current_folder(),
        [handovers](std::vector<std::string> other_args, std::string cwd) {
            handovers->deliver(std::move(other_args), std::move(cwd));
        },
        handed_off);
    if (handed_off) leave(0);
    if (!instance) startup_stop("failed to build the application: " + instance.error());

    BuilderInputs inputs;
    inputs.storage = store;
    inputs.profile_text = std::string(resolved.profile_text);
    inputs.setup = SetupInputs{std::move(bindings), app_support, pending.value()};
    inputs.commands =
        std::make_shared<const commands::CommandTable>(commands::build_command_table());
    inputs.runtime = async_runtime;
    auto builder = assemble_builder(std::move(inputs));
    macos::manage_system_services(builder, *sim.ports);

    auto context = build_app_context();
    if (!context) startup_stop(context.error());
    apply_profile_overrides(context->config, profile);

    // The tray popup is taller while a downloaded update waits.
    window::set_update_ready_query([](shell::App& app) {
        auto service = app.try_state<updates::UpdateService>();
        return service && service->phase() == "ready";
    });

    RunningShell running;
    try {
        running = build_shell(*shell_kind, std::move(builder), std::move(context.value()), args);
    } catch (const std::exception& e) {
        startup_stop(std::string("failed to build the application: ") + e.what());
    }
    shell::App& app = *running.app;
    handovers->attach(app);

    // The stdio driver always works the headless shell; QUILLMORNE_DRIVER=stdio
    // asks for it with the desktop shell (tests). Without it nothing reads
    // standard input.
    std::optional<shell::driver::Driver> driver;
    if (*shell_kind == ShellKind::Headless || env_text("QUILLMORNE_DRIVER") == "stdio") {
        auto world = sim.world;
        driver.emplace(
            app, *running.drivable,
            [world](const std::string& op, const util::Json& a) { return world->handle(op, a); },
            shell::driver::fd_source(STDIN_FILENO), std::cout);
        driver->start();
        driver->watch_signals();
    }
    // Without a driver the signals still end the app through its exit path.
    std::optional<shell::StopSignals> stop_signals;
    if (!driver) stop_signals.emplace(app);

    const int code = running.owner->run();
    handovers->detach();  // a late second launch finds no loop to bring forward

    if (driver) driver->stop();
    stop_signals.reset();
    // Workers that still wait for the main thread are served while they end.
    async_runtime->shutdown(&app.main_queue());
    if (running.restart_requested()) {
        instance.value().reset();  // the next process takes the socket over
        restart_self(argv);
    }
    leave(code);
}

}  // namespace quillmorne::app
