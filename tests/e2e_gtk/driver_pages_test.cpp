// The driver's looks into pages ("eval", "snapshot"): they wait for a page's
// process, so they must run off the main thread, keep end-of-input waiting for
// their answers, and refuse bad arguments; a shell without real pages keeps
// its default answer.

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <sstream>
#include <thread>

#include "shell/driver/driver.h"
#include "shell/headless/headless.h"
#include "util/json.h"
#include "util/thread_name.h"

using namespace quillmorne;
using namespace quillmorne::shell;

namespace {

// The headless shell with pretend pages: every Drivable call goes to the
// headless app except the two page looks, which record where they ran.
class PagedBackend final : public Drivable {
  public:
    // Only a reference to the app is kept, so the app must outlive this object; run_lines declares
    // the app first for that reason.
    explicit PagedBackend(headless::HeadlessApp& app) : app_(app) {}

    void deliver(Invocation call) override { app_.deliver(std::move(call)); }
    void set_event_observer(std::function<void(const EmittedEvent&)> o) override {
        app_.set_event_observer(std::move(o));
    }
    void set_channel_observer(std::function<void(std::uint64_t, const Json&)> o) override {
        app_.set_channel_observer(std::move(o));
    }
    Result<bool> simulate_close_request(const std::string& label) override {
        return app_.simulate_close_request(label);
    }
    Status simulate_reopen() override { return app_.simulate_reopen(); }
    Status simulate_tray_event(const TrayEvent& e) override { return app_.simulate_tray_event(e); }
    Status simulate_menu_event(const std::string& id) override {
        return app_.simulate_menu_event(id);
    }
    Status simulate_second_launch(const std::vector<std::string>& args,
                                  const std::string& cwd) override {
        return app_.simulate_second_launch(args, cwd);
    }
    Status simulate_page_load(const std::string& label, const PageLoadEvent& e) override {
        return app_.simulate_page_load(label, e);
    }
    std::optional<Menu> menu() const override { return app_.menu(); }
    std::optional<ActivationPolicy> activation_policy() const override {
        return app_.activation_policy();
    }

    // Echoes its arguments instead of running a script, so a test can read from the answer which
    // body and timeout the driver passed on. The thread is noted before the label is checked, so a
    // look at an unknown window counts as well.
    Result<Json> evaluate_script(const std::string& label, const std::string& body,
                                 std::chrono::milliseconds timeout) override {
        note_thread();
        if (label != "main") return util::make_error("window " + label + " not found");
        // Slow enough that end of input has to wait for it.
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        return Json{{"body", body}, {"timeoutMs", timeout.count()}};
    }
    Status snapshot_png(const std::string& label, const std::string& path,
                        std::chrono::milliseconds) override {
        note_thread();
        if (path.empty()) return util::make_error("no path");
        // Entries are joined without a separator: one look at "main" with "/tmp/shot.png" leaves
        // exactly "main:/tmp/shot.png", and a second look would show up as extra text.
        snapshots_ += label + ":" + path;
        return {};
    }

    // Atomic because the looks may count on another thread than the one that reads the totals.
    std::atomic<int> on_main{0};
    std::atomic<int> off_main{0};
    std::string snapshots_;

  private:
    // Both branches are lvalues of the same type, so the conditional names one of the two counters
    // and the increment changes that counter itself, not a copy.
    void note_thread() { ++(util::is_main_thread() ? on_main : off_main); }
    headless::HeadlessApp& app_;
};

class DriverPages : public ::testing::Test {
  protected:
    // The window has to be in the configuration before run_lines builds the app from it; the tests
    // address it by the label "main".
    DriverPages() {
        WindowOptions main;
        main.label = "main";
        main.url = "index.html";
        context_.config.windows.push_back(main);
    }

    // Feeds the lines, runs the app until end of input ends it, and answers
    // the output lines by id.
    std::map<int, Json> run_lines(const std::string& input, bool paged) {
        // The order of these locals matters: the driver is handed references to the app, the
        // backend and both streams, so it is declared last and destroyed first.
        auto app = headless::build(builder_, context_, {"quillmorne"});
        PagedBackend pages(*app);
        std::istringstream in(input);
        std::ostringstream out;
        // The cast gives both branches the common type Drivable, as neither class derives from the
        // other. With paged false the driver talks to the headless app directly and the counters
        // of the unused backend stay at 0.
        Drivable& backend = paged ? static_cast<Drivable&>(pages) : *app;
        driver::Driver drv(*app, backend, nullptr, driver::stream_source(in), out);
        drv.start();
        EXPECT_EQ(app->run(), 0);
        // The driver is stopped before the counters, the snapshot text and the output are read, so
        // they are looked at only once its work is over.
        drv.stop();
        // Copied into the fixture because the backend is gone when this function returns, while
        // the tests check the values afterwards.
        on_main_ = pages.on_main;
        off_main_ = pages.off_main;
        snapshots_ = pages.snapshots_;
        std::map<int, Json> answers;
        std::istringstream text(out.str());
        for (std::string line; std::getline(text, line);) {
            auto parsed = util::parse_strict(line);
            EXPECT_TRUE(parsed.ok()) << line;
            // Output lines without an id are skipped. A repeated id would overwrite the earlier
            // answer, so the map's size counts distinct ids, not lines.
            if (parsed && parsed->contains("id")) answers[(*parsed)["id"].get<int>()] = *parsed;
        }
        return answers;
    }

