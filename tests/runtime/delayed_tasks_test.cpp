#include "runtime/delayed_tasks.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <iterator>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/sim/sim_clock.h"
#include "runtime/owned_thread.h"
#include "runtime/runtime.h"
#include "support/sim_clock.h"
#include "util/thread_name.h"

using namespace quillmorne;
using namespace std::chrono_literals;
using platform::sim::SimClock;

namespace {

struct Fixture : ::testing::Test {
    std::shared_ptr<SimClock> clock = std::make_shared<SimClock>();
    std::mutex mutex;
    std::vector<std::string> ran;
    std::function<void()> note(std::string what) {
        return [this, what] {
            std::lock_guard lock(mutex);
            ran.push_back(what);
        };
    }
    std::vector<std::string> seen() {
        std::lock_guard lock(mutex);
        return ran;
    }
};

}  // namespace

using DelayedTasksTest = Fixture;

TEST_F(DelayedTasksTest, TasksRunInDeadlineOrderOnlyWhenTheClockPassesThem) {
    runtime::DelayedTasks tasks(clock);
    tasks.schedule(500ms, note("restore"));
    tasks.schedule(110ms, note("hide"));
    tasks.schedule(110ms, note("hide-2"));  // a tie runs in the order scheduled
    ASSERT_TRUE(clock->wait_for_sleepers(1));
    ASSERT_TRUE(clock->advance_and_settle(109ms));
    EXPECT_TRUE(seen().empty());
    ASSERT_TRUE(clock->advance_and_settle(1ms));
    EXPECT_EQ(seen(), (std::vector<std::string>{"hide", "hide-2"}));
    ASSERT_TRUE(clock->advance_and_settle(400ms));
    EXPECT_EQ(seen(), (std::vector<std::string>{"hide", "hide-2", "restore"}));
    EXPECT_EQ(tasks.pending(), 0u);
}

TEST_F(DelayedTasksTest, AnEarlierTaskScheduledDuringALongWaitIsNotHeldUp) {
    runtime::DelayedTasks tasks(clock);
    tasks.schedule(60s, note("tick"));
    ASSERT_TRUE(clock->wait_for_deadline(60s));
    tasks.schedule(25ms, note("watchdog"));
    ASSERT_TRUE(clock->wait_for_deadline(25ms));
    ASSERT_TRUE(clock->advance_and_settle(25ms));
    EXPECT_EQ(seen(), (std::vector<std::string>{"watchdog"}));
}

TEST_F(DelayedTasksTest, CancelAndTakeRemoveOnlyPendingTasks) {
    runtime::DelayedTasks tasks(clock);
    auto cancelled = tasks.schedule(10ms, note("cancelled"));
    auto taken = tasks.schedule(10ms, note("taken"));
    auto kept = tasks.schedule(10ms, note("kept"));
    EXPECT_NE(kept, 0u);
    EXPECT_TRUE(tasks.cancel(cancelled));
    EXPECT_FALSE(tasks.cancel(cancelled));
    auto task = tasks.take(taken);
    ASSERT_TRUE(task);
    EXPECT_FALSE(tasks.take(taken));
    task();  // the owner runs it itself, e.g. on the way out
    ASSERT_TRUE(clock->wait_for_sleepers(1));
    ASSERT_TRUE(clock->advance_and_settle(10ms));
    EXPECT_EQ(seen(), (std::vector<std::string>{"taken", "kept"}));
    EXPECT_FALSE(tasks.cancel(kept));  // it has run
}

TEST_F(DelayedTasksTest, ATaskMaySchedulePlusCancelAndAThrowingTaskDoesNotStopTheRest) {
    std::vector<std::string> errors;
    runtime::DelayedTasks tasks(clock, "timers", [&](std::string_view what) {
        std::lock_guard lock(mutex);
        errors.emplace_back(what);
    });
    tasks.schedule(5ms, [] { throw std::runtime_error("boom"); });
    tasks.schedule(5ms, [&] { tasks.schedule(5ms, note("again")); });
    ASSERT_TRUE(clock->wait_for_sleepers(1));
    ASSERT_TRUE(clock->advance_and_settle(5ms));
    ASSERT_TRUE(clock->advance_and_settle(5ms));
    EXPECT_EQ(seen(), (std::vector<std::string>{"again"}));
    std::lock_guard lock(mutex);
    EXPECT_EQ(errors, (std::vector<std::string>{"boom"}));
}

