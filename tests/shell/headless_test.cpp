/*
 * Exercises the headless shell from start-up to exit: windows, page calls with their access list,
 * events, tray, menu and channels. The fixture fills a context and a builder whose handlers write
 * what happens into log_ and invoked_. make() builds an app from both, so a test that changes
 * grants, handlers or the setup result does so first. run_with() then runs the test's script
 * inside the loop, and call() plays a page by handing an Invocation to deliver() and returning the
 * responder that collects the answer. A loop runs once, so each test builds its own app.
 */
#include "shell/headless/headless.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <future>
#include <thread>

#include "runtime/runtime.h"
#include "support/fake_app.h"
#include "util/text.h"
#include "util/thread_name.h"

using namespace quillmorne;
using namespace quillmorne::shell;
using headless::HeadlessApp;

namespace {

using quillmorne::testing::RecordingResponder;

// Sets the window patterns and leaves the other fields of the grant at their defaults, so the
// calling window's label is what tells these grants apart.
AccessGrant local_for(std::vector<std::string> windows) {
    AccessGrant g;
    g.window_patterns = std::move(windows);
    return g;
}

// Runs every posted task, including those the tasks post: used inside the
// loop to let the events of an action arrive.
void pump(shell::App& app) {
    // The empty body is deliberate: run_pending() does the work and its result decides whether
    // another round is needed. A task that kept posting itself could hold the loop here.
    while (app.main_queue().run_pending()) {
    }
}

// Filled in by the setup handler, so that a test can check after run() how often setup ran and on
// which thread.
struct Counters {
    int setup = 0;
    bool setup_on_main = false;
};

// Holds the state that the handlers capture through this. The apps are locals of the test bodies,
// so they are gone before the fixture and its logs are.
class HeadlessTest : public ::testing::Test {
  protected:
    // Prepares the configuration, the grants and the handlers but builds no app, which leaves each
    // test free to adjust them before it calls make().
    HeadlessTest() {
        WindowOptions main;
        main.label = "main";
        main.url = "index.html";
        main.title = "quillmorne";
        main.width = 1040;
        main.height = 700;
        main.min_width = 800;
        main.min_height = 600;
        main.center = true;
        // Hidden at the start, so a run event carries the ":visible" suffix only after something
        // has shown a window. This is why the ready entry is expected as plain "run:ready:0".
        main.visible = false;
        context_.config.windows.push_back(main);
        context_.config.product_name = "quillmorne";
        context_.config.version = "0.9.0";
        // "meeting" is left out on purpose: a window with that label exists in some tests and must
        // be refused the operations granted to these three.
        const std::vector<std::string> three{"main", "overlay", "tray-menu"};
        // An operation missing from this list is answered with "not allowed". "window:set-title"
        // is granted although the shell does not implement it, so that a call passes the access
        // list and reaches the "not available" answer.
        for (const char* op :
             {"window:show", "window:hide", "event:listen", "event:emit", "autostart:enable",
              "autostart:is-enabled", "window:is-visible", "window:set-size", "window:set-title"}) {
            context_.access.allowed[op] = {local_for(three)};
        }
        // Two grants for one operation: matching either is enough. A page in "meeting" may
        // therefore focus "main", while its "window:show" is still refused.
        context_.access.allowed["window:set-focus"] = {local_for(three), local_for({"meeting"})};

        Handlers& h = builder_.handlers();
        // The result is read when setup runs, so a test that wants a failure sets setup_result_
        // before run().
        h.setup = [this](App&) {
            ++counters_.setup;
            counters_.setup_on_main = util::is_main_thread();
            log_.push_back("setup");
            return setup_result_;
        };
        h.page_load = [this](App&, const std::string& label, const PageLoadEvent& e) {
            log_.push_back("load:" + label + ":" +
                           (e.kind == PageLoadKind::Started ? "started" : "finished") + ":" +
                           e.url);
        };
        h.run_event = [this](App&, const RunEvent& e) {
            // Indexed by the numeric value of e.kind, so the names must stay in the order of the
            // enumerators, and a new kind needs a name here. An exit with code 3 gives
            // "run:exit-requested:3" and then "run:exit:3".
            static const char* names[] = {"ready", "reopen", "exit-requested", "exit"};
            log_.push_back(std::string("run:") + names[static_cast<int>(e.kind)] + ":" +
                           std::to_string(e.exit_code) + (e.has_visible_windows ? ":visible" : ""));
        };
        // The program keeps "main" on a close request and hides it.
        h.window_event = [this](App&, Window& w, WindowEvent& e) {
            // Preventing the close is what keeps the window alive; hiding it is a separate step.
            // Windows with other labels fall through and are destroyed, which the next check
            // records.
            if (e.kind == WindowEventKind::CloseRequested && w.label() == "main") {
                e.prevent_close();
                (void)w.hide();
            }
            if (e.kind == WindowEventKind::Destroyed) log_.push_back("destroyed:" + w.label());
        };
        // Returning false hands the call back unanswered, and the shell then replies "command ...
        // not found". Returning true claims the call, so the responder must have been dealt with.
        // The label is noted after the name check, so invoked_ lists accepted calls only.
        h.invoke = [this](App&, Invocation call) {
            if (call.command != "echo") return false;
            invoked_.push_back(call.window_label);
            call.responder->resolve(call.args);
            return true;
        };
        // Records the number of arguments and the working directory: two arguments from "/home"
        // become "second:2:/home".
        h.second_instance = [this](App&, const std::vector<std::string>& args,
                                   const std::string& cwd) {
            log_.push_back("second:" + std::to_string(args.size()) + ":" + cwd);
        };
        // These settings are read back through autostart_launch_args(), and the script of the
        // second plugin through init_scripts(). The order of adding is the order plugin_names() is
        // expected to report.
        PluginSpec autostart;
        autostart.name = "autostart";
        autostart.settings = {{"args", {"--minimized"}}};
        builder_.add_plugin(autostart);
        builder_.add_plugin(PluginSpec{"environment", "window.x = 1;", Json::object()});
    }

