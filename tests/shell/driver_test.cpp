#include "shell/driver/driver.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <iterator>
#include <mutex>
#include <sstream>
#include <thread>

#include "runtime/runtime.h"
#include "shell/headless/headless.h"
#include "util/json.h"

using namespace quillmorne;
using namespace quillmorne::shell;

namespace {

class DriverTest : public ::testing::Test {
  protected:
    DriverTest() {
        WindowOptions main;
        main.label = "main";
        main.url = "index.html";
        main.visible = false;
        context_.config.windows.push_back(main);
        AccessGrant g;
        g.window_patterns = {"main"};
        context_.access.allowed["event:listen"] = {g};

        Handlers& h = builder_.handlers();
        h.invoke = [this](App& app, Invocation call) {
            if (call.command == "echo") {
                call.responder->resolve(call.args);
                return true;
            }
            if (call.command == "ping") {
                (void)app.emit_to("main", "pong", {{"n", 1}});
                call.responder->resolve("pong");
                return true;
            }
            if (call.command == "slow") {
                // Answers from another thread some time later.
                workers_.emplace_back([responder = call.responder] {
                    std::this_thread::sleep_for(std::chrono::milliseconds(50));
                    responder->resolve("late");
                });
                return true;
            }
            if (call.command == "person") {
                // Waits for a person (a browser sign-in) until the app gives up on them.
                workers_.emplace_back([this, responder = call.responder] {
                    std::unique_lock lock(person_mutex_);
                    if (person_gone_cv_.wait_for(lock, std::chrono::seconds(30),
                                                 [&] { return person_gone_; }))
                        responder->reject("cancelled");
                    else
                        responder->resolve("the person came back");
                });
                return true;
            }
            if (call.command == "drop") return true;  // a faulty handler: never answers
            return false;
        };
        h.window_event = [](App&, Window& w, WindowEvent& e) {
            if (e.kind == WindowEventKind::CloseRequested && w.label() == "main") e.prevent_close();
        };
        h.run_event = [this](App&, const RunEvent& e) {
            if (e.kind == RunEventKind::Exit) saw_exit_ = true;
        };
        h.second_instance = [this](App&, const std::vector<std::string>& args, const std::string&) {
            second_args_ = args;
        };
    }
    ~DriverTest() override {
        for (auto& w : workers_) w.join();
    }

    // Feeds the lines, runs the app until end of input ends it, returns the output lines.
    std::vector<Json> run_lines(const std::string& input, int* code = nullptr) {
        auto app = headless::build(builder_, context_, {"quillmorne"});
        std::istringstream in(input);
        std::ostringstream out;
        driver::Driver drv(*app, *app, sim_, driver::stream_source(in), out);
        if (input_end_hook_) drv.set_input_end_hook(input_end_hook_);
        drv.start();
        const int c = app->run();
        drv.stop();
        if (code) *code = c;
        std::vector<Json> lines;
        std::istringstream text(out.str());
        for (std::string line; std::getline(text, line);) {
            auto parsed = util::parse_strict(line);
            EXPECT_TRUE(parsed.ok()) << line;
            if (parsed) lines.push_back(*parsed);
        }
        return lines;
    }

    static const Json* by_id(const std::vector<Json>& lines, int id) {
        for (const auto& l : lines) {
            if (l.contains("id") && l["id"] == id) return &l;
        }
        return nullptr;
    }

    Builder builder_;
    AppContext context_;
    driver::SimHandler sim_ = [](const std::string& op, const Json& args) -> util::Result<Json> {
        if (op == "clock.advance") return Json{{"advanced", args["ms"]}};
        return util::make_error("unknown simulation operation " + op);
    };
    std::vector<std::thread> workers_;
    std::function<void()> input_end_hook_;
    std::mutex person_mutex_;
    std::condition_variable person_gone_cv_;
    bool person_gone_ = false;  // guarded by person_mutex_
    bool saw_exit_ = false;
    std::vector<std::string> second_args_;
};

}  // namespace

