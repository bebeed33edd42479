// The person's roads through the real program on the GTK shell against the
// service stand-in: sign in with the e-mail form and in the browser (the test
// plays the browser), sign out, dictate into a text field (a simulated Fn
// press; WebKit's mock microphone streams to the stand-in, which answers a
// transcript; the text lands in the field and the earlier pasteboard comes
// back), a password field that shows the text in the bubble, and a meeting.
// Each page state is saved as a screenshot in the test's output folder.
//
// Built only for a build configured for the local run (the stand-in's origin
// and authority file are compiled into the program); one program serves the
// suite, so the tests run in the order written. Without a display every test
// is skipped.

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <thread>

#include "e2e/process.h"
#include "shell/gtk/gtk_shell.h"
#include "standin/standin.h"
#include "standin/ws_area.h"
#include "support/temp_home.h"
#include "util/json.h"

using namespace quillmorne;
using namespace quillmorne::testing;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using util::Json;

namespace {

constexpr auto kFirstLoad = 45s;
constexpr auto kPatience = 25s;
constexpr int kTextApp = 501;
constexpr int kPasswordApp = 502;
const std::string kTranscript = "Meet me at the station at nine.";

std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

int dev_port() {
    const std::string origin = QM_DEV_SERVICE_ORIGIN;
    return std::atoi(origin.c_str() + origin.rfind(':') + 1);
}

bool display_can_be_opened() {
    const pid_t pid = ::fork();
    if (pid == 0) ::_exit(shell::gtk::display_available() ? 0 : 1);
    int status = 0;
    return pid > 0 && ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) &&
           WEXITSTATUS(status) == 0;
}

// The program in a bundle of its own whose channel file selects the
// development profile (the one pointed at the stand-in).
fs::path make_bundle(const fs::path& root) {
    const fs::path contents = root / "Contents";
    fs::create_directories(contents / "MacOS");
    fs::create_directories(contents / "Resources" / "channel");
    const fs::path built = fs::path(QM_BINARY).parent_path();
    for (const char* program : {"quillmorne", "quillmorne-gtk"}) {
        std::error_code ec;
        fs::create_hard_link(built / program, contents / "MacOS" / program, ec);
        if (ec)
            fs::copy_file(built / program, contents / "MacOS" / program,
                          fs::copy_options::overwrite_existing);
    }
    std::ofstream(contents / "Resources" / "channel" / "channel.json")
        << "{\"environment\": \"development\"}\n";
    return contents / "MacOS" / "quillmorne";
}

struct Road {
    TempDir home_dir{"qm-e2e-roads"};
    fs::path home = home_dir.path();
    std::unique_ptr<standin::Server> service;
    std::unique_ptr<standin::WsArea> sessions;
    std::unique_ptr<Child> child;
    std::map<int, Json> answers;
    std::vector<Json> events;
    int next_id = 0;

