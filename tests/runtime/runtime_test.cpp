#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "runtime/runtime.h"
#include "util/thread_name.h"

using namespace quillmorne;

TEST(MainQueue, RunSyncIsInlineOnTheMainThread) {
    util::mark_main_thread();
    runtime::MainQueue::reopen();
    // Would deadlock if it queued: nobody drains the queue here.
    EXPECT_EQ(runtime::MainQueue::run_sync([] { return 42; }), 42);
}

TEST(MainQueue, RunSyncFromAWorkerRunsOnTheMainThread) {
    util::mark_main_thread();
    runtime::MainQueue::reopen();
    std::atomic<bool> ran_on_main{false};
    std::thread worker([&] {
        runtime::MainQueue::run_sync([&] { ran_on_main = util::is_main_thread(); });
    });
    while (!ran_on_main) {
        runtime::MainQueue::wait_for_work(std::chrono::milliseconds(50));
        runtime::MainQueue::run_pending();
    }
    worker.join();
    EXPECT_TRUE(ran_on_main);
}

TEST(AsyncRuntime, ShutdownOnMainDrainsWorkersThatWaitForMain) {
    util::mark_main_thread();
    runtime::MainQueue::reopen();
    runtime::AsyncRuntime rt(2, 2);
    std::atomic<int> done{0};
    for (int i = 0; i < 4; ++i) {
        rt.spawn([&] {
            runtime::MainQueue::run_sync([&] { done++; });
        });
    }
    rt.shutdown();  // must not deadlock
    EXPECT_EQ(done, 4);
}

TEST(AsyncRuntime, BlockingPoolIsSeparateFromWorkers) {
    runtime::AsyncRuntime rt(1, 1);
    std::promise<void> release;
    auto released = release.get_future().share();
    rt.spawn_blocking([released] { released.wait(); });
    auto f = rt.run_blocking([] { return 1; });
    std::atomic<bool> worker_ran{false};
    rt.spawn([&] { worker_ran = true; });
    for (int i = 0; i < 200 && !worker_ran; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_TRUE(worker_ran);  // the busy blocking thread did not starve the worker
    release.set_value();
    EXPECT_EQ(f.get(), 1);
    rt.shutdown();
}