TEST_F(DriverTest, CallsAreAnsweredWithTheirIds) {
    int code = -1;
    auto lines = run_lines(
        "{\"window\":\"main\",\"cmd\":\"echo\",\"args\":{\"key\":\"x\"},\"id\":1}\n"
        "{\"window\":\"main\",\"cmd\":\"nope\",\"id\":2}\n"
        "{\"window\":\"main\",\"cmd\":\"echo\",\"origin\":\"remote\",\"id\":3}\n"
        "{\"window\":\"main\",\"cmd\":\"echo\"}\n"
        "{\"sim\":\"clock.advance\",\"args\":{\"ms\":5},\"id\":\"s\"}\n"
        "{\"sim\":\"bogus\",\"id\":4}\n",
        &code);
    EXPECT_EQ(code, 0);
    EXPECT_TRUE(saw_exit_);  // end of input went through the normal exit path
    ASSERT_NE(by_id(lines, 1), nullptr);
    EXPECT_EQ(*by_id(lines, 1), (Json{{"id", 1}, {"ok", true}, {"value", {{"key", "x"}}}}));
    EXPECT_EQ(*by_id(lines, 2),
              (Json{{"id", 2}, {"ok", false}, {"value", "command nope not found"}}));
    EXPECT_EQ((*by_id(lines, 3))["value"], "echo not allowed");
    // Without an id, no id is echoed.
    EXPECT_NE(std::find(lines.begin(), lines.end(), Json{{"ok", true}, {"value", Json::object()}}),
              lines.end());
    EXPECT_NE(std::find(lines.begin(), lines.end(),
                        Json{{"id", "s"}, {"ok", true}, {"value", {{"advanced", 5}}}}),
              lines.end());
    EXPECT_EQ((*by_id(lines, 4))["ok"], false);
}

TEST_F(DriverTest, BadLinesAreAnsweredNotFatal) {
    auto lines = run_lines(
        "not json\n"
        "[1,2]\n"
        "{\"window\":\"main\",\"id\":10}\n"
        "{\"window\":5,\"cmd\":\"echo\",\"id\":11}\n"
        "{\"window\":\"main\",\"cmd\":\"echo\",\"args\":[1],\"id\":12}\n"
        "{\"window\":\"main\",\"sim\":\"x\",\"id\":13}\n"
        "{\"window\":\"main\",\"cmd\":\"echo\",\"typo\":1,\"id\":14}\n"
        "{\"a\":1,\"a\":2}\n"
        "{\"shell\":\"fly\",\"id\":15}\n"
        "{\"shell\":\"tray\",\"args\":{\"button\":\"left-ish\"},\"id\":16}\n"
        "{\"shell\":\"exit\",\"args\":{\"code\":1.5},\"id\":17}\n"
        "\n"
        "{\"window\":\"main\",\"cmd\":\"echo\",\"id\":99}\n");
    for (int id = 10; id <= 17; ++id) {
        ASSERT_NE(by_id(lines, id), nullptr) << id;
        EXPECT_EQ((*by_id(lines, id))["ok"], false) << id;
        EXPECT_TRUE((*by_id(lines, id))["value"].is_string()) << id;
    }
    int without_id = 0;
    for (const auto& l : lines) without_id += !l.contains("id") && l["ok"] == false;
    EXPECT_EQ(without_id, 3);  // not JSON, not an object, duplicate key
    // The driver kept going.
    EXPECT_EQ((*by_id(lines, 99))["ok"], true);
}

TEST_F(DriverTest, EventsComeBeforeTheAnswerOfTheCallThatCausedThem) {
    auto lines = run_lines("{\"window\":\"main\",\"cmd\":\"ping\",\"id\":1}\n");
    auto answer =
        std::find_if(lines.begin(), lines.end(), [](const Json& l) { return l.contains("id"); });
    auto event = std::find(lines.begin(), lines.end(),
                           Json{{"event", "pong"}, {"target", "main"}, {"payload", {{"n", 1}}}});
    ASSERT_NE(event, lines.end());
    ASSERT_NE(answer, lines.end());
    EXPECT_LT(event, answer);
}

TEST_F(DriverTest, EndOfInputWaitsForCallsStillRunning) {
    auto lines = run_lines(
        "{\"window\":\"main\",\"cmd\":\"slow\",\"id\":1}\n"
        "{\"window\":\"main\",\"cmd\":\"drop\",\"id\":2}\n");
    ASSERT_NE(by_id(lines, 1), nullptr);
    EXPECT_EQ((*by_id(lines, 1))["value"], "late");
    // A call its handler let go of unanswered still gets an answer.
    ASSERT_NE(by_id(lines, 2), nullptr);
    EXPECT_EQ((*by_id(lines, 2))["ok"], false);
}

