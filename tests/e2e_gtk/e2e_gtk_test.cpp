// The real binary on the GTK shell (under Xvfb in CI), HOME in a temporary
// folder, worked from outside through the stdio driver: real pages in real
// web views calling the native commands through the bridge.
//
// One application process serves the suite; each test first puts the main
// window into the state it needs (the app's own page, shown), so the tests
// pass in any order. The exit is tried on a process of its own. Without a
// display every test is skipped.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <thread>

#include "e2e/process.h"
#include "shell/gtk/gtk_shell.h"
#include "support/temp_home.h"
#include "util/json.h"

using namespace quillmorne;
using namespace quillmorne::testing;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using util::Json;

namespace {

// Waits for a web process or a process start on a loaded machine; none of
// them is one of the system's own intervals, and as waits for conditions
// their margins cost nothing when things go well.
constexpr auto kFirstLoad = 240s;
constexpr auto kPatience = 120s;

// A page of another origin: a loopback HTTP server answering every request
// with the same document.
class ForeignSite {
  public:
    explicit ForeignSite(std::string page) : page_(std::move(page)) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof address;
        if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
            ::listen(fd_, 8) != 0 ||
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size) != 0)
            return;
        port_ = ntohs(address.sin_port);
        server_ = std::thread([this] { serve(); });
    }
    ~ForeignSite() {
        stop_ = true;
        if (server_.joinable()) server_.join();
        if (fd_ >= 0) ::close(fd_);
    }
    int port() const { return port_; }

  private:
    void serve() {
        while (!stop_) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0) continue;
            const int client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0) continue;
            std::string request;
            char chunk[2048];
            while (request.find("\r\n\r\n") == std::string::npos) {
                pollfd c{client, POLLIN, 0};
                if (::poll(&c, 1, 2000) <= 0) break;
                const auto n = ::read(client, chunk, sizeof chunk);
                if (n <= 0) break;
                request.append(chunk, static_cast<std::size_t>(n));
            }
            const std::string answer =
                "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: " +
                std::to_string(page_.size()) + "\r\nConnection: close\r\n\r\n" + page_;
            [[maybe_unused]] auto written = ::write(client, answer.data(), answer.size());
            ::close(client);
        }
    }

    std::string page_;
    int fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread server_;
};

// The running program and what it wrote on its standard output.
struct Session {
    TempDir home_dir{"qm-e2e-gtk"};
    fs::path home = home_dir.path();
    std::unique_ptr<Child> child;
    std::vector<Json> events;
    std::map<int, Json> answers;
    int next_id = 0;

    fs::path data() const {
        return home / "Library" / "Application Support" / "de.quillmorne.desktop";
    }
    std::string log() const { return read_file(data() / "logs" / "quillmorne.log"); }
    std::vector<std::pair<std::string, std::string>> environment(bool driver) const {
        std::vector<std::pair<std::string, std::string>> env{
            {"HOME", home.string()},
            {"XDG_RUNTIME_DIR", (home / "run").string()},
            {"QUILLMORNE_LOG", "info"}};
        if (driver) env.emplace_back("QUILLMORNE_DRIVER", "stdio");
        return env;
    }

    // Reads the program's output (events, answers) until `done` or the
    // deadline; false on the deadline or when the program has ended.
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

    // Sends one driver line and waits for its answer ({"ok","value"}).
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
    // The awaited result of an async function body in the main page.
    Json eval(const std::string& script) {
        return request({{"shell", "eval"}, {"args", {{"label", "main"}, {"script", script}}}});
    }
    // A page call from "main" delivered by the driver itself (not a page).
    Json call(const std::string& cmd, Json args = Json::object()) {
        return request({{"window", "main"}, {"cmd", cmd}, {"args", std::move(args)}});
    }
    bool log_has(const std::string& text, std::chrono::milliseconds patience = kPatience) {
        return pump_until([&] { return log().find(text) != std::string::npos; }, patience);
    }
    std::size_t events_named(const std::string& name) const {
        std::size_t n = 0;
        for (const auto& e : events) n += e["event"] == name;
        return n;
    }
};

