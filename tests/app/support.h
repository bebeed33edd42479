#pragma once
// The application tests' fixture: a headless app with the managed states the
// start-up hands to the shell, on the simulated Mac, in a temporary HOME.

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "app/dictation_wiring.h"
#include "app/meeting_wiring.h"
#include "app/services.h"
#include "app/startup.h"
#include "auth/auth_state.h"
#include "context/context_detector.h"
#include "environment/environment.h"
#include "keyboard/hook_manager.h"
#include "logging/log.h"
#include "shell/headless/headless.h"
#include "storage/storage.h"
#include "support/headless_app.h"
#include "support/sim_clock.h"
#include "support/temp_home.h"
#include "window/overlay.h"
#include "window/window_state.h"

namespace quillmorne::testing {

namespace fs = std::filesystem;

inline std::string log_text() {
    return read_file(environment::data_dir() / "logs" / "quillmorne.log");
}

// The services as the composition root makes them, with the start instant at
// the simulated clock's present.
inline std::shared_ptr<app::AppServices> make_services(const platform::sim::SimPlatform& sim) {
    return std::make_shared<app::AppServices>(
        sim.ports, std::make_shared<app::StartupPhases>(sim.clock, sim.clock->uptime_raw_ns()));
}

// The managed states as the start-up builds them, around a store in HOME.
// Members end in reverse: the services' threads stop before the app goes.
struct AppFixture {
    std::shared_ptr<storage::Storage> storage;
    std::unique_ptr<shell::headless::HeadlessApp> app;
    std::shared_ptr<app::AppServices> services;

    AppFixture() = default;
    AppFixture(AppFixture&&) = default;
    AppFixture& operator=(AppFixture&& other) {
        if (services && app) services->stop(*app);
        services = std::move(other.services);
        app = std::move(other.app);
        storage = std::move(other.storage);
        return *this;
    }
    ~AppFixture() {
        if (services && app) services->stop(*app);
    }
};

inline AppFixture make_app(const platform::sim::SimPlatform& sim,
                           std::vector<std::string> args = {"quillmorne"}, bool with_main = true,
                           shell::Handlers handlers = {}) {
    AppFixture f;
    auto opened = storage::Storage::open(environment::data_dir() / "quillmorne.db", sim.clock);
    EXPECT_TRUE(opened.ok()) << (opened.ok() ? "" : opened.error());
    f.storage = opened.value();
    f.services = make_services(sim);
    shell::Builder builder;
    builder.manage(f.storage);
    auth::AuthDeps auth_deps;
    auth_deps.clock = sim.clock;
    auth_deps.keychain = sim.keychain;
    auth_deps.clients = std::make_shared<net::ClientFactory>();
    builder.manage(std::make_shared<auth::AuthState>(std::move(auth_deps)));
    auto window_state = std::make_shared<window::WindowState>(sim.clock);
    builder.manage(window_state);
    builder.manage(std::make_shared<window::Overlay>(window_state, sim.clock, sim.ports->panels));
    builder.manage(std::make_shared<keyboard::KeyboardHookManager>(sim.clock));
    auto detector = app::make_context_detector(*sim.ports);
    builder.manage(app::make_text_inserter(*sim.ports, *detector));
    builder.manage(detector);
    app::make_meeting_parts(environment::data_dir() / "meetings.db", *sim.ports)
        .each([&](auto owner) { builder.manage(std::move(owner)); });
    builder.handlers() = std::move(handlers);
    f.app = make_headless_app(std::move(builder), std::move(args), with_main);
    return f;
}

}  // namespace quillmorne::testing
