// "ptt-dispatcher": hook messages in, log lines and page events out, with
// blocked shortcuts reported at most every 15 s and only for another
// process's Secure Input.

#include "keyboard/dispatcher.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "environment/environment.h"
#include "logging/log.h"
#include "support/fake_app.h"
#include "support/sim_clock.h"
#include "support/temp_home.h"
#include "watched_app.h"

using namespace quillmorne;
using namespace quillmorne::keyboard;
using quillmorne::testing::FakeApp;

namespace {

constexpr std::int64_t kOwnPid = 777;

std::string dispatcher_log() {
    return quillmorne::testing::read_file(environment::data_dir() / "logs" / "quillmorne.log");
}

class Dispatcher : public ::testing::Test {
  protected:
    void SetUp() override {
        sim_.services.workspace->add_app({4242, "Terminal", std::nullopt, false, std::nullopt});
        thread_ = std::jthread([this, rx = std::move(channel_.receiver)]() mutable {
            run_hook_event_emitter(
                std::move(rx), app_,
                DispatcherPorts{sim_.ports->clock, sim_.ports->workspace, kOwnPid, lane_});
        });
    }
    void TearDown() override {
        channel_.sender.send(HookMessage::of(HookMessage::Kind::Stop));
        thread_.join();
    }

    // Sends the message and waits until the dispatcher has handled it (a
    // marker event sent after it has arrived).
    void handle(const HookMessage& m) {
        channel_.sender.send(m);
        const auto token = ++marker_;
        channel_.sender.send(HookMessage::escape_action(0, token));
        const util::Json expect{{"mode", "off"}, {"token", token}};
        const bool handled = app_.wait_until([&] {
            for (const auto& [name, payload] : app_.events())
                if (name == "escape-action" && payload == expect) return true;
            return false;
        });
        ASSERT_TRUE(handled) << "the dispatcher never handled the message";
    }
    // The events other than the markers.
    std::vector<std::pair<std::string, util::Json>> events() const {
        std::vector<std::pair<std::string, util::Json>> out;
        for (auto& e : app_.events())
            if (!(e.first == "escape-action" && e.second["mode"] == "off")) out.push_back(e);
        return out;
    }
    void advance_s(int seconds) { sim_.clock->advance(std::chrono::seconds(seconds)); }
    void secure_input(std::optional<std::int32_t> holder) {
        sim_.services.workspace->set_secure_input(
            holder ? std::optional(platform::Workspace::SecureInputEntry{*holder}) : std::nullopt);
    }
    std::size_t blocked_lines() {
        return quillmorne::testing::count_of(log(), "blocked by Secure Input");
    }
    // The log once every key line handed to the lane is written.
    std::string log() {
        lane_->flush();
        return dispatcher_log();
    }

