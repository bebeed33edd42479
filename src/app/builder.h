#pragma once
// The application builder: the plugins, the managed states and
// the handlers; the configuration built on its own thread with an 8 MiB stack;
// and the overrides from the runtime profile.

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/setup.h"
#include "commands/table.h"
#include "environment/environment.h"
#include "net/http.h"
#include "shell/shell.h"
#include "storage/storage.h"

namespace quillmorne::app {

// The "environment" plugin's script: the profile text, unchanged, frozen into
// a non-writable window.__QUILLMORNE_RUNTIME_PROFILE__.
std::string environment_init_script(std::string_view profile_text);

// "{base}/desktop-updates/{channel}/latest-macos.json", every trailing '/'
// of the base removed first.
std::string updater_endpoint(std::string_view base_url, std::string_view channel);

// identifier, productName and the "updater" plugin section (replaced when
// updates are on, removed when they are off).
void apply_profile_overrides(shell::AppConfig& config,
                             const environment::PublicEnvironment& profile);

inline constexpr std::size_t kConfigThreadStack = 8 * 1024 * 1024;

struct ThreadRunError {
    bool not_created = false;  // the thread could not be created at all
    std::string message;       // creation: the system error; work: what failed
};
// Runs `work` on a new thread with the given stack size and name, and waits
// for it. An exception inside is recorded on that thread (its panic line) and
// answered as a failed run.
std::optional<ThreadRunError> run_on_thread_with_stack(const std::string& name,
                                                       std::size_t stack_bytes,
                                                       const std::function<void()>& work);

// Builds the application context on the configuration thread; the message of
// a start-up stop on failure.
util::Result<shell::AppContext> build_app_context();

struct BuilderInputs {
    std::shared_ptr<storage::Storage> storage;
    std::string profile_text;
    SetupInputs setup;
    std::shared_ptr<const commands::CommandTable> commands;
    // Runs the async and blocking rows; outlives the shell's loop.
    std::shared_ptr<runtime::AsyncRuntime> runtime;
    // The ports the managed states are built with, the start-up timing and
    // the set-up step's threads.
    std::shared_ptr<AppServices> services;
    // The HTTP clients of the account code. Null: a factory with the system's
    // trust, plus the stand-in's authority in a local run's development build.
    std::shared_ptr<net::ClientFactory> clients;
};

// Plugins "single-instance", "environment", "distribution", the managed
// states (Storage, AuthState, WindowState, KeyboardHookManager,
// ContextDetector, TextInserter, the meeting owners), the set-up and page-load handlers, plugins
// "clipboard-manager", "global-shortcut", "autostart" (launch agent,
// "--minimized"), the command dispatcher and the window, run and
// second-instance handlers.
shell::Builder assemble_builder(BuilderInputs inputs);

}  // namespace quillmorne::app
