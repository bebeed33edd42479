#pragma once
// A simulated Mac for the system-service tests: a fresh simulated platform
// (its own root folder) whose ports the services under test receive; the
// log lines the services write; a small fake shell App; and a driver that
// advances the simulated clock while blocking code runs on another thread.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "macos/native_log.h"
#include "platform/ports.h"
#include "platform/sim/sim_platform.h"
#include "platform/sim/sim_system_services.h"
#include "shell/shell.h"

namespace quillmorne::macos::test {

namespace sim = platform::sim;

class SimMac : public ::testing::Test {
  protected:
    void SetUp() override {
        platform_ = sim::make_sim_platform();
        sys_ = platform_.services;
    }
    void TearDown() override { main_queue_.close(); }

    const platform::Ports& ports() const { return *platform_.ports; }
    // Collects the lines a service logs.
    LogSink log_sink() {
        return [this](std::string_view line) {
            std::lock_guard lock(log_mutex_);
            log_.emplace_back(line);
        };
    }
    std::vector<std::string> log() {
        std::lock_guard lock(log_mutex_);
        return log_;
    }
    sim::SimClock& clock() { return *platform_.clock; }
    // Where a path of the simulated Mac lives on this machine.
    std::filesystem::path host(const std::filesystem::path& mac_path) {
        return sys_.files->host_path(mac_path);
    }
    // The main thread's queue as the shell would own it; the test thread serves it.
    runtime::MainQueue main_queue_;

    // Runs fn on a thread; whenever it sleeps on the clock, time moves on by
    // `step`. Returns fn's result.
    template <class F>
    auto drive(F&& fn, std::chrono::milliseconds step = std::chrono::milliseconds(20)) {
        auto future = std::async(std::launch::async, std::forward<F>(fn));
        auto ready = [&] {
            return future.wait_for(std::chrono::milliseconds(0)) == std::future_status::ready;
        };
        while (!ready()) {
            const int sleeping = clock().sleepers();
            if (sleeping == 0) {
                std::this_thread::sleep_for(std::chrono::microseconds(200));
                continue;
            }
            clock().advance(step);
            // Let the woken sleeper run before time moves on again.
            for (int spin = 0; spin < 40 && !ready() && clock().sleepers() >= sleeping; ++spin)
                std::this_thread::sleep_for(std::chrono::microseconds(50));
        }
        return future.get();
    }

    sim::SimPlatform platform_;
    sim::SimSystemServices sys_;
    std::mutex log_mutex_;
    std::vector<std::string> log_;
};

// A temporary folder removed afterwards.
struct TempDir {
    TempDir();
    ~TempDir();
    std::filesystem::path path;
};

// The shell's application handle, as far as the system services use it.
class FakeApp : public shell::App {
  public:
    const shell::AppContext& context() const override;
    const std::vector<std::string>& args() const override { return args_; }
    shell::Status emit(const std::string&, const shell::Json&) override { return {}; }
    shell::Status emit_to(const std::string&, const std::string&, const shell::Json&) override {
        return {};
    }
    std::shared_ptr<shell::Window> get_window(const std::string&) override { return nullptr; }
    std::vector<std::shared_ptr<shell::Window>> windows() override { return {}; }
    shell::Result<std::shared_ptr<shell::Window>> create_window(
        const shell::WindowOptions&) override {
        return util::make_error("no windows here");
    }
    shell::Status set_activation_policy(shell::ActivationPolicy) override { return {}; }
    shell::Status set_menu(const shell::Menu&,
                           std::function<void(App&, const std::string&)>) override {
        return {};
    }
    shell::Status create_tray(const shell::TrayOptions&,
                              std::function<void(App&, const shell::TrayEvent&)>) override {
        return {};
    }
    shell::Result<std::vector<shell::Monitor>> monitors() override {
        return std::vector<shell::Monitor>{};
    }
    shell::Result<shell::Monitor> primary_monitor() override { return shell::Monitor{}; }
    shell::Result<shell::Position> cursor_position() override { return shell::Position{}; }
    shell::Status clipboard_write_text(const std::string& text) override {
        if (clipboard_fails)
            return util::make_error(
                "The native clipboard is not accessible due to being held by another party.");
        clipboard = text;
        return {};
    }
    shell::Result<std::string> clipboard_read_text() override { return clipboard; }
    shell::GlobalShortcuts& global_shortcuts() override;
    shell::Autostart& autostart() override { return autostart_; }
    shell::Status register_plugin(const std::string&) override { return {}; }
    void exit(int code) override { exit_codes.push_back(code); }
    void restart() override { ++restarts; }
    runtime::MainQueue& main_queue() override { return queue_; }
    runtime::MainQueue queue_;

    class FakeAutostart : public shell::Autostart {
      public:
        shell::Status enable() override {
            enabled = true;
            return {};
        }
        shell::Status disable() override {
            enabled = false;
            ++disables;
            return {};
        }
        shell::Result<bool> is_enabled() override { return enabled; }
        bool enabled = false;
        int disables = 0;
    };

    std::string clipboard;
    bool clipboard_fails = false;
    std::vector<int> exit_codes;
    int restarts = 0;
    FakeAutostart autostart_;

  private:
    std::vector<std::string> args_;
};

}  // namespace quillmorne::macos::test