// The page's own bridge, as its scripts use it.
std::string invoke_script(const std::string& cmd, const Json& args) {
    return "return await window.__QUILLMORNE_IPC__.invoke(" + Json(cmd).dump() + ", " +
           args.dump() + ");";
}

// Asked in a child process, so that GTK's process-long allocations stay out
// of this one.
bool display_can_be_opened() {
    const pid_t pid = ::fork();
    if (pid == 0) ::_exit(shell::gtk::display_available() ? 0 : 1);
    int status = 0;
    return pid > 0 && ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) &&
           WEXITSTATUS(status) == 0;
}

class GtkApplication : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        if (!display_can_be_opened()) return;
        // The shell must be chosen by the display, the driver only where asked.
        ::unsetenv("QUILLMORNE_SHELL");
        ::unsetenv("QUILLMORNE_DRIVER");
        session_ = std::make_unique<Session>();
        fs::create_directories(session_->home / "run");
        fs::permissions(session_->home / "run", fs::perms::owner_all);
        session_->child = std::make_unique<Child>(QM_BINARY, std::vector<std::string>{},
                                                  session_->environment(true));
    }
    static void TearDownTestSuite() {
        if (!session_) return;
        session_->child.reset();  // ended by the last test, else killed here
        session_.reset();
    }
    void SetUp() override {
        if (!session_) GTEST_SKIP() << "no display can be opened";
        ASSERT_TRUE(session_->child->started());
        // Every look needs the main page (at once after the first test).
        ASSERT_TRUE(s().log_has("[startup] phase=window", kFirstLoad)) << s().child->error_output();
        // The main window shows the app's own page, whatever an earlier test did.
        ASSERT_TRUE(app_page_in_main()) << s().child->error_output();
        const auto shown = s().call("window:show", {{"label", "main"}});
        ASSERT_EQ(shown["ok"], true) << shown;
    }

    // Brings "main" back to index.html when a test navigated it elsewhere.
    bool app_page_in_main() {
        const std::string home = "quillmorne://localhost/index.html";
        auto at_home = [&] {
            const auto at =
                s().eval("return location.origin + location.pathname === " + Json(home).dump() +
                         " && !!window.__QUILLMORNE_IPC__;");
            return at["ok"] == true && at["value"] == true;
        };
        if (at_home()) return true;
        (void)s().eval("setTimeout(() => { location.href = " + Json(home).dump() +
                       "; }, 0); return null;");
        const auto deadline = std::chrono::steady_clock::now() + kPatience;
        while (std::chrono::steady_clock::now() < deadline) {
            if (at_home()) return true;
            s().pump_until([] { return false; }, 50ms);  // a look in mid-navigation may fail
        }
        return false;
    }

    Session& s() { return *session_; }
    static std::unique_ptr<Session> session_;
};

std::unique_ptr<Session> GtkApplication::session_;

TEST_F(GtkApplication, TheMainPageLoadsAndSeesTheFrozenProfile) {
    const auto seen = s().eval(R"JS(
        const p = window.__QUILLMORNE_RUNTIME_PROFILE__;
        const before = JSON.stringify(p);
        let strictThrew = false;
        try { (() => { 'use strict'; p.environment = 'changed'; })(); }
        catch (e) { strictThrew = e instanceof TypeError; }
        try { p.environment = 'changed'; } catch (e) {}
        try { window.__QUILLMORNE_RUNTIME_PROFILE__ = { environment: 'changed' }; } catch (e) {}
        try { delete window.__QUILLMORNE_RUNTIME_PROFILE__; } catch (e) {}
        return {
          environment: p.environment,
          frozen: Object.isFrozen(p),
          strictThrew,
          same: window.__QUILLMORNE_RUNTIME_PROFILE__ === p,
          unchanged: JSON.stringify(window.__QUILLMORNE_RUNTIME_PROFILE__) === before,
          origin: location.origin,
        };)JS");
    ASSERT_EQ(seen["ok"], true) << seen;
    EXPECT_EQ(seen["value"], (Json{{"environment", "production"},
                                   {"frozen", true},
                                   {"strictThrew", true},
                                   {"same", true},
                                   {"unchanged", true},
                                   {"origin", "quillmorne://localhost"}}));
}

