#include "runtime/runtime.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "util/thread_name.h"

using namespace quillmorne;

TEST(MainQueue, RunSyncIsInlineOnTheMainThread) {
    util::mark_main_thread();
    runtime::MainQueue queue;
    // Would deadlock if it queued: nobody drains the queue here.
    EXPECT_EQ(queue.run_sync([] { return 42; }), 42);
}

TEST(MainQueue, RunSyncFromAWorkerRunsOnTheMainThread) {
    util::mark_main_thread();
    runtime::MainQueue queue;
    std::atomic<bool> ran_on_main{false};
    std::thread worker([&] { queue.run_sync([&] { ran_on_main = util::is_main_thread(); }); });
    queue.serve_until([&] { return ran_on_main.load(); });
    worker.join();
    EXPECT_TRUE(ran_on_main);
}

TEST(MainQueue, APostAfterCloseIsRefusedAndCloseRunsWhatWasQueued) {
    util::mark_main_thread();
    runtime::MainQueue queue;
    int ran = 0;
    EXPECT_TRUE(queue.post([&] { ++ran; }));
    queue.close();
    EXPECT_EQ(ran, 1);
    EXPECT_FALSE(queue.post([&] { ++ran; }));
    EXPECT_FALSE(queue.run_pending());
    EXPECT_EQ(ran, 1);
}

// Workers keep calling run_sync while the main thread closes the queue: every
// call returns (run by the loop before the close, or inline after it), none
// waits forever on a task that landed behind the last drain.
TEST(MainQueue, RunSyncNeverHangsAcrossClose) {
    util::mark_main_thread();
    for (int round = 0; round < 50; ++round) {
        runtime::MainQueue queue;
        std::atomic<int> done{0};
        std::vector<std::jthread> workers;
        for (int i = 0; i < 4; ++i)
            workers.emplace_back([&] {
                for (int k = 0; k < 20; ++k) queue.run_sync([&] { done++; });
            });
        queue.run_pending();
        queue.close();
        workers.clear();  // joins: would hang on a lost task
        EXPECT_EQ(done.load(), 80);
    }
}

TEST(AsyncRuntime, ShutdownOnMainServesWorkersThatWaitForMain) {
    util::mark_main_thread();
    runtime::MainQueue queue;
    runtime::AsyncRuntime rt(2, 2);
    std::atomic<int> done{0};
    for (int i = 0; i < 4; ++i) rt.spawn([&] { queue.run_sync([&] { done++; }); });
    rt.shutdown(&queue);  // must not deadlock
    EXPECT_EQ(done, 4);
}

TEST(AsyncRuntime, BlockingPoolIsSeparateFromWorkers) {
    runtime::AsyncRuntime rt(1, 1);
    std::promise<void> release;
    auto released = release.get_future().share();
    rt.spawn_blocking([released] { released.wait(); });
    auto f = rt.run_blocking([] { return 1; });
    std::promise<void> worker_ran;
    rt.spawn([&] { worker_ran.set_value(); });
    // The busy blocking thread does not starve the worker.
    EXPECT_EQ(worker_ran.get_future().wait_for(std::chrono::seconds(10)),
              std::future_status::ready);
    release.set_value();
    EXPECT_EQ(f.get(), 1);
    rt.shutdown();
}

TEST(AsyncRuntime, ATaskThatThrowsIsReportedAndThePoolGoesOn) {
    std::mutex mutex;
    std::vector<std::string> reported;
    runtime::AsyncRuntime rt(1, 1, [&](std::string_view what) {
        std::lock_guard lock(mutex);
        reported.emplace_back(what);
    });
    rt.spawn([] { throw std::runtime_error("boom"); });
    rt.spawn_blocking([] { throw 7; });
    auto after = rt.run_blocking([] { return 2; });
    EXPECT_EQ(after.get(), 2);
    rt.shutdown();
    std::sort(reported.begin(), reported.end());
    EXPECT_EQ(reported, (std::vector<std::string>{"boom", "unknown exception"}));
}