    // Builds from builder_ and context_ as they stand at this moment. The caller owns the app and
    // has to run it to see any of the logged events.
    std::unique_ptr<HeadlessApp> make() {
        return headless::build(builder_, context_, {"quillmorne"});
    }

    // Windows besides the configured one, for calls made from their pages.
    static void add_windows(HeadlessApp& app, std::initializer_list<const char*> labels) {
        for (const char* label : labels) {
            WindowOptions extra;
            extra.label = label;
            extra.url = "index.html";
            extra.visible = false;
            // ASSERT_TRUE returns from this helper alone: a failure marks the test as failed, but
            // the calling test body goes on.
            ASSERT_TRUE(app.create_window(extra).ok());
        }
    }

    // Runs the app with a script that runs inside the loop; the script ends it.
    int run_with(HeadlessApp& app, std::function<void()> script) {
        // Posted from the loop's first round, so that it runs after the events
        // of start-up.
        app.main_queue().post([&app, script] {
            // The app is captured by reference, which holds because run() below does not return
            // before the loop has ended. The script is copied into both tasks.
            app.main_queue().post([&app, script] {
                script();
                // Reached even when an ASSERT inside the script fails, since that returns from the
                // script's own function. Without this call the loop would have no reason to end
                // and the test would hang.
                app.exit(0);
            });
        });
        return app.run();
    }

    // Returns as soon as deliver() does. Scripts run on the loop's thread and read the answer
    // right away; a worker's answer is read after the loop has ended and the thread is joined. The
    // responder is shared with the Invocation, so it outlives the call. An empty webview label
    // names no webview.
    std::shared_ptr<RecordingResponder> call(HeadlessApp& app, const std::string& window,
                                             const std::string& command, Json args = Json::object(),
                                             bool local = true, std::string webview = {}) {
        auto answer = std::make_shared<RecordingResponder>();
        Invocation inv;
        inv.command = command;
        inv.args = std::move(args);
        inv.window_label = window;
        inv.webview_label = std::move(webview);
        inv.local_origin = local;
        inv.responder = answer;
        app.deliver(std::move(inv));
        return answer;
    }

    Builder builder_;
    AppContext context_;
    Counters counters_;
    // Left at its default, this lets setup succeed; an error makes run() return 101.
    Status setup_result_;
    // Entries in the order the handlers ran, across all handlers, so that tests can check the
    // order between setup, page loads and run events.
    std::vector<std::string> log_;
    std::vector<std::string> invoked_;
};

}  // namespace