TEST_F(GtkApplication, ThePageCallsCommandsThroughTheBridge) {
    const auto set = s().eval(invoke_script("store_set", {{"key", "e2e"}, {"value", {{"a", 1}}}}));
    ASSERT_EQ(set["ok"], true) << set;
    EXPECT_TRUE(set["value"].is_null());
    const auto got = s().eval(invoke_script("store_get", {{"key", "e2e"}}));
    EXPECT_EQ(got["value"], (Json{{"a", 1}})) << got;
    // The same store the native side reads.
    EXPECT_EQ(s().call("store_get", {{"key", "e2e"}})["value"], (Json{{"a", 1}}));

    // An error of a command reaches the page as a rejection.
    const auto unknown = s().eval(
        "try { await window.__QUILLMORNE_IPC__.invoke('no_such_command', {}); return 'resolved'; }"
        " catch (e) { return String(e); }");
    EXPECT_NE(unknown["value"].dump().find("no_such_command"), std::string::npos) << unknown;

    const auto logged =
        s().eval(invoke_script("append_debug_log", {{"payload",
                                                     {{"kind", "runtime"},
                                                      {"level", "info"},
                                                      {"source", "e2e"},
                                                      {"event", "through_bridge"}}}}));
    ASSERT_EQ(logged["ok"], true) << logged;
    EXPECT_TRUE(s().log_has("] [RUNTIME] level=info source=e2e event=through_bridge\n"))
        << s().log();
}

TEST_F(GtkApplication, AFrameOfAnotherOriginRunsNothing) {
    // A sandboxed frame has an origin of its own; the page's policy keeps its
    // script from running at all, so it can neither reach the bridge nor post.
    const auto framed = s().eval(R"JS(
        let ran = false;
        window.addEventListener('message', (e) => { if (e.data && e.data.from === 'frame') ran = true; });
        const frame = document.createElement('iframe');
        frame.setAttribute('sandbox', 'allow-scripts');
        frame.srcdoc = '<script>' +
          'var h = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.invoke;' +
          'if (h) h.postMessage(JSON.stringify({token: "", cmd: "store_set", args: {key: "e2e.frame", value: 1}}));' +
          'parent.postMessage({from: "frame"}, "*");<\/script>';
        const loaded = await new Promise((resolve) => {
          frame.addEventListener('load', () => resolve(true));
          setTimeout(() => resolve(false), 10000);
          document.body.appendChild(frame);
        });
        // Messages posted while the frame loaded are delivered before this.
        await new Promise((resolve) => setTimeout(resolve, 100));
        frame.remove();
        return { loaded, ran };)JS");
    ASSERT_EQ(framed["ok"], true) << framed;
    EXPECT_EQ(framed["value"], (Json{{"loaded", true}, {"ran", false}}));
    EXPECT_TRUE(s().call("store_get", {{"key", "e2e.frame"}})["value"].is_null());
}

