#pragma once
// The meeting side on a simulated Mac: a headless app (real window records)
// whose main queue the test thread serves, the meeting owners as the app
// wires them (managed, with their log lines collected and their thread
// starts countable and failable), the command table, and helpers that move
// the simulated clock.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "app/meeting_wiring.h"
#include "commands/commands.h"
#include "runtime/owned_thread.h"
#include "runtime/runtime.h"
#include "support/fake_app.h"
#include "support/headless_app.h"
#include "support/sim_clock.h"
#include "support/temp_dir.h"
#include "util/thread_name.h"

namespace quillmorne::meeting::test {

using util::Json;
namespace sim = platform::sim;

// One runtime for the test program: its workers end with it.
inline runtime::AsyncRuntime& meeting_runtime() {
    static runtime::AsyncRuntime rt(runtime::AsyncRuntime::kCommandWorkers,
                                    runtime::AsyncRuntime::kBlockingThreads);
    return rt;
}

class MeetingFixture : public ::testing::Test {
  protected:
    void SetUp() override {
        sim_ = quillmorne::testing::make_sim();
        // A poller given new work, a thread asked to stop: settle() waits for them.
        sim_.clock->follow_stop_wakeups();
        sim_.system_info->set_process_id(4242);  // the program's own pid
        app_ = quillmorne::testing::make_headless_app();
        // One Retina screen of 1440 x 900 points, the pointer on it.
        app_->set_monitors({shell::Monitor{"Built-in", {0, 0}, {2880, 1800}, 2.0}});
        app_->set_cursor_position({200, 200});
        app::MeetingWiringOptions options;
        options.log = [this](logging::Level, std::string_view target, std::string_view text) {
            std::lock_guard lock(mutex_);
            logs_.push_back(std::string(target) + " " + std::string(text));
        };
        options.start_thread = [this](const std::string& name,
                                      std::function<void(std::stop_token)> body) {
            {
                std::lock_guard lock(mutex_);
                starts_.push_back(name);
                if (failing_.count(name))
                    throw std::system_error(
                        std::make_error_code(std::errc::resource_unavailable_try_again));
            }
            // The clock's settle() waits for a new thread until it first
            // sleeps on the clock or ends, as for one an advance woke.
            sim_.clock->hold();
            return runtime::OwnedThread::spawn(
                name, [clock = sim_.clock, body = std::move(body)](std::stop_token stop) {
                    clock->hold_taken();
                    body(stop);
                });
        };
        // The endings the main thread hands off go to the test program's
        // blocking pool; settle() waits for them as for a started thread.
        options.spawn_blocking = [this](std::function<void()> task) {
            {
                std::lock_guard lock(mutex_);
                ++endings_handed_off_;
            }
            sim_.clock->hold();
            meeting_runtime().spawn_blocking([clock = sim_.clock, task = std::move(task)] {
                clock->hold_taken();
                struct Idle {
                    sim::SimClock& clock;
                    ~Idle() { clock.idle(); }
                } idle{*clock};
                task();
            });
        };
        options.detectors = detectors_;
        auto parts = app::make_meeting_parts(dir_.path() / "meetings.db", *sim_.ports, options);
        parts.each([&](auto owner) { app_->manage(std::move(owner)); });
        core_ = parts.core;
        capture_ = parts.capture;
        window_ = parts.window;
        calls_ = parts.calls;
        hot_keys_ = parts.hot_keys;
        table_ = commands::build_command_table();
    }

    void TearDown() override {
        // On the main thread the stop hands the joins to a helper.
        app::shut_down_meeting(*app_);
        EXPECT_TRUE(quillmorne::testing::settle_serving(clock(), app_->main_queue()));
        app_->main_queue().run_pending();
    }

