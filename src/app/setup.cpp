/*
 * Brings the app up in one ordered pass and holds the rules that pass decides by. setup_app
 * settles the outcome of the last update, takes the relaunch marker and checks the configuration
 * before anything is visible. Then come menu, keyboard hook, launch mode, main window and tray,
 * and last the background services. A step that returns an error ends the pass there; failed calls
 * on the main window are ignored, and login item or migration failures are only logged. Launch
 * mode, icon size and configuration check depend on their arguments alone.
 */
#include "app/setup.h"

#include <algorithm>
#include <cstdio>
#include <limits>

#include "app/builder.h"
#include "app/events.h"
#include "app/meeting_wiring.h"
#include "app/menu.h"
#include "app/startup.h"
#include "assets/assets.h"
#include "context/context_detector.h"
#include "environment/environment.h"
#include "keyboard/hook_manager.h"
#include "logging/log.h"
#include "macos/app_bundle.h"
#include "macos/login_item.h"
#include "net/http.h"
#include "storage/migration.h"
#include "storage/storage.h"
#include "updates/update_service.h"
#include "util/four_cc.h"
#include "window/tray_menu.h"
#include "window/window_state.h"

namespace quillmorne::app {
namespace {

// On the Mac the event 'oapp' opens an application, and its property data holds 'lgit' when the
// system started it as a login item. is_login_item_launch needs both.
constexpr std::uint32_t kOpenApplication = util::four_cc("oapp");
constexpr std::uint32_t kLaunchedAsLoginItem = util::four_cc("lgit");

// Compares whole arguments: "--minimized=1" does not count as "--minimized".
bool has_argument(const std::vector<std::string>& args, std::string_view wanted) {
    return std::any_of(args.begin(), args.end(), [&](const std::string& a) { return a == wanted; });
}

// A failed query reads "unknown", so the log does not pass it off as false.
std::string answer_text(const util::Result<bool>& answer) {
    if (!answer) return "unknown";
    return answer.value() ? "true" : "false";
}

bool looks_like_png(std::span<const std::uint8_t> bytes) {
    static constexpr std::uint8_t kSignature[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    // The size test must come first, since std::equal reads eight bytes without a check of its
    // own. The signature alone, exactly eight bytes, is refused as well.
    return bytes.size() > sizeof kSignature &&
           std::equal(std::begin(kSignature), std::end(kSignature), bytes.begin());
}

// The running bundle on the Mac the ports describe.
std::optional<std::filesystem::path> running_bundle(platform::SystemInfo& system_info) {
    auto exe = system_info.executable_path();
    if (!exe) return std::nullopt;
    return macos::bundle_path_of(*exe);
}

}  // namespace

void recover_interrupted_update(const platform::Ports& ports) {
    // Without either port there is nothing to look at, and the start goes on.
    if (!ports.system_info || !ports.file_system) return;
    if (auto bundle = running_bundle(*ports.system_info))
        for (const auto& line : updates::recover_interrupted_install(*ports.file_system, *bundle))
            logging::log(logging::Level::Warn, "quillmorne::updates", "[updates] " + line);
}

namespace {

// The updater with the profile's feed, key and trust: a local run's
// development profile reaches its stand-in and checks the stand-in's key.
std::shared_ptr<updates::Updater> make_updater(const platform::Ports& ports) {
    const auto profile = environment::current_environment();
    updates::UpdaterConfig config;
    config.endpoint = updater_endpoint(profile.updateBaseUrl, profile.updateChannel);
    config.public_key = environment::update_public_key(profile);
    net::ClientOptions options;
    options.extra_trust_pem = environment::extra_trust_pem(profile);
    updates::InstallTarget target;
    target.files = ports.file_system;
    // The bundle is looked up when the updater asks, not here. The closure takes the port itself,
    // not the ports reference, which need not live that long.
    target.bundle_path = [info = ports.system_info] { return running_bundle(*info); };
    return std::make_shared<updates::Updater>(
        std::move(config), std::make_shared<net::ClientFactory>(std::move(options)),
        std::move(target));
}

// The bookkeeping of a self-update that restarted the process, then the
// update service with its starting values.
void register_update_service(shell::App& app, storage::Storage& storage,
                             const platform::Ports& ports, bool updates_enabled,
                             const AppServices::SpawnBlocking& spawn_blocking,
                             std::shared_ptr<runtime::DelayedTasks> tasks) {
    auto& clock = *ports.clock;
    // The running bundle's declared version (on the simulated Mac the bundle an
    // update replaced), as About and the pages answer it.
    const std::string current = macos::running_version(ports);
    // One reading of the clock serves both the verdict on the attempt and the time of the first
    // check.
    const std::int64_t now_ms = clock.unix_ms();

    const auto stored = updates::read_attempt(storage.get(updates::kAttemptKey));
    // The attempt left by an earlier run is judged against the version now running. What is to be
    // kept is stored at once, so the failure count lasts however this start goes on.
    const auto decision = updates::evaluate_attempt(stored, current, now_ms);
    updates::store_update_attempt(storage, decision.store_back);
    std::optional<std::string> error;
    // Both outcomes rely on their optional being set: this branch reads the stored attempt, the
    // next one the attempt to store back.
    if (decision.outcome == updates::AttemptOutcome::UpdatedFrom) {
        logging::log(logging::Level::Info, "quillmorne::updates",
                     "[updates] updated from " + stored->from_version + " to " + current);
        (void)storage.set(updates::kUpdatedFromKey, util::Json(stored->from_version));
    } else if (decision.outcome == updates::AttemptOutcome::DidNotTake) {
        const auto failures = decision.store_back->failures;
        logging::log(logging::Level::Error, "quillmorne::updates",
                     "[updates] install did not take: still on " + current + " (failure " +
                         std::to_string(failures) + ", paused=" +
                         (failures >= updates::kFailuresBeforePause ? "true" : "false") + ")");
        error = "install_failed";
    }

    // Read back from storage, not taken from the outcome, so a version noted by an earlier start
    // and not yet removed is reported too. A value that is not a string counts as absent.
    const auto updated_from_value = storage.get(updates::kUpdatedFromKey);
    std::optional<std::string> updated_from;
    if (updated_from_value.is_string()) updated_from = updated_from_value.get<std::string>();
    // The start counts as overlay activity, so idle time is measured from now and not from the
    // state's initial value.
    app.state<window::WindowState>().last_overlay_activity_ms.store(clock.unix_ms());
    const auto delay = updates::random_duration_between(
        std::chrono::seconds(60), std::chrono::seconds(120), updates::random_unit());
    updates::UpdateServiceStart start;
    start.current_version = current;
    start.attempt = decision.store_back;
    start.updated_from = std::move(updated_from);
    start.error = std::move(error);
    // The first check comes 60 to 120 seconds after the start: a draw of 90 seconds gives now_ms +
    // 90000.
    start.next_check_ms =
        now_ms + std::chrono::duration_cast<std::chrono::milliseconds>(delay).count();
    start.enabled = updates_enabled;
    updates::UpdateDeps deps;
    deps.clock = ports.clock;
    deps.storage = app.try_state<storage::Storage>();
    // With updates off the service is still managed, only without an updater, so later lookups
    // find it and the outcome above is kept.
    if (updates_enabled) deps.updater = make_updater(ports);
    // A meeting holds installations back: the meeting window open, a capture
    // running or a recording open.
    deps.meeting_running = [](shell::App& a) { return meeting_in_progress(a); };
    deps.spawn_blocking = spawn_blocking;
    deps.tasks = std::move(tasks);
    // Without an input port the answer is NaN. Every ordering comparison with NaN is false, so a
    // test for "idle at least this long" cannot pass by accident.
    deps.idle_seconds = [input = ports.input_synth] {
        return input ? input->seconds_since_last_input() : std::numeric_limits<double>::quiet_NaN();
    };
    // A state registered earlier stays; the new one is dropped.
    (void)app.manage(std::make_shared<updates::UpdateService>(std::move(start), std::move(deps)));
}

std::optional<std::string> take_relaunch_marker(storage::Storage& storage) {
    const auto value = storage.get(updates::kRelaunchKey);
    // A value that is not a string is left in storage and counts as no marker.
    if (!value.is_string()) return std::nullopt;
    (void)storage.remove(updates::kRelaunchKey);  // still used in this start when it fails
    return value.get<std::string>();
}

void present_main_window(shell::App& app, const LaunchMode& mode) {
    auto main = app.get_window("main");
    // Without "main" the "open-about" event is not sent either.
    if (!main) return;
    // Timers of hidden pages must not be slowed down; the web views here do
    // not throttle, so the closure has nothing to change.
    (void)main->with_webview([](void*) {});
    const auto icon = assets::app_icon_ico();
    // An empty asset leaves the window's icon as it was.
    if (!icon.empty()) (void)main->set_icon(std::vector<std::uint8_t>(icon.begin(), icon.end()));
    if (mode.hidden) {
        logging::log(logging::Level::Info, "quillmorne",
                     "Launched with --minimized, staying hidden in tray");
    } else {
        (void)app.set_activation_policy(shell::ActivationPolicy::Regular);
        (void)main->show();
        (void)main->unminimize();
        (void)main->set_focus();
        // The window is asked for its state only when the line would be written.
        if (logging::enabled(logging::Level::Info, "quillmorne")) {
            const auto minimized = main->is_minimized();
            const auto visible = main->is_visible();
            logging::log(logging::Level::Info, "quillmorne",
                         "Main window shown (minimized=" + answer_text(minimized) +
                             " visible=" + answer_text(visible) + ")");
        }
    }
    // Sent in a hidden launch too: "--minimized" with "--open-about" keeps the window hidden and
    // still sends the event.
    if (mode.open_about) (void)emit_open_about(app);
}

util::Status create_tray_popup(shell::App& app) {
    // An existing popup is kept, so a repeated call adds no second handler.
    if (app.get_window("tray-menu")) return {};
    auto created = app.create_window(tray_popup_options());
    if (!created) return util::make_error(created.error());
    // The handler belongs to the window it refers to: a strong pointer here would form a cycle and
    // keep the popup alive for good.
    std::weak_ptr<shell::Window> popup = created.value();
    created.value()->on_event([popup](shell::WindowEvent& event) {
        if (event.kind != shell::WindowEventKind::LostFocus) return;
        if (auto window = popup.lock()) (void)window->hide();
    });
    return {};
}

util::Status create_tray_icon(shell::App& app, platform::SystemInfo& system) {
    // Stays 1.0, which means 16 px in the log line, when there is no main window or it cannot tell
    // its factor.
    double scale = 1.0;
    if (auto main = app.get_window("main")) {
        if (auto s = main->scale_factor()) scale = s.value();
    }
    logging::log(logging::Level::Info, "quillmorne", tray_icon_size_line(scale));
    const auto png = assets::tray_template_png();
    // Image data without the PNG signature ends in a panic, unlike a failure of create_tray, which
    // comes back as a status.
    if (!looks_like_png(png)) logging::panic("macOS tray template icon");
    shell::TrayOptions options;
    options.png.assign(png.begin(), png.end());
    options.icon_is_template = true;
    options.tooltip = "quillmorne";
    // No menu of its own, so a click reaches on_tray_icon_event and opens the popup.
    options.has_menu = false;
    // For a tray host that shows a menu instead of reporting clicks.
    const auto texts = tray_menu_texts(preferred_ui_language(system), app.context().package.name);
    options.click_item_text = texts.click;
    shell::MenuItem open;
    // on_tray_icon_event compares with these same two constants; an entry with another id would do
    // nothing.
    open.id = std::string(kTrayOpenItemId);
    open.text = texts.open;
    shell::MenuItem separator;
    separator.predefined = shell::PredefinedItem::Separator;
    shell::MenuItem quit;
    quit.id = std::string(kTrayQuitItemId);
    quit.text = texts.quit;
    options.menu_items = {open, separator, quit};
    return app.create_tray(options, on_tray_icon_event);
}

void sync_login_item_and_finish_migration(shell::App& app, storage::Storage& storage,
                                          const SetupInputs& inputs) {
    auto synced = macos::sync_login_item_at_start(app);
    if (!synced) {
        logging::log(logging::Level::Error, "quillmorne",
                     "Could not inspect auto-launch: " + synced.error());
        // This also leaves autoLaunchInitialized as it was.
        return;
    }
    // Written only when it is not yet true, which spares later starts the write. A missing value
    // or one of another type differs from true and is replaced.
    if (storage.get("autoLaunchInitialized") != util::Json(true))
        (void)storage.set("autoLaunchInitialized", util::Json(true));
    if (!inputs.migration_pending) return;
    const auto& data_directory = environment::runtime_environment().profile.dataDirectory;
    if (auto finished = storage::finish_identity_migration(inputs.app_support_dir, data_directory);
        !finished)
        logging::log(logging::Level::Error, "quillmorne",
                     "Could not finalize identity migration: " + finished.error());
}

}  // namespace

bool is_login_item_launch(const std::optional<platform::LaunchEvent>& event) {
    // The order protects the dereferences: no event, another event or missing property data each
    // give false before the value is read.
    return event && event->event_id == kOpenApplication && event->prop_data_enum &&
           *event->prop_data_enum == kLaunchedAsLoginItem;
}

// The argument outranks the other two sources. "--minimized" alone gives login and hidden without
// asking for the launch event. No arguments and the marker "hidden" give hidden but not login. A
// login item launch with the marker "about" gives login, hidden and open_about together.
LaunchMode decide_launch_mode(
    const std::vector<std::string>& args,
    const std::function<std::optional<platform::LaunchEvent>()>& launch_event,
    const std::optional<std::string>& relaunch_marker) {
    LaunchMode mode;
    if (has_argument(args, "--minimized")) {
        mode.login_launch = true;
        mode.hidden = true;
    } else {
        // The function may be empty, which counts as no login launch; it is called at most once.
        mode.login_launch = launch_event && is_login_item_launch(launch_event());
        mode.hidden = mode.login_launch || relaunch_marker == "hidden";
    }
    mode.open_about = has_argument(args, "--open-about") || relaunch_marker == "about";
    return mode;
}

int tray_icon_size(double s) {
    if (s >= 1.75) return 32;
    if (s >= 1.375) return 24;
    if (s >= 1.125) return 20;
    return 16;
}

std::string tray_icon_size_line(double scale_factor) {
    char factor[64];
    // A factor of 1.5 ends up as "[tray] icon size=24px for scale factor 1.50".
    std::snprintf(factor, sizeof factor, "%.2f", scale_factor);
    return "[tray] icon size=" + std::to_string(tray_icon_size(scale_factor)) +
           "px for scale factor " + factor;
}

shell::WindowOptions tray_popup_options() {
    shell::WindowOptions o;
    o.label = "tray-menu";
    o.url = "tray-menu.html";
    o.title = "quillmorne";
    o.width = window::kTrayMenuWidth;
    o.height = window::kTrayMenuHeight;
    o.resizable = false;
    // Starts invisible and unfocused, so creating it at start-up takes no focus from another
    // window; a click on the icon brings it up.
    o.visible = false;
    o.transparent = true;
    o.decorations = false;
    o.always_on_top = true;
    o.always_on_bottom = false;
    o.focused = false;
    o.shadow = false;
    o.load_when_shown = true;
    return o;
}

// Gathers every offending window, not just the first, and gives the length of the arguments, not
// their text. A present but empty value counts too: "main" with 12 bytes and "panel" with none
// give "main(argsLen=12), panel(argsLen=0)".
std::optional<std::string> webview_configuration_problem(
    const std::vector<shell::WindowOptions>& windows) {
    std::string offenders;
    for (const auto& w : windows) {
        if (!w.additional_browser_args) continue;
        if (!offenders.empty()) offenders += ", ";
        offenders +=
            w.label + "(argsLen=" + std::to_string(w.additional_browser_args->size()) + ")";
    }
    // An entry is never empty, since it has at least its "(argsLen=" part, so an empty text means
    // no offender.
    if (offenders.empty()) return std::nullopt;
    return "per-window additionalBrowserArgs is forbidden for shared WebView2 data: " + offenders;
}

// The storage, the window state and the keyboard hook manager must be managed before this runs,
// and the clock and system info ports must be set: they are used without a test.
util::Status setup_app(shell::App& app, const SetupInputs& inputs, AppServices& services) {
    const auto& ports = services.ports();
    auto& phases = services.phases();
    // The updater plugin exists only with updates on; the update service
    // below records the outcome of an install that restarted us either way.
    const bool updates_enabled = environment::current_environment().updatesEnabled;
    if (updates_enabled) {
        // A failure here returns before the stored update attempt is read, so the next start can
        // still judge it.
        if (auto registered = app.register_plugin("updater"); !registered) return registered;
    }
    auto& storage = app.state<storage::Storage>();
    register_update_service(app, storage, ports, updates_enabled, services.spawn_blocking(),
                            services.delayed_tasks());

    // Taken now so that it counts once even when a later step fails.
    const auto relaunch_marker = take_relaunch_marker(storage);

    // Checked before any window or menu exists, so a bad configuration shows nothing.
    if (auto problem = webview_configuration_problem(app.context().config.windows)) {
        logging::log(logging::Level::Error, "quillmorne",
                     "WebView2 configuration invariant failed: " + *problem);
        return util::make_error(*problem);
    }

    // A menu-bar application with its menu.
    if (auto policy = app.set_activation_policy(shell::ActivationPolicy::Accessory); !policy)
        return policy;
    // The menu's language comes from the system info port, as the tray texts do further down.
    if (auto menu = install_application_menu(app, *ports.system_info); !menu) return menu;

    // The keyboard hook before any window, so dictation works as early as
    // possible; the launch mode is decided after it (its line shows login=false).
    app.state<keyboard::KeyboardHookManager>().start(app, "", "", inputs.dictation_shortcuts);
    phases.log("hook");

    // The closure borrows the ports by reference, which holds because it is called only inside
    // this call.
    const auto mode = decide_launch_mode(
        app.args(), [&ports] { return ports.system_info->current_launch_event(); },
        relaunch_marker);
    phases.set_login_launch(mode.login_launch);
    // A hidden launch keeps the accessory policy set above; a visible one switches to the regular
    // policy in here.
    present_main_window(app, mode);

    // The tray icon's size line reads the main window's scale factor.
    if (auto popup = create_tray_popup(app); !popup) return popup;
    // The popup already exists when the icon appears, so the first click finds it.
    if (auto tray = create_tray_icon(app, *ports.system_info); !tray) return tray;

    // Long-running services.
    context::start_foreground_watch(app);
    // No step from the foreground watcher onwards returns an error, so a failed set-up never
    // leaves the watcher, the update scheduler or the prewarm running.
    keyboard::clear_global_shortcuts(app);
    updates::spawn_update_scheduler(app);
    services.prewarm().start(app);

    // The identity migration is finished only after the login item of the
    // new identity is in place, so a failure leaves it for the next start.
    sync_login_item_and_finish_migration(app, storage, inputs);
    // Reached even when the login item or the migration failed, so this line tells that the pass
    // ended, not that both succeeded.
    phases.log("setup");
    return {};
}

}  // namespace quillmorne::app