TEST_F(GtkApplication, AScreenshotShowsTheMainPage) {
    const auto path = fs::path(QM_TEST_OUTPUT_DIR) / "main-window.png";
    fs::remove(path);
    const auto shot = s().request(
        {{"shell", "snapshot"}, {"args", {{"label", "main"}, {"path", path.string()}}}});
    ASSERT_EQ(shot["ok"], true) << shot;
    std::ifstream png(path, std::ios::binary);
    std::string head(24, '\0');
    ASSERT_TRUE(png.read(head.data(), static_cast<std::streamsize>(head.size())));
    EXPECT_EQ(head.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
    auto be32 = [&](std::size_t at) {
        return (static_cast<unsigned char>(head[at]) << 24) |
               (static_cast<unsigned char>(head[at + 1]) << 16) |
               (static_cast<unsigned char>(head[at + 2]) << 8) |
               static_cast<unsigned char>(head[at + 3]);
    };
    // The whole main window's page, not an empty corner of it.
    EXPECT_GE(be32(16), 800);
    EXPECT_GE(be32(20), 600);
    // The settings section, reached through the sidebar.
    const auto shown = s().eval(
        "document.querySelector('[data-nav=settings]').click();"
        "for (let i = 0; i < 100 && document.getElementById('settings').hidden; i++)"
        "  await new Promise((r) => setTimeout(r, 50));"
        "const h = document.getElementById('settings-title');"
        "return { title: h.textContent, height: h.getBoundingClientRect().height > 0 };");
    EXPECT_EQ(shown["value"], (Json{{"title", "Settings"}, {"height", true}})) << shown;
}

TEST_F(GtkApplication, ClosingTheMainWindowHidesIt) {
    const auto closed = s().request({{"shell", "close-window"}, {"args", {{"label", "main"}}}});
    ASSERT_EQ(closed["ok"], true) << closed;
    EXPECT_EQ(closed["value"], (Json{{"closed", false}}));
    const auto visible = s().call("window:is-visible", {{"label", "main"}});
    ASSERT_EQ(visible["ok"], true) << visible;
    EXPECT_EQ(visible["value"], false);
    // Still there: its page still answers.
    EXPECT_EQ(s().eval("return location.pathname;")["value"], "/index.html");
}

TEST_F(GtkApplication, ASecondLaunchReachesTheRunningInstance) {
    // From the tray: the main window closed (hidden), the app an accessory.
    ASSERT_EQ(s().request({{"shell", "close-window"}, {"args", {{"label", "main"}}}})["ok"], true);
    const auto about_before = s().events_named("open-about");
    const auto starts_before = count_of(s().log(), "quillmorne starting version=");
    // The page counts what reaches it, besides what the driver reports.
    const auto armed = s().eval(
        "window.__aboutSeen = 0;"
        "const off = window.__QUILLMORNE_IPC__.listen('open-about', () => { window.__aboutSeen += "
        "1; });"
        "await off.ready; return true;");
    ASSERT_EQ(armed["value"], true) << armed;
    EXPECT_EQ(s().request({{"shell", "activation-policy"}})["value"], "accessory");

    Child second(QM_BINARY, {"--open-about", "--open-about"}, s().environment(false));
    ASSERT_TRUE(second.started());
    EXPECT_EQ(second.wait_exit(kPatience), 0) << second.error_output();

    ASSERT_TRUE(
        s().pump_until([&] { return s().events_named("open-about") > about_before; }, kPatience))
        << s().child->error_output();
    const auto visible = s().call("window:is-visible", {{"label", "main"}});
    EXPECT_EQ(visible["value"], true) << visible;
    // Once only, also with everything the hand-over caused written out: the
    // call above and this look come after all of it on the main thread.
    EXPECT_EQ(s().events_named("open-about"), about_before + 1);
    EXPECT_EQ(s().eval("return window.__aboutSeen;")["value"], 1);
    EXPECT_EQ(s().events_named("open-about"), about_before + 1);
    EXPECT_EQ(s().request({{"shell", "activation-policy"}})["value"], "regular");
    EXPECT_EQ(count_of(s().log(), "quillmorne starting version="), starts_before + 1);
}

TEST_F(GtkApplication, TheTrayPopupAndTheMenuWork) {
    // A click on the tray icon opens the popup with its own page.
    const auto clicked = s().request(
        {{"shell", "tray"},
         {"args",
          {{"kind", "click"}, {"button", "left"}, {"state", "up"}, {"x", 900}, {"y", 10}}}});
    ASSERT_EQ(clicked["ok"], true) << clicked;
    EXPECT_EQ(s().call("window:is-visible", {{"label", "tray-menu"}})["value"], true);
    const auto page = s().request(
        {{"shell", "eval"},
         {"args",
          {{"label", "tray-menu"}, {"script", "return document.documentElement.dataset.page;"}}}});
    EXPECT_EQ(page["value"], "tray-menu") << page;

    // The application menu as installed, and its About item.
    const auto menu = s().request({{"shell", "installed-menu"}});
    ASSERT_EQ(menu["ok"], true) << menu;
    bool about = false;
    for (const auto& sub : menu["value"]["submenus"])
        for (const auto& item : sub["items"]) about |= item["id"] == "macos-about";
    EXPECT_TRUE(about) << menu;
    const std::size_t before = s().events_named("open-about");
    const auto chosen = s().request({{"shell", "menu"}, {"args", {{"id", "macos-about"}}}});
    ASSERT_EQ(chosen["ok"], true) << chosen;
    EXPECT_EQ(s().events_named("open-about"), before + 1);
}

TEST_F(GtkApplication, TheBubbleIsShownOnTopWithoutTakingTheFocus) {
    // This show's id: one more than the shows before it.
    const auto show = std::to_string(count_of(s().log(), "[overlay-health] present show_id=") + 1);
    const auto timeouts_before = count_of(s().log(), "ack timeout");
    const auto presented = s().call("present_overlay", {{"data", {{"state", "listening"}}}});
    ASSERT_EQ(presented["ok"], true) << presented;
    // The overlay page loads (or was prewarmed), reports ready, is shown and
    // acknowledges the state it drew.
    ASSERT_TRUE(
        s().log_has("[overlay-health] render ack OK show_id=" + show + " generation=0", kFirstLoad))
        << s().log();
    auto overlay_call = [&](const char* op) {
        return s().call(op, {{"label", "overlay"}})["value"];
    };
    EXPECT_EQ(overlay_call("window:is-visible"), true);
    EXPECT_EQ(overlay_call("window:is-always-on-top"), true);
    EXPECT_EQ(overlay_call("window:is-focused"), false);
    EXPECT_EQ(overlay_call("window:is-decorated"), false);
    EXPECT_EQ(count_of(s().log(), "ack timeout"), timeouts_before) << s().log();
    // Its native window became a non-activating panel at the bubble's level.
    const auto panel = s().request({{"sim", "panels.native"}, {"args", {{"label", "overlay"}}}});
    ASSERT_EQ(panel["ok"], true) << panel;
    EXPECT_EQ(panel["value"]["panel"], true) << panel;
    const auto& settings = panel["value"]["settings"];
    EXPECT_EQ(settings["styleMask"].get<std::uint64_t>() & 0x80, 0x80u) << panel;
    EXPECT_EQ(settings["level"], 1000) << panel;
    EXPECT_EQ(settings["collectionBehavior"], 337) << panel;
    EXPECT_EQ(settings["hidesOnDeactivate"], 0) << panel;

    ASSERT_EQ(s().call("hide_overlay")["ok"], true);
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    while (overlay_call("window:is-visible") != false &&
           std::chrono::steady_clock::now() < deadline)
        s().pump_until([] { return false; }, 50ms);
    EXPECT_EQ(overlay_call("window:is-visible"), false);
}

TEST_F(GtkApplication, APageOfAnotherOriginCannotCallCommands) {
    ForeignSite site(R"HTML(<!doctype html><title>foreign</title><script>
window.__attempts = (async () => {
  const out = { ipc: typeof window.__QUILLMORNE_IPC__,
                profile: typeof window.__QUILLMORNE_RUNTIME_PROFILE__ };
  const h = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.invoke;
  out.handler = typeof h;
  const calls = [["store_set", { key: "e2e.foreign", value: 1 }],
                 ["append_debug_log", { payload: { kind: "runtime", source: "e2e", event: "foreign_call" } }]];
  for (const [cmd, args] of calls) {
    try {
      out[cmd] = { answered: await h.postMessage(JSON.stringify({ token: "", cmd, args })) };
    } catch (e) {
      out[cmd] = { refused: String(e && e.message || e) };
    }
  }
  return out;
})();
</script>)HTML");
    ASSERT_GT(site.port(), 0);
    const std::string origin = "http://127.0.0.1:" + std::to_string(site.port());
    // Navigates once the look has answered.
    const auto away = s().eval("setTimeout(() => { location.href = " + Json(origin + "/").dump() +
                               "; }, 0); return null;");
    ASSERT_EQ(away["ok"], true) << away;

    // Until the new page is there (a look in mid-navigation may fail).
    Json attempts;
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    while (attempts.is_null() && std::chrono::steady_clock::now() < deadline) {
        const auto answer = s().eval("return location.origin === " + Json(origin).dump() +
                                     " && window.__attempts ? await window.__attempts : null;");
        if (answer["ok"] == true) attempts = answer["value"];
        if (attempts.is_null()) std::this_thread::sleep_for(50ms);
    }
    ASSERT_TRUE(attempts.is_object()) << "the foreign page did not load";
    EXPECT_EQ(attempts["ipc"], "undefined");
    EXPECT_EQ(attempts["profile"], "undefined");
    for (const char* cmd : {"store_set", "append_debug_log"}) {
        SCOPED_TRACE(cmd);
        // Either the handler is not there at all, or the shell refuses by
        // the page's origin.
        if (attempts["handler"] == "object") {
            EXPECT_NE(attempts[cmd].value("refused", "").find("not an app page"), std::string::npos)
                << attempts;
        }
    }
    EXPECT_TRUE(s().call("store_get", {{"key", "e2e.foreign"}})["value"].is_null());
    EXPECT_EQ(s().log().find("event=foreign_call"), std::string::npos);
}

// On a process of its own, so that no other test runs after its end.
TEST(GtkApplicationAlone, ExitsThroughTheNormalPathWithOneWindowPhase) {
    if (!display_can_be_opened()) GTEST_SKIP() << "no display can be opened";
    ::unsetenv("QUILLMORNE_SHELL");
    Session own;
    fs::create_directories(own.home / "run");
    fs::permissions(own.home / "run", fs::perms::owner_all);
    own.child =
        std::make_unique<Child>(QM_BINARY, std::vector<std::string>{}, own.environment(true));
    ASSERT_TRUE(own.child->started());
    ASSERT_TRUE(own.log_has("[startup] phase=window", kFirstLoad)) << own.child->error_output();
    // A later load of "main" does not count as the window phase again.
    (void)own.eval("setTimeout(() => location.reload(), 0); return null;");
    const auto reloaded = std::chrono::steady_clock::now() + kPatience;
    while (std::chrono::steady_clock::now() < reloaded) {
        const auto at = own.eval("return !!window.__QUILLMORNE_IPC__ && document.readyState;");
        if (at["ok"] == true && at["value"] == "complete") break;
        own.pump_until([] { return false; }, 50ms);
    }
    const auto bye = own.request({{"shell", "exit"}, {"args", {{"code", 0}}}});
    EXPECT_EQ(bye["ok"], true);
    EXPECT_EQ(own.child->wait_exit(kPatience), 0) << own.child->error_output();
    EXPECT_EQ(count_of(own.log(), "[startup] phase=window"), 1u);
}

// Without the driver nothing reads standard input, yet SIGTERM still ends
// the program through its exit path (exit status 0, not death by signal).
TEST(GtkApplicationAlone, SigtermEndsThroughTheExitPath) {
    if (!display_can_be_opened()) GTEST_SKIP() << "no display can be opened";
    Session alone;
    fs::create_directories(alone.home / "run");
    fs::permissions(alone.home / "run", fs::perms::owner_all);
    alone.child =
        std::make_unique<Child>(QM_BINARY, std::vector<std::string>{}, alone.environment(false));
    ASSERT_TRUE(alone.child->started());
    ASSERT_TRUE(alone.log_has("[startup] phase=setup", kFirstLoad)) << alone.child->error_output();
    ::kill(alone.child->pid(), SIGTERM);
    EXPECT_EQ(alone.child->wait_exit(kPatience), 0) << alone.child->error_output();
}

}  // namespace