    quillmorne::testing::TempHome home_;
    platform::sim::SimPlatform sim_ = quillmorne::testing::make_sim();
    test::WatchedApp app_;
    std::shared_ptr<LogLane> lane_ = std::make_shared<LogLane>();
    MessageChannel channel_ = make_message_channel();
    std::jthread thread_;
    std::uint64_t marker_ = 1000;
};

TEST_F(Dispatcher, StudioMessageGivesOneLogLineAndOneEvent) {
    handle(HookMessage::studio(256, "flow", "down"));
    ASSERT_EQ(events().size(), 1u);
    EXPECT_EQ(events()[0].first, "studio-mode-ptt");
    EXPECT_EQ(events()[0].second.dump(),
              R"({"source":"macos_tap","mode":"flow","phase":"down","vk":256})");
    EXPECT_EQ(quillmorne::testing::count_of(
                  log(), "[native] [studio] phase=down mode=flow vk=256 source=macos_tap\n"),
              1u);
}

// A key's line never holds up the next key: while the log cannot be written,
// the events still go out; the lines follow in order once it can.
TEST_F(Dispatcher, KeyEventsDoNotWaitForTheirLogLines) {
    logging::detail::run_holding_log_lock([&] {
        handle(HookMessage::studio(256, "flow", "down"));
        handle(HookMessage::studio(256, "flow", "up"));
        handle(HookMessage::studio(256, "flow", "released"));
    });
    ASSERT_EQ(events().size(), 3u);
    const std::string text = log();
    const auto down = text.find("[studio] phase=down mode=flow");
    const auto up = text.find("[studio] phase=up mode=flow");
    const auto released = text.find("[studio] phase=released mode=flow");
    ASSERT_NE(released, std::string::npos) << text;
    EXPECT_LT(down, up);
    EXPECT_LT(up, released);
}

// Lines still queued when the lane goes are written before it is gone.
TEST(DispatcherLane, QueuedLinesAreWrittenWhenTheLaneEnds) {
    quillmorne::testing::TempHome home;
    {
        LogLane lane;
        for (int i = 0; i < 50; ++i) lane.post("[studio] line " + std::to_string(i));
    }
    const std::string text = dispatcher_log();
    EXPECT_EQ(quillmorne::testing::count_of(text, "[studio] line "), 50u);
    EXPECT_LT(text.find("line 48\n"), text.find("line 49\n"));
}

// The pages hear of a key before its log line is written: the file write
// does not stand between the key and the event.
TEST(DispatcherOrder, TheEventGoesOutBeforeTheLogLine) {
    quillmorne::testing::TempHome home;
    auto sim = quillmorne::testing::make_sim();
    struct LogReadingApp : FakeApp {
        shell::Status emit(const std::string& event, const shell::Json& payload) override {
            if (event == "studio-mode-ptt")
                line_at_emit = dispatcher_log().find("[studio] phase=down") != std::string::npos;
            return FakeApp::emit(event, payload);
        }
        bool line_at_emit = true;
    } app;
    auto channel = make_message_channel();
    channel.sender.send(HookMessage::studio(256, "flow", "down"));
    channel.sender.send(HookMessage::of(HookMessage::Kind::Stop));
    run_hook_event_emitter(
        std::move(channel.receiver), app,
        DispatcherPorts{sim.ports->clock, sim.ports->workspace, kOwnPid, nullptr});
    ASSERT_EQ(app.events().size(), 1u);
    EXPECT_FALSE(app.line_at_emit);
    EXPECT_EQ(
        quillmorne::testing::count_of(
            dispatcher_log(), "[native] [studio] phase=down mode=flow vk=256 source=macos_tap\n"),
        1u);
}

TEST_F(Dispatcher, EscapeAndCaptureEventsNameTheirValues) {
    handle(HookMessage::escape_action(2, 7));
    handle(HookMessage::escape_action(9, 8));
    handle(HookMessage::shortcut_captured(256, "Fn"));
    const auto e = events();
    ASSERT_EQ(e.size(), 2u);  // mode 9 reads "off", like the markers
    EXPECT_EQ(e[0].second.dump(), R"({"mode":"dismiss_fallback","token":7})");
    EXPECT_EQ(e[1].first, "mouse-shortcut-captured");
    EXPECT_EQ(e[1].second.dump(), R"({"setting":"Fn","vk":256})");
    bool off_with_8 = false;
    for (auto& [name, payload] : app_.events())
        off_with_8 |=
            name == "escape-action" && payload == util::Json{{"mode", "off"}, {"token", 8}};
    EXPECT_TRUE(off_with_8);
    EXPECT_EQ(log().find("escape"), std::string::npos);  // no log line for these
}

TEST_F(Dispatcher, BlockedShortcutsAreReportedAtMostEveryFifteenSeconds) {
    const auto blocked = HookMessage::of(HookMessage::Kind::ShortcutBlocked);
    // Secure Input off: dropped, and no time is recorded for it.
    handle(blocked);
    EXPECT_TRUE(events().empty());
    advance_s(1);
    secure_input(4242);
    handle(blocked);
    ASSERT_EQ(events().size(), 1u);
    EXPECT_EQ(events()[0].first, "shortcut-blocked");
    EXPECT_EQ(events()[0].second, (util::Json{{"app", "Terminal"}}));
    EXPECT_EQ(blocked_lines(), 1u);
    EXPECT_NE(log().find("[ptt-lifecycle] shortcut key blocked by Secure Input (holder=4242)"),
              std::string::npos);

    advance_s(10);
    handle(blocked);
    EXPECT_EQ(events().size(), 1u);
    // A wall-clock jump does not open the gate: the gap is monotonic.
    sim_.clock->set_unix_ms(sim_.clock->unix_ms() + 3'600'000);
    handle(blocked);
    EXPECT_EQ(events().size(), 1u);
    advance_s(6);  // 16 s after the first report
    handle(blocked);
    EXPECT_EQ(events().size(), 2u);
    EXPECT_EQ(blocked_lines(), 2u);
}

TEST_F(Dispatcher, OwnSecureInputIsNotReportedAndAHolderWithoutNameGivesNull) {
    const auto blocked = HookMessage::of(HookMessage::Kind::ShortcutBlocked);
    secure_input(static_cast<std::int32_t>(kOwnPid));
    handle(blocked);
    EXPECT_TRUE(events().empty());
    EXPECT_EQ(blocked_lines(), 0u);

    // A value that cannot be read gives holder 0 and no name.
    sim_.services.workspace->set_secure_input(platform::Workspace::SecureInputEntry{std::nullopt});
    handle(blocked);
    ASSERT_EQ(events().size(), 1u);
    EXPECT_EQ(events()[0].second.dump(), R"({"app":null})");
    EXPECT_NE(log().find("(holder=0)"), std::string::npos);
}

TEST(DispatcherStop, MessagesAfterStopAreNotHandled) {
    quillmorne::testing::TempHome home;
    auto sim = quillmorne::testing::make_sim();
    FakeApp app;
    auto channel = make_message_channel();
    channel.sender.send(HookMessage::studio(256, "flow", "down"));
    channel.sender.send(HookMessage::of(HookMessage::Kind::Stop));
    channel.sender.send(HookMessage::studio(256, "flow", "up"));
    run_hook_event_emitter(
        std::move(channel.receiver), app,
        DispatcherPorts{sim.ports->clock, sim.ports->workspace, kOwnPid, nullptr});
    ASSERT_EQ(app.events().size(), 1u);
    EXPECT_EQ(app.events()[0].second["phase"], "down");

    // A closed channel ends the loop as Stop does.
    auto closed = make_message_channel();
    closed.sender.close();
    run_hook_event_emitter(
        std::move(closed.receiver), app,
        DispatcherPorts{sim.ports->clock, sim.ports->workspace, kOwnPid, nullptr});
}

TEST(SecureInputHolder, ReadsTheSessionEntry) {
    auto sim = quillmorne::testing::make_sim();
    auto& ws = *sim.services.workspace;
    EXPECT_EQ(secure_input_holder_pid(ws), std::nullopt);
    ws.set_secure_input(platform::Workspace::SecureInputEntry{123});
    EXPECT_EQ(secure_input_holder_pid(ws), 123);
    ws.set_secure_input(platform::Workspace::SecureInputEntry{-5});
    EXPECT_EQ(secure_input_holder_pid(ws), 0);
    ws.set_secure_input(platform::Workspace::SecureInputEntry{std::nullopt});
    EXPECT_EQ(secure_input_holder_pid(ws), 0);
}

}  // namespace