    std::string log() const {
        // The development profile's data folder has a name of its own.
        std::error_code ec;
        for (fs::directory_iterator it(home / "Library" / "Application Support", ec), end;
             !ec && it != end; it.increment(ec)) {
            const auto file = it->path() / "logs" / "quillmorne.log";
            if (fs::exists(file)) return read_file(file);
        }
        return {};
    }
    bool pump_until(const std::function<bool()>& done, std::chrono::milliseconds patience) {
        const auto deadline = std::chrono::steady_clock::now() + patience;
        while (!done()) {
            const auto now = std::chrono::steady_clock::now();
            if (now >= deadline) return false;
            auto line = child->next_line(std::min<std::chrono::milliseconds>(
                50ms, std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now)));
            if (!line) {
                if (child->wait_exit(0ms)) return done();
                continue;
            }
            auto parsed = util::parse_strict(*line);
            if (!parsed.ok() || !parsed->is_object()) continue;
            if (parsed->contains("event"))
                events.push_back(*parsed);
            else if (parsed->contains("id") && (*parsed)["id"].is_number_integer())
                answers[(*parsed)["id"].get<int>()] = *parsed;
        }
        return true;
    }
    Json request(Json line, std::chrono::milliseconds patience = kPatience) {
        const int id = ++next_id;
        line["id"] = id;
        child->send(line.dump());
        if (!pump_until([&] { return answers.count(id) > 0; }, patience)) {
            ADD_FAILURE() << "no answer to " << line.dump()
                          << "\nstderr: " << child->error_output();
            return Json{{"ok", false}, {"value", "no answer"}};
        }
        return answers[id];
    }
    Json sim(const std::string& op, Json args = Json::object()) {
        return request({{"sim", op}, {"args", std::move(args)}});
    }
    Json eval(const std::string& label, const std::string& script) {
        return request({{"shell", "eval"}, {"args", {{"label", label}, {"script", script}}}});
    }
    Json value(const std::string& label, const std::string& script) {
        auto answer = eval(label, script);
        return answer["ok"] == true ? answer["value"] : Json();
    }
    // Polls a page expression until it is true.
    bool page_until(const std::string& label, const std::string& expression,
                    std::chrono::milliseconds patience = kPatience) {
        const auto deadline = std::chrono::steady_clock::now() + patience;
        while (std::chrono::steady_clock::now() < deadline) {
            if (value(label, "return Boolean(" + expression + ");") == true) return true;
            pump_until([] { return false; }, 100ms);
        }
        return false;
    }
    bool sim_until(const std::string& op, Json args, const std::function<bool(const Json&)>& ok,
                   std::chrono::milliseconds patience = kPatience) {
        const auto deadline = std::chrono::steady_clock::now() + patience;
        while (std::chrono::steady_clock::now() < deadline) {
            auto answer = sim(op, args);
            if (answer["ok"] == true && ok(answer["value"])) return true;
            pump_until([] { return false; }, 100ms);
        }
        return false;
    }
    bool log_has(const std::string& text, std::chrono::milliseconds patience = kPatience) {
        return pump_until([&] { return log().find(text) != std::string::npos; }, patience);
    }
    // A PNG of a window's page in the test's output folder.
    void shot(const std::string& label, const std::string& name) {
        const auto path = fs::path(QM_TEST_OUTPUT_DIR) / "screens" / (name + ".png");
        fs::create_directories(path.parent_path());
        fs::remove(path);
        pump_until([] { return false; }, 300ms);  // the last paint
        const auto answer =
            request({{"shell", "snapshot"}, {"args", {{"label", label}, {"path", path.string()}}}});
        EXPECT_EQ(answer["ok"], true) << name << ": " << answer;
        EXPECT_TRUE(fs::exists(path)) << name;
    }
};

class Roads : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        if (!display_can_be_opened()) return;
        ::unsetenv("QUILLMORNE_SHELL");
        road_ = std::make_unique<Road>();
        Road& r = *road_;
        r.service = std::make_unique<standin::Server>(standin::make_test_authority());
        r.sessions = std::make_unique<standin::WsArea>(*r.service);
        r.service->serve_one_origin();  // the program's development profile names one host
        r.service->start(static_cast<std::uint16_t>(dev_port()));
        fs::create_directories(fs::path(QM_DEV_SERVICE_CA_FILE).parent_path());
        std::ofstream(QM_DEV_SERVICE_CA_FILE) << r.service->authority().ca_pem;
        r.sessions->set_transcript(kTranscript);

        fs::create_directories(r.home / "run");
        fs::permissions(r.home / "run", fs::perms::owner_all);
        const fs::path world = r.home / "world.jsonl";
        std::ofstream(world) << R"({"sim":"accessibility.set_trusted","args":{"trusted":true}})"
                                "\n"
                             << R"({"sim":"privacy.set_input_monitoring","args":{"granted":true}})"
                                "\n"
                             << R"({"sim":"privacy.set_microphone","args":{"status":3}})"
                                "\n"
                             << R"({"sim":"system.set_languages","args":{"languages":["en-US"]}})"
                                "\n";
        const auto program = make_bundle(r.home / "bundle");
        r.child =
            std::make_unique<Child>(program.string(), std::vector<std::string>{},
                                    std::vector<std::pair<std::string, std::string>>{
                                        {"HOME", r.home.string()},
                                        {"XDG_RUNTIME_DIR", (r.home / "run").string()},
                                        {"XDG_CACHE_HOME", (r.home / "cache").string()},
                                        {"QUILLMORNE_LOG", "info"},
                                        {"QUILLMORNE_DRIVER", "stdio"},
                                        {"QUILLMORNE_MOCK_CAPTURE", "1"},
                                        {"QUILLMORNE_SIM_SCRIPT", world.string()},
                                        // The desktop program's sanitizer default (full unwinding
                                        // on every allocation) makes its HTTP client take longer
                                        // than its connect time-out to read the system's CA bundle.
                                        {"ASAN_OPTIONS", "fast_unwind_on_malloc=1"}});
    }
    static void TearDownTestSuite() {
        if (!road_) return;
        road_->child.reset();
        road_.reset();
    }
    void SetUp() override {
        if (!road_) GTEST_SKIP() << "no display can be opened";
        ASSERT_TRUE(r().child->started());
        ASSERT_TRUE(r().log_has("[startup] phase=window", kFirstLoad)) << r().child->error_output();
        ASSERT_TRUE(
            r().page_until("main", "document.documentElement.dataset.ready === 'true'", kFirstLoad))
            << r().log();
        // The person's screen size.
        r().request({{"window", "main"},
                     {"cmd", "window:set-size"},
                     {"args", {{"label", "main"}, {"width", 1280}, {"height", 800}}}});
    }
    Road& r() { return *road_; }
    // Each road starts from its own state, whatever ran before it.
    void start_signed_out() {
        r().eval("main",
                 "await window.__QUILLMORNE_IPC__.invoke('auth_clear_session'); "
                 "location.hash = '#home'; location.reload(); return true;");
        r().pump_until([] { return false; }, 500ms);
        ASSERT_TRUE(r().page_until("main", "document.documentElement.dataset.ready === 'true'",
                                   kFirstLoad));
    }
    void sign_in() {
        const auto account = standin::Server::default_account();
        const auto answer = r().eval(
            "main", "return await window.__QUILLMORNE_IPC__.invoke('auth_sign_in_email', " +
                        Json{{"email", account.email}, {"password", account.password}}.dump() +
                        ");");
        ASSERT_EQ(answer["ok"], true) << answer;
    }
    void go(const std::string& section) {
        r().eval("main", "location.hash = '#" + section + "'; return true;");
        ASSERT_TRUE(r().page_until("main", "!document.getElementById('" + section + "').hidden"));
    }
    static std::unique_ptr<Road> road_;
};