    Builder builder_;
    AppContext context_;
    int on_main_ = 0, off_main_ = 0;
    std::string snapshots_;
};

}  // namespace

TEST_F(DriverPages, LooksRunOffTheMainThreadAndAreAnsweredBeforeTheEnd) {
    auto answers =
        run_lines(R"({"shell":"eval","args":{"label":"main","script":"return 1"},"id":1})"
                  "\n"
                  R"({"shell":"eval","args":{"label":"main","script":"x","timeoutMs":250},"id":2})"
                  "\n"
                  R"({"shell":"eval","args":{"label":"ghost","script":"x"},"id":3})"
                  "\n"
                  R"({"shell":"snapshot","args":{"label":"main","path":"/tmp/shot.png"},"id":4})"
                  "\n"
                  R"({"window":"main","cmd":"unknown","id":5})"
                  "\n",
                  true);
    // Checked first because operator[] on the map would quietly insert a null answer for a missing
    // id.
    ASSERT_EQ(answers.size(), 5u);
    // Request 1 names no timeout, so the 30000 echoed here was filled in by the driver; request 2
    // shows that a given 250 is passed through.
    EXPECT_EQ(
        answers[1],
        (Json{{"id", 1}, {"ok", true}, {"value", {{"body", "return 1"}, {"timeoutMs", 30000}}}}));
    EXPECT_EQ(answers[2]["value"]["timeoutMs"], 250);
    EXPECT_EQ(answers[3], (Json{{"id", 3}, {"ok", false}, {"value", "window ghost not found"}}));
    EXPECT_EQ(answers[4], (Json{{"id", 4}, {"ok", true}, {"value", nullptr}}));
    EXPECT_EQ(snapshots_, "main:/tmp/shot.png");
    EXPECT_EQ(on_main_, 0);
    // Requests 1 to 4 count, including the one for "ghost", which notes its thread before failing.
    // Request 5 is an ordinary command and goes through deliver, which counts nothing.
    EXPECT_EQ(off_main_, 4);
}

TEST_F(DriverPages, BadArgumentsAreRefusedWithoutReachingThePage) {
    struct Case {
        const char* args;
        const char* error;
    };
    const Case cases[] = {
        {R"({"shell":"eval","args":{"label":"main"}})", "missing \"script\""},
        {R"({"shell":"eval","args":{"script":"x"}})", "missing \"label\""},
        {R"({"shell":"eval","args":{"label":"main","script":7}})", "\"script\" must be a text"},
        {R"({"shell":"eval","args":{"label":"main","script":"x","path":"p"}})",
         "unknown member \"path\""},
        {R"({"shell":"snapshot","args":{"label":"main"}})", "missing \"path\""},
        {R"({"shell":"snapshot","args":{"label":"main","path":"p","timeoutMs":0}})",
         "\"timeoutMs\" must be a number of milliseconds from 1 to 3600000"},
        {R"({"shell":"snapshot","args":{"label":"main","path":"p","timeoutMs":"5"}})",
         "\"timeoutMs\" must be a number"},
    };
    std::string input;
    int id = 0;
    for (const auto& c : cases) {
        // Parsed only to add the id, so each entry must itself be valid JSON; the faults lie in
        // the arguments. Ids run from 1 in table order, which lets the second loop match answers
        // to cases by counting again.
        auto line = util::parse_strict(c.args).value();
        line["id"] = ++id;
        input += line.dump() + "\n";
    }
    // Runs with the paged backend, so a look that slipped past the argument checks would be
    // counted and fail the last expectation.
    auto answers = run_lines(input, true);
    id = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args);
        ++id;
        EXPECT_EQ(answers[id], (Json{{"id", id}, {"ok", false}, {"value", c.error}}));
    }
    EXPECT_EQ(on_main_ + off_main_, 0);
}

// Both requests are well formed, so the refusal comes from the backend's lack of pages and not
// from the argument checks.
TEST_F(DriverPages, AShellWithoutPagesSaysSo) {
    auto answers =
        run_lines(R"({"shell":"eval","args":{"label":"main","script":"return 1"},"id":1})"
                  "\n"
                  R"({"shell":"snapshot","args":{"label":"main","path":"/tmp/x.png"},"id":2})"
                  "\n",
                  false);
    for (int id : {1, 2})
        EXPECT_EQ(answers[id],
                  (Json{{"id", id}, {"ok", false}, {"value", "not available in this shell"}}));
}
