/*
 * Prepares everything the shell needs before its event loop starts. The application context is
 * built on a separate large-stack thread, whose failures come back as ordinary error values
 * instead of exceptions. Profile values are turned into a page script, an updater address and
 * configuration overrides. The assembly step then creates the long-lived state objects from one
 * set of platform ports, registers them with the builder and installs handlers that capture what
 * they need. Creation order matters there, because some states are handed objects made a few lines
 * earlier.
 */
#include "app/builder.h"

#include <pthread.h>

#include <cstdio>
#include <cstring>
#include <exception>

#include "app/dictation_wiring.h"
#include "app/events.h"
#include "app/meeting_wiring.h"
#include "assets/assets.h"
#include "auth/auth_state.h"
#include "commands/commands.h"
#include "config/config.h"
#include "context/context_detector.h"
#include "keyboard/hook_manager.h"
#include "keyboard/hook_thread.h"
#include "logging/log.h"
#include "macos/system_services.h"
#include "meeting/meeting_capture.h"
#include "meeting/store/meeting_store.h"
#include "util/thread_name.h"
#include "window/overlay.h"
#include "window/window_state.h"

namespace quillmorne::app {
namespace {

// Lives on the creating thread's stack and only borrows the work, so it is valid just until the
// join. The worker writes the failure and the creator reads it after joining, which is why no lock
// is needed.
struct ThreadJob {
    std::string name;
    const std::function<void()>* work;
    std::optional<std::string> failure;
};

// Nothing may be thrown out of a thread's start function, as that would terminate the process.
// Both catch clauses therefore turn an exception into text that the creator can return.
void* thread_entry(void* arg) {
    auto* job = static_cast<ThreadJob*>(arg);
    util::set_current_thread_name(job->name);
    try {
        (*job->work)();
    } catch (const std::exception& e) {
        // Copied into a string because the exception object is gone once the catch block ends.
        job->failure = e.what();
    } catch (...) {
        job->failure = "unknown failure";
    }
    if (job->failure) {
        // Recorded on this thread, as a panic of it would be.
        logging::log_panic_line();
        // The whole line goes out in one call so that output from other threads cannot land in the
        // middle of it.
        std::fputs(("thread '" + job->name + "' failed: " + *job->failure + "\n").c_str(), stderr);
    }
    return nullptr;
}

}  // namespace

std::string environment_init_script(std::string_view profile_text) {
    std::string script =
        "Object.defineProperty(window, '__QUILLMORNE_RUNTIME_PROFILE__', { value: Object.freeze(";
    // Pasted in as a JavaScript expression, with no quoting or escaping. The text must be a
    // complete expression: {"a":1} gives Object.freeze({"a":1}), while an empty or cut-off text
    // makes the whole script fail.
    script += profile_text;
    script += ") });";
    return script;
}

// Trims only the view, so the caller's text is untouched. For example, "base//" with channel
// "beta" becomes "base/desktop-updates/beta/latest-macos.json". A base made only of slashes ends
// up empty, and the result then starts at "/desktop-updates/".
std::string updater_endpoint(std::string_view base_url, std::string_view channel) {
    while (!base_url.empty() && base_url.back() == '/') base_url.remove_suffix(1);
    std::string endpoint(base_url);
    endpoint += "/desktop-updates/";
    endpoint += channel;
    endpoint += "/latest-macos.json";
    return endpoint;
}

void apply_profile_overrides(shell::AppConfig& config,
                             const environment::PublicEnvironment& profile) {
    config.identifier = profile.appIdentifier;
    config.product_name = profile.productName;
    // The section is edited by key below, so anything that is not an object is replaced by an
    // empty one first. Sections of other plugins are kept when it already is an object.
    if (!config.plugins.is_object()) config.plugins = util::Json::object();
    if (profile.updatesEnabled) {
        util::Json updater = util::Json::object();
        updater["pubkey"] = profile.updatePublicKey;
        updater["endpoints"] =
            util::Json::array({updater_endpoint(profile.updateBaseUrl, profile.updateChannel)});
        updater["requireSignedVersion"] = true;
        updater["windows"] = util::Json{{"installMode", "quiet"}};
        // Assigns the section as a whole, so updater keys already present in the configuration do
        // not survive beside the new ones.
        config.plugins["updater"] = std::move(updater);
    } else {
        config.plugins.erase("updater");
    }
}

std::optional<ThreadRunError> run_on_thread_with_stack(const std::string& name,
                                                       std::size_t stack_bytes,
                                                       const std::function<void()>& work) {
    pthread_attr_t attr;
    // The pthread calls return their error number instead of setting errno, so the returned value
    // is what gets translated to text.
    if (int rc = pthread_attr_init(&attr); rc != 0) return ThreadRunError{true, std::strerror(rc)};
    ThreadJob job{name, &work, std::nullopt};
    pthread_t thread;
    // A refused stack size skips the creation and is reported in the same way, as a thread that
    // was not created.
    int rc = pthread_attr_setstacksize(&attr, stack_bytes);
    if (rc == 0) rc = pthread_create(&thread, &attr, thread_entry, &job);
    // Released on both paths; a thread that is already running does not depend on the attributes
    // it was created with.
    pthread_attr_destroy(&attr);
    if (rc != 0) return ThreadRunError{true, std::strerror(rc)};
    // The job and the caller's captured variables are used by the other thread, so this function
    // must not return before it ends.
    pthread_join(thread, nullptr);
    if (job.failure) return ThreadRunError{false, *job.failure};
    return std::nullopt;
}

util::Result<shell::AppContext> build_app_context() {
    // Filled by the worker through the captured reference. It is empty until then, and a run
    // without a failure means the assignment was completed, so the final dereference needs no
    // check.
    std::optional<shell::AppContext> context;
    auto failure = run_on_thread_with_stack("generate-app-context", kConfigThreadStack, [&] {
        context = config::app_context(assets::embedded_assets());
    });
    if (failure) {
        if (failure->not_created)
            return util::make_error("unable to create thread with 8MiB stack: " + failure->message);
        return util::make_error("the generated application context failed during its creation: " +
                                failure->message);
    }
    return std::move(*context);
}

// Takes the inputs by value because parts of them are moved into handlers: the setup and the
// command table must not be read after their handlers are installed. The services are copied each
// time, since several handlers share them.
shell::Builder assemble_builder(BuilderInputs inputs) {
    shell::Builder builder;
    builder.add_plugin({"single-instance", std::nullopt, util::Json::object()});
    builder.add_plugin(
        {"environment", environment_init_script(inputs.profile_text), util::Json::object()});
    builder.add_plugin({"distribution", std::nullopt, util::Json::object()});

    const auto& ports = inputs.services->ports();
    builder.manage(inputs.storage);
    auth::AuthDeps auth_deps;
    auth_deps.clock = ports.clock;
    auth_deps.keychain = ports.keychain;
    if (!inputs.clients) {
        // A local run's development profile trusts its stand-in's authority
        // too (fixed at build time); every other build the system's only.
        net::ClientOptions options;
        options.extra_trust_pem = environment::extra_trust_pem(environment::current_environment());
        inputs.clients = std::make_shared<net::ClientFactory>(std::move(options));
    }
    auth_deps.clients = inputs.clients;
    auth_deps.process = ports.process;
    builder.manage(std::make_shared<auth::AuthState>(std::move(auth_deps)));
    // One instance is both managed and given to the overlay, so both see the same window state.
    auto window_state = std::make_shared<window::WindowState>(ports.clock);
    builder.manage(window_state);
    const auto& tasks = inputs.services->delayed_tasks();
    builder.manage(std::make_shared<window::Overlay>(window_state, ports.clock, ports.panels,
                                                     window::OverlayHooks{}, tasks));
    builder.manage(std::make_shared<keyboard::KeyboardHookManager>(
        ports.clock, keyboard::make_hook_thread_body(keyboard::hook_ports_from(ports)),
        ports.input_synth));
    // Created before the text inserter, which is built from its focus capture, and managed only
    // afterwards.
    auto detector = make_context_detector(ports);
    builder.manage(make_text_inserter(ports, *detector, tasks));
    builder.manage(detector);
    macos::manage_system_services(builder, ports, tasks);
    // Staging folders of a finish that a crash cut short hold nothing of value.
    meeting::sweep_unfinished_recordings(environment::data_dir());
    MeetingWiringOptions meeting_options;
    if (inputs.runtime)
        meeting_options.spawn_blocking =
            [runtime = std::weak_ptr(inputs.runtime)](std::function<void()> task) {
                // Gone (the exit): the ending stays with the core, which runs it.
                if (auto pool = runtime.lock()) pool->spawn_blocking(std::move(task));
            };
    make_meeting_parts(environment::data_dir() / "meetings.db", ports, std::move(meeting_options))
        .each([&](auto owner) { builder.manage(std::move(owner)); });
    // Uses the same database path as the meeting parts above; a change to the file name has to be
    // made in both places.
    builder.manage(std::make_shared<meeting::store::MeetingStore>(
        environment::data_dir() / "meetings.db", environment::data_dir(), ports.clock));

    auto& handlers = builder.handlers();
    if (inputs.runtime && inputs.services) {
        inputs.services->set_spawn_blocking(
            [runtime = std::weak_ptr(inputs.runtime)](std::function<void()> task) {
                // The weak pointer keeps this callback from prolonging the runtime's life. A task
                // that arrives after the runtime is gone is dropped without being run.
                if (auto pool = runtime.lock()) pool->spawn_blocking(std::move(task));
            });
    }
    handlers.setup = [setup = std::move(inputs.setup),
                      services = inputs.services](shell::App& app) {
        auto status = setup_app(app, setup, *services);
        // The shell stops the process with the failure; the log keeps its panic line.
        if (!status) logging::log_panic_line();
        return status;
    };
    handlers.page_load = [services = inputs.services](shell::App& app, const std::string& label,
                                                      const shell::PageLoadEvent& event) {
        // The start-up timing gets the event first and does not depend on an overlay being
        // managed.
        on_page_load(services->phases(), label, event);
        if (auto overlay = app.try_state<window::Overlay>())
            overlay->on_page_load(app, label, event);
    };

    builder.add_plugin({"clipboard-manager", std::nullopt, util::Json::object()});
    builder.add_plugin({"global-shortcut", std::nullopt, util::Json::object()});
    builder.add_plugin({"autostart", std::nullopt,
                        util::Json{{"macosLauncher", "LaunchAgent"},
                                   {"args", util::Json::array({"--minimized"})}}});

    // Unlike the callbacks above, this one holds a strong reference, so the runtime lives at least
    // as long as the handler. The table and the runtime must both be set, as each command
    // dereferences them.
    handlers.invoke = [table = std::move(inputs.commands), runtime = inputs.runtime](
                          shell::App& app, shell::Invocation call) {
        return commands::invoke_handler(app, *table, *runtime, std::move(call));
    };
    handlers.window_event = on_window_event;
    handlers.run_event = on_run_event;
    handlers.second_instance = on_second_instance;
    return builder;
}

}  // namespace quillmorne::app