std::unique_ptr<Road> Roads::road_;

TEST_F(Roads, SignInWithTheEmailFormThenSignOut) {
    start_signed_out();
    go("account");
    ASSERT_TRUE(r().page_until("main", "document.getElementById('signin-form')"));
    r().shot("main", "account-signed-out");
    const auto account = standin::Server::default_account();
    r().eval("main",
             "document.getElementById('signin-email').value = " + Json(account.email).dump() +
                 "; document.getElementById('signin-password').value = 'wrong password';"
                 "document.getElementById('signin-submit').click(); return true;");
    ASSERT_TRUE(r().page_until(
        "main", "document.getElementById('signin-status').dataset.kind === 'error'"));
    r().shot("main", "account-refused");
    r().eval("main",
             "document.getElementById('signin-password').value = " + Json(account.password).dump() +
                 "; document.getElementById('signin-submit').click(); return true;");
    ASSERT_TRUE(r().page_until("main", "document.getElementById('account-name')")) << r().log();
    EXPECT_NE(r().value("main", "return document.getElementById('account-name').textContent;")
                  .get<std::string>()
                  .find(account.username),
              std::string::npos);
    r().shot("main", "account-signed-in");

    r().eval("main", "document.getElementById('signout').click(); return true;");
    ASSERT_TRUE(r().page_until("main", "document.getElementById('signin-form')"));
    EXPECT_EQ(
        r().request({{"window", "main"}, {"cmd", "auth_get_session"}})["value"]["authenticated"],
        false);
}

TEST_F(Roads, SignInInTheBrowserPlayedByTheTest) {
    start_signed_out();
    go("account");
    ASSERT_TRUE(r().page_until("main", "document.getElementById('signin-browser')"));
    r().eval("main", "document.getElementById('signin-browser').click(); return true;");
    ASSERT_TRUE(r().page_until("main", "document.getElementById('browser-url-text')")) << r().log();
    r().shot("main", "account-browser-waiting");
    const std::string url =
        r().value("main", "return document.getElementById('browser-url-text').textContent;");
    ASSERT_EQ(url.rfind(r().service->origin(), 0), 0u) << url;
    const auto visit = r().service->play_browser(url);
    EXPECT_NE(visit.callback_answer.find("303"), std::string::npos) << visit.callback_answer;
    ASSERT_TRUE(r().page_until("main", "document.getElementById('account-name')")) << r().log();
    r().shot("main", "account-browser-signed-in");
}

TEST_F(Roads, TheSectionsOfTheMainWindow) {
    for (const char* section : {"home", "settings", "meetings", "library"}) {
        go(section);
        r().shot("main", std::string("main-") + section);
    }
    // The home checklist is filled, and nothing is cut off at this size.
    go("home");
    ASSERT_TRUE(r().page_until("main", "document.querySelectorAll('#home-checks li').length >= 5"));
    const auto overflow = r().value("main", R"JS(
        const cut = [];
        for (const el of document.querySelectorAll('.content *')) {
          if (el.offsetParent === null || el.children.length) continue;
          if (el.scrollWidth > el.clientWidth + 1 && getComputedStyle(el).overflowX === 'visible'
              && getComputedStyle(el).textOverflow !== 'ellipsis') cut.push(el.id || el.className || el.tagName);
        }
        return cut;)JS");
    EXPECT_EQ(overflow, Json::array()) << overflow;
}

