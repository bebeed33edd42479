#pragma once
// A simulated Mac for the system-service tests: a fresh simulated platform
// (its own root folder) whose ports the services under test receive, and the
// log lines the services write. The fake shell App and the clock driver are
// the shared ones of tests/support.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "macos/native_log.h"
#include "platform/ports.h"
#include "platform/sim/sim_platform.h"
#include "platform/sim/sim_system_services.h"
#include "runtime/runtime.h"
#include "support/fake_app.h"
#include "support/sim_clock.h"

namespace quillmorne::macos::test {

namespace sim = platform::sim;
using quillmorne::testing::FakeApp;

class SimMac : public ::testing::Test {
  protected:
    void SetUp() override {
        platform_ = quillmorne::testing::make_sim();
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
    // Runs fn while the simulated clock moves on whenever it sleeps.
    template <class F>
    auto drive(F&& fn, std::chrono::milliseconds step = std::chrono::milliseconds(20)) {
        return quillmorne::testing::drive_clock(clock(), std::forward<F>(fn), step);
    }

    // The main thread's queue as the shell would own it; the test thread serves it.
    runtime::MainQueue main_queue_;
    sim::SimPlatform platform_;
    sim::SimSystemServices sys_;
    std::mutex log_mutex_;
    std::vector<std::string> log_;
};

}  // namespace quillmorne::macos::test
