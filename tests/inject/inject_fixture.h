#pragma once
// Text insertion on the simulated Mac: a text application "Notes" (pid 50)
// frontmost with its field focused, the person's pasteboard holding a text
// and an image, the delivery driven on the simulated clock while the test
// thread serves the main queue.

#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "context/context_detector.h"
#include "inject/text_insertion.h"
#include "support/fake_app.h"
#include "support/sim_clock.h"
#include "util/thread_name.h"

namespace quillmorne::inject::testing {

using namespace std::chrono_literals;
namespace sim = platform::sim;
using Item = sim::SimPasteboard::Item;
using util::Json;

class FakeOverlayBridge : public OverlayBridge {
  public:
    void show_fallback(shell::App&, const util::Json& state) override {
        std::lock_guard lock(mutex_);
        states_.push_back(state);
    }
    std::vector<util::Json> states() const {
        std::lock_guard lock(mutex_);
        return states_;
    }

  private:
    mutable std::mutex mutex_;
    std::vector<util::Json> states_;
};

inline constexpr std::int32_t kNotes = 50;

class InjectFixture : public ::testing::Test {
  protected:
    void SetUp() override {
        // The restore timer given an earlier restore: settle() waits for it.
        sim_.clock->follow_stop_wakeups();
        // The main thread is a thread of its own serving the queue (the
        // key-layout lookup runs there), so the test thread only moves time.
        main_stop_.store(false);
        std::promise<void> marked;
        main_ = std::jthread([this, &marked] {
            util::mark_main_thread();
            marked.set_value();
            app_.main_queue().serve_until([this] { return main_stop_.load(); });
        });
        marked.get_future().wait();
        sim_.text_apps->add({.pid = kNotes, .name = "Notes", .pick_up_delay = 100ms});
        sim_.services.workspace->set_frontmost(kNotes);
        sim_.pasteboard->set_items(person_);
        // The restore timer's thread runs from the start, asleep on the clock.
        tasks_->schedule(std::chrono::hours(24 * 365), [] {});
        ASSERT_TRUE(sim_.clock->wait_for_sleepers(1));
    }
    void TearDown() override {
        inserter_->pasteboard_guard().stop();
        tasks_->stop();
        main_stop_.store(true);
        app_.main_queue().post([] {});
        main_.join();
    }

    // Runs fn on another thread and moves the clock on in 5 ms steps, each
    // once fn's thread sleeps on the clock and the threads it set going (a
    // pick-up, the restore timer given new work) sleep too, until fn is done.
    template <class F>
    auto drive(F&& fn) {
        auto result = quillmorne::testing::drive_clock(*sim_.clock, std::forward<F>(fn), 5ms);
        quiet();
        return result;
    }
    PasteOutcome deliver(const std::string& text, std::int32_t pid, bool restore) {
        return drive(
            [&] { return inserter_->deliver_text(text, pid, restore, &app_.main_queue()); });
    }
    // As paste_text: `hwnd` is the page's text for both probed ids.
    PasteOutcome paste(const std::string& text, std::optional<std::string> hwnd,
                       std::optional<bool> restore, std::optional<std::int32_t> target_pid) {
        const auto probed = read_probed_target(hwnd, hwnd);
        return drive(
            [&] { return inserter_->paste_entry(text, probed, restore, target_pid, app_); });
    }
    // The restore timer sleeps again after a delivery gave it its restore
    // (the schedule woke it), and so does every pick-up.
    void quiet() { EXPECT_TRUE(sim_.clock->settle()); }
    // Moves the clock on by `by` and lets whatever came due finish.
    void pass(std::chrono::milliseconds by) {
        quiet();
        ASSERT_TRUE(sim_.clock->advance_and_settle(by));
    }
    std::string field() { return sim_.text_apps->field_text(kNotes).value_or("<none>"); }
    // The items as they were written back: each saved item plus the transient marker.
    static std::vector<Item> restored(std::vector<Item> items) {
        for (auto& item : items) item.emplace_back(kTransientType, "");
        return items;
    }
    std::vector<std::string> log() const {
        std::lock_guard lock(log_mutex_);
        return log_;
    }

    sim::SimPlatform sim_ = quillmorne::testing::make_sim();
    quillmorne::testing::FakeApp app_;
    std::vector<Item> person_ = {{{"public.utf8-plain-text", "before"}, {"public.rtf", "{rtf}"}},
                                 {{"public.png", std::string("\x89PNG\0data", 9)}}};
    mutable std::mutex log_mutex_;
    std::vector<std::string> log_;
    std::shared_ptr<FakeOverlayBridge> overlay_ = std::make_shared<FakeOverlayBridge>();
    std::shared_ptr<context::ContextDetector> detector_ =
        std::make_shared<context::ContextDetector>(*sim_.ports, nullptr);
    std::shared_ptr<runtime::DelayedTasks> tasks_ =
        std::make_shared<runtime::DelayedTasks>(sim_.clock, "paste-restore");
    PasteboardGuard::Options options_{.tasks = tasks_};
    std::shared_ptr<TextInserter> inserter_ = make_inserter(options_);
    std::atomic<bool> main_stop_{false};
    std::jthread main_;

    std::shared_ptr<TextInserter> make_inserter(PasteboardGuard::Options options) {
        return std::make_shared<TextInserter>(
            *sim_.ports, detector_->focus_capture(),
            [this](std::string_view line) {
                std::lock_guard lock(log_mutex_);
                log_.emplace_back(line);
            },
            overlay_, options);
    }
};

}  // namespace quillmorne::inject::testing