TEST_F(HeadlessTest, SetupOnceThenReadyThenExitEventsInOrder) {
    auto app = make();
    // Both tasks are posted before the loop exists and wait for it, so they run after setup and
    // the ready event. Code 3 is requested first and the later 9 must not replace it.
    app->main_queue().post([&] { app->exit(3); });
    app->main_queue().post([&] { app->exit(9); });  // the first request decides
    EXPECT_EQ(app->run(), 3);
    EXPECT_EQ(counters_.setup, 1);
    EXPECT_TRUE(counters_.setup_on_main);
    // Fatal on purpose: the checks below index from both ends and need these entries. Page loads
    // may lie in between, so nothing is said about the middle.
    ASSERT_GE(log_.size(), 4u);
    EXPECT_EQ(log_.front(), "setup");
    EXPECT_EQ(log_[1], "run:ready:0");
    EXPECT_EQ(log_[log_.size() - 2], "run:exit-requested:3");
    EXPECT_EQ(log_.back(), "run:exit:3");
    // The loop is gone: late work runs at once instead of hanging.
    EXPECT_TRUE(app->main_queue().closed());
    EXPECT_EQ(app->run(), 101);  // a loop runs once
    EXPECT_EQ(counters_.setup, 1);
}

// The loop's thread sleeps while nothing happens: no wake-ups on a timer.
TEST_F(HeadlessTest, AnIdleLoopDoesNotWakeUp) {
    // Reads how often a thread gave up the processor by itself, from Linux's /proc. Matching at
    // position 0 keeps out the line starting with "nonvoluntary", and 24 is the length of the
    // prefix including its colon. The result is -1 when no such line can be read.
    auto switches = [](pid_t tid) {
        std::ifstream status("/proc/self/task/" + std::to_string(tid) + "/status");
        std::string line;
        while (std::getline(status, line)) {
            if (line.rfind("voluntary_ctxt_switches:", 0) == 0) return std::stol(line.substr(24));
        }
        return -1L;
    };
    auto app = make();
    std::promise<pid_t> loop_tid;
    // The counter belongs to one thread, so its id has to be taken on the loop's thread. Waiting
    // for the promise also shows that the loop has started running tasks.
    app->main_queue().post([&] { loop_tid.set_value(static_cast<pid_t>(::gettid())); });
    std::thread runner([&] { EXPECT_EQ(app->run(), 0); });
    const pid_t loop_thread = loop_tid.get_future().get();
    // Let the loop settle into its wait, then watch it for a while (the
    // measure itself takes real time: the loop must stay asleep through it).
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const long before = switches(loop_thread);
    std::this_thread::sleep_for(std::chrono::milliseconds(450));
    const long after = switches(loop_thread);
    app->exit(0);
    runner.join();
    // Checked first because two failed reads of -1 would give a difference of 0 and pass the
    // comparison below.
    ASSERT_GE(before, 0);
    // A thread that wakes and sleeps again adds one voluntary switch. One is tolerated; a timer of
    // 100 ms would add about four in the 450 ms watched.
    EXPECT_LE(after - before, 1) << "the idle loop woke up " << (after - before) << " times";
}

TEST_F(HeadlessTest, SetupFailureEndsWith101) {
    setup_result_ = util::make_error("no database");
    auto app = make();
    ::testing::internal::CaptureStderr();
    // Standard error must be captured around run(), since the setup error is printed from there.
    // The log afterwards holds "setup" alone: neither ready nor an exit event follows a failed
    // setup.
    EXPECT_EQ(app->run(), 101);
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("no database"), std::string::npos) << err;
    EXPECT_EQ(log_, std::vector<std::string>{"setup"});
}

TEST_F(HeadlessTest, CreatingAWindowLoadsItsPageFromTheLoop) {
    auto app = make();
    std::vector<std::string> before_pump;
    run_with(*app, [&] {
        WindowOptions o;
        o.label = "tray-menu";
        o.url = "/tray-menu.html";
        ASSERT_TRUE(app->create_window(o).ok());
        // Copied between creating the window and pumping. The four entries are setup, ready and
        // the two loads of "main", so any entry for the new window here would mean it was
        // delivered too early.
        before_pump = log_;
        pump(*app);
    });
    // The configuration's window was created before setup; its loads came after Ready.
    const std::vector<std::string> expected{
        "setup",
        "run:ready:0",
        "load:main:started:quillmorne://localhost/index.html",
        "load:main:finished:quillmorne://localhost/index.html",
        "load:tray-menu:started:quillmorne://localhost/tray-menu.html",
        "load:tray-menu:finished:quillmorne://localhost/tray-menu.html",
        "run:exit-requested:0",
        "run:exit:0",
    };
    EXPECT_EQ(log_, expected);
    // Nothing was delivered inside create_window itself.
    EXPECT_EQ(before_pump.size(), 4u);
}

