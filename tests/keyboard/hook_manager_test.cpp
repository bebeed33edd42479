#include "keyboard/hook_manager.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <latch>
#include <mutex>
#include <stdexcept>
#include <system_error>

#include "environment/environment.h"
#include "keyboard/shortcut_settings.h"
#include "logging/log.h"
#include "storage/storage.h"
#include "support/fake_app.h"
#include "support/sim_clock.h"
#include "support/temp_home.h"

using namespace quillmorne;
using namespace quillmorne::testing;
using keyboard::DictationShortcuts;
using keyboard::KeyboardHookManager;

namespace {

// Order matters: several tests read "flow" at index 0 and "true" at index 1. An empty store must
// load to this same value.
const DictationShortcuts kDefaults{{"flow", "Fn"}, {"true", "ControlLeft+MetaLeft"}};

// Reads the whole file again on each call, so a count taken before a step can be compared with one
// taken after it.
std::string log_text() { return read_file(environment::data_dir() / "logs" / "quillmorne.log"); }

class HookManagerTest : public ::testing::Test {
  protected:
    // Runs once the members are built, so the simulated clock already exists when the store is
    // opened with it.
    void SetUp() override {
        logging::init_facade_with("info");
        store_ = storage::Storage::open(environment::data_dir() / "quillmorne.db", clock()).value();
    }
    FakeApp& app() { return app_; }
    storage::Storage& store() { return *store_; }
    const std::shared_ptr<platform::Clock>& clock() const { return sim_.ports->clock; }