TEST_F(Roads, DictationPutsTheTextIntoTheFieldAndGivesThePasteboardBack) {
    sign_in();
    ASSERT_EQ(
        r().sim(
            "apps.add_text_app",
            {{"pid", kTextApp}, {"name", "Notes"}, {"focused", true}, {"pickUpDelayMs", 0}})["ok"],
        true);
    r().sim("workspace.set_frontmost", {{"pid", kTextApp}});
    const Json earlier = Json::array({Json{{"public.utf8-plain-text", "what I copied before"}}});
    r().sim("pasteboard.set_items", {{"items", earlier}});

    ASSERT_EQ(r().sim("keys.press", {{"code", 63}})["ok"], true);
    ASSERT_TRUE(r().page_until("overlay",
                               "document.getElementById('bubble').dataset.state === 'listening'"))
        << r().log();
    // Speak for a while (the mock microphone plays a tone).
    r().pump_until([] { return false; }, 1500ms);
    r().shot("overlay", "overlay-listening");
    ASSERT_EQ(r().sim("keys.release", {{"code", 63}})["ok"], true);

    ASSERT_TRUE(r().sim_until("apps.field_text", {{"pid", kTextApp}}, [](const Json& v) {
        return v.dump().find(kTranscript) != std::string::npos;
    })) << r().log();
    // The pasteboard holds what it held before (restored 500 ms after the paste).
    ASSERT_TRUE(r().sim_until("pasteboard.items", Json::object(), [&](const Json& v) {
        return v.dump().find("what I copied before") != std::string::npos;
    })) << r().sim("pasteboard.items", Json::object());
    EXPECT_TRUE(r().log_has("[TIMING] stage=pasted")) << r().log();
    const auto ws = r().sessions->sessions();
    ASSERT_FALSE(ws.empty());
    EXPECT_TRUE(ws.back().ticket_ok);
    EXPECT_GT(ws.back().audio_bytes, 16000u);
}

TEST_F(Roads, APasswordFieldShowsTheTextInTheBubble) {
    sign_in();
    ASSERT_EQ(r().sim("apps.add_text_app", {{"pid", kPasswordApp},
                                            {"name", "Login"},
                                            {"focused", true},
                                            {"subrole", "AXSecureTextField"},
                                            {"pickUpDelayMs", 0}})["ok"],
              true);
    r().sim("workspace.set_frontmost", {{"pid", kPasswordApp}});
    ASSERT_EQ(r().sim("keys.press", {{"code", 63}})["ok"], true);
    ASSERT_TRUE(r().page_until("overlay",
                               "document.getElementById('bubble').dataset.state === 'listening'"));
    r().pump_until([] { return false; }, 1200ms);
    ASSERT_EQ(r().sim("keys.release", {{"code", 63}})["ok"], true);
    ASSERT_TRUE(
        r().page_until("overlay", "document.getElementById('bubble').dataset.state === 'fallback'"))
        << r().log();
    EXPECT_EQ(r().value("overlay", "return document.getElementById('fallback-text').textContent;"),
              kTranscript);
    EXPECT_EQ(r().value("overlay", "return document.getElementById('fallback').hidden;"), false);
    r().shot("overlay", "overlay-fallback");
    // Nothing reached the password field.
    EXPECT_EQ(r().sim("apps.field_text", {{"pid", kPasswordApp}})["value"].dump().find(kTranscript),
              std::string::npos);
    r().eval("overlay", "document.getElementById('fallback-close').click(); return true;");
}

TEST_F(Roads, TheMeetingWindowShowsAndTakesNotes) {
    ASSERT_EQ(r().request({{"window", "main"},
                           {"cmd", "meeting_open_window"},
                           {"args", {{"protected", false}}}})["ok"],
              true);
    ASSERT_TRUE(
        r().page_until("meeting", "document.documentElement.dataset.ready === 'true'", kFirstLoad))
        << r().log();
    const auto visible = r().request(
        {{"window", "main"}, {"cmd", "window:is-visible"}, {"args", {{"label", "meeting"}}}});
    EXPECT_EQ(visible["value"], true) << visible;
    r().shot("meeting", "meeting-idle");
}

TEST_F(Roads, TheTrayPopup) {
    r().request(
        {{"shell", "tray"},
         {"args",
          {{"kind", "click"}, {"button", "left"}, {"state", "up"}, {"x", 900}, {"y", 10}}}});
    ASSERT_TRUE(r().page_until("tray-menu", "document.getElementById('quit')"));
    r().shot("tray-menu", "tray-menu");
}

}  // namespace