TEST_F(HeadlessTest, PreventedCloseKeepsTheWindow) {
    auto app = make();
    run_with(*app, [&] {
        ASSERT_TRUE(app->get_window("main")->show().ok());
        // Done twice, with the window shown again in between, to prove that preventing one close
        // does not use up the handler's effect on the next.
        for (int i = 0; i < 2; ++i) {
            auto closed = app->simulate_close_request("main");
            ASSERT_TRUE(closed.ok());
            // The value tells whether the window was closed, apart from whether the request itself
            // could be made: false for "main", true for "meeting", and an error for a label
            // without a window.
            EXPECT_FALSE(*closed);
            ASSERT_NE(app->get_window("main"), nullptr);
            EXPECT_FALSE(app->window_record("main")->visible);
            ASSERT_TRUE(app->get_window("main")->show().ok());
        }
        WindowOptions o;
        o.label = "meeting";
        auto meeting = app->create_window(o);
        ASSERT_TRUE(meeting.ok());
        auto closed = app->simulate_close_request("meeting");
        ASSERT_TRUE(closed.ok());
        EXPECT_TRUE(*closed);
        EXPECT_EQ(app->get_window("meeting"), nullptr);
        // The record stays readable after destruction, although get_window() no longer finds the
        // label.
        EXPECT_TRUE(app->window_record("meeting")->destroyed);
        EXPECT_FALSE((*meeting)->show().ok());  // a destroyed window answers with an error
        pump(*app);
        // The same label can be used again: a new window, not the old handle.
        ASSERT_TRUE(app->create_window(o).ok());
        // The label is live again, yet the old handle still fails: handles belong to one window
        // and not to whatever carries its label now.
        EXPECT_FALSE((*meeting)->is_visible().ok());
        EXPECT_FALSE(app->simulate_close_request("nowhere").ok());
    });
    // The second "meeting" window is still open when the loop ends, so a count of one also shows
    // that leaving the loop logs no destruction for it.
    EXPECT_EQ(std::count(log_.begin(), log_.end(), "destroyed:meeting"), 1);
    EXPECT_EQ(std::count(log_.begin(), log_.end(), "destroyed:main"), 0);
}

TEST_F(HeadlessTest, WindowGeometryInPhysicalPixels) {
    auto app = make();
    run_with(*app, [&] {
        auto main = app->get_window("main");
        EXPECT_EQ(*main->scale_factor(), 2.0);
        // The configured 1040 x 700 at scale 2 gives 2080 x 1400. Centring leaves (2880 - 2080) /
        // 2 = 400 and (1800 - 1400) / 2 = 200.
        auto size = *main->inner_size();
        EXPECT_EQ(size.width, 2080);
        EXPECT_EQ(size.height, 1400);
        auto pos = *main->outer_position();  // centred on the 2880 x 1800 display
        EXPECT_EQ(pos.x, 400);
        EXPECT_EQ(pos.y, 200);
        // The minimum width of 800 wins over the 100 asked for, and 800 x 2 is 1600 physical
        // pixels.
        ASSERT_TRUE(main->set_size_logical({100, 100}).ok());  // held to its minimum
        EXPECT_EQ(main->inner_size()->width, 1600);
        ASSERT_TRUE(main->set_position_logical({10, 20}).ok());
        EXPECT_EQ(main->outer_position()->y, 40);
        EXPECT_EQ(main->current_monitor()->size.width, 2880);
        // The window is now at physical (20, 40). The left display spans x from -1920 up to 0, so
        // the window lies on the right one, while the primary display is expected to be the first
        // in the list.
        app->set_monitors({Monitor{"left", {-1920, 0}, {1920, 1080}, 1.0},
                           Monitor{"right", {0, 0}, {2880, 1800}, 2.0}});
        EXPECT_EQ(main->current_monitor()->name, "right");
        EXPECT_EQ(app->primary_monitor()->name, "left");
    });
}