    // Members are destroyed in reverse order: the store is let go first and the temporary home
    // last, after everything that may still use files in it.
    TempHome home_;
    platform::sim::SimPlatform sim_ = make_sim();
    FakeApp app_;
    std::shared_ptr<storage::Storage> store_;
};

// Reports nothing and waits for stop, as a hook whose tap never comes up.
void silent_body(std::shared_ptr<keyboard::HookShared>, keyboard::HookReporter report,
                 std::stop_token stop) {
    auto keep = std::move(report);  // holds the channel open without sending
    std::mutex mutex;
    std::condition_variable_any stopped;
    std::unique_lock lock(mutex);
    // The predicate is constantly false, so neither a notify nor a spurious wakeup ends the wait;
    // only the stop request does. A stop requested earlier returns at once.
    stopped.wait(lock, stop, [] { return false; });
}

TEST_F(HookManagerTest, StartReportsLogsAndStopJoins) {
    KeyboardHookManager manager(clock());
    manager.start(app(), "", "", kDefaults);
    EXPECT_TRUE(manager.running());
    // The value the body reported is the number the log lines below show as thread_id.
    EXPECT_EQ(manager.report_value(), 1u);
    ASSERT_TRUE(manager.shared());
    EXPECT_EQ(manager.shared()->app, &app());

    manager.stop();
    EXPECT_FALSE(manager.running());
    EXPECT_FALSE(manager.has_thread());
    EXPECT_FALSE(manager.shared());
    EXPECT_FALSE(manager.report_value());
    EXPECT_EQ(manager.last_bindings(), kDefaults);  // kept after stop

    const auto log = log_text();
    const auto start_line = log.find(
        "[ptt-lifecycle] start() called ptt_setting= hf_setting= studio_flow=Fn "
        "studio_true=ControlLeft+MetaLeft");
    const auto record =
        log.find("[LIB] level=INFO target=quillmorne::keyboard Keyboard hook started, thread_id=1");
    const auto ok_line = log.find("[ptt-lifecycle] hook started OK thread_id=1");
    const auto stop_line = log.find("[ptt-lifecycle] stop() called");
    // These must be fatal: npos is the largest size_t, so a missing later line would pass the
    // "less than" checks below.
    ASSERT_NE(start_line, std::string::npos);
    ASSERT_NE(record, std::string::npos);
    ASSERT_NE(ok_line, std::string::npos);
    ASSERT_NE(stop_line, std::string::npos);
    EXPECT_LT(start_line, record);
    EXPECT_LT(record, ok_line);
    EXPECT_LT(ok_line, stop_line);
}

// A text that does not parse keeps its place in the list, with no keys and a zero mask, so the
// binding after it does not shift.
TEST_F(HookManagerTest, AShortcutThatDoesNotParseGivesABindingWithoutKeys) {
    KeyboardHookManager manager(clock());
    manager.start(app(), "", "", {{"flow", "KeyA"}, {"true", "ControlLeft+MetaLeft"}});
    auto shared = manager.shared();
    ASSERT_EQ(shared->bindings.size(), 2u);
    EXPECT_EQ(shared->bindings[0]->mode, "flow");
    EXPECT_TRUE(shared->bindings[0]->keys.empty());
    EXPECT_EQ(shared->bindings[0]->full_mask, 0u);
    // Keys keep their written order: ControlLeft gives 162, MetaLeft 91. There is one mask bit per
    // key, so two keys make 0b11, and as both are modifiers the modifier mask is equal to the full
    // one.
    EXPECT_EQ(shared->bindings[1]->keys, (std::vector<std::uint32_t>{162, 91}));
    EXPECT_EQ(shared->bindings[1]->full_mask, 0b11u);
    EXPECT_EQ(shared->bindings[1]->modifier_mask, 0b11u);
    EXPECT_NE(log_text().find("studio_flow=KeyA"), std::string::npos);
}

TEST_F(HookManagerTest, NoReportWithinFiveSecondsOfClockTimeIsAFailedStart) {
    KeyboardHookManager manager(clock(), silent_body);
    // The start blocks on the simulated clock, which only this thread moves, so it needs a thread
    // of its own.
    auto started = std::async(std::launch::async, [&] { manager.start(app(), "", "", kDefaults); });
    // The start must be asleep before time moves. Otherwise its five seconds could be counted from
    // the advanced time, and 4999 + 1 ms would not reach the deadline.
    ASSERT_TRUE(sim_.clock->wait_for_sleepers(1));
    // 4999 ms wake nobody: the start still sleeps on the clock.
    ASSERT_TRUE(sim_.clock->advance_and_settle(std::chrono::milliseconds(4999)));
    EXPECT_EQ(sim_.clock->sleepers(), 1);
    // A zero wait only polls: "timeout" here means that the start has not returned yet.
    EXPECT_EQ(started.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
    sim_.clock->advance(std::chrono::milliseconds(1));
    started.get();

    EXPECT_FALSE(manager.running());
    EXPECT_TRUE(manager.has_thread());  // the next stop joins it
    const auto log = log_text();
    EXPECT_NE(
        log.find(
            "[LIB] level=ERROR target=quillmorne::keyboard Keyboard hook thread failed to start"),
        std::string::npos);
    EXPECT_NE(log.find("[ptt-lifecycle] hook FAILED to start (rx.recv_timeout expired after 5s)"),
              std::string::npos);
    // silent_body still waits on its token although the start gave up, so this request is what
    // lets the thread end and the join return.
    manager.stop();
    EXPECT_FALSE(manager.has_thread());
}

TEST_F(HookManagerTest, AThreadThatEndsWithoutReportingFailsAtOnce) {
    // Returning destroys the reporter unsent, which closes the channel that silent_body
    // deliberately holds open. That is what ends the start without the five seconds.
    KeyboardHookManager manager(clock(), [](auto, keyboard::HookReporter, std::stop_token) {});
    manager.start(app(), "", "", kDefaults);  // no clock advance needed
    EXPECT_FALSE(manager.running());
    EXPECT_NE(log_text().find("hook FAILED to start"), std::string::npos);
}

// A body whose thread the system refuses to create (the copy taken for the
// new thread fails as thread creation does).
struct RefusedThread {
    RefusedThread() = default;
    // Moving must not throw, so that the temporary can be handed to the manager and the failure
    // comes only at the copy.
    RefusedThread(RefusedThread&&) noexcept = default;
    // Throws the type and error code that std::thread itself uses when the system cannot create a
    // thread.
    RefusedThread(const RefusedThread&) {
        throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
    }
    void operator()(std::shared_ptr<keyboard::HookShared>, keyboard::HookReporter,
                    std::stop_token) const {}
};

// Unlike a start that timed out, this one leaves no thread behind, so has_thread() is false as
// well as running().
TEST_F(HookManagerTest, AThreadTheSystemRefusesIsAFailedStart) {
    KeyboardHookManager manager(clock(), RefusedThread{});
    manager.start(app(), "", "", keyboard::load_studio_bindings(store()));
    EXPECT_FALSE(manager.running());
    EXPECT_FALSE(manager.has_thread());
    EXPECT_EQ(count_of(log_text(), "[ptt-lifecycle] hook FAILED to start"), 1u);
    EXPECT_NE(log_text().find("Keyboard hook thread failed to start"), std::string::npos);
    // Not running: an account change with the same bindings tries again.
    keyboard::apply_shortcut_settings(app(), store(), manager, false);
    // One direct start and one through the settings make 2. The line is counted even though both
    // starts are refused, as it is written before the outcome is known.
    EXPECT_EQ(count_of(log_text(), "start() called"), 2u);
    manager.stop();
}

TEST_F(HookManagerTest, AFailedHookThreadIsNoticedByTheNextStop) {
    KeyboardHookManager manager(clock(), [](auto, keyboard::HookReporter report, std::stop_token) {
        // The report has to precede the throw: it makes the start succeed, so the exception comes
        // to light only when the thread is joined.
        report.send(1);
        throw std::runtime_error("tap exploded");
    });
    manager.start(app(), "", "", kDefaults);
    // Tells that the start was reported, not that the thread is still alive; this one may have
    // ended already.
    EXPECT_TRUE(manager.running());
    manager.stop();
    EXPECT_NE(log_text().find("[ptt-lifecycle] hook thread panicked while stopping"),
              std::string::npos);
}

TEST_F(HookManagerTest, ApplyShortcutSettingsRestartsOnlyWhenNeeded) {
    KeyboardHookManager manager(clock());
    manager.start(app(), "", "", keyboard::load_studio_bindings(store()));
    const auto starts = [] { return count_of(log_text(), "start() called"); };
    const auto reconfigures = [] {
        return count_of(log_text(), "[ptt-lifecycle] reconfigure() ptt_setting= hf_setting= ");
    };
    ASSERT_EQ(starts(), 1u);

    // Unchanged bindings, not forced: the hook keeps running, shortcuts are cleared.
    ASSERT_TRUE(app().global_shortcuts().register_shortcut("CommandOrControl+K").ok());
    keyboard::apply_shortcut_settings(app(), store(), manager, false);
    EXPECT_EQ(starts(), 1u);
    EXPECT_TRUE(app().global_shortcuts().registered().empty());

    // Forced: restarted all the same.
    keyboard::apply_shortcut_settings(app(), store(), manager, true);
    EXPECT_EQ(starts(), 2u);
    // Still 1 after two applies: the unforced one with equal bindings did not reach reconfigure().
    EXPECT_EQ(reconfigures(), 1u);
    EXPECT_NE(log_text().find(
                  "studio_true=ControlLeft+MetaLeft \xE2\x80\x94 waiting for old hook shutdown"),
              std::string::npos);

    // Changed bindings: restarted with the new ones.
    ASSERT_TRUE(store().set("studio.shortcut.true", util::Json("AltRight")).ok());
    keyboard::apply_shortcut_settings(app(), store(), manager, false);
    EXPECT_EQ(starts(), 3u);
    // Only "true" was stored, so "flow" still falls back to its default, Fn.
    EXPECT_EQ(manager.last_bindings(), (DictationShortcuts{{"flow", "Fn"}, {"true", "AltRight"}}));
    EXPECT_TRUE(manager.running());
}

TEST_F(HookManagerTest, ApplyRestartsAHookWhoseStartTimedOutEvenWithEqualBindings) {
    // The start fails because the body returns without a report, so no clock advance is needed.
    // Equal bindings alone would mean no restart; the hook not running overrides that.
    KeyboardHookManager manager(clock(), [](auto, keyboard::HookReporter, std::stop_token) {});
    manager.start(app(), "", "", keyboard::load_studio_bindings(store()));
    ASSERT_FALSE(manager.running());
    const auto before = count_of(log_text(), "start() called");
    keyboard::apply_shortcut_settings(app(), store(), manager, false);
    EXPECT_EQ(count_of(log_text(), "start() called"), before + 1);
}

TEST_F(HookManagerTest, LoadStudioBindingsMigratesTheFormerDefaultOnly) {
    EXPECT_EQ(keyboard::load_studio_bindings(store()), kDefaults);  // nothing stored

    ASSERT_TRUE(store().set("studio.shortcut.flow", util::Json("MetaLeft+ShiftLeft+Space")).ok());
    EXPECT_EQ(keyboard::load_studio_bindings(store()), kDefaults);
    // The migration is written back to the store, not just applied to the loaded result.
    EXPECT_EQ(store().get("studio.shortcut.flow"), util::Json("Fn"));

    // The former default is matched by exact spelling. The same keys in lower case count as the
    // person's own choice and stay as stored.
    ASSERT_TRUE(store().set("studio.shortcut.flow", util::Json("metaleft+shiftleft+space")).ok());
    EXPECT_EQ(keyboard::load_studio_bindings(store())[0].second, "metaleft+shiftleft+space");
}

// A stop that comes before the body waits must still end the thread: the
// stop belongs to that thread (its token), not to a flag the next thread resets.
TEST_F(HookManagerTest, AStopBeforeTheBodyWaitsEndsTheThread) {
    {
        std::stop_source stopped;
        stopped.request_stop();
        auto body = std::async(std::launch::async, [&] {
            // Neither a hook state nor a report channel is needed here: with the stop already
            // requested, the call only has to return.
            keyboard::idle_hook_thread(nullptr, keyboard::HookReporter(nullptr),
                                       stopped.get_token());
        });
        ASSERT_EQ(body.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    }
    // Through the manager: the body reports, then reaches its wait only once
    // the stop has been requested; the stop's join returns.
    KeyboardHookManager manager(clock(), [](std::shared_ptr<keyboard::HookShared> shared,
                                            keyboard::HookReporter report, std::stop_token stop) {
        std::latch stop_seen(1);
        // Declared after the latch, so it is destroyed first and the callback cannot touch a dead
        // latch. It runs on the thread that requests the stop, or right here if the request came
        // earlier.
        std::stop_callback on_stop(stop, [&] { stop_seen.count_down(); });
        // Must come before the wait: the start blocks on this report, and the stop that opens the
        // latch is requested only after the start has returned.
        report.send(1);
        stop_seen.wait();
        keyboard::idle_hook_thread(std::move(shared), keyboard::HookReporter(nullptr), stop);
    });
    manager.start(app(), "", "", kDefaults);
    ASSERT_TRUE(manager.running());
    auto stopping = std::async(std::launch::async, [&] { manager.stop(); });
    ASSERT_EQ(stopping.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_FALSE(manager.has_thread());

    // A second start after that stop gets a thread that runs until its own stop.
    manager.start(app(), "", "", kDefaults);
    EXPECT_TRUE(manager.has_thread());
    EXPECT_TRUE(manager.running());
}

TEST_F(HookManagerTest, TheEventTapFlagBelongsToTheRunningHook) {
    std::latch tapped(1);
    KeyboardHookManager manager(clock(), [&](std::shared_ptr<keyboard::HookShared> shared,
                                             keyboard::HookReporter report, std::stop_token stop) {
        // Set before the latch opens, so the test cannot read the flag too early.
        shared->event_tap_installed.store(true);
        tapped.count_down();
        // The reporter is passed on unused, so the report the start waits for is made in
        // idle_hook_thread.
        keyboard::idle_hook_thread(std::move(shared), std::move(report), stop);
    });
    EXPECT_FALSE(manager.event_tap_installed());
    manager.start(app(), "", "", kDefaults);
    tapped.wait();
    EXPECT_TRUE(manager.event_tap_installed());
    manager.stop();
    // The body never clears the flag; it reads false because the stop lets go of the shared state
    // that holds it.
    EXPECT_FALSE(manager.event_tap_installed());
}

// A hook thread whose teardown takes its time: the readers of the manager
// answer while it is joined, a start waits for it to end before starting the
// next thread, and at no time do two hook threads run.
TEST_F(HookManagerTest, AJoinHoldsNoLockAndThreadsNeverOverlap) {
    // The body captures these locals by reference, so they are declared before the manager and
    // outlive it. "most" keeps the highest value "alive" has reached.
    std::atomic<int> alive{0}, most{0};
    std::mutex gate_mutex;
    // The plain std::condition_variable has no wait that takes a stop token.
    std::condition_variable_any gate_cv;
    bool gate_open = false;
    std::latch first_stopping(1);
    std::atomic<int> bodies{0};
    KeyboardHookManager manager(clock(), [&](std::shared_ptr<keyboard::HookShared>,
                                             keyboard::HookReporter report, std::stop_token stop) {
        const int now_alive = alive.fetch_add(1) + 1;
        int seen = most.load();
        // Raises the maximum without a lock; a failed exchange reloads "seen" and compares again.
        // A lone thread stores 1, while an overlapping second one would see 2 alive and store 2.
        while (now_alive > seen && !most.compare_exchange_weak(seen, now_alive)) {
        }
        const bool first = bodies.fetch_add(1) == 0;
        report.send(1);
        std::unique_lock lock(gate_mutex);
        gate_cv.wait(lock, stop, [] { return false; });
        if (first) {
            // The first thread's teardown lasts until the test opens the gate.
            first_stopping.count_down();
            // Waits without the token, since the stop is already requested and a wait on it would
            // return at once. The mutex is released meanwhile, so the test can open the gate.
            gate_cv.wait(lock, [&] { return gate_open; });
        }
        // The last step of the body, so once a join has returned the thread is no longer counted.
        alive.fetch_sub(1);
    });
    manager.start(app(), "", "", kDefaults);
    ASSERT_TRUE(manager.running());

    auto stopping = std::async(std::launch::async, [&] { manager.stop(); });
    first_stopping.wait();  // the stop is joining the first thread now
    // Calls the readers on their own thread: if the stop held their lock while joining, they would
    // block and this future would not become ready.
    auto reading = std::async(std::launch::async, [&] {
        (void)manager.running();
        (void)manager.has_thread();
        (void)manager.shared();
        (void)manager.report_value();
        (void)manager.last_bindings();
        (void)manager.event_tap_installed();
    });
    // Not fatal on purpose: returning here would leave the gate shut and the first thread waiting
    // for it.
    EXPECT_EQ(reading.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    // Already false while the join is still going on: the stop gives up the thread before it waits
    // for it.
    EXPECT_FALSE(manager.running());
    EXPECT_FALSE(manager.has_thread());
    // May run before or after the gate opens; in either order it has to wait for the first thread
    // to end.
    auto restarting =
        std::async(std::launch::async, [&] { manager.start(app(), "", "", kDefaults); });

    {
        std::lock_guard lock(gate_mutex);
        // Changed under the mutex, so the waiting body cannot check the old value and then miss
        // the notify.
        gate_open = true;
    }
    gate_cv.notify_all();
    ASSERT_EQ(stopping.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    ASSERT_EQ(restarting.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    EXPECT_TRUE(manager.running());
    EXPECT_EQ(bodies.load(), 2);
    manager.stop();
    EXPECT_EQ(alive.load(), 0);
    EXPECT_EQ(most.load(), 1);
}

TEST(DictationShortcuts, FormatJoinsPairsWithOneBlank) {
    EXPECT_EQ(keyboard::format_dictation_shortcuts(kDefaults),
              "studio_flow=Fn studio_true=ControlLeft+MetaLeft");
    EXPECT_EQ(keyboard::format_dictation_shortcuts({}), "");
    // Stored texts come from the pages: they cannot start log lines of their own.
    struct Case {
        std::string stored, shown;
    };
    // Each control character becomes one question mark: CR, tab and escape give three, and the
    // trailing DEL gives one. Bytes above 0x7f and long texts pass unchanged.
    const std::vector<Case> cases = {
        {"Fn\n[ptt-lifecycle] hook started OK thread_id=9",
         "Fn?[ptt-lifecycle] hook started OK thread_id=9"},
        {"\r\t\x1b[31mFn\x7f", "???[31mFn?"},
        {"F\xC3\xBCn", "F\xC3\xBCn"},  // other bytes as they are
        {std::string(10'000, 'K'), std::string(10'000, 'K')},
    };
    for (const auto& c : cases)
        EXPECT_EQ(keyboard::format_dictation_shortcuts({{"flow", c.stored}}),
                  "studio_flow=" + c.shown);
}

TEST_F(HookManagerTest, AStoredShortcutCannotForgeLogLines) {
    ASSERT_TRUE(store()
                    .set("studio.shortcut.flow",
                         util::Json("Fn\n[ptt-lifecycle] hook started OK thread_id=9"))
                    .ok());
    KeyboardHookManager manager(clock());
    // Takes the stored text the whole way from the store into the log. The manager was not started
    // before, so this is its first start.
    keyboard::apply_shortcut_settings(app(), store(), manager, true);
    const auto log = log_text();
    EXPECT_NE(log.find("studio_flow=Fn?[ptt-lifecycle] hook started OK thread_id=9 "
                       "studio_true=ControlLeft+MetaLeft"),
              std::string::npos);
    // Genuine lines have something in front of the tag, so a tag right after a newline could only
    // come from the stored text.
    EXPECT_EQ(log.find("\n[ptt-lifecycle]"), std::string::npos);
    // The store keeps the text as it was; the binding cannot fire.
    EXPECT_EQ(store().get("studio.shortcut.flow"),
              util::Json("Fn\n[ptt-lifecycle] hook started OK thread_id=9"));
    // The altered text does not parse as a shortcut, which leaves the "flow" binding without keys.
    EXPECT_TRUE(manager.shared()->bindings[0]->keys.empty());
}

}  // namespace
