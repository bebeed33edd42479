/*
 * Checks a simulated Mac: its virtual clock, the world of named JSON operations that scripts it,
 * and the devices behind the platform ports. Most tests build a fresh platform with
 * make_sim_platform(), change it through world->handle(op, args), and read the effect back through
 * the ports, the services or a read-back operation, all of which look at the same state. Time
 * there is virtual until set_live(), so a test moves it with advance(). Where another thread
 * sleeps on that clock, the test first waits until the sleeper is registered (wait_for_sleepers,
 * wait_for_deadline or settle), because a deadline counts from the moment the sleep begins.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <future>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <thread>

#include "platform/ports.h"
#include "platform/sim/call_record.h"
#include "platform/sim/sim_platform.h"
#include "platform/sim/sim_real_keys.h"
#include "support/temp_dir.h"
#include "util/text.h"

using namespace quillmorne;
using namespace quillmorne::platform;
using namespace std::chrono_literals;
using util::Json;

TEST(SimClock, MovesOnlyWhenAdvanced) {
    sim::SimClock clock;
    // The start values are fixed constants, so the expected times below are exact sums with no
    // tolerance: 1500 ms is 1'500'000'000 ns of raw uptime, 1500 ms of wall time and 1.5 s on top
    // of the 1000.0 s of system uptime.
    EXPECT_EQ(clock.uptime_raw_ns(), sim::SimClock::kStartUptimeNs);
    EXPECT_EQ(clock.unix_ms(), sim::SimClock::kStartUnixMs);
    EXPECT_EQ(clock.system_uptime_seconds(), 1000.0);
    clock.advance(1500ms);
    EXPECT_EQ(clock.uptime_raw_ns(), sim::SimClock::kStartUptimeNs + 1'500'000'000);
    EXPECT_EQ(clock.unix_ms(), sim::SimClock::kStartUnixMs + 1500);
    EXPECT_EQ(clock.system_uptime_seconds(), 1001.5);
    // Sub-millisecond steps add up on the wall clock.
    for (int i = 0; i < 4; ++i) clock.advance(250us);
    // Four steps of 250 us make 1 ms, so the wall clock goes from +1500 to +1501. A clock that cut
    // each step to whole milliseconds before adding it would still stand at +1500.
    EXPECT_EQ(clock.unix_ms(), sim::SimClock::kStartUnixMs + 1501);
    // Setting the wall clock leaves the monotonic one alone.
    const auto uptime = clock.uptime_raw_ns();
    clock.set_unix_ms(5);
    EXPECT_EQ(clock.unix_ms(), 5);
    EXPECT_EQ(clock.uptime_raw_ns(), uptime);
    // NaN stands for a system uptime that can't be read. It has to survive an advance, so that
    // moving time doesn't turn an unreadable value into a number.
    clock.set_system_uptime_seconds(std::nan(""));
    clock.advance(1s);
    EXPECT_TRUE(std::isnan(clock.system_uptime_seconds()));
}

TEST(SimClock, SleepWakesWhenVirtualTimePassesTheDeadline) {
    sim::SimClock clock;
    auto slept = std::async(std::launch::async, [&] { return clock.sleep_for(100ms); });
    // The sleeper must be registered before time moves. If the 99 ms passed first, its deadline
    // would lie at 199 ms, the two advances would reach 100 ms, and get() below would block for
    // good.
    ASSERT_TRUE(clock.wait_for_sleepers(1));
    clock.advance(99ms);
    EXPECT_EQ(clock.sleepers(), 1);  // not yet: its deadline lies ahead
    // A zero wait merely polls the future: timeout means that the sleeping thread hasn't returned.
    // Together with the sleeper count this shows that 99 of 100 ms wake nobody.
    EXPECT_EQ(slept.wait_for(0s), std::future_status::timeout);
    clock.advance(1ms);
    // sleep_for returns true when the deadline was reached and false when a stop request ended it.
    // The later tests tell the two endings apart by this value.
    EXPECT_TRUE(slept.get());
    EXPECT_EQ(clock.sleepers(), 0);
}

// A test can wait for one particular sleeper while others already sleep.
TEST(SimClock, WaitForDeadlinePicksOutTheSleeperWithThatDeadline) {
    sim::SimClock clock;
    std::stop_source stop;
    auto other =
        std::async(std::launch::async, [&] { return clock.sleep_for(400ms, stop.get_token()); });
    ASSERT_TRUE(clock.wait_for_sleepers(1));
    // The first argument is measured from the current virtual time, just like the sleep itself, so
    // 1500 ms doesn't match the sleeper at 400 ms. The second bounds the wait, so the expected
    // miss costs little time.
    EXPECT_FALSE(clock.wait_for_deadline(1500ms, 20ms));  // only the other one sleeps
    auto slept = std::async(std::launch::async, [&] { return clock.sleep_for(1500ms); });
    ASSERT_TRUE(clock.wait_for_deadline(1500ms));
    EXPECT_EQ(clock.sleepers(), 2);
    // The stop has to come before the advance. The other sleep is due at 400 ms, within the 1500
    // ms step, and would otherwise end by its deadline and return true.
    stop.request_stop();
    EXPECT_FALSE(other.get());
    clock.advance(1500ms);
    EXPECT_TRUE(slept.get());
    // Both sleeps have ended, so no sleeper is left to match, not even at a distance of zero. The
    // zero limit makes this a plain poll.
    EXPECT_FALSE(clock.wait_for_deadline(0ms, 0ms));
}

// In live mode a driver's advance past the deadline ends a long sleep at once.
TEST(SimClock, LiveSleepEndsWhenAnAdvancePassesItsDeadline) {
    sim::SimClock clock;
    // In live mode host time passes on the clock too, so the one-hour sleep would end by itself,
    // but only after a real hour. The test therefore needs the advance to wake the thread.
    clock.set_live();
    auto slept = std::async(std::launch::async, [&] { return clock.sleep_for(1h); });
    ASSERT_TRUE(clock.wait_for_sleepers(1));
    clock.advance(1h);
    // The bound is real time: five seconds leave a slow machine room to schedule the woken thread,
    // yet are far below the hour that the sleep would take if the advance went unnoticed.
    EXPECT_EQ(slept.wait_for(5s), std::future_status::ready);
    EXPECT_TRUE(slept.get());
}

TEST(SimClock, SleepEndsOnTheStopToken) {
    sim::SimClock clock;
    std::stop_source stop;
    auto slept =
        std::async(std::launch::async, [&] { return clock.sleep_for(1h, stop.get_token()); });
    // Waiting for the sleeper makes sure that the stop request interrupts a sleep in progress. The
    // case of a token that was stopped beforehand is checked separately below.
    ASSERT_TRUE(clock.wait_for_sleepers(1));
    stop.request_stop();
    EXPECT_FALSE(slept.get());
    EXPECT_EQ(clock.uptime_raw_ns(), sim::SimClock::kStartUptimeNs);  // no time passed

    // Nobody advances the clock any more, so this call has to return without waiting. The stopped
    // token counts as an interruption although the sleep never began.
    EXPECT_FALSE(clock.sleep_for(1ms, stop.get_token()));  // stopped already
    // A deadline at or before the present counts as reached. Zero and negative lengths return true
    // at once, without an advance from another thread.
    EXPECT_TRUE(clock.sleep_for(0ms));
    EXPECT_TRUE(clock.sleep_for(-5ms));
}

// Threads the simulated Mac starts itself (a field's delayed pick-up, the
// devices' real-time thread) are waited for by settle() until they first
// sleep, so time never moves before their deadlines are set. Each start
// races the advance after it: a few rounds.
void count_frames(const AudioBufferView* buffers, std::uint32_t count, void* client) {
    // Runs as the device's IO proc, off the test's thread, hence the atomic behind the client
    // pointer. Samples take four bytes, so frames are bytes / 4 / channels: 1920 mono bytes are
    // 480 frames, and 3840 stereo bytes are 480 as well. The guard keeps an empty buffer list from
    // being read and a channel count of zero from being divided by. Only the first buffer is
    // counted.
    if (count > 0 && buffers[0].channels > 0)
        *static_cast<std::atomic<std::uint64_t>*>(client) +=
            buffers[0].byte_size / 4 / buffers[0].channels;
}

TEST(SimClock, SettleWaitsForTheThreadsTheSimulatedMacStarts) {
    for (int round = 0; round < 10; ++round) {
        SCOPED_TRACE(round);
        auto sim = sim::make_sim_platform();
        ASSERT_TRUE(sim.world->handle("apps.add_text_app",
                                      {{"pid", 31}, {"name", "Notes"}, {"pickUpDelayMs", 100}}));
        // The paste goes to the frontmost application and takes what the pasteboard holds, so both
        // must be set before the key event is posted. Key code 9 is the V key, which with the
        // Command flag makes it a paste.
        sim.services.workspace->set_frontmost(31);
        sim.pasteboard->set_items({{{"public.utf8-plain-text", "x"}}});
        ASSERT_TRUE(sim.ports->input_synth->post_key_event(
            KeyEvent{.key_code = 9, .down = true, .flags = kEventFlagCommand}));
        // The pick-up thread has been started by the key event but may not sleep yet. Without this
        // settle() the 100 ms could pass before the thread sets its deadline, which would then lie
        // 100 ms too late and leave the field empty at the check.
        ASSERT_TRUE(sim.clock->settle());
        ASSERT_TRUE(sim.clock->advance_and_settle(100ms));
        EXPECT_EQ(sim.text_apps->field_text(31), "x");

        // One buffer of one channel at 48000 Hz: 4800 samples hold 100 ms of signal, ten times
        // what the 10 ms advance below takes from it.
        ASSERT_TRUE(sim.world->handle("audio.set_input_signal",
                                      {{"device", 50},
                                       {"rate", 48000},
                                       {"buffers", Json::array({1})},
                                       {"samples", std::vector<double>(4800, 0.5)}}));
        // The device's thread writes to this counter through the raw client pointer. It must
        // outlive the proc, which is why the round stops the device and destroys the proc before
        // the counter goes out of scope.
        std::atomic<std::uint64_t> frames{0};
        AudioIoProcId proc = 0;
        auto& audio = *sim.ports->audio_hardware;
        ASSERT_EQ(audio.create_io_proc(50, count_frames, &frames, proc), 0);
        ASSERT_EQ(audio.start_device(50, proc), 0);
        // Same race as with the pick-up: the device's real-time thread must have set its first
        // deadline before time moves, or the 10 ms would partly or wholly miss it.
        ASSERT_TRUE(sim.clock->settle());
        ASSERT_TRUE(sim.clock->advance_and_settle(10ms));
        // 48000 frames a second times 0.010 s is 480. Exact equality holds because delivery
        // follows the virtual clock; a smaller number would mean that the advance overtook the
        // thread.
        EXPECT_EQ(frames.load(), 480u);
        EXPECT_EQ(audio.stop_device(50, proc), 0);
        EXPECT_EQ(audio.destroy_io_proc(50, proc), 0);
    }
}

TEST(SimWorld, OperationsAndTheirArguments) {
    auto sim = sim::make_sim_platform();
    struct Case {
        const char* op;
        Json args;
        bool ok;
    };
    // All rows run in order on one platform, and the checks after the loop read what they leave
    // behind. The refused rows matter there too: a refused operation must leave the state as it
    // was.
    const Case cases[] = {
        {"clock.advance", {{"ms", 250}}, true},
        {"clock.advance", {{"ms", -1}}, false},
        {"clock.advance", {{"ms", 1.5}}, false},
        {"clock.advance", {{"ms", "5"}}, false},
        {"clock.advance", Json::object(), false},
        {"clock.advance", {{"ms", 1}, {"extra", 2}}, false},
        {"clock.advance", Json::array(), false},
        {"clock.set_unix_ms", {{"ms", 1000}}, true},
        {"clock.set_uptime", {{"seconds", nullptr}}, true},
        {"clock.set_uptime", {{"seconds", "x"}}, false},
        {"system.set_languages", {{"languages", {"de-DE", "en-US"}}}, true},
        {"system.set_languages", {{"languages", {"de-DE", 5}}}, false},
        {"system.set_launch_event", {{"eventId", "oapp"}, {"propData", "lgit"}}, true},
        {"system.set_launch_event", {{"eventId", "toolong"}}, false},
        {"system.set_user_db_home", {{"path", "/Users/someone"}}, true},
        {"system.set_user_db_home", {{"path", 5}}, false},
        {"nothing.here", Json::object(), false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(sim.world->handle(c.op, c.args).ok(), c.ok) << c.op << " " << c.args.dump();
    }
    // Only the first row moved the clock. Had the row with ms 1 and an unknown extra argument been
    // applied before it was refused, the sum would be 251 ms.
    EXPECT_EQ(sim.clock->uptime_raw_ns(), sim::SimClock::kStartUptimeNs + 250'000'000);
    // The wall clock was set after the advance, so it reads exactly the value set, without the 250
    // ms.
    EXPECT_EQ(sim.clock->unix_ms(), 1000);
    // JSON has no NaN, so null is the way to script an uptime that can't be read.
    EXPECT_TRUE(std::isnan(sim.clock->system_uptime_seconds()));
    // The second list, with a number in it, was refused as a whole. Its valid first entry didn't
    // replace the earlier list.
    EXPECT_EQ(sim.system_info->preferred_languages(), (std::vector<std::string>{"de-DE", "en-US"}));
    auto event = sim.system_info->current_launch_event();
    ASSERT_TRUE(event);
    // A four-character code packs its characters with the first in the highest byte: 'o' 0x6F, 'a'
    // 0x61, 'p' 0x70, 'p' 0x70. A text of another length, such as "toolong", has no such code and
    // left this event in place.
    EXPECT_EQ(event->event_id, 0x6F617070u);        // 'oapp'
    EXPECT_EQ(event->prop_data_enum, 0x6C676974u);  // 'lgit'
    EXPECT_EQ(sim.system_info->user_db_home(), "/Users/someone");

    // Null takes the value away: the port then reports nothing, rather than an empty path. The
    // launch event below is cleared the same way.
    EXPECT_TRUE(sim.world->handle("system.set_user_db_home", {{"path", nullptr}}).ok());
    EXPECT_EQ(sim.system_info->user_db_home(), std::nullopt);
    EXPECT_TRUE(sim.world->handle("system.set_launch_event", {{"eventId", nullptr}}).ok());
    EXPECT_FALSE(sim.system_info->current_launch_event());
    // A name can be registered once. A second handler is refused, so a device can't silently take
    // over an operation that another part already answers.
    EXPECT_FALSE(sim.world
                     ->add_operation("clock.advance",
                                     [](const Json&) -> util::Result<Json> { return Json(); })
                     .ok());
}

TEST(SimWorld, ThePortSetIsTheWorldItScripts) {
    auto sim = sim::make_sim_platform();
    const auto& ports = *sim.ports;
    EXPECT_EQ(ports.clock->unix_ms(), sim::SimClock::kStartUnixMs);
    // The operation goes in through the world and is read through the port: both must stand on one
    // clock. If the port set had a clock of its own, it would still show the start time.
    ASSERT_TRUE(sim.world->handle("clock.advance", {{"ms", 10}}).ok());
    EXPECT_EQ(ports.clock->unix_ms(), sim::SimClock::kStartUnixMs + 10);
    EXPECT_GT(ports.system_info->process_id(), 0);
}

// A huge operation name or argument key is quoted short in the error.
TEST(SimWorld, ErrorsQuoteAHugeNameShort) {
    auto sim = sim::make_sim_platform();
    // One MiB of text. Quoted whole, it would make the error, and any log line or reply that
    // carries it, just as large.
    const std::string huge(1 << 20, 'x');
    auto unknown = sim.world->handle(huge, Json::object());
    ASSERT_FALSE(unknown.ok());
    EXPECT_EQ(unknown.error(), "unknown simulation operation " + util::excerpt(huge));
    // The ms argument is valid here, so the refusal comes from the unknown key alone, and it's
    // that key which the message has to shorten.
    auto key = sim.world->handle("clock.advance", {{"ms", 1}, {huge, 1}});
    ASSERT_FALSE(key.ok());
    EXPECT_LT(key.error().size(), 300u);
}

// Scripted times at the ends of their ranges saturate; nothing overflows
// (the sanitized build aborts on signed overflow).
TEST(SimClock, ExtremeValuesThroughTheWorldSaturate) {
    constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
    constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
    // The largest count of milliseconds whose nanoseconds still fit a signed 64-bit value:
    // 9'223'372'036'854. One more would be 9'223'372'036'855'000'000 ns, above kMax, and is
    // refused further down.
    const std::int64_t max_ms = kMax / 1'000'000;
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, Json>> ops;
        std::int64_t unix_ms;
        std::uint64_t uptime_ns;  // 0: not checked
    };
    // The first row starts at the top, so any advance has to stay there. The second shows that the
    // bottom is an ordinary start: adding 5 gives kMin + 5. In the third, three advances of about
    // 9.22e18 ns make 2.77e19, past the unsigned 64-bit end near 1.84e19, while the wall clock,
    // counted in milliseconds, is still far from its own end and shows the full sum.
    const Case cases[] = {
        {"wall clock at its top, then advanced",
         {{"clock.set_unix_ms", {{"ms", kMax}}}, {"clock.advance", {{"ms", max_ms}}}},
         kMax,
         0},
        {"wall clock at its bottom, then advanced",
         {{"clock.set_unix_ms", {{"ms", kMin}}}, {"clock.advance", {{"ms", 5}}}},
         kMin + 5,
         0},
        {"uptime advanced past its end",
         {{"clock.advance", {{"ms", max_ms}}},
          {"clock.advance", {{"ms", max_ms}}},
          {"clock.advance", {{"ms", max_ms}}}},
         sim::SimClock::kStartUnixMs + 3 * max_ms,
         std::numeric_limits<std::uint64_t>::max()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto sim = sim::make_sim_platform();
        for (const auto& [op, args] : c.ops) ASSERT_TRUE(sim.world->handle(op, args)) << op;
        EXPECT_EQ(sim.clock->unix_ms(), c.unix_ms);
        if (c.uptime_ns) {
            EXPECT_EQ(sim.clock->uptime_raw_ns(), c.uptime_ns);
        }
        // A sleep whose deadline lies past the end still ends once time
        // reaches the end.
        auto slept = std::async(std::launch::async, [&] {
            // Added to the current uptime, this length can pass the end of the unsigned range. The
            // deadline must then stop at the end: one that wrapped round would lie in the past,
            // and one beyond the end could never be reached.
            return sim.clock->sleep_for(std::chrono::nanoseconds(kMax));
        });
        // There is no wait_for_sleepers here, because with the uptime already at its end the sleep
        // may return before it could be seen. Instead time is pushed on again and again, so an
        // advance that came before the sleeper registered does no harm. The 1000 rounds bound the
        // loop.
        for (int i = 0; i < 1000 && slept.wait_for(1ms) != std::future_status::ready; ++i)
            sim.clock->advance(std::chrono::nanoseconds(kMax));
        EXPECT_TRUE(slept.get());
    }
    // Values that are no 64-bit count are refused with a text.
    auto sim = sim::make_sim_platform();
    // Four ways to be out of range: a floating value far beyond 64 bits, an unsigned value above
    // the signed maximum, a count whose nanoseconds would overflow, and a negative step. Each must
    // be refused before it's converted or multiplied.
    for (const Json& ms :
         {Json(1e30), Json(std::numeric_limits<std::uint64_t>::max()), Json(max_ms + 1), Json(-1)})
        EXPECT_FALSE(sim.world->handle("clock.advance", {{"ms", ms}})) << ms.dump();
    // Live mode reads host time on top of the scripted values.
    sim.clock->set_live();
    // The host time that passes after this call is added to a value already at the maximum, so
    // that sum has to saturate as well. Otherwise the wall clock would jump to a large negative
    // time.
    ASSERT_TRUE(sim.world->handle("clock.set_unix_ms", {{"ms", kMax}}));
    EXPECT_EQ(sim.clock->unix_ms(), kMax);
}

// Every operation the simulated ports document is registered on a freshly
// made platform, before anything starts, and answers its arguments.
TEST(SimWorld, EveryDocumentedOperationWorksOnAFreshPlatform) {
    auto sim = sim::make_sim_platform();
    auto& w = *sim.world;
    // The rows share one platform and run from top to bottom, so their order counts. Device 70 is
    // added before it's made the default and read back, and removed after that; text application
    // 31 is added before its field is focused and read, and quits last. A new row belongs after
    // the rows whose state it uses.
    const std::vector<std::pair<std::string, Json>> script = {
        {"clock.advance", {{"ms", 1}}},
        {"clock.set_unix_ms", {{"ms", 1}}},
        {"clock.set_uptime", {{"seconds", 5}}},
        {"system.set_languages", {{"languages", {"de-DE"}}}},
        {"system.set_launch_event", {{"eventId", "oapp"}}},
        {"system.set_user_db_home", {{"path", "/Users/ann"}}},
        {"system.set_executable_path", {{"path", "/Users/ann/Q.app/Contents/MacOS/q"}}},
        {"workspace.add_app", {{"pid", 7}, {"name", "Zoom"}, {"bundleId", "us.zoom.xos"}}},
        {"workspace.remove_app", {{"pid", 7}}},
        {"workspace.set_frontmost", {{"pid", nullptr}}},
        {"workspace.set_bundle", {{"path", "/Applications/Z.app"}, {"bundleId", "us.zoom.xos"}}},
        {"workspace.set_reduce_motion", {{"on", true}}},
        {"accessibility.set_trusted", {{"trusted", false}}},
        {"audio.add_device", {{"device", 70}, {"scope", "output"}, {"mute", false}}},
        {"audio.set_default", {{"scope", "output"}, {"device", 70}}},
        {"audio.add_process", {{"object", 900}, {"pid", 8}, {"runningInput", true}}},
        {"audio.fail", {{"object", 70}, {"selector", "mute"}, {"scope", "outp"}, {"set", -1}}},
        {"audio.device", {{"device", 70}, {"scope", "output"}}},
        {"audio.remove_device", {{"device", 70}}},
        {"privacy.set_microphone", {{"status", 0}}},
        {"privacy.set_input_monitoring", {{"granted", false}}},
        {"privacy.set_tcc", {{"available", true}, {"preflight", 2}}},
        {"process.set_program", {{"path", "/usr/bin/open"}, {"exitCode", 1}}},
        {"process.remove_program", {{"path", "/usr/bin/open"}}},
        {"process.runs", Json::object()},
        {"process.detached_runs", Json::object()},
        {"now_playing.set", {{"playing", true}, {"pid", 9}}},
        {"now_playing.set_silent", {{"silent", false}}},
        {"now_playing.script", {{"outputs", {"1 9\n", {{"hangs", true}}}}}},
        {"now_playing.runs", Json::object()},
        {"panels.set_screens", {{"screens", Json::array()}}},
        {"panels.set_windows", {{"windows", Json::array()}}},
        {"panels.guide", Json::object()},
        {"panels.set_window_frame", {{"label", "overlay"}, {"frame", {0, 0, 480, 244}}}},
        {"panels.drop_native_view", {{"label", "overlay"}, {"dropped", false}}},
        {"login_item.set", {{"status", 2}}},
        {"login_item.get", Json::object()},
        {"machine.set_os_version", {{"major", 26}, {"minor", 0}, {"patch", 0}}},
        {"machine.set_lid_closed", {{"closed", true}}},
        {"machine.set_preference",
         {{"key", "AppleFnUsageType"}, {"domain", "com.apple.HIToolbox"}, {"value", 3}}},
        {"machine.set_locale", {{"identifier", "de_DE"}}},
        {"input.posted_events", Json::object()},
        {"input.set_event_class", {{"present", true}}},
        {"input.set_idle_seconds", {{"seconds", 301.5}}},
        {"files.root", Json::object()},
        {"files.create", {{"path", "/Applications/A.app"}, {"directory", true}}},
        {"files.exists", {{"path", "/Applications/A.app"}}},
        {"files.fail", {{"op", "rename"}, {"path", "/Applications/A.app"}, {"error", 13}}},
        {"keys.press", {{"code", 63}}},
        {"keys.repeat", {{"code", 0}}},
        {"keys.release", {{"code", 63}}},
        {"keys.script",
         {{"events",
           {{{"atMs", 10}, {"code", 0}, {"action", "press"}},
            {{"atMs", 20}, {"code", 0}, {"action", "release"}}}}}},
        {"keys.add_tap", {{"pid", 501}, {"swallowsFn", true}}},
        {"keys.disable_tap", {{"notice", true}}},
        {"keys.set_hid", {{"available", false}}},
        {"keys.state", Json::object()},
        {"workspace.set_secure_input", {{"on", true}, {"pid", 42}}},
        {"workspace.set_parent", {{"pid", 8}, {"parent", 7}}},
        {"accessibility.set_windows", {{"pid", 7}, {"titles", {"Standup - Google Meet", nullptr}}}},
        {"audio.set_process", {{"object", 901}, {"pid", 8}, {"bundleId", "us.zoom.caphost"}}},
        {"audio.remove_process", {{"object", 901}}},
        {"privacy.set_screen_capture", {{"granted", true}}},
        {"privacy.set_responsible", {{"pid", 8}, {"responsible", 7}}},
        {"panels.set_pointer", {{"x", 10}, {"y", 10}}},
        {"panels.native", {{"label", "meeting"}}},
        {"hotkeys.take", {{"keyCode", 46}, {"taken", true}}},
        {"hotkeys.fail_install", {{"fail", false}}},
        {"hotkeys.press", {{"keyCode", 46}}},
        {"hotkeys.registered", Json::object()},
        {"pasteboard.set_items",
         Json{{"items", Json::array({Json{{"public.utf8-plain-text", "x"}}})}}},
        {"pasteboard.items", Json::object()},
        {"pasteboard.change_count", Json::object()},
        {"pasteboard.set_write_fails", {{"fails", false}}},
        {"apps.add_text_app", {{"pid", 31}, {"name", "Notes"}, {"pickUpDelayMs", 0}}},
        {"apps.set_field_focused", {{"pid", 31}, {"focused", true}}},
        {"apps.field_text", {{"pid", 31}}},
        {"workspace.set_app_details", {{"pid", 31}, {"refusesActivation", false}}},
        {"apps.quit", {{"pid", 31}}},
        {"input.posted_keys", Json::object()},
        {"input.set_layout", Json{{"keys", Json{{"9", "v"}}}}},
        {"clock.machine_sleep", {{"ms", 1000}}},
        {"keychain.set_item", {{"service", "s"}, {"account", "a"}, {"secret", "x"}}},
        {"keychain.get_item", {{"service", "s"}, {"account", "a"}}},
        {"keychain.fail", {{"op", "read"}, {"status", "failed"}}},
        // meeting capture
        {"audio.set_input_signal",
         {{"device", 50},
          {"rate", 48000},
          {"buffers", Json::array({2})},
          {"samples", {0.5, "nan", "inf", "-inf"}}}},
        {"audio.set_system_audio",
         {{"rate", 44100}, {"buffers", Json::array({2})}, {"samples", {0.1, 0.1}}}},
        {"audio.set_delivering", {{"device", 0}, {"delivering", false}}},
        {"audio.burst", {{"device", 50}, {"ms", 100}}},
        {"audio.refuse_tap_only", {{"refuse", true}}},
        {"audio.set_tap_class", {{"present", false}}},
        {"audio.add_audio_process",
         {{"object", 901},
          {"pid", 9},
          {"bundleId", "com.example"},
          {"runningInput", false},
          {"runningOutput", true}}},
        {"audio.capture_state", Json::object()},
        {"screen.set_access", {{"granted", false}}},
        {"screen.set_scene", {{"r", 1}, {"g", 2}, {"b", 3}}},
        {"screen.set_displays",
         Json{{"displays", Json::array({Json{
                               {"id", 2}, {"x", 0}, {"y", 0}, {"width", 800}, {"height", 600}}})}}},
        {"screen.fail", {{"content", "timeout"}, {"image", nullptr}}},
        {"screen.set_class", {{"name", "SCScreenshotManager"}, {"present", false}}},
        {"screen.state", Json::object()},
        // speaker names and the consent message
        {"accessibility.set_tree",
         {{"pid", 7},
          {"windows", Json::array({Json{{"title", "Google Meet"},
                                        {"children", Json::array({Json{{"classes", {"tile", 3}},
                                                                       {"value", "Ada"}}})}}})}}},
        {"accessibility.set_web_flags", {{"pid", 7}, {"enhanced", true}, {"manual", nullptr}}},
        {"accessibility.web_flags", {{"pid", 7}}},
        {"chat.add",
         {{"pid", 41},
          {"title", "Zoom Meeting"},
          {"shortcut", {{"keyCode", 4}, {"flags", 0x120000}}}}},
        {"chat.on_key", {{"pid", 41}, {"keyCode", 53}, {"action", "unfocus"}}},
        {"chat.sent", {{"pid", 41}}},
    };
    // Collects the names that the script has called, for the reverse check below: the first loop
    // shows that the listed operations work, the second that no registered one is left out.
    std::set<std::string> used;
    for (const auto& [op, args] : script) {
        auto done = w.handle(op, args);
        EXPECT_TRUE(done) << op << ": " << (done ? "" : done.error());
        used.insert(op);
    }
    // Whoever registers a new operation has to add a row for it above, or this loop names it as
    // untested.
    for (const auto& name : w.operation_names())
        EXPECT_TRUE(used.count(name)) << name << " untested";
}

// Scripted keys take effect at their times of the simulated clock; without a
// tap they reach the applications, and Fn reaches nobody while another
// application's tap swallows it.
TEST(SimWorld, ScriptedKeysChangeTheKeyStateAtTheirTimes) {
    auto sim = sim::make_sim_platform();
    auto& w = *sim.world;
    ASSERT_TRUE(
        w.handle("keys.script", {{"events",
                                  {{{"atMs", 0}, {"code", 59}, {"action", "press"}},
                                   {{"atMs", 100}, {"code", 0}, {"action", "press"}},
                                   {{"atMs", 200}, {"code", 59}, {"action", "release"}}}}}));
    auto state = [&] { return w.handle("keys.state", Json::object()).value(); };
    // The event at 0 ms is in effect as soon as the script is accepted, with no advance. Those at
    // 100 and 200 ms wait for the clock.
    EXPECT_EQ(state()["down"], Json::array({59}));
    EXPECT_EQ(sim.ports->input_synth->hid_flags_state(), 0x40001u);
    sim.clock->advance(100ms);
    // The keys that are down are listed by code and not in the order they were pressed: 59 went
    // down first, yet 0 comes before it.
    EXPECT_EQ(state()["down"], Json::array({0, 59}));
    EXPECT_TRUE(sim.ports->input_synth->hid_key_state(0));
    sim.clock->advance(100ms);
    EXPECT_EQ(state()["down"], Json::array({0}));
    // Three events so far: 59 pressed, 0 pressed, 59 released. Key 0 has no release in the script
    // and stays down for the rest of the test.
    EXPECT_EQ(state()["delivered"].size(), 3u);
    EXPECT_EQ(state()["delivered"][0],
              (Json{{"type", "flagsChanged"}, {"code", 59}, {"flags", 0x40001}}));
    // Caps Lock toggles its lock on the press; the HID system clears it.
    ASSERT_TRUE(w.handle("keys.press", {{"code", 57}}));
    ASSERT_TRUE(w.handle("keys.release", {{"code", 57}}));
    EXPECT_TRUE(state()["capsLockOn"].get<bool>());
    EXPECT_EQ(sim.ports->hid_input->clear_caps_lock(), platform::HidInput::LockResult::Done);
    EXPECT_FALSE(state()["capsLockOn"].get<bool>());
    // Fn taken away by another application's tap.
    ASSERT_TRUE(w.handle("keys.add_tap", {{"pid", 501}, {"swallowsFn", true}}));
    // The count is taken after the tap is added and before the press, so an unchanged count means
    // that the Fn event itself was withheld. The flags two lines further down show that the HID
    // state still sees the key held: the tap hides the event, not the key.
    const auto before = state()["delivered"].size();
    ASSERT_TRUE(w.handle("keys.press", {{"code", 63}}));
    EXPECT_EQ(state()["delivered"].size(), before);
    EXPECT_EQ(sim.ports->input_synth->hid_flags_state() & 0x800000u, 0x800000u);
    ASSERT_EQ(sim.ports->keyboard_tap->list_taps(64).size(), 1u);
    EXPECT_EQ(sim.ports->keyboard_tap->list_taps(64)[0].tapping_pid, 501);
    // Bad arguments are refused with a text.
    for (const auto& [op, args] : std::vector<std::pair<std::string, Json>>{
             {"keys.press", {{"code", 128}}},
             {"keys.press", {{"code", "Fn"}}},
             {"keys.script", {{"events", {{{"atMs", -1}, {"code", 0}, {"action", "press"}}}}}},
             {"keys.script", {{"events", {{{"atMs", 0}, {"code", 0}, {"action", "hold"}}}}}},
             {"workspace.set_secure_input", {{"on", true}, {"pid", "x"}}}})
        EXPECT_FALSE(w.handle(op, args)) << op;
    // The tap needs Accessibility.
    ASSERT_TRUE(w.handle("accessibility.set_trusted", {{"trusted", false}}));
    EXPECT_FALSE(sim.ports->keyboard_tap->create([](const platform::TapEvent&) { return true; }));
}

TEST(SimWorld, ReadBackFailuresAndRemovalsActOnThePorts) {
    auto sim = sim::make_sim_platform();
    auto& w = *sim.world;
    auto& audio = *sim.services.audio;
    // Read-back of a device's values.
    ASSERT_TRUE(w.handle(
        "audio.add_device",
        {{"device", 70}, {"scope", "output"}, {"mute", true}, {"channelVolumes", {0.5, 0.25}}}));
    // The device was added without a main volume, so that field reads null, while its two channels
    // keep their own values. A missing property is thus told apart from a volume of zero.
    EXPECT_EQ(w.handle("audio.device", {{"device", 70}, {"scope", "output"}}).value(),
              (Json{{"mute", true}, {"volume", nullptr}, {"channelVolumes", {0.5, 0.25}}}));
    // Failure injection on one property, and its end.
    const AudioPropertyAddress volume1{four_cc("volm"), four_cc("outp"), 1};
    // Each of the three calls gets a status of its own, 5, 6 and 7. A failure filed under the
    // wrong call would show up as the wrong number.
    ASSERT_TRUE(w.handle("audio.fail", {{"object", 70},
                                        {"selector", "volm"},
                                        {"scope", "outp"},
                                        {"element", 1},
                                        {"get", 5},
                                        {"set", 6},
                                        {"settable", 7}}));
    EXPECT_EQ(audio.get_property_data(70, volume1, 4).status, 5);
    // The four zero bytes would be a valid volume value; the same write succeeds with status 0
    // once the failure has ended. The 6 therefore comes from the injection and not from the data.
    EXPECT_EQ(audio.set_property_data(70, volume1, {0, 0, 0, 0}), 6);
    EXPECT_EQ(audio.is_property_settable(70, volume1).status, 7);
    // A status of 0 ends the injected failure for that call. Each of the three has to be reset by
    // name.
    ASSERT_TRUE(w.handle("audio.fail", {{"object", 70},
                                        {"selector", "volm"},
                                        {"scope", "outp"},
                                        {"element", 1},
                                        {"get", 0},
                                        {"set", 0},
                                        {"settable", 0}}));
    EXPECT_EQ(audio.set_property_data(70, volume1, {0, 0, 0, 0}), 0);
    // Refused for one reason each: a selector of three characters is no four-character code, a
    // failure that names none of get, set or settable does nothing, and an object id can't be
    // negative.
    for (const Json& bad :
         {Json{{"object", 70}, {"selector", "vol"}, {"scope", "outp"}, {"get", 1}},
          Json{{"object", 70}, {"selector", "volm"}, {"scope", "outp"}},
          Json{{"object", -1}, {"selector", "volm"}, {"scope", "outp"}, {"get", 1}}})
        EXPECT_FALSE(w.handle("audio.fail", bad)) << bad.dump();
    // A device that goes away has no properties left.
    ASSERT_TRUE(w.handle("audio.remove_device", {{"device", 70}}));
    EXPECT_FALSE(audio.has_property(70, {four_cc("mute"), four_cc("outp"), 0}));
    // An application that quits.
    ASSERT_TRUE(w.handle("workspace.add_app", {{"pid", 7}, {"name", "Zoom"}}));
    EXPECT_EQ(sim.services.workspace->localized_name_for_pid(7), "Zoom");
    ASSERT_TRUE(w.handle("workspace.remove_app", {{"pid", 7}}));
    EXPECT_FALSE(sim.services.workspace->localized_name_for_pid(7));
    // A bridge run that hangs until it is killed, and one that cannot start.
    ASSERT_TRUE(
        w.handle("now_playing.script",
                 {{"outputs", {{{"hangs", true}}, {{"startError", "Exec format error"}}}}}));
    // Scripted outputs are used up in order, one for each start. This start takes the run that
    // hangs; the next one below takes the start error.
    auto child = sim.services.now_playing->start_bridge({"/usr/bin/perl"});
    ASSERT_TRUE(child);
    // try_wait() has two layers: the call succeeded, and the empty optional inside says that the
    // child is still running. After the kill the same call yields an exit that is marked as
    // signaled.
    EXPECT_EQ(child.value()->try_wait().value(), std::nullopt);
    ASSERT_TRUE(child.value()->kill(9));
    EXPECT_TRUE(child.value()->try_wait().value()->signaled);
    EXPECT_EQ(sim.services.now_playing->start_bridge({"/usr/bin/perl"}).error(),
              "Exec format error");
    // "hangs" has to be a boolean, and an entry has to be an output text or an object, so the
    // string "yes" and the bare number 5 are both refused.
    EXPECT_FALSE(w.handle("now_playing.script", {{"outputs", {{{"hangs", "yes"}}}}}));
    EXPECT_FALSE(w.handle("now_playing.script", {{"outputs", {5}}}));
}

TEST(SimWorld, TheFileSystemLivesInTheRoot) {
    namespace fs = std::filesystem;
    // Declared outside the block, so that the path is still known when the platform is gone and
    // its removal can be checked.
    fs::path root;
    {
        auto sim = sim::make_sim_platform();
        auto& w = *sim.world;
        auto& files = *sim.services.files;
        root = w.handle("files.root", Json::object()).value().get<std::string>();
        EXPECT_EQ(root, files.root());
        // "/" is the root, and ".." never climbs out of it.
        EXPECT_EQ(files.host_path("/Applications/X.app"), root / "Applications/X.app");
        // Without this rule a scripted path could reach the host's own files. Climbing stops at
        // the root and the rest of the path is still used, so the result is etc/passwd inside the
        // root.
        EXPECT_EQ(files.host_path("/../../etc/passwd"), root / "etc/passwd");
        // The first two ".." undo b and a, the third finds nothing left to leave and is dropped,
        // which gives c directly under the root.
        EXPECT_EQ(files.host_path("/a/b/../../../c"), root / "c");
        // The running program's bundle exists in the starting world.
        EXPECT_TRUE(fs::exists(root / "Applications/quillmorne.app/Contents/MacOS/quillmorne"));

        ASSERT_TRUE(w.handle("files.create", {{"path", "/Users/ann/Q.app"}, {"directory", true}}));
        EXPECT_TRUE(w.handle("files.exists", {{"path", "/Users/ann/Q.app"}}).value());
        // ditto copies inside the world; a missing source fails like the real one.
        auto& process = *sim.services.process;
        auto copy = [&](const std::string& from, const std::string& to) {
            // Runs the simulated program through the same spawn and wait that the application
            // uses, so the copy's outcome arrives as an exit status: success, or the value 1 for a
            // missing source.
            return process.spawn({"/usr/bin/ditto", from, to}, {}).value()->wait().value();
        };
        EXPECT_TRUE(copy("/Users/ann/Q.app", "/Applications/Q.app").success());
        EXPECT_TRUE(fs::is_directory(root / "Applications/Q.app"));
        EXPECT_EQ(copy("/Users/bob/None.app", "/Applications/None.app").value, 1);
        // Injected failures, and their end.
        ASSERT_TRUE(w.handle("files.fail",
                             {{"op", "rename"}, {"path", "/Applications/Q.app"}, {"error", 16}}));
        // rename() returns an optional error number. While the failure is set it returns 16 and
        // moves nothing, so Q.app is still there for the second try; an empty result then means
        // that the move was done.
        EXPECT_EQ(files.rename("/Applications/Q.app", "/Applications/R.app").value(), 16);
        ASSERT_TRUE(w.handle(
            "files.fail", {{"op", "rename"}, {"path", "/Applications/Q.app"}, {"error", nullptr}}));
        EXPECT_FALSE(files.rename("/Applications/Q.app", "/Applications/R.app"));
        ASSERT_TRUE(w.handle("files.fail",
                             {{"op", "status"}, {"path", "/Applications/R.app"}, {"error", 2}}));
        // R.app really is on disk after the rename above. It counts as absent only because its
        // status call has been told to fail with 2.
        EXPECT_FALSE(files.exists("/Applications/R.app"));
        // Refused arguments: an operation that can't be made to fail, a path that isn't text, and
        // an executable path that isn't absolute.
        EXPECT_FALSE(w.handle("files.fail", {{"op", "chmod"}, {"path", "/x"}, {"error", 1}}));
        EXPECT_FALSE(w.handle("files.create", {{"path", 5}}));
        EXPECT_FALSE(w.handle("system.set_executable_path", {{"path", "relative/q"}}));
    }
    // A temporary world goes with its platform.
    EXPECT_FALSE(std::filesystem::exists(root));

    // A given root is created private and kept.
    quillmorne::testing::TempDir parent;
    // This directory doesn't exist yet; the platform has to make it. Its parent belongs to the
    // test and removes the world at the end.
    const auto given = parent.path() / "world";
    {
        auto sim = sim::make_sim_platform(given);
        EXPECT_EQ(sim.services.files->root(), given);
        // The mask keeps the permission bits and drops what else the status may hold, such as
        // unknown bits. What remains must be exactly read, write and search for the owner, with
        // nothing for group or others.
        EXPECT_EQ(std::filesystem::status(given).permissions() & std::filesystem::perms::all,
                  std::filesystem::perms::owner_all);
    }
    // The block has ended and the platform with it, yet the starting world's bundle is still in
    // place: a root passed in belongs to the caller.
    EXPECT_TRUE(std::filesystem::exists(given / "Applications/quillmorne.app"));
}

// Where a desktop shell runs, the real pointer over a shell window stands for
// NSEvent's: placed over that window's AppKit side at the same spot (the
// window of the highest level that holds it), with the buttons held; the
// simulated pointer stands while the feed has no answer.
TEST(SimPanels, TheRealPointerFeedLandsOverTheWindowItIsOver) {
    auto sim = sim::make_sim_platform();
    auto& panels = *sim.services.panels;
    const auto meeting = panels.native_window("meeting");
    const auto overlay = panels.native_window("overlay");
    // AppKit counts y upwards from the bottom of the screen, while the feed counts it downwards
    // from the window's top edge. The result is therefore frame y + frame height - fed y, and
    // frame x + fed x.
    panels.set_window_frame(meeting, {0, 0, 1440, 875}, true);
    panels.set_window_frame(overlay, {480, 20, 480, 244}, true);
    panels.set_window_setting(meeting, WindowSetting::Level, 25);
    // The overlay lies inside the panel's frame, so a point can be over both. The higher level,
    // 1000 against 25, decides which window's answer is used.
    panels.set_window_setting(overlay, WindowSetting::Level, 1000);
    panels.set_pointer(Point{1, 2});
    // Together with the pointer at (1, 2) this is the simulated state that has to come back
    // whenever the feed gives no answer, including the missing button state.
    panels.set_pressed_buttons(std::nullopt);
    using Fed = sim::SimPanels::FedPointer;
    std::map<std::string, std::optional<Fed>> real;
    // The lambda holds a reference to the map, so the loop below changes the answers without
    // setting the feed again. A label that isn't in the map yields an empty optional, which means
    // no answer.
    panels.set_pointer_feed([&](const std::string& label) { return real[label]; });

    // Traced through the frames: (300, 200) on the panel gives y = 875 - 200 = 675. Over the
    // bubble, (220, 40) gives x = 480 + 220 = 700 and y = 20 + 244 - 40 = 224, whereas the panel's
    // own answer would have given y = 75. The flag after the coordinates says whether the pointer
    // is inside that window, and the last number is the buttons held. With no window inside, a
    // point outside is still converted: (-10, 5) becomes (-10, 870).
    struct Case {
        const char* what;
        std::optional<Fed> meeting, overlay;
        std::optional<Point> location;
        std::optional<std::uint64_t> buttons;
    } cases[] = {
        {"no window shown: the simulated pointer", std::nullopt, std::nullopt, Point{1, 2},
         std::nullopt},
        {"over the panel's page at (300, 200)", Fed{300, 200, true, 0}, std::nullopt,
         Point{300, 675}, 0},
        {"over both: the bubble lies above", Fed{700, 800, true, 1}, Fed{220, 40, true, 1},
         Point{700, 224}, 1},
        {"outside the bubble, over the panel", Fed{100, 100, true, 0}, Fed{-380, 740, false, 0},
         Point{100, 775}, 0},
        {"outside both: beside the first that answers", Fed{-10, 5, false, 2}, std::nullopt,
         Point{-10, 870}, 2},
    };
    for (const auto& c : cases) {
        real["meeting"] = c.meeting;
        real["overlay"] = c.overlay;
        EXPECT_EQ(panels.mouse_location(), c.location) << c.what;
        EXPECT_EQ(panels.pressed_mouse_buttons(), c.buttons) << c.what;
    }
    // Taking the feed away brings the simulated pointer back, unmoved by the fed positions. It
    // also drops the reference to the map, which is destroyed before the platform.
    panels.set_pointer_feed(nullptr);
    EXPECT_EQ(panels.mouse_location(), (Point{1, 2}));
}

TEST(SimRealKeys, RealKeysByTheirKeysymsTakeTheMacCodesOfTheirPlaces) {
    // Pairs of an X11 keysym and the expected Mac key code. The result is optional because 0 is a
    // valid code, that of the A key, and can't also stand for "no such key". Upper and lower case
    // share a code, since the code names a place on the keyboard and not a character.
    const std::vector<std::pair<std::uint32_t, std::optional<std::uint16_t>>> cases{
        {0xffe4, 63},  // Right Control stands for Fn
        {0xffe3, 59},  // Left Control stays Control
        {'a', 0},
        {'A', 0},
        {'v', 9},
        {'z', 6},
        {'0', 29},
        {'1', 18},
        {0x20, 49},
        {0xff1b, 53},
        {0xff0d, 36},
        {0xff09, 48},
        {0xff08, 51},
        {0xffbe, 122},
        {0xffc9, 111},
        {0xffe9, 58},
        {0xffeb, 55},
        {0xffe1, 56},
        {0xff54, 125},
        {0xffb5, 87},
        {0xff63, 114},
        {0xffca, 105},
        {0x1008ff13, std::nullopt},  // a media key the Mac has no code for
        {0, std::nullopt}};
    for (const auto& [keysym, code] : cases)
        EXPECT_EQ(sim::mac_key_code_for_keysym(keysym), code) << std::hex << keysym;
}

TEST(SimRealKeys, TheRealKeyboardPressesRepeatsAndReleasesOnTheSimulatedOne) {
    auto sim = sim::make_sim_platform();
    sim::RealKeyboard real(sim.services.keyboard);
    auto state = [&] { return sim.world->handle("keys.state", Json::object()).value(); };
    auto types = [&] {
        std::vector<std::string> out;
        // The state is kept in a variable because the loop walks a reference into it. Looping
        // straight over state()["delivered"] would leave that reference pointing into a temporary
        // that is already gone.
        const auto now = state();
        for (const auto& e : now["delivered"])
            out.push_back(e["type"].get<std::string>() + ":" +
                          std::to_string(e["code"].get<int>()));
        return out;
    };
    // Eight calls follow and five events come out. The second press of the held modifier, the
    // second release of V and the media key without a Mac code are dropped; the second press of V
    // is kept as a repeat.
    real.key(0xffe4, true);
    real.key(0xffe4, true);  // a held modifier does not repeat
    EXPECT_EQ(state()["down"], Json::array({63}));
    real.key('v', true);
    real.key('v', true);  // the keyboard's auto-repeat
    real.key('v', false);
    real.key('v', false);        // nothing is down any more
    real.key(0x1008ff13, true);  // no such key on a Mac
    real.key(0xffe4, false);
    EXPECT_EQ(state()["down"], Json::array());
    // The order matters as well: the modifier's change encloses the V events, so an application
    // sees V while Fn is held. Modifiers report flagsChanged for both press and release, never
    // keyDown or keyUp.
    EXPECT_EQ(types(), (std::vector<std::string>{"flagsChanged:63", "keyDown:9", "keyDown:9",
                                                 "keyUp:9", "flagsChanged:63"}));
}

TEST(SimTextApps, TheObserverSeesEachApplicationComeChangeAndGo) {
    auto sim = sim::make_sim_platform();
    std::vector<sim::TextAppView> seen;
    // Set before the first application is added, since its arrival is the first call expected.
    sim.text_apps->set_observer([&](const sim::TextAppView& v) { seen.push_back(v); });
    auto& w = *sim.world;
    ASSERT_TRUE(w.handle("apps.add_text_app", {{"pid", 501}, {"name", "Notes"}}));
    ASSERT_TRUE(w.handle("apps.add_text_app",
                         {{"pid", 502}, {"name", "Login"}, {"subrole", "AXSecureTextField"}}));
    // The paste needs a frontmost application and something on the pasteboard. Neither of these
    // two steps changes a text application's view, so they add no call to the count.
    ASSERT_TRUE(w.handle("workspace.set_frontmost", {{"pid", 501}}));
    ASSERT_TRUE(w.handle("pasteboard.set_items",
                         {{"items", Json::array({Json{{"public.utf8-plain-text", "hello"}}})}}));
    // Command-V posted into the frontmost application.
    platform::KeyEvent paste{};
    paste.key_code = 9;
    paste.down = true;
    paste.flags = platform::kEventFlagCommand;
    // No pick-up delay was asked for, so the text is in the field without an advance of the clock.
    // The quit that follows is then reported after the change of text.
    ASSERT_TRUE(sim.ports->input_synth->post_key_event(paste));
    ASSERT_TRUE(w.handle("apps.quit", {{"pid", 501}}));
    // Two arrivals, one change of text, one departure. This has to be an ASSERT, because the
    // checks below index all four entries.
    ASSERT_EQ(seen.size(), 4u);
    EXPECT_EQ(seen[0].pid, 501);
    EXPECT_EQ(seen[0].name, "Notes");
    EXPECT_FALSE(seen[0].secure);
    EXPECT_TRUE(seen[1].secure);
    EXPECT_EQ(seen[2].pid, 501);
    EXPECT_EQ(seen[2].text, "hello");
    EXPECT_TRUE(seen[2].present);
    EXPECT_EQ(seen[3].pid, 501);
    // The departure is reported as one last view with present set to false, and it still carries
    // the pid so that a listener knows which application to drop.
    EXPECT_FALSE(seen[3].present);
    ASSERT_EQ(sim.text_apps->views().size(), 1u);
    EXPECT_EQ(sim.text_apps->views()[0].pid, 502);
    // The lambda refers to the local vector, so the observer is detached before the vector goes
    // away. The quit below then proves that no further call arrives: the count stays at four.
    sim.text_apps->set_observer(nullptr);
    ASSERT_TRUE(w.handle("apps.quit", {{"pid", 502}}));
    EXPECT_EQ(seen.size(), 4u);
}

// The devices' call records keep the recent calls only: the headless app runs
// on the simulated Mac for hours, and a record of every call grew with every
// dictation. Counts stay whole; the window holds the latest calls in order.
TEST(SimRecords, KeepAWindowOfTheRecentCalls) {
    auto sim = sim::make_sim_platform();
    auto& s = sim.services;
    // Five windows' worth of calls is well past the upper bound of two, so a record that never
    // trims fails the size checks below.
    constexpr int kCalls = 5 * static_cast<int>(sim::kCallRecordWindow);
    for (int i = 0; i < kCalls; ++i) {
        s.input->post_key_event(KeyEvent{.key_code = 9, .down = i % 2 == 0, .user_data = i});
        ASSERT_TRUE(s.now_playing->start_bridge({"bridge", std::to_string(i)}).ok());
        s.accessibility->set_bool_attribute(7, "AXEnhancedUserInterface", i % 2 == 0);
    }
    // The bound is a range, so a record may grow to twice the window and be cut back in one go
    // rather than on every call. At no time may it hold fewer than a full window here.
    auto in_window = [](std::size_t size) {
        return size >= sim::kCallRecordWindow && size <= 2 * sim::kCallRecordWindow;
    };
    const auto keys = s.input->posted_keys();
    ASSERT_TRUE(in_window(keys.size())) << keys.size();
    // The last entry must be call kCalls - 1, with the earlier ones before it and no gap. If
    // exactly one window W is left of 5 * W calls, entry 0 is call 4 * W.
    for (std::size_t k = 0; k < keys.size(); ++k)
        EXPECT_EQ(keys[k].user_data, kCalls - static_cast<int>(keys.size() - k));
    const auto argvs = s.now_playing->argvs();
    ASSERT_TRUE(in_window(argvs.size())) << argvs.size();
    EXPECT_EQ(argvs.back(), (std::vector<std::string>{"bridge", std::to_string(kCalls - 1)}));
    // The run count isn't derived from the trimmed list, so it shows all calls although most of
    // their argument lists are gone.
    EXPECT_EQ(s.now_playing->runs(), kCalls);
    const auto writes = s.accessibility->writes();
    ASSERT_TRUE(in_window(writes.size())) << writes.size();
    // The last call has i = kCalls - 1 and wrote i % 2 == 0. That's false when kCalls is even, so
    // this check relies on kCallRecordWindow being even.
    EXPECT_FALSE(writes.back().value);
}