TEST_F(DelayedTasksTest, StopDropsPendingTasksAndRefusesNewOnes) {
    runtime::DelayedTasks tasks(clock);
    tasks.schedule(1s, note("never"));
    ASSERT_TRUE(clock->wait_for_sleepers(1));
    tasks.stop();
    EXPECT_EQ(tasks.pending(), 0u);
    EXPECT_EQ(tasks.schedule(1ms, note("late")), 0u);
    clock->advance(2s);
    EXPECT_TRUE(seen().empty());
    EXPECT_EQ(clock->sleepers(), 0);
}

TEST_F(DelayedTasksTest, StopFromOneOfItsOwnTasksAbortsInsteadOfLeavingTheThreadBehind) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            runtime::DelayedTasks tasks(clock, "paste-restore");
            std::promise<void> ran;
            tasks.schedule(0ms, [&] {
                tasks.stop();
                ran.set_value();
            });
            ran.get_future().wait();
        },
        "DelayedTasks 'paste-restore': stop\\(\\) called from one of its own tasks");
}

TEST_F(DelayedTasksTest, ManySchedulesCostOneThread) {
    auto threads = [] {
        return std::distance(std::filesystem::directory_iterator("/proc/self/task"),
                             std::filesystem::directory_iterator{});
    };
    const auto before = threads();
    runtime::DelayedTasks tasks(clock);
    for (int i = 0; i < 2000; ++i) tasks.cancel(tasks.schedule(110ms, note("x")));
    EXPECT_LE(threads(), before + 1);
}

TEST(SimClockSettle, SettleWaitsForWokenSleepersToSleepAgainOrEnd) {
    auto clock = std::make_shared<SimClock>();
    std::atomic<int> steps{0};
    std::atomic<bool> ended{false};
    std::jthread looping([&](std::stop_token stop) {
        while (clock->sleep_for(100ms, stop)) {
            // Work that takes real time after each wake-up.
            std::this_thread::sleep_for(20ms);
            ++steps;
        }
    });
    std::jthread once([&] {
        clock->sleep_for(100ms);
        std::this_thread::sleep_for(20ms);
        ended = true;
    });
    ASSERT_TRUE(clock->wait_for_sleepers(2));
    ASSERT_TRUE(clock->advance_and_settle(100ms));
    EXPECT_EQ(steps.load(), 1);
    EXPECT_TRUE(ended.load());
    // A sleeper that is not due is not disturbed and not waited for.
    ASSERT_TRUE(clock->advance_and_settle(50ms));
    EXPECT_EQ(steps.load(), 1);
    looping.request_stop();
}

TEST(SimClockSettle, ABlockedWakerMakesSettleGiveUpAfterItsPatience) {
    auto clock = std::make_shared<SimClock>();
    std::mutex gate;
    std::unique_lock held(gate);
    std::jthread blocked([&] {
        clock->sleep_for(1ms);
        std::lock_guard wait(gate);
    });
    ASSERT_TRUE(clock->wait_for_sleepers(1));
    EXPECT_FALSE(clock->advance_and_settle(1ms, 50ms));
    held.unlock();
    EXPECT_TRUE(clock->settle());
}