TEST_F(HeadlessTest, PageCallsPassTheAccessListFirst) {
    auto app = make();
    add_windows(*app, {"meeting", "tray-menu"});
    run_with(*app, [&] {
        auto own = call(*app, "tray-menu", "echo", {{"k", 1}});
        auto ghost = call(*app, "some-window", "echo");
        // Built with an explicit length because a plain "\0" literal would give an empty text. The
        // error must show the character in escaped form.
        auto nameless = call(*app, std::string("\0", 1), "echo");
        auto unknown = call(*app, "main", "store_gets");
        // "echo" needs no grant from a local page here, but the same command from a page of
        // another origin is refused before it reaches the handler.
        auto remote_own = call(*app, "main", "echo", Json::object(), false);
        auto refused = call(*app, "meeting", "window:show", {{"label", "main"}});
        auto focus = call(*app, "meeting", "window:set-focus", {{"label", "main"}});
        auto misspelt = call(*app, "main", "window:shwo");
        auto missing_op = call(*app, "main", "window:set-title");
        auto shown = call(*app, "main", "window:show");
        auto visible = call(*app, "tray-menu", "window:is-visible", {{"label", "main"}});
        auto bad_args = call(*app, "main", "window:set-size", {{"width", "wide"}, {"height", 3}});
        auto own_webview = call(*app, "main", "echo", {{"k", 2}}, true, "main");
        auto no_webview = call(*app, "main", "echo", Json::object(), true, "ghost");
        // "meeting" exists as a window, but it is no webview of "tray-menu". The check looks
        // inside the calling window and is applied to built-in operations as well as to commands.
        auto no_webview_op =
            call(*app, "tray-menu", "window:is-visible", {{"label", "main"}}, true, "meeting");
        // A label of 1,048,576 characters: the error is expected to quote util::excerpt() of it
        // rather than the plain text.
        const std::string huge(1 << 20, 'w');
        auto huge_label = call(*app, "tray-menu", "window:is-visible", {{"label", huge}});

        EXPECT_EQ(own->ok(), true);
        EXPECT_EQ(own->value(), (Json{{"k", 1}}));
        EXPECT_EQ(ghost->value(), "no window some-window");
        EXPECT_EQ(nameless->value(), "no window \\u{0}");
        EXPECT_EQ(unknown->ok(), false);
        EXPECT_EQ(unknown->value(), "command store_gets not found");
        EXPECT_EQ(remote_own->ok(), false);
        EXPECT_EQ(remote_own->value(), "echo not allowed");
        EXPECT_EQ(refused->value(), "window:show not allowed");
        EXPECT_EQ(focus->ok(), true);
        EXPECT_EQ(misspelt->value(), "window:shwo not allowed");
        EXPECT_EQ(missing_op->ok(), false);
        EXPECT_NE(missing_op->value().get<std::string>().find("not available"), std::string::npos);
        EXPECT_EQ(shown->ok(), true);
        EXPECT_EQ(visible->value(), true);
        EXPECT_EQ(bad_args->ok(), false);
        EXPECT_EQ(own_webview->value(), (Json{{"k", 2}}));
        EXPECT_EQ(no_webview->value(), "no webview ghost in window main");
        EXPECT_EQ(no_webview_op->value(), "no webview meeting in window tray-menu");
        EXPECT_EQ(huge_label->value(), "no window " + util::excerpt(huge));
        for (const auto& a : {own, ghost, nameless, unknown, remote_own, refused, focus, misspelt,
                              missing_op, shown, own_webview, no_webview, no_webview_op}) {
            EXPECT_EQ(a->answers(), 1);
        }
    });
    // Only the local call reached the program; the refused show changed nothing
    // before the allowed one.
    EXPECT_EQ(invoked_, (std::vector<std::string>{"tray-menu", "main"}));
}

TEST_F(HeadlessTest, OwnCommandCheckMakesCommandsNeedAGrant) {
    // With this on, the program's own commands need a grant like built-in operations do. "main"
    // has one for "echo" and "overlay" has none, so the same command gives two answers.
    context_.access.own_command_check = true;
    context_.access.allowed["echo"] = {local_for({"main"})};
    auto app = make();
    add_windows(*app, {"overlay"});
    run_with(*app, [&] {
        EXPECT_EQ(call(*app, "main", "echo")->ok(), true);
        EXPECT_EQ(call(*app, "overlay", "echo")->value(), "echo not allowed");
    });
}