TEST_F(DriverTest, EndOfInputFirstEndsWaitsForAPersonSoTheProgramEndsPromptly) {
    input_end_hook_ = [this] {
        {
            std::lock_guard lock(person_mutex_);
            person_gone_ = true;
        }
        person_gone_cv_.notify_all();
    };
    const auto started = std::chrono::steady_clock::now();
    auto lines = run_lines(
        "{\"window\":\"main\",\"cmd\":\"person\",\"id\":1}\n"
        "{\"window\":\"main\",\"cmd\":\"slow\",\"id\":2}\n");
    // Far inside the drain patience: nothing waited for it.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2));
    EXPECT_TRUE(saw_exit_);
    ASSERT_NE(by_id(lines, 1), nullptr);
    EXPECT_EQ(*by_id(lines, 1), (Json{{"id", 1}, {"ok", false}, {"value", "cancelled"}}));
    ASSERT_NE(by_id(lines, 2), nullptr);  // calls still running are answered all the same
    EXPECT_EQ((*by_id(lines, 2))["value"], "late");
}

TEST_F(DriverTest, PersonActions) {
    int code = -1;
    auto lines = run_lines(
        "{\"shell\":\"close-window\",\"args\":{\"label\":\"main\"},\"id\":1}\n"
        "{\"shell\":\"close-window\",\"args\":{\"label\":\"ghost\"},\"id\":2}\n"
        "{\"shell\":\"second-launch\",\"args\":{\"args\":[\"q\",\"--open-about\"],\"cwd\":\"/"
        "\"},\"id\":3}\n"
        "{\"shell\":\"page-load\",\"args\":{\"label\":\"main\",\"kind\":\"finished\"},\"id\":4}\n"
        "{\"shell\":\"reopen\",\"id\":5}\n"
        "{\"shell\":\"exit\",\"args\":{\"code\":7},\"id\":6}\n"
        "{\"window\":\"main\",\"cmd\":\"echo\",\"id\":7}\n",
        &code);
    EXPECT_EQ(*by_id(lines, 1), (Json{{"id", 1}, {"ok", true}, {"value", {{"closed", false}}}}));
    EXPECT_EQ((*by_id(lines, 2))["ok"], false);
    EXPECT_EQ((*by_id(lines, 3))["ok"], true);
    EXPECT_EQ(second_args_, (std::vector<std::string>{"q", "--open-about"}));
    EXPECT_EQ((*by_id(lines, 4))["ok"], true);
    EXPECT_EQ((*by_id(lines, 5))["ok"], true);
    EXPECT_EQ((*by_id(lines, 6))["ok"], true);
    EXPECT_EQ(code, 7);
    EXPECT_TRUE(saw_exit_);
}

TEST_F(DriverTest, TerminationSignalExitsThroughTheLoop) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);  // input that never ends
    auto app = headless::build(builder_, context_, {"quillmorne"});
    std::ostringstream out;
    driver::Driver drv(*app, *app, sim_, driver::fd_source(fds[0]), out);
    drv.start();
    drv.watch_signals();
    app->main_queue().post([] { ::raise(SIGTERM); });
    EXPECT_EQ(app->run(), 0);
    EXPECT_TRUE(saw_exit_);
    drv.stop();  // wakes the reader blocked on the pipe
    ::close(fds[0]);
    ::close(fds[1]);
}

// Whether the thread (once it has said who it is) is asleep in a system call;
// false after a few seconds.
static bool asleep_in_kernel(const std::atomic<pid_t>& tid) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (std::chrono::steady_clock::now() < deadline) {
        if (const pid_t id = tid.load(); id != 0) {
            std::ifstream stat("/proc/self/task/" + std::to_string(id) + "/stat");
            std::string text((std::istreambuf_iterator<char>(stat)), {});
            // "pid (name) S ...": the state follows the closing parenthesis.
            const auto close = text.rfind(')');
            if (close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'S')
                return true;
        }
        std::this_thread::yield();
    }
    return false;
}