// Followed, a sleeper woken by its stop token (a stop, or new work handed to
// it) is waited for as one an advance woke: a test that settles before it
// moves time never moves it under a thread about to choose its deadline.
TEST(SimClockSettle, SleepersWokenByTheirStopTokenAreWaitedForWhenFollowed) {
    auto clock = std::make_shared<SimClock>();
    clock->follow_stop_wakeups();
    std::atomic<int> wakes{0};
    std::atomic<bool> ended{false};
    std::stop_source nudge;
    std::jthread woken([&](std::stop_token stop) {
        // Nudged: some work, then asleep again until stopped.
        if (!clock->sleep_for(1h, nudge.get_token())) {
            std::this_thread::sleep_for(20ms);  // real work after the wake-up
            ++wakes;
        }
        (void)clock->sleep_for(1h, stop);
        std::this_thread::sleep_for(20ms);
        ended = true;
    });
    ASSERT_TRUE(clock->wait_for_sleepers(1));
    nudge.request_stop();
    ASSERT_TRUE(clock->settle());  // asleep again
    EXPECT_EQ(wakes.load(), 1);
    EXPECT_EQ(clock->sleepers(), 1);
    woken.request_stop();
    ASSERT_TRUE(clock->settle());  // ended
    EXPECT_TRUE(ended.load());
    // A token stopped before the sleep ends it at once: nobody was woken.
    std::stop_source early;
    early.request_stop();
    EXPECT_FALSE(clock->sleep_for(1h, early.get_token()));
    EXPECT_TRUE(clock->settle(0ms));

    // Not followed (the default), a thread that slept on the clock only as
    // the time-out of a wait for some report goes on as it likes once the
    // report woke it: settling on that same thread, say.
    auto plain = std::make_shared<SimClock>();
    std::stop_source report;
    std::jthread reporter([&] {
        if (plain->wait_for_sleepers(1)) report.request_stop();
    });
    EXPECT_FALSE(plain->sleep_for(5s, report.get_token()));
    EXPECT_TRUE(plain->settle(0ms));
}

// The timer thread, given a task due before the one it sleeps for, wakes on
// its stop token and sleeps again towards the new deadline: settle() waits
// for that, so the advance that follows always reaches the new task.
TEST(SimClockSettle, ATimerGivenAnEarlierTaskIsWaitedForUntilItSleepsAgain) {
    auto clock = std::make_shared<SimClock>();
    clock->follow_stop_wakeups();
    runtime::DelayedTasks tasks(clock);
    std::atomic<int> ran{0};
    tasks.schedule(24h, [] {});
    ASSERT_TRUE(clock->wait_for_sleepers(1));
    for (int round = 0; round < 20; ++round) {
        tasks.schedule(100ms, [&ran] { ++ran; });
        ASSERT_TRUE(clock->settle());
        ASSERT_TRUE(clock->advance_and_settle(100ms));
        EXPECT_EQ(ran.load(), round + 1) << "round " << round;
    }
}

// A pool thread goes idle in its pool when its task is done: a clock that
// follows the pool's work waits for queued tasks, and for running ones until
// they sleep on the clock or are done.
TEST(SimClockSettle, SettleFollowsTheWorkOfAWatchedBlockingPool) {
    auto clock = std::make_shared<SimClock>();
    runtime::AsyncRuntime pool(1, 1);
    quillmorne::testing::settle_blocking_work(pool, clock);
    std::mutex gate;
    std::unique_lock held(gate);
    std::atomic<int> steps{0};
    // The second task waits in the queue behind the first.
    pool.spawn_blocking([&] {
        std::lock_guard wait(gate);
        ++steps;
    });
    pool.spawn_blocking([&] {
        clock->sleep_for(100ms);
        std::this_thread::sleep_for(20ms);  // real work after the wake-up
        ++steps;
    });
    EXPECT_FALSE(clock->settle(50ms));  // the first is blocked, the second queued
    held.unlock();
    ASSERT_TRUE(clock->settle());  // the first is done, the second sleeps on the clock
    EXPECT_EQ(steps.load(), 1);
    ASSERT_TRUE(clock->advance_and_settle(100ms));  // the second is done, the thread idle
    EXPECT_EQ(steps.load(), 2);
    // A task that throws is done too.
    pool.spawn_blocking([] { throw std::runtime_error("fails"); });
    EXPECT_TRUE(clock->settle());
    // Work for the command workers is not followed.
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    pool.spawn([released] { released.wait(); });
    EXPECT_TRUE(clock->settle());
    release.set_value();
}

TEST(OwnedThreadTest, NamedLiveUntilStoppedAndStopIsIdempotent) {
    std::atomic<bool> named{false};
    auto worker = runtime::OwnedThread::spawn("meeting-detect", [&](std::stop_token stop) {
        named = util::current_thread_name() == "meeting-detect";
        std::mutex idle;
        std::condition_variable_any wake;
        std::unique_lock lock(idle);
        wake.wait(lock, stop, [] { return false; });  // until the stop
    });
    EXPECT_TRUE(worker.live());
    worker.stop();
    EXPECT_FALSE(worker.live());
    EXPECT_TRUE(named.load());
    worker.stop();
    runtime::OwnedThread empty;
    EXPECT_FALSE(empty.live());
    empty.stop();
}