TEST_F(HeadlessTest, CallsFromOtherThreadsRunOnTheMainThread) {
    bool on_main = false;
    // Replaces the fixture's handler, so invoked_ stays empty here and any command name is
    // accepted.
    builder_.handlers().invoke = [&](App&, Invocation c) {
        on_main = util::is_main_thread();
        c.responder->resolve(nullptr);
        return true;
    };
    auto app = make();
    std::shared_ptr<RecordingResponder> answer;
    std::thread worker;
    app->main_queue().post([&] {
        // Started from a loop task so that the loop is certainly running when the worker calls in.
        // The thread object lives outside the task because it is joined after run().
        worker = std::thread([&] {
            answer = call(*app, "main", "anything");
            // run_sync from a worker while the loop runs: no deadlock.
            EXPECT_TRUE(app->simulate_reopen().ok());
            app->exit(0);
        });
    });
    EXPECT_EQ(app->run(), 0);
    // Joining comes before reading answer, which the worker assigns; without it the two threads
    // could touch the pointer at the same time.
    worker.join();
    EXPECT_TRUE(on_main);
    EXPECT_EQ(answer->answers(), 1);
}

TEST_F(HeadlessTest, EventsAreRecordedAndObserved) {
    auto app = make();
    std::vector<std::string> seen;
    app->set_event_observer(
        [&](const EmittedEvent& e) { seen.push_back(e.event + "@" + e.target); });
    run_with(*app, [&] {
        EXPECT_TRUE(app->emit("open-about", nullptr).ok());
        EXPECT_TRUE(app->emit_to("overlay", "overlay-state", {{"visible", true}}).ok());
        // An empty event name is refused and must leave no trace: three events are seen and
        // recorded, not four.
        EXPECT_FALSE(app->emit("", nullptr).ok());
        auto id = call(*app, "main", "event:listen", {{"event", "open-about"}});
        EXPECT_EQ(id->ok(), true);
        EXPECT_EQ(app->page_listeners().size(), 1u);
        EXPECT_EQ(call(*app, "main", "event:emit", {{"event", "from-page"}, {"payload", 5}})->ok(),
                  true);
    });
    EXPECT_EQ(seen,
              (std::vector<std::string>{"open-about@*", "overlay-state@overlay", "from-page@*"}));
    auto recorded = app->emitted_events();
    ASSERT_EQ(recorded.size(), 3u);
    EXPECT_EQ(recorded[1].payload, (Json{{"visible", true}}));
    EXPECT_EQ(recorded[2].payload, 5);
}

TEST_F(HeadlessTest, PersonActionsReachTheHandlers) {
    std::vector<std::string> tray_log, menu_log;
    auto app = make();
    run_with(*app, [&] {
        EXPECT_FALSE(app->simulate_tray_event({}).ok());  // no tray icon yet
        ASSERT_TRUE(app->create_tray({{1, 2, 3}, true, "quillmorne", false, "", {}},
                                     [&](App&, const TrayEvent& e) {
                                         // Logs the button's numeric value and the whole part of
                                         // x, so a right click at 1234 is expected as "1:1234".
                                         tray_log.push_back(
                                             std::to_string(static_cast<int>(e.button)) + ":" +
                                             std::to_string(static_cast<int>(e.x)));
                                     })
                        .ok());
        EXPECT_TRUE(app->simulate_tray_event(
                           {TrayEventKind::Click, MouseButton::Right, ButtonState::Up, 1234, 5, {}})
                        .ok());
        Menu menu;
        // One item of each sort: enabled, disabled and predefined. Choosing "off" or an unknown id
        // must fail, and Quit ends the loop without calling the handler, so menu_log holds "about"
        // alone.
        menu.submenus.push_back({"quillmorne",
                                 true,
                                 {MenuItem{std::nullopt, "about", "About", true, {}},
                                  MenuItem{std::nullopt, "off", "Off", false, {}},
                                  MenuItem{PredefinedItem::Quit, "quit", "Quit", true, {}}}});
        ASSERT_TRUE(
            app->set_menu(menu, [&](App&, const std::string& id) { menu_log.push_back(id); }).ok());
        EXPECT_TRUE(app->simulate_menu_event("about").ok());
        EXPECT_FALSE(app->simulate_menu_event("off").ok());
        EXPECT_FALSE(app->simulate_menu_event("nothing").ok());
        EXPECT_TRUE(app->simulate_second_launch({"quillmorne", "--open-about"}, "/home").ok());
        // Shown first so that the reopen event reports a visible window, giving
        // "run:reopen:0:visible".
        EXPECT_TRUE(app->get_window("main")->show().ok());
        EXPECT_TRUE(app->simulate_reopen().ok());
        EXPECT_TRUE(app->simulate_menu_event("quit").ok());  // the predefined Quit ends the loop
        // Already true inside the script. The exit(0) that run_with() adds afterwards is then a
        // second request.
        EXPECT_TRUE(app->exit_requested());
    });
    EXPECT_EQ(tray_log, std::vector<std::string>{"1:1234"});
    EXPECT_EQ(menu_log, std::vector<std::string>{"about"});
    EXPECT_NE(std::find(log_.begin(), log_.end(), "second:2:/home"), log_.end());
    EXPECT_NE(std::find(log_.begin(), log_.end(), "run:reopen:0:visible"), log_.end());
}

