#include "shell/driver/driver.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <iterator>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "runtime/runtime.h"
#include "shell/headless/headless.h"
#include "util/json.h"
#include "util/text.h"

using namespace quillmorne;
using namespace quillmorne::shell;

namespace {

// An output stream's buffer that keeps every flushed chunk apart, so a test
// can see which lines went out together, and can wait for a line from any
// thread.
class CapturedOutput : public std::streambuf {
  public:
    std::vector<std::string> chunks() const {
        std::lock_guard lock(mutex_);
        return chunks_;
    }
    std::string text() const {
        std::lock_guard lock(mutex_);
        std::string all;
        for (const auto& c : chunks_) all += c;
        return all + pending_;
    }
    // Whether some flushed chunk has `needle`; false after the patience.
    bool wait_for(const std::string& needle, std::chrono::seconds patience) {
        std::unique_lock lock(mutex_);
        return flushed_.wait_for(lock, patience, [&] {
            for (const auto& c : chunks_) {
                if (c.find(needle) != std::string::npos) return true;
            }
            return false;
        });
    }

  protected:
    int_type overflow(int_type c) override {
        if (c != traits_type::eof()) {
            std::lock_guard lock(mutex_);
            pending_.push_back(traits_type::to_char_type(c));
        }
        return traits_type::not_eof(c);
    }
    std::streamsize xsputn(const char* s, std::streamsize n) override {
        std::lock_guard lock(mutex_);
        pending_.append(s, static_cast<std::size_t>(n));
        return n;
    }
    int sync() override {
        {
            std::lock_guard lock(mutex_);
            if (pending_.empty()) return 0;
            chunks_.push_back(std::move(pending_));
            pending_.clear();
        }
        flushed_.notify_all();
        return 0;
    }