    struct Reply {
        bool ok = false;
        Json value;
    };
    // One page call from the window `label`; the main queue is served while
    // it runs (async rows post there).
    Reply call(const std::string& command, Json args = Json::object(),
               const std::string& label = "meeting", runtime::AsyncRuntime* runtime = nullptr) {
        auto responder = std::make_shared<quillmorne::testing::RecordingResponder>();
        auto inv = quillmorne::testing::make_call(command, std::move(args), responder, label);
        const bool handled = commands::invoke_handler(
            *app_, table_, runtime ? *runtime : meeting_runtime(), std::move(inv));
        EXPECT_TRUE(handled) << command;
        // The answer wakes the main queue this thread serves meanwhile.
        responder->on_answer([&queue = app_->main_queue()] { queue.post([] {}); });
        // A condition: a margin a loaded machine cannot use up.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
        app_->main_queue().serve_until([&] {
            return responder->answers() > 0 || std::chrono::steady_clock::now() >= deadline;
        });
        responder->on_answer(nullptr);
        auto reply = responder->take(std::chrono::milliseconds(0));
        if (!reply) {
            ADD_FAILURE() << command << " gave no answer";
            return {};
        }
        return {reply->ok, std::move(reply->value)};
    }

    void serve() { app_->main_queue().run_pending(); }
    // Lets the threads that started, or that the clock or their stop token
    // woke, run until each sleeps on the clock again or ends, serving the
    // main queue meanwhile.
    void settle() {
        EXPECT_TRUE(quillmorne::testing::settle_serving(clock(), app_->main_queue()));
        serve();
    }
    // Moves the clock on once `sleepers` threads sleep on it, then lets them
    // run until they sleep again (or end), serving the main queue meanwhile.
    void advance(std::chrono::milliseconds by, int sleepers) {
        auto& queue = app_->main_queue();
        ASSERT_TRUE(quillmorne::testing::serving(
            queue, [&] { return clock().wait_for_sleepers(sleepers); }))
            << "only " << clock().sleepers() << " of " << sleepers << " threads sleep";
        sim_.clock->advance(by);
        // The woken threads run until they sleep again or end; those that wait
        // for the main thread (this one) meanwhile are served.
        EXPECT_TRUE(quillmorne::testing::settle_serving(clock(), queue));
        serve();
    }

    sim::SimClock& clock() { return *sim_.clock; }
    sim::SimSystemServices& services() { return sim_.services; }
    std::vector<std::string> logs() {
        std::lock_guard lock(mutex_);
        return logs_;
    }
    int starts_of(const std::string& name) {
        std::lock_guard lock(mutex_);
        return static_cast<int>(std::count(starts_.begin(), starts_.end(), name));
    }
    // Endings handed to the blocking pool.
    int endings_handed_off() {
        std::lock_guard lock(mutex_);
        return endings_handed_off_;
    }
    void fail_start(const std::string& name, bool fail) {
        std::lock_guard lock(mutex_);
        if (fail)
            failing_.insert(name);
        else
            failing_.erase(name);
    }
    std::vector<shell::EmittedEvent> events(const std::string& name) {
        std::vector<shell::EmittedEvent> out;
        for (auto& e : app_->emitted_events())
            if (e.event == name) out.push_back(e);
        return out;
    }
    std::optional<shell::headless::WindowRecord> meeting_window() {
        auto r = app_->window_record("meeting");
        if (r && r->destroyed) return std::nullopt;
        return r;
    }
    Json configure(bool enabled, bool detect, bool hotkey, Json open_key = nullptr,
                   bool protect = true) {
        Json args{
            {"enabled", enabled}, {"detect", detect}, {"hotkey", hotkey}, {"protected", protect}};
        if (!open_key.is_null()) args["openKey"] = open_key;
        auto r = call("meeting_configure", args);
        EXPECT_TRUE(r.ok) << r.value.dump();
        serve();
        return r.value;
    }

    // The capture's speech detectors (the app's own when empty); set before SetUp.
    vad::VoiceActivityFactory detectors_;
    quillmorne::testing::TempDir dir_{"qm-meeting"};
    sim::SimPlatform sim_;
    std::unique_ptr<shell::headless::HeadlessApp> app_;
    std::shared_ptr<MeetingCore> core_;
    std::shared_ptr<MeetingCapture> capture_;
    std::shared_ptr<MeetingWindow> window_;
    std::shared_ptr<MeetingCalls> calls_;
    std::shared_ptr<MeetingHotKeys> hot_keys_;
    commands::CommandTable table_;
    std::mutex mutex_;
    std::vector<std::string> logs_;
    std::vector<std::string> starts_;
    std::set<std::string> failing_;
    int endings_handed_off_ = 0;
};

}  // namespace quillmorne::meeting::test