TEST_F(HeadlessTest, FacilitiesKeepTheirState) {
    auto app = make();
    add_windows(*app, {"tray-menu", "overlay"});
    // Everything up to run_with() is called directly on the app before its loop has started, so
    // these facilities have to work without a running loop.
    EXPECT_EQ(app->autostart_launch_args(), std::vector<std::string>{"--minimized"});
    EXPECT_EQ(app->plugin_names(), (std::vector<std::string>{"autostart", "environment"}));
    EXPECT_EQ(app->init_scripts(), std::vector<std::string>{"window.x = 1;"});
    // Refused because the builder already added a plugin of this name; "updater" is new and
    // accepted.
    EXPECT_FALSE(app->register_plugin("environment").ok());
    EXPECT_TRUE(app->register_plugin("updater").ok());

    // Nothing has been written yet, and an empty clipboard reads as an error, not as an empty
    // text.
    EXPECT_FALSE(app->clipboard_read_text().ok());
    EXPECT_TRUE(app->clipboard_write_text("hello").ok());
    EXPECT_EQ(*app->clipboard_read_text(), "hello");

    auto& shortcuts = app->global_shortcuts();
    EXPECT_TRUE(shortcuts.register_shortcut("Cmd+Shift+M").ok());
    EXPECT_FALSE(shortcuts.register_shortcut("Cmd+Shift+M").ok());
    EXPECT_TRUE(shortcuts.unregister_all().ok());
    EXPECT_TRUE(shortcuts.registered().empty());

    EXPECT_FALSE(*app->autostart().is_enabled());
    EXPECT_TRUE(app->set_activation_policy(ActivationPolicy::Accessory).ok());
    EXPECT_TRUE(app->set_activation_policy(ActivationPolicy::Regular).ok());
    EXPECT_EQ(app->activation_policy(), ActivationPolicy::Regular);
    EXPECT_EQ(app->activation_policy_history().size(), 2u);

    run_with(*app, [&] {
        // Enabled from one window and asked from another: the state belongs to the app, not to the
        // page that set it.
        EXPECT_EQ(call(*app, "tray-menu", "autostart:enable")->ok(), true);
        EXPECT_EQ(call(*app, "overlay", "autostart:is-enabled")->value(), true);
        WindowOptions dup;
        // Two ways to be refused: a label already in use, and one with a space in it.
        dup.label = "main";
        EXPECT_FALSE(app->create_window(dup).ok());
        dup.label = "bad label";
        EXPECT_FALSE(app->create_window(dup).ok());
    });
}

TEST_F(HeadlessTest, ChannelMessagesReachTheObserver) {
    builder_.handlers().invoke = [](App&, Invocation c) {
        // Gives no channel for a value that is not a channel reference. "__CHANNEL__:17" yields
        // channel 17, while a bare "17" lacks the prefix and leads to the rejection below.
        auto channel = c.channel_for(c.args["onReady"]);
        if (!channel) {
            c.responder->reject("no channel");
            return true;
        }
        (void)channel->send({{"url", "https://x"}});
        c.responder->resolve(nullptr);
        return true;
    };
    auto app = make();
    std::vector<std::uint64_t> channels;
    app->set_channel_observer([&](std::uint64_t id, const Json&) { channels.push_back(id); });
    run_with(*app, [&] {
        EXPECT_EQ(call(*app, "main", "auth_begin_browser", {{"onReady", "__CHANNEL__:17"}})->ok(),
                  true);
        EXPECT_EQ(call(*app, "main", "auth_begin_browser", {{"onReady", "17"}})->ok(), false);
    });
    EXPECT_EQ(channels, std::vector<std::uint64_t>{17});
}