TEST(LineSource, FdSourceSplitsLinesAndStops) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    auto source = driver::fd_source(fds[0]);
    const std::string data = "{\"a\":1}\n{\"b\":\n";
    ASSERT_EQ(::write(fds[1], data.data(), data.size()), static_cast<ssize_t>(data.size()));
    auto first = source->next_line();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->text, "{\"a\":1}");
    EXPECT_EQ(source->next_line()->text, "{\"b\":");
    ASSERT_EQ(::write(fds[1], "tail", 4), 4);
    ::close(fds[1]);
    EXPECT_EQ(source->next_line()->text, "tail");  // a last line without a line end
    EXPECT_FALSE(source->next_line());
    ::close(fds[0]);

    ASSERT_EQ(::pipe(fds), 0);
    auto blocked = driver::fd_source(fds[0]);
    std::atomic<pid_t> reader_tid{0};
    std::thread reader([&] {
        reader_tid = static_cast<pid_t>(::gettid());
        EXPECT_FALSE(blocked->next_line());
    });
    // Once the reader waits in the kernel for input, stop() must wake it.
    EXPECT_TRUE(asleep_in_kernel(reader_tid));
    blocked->stop();
    reader.join();
    ::close(fds[0]);
    ::close(fds[1]);
}

// Tests from outside read back what the program installed: the menu in the
// words it was given (a localised menu shows as such) and the policy.
TEST_F(DriverTest, InstalledMenuAndActivationPolicyReadBack) {
    builder_.handlers().setup = [](App& app) -> Status {
        Menu menu;
        Submenu file{"Datei", true, {}};
        file.items.push_back(
            MenuItem{std::nullopt, "macos-about", "Über quillmorne", true, std::nullopt});
        file.items.push_back(MenuItem{PredefinedItem::Separator, "", "", true, std::nullopt});
        file.items.push_back(
            MenuItem{PredefinedItem::Quit, "quit", "Beenden", false, "CmdOrCtrl+Q"});
        menu.submenus.push_back(file);
        (void)app.set_activation_policy(ActivationPolicy::Accessory);
        return app.set_menu(menu, nullptr);
    };
    auto lines = run_lines(
        "{\"shell\":\"installed-menu\",\"id\":1}\n"
        "{\"shell\":\"activation-policy\",\"id\":2}\n"
        "{\"shell\":\"second-launch\",\"args\":{\"args\":[\"quillmorne\"]},\"id\":3}\n"
        "{\"shell\":\"activation-policy\",\"id\":4}\n");
    ASSERT_NE(by_id(lines, 1), nullptr);
    EXPECT_EQ((*by_id(lines, 1))["value"],
              Json::parse(R"({"submenus":[{"title":"Datei","enabled":true,"items":[
                {"id":"macos-about","text":"Über quillmorne","enabled":true,"accelerator":null,"predefined":null},
                {"id":"","text":"","enabled":true,"accelerator":null,"predefined":"separator"},
                {"id":"quit","text":"Beenden","enabled":false,"accelerator":"CmdOrCtrl+Q","predefined":"quit"}]}]})"));
    ASSERT_NE(by_id(lines, 2), nullptr);
    EXPECT_EQ((*by_id(lines, 2))["value"], "accessory");
    ASSERT_NE(by_id(lines, 3), nullptr);
    ASSERT_NE(by_id(lines, 4), nullptr);
    // The test's second-launch handler leaves the policy alone.
    EXPECT_EQ((*by_id(lines, 4))["value"], "accessory");
}

TEST_F(DriverTest, NothingInstalledReadsBackNull) {
    auto lines = run_lines(
        "{\"shell\":\"installed-menu\",\"id\":1}\n"
        "{\"shell\":\"activation-policy\",\"id\":2}\n");
    ASSERT_NE(by_id(lines, 1), nullptr);
    EXPECT_EQ(*by_id(lines, 1), (Json{{"id", 1}, {"ok", true}, {"value", nullptr}}));
    ASSERT_NE(by_id(lines, 2), nullptr);
    EXPECT_EQ(*by_id(lines, 2), (Json{{"id", 2}, {"ok", true}, {"value", nullptr}}));
}
