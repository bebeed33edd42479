#pragma once
// Text insertion on the simulated Mac: a text application "Notes" (pid 50)
// frontmost with its field focused, the person's pasteboard holding a text
// and an image, the delivery driven on the simulated clock while the test
// thread serves the main queue.

#include <gtest/gtest.h>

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
        util::mark_main_thread();  // the test thread serves the main queue
        sim_.text_apps->add({.pid = kNotes, .name = "Notes", .pick_up_delay = 100ms});
        sim_.services.workspace->set_frontmost(kNotes);
        sim_.pasteboard->set_items(person_);
    }

    // Runs fn on another thread; while it runs the test thread serves the
    // main queue and moves the clock on whenever something sleeps on it.
    template <class F>
    auto drive(F&& fn) {
        auto future = std::async(std::launch::async, std::forward<F>(fn));
        while (future.wait_for(0ms) != std::future_status::ready) {
            app_.main_queue().run_pending();
            // Time moves only once every pick-up and restore thread sleeps and
            // every woken sleeper has run: under load a pick-up thread that has
            // not begun its sleep would see the delivery's pick-up wait time out.
            const int sleeping = sim_.clock->sleepers();
            if (sleeping == 0 || sleeping < background_waiters() ||
                sim_.clock->sleepers_due() > 0) {
                std::this_thread::sleep_for(100us);
                continue;
            }
            sim_.clock->advance(5ms);
            for (int spin = 0; spin < 40 && future.wait_for(0ms) != std::future_status::ready &&
                               sim_.clock->sleepers() >= sleeping;
                 ++spin)
                std::this_thread::sleep_for(50us);
        }
        // The pick-up raises the delivery's flag before it writes the field:
        // let a pick-up that has woken finish before the test looks.
        quiet();
        return future.get();
    }
    PasteOutcome deliver(const std::string& text, std::int32_t pid, bool restore) {
        return drive(
            [&] { return inserter_->deliver_text(text, pid, restore, &app_.main_queue()); });
    }
    PasteOutcome paste(const std::string& text, std::optional<std::string> hwnd,
                       std::optional<bool> restore, std::optional<std::int32_t> target_pid) {
        return drive(
            [&] { return inserter_->paste_entry(text, hwnd, hwnd, restore, target_pid, app_); });
    }
    // Threads that wait on the clock here besides the delivery: restores and
    // delayed pick-ups.
    int background_waiters() const {
        return static_cast<int>(inserter_->pasteboard_guard().active_restores()) +
               sim_.text_apps->pending_pickups();
    }
    // Every such thread is asleep or gone.
    void quiet() {
        const auto until = std::chrono::steady_clock::now() + 30s;
        while (std::chrono::steady_clock::now() < until) {
            if (sim_.clock->sleepers_due() == 0 && sim_.clock->sleepers() >= background_waiters())
                return;
            std::this_thread::sleep_for(100us);
        }
        ADD_FAILURE() << "the restore and pick-up threads never settled";
    }
    // Moves the clock on by `by` and lets whatever came due finish.
    void pass(std::chrono::milliseconds by) {
        quiet();
        sim_.clock->advance(by);
        quiet();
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
    PasteboardGuard::Options options_{};
    std::shared_ptr<TextInserter> inserter_ = make_inserter(options_);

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