  private:
    mutable std::mutex mutex_;
    std::condition_variable flushed_;
    std::string pending_;              // guarded by mutex_
    std::vector<std::string> chunks_;  // guarded by mutex_
};

// The answer lines among the output text, in the order written.
std::vector<Json> answers_in(const std::string& text) {
    std::vector<Json> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        auto parsed = util::parse_strict(line);
        EXPECT_TRUE(parsed.ok()) << line;
        if (parsed && parsed->contains("ok")) lines.push_back(*parsed);
    }
    return lines;
}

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
            if (call.command == "echo-text") {
                // The same value, handed over as its checked text.
                call.responder->resolve_text(*util::compact_strict(util::dump_compact(call.args)));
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
            if (call.command == "from-worker") {
                // Answered at once by another thread.
                workers_.emplace_back(
                    [responder = call.responder] { responder->resolve("from a worker"); });
                return true;
            }
            if (call.command == "await-answer") {
                // Blocks the main thread until the answer of another call was written.
                const std::string needle = "\"id\":" + util::dump_compact(call.args["id"]) + ",";
                call.responder->resolve(
                    captured_.wait_for(needle, std::chrono::seconds(10)) ? "written" : "held back");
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

    // Feeds the lines, runs the app until end of input ends it, returns the
    // output lines (and their text).
    std::vector<Json> run_lines(const std::string& input, int* code = nullptr,
                                std::string* written = nullptr) {
        auto app = headless::build(builder_, context_, {"quillmorne"});
        std::istringstream in(input);
        std::ostringstream out;
        driver::Driver drv(*app, *app, sim_, driver::stream_source(in), out);
        if (input_end_hook_) drv.set_input_end_hook(input_end_hook_);
        drv.start();
        const int c = app->run();
        drv.stop();
        if (code) *code = c;
        if (written) *written = out.str();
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
    CapturedOutput captured_;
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

// An answer handed over as its checked text is written as the same line as
// the value it reads as.
TEST_F(DriverTest, AnAnswerGivenAsTextIsTheLineOfItsValue) {
    const std::string args =
        R"({"s":"G\u00f6\u00dfe \ud83d\ude00 \/ \u0001","n":[-0,18446744073709551615,1.5e3],)"
        R"("o":{"a":{"b":[]},"z":null}})";
    std::string written;
    auto lines =
        run_lines("{\"window\":\"main\",\"cmd\":\"echo\",\"args\":" + args +
                      ",\"id\":1}\n{\"window\":\"main\",\"cmd\":\"echo-text\",\"args\":" + args +
                      ",\"id\":2}\n",
                  nullptr, &written);
    ASSERT_NE(by_id(lines, 2), nullptr);
    std::istringstream text(written);
    std::string first, second;
    std::getline(text, first);
    std::getline(text, second);
    ASSERT_EQ(first.rfind("{\"id\":1,", 0), 0u) << first;
    ASSERT_EQ(second.rfind("{\"id\":2,", 0), 0u) << second;
    EXPECT_EQ(second.substr(8), first.substr(8));
    EXPECT_EQ((*by_id(lines, 2))["value"]["s"],
              "G\xC3\xB6\xC3\x9F"
              "e \xF0\x9F\x98\x80 / \x01");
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

// A line's huge name is never echoed whole: its error quotes a short prefix.
TEST_F(DriverTest, ErrorsQuoteAHugeNameShort) {
    const std::string huge(1 << 20, 'x');
    const std::string quoted = util::excerpt(huge);
    struct Case {
        std::string line;
        std::string error;
    };
    const Case cases[] = {
        {R"({"window":"main","cmd":"echo",")" + huge + R"(":1,"id":1})",
         "unknown member \"" + quoted + "\""},
        {R"({"sim":"clock.advance","args":{},")" + huge + R"(":1,"id":1})",
         "unknown member \"" + quoted + "\""},
        {R"({"shell":")" + huge + R"(","id":1})", "unknown shell action \"" + quoted + "\""},
    };
    for (const auto& c : cases) {
        auto lines = run_lines(c.line + "\n");
        ASSERT_NE(by_id(lines, 1), nullptr);
        EXPECT_EQ(*by_id(lines, 1), (Json{{"id", 1}, {"ok", false}, {"value", c.error}}));
    }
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

// The line limit holds for the whole line, however the reads cut it: also
// for the part that arrives together with its line end.
TEST(LineSource, TheLimitHoldsForTheWholeLine) {
    constexpr std::size_t kMax = 16;
    const std::string at_limit(kMax, 'a');
    const std::string over(kMax + 1, 'b');
    struct Case {
        const char* name;
        std::string input;
        std::vector<std::pair<std::string, bool>> lines;  // text, too long
    };
    const Case cases[] = {
        {"at the limit", at_limit + "\nnext\n", {{at_limit, false}, {"next", false}}},
        {"one over, with its line end in the same read",
         over + "\nnext\n",
         {{"", true}, {"next", false}}},
        // Longer than one read: the line is dropped before its end arrives.
        {"over before the line end arrives",
         std::string(100 * 1024, 'd') + "\nnext\n",
         {{"", true}, {"next", false}}},
        {"a last line without its line end", "next\n" + over, {{"next", false}, {"", true}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        int fds[2];
        ASSERT_EQ(::pipe(fds), 0);
        auto source = driver::fd_source(fds[0], kMax);
        std::thread writer([&] {
            std::size_t done = 0;
            while (done < c.input.size()) {
                const ssize_t n = ::write(fds[1], c.input.data() + done, c.input.size() - done);
                if (n <= 0) break;
                done += static_cast<std::size_t>(n);
            }
            ::close(fds[1]);
        });
        std::vector<std::pair<std::string, bool>> got;
        for (auto lines = source->next_lines(); !lines.empty(); lines = source->next_lines())
            for (auto& l : lines) got.emplace_back(l.text, l.too_long);
        writer.join();
        EXPECT_EQ(got, c.lines);
        ::close(fds[0]);
    }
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

// Input arrives in reads of any size: every whole line of what was read goes
// over at once and in order; a line cut by the end of a read waits for its
// rest, and the last line may lack its line end.
TEST(LineSource, FdSourceHandsOverEveryWholeLineAlreadyRead) {
    struct Step {
        std::string write;               // written before the next hand-off
        std::vector<std::string> batch;  // the lines that hand-off gives
    };
    struct Case {
        const char* name;
        std::vector<Step> steps;
        bool close_at_end;                    // end of input after the steps
        std::vector<std::string> last_batch;  // what the end of input still gives
    };
    const std::string big(100 * 1024, 'x');  // longer than one read
    const Case cases[] = {
        {"many lines in one read",
         {{"{\"a\":1}\n{\"b\":2}\n\n{\"c\":3}\n", {"{\"a\":1}", "{\"b\":2}", "", "{\"c\":3}"}}},
         false,
         {}},
        {"a partial line at the end of a read waits for its rest",
         {{"one\ntwo\nthr", {"one", "two"}}, {"ee\nfour\nfi", {"three", "four"}}},
         true,
         {"fi"}},
        {"a line longer than one read comes whole",
         {{"a\n" + big + "\nb\n", {"a", big, "b"}}},
         true,
         {}},
        {"line ends are taken as they are", {{"a\r\n \n", {"a\r", " "}}}, true, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        int fds[2];
        ASSERT_EQ(::pipe(fds), 0);
        auto source = driver::fd_source(fds[0]);
        for (const auto& step : c.steps) {
            // A small write lands whole before the read; a big one runs beside
            // the reader, as a pipe holds less than it.
            auto write_all = [&] {
                std::size_t done = 0;
                while (done < step.write.size()) {
                    const ssize_t n =
                        ::write(fds[1], step.write.data() + done, step.write.size() - done);
                    ASSERT_GT(n, 0);
                    done += static_cast<std::size_t>(n);
                }
            };
            const bool small = step.write.size() < 4096;
            std::thread writer;
            if (small)
                write_all();
            else
                writer = std::thread(write_all);
            std::vector<std::string> got;
            while (got.size() < step.batch.size()) {
                auto lines = source->next_lines();
                if (lines.empty()) {
                    ADD_FAILURE() << "input ended early";
                    break;
                }
                for (auto& l : lines) {
                    EXPECT_FALSE(l.too_long);
                    got.push_back(std::move(l.text));
                }
                // Lines that came in one read are handed over together.
                if (small) {
                    EXPECT_EQ(got.size(), step.batch.size());
                }
            }
            if (writer.joinable()) writer.join();
            EXPECT_EQ(got, step.batch);
        }
        if (c.close_at_end) {
            ::close(fds[1]);
            fds[1] = -1;
            std::vector<std::string> got;
            for (auto lines = source->next_lines(); !lines.empty(); lines = source->next_lines()) {
                for (auto& l : lines) got.push_back(std::move(l.text));
            }
            EXPECT_EQ(got, c.last_batch);
            EXPECT_TRUE(source->next_lines().empty());
        }
        ::close(fds[0]);
        if (fds[1] >= 0) ::close(fds[1]);
    }
}

// Lines that arrive together are handled together: their answers come in
// input order in one write, a bad line among them is answered with its error
// at its place, and the lines around it are unaffected. The rest of a line
// cut by the end of a read is awaited, then handled as one line.
TEST_F(DriverTest, ALinesBatchIsAnsweredInOrderInOneWrite) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const std::string first =
        "{\"window\":\"main\",\"cmd\":\"echo\",\"args\":{\"n\":1},\"id\":1}\n"
        "{\"window\":\"main\",\"cmd\":\"echo\",\"args\":{\"n\":2},\"id\":2}\n"
        "{\"window\":\"main\",\"cmd\":\"echo\",\"args\":{\"n\":3},\"id\"\n"
        "{\"window\":\"main\",\"cmd\":\"nope\",\"id\":4}\n"
        "{\"sim\":\"clock.advance\",\"args\":{\"ms\":5},\"id\":5}\n"
        "{\"window\":\"main\",\"cmd\":\"echo\",\"args\":{\"n\":6},";
    const std::string rest = "\"id\":6}\n{\"window\":\"main\",\"cmd\":\"echo\",\"id\":7}\n";
    ASSERT_EQ(::write(fds[1], first.data(), first.size()), static_cast<ssize_t>(first.size()));

    auto app = headless::build(builder_, context_, {"quillmorne"});
    std::ostream out(&captured_);
    driver::Driver drv(*app, *app, sim_, driver::fd_source(fds[0]), out);
    drv.start();
    // The rest of the cut line follows once the first lines were answered.
    std::thread feeder([&] {
        EXPECT_TRUE(captured_.wait_for("\"id\":5,", std::chrono::seconds(10)));
        ASSERT_EQ(::write(fds[1], rest.data(), rest.size()), static_cast<ssize_t>(rest.size()));
        ::close(fds[1]);
    });
    EXPECT_EQ(app->run(), 0);
    feeder.join();
    drv.stop();
    ::close(fds[0]);

    const auto answers = answers_in(captured_.text());
    ASSERT_EQ(answers.size(), 7u) << captured_.text();
    EXPECT_EQ(answers[0], (Json{{"id", 1}, {"ok", true}, {"value", {{"n", 1}}}}));
    EXPECT_EQ(answers[1], (Json{{"id", 2}, {"ok", true}, {"value", {{"n", 2}}}}));
    EXPECT_FALSE(answers[2].contains("id"));  // the bad line: no id could be read
    EXPECT_EQ(answers[2]["ok"], false);
    EXPECT_TRUE(answers[2]["value"].get<std::string>().starts_with("not JSON")) << answers[2];
    EXPECT_EQ(answers[3], (Json{{"id", 4}, {"ok", false}, {"value", "command nope not found"}}));
    EXPECT_EQ(answers[4], (Json{{"id", 5}, {"ok", true}, {"value", {{"advanced", 5}}}}));
    EXPECT_EQ(answers[5], (Json{{"id", 6}, {"ok", true}, {"value", {{"n", 6}}}}));
    EXPECT_EQ(answers[6], (Json{{"id", 7}, {"ok", true}, {"value", Json::object()}}));

    // The five answers of the first read went out in one write.
    const auto chunks = captured_.chunks();
    auto first_chunk = std::find_if(chunks.begin(), chunks.end(), [](const std::string& c) {
        return c.find("\"id\":1,") != std::string::npos;
    });
    ASSERT_NE(first_chunk, chunks.end());
    EXPECT_EQ(answers_in(*first_chunk).size(), 5u) << *first_chunk;
}

// While the main thread works through a batch, an answer given by another
// thread is written at once, behind the batch's answers written so far: it
// never waits for the batch to end.
TEST_F(DriverTest, AnswersFromOtherThreadsAreNotHeldBehindABatch) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const std::string lines =
        "{\"window\":\"main\",\"cmd\":\"echo\",\"id\":1}\n"
        "{\"window\":\"main\",\"cmd\":\"from-worker\",\"id\":2}\n"
        "{\"window\":\"main\",\"cmd\":\"await-answer\",\"args\":{\"id\":2},\"id\":3}\n";
    ASSERT_EQ(::write(fds[1], lines.data(), lines.size()), static_cast<ssize_t>(lines.size()));
    ::close(fds[1]);

    auto app = headless::build(builder_, context_, {"quillmorne"});
    std::ostream out(&captured_);
    driver::Driver drv(*app, *app, sim_, driver::fd_source(fds[0]), out);
    drv.start();
    EXPECT_EQ(app->run(), 0);
    drv.stop();
    ::close(fds[0]);

    const auto answers = answers_in(captured_.text());
    ASSERT_EQ(answers.size(), 3u) << captured_.text();
    EXPECT_EQ(answers[0]["id"], 1);
    EXPECT_EQ(answers[1], (Json{{"id", 2}, {"ok", true}, {"value", "from a worker"}}));
    EXPECT_EQ(answers[2], (Json{{"id", 3}, {"ok", true}, {"value", "written"}}));
}
