#pragma once
// Shared test fixtures of the application tests: a temporary HOME, the
// simulated platform, the log file's text, and a headless app with the
// managed states the start-up hands to the shell.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "auth/auth_state.h"
#include "context/context_detector.h"
#include "environment/environment.h"
#include "keyboard/hook_manager.h"
#include "logging/log.h"
#include "meeting/meeting_state.h"
#include "platform/ports.h"
#include "platform/sim/sim_platform.h"
#include "runtime/runtime.h"
#include "shell/headless/headless.h"
#include "storage/storage.h"
#include "util/thread_name.h"
#include "window/window_state.h"

namespace quillmorne::testing {

namespace fs = std::filesystem;

// A fresh HOME for one test; restored afterwards.
class TempHome {
  public:
    TempHome() {
        char pattern[] = "/tmp/qm-h6-XXXXXX";
        path_ = ::mkdtemp(pattern);
        if (const char* old = std::getenv("HOME")) old_ = old;
        ::setenv("HOME", path_.c_str(), 1);
    }
    ~TempHome() {
        if (old_) ::setenv("HOME", old_->c_str(), 1);
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    const fs::path& path() const { return path_; }

  private:
    fs::path path_;
    std::optional<std::string> old_;
};

inline platform::sim::SimPlatform install_sim() {
    auto sim = platform::sim::make_sim_platform();
    platform::install_ports(sim.ports);
    return sim;
}

inline std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

inline std::string log_text() {
    return read_file(environment::data_dir() / "logs" / "quillmorne.log");
}

inline std::size_t count_of(const std::string& text, const std::string& needle) {
    std::size_t n = 0;
    for (auto at = text.find(needle); at != std::string::npos;
         at = text.find(needle, at + needle.size()))
        ++n;
    return n;
}

// An app context with the package identity and, optionally, the main window.
inline shell::AppContext small_context(bool with_main = true) {
    shell::AppContext context;
    context.package.name = "quillmorne";
    context.package.version = "0.9.0";
    context.config.product_name = "quillmorne";
    context.config.version = "0.9.0";
    if (with_main) {
        shell::WindowOptions main;
        main.label = "main";
        main.url = "index.html";
        main.title = "quillmorne";
        main.visible = false;
        context.config.windows.push_back(main);
    }
    return context;
}

// The managed states as the start-up builds them, around a store in HOME.
struct AppFixture {
    std::shared_ptr<storage::Storage> storage;
    std::unique_ptr<shell::headless::HeadlessApp> app;
};

inline AppFixture make_app(std::vector<std::string> args = {"quillmorne"}, bool with_main = true,
                           shell::Handlers handlers = {}) {
    util::mark_main_thread();
    AppFixture f;
    auto opened =
        storage::Storage::open(environment::data_dir() / "quillmorne.db", platform::ports().clock);
    EXPECT_TRUE(opened.ok()) << (opened.ok() ? "" : opened.error());
    f.storage = opened.value();
    shell::Builder builder;
    builder.manage(f.storage);
    builder.manage(std::make_shared<auth::AuthState>());
    builder.manage(std::make_shared<window::WindowState>());
    builder.manage(std::make_shared<keyboard::KeyboardHookManager>());
    builder.manage(std::make_shared<context::ContextDetector>());
    builder.manage(
        std::make_shared<meeting::MeetingState>(environment::data_dir() / "meetings.db"));
    builder.handlers() = std::move(handlers);
    auto context = small_context(with_main);
    f.app = shell::headless::build(std::move(builder), context, std::move(args));
    // The loop is not run here: create the configured windows as it would.
    for (const auto& options : context.config.windows) {
        auto created = f.app->create_window(options);
        EXPECT_TRUE(created.ok());
    }
    return f;
}

}  // namespace quillmorne::testing
