// The GTK backend end to end: one process, one app, real WebKit pages served
// from brotli assets. The GTK loop owns the main thread; the tests run on a
// second thread and talk to the app through its thread-safe API. Without a
// display every test is skipped.

#include "shell/gtk/gtk_shell.h"

#include <brotli/encode.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>

#include "operation_conformance.h"
#include "runtime/runtime.h"
#include "support/fake_app.h"
#include "support/temp_home.h"
#include "util/base64.h"
#include "util/sha256.h"
#include "util/thread_name.h"

namespace quillmorne::shell {
namespace {

using namespace std::chrono_literals;
using util::Json;

// Each wait gets this limit anew, so a test with several waits in a row can take several times as
// long before it gives up.
constexpr auto kWait = 20s;  // a web process answering; not one of the system's intervals

// The script-src part names only 'self' here; the served header is expected to carry the hash of
// the listed inline script right behind it. frame-ancestors has to stay last, because
// AssetsAreServedWithTypeAndPolicyAndNothingElse checks that the header ends with it.
constexpr const char* kPolicy =
    "default-src 'self'; img-src 'self' asset: data: blob:; media-src 'self' blob:; style-src "
    "'self' "
    "'unsafe-inline'; font-src 'self' data:; connect-src 'self' ipc: http://ipc.localhost https: "
    "wss: "
    "http://127.0.0.1:8000 ws://127.0.0.1:8000; script-src 'self'; object-src 'none'; base-uri "
    "'none'; "
    "frame-ancestors 'none'";

// Only this script has its hash put into the context's script_hashes. The browser hashes the exact
// text between the script tags, so kIndexHtml must embed the string with no added blank or line
// break, or the hash no longer matches.
constexpr const char* kListedInline = "window.__inlineListed = true;";
constexpr const char* kUnlistedInline = "window.__inlineUnlisted = true;";

// Four scripts in one page: an inline one the policy lists, an inline one it does not, a plain
// file and a module. Each leaves a mark on window that the tests read back later.
const std::string kIndexHtml =
    std::string(
        "<!doctype html><html><head><meta charset=\"utf-8\"><title>test</title>"
        "<script>") +
    kListedInline + "</script><script>" + kUnlistedInline +
    "</script>"
    "<script src=\"/app.js\"></script>"
    "<script type=\"module\" src=\"/module.js\"></script>"
    "</head><body style=\"background:#2a6\"><h1>quillmorne</h1></body></html>";

// Records what the page saw before any of its own code ran.
constexpr const char* kAppJs = R"JS(
window.__report = {
  ipc: typeof window.__QUILLMORNE_IPC__,
  frozen: Object.isFrozen(window.__QUILLMORNE_IPC__),
  order: (window.__order || []).slice(),
  profile: window.__PROFILE__ ? window.__PROFILE__.name : null,
};
window.__QUILLMORNE_IPC__ = null;
window.__report.stillThere = typeof window.__QUILLMORNE_IPC__ === 'object' && window.__QUILLMORNE_IPC__ !== null;
)JS";

// Builds a policy source such as 'sha256-...', single quotes included, since they belong to the
// policy syntax. The base64 is taken over the raw digest bytes, not over a hex form of them: the
// 32 bytes of a SHA-256 give 44 characters.
std::string sha256_source(const std::string& script) {
    const auto digest = util::sha256(script);
    return "'sha256-" +
           util::base64_encode(
               std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size())) +
           "'";
}

// Compresses in one call into a buffer sized for the worst case. size goes in as the room
// available and comes out as the bytes written, so the string must be cut to it afterwards, or
// padding zeros would be served behind the stream.
std::string brotli(const std::string& data) {
    std::string out(BrotliEncoderMaxCompressedSize(data.size()) + 16, '\0');
    std::size_t size = out.size();
    const bool ok =
        BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, data.size(),
                              reinterpret_cast<const std::uint8_t*>(data.data()), &size,
                              reinterpret_cast<std::uint8_t*>(out.data()));
    // This runs while main() builds the context, before any test has started, so there is no test
    // that could report the failure.
    if (!ok) std::abort();
    out.resize(size);
    return out;
}

// A 1x1 PNG for the tray icon.
const std::vector<std::uint8_t> kTinyPng = {
    0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A, 0x00, 0x00, 0x00, 0x0D, 0x49, 0x48,
    0x44, 0x52, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x01, 0x08, 0x06, 0x00, 0x00,
    0x00, 0x1F, 0x15, 0xC4, 0x89, 0x00, 0x00, 0x00, 0x0D, 0x49, 0x44, 0x41, 0x54, 0x78,
    0x9C, 0x63, 0xF8, 0xCF, 0xC0, 0xF0, 0x1F, 0x00, 0x05, 0x00, 0x01, 0xFF, 0x89, 0x99,
    0x3D, 0x1D, 0x00, 0x00, 0x00, 0x00, 0x49, 0x45, 0x4E, 0x44, 0xAE, 0x42, 0x60, 0x82};

// What the handlers saw, shared between the GTK thread and the tests.
struct Observed {
    // Guards the five vectors below. The two atomics at the end are read and written without it.
    // main() reads run_events without the lock, but only after the loop has ended and the test
    // thread has been joined.
    std::mutex mutex;
    // Notified by the page load, run event and window event handlers. The tray and menu handlers
    // do not notify, so a wait on their vectors would see a change only at the time limit or when
    // another event happens to wake it.
    std::condition_variable cv;
    // Kept in order of arrival and not cleared between tests. A label that loaded the same address
    // earlier therefore still counts as loaded, which is why tests that wait for a new page use a
    // label of their own or compare counts.
    std::vector<std::pair<std::string, PageLoadEvent>> loads;
    std::vector<RunEventKind> run_events;
    std::vector<std::pair<std::string, WindowEventKind>> window_events;
    std::vector<TrayEvent> tray_events;
    std::vector<std::string> menu_ids;
    std::atomic<int> counted_calls{0};
    // Starts true and only ever goes to false, so one handler call on a wrong thread stays visible
    // to every later check.
    std::atomic<bool> handlers_on_main{true};

    // Waits until pred holds or kWait has passed, and returns what pred says at the end. pred runs
    // with the mutex held, so it may read the vectors directly but must not call page_finished,
    // finished_loads, load_events or loads_seen: they lock the same mutex and would hang.
    template <class Pred>
    bool wait_until(Pred pred) {
        std::unique_lock lock(mutex);
        return cv.wait_for(lock, kWait, pred);
    }
    // Called first thing in a handler, before the lock is taken; the flag is atomic and needs
    // none.
    void note_thread() {
        if (!util::is_main_thread()) handlers_on_main = false;
    }
};

Observed g_seen;
// Stays null when there is no display, which is what SetUp tests for. Otherwise main() sets it
// before the loop runs and clears it only after the test thread has been joined, so a test body
// can use it without a check.
gtk::GtkApp* g_app = nullptr;
// A window handle kept past the app's end; main() asks it once the app is gone.
std::shared_ptr<Window> g_kept_window;
std::deque<std::string> g_storage;  // the asset table points into these

// Stores the path and the compressed body as two entries of g_storage and lets the asset refer to
// them. Appending to a deque leaves references to its earlier elements valid; in a vector, growth
// would move the strings and leave the assets pointing at freed memory. mime is passed on as a
// pointer, and the callers hand in literals.
void add_asset(Assets& assets, const std::string& path, const std::string& body, const char* mime) {
    const std::string& stored_path = g_storage.emplace_back(path);
    const std::string& compressed = g_storage.emplace_back(brotli(body));
    assets.files.push_back(
        Asset{stored_path,
              std::span<const std::uint8_t>(
                  reinterpret_cast<const std::uint8_t*>(compressed.data()), compressed.size()),
              mime});
}

// The grant names the windows that may use an operation. A window missing from each grant of that
// operation gets the answer "... not allowed".
AccessGrant grant(std::vector<std::string> windows) {
    return AccessGrant{true, "", std::move(windows), {}};
}

// Sets up what the tests rely on: two hidden windows, five assets, one script hash and the grants.
// Many expected values in the tests repeat numbers and texts from here, so both have to change
// together.
AppContext make_context() {
    AppContext context;
    context.config.product_name = "quillmorne";
    context.config.version = "0.9.0";
    context.config.identifier = "de.quillmorne.gtk-test";
    context.config.content_security_policy = kPolicy;

    WindowOptions main;
    main.label = "main";
    main.url = "index.html";
    main.title = "quillmorne";
    // FailuresRejectWithTheirValue expects a page to read exactly 640 by 480 back, so a test that
    // resizes this window has to restore that size. The minimum of 400 by 300 below is what
    // MinimumSizeHolds runs into.
    main.width = 640;
    main.height = 480;
    main.min_width = 400;
    main.min_height = 300;
    main.center = true;
    main.visible = false;
    main.title_bar_overlay = true;
    main.hidden_title = true;
    main.traffic_light_position = std::pair<double, double>{16, 22};
    context.config.windows.push_back(main);

    WindowOptions popup;  // shaped like the tray popup
    popup.label = "popup";
    popup.url = "/popup.html";
    popup.title = "quillmorne";
    // FixedSizePopupKeepsItsSize expects these two numbers, multiplied by the scale factor, once
    // the popup is shown.
    popup.width = 232;
    popup.height = 89;
    popup.resizable = false;
    popup.visible = false;
    popup.transparent = true;
    popup.decorations = false;
    popup.always_on_top = true;
    popup.focused = false;
    popup.shadow = false;
    context.config.windows.push_back(popup);

    // The asset paths begin with a slash, as the path of a page address does, whichever way the
    // window's own url is written.
    add_asset(context.assets, "/index.html", kIndexHtml, "text/html");
    add_asset(context.assets, "/popup.html",
              "<!doctype html><html><head><script "
              "src=\"/app.js\"></script></head><body>popup</body></html>",
              "text/html");
    add_asset(context.assets, "/app.js", kAppJs, "text/javascript");
    add_asset(context.assets, "/module.js", "window.__moduleRan = true;", "text/javascript");
    add_asset(context.assets, "/data.json", R"({"hello":"world"})", "application/json");
    // The hash of kUnlistedInline is left out on purpose, so that the policy has one inline script
    // to block.
    context.assets.script_hashes.push_back(sha256_source(kListedInline));

    // window:set-title is absent from this list, and FailuresRejectWithTheirValue counts on its
    // refusal. An operation added here stops being an example of a refused one.
    for (const char* op :
         {"event:listen", "event:unlisten", "event:emit", "event:emit-to", "window:inner-size",
          "window:hide", "window:show", "window:set-size", "window:close"}) {
        context.access.allowed[op].push_back(grant({"main"}));
    }
    // The popup may listen for events but gets no window operation from this list, so its calls to
    // window:hide and window:show serve as the refused cases.
    for (const char* op : {"event:listen", "event:unlisten"})
        context.access.allowed[op].push_back(grant({"popup"}));
    conformance::prepare(context);
    return context;
}

// Answers the asynchronous test commands.
runtime::AsyncRuntime& test_runtime() {
    // Created on the first call and kept until the program ends, so its threads do not exist
    // before they are needed. main() shuts it down after the app is gone.
    static runtime::AsyncRuntime rt(2, 1);
    return rt;
}

// Runs on the GTK thread for each command the app passes on. Returning true means the call has
// been answered or will be; returning false leaves the answer to the app, which then rejects with
// "command ... not found". A branch that returned true without ever answering would leave the page
// waiting.
bool test_invoke(App& app, Invocation call) {
    g_seen.note_thread();
    // The shared conformance commands get the first look, so a command they handle never reaches
    // the branches below.
    if (conformance::invoke(app, call)) return true;
    if (call.command == "echo") {
        // Answered from another thread, as asynchronous commands are.
        test_runtime().spawn([call = std::move(call)] {
            // The responder is used here from a worker thread, after test_invoke has already
            // returned. A call without the argument is answered with an empty Json value; asking
            // contains first avoids looking up a key that is not there.
            call.responder->resolve(call.args.contains("value") ? call.args["value"] : Json());
        });
        return true;
    }
    if (call.command == "fail") {
        // Rejects with an object and not a text, to show that the page catches the same structure,
        // nested list included.
        call.responder->reject(Json{{"code", "boom"}, {"detail", {1, 2}}});
        return true;
    }
    if (call.command == "stream") {
        // Two things can be missing: channel_for itself, which is empty in an invocation built by
        // hand, and the channel, when the argument is no usable reference. Both end in the same
        // rejection.
        auto channel =
            call.channel_for ? call.channel_for(call.args.value("onEvent", Json())) : nullptr;
        if (!channel) {
            call.responder->reject("no channel");
            return true;
        }
        (void)channel->send(Json{{"n", 1}});
        (void)channel->send(Json{{"n", 2}});
        // The answer is given after both messages were sent, yet the test does not count on the
        // page having seen them by then and polls for them.
        call.responder->resolve("done");
        return true;
    }
    if (call.command == "count") {
        // Tests compare this counter before and after a forbidden call. An unchanged value proves
        // that the call was stopped before the handler, which an error text alone would not show.
        ++g_seen.counted_calls;
        call.responder->resolve(Json(app.args().size()));
        return true;
    }
    // Reports what the shell itself filled in about the caller, and nothing the page sent, so a
    // test can check that the window, the origin and the address are recognised.
    if (call.command == "who") {
        call.responder->resolve(Json{{"window", call.window_label},
                                     {"webview", call.webview_label},
                                     {"local", call.local_origin},
                                     {"url", call.page_url}});
        return true;
    }
    return false;
}

Builder make_builder() {
    Builder builder;
    // The order of registration matters: this script creates window.__order and the one of
    // "second" pushes onto it. Run the other way round, the push would fail and __PROFILE__ would
    // never be defined.
    builder.add_plugin(
        PluginSpec{"first", std::string("window.__order = ['first'];"), Json::object()});
    // A plugin without a script between two that have one: it must neither add an entry to
    // window.__order nor stop the next script from running.
    builder.add_plugin(PluginSpec{"nothing", std::nullopt, Json::object()});
    builder.add_plugin(PluginSpec{"second",
                                  std::string("window.__order.push('second');"
                                              "Object.defineProperty(window, '__PROFILE__', "
                                              "{ value: Object.freeze({ name: 'test' }) });"),
                                  Json::object()});
    auto& h = builder.handlers();
    h.invoke = test_invoke;
    // The handlers run on the GTK thread while a test may be waiting in wait_until. Each one
    // copies what it needs under the lock, because the event and the window belong to the caller.
    h.page_load = [](App&, const std::string& label, const PageLoadEvent& event) {
        g_seen.note_thread();
        std::lock_guard lock(g_seen.mutex);
        g_seen.loads.emplace_back(label, event);
        g_seen.cv.notify_all();
    };
    // main() compares the whole list at the end, so a single extra or repeated run event makes the
    // program fail.
    h.run_event = [](App&, const RunEvent& event) {
        g_seen.note_thread();
        std::lock_guard lock(g_seen.mutex);
        g_seen.run_events.push_back(event.kind);
        g_seen.cv.notify_all();
    };
    h.window_event = [](App&, Window& window, WindowEvent& event) {
        g_seen.note_thread();
        std::lock_guard lock(g_seen.mutex);
        g_seen.window_events.emplace_back(window.label(), event.kind);
        g_seen.cv.notify_all();
    };
    return builder;
}

// Looks through all loads recorded so far before it waits, so it returns at once for a page that
// finished earlier. The address must match in full, scheme and host included.
bool page_finished(const std::string& label, const std::string& url) {
    return g_seen.wait_until([&] {
        for (const auto& [l, e] : g_seen.loads)
            if (l == label && e.kind == PageLoadKind::Finished && e.url == url) return true;
        return false;
    });
}

// Runs body as the inside of an asynchronous function in the page, so it may use await and has to
// return its value. A failure is recorded without ending the test; the caller goes on with the
// text "<failed>", which then fails its own comparison too.
Json eval(const std::string& label, const std::string& body) {
    auto result = g_app->evaluate_script(label, body, kWait);
    EXPECT_TRUE(result) << result.error() << "\n in: " << body;
    return result ? *result : Json("<failed>");
}

// Polls a page value until it satisfies `pred` (pages answer asynchronously).
template <class Pred>
Json eval_until(const std::string& label, const std::string& body, Pred pred) {
    // The page is asked at least once, even if the time is already up. When the limit passes, the
    // last value is returned and not an error, so the caller's comparison shows what the page
    // really held. One slow eval can stretch the total beyond kWait.
    const auto deadline = std::chrono::steady_clock::now() + kWait;
    Json value;
    do {
        value = eval(label, body);
        if (pred(value)) return value;
        std::this_thread::sleep_for(20ms);
    } while (std::chrono::steady_clock::now() < deadline);
    return value;
}

// All tests share one app, its windows and the record in g_seen. A test that shows, resizes or
// alters the main page has to put it back, and extra windows are destroyed at the end of the test
// that made them.
class GtkShell : public ::testing::Test {
  protected:
    void SetUp() override {
        // A skip leaves SetUp at once and the test body does not run, so nothing behind this line
        // meets a null g_app.
        if (!g_app) GTEST_SKIP() << "no display: the GTK shell tests need one (run under xvfb-run)";
        // Once the first page did not load, the next tests fail at once
        // instead of waiting for it again.
        static bool main_loaded = true;
        // The flag is static and so shared by all tests of the fixture. Without it each test would
        // spend the full 20 seconds on a page that never comes.
        ASSERT_TRUE(main_loaded) << "the first page never finished loading";
        main_loaded = page_finished("main", "quillmorne://localhost/index.html");
        ASSERT_TRUE(main_loaded) << loads_seen();
    }
    // What the pages reported so far, for a load that never finished.
    static std::string loads_seen() {
        // Takes the lock itself, so call it only while the lock is free. In the assertions it
        // stands behind <<, where it is evaluated only when the check has failed.
        std::lock_guard lock(g_seen.mutex);
        std::string text = "page loads seen:";
        for (const auto& [label, event] : g_seen.loads)
            text += " " + label +
                    (event.kind == PageLoadKind::Finished ? " finished " : " started ") +
                    event.url + ";";
        return text;
    }
};

TEST_F(GtkShell, PageLoadsAreReportedPerWebview) {
    ASSERT_TRUE(page_finished("popup", "quillmorne://localhost/popup.html"));
    std::lock_guard lock(g_seen.mutex);
    std::vector<PageLoadKind> main_kinds;
    for (const auto& [label, event] : g_seen.loads)
        if (label == "main") main_kinds.push_back(event.kind);
    // More than two events are fine, since the main page loads again when its web process is
    // killed. Only the first two are compared, and they must be the start and the end of the first
    // load.
    ASSERT_GE(main_kinds.size(), 2u);
    EXPECT_EQ(main_kinds[0], PageLoadKind::Started);
    EXPECT_EQ(main_kinds[1], PageLoadKind::Finished);
    EXPECT_TRUE(g_seen.handlers_on_main.load());
}

// Set by PagesLoadAgainWhenTheirWebProcessDies and read by the test that counts processes,
// whichever of them runs first. It never goes back to false.
std::atomic<bool> g_web_process_killed{false};

// The WebKit web processes this test program started and that still run.
std::vector<int> web_processes() {
    // Walks /proc and keeps direct children of this process whose name fits. Grandchildren are not
    // found, as only the parent id is compared.
    std::vector<int> found;
    const std::string parent = std::to_string(getpid());
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const std::string name = entry.path().filename().string();
        // Process folders have purely numeric names; everything else under /proc is skipped, which
        // also keeps std::stoi below from meeting text.
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream stat(entry.path() / "stat");
        std::string line;
        // A process can end between being listed and being read. Its stat file then yields no
        // line, and it counts as gone.
        if (!std::getline(stat, line)) continue;
        // pid (comm) state ppid ...: the name may hold blanks and parentheses.
        const auto open = line.find('('), close = line.rfind(')');
        // The first opening and the last closing parenthesis enclose the name. For "12 (a (b) c) S
        // 77" the name is "a (b) c", and the rest gives the state S and the parent 77; splitting
        // at blanks would take "(b)" for the state.
        if (open == std::string::npos || close == std::string::npos) continue;
        const std::string comm = line.substr(open + 1, close - open - 1);
        std::istringstream rest(line.substr(close + 1));
        std::string state, ppid;
        rest >> state >> ppid;
        // The kernel keeps 15 characters of a process name, so WebKitWebProcess appears without
        // its last letter. State Z is a process that was killed but not yet collected by its
        // parent; it no longer runs.
        if (ppid == parent && state != "Z" && comm.rfind("WebKitWebProces", 0) == 0)
            found.push_back(std::stoi(name));
    }
    return found;
}

TEST_F(GtkShell, HiddenPagesLoadAfterTheFirstPageAndShareItsWebProcess) {
    ASSERT_TRUE(page_finished("popup", "quillmorne://localhost/popup.html"));
    // The hidden popup, made while the main page loaded, waited for it.
    std::optional<std::size_t> main_finished, popup_started;
    {
        std::lock_guard lock(g_seen.mutex);
        for (std::size_t i = 0; i < g_seen.loads.size(); ++i) {
            // Only the first match of each kind is kept, as later reloads add more entries for the
            // same labels. The indexes can be compared because the vector keeps the order of
            // arrival.
            const auto& [label, event] = g_seen.loads[i];
            if (label == "main" && event.kind == PageLoadKind::Finished && !main_finished)
                main_finished = i;
            if (label == "popup" && event.kind == PageLoadKind::Started && !popup_started)
                popup_started = i;
        }
    }
    ASSERT_TRUE(main_finished && popup_started) << loads_seen();
    EXPECT_LT(*main_finished, *popup_started) << loads_seen();

    // Our pages run in one web process; a page of another origin (the
    // "foreign" window of another test, when that ran before) in one of its own.
    // After the test that kills it, each page may have come back in a
    // process of its own.
    // Compared by process id: a process of a window an earlier test closed
    // may still be on its way out.
    const auto before = web_processes();
    if (!g_app->get_window("foreign") && !g_web_process_killed) {
        EXPECT_EQ(before.size(), 1u);
    }
    // Counts processes that were not there before, not the difference of the totals. With 10 and
    // 11 before and 11 and 12 now, the total is unchanged, but one process is new.
    const auto new_ones = [&before] {
        std::vector<int> fresh;
        for (int pid : web_processes())
            if (std::find(before.begin(), before.end(), pid) == before.end()) fresh.push_back(pid);
        return fresh.size();
    };

    WindowOptions options;
    options.label = "sharing";
    options.url = "popup.html";
    options.visible = false;
    ASSERT_TRUE(g_app->create_window(options));
    ASSERT_TRUE(page_finished("sharing", "quillmorne://localhost/popup.html"));
    EXPECT_EQ(eval("sharing", "return document.body.textContent;"), "popup");
    // Asked only after the page has answered a script, so the process behind it must already exist
    // and would have been found.
    EXPECT_EQ(new_ones(), 0u) << "a page of ours needs no new process";

    WindowOptions other;
    other.label = "elsewhere";
    other.url = "about:blank";
    other.visible = false;
    ASSERT_TRUE(g_app->create_window(other));
    ASSERT_TRUE(page_finished("elsewhere", "about:blank"));
    EXPECT_GT(new_ones(), 0u) << "another origin runs apart";

    for (const char* label : {"sharing", "elsewhere"}) {
        auto window = g_app->get_window(label);
        ASSERT_TRUE(window);
        ASSERT_TRUE(window->destroy());
    }
    // The others keep theirs.
    EXPECT_EQ(eval("popup", "return document.body.textContent;"), "popup");
}

// Counts instead of asking whether there is one, for tests that need to see a second load of a
// page. It locks the mutex, so it cannot be used inside a wait_until predicate.
std::size_t finished_loads(const std::string& label) {
    std::lock_guard lock(g_seen.mutex);
    return static_cast<std::size_t>(
        std::count_if(g_seen.loads.begin(), g_seen.loads.end(), [&](const auto& entry) {
            return entry.first == label && entry.second.kind == PageLoadKind::Finished;
        }));
}

// Counts starts as well as finishes, so zero means that the page has not even begun to load.
std::size_t load_events(const std::string& label) {
    std::lock_guard lock(g_seen.mutex);
    return static_cast<std::size_t>(
        std::count_if(g_seen.loads.begin(), g_seen.loads.end(),
                      [&](const auto& entry) { return entry.first == label; }));
}

// A hidden window that loads when shown costs no page until it is shown or
// a script waits on it; then it loads as any other.
TEST_F(GtkShell, AWindowThatLoadsWhenShownWaitsForItsShowOrAScript) {
    struct Case {
        const char* label;
        bool by_show;
    };
    // The two cases use different labels, because the loads of the first stay in the record and
    // would spoil the zero expected in the second.
    for (const Case c : {Case{"lazy-shown", true}, Case{"lazy-asked", false}}) {
        SCOPED_TRACE(c.label);
        WindowOptions options;
        options.label = c.label;
        options.url = "popup.html";
        options.visible = false;
        options.load_when_shown = true;
        ASSERT_TRUE(g_app->create_window(options));
        // A page made after it loads first: first loads run in order, so
        // once this one has finished, the other would have started.
        WindowOptions later;
        later.label = std::string(c.label) + "-later";
        later.url = "popup.html";
        later.visible = false;
        ASSERT_TRUE(g_app->create_window(later));
        ASSERT_TRUE(page_finished(later.label, "quillmorne://localhost/popup.html"));
        // A bare check for zero could simply come too early. It says something only because the
        // window made later has already finished its own first load.
        EXPECT_EQ(load_events(c.label), 0u) << loads_seen();

        auto window = g_app->get_window(c.label);
        ASSERT_TRUE(window);
        // In the other case there is no show and no wait: the eval below must itself set off the
        // load and answer from the finished page, although the window is still hidden.
        if (c.by_show) {
            ASSERT_TRUE(window->show());
            EXPECT_TRUE(page_finished(c.label, "quillmorne://localhost/popup.html"))
                << loads_seen();
        }
        EXPECT_EQ(eval(c.label, "return document.body.textContent;"), "popup");
        for (const std::string& label : {std::string(c.label), later.label}) {
            auto made = g_app->get_window(label);
            ASSERT_TRUE(made);
            ASSERT_TRUE(made->destroy());
        }
    }
}

TEST_F(GtkShell, PagesLoadAgainWhenTheirWebProcessDies) {
    ASSERT_TRUE(page_finished("popup", "quillmorne://localhost/popup.html"));
    // The counts are taken before the kill. page_finished would be satisfied by the old entries in
    // the record and would not wait for the reload.
    const std::size_t main_before = finished_loads("main");
    const std::size_t popup_before = finished_loads("popup");
    const auto processes = web_processes();
    ASSERT_FALSE(processes.empty());
    // Set before the first kill, so the flag is already true even if an assertion below ends the
    // test early.
    g_web_process_killed = true;
    for (const int pid : processes) ::kill(pid, SIGKILL);
    // The lambda counts for itself rather than calling finished_loads, which would lock the mutex
    // this predicate already runs under. Both pages must have finished once more than before.
    ASSERT_TRUE(g_seen.wait_until([&] {
        auto count = [](const std::string& label) {
            std::size_t n = 0;
            for (const auto& [l, e] : g_seen.loads)
                n += l == label && e.kind == PageLoadKind::Finished ? 1 : 0;
            return n;
        };
        return count("main") > main_before && count("popup") > popup_before;
    })) << loads_seen();
    // The pages run their scripts again, bridge included.
    EXPECT_EQ(eval("main", "return window.__report.order;"), Json({"first", "second"}));
    EXPECT_EQ(eval("popup", "return document.body.textContent;"), "popup");
}

TEST_F(GtkShell, InitScriptsRunBeforeThePagesOwnScripts) {
    // The report was taken by /app.js, so it shows the state the init scripts had left when the
    // page's first file script ran. /app.js then tried to set the bridge to null, and stillThere
    // tells that the assignment had no effect.
    const Json report = eval("main", "return window.__report;");
    EXPECT_EQ(report["ipc"], "object");
    EXPECT_EQ(report["frozen"], true);
    EXPECT_EQ(report["order"], Json({"first", "second"}));
    EXPECT_EQ(report["profile"], "test");
    EXPECT_EQ(report["stillThere"], true) << "the bridge global must not be writable";
}

TEST_F(GtkShell, PolicyHeaderAllowsOnlyListedInlineScripts) {
    // The comparisons with true turn a mark that was never set into false, so the answer holds
    // three plain booleans. The module passes as a file of the page's own origin, without a hash.
    EXPECT_EQ(eval("main",
                   "return [window.__inlineListed === true, window.__inlineUnlisted === true, "
                   "window.__moduleRan === true];"),
              Json({true, false, true}));
}

TEST_F(GtkShell, AssetsAreServedWithTypeAndPolicyAndNothingElse) {
    const Json found = eval("main", R"JS(
        const r = await fetch('/data.json');
        return { status: r.status, type: r.headers.get('content-type'),
                 policy: r.headers.get('content-security-policy'),
                 cors: r.headers.get('access-control-allow-origin'), body: await r.json() };)JS");
    EXPECT_EQ(found["status"], 200);
    EXPECT_EQ(found["type"], "application/json");
    EXPECT_EQ(found["body"], Json({{"hello", "world"}}));
    // headers.get gives null for a header that is not there, so this checks that no cross-origin
    // permission is sent at all.
    EXPECT_EQ(found["cors"], nullptr);
    const std::string policy =
        found["policy"].is_string() ? found["policy"].get<std::string>() : "";
    // The semicolon right behind the hash shows that the listed script is the only addition to
    // script-src.
    EXPECT_NE(policy.find("script-src 'self' " + sha256_source(kListedInline) + ";"),
              std::string::npos)
        << policy;
    EXPECT_EQ(policy.find("frame-ancestors 'none'"),
              policy.size() - std::string("frame-ancestors 'none'").size());

    EXPECT_EQ(eval("main", "return (await fetch('/missing.js')).status;"), 404);
    // The slashes are written as %2f because the browser would resolve plain ../ parts before
    // sending the request. This way the dots reach the shell as they are, and the answer must be
    // the same 404 as for any unknown path.
    EXPECT_EQ(eval("main", "return (await fetch('/assets/..%2f..%2fetc%2fpasswd')).status;"), 404);
}

TEST_F(GtkShell, InvokeRoundTripsJsonValues) {
    // The values are picked for what tends to break between JSON and script: quotes, backslashes,
    // U+2028, a closing script tag, a character outside the basic plane and empty containers.
    // 9007199254740991 is 2^53 - 1, the top of the range in which a JavaScript number holds each
    // integer exactly.
    const Json value = {
        {"text", "quote \" backslash \\ line\u2028sep </script>"},
        {"unicode", "Über ✓ 😀"},
        {"numbers", {0, -1, 2.5, 9007199254740991}},
        {"nested", {{"empty", Json::object()}, {"list", Json::array()}, {"null", nullptr}}}};
    // The dumped JSON is pasted into the script as an expression, so it passes through the page's
    // parser first, then through the bridge to the worker thread and back.
    const Json answer = eval(
        "main",
        "return await window.__QUILLMORNE_IPC__.invoke('echo', { value: " + value.dump() + " });");
    EXPECT_EQ(answer, value);

    const Json who = eval("main", "return await window.__QUILLMORNE_IPC__.invoke('who');");
    EXPECT_EQ(who, Json({{"window", "main"},
                         {"webview", "main"},
                         {"local", true},
                         {"url", "quillmorne://localhost/index.html"}}));
}

TEST_F(GtkShell, FailuresRejectWithTheirValue) {
    const std::string catching =
        "try { return { ok: await window.__QUILLMORNE_IPC__.invoke(%s) }; } "
        "catch (e) { return { error: e }; }";
    // Puts args in place of the two characters %s in a fresh copy of the text, so the template
    // stays usable for the next call. args is script source and may hold both the command and its
    // argument object.
    auto call = [&](const std::string& label, const std::string& args) {
        std::string body = catching;
        body.replace(body.find("%s"), 2, args);
        return eval(label, body);
    };
    EXPECT_EQ(call("main", "'no_such_command'"),
              Json({{"error", "command no_such_command not found"}}));
    EXPECT_EQ(call("main", "'fail'"), Json({{"error", {{"code", "boom"}, {"detail", {1, 2}}}}}));
    // Shell operations need a grant for the calling page's window.
    EXPECT_EQ(call("popup", "'window:hide'"), Json({{"error", "window:hide not allowed"}}));
    EXPECT_EQ(call("main", "'window:set-title', {title: 'x'}"),
              Json({{"error", "window:set-title not allowed"}}));
    EXPECT_EQ(call("main", "'window:inner-size'"),
              Json({{"ok", {{"width", 640.0}, {"height", 480.0}}}}));
    // Arguments that are not JSON never leave the page.
    EXPECT_TRUE(call("main", "'echo', { f: () => 1, value: 1n }").contains("error"));
    // A refusal keeps its words and carries the code a page branches on.
    const std::string coded =
        "try { await window.__QUILLMORNE_IPC__.invoke(%s); return null; } "
        "catch (e) { return [String(e), e.code === undefined ? null : e.code]; }";
    // Yields a pair: the words of the error and its code, or null where there is none. For
    // 'no_such_command' that is "command no_such_command not found" and
    // "quillmorne_error:shell:not_found". A call that succeeds yields null instead of a pair.
    auto code_of = [&](const std::string& label, const std::string& args) {
        std::string body = coded;
        body.replace(body.find("%s"), 2, args);
        return eval(label, body);
    };
    EXPECT_EQ(
        code_of("main", "'no_such_command'"),
        Json::array({"command no_such_command not found", "quillmorne_error:shell:not_found"}));
    EXPECT_EQ(code_of("popup", "'window:hide'"),
              Json::array({"window:hide not allowed", "quillmorne_error:shell:not_allowed"}));
}

TEST_F(GtkShell, MessagesWithoutTheBridgeTokenAreRefused) {
    // Compared again at the end: the refusal the page sees and the handler not having run are two
    // separate findings.
    const int before = g_seen.counted_calls.load();
    const Json answer = eval("main", R"JS(
        try {
          await window.webkit.messageHandlers.invoke.postMessage(
              JSON.stringify({ token: 'guess', cmd: 'count', args: {} }));
          return 'answered';
        } catch (e) { return String(e && e.message || e); })JS");
    // The script returns 'answered' if the message gets through, and the error's text otherwise,
    // so the word looked for can only come from a rejection.
    EXPECT_NE(answer.get<std::string>().find("refused"), std::string::npos) << answer;
    EXPECT_EQ(g_seen.counted_calls.load(), before);
}

// A script of our own page that tampers with what the bridge could use to
// serialise a message never gets hold of the token, and calls still work.
TEST_F(GtkShell, PrototypeTamperingNeverSeesTheBridgeToken) {
    // inspect notes any member called token and any text with 64 hex digits in a row, and it is
    // hooked into each way a message could be serialised or awaited. The finally block restores
    // the built-ins, since later tests go on using the same page.
    const Json seen = eval("main", R"JS(
        const seen = [];
        const secret = /[0-9a-f]{64}/;
        const stringify = JSON.stringify;
        function inspect(o) {
          if (!o || typeof o !== 'object') return;
          for (const k of Object.keys(o)) {
            if (k === 'token') seen.push('a token member');
            if (typeof o[k] === 'string' && secret.test(o[k])) seen.push(o[k]);
          }
        }
        Object.prototype.toJSON = function () { inspect(this); return this; };
        Array.prototype.toJSON = function () { inspect(this); return Array.from(this); };
        JSON.stringify = function (v, r, s) { inspect(v); return stringify(v, r, s); };
        const originalThen = Promise.prototype.then;
        Promise.prototype.then = function (a, b) { inspect(this); return originalThen.call(this, a, b); };
        let answer;
        try {
          answer = await window.__QUILLMORNE_IPC__.invoke('echo', { value: { list: [1, { a: 'b' }] } });
          const off = window.__QUILLMORNE_IPC__.listen('tampered', () => {});
          await off.ready;
          off();
        } finally {
          delete Object.prototype.toJSON;
          delete Array.prototype.toJSON;
          JSON.stringify = stringify;
          Promise.prototype.then = originalThen;
        }
        return { seen, answer };)JS");
    EXPECT_EQ(seen["seen"], Json::array()) << seen;
    // The empty list above proves little if the calls failed early. This shows that the echo made
    // the whole trip while the built-ins were replaced.
    EXPECT_EQ(seen["answer"], (Json{{"list", {1, {{"a", "b"}}}}})) << seen;
}

TEST_F(GtkShell, PagesOfOtherOriginsCannotReachInvoke) {
    WindowOptions options;
    options.label = "foreign";
    options.url = "about:blank";
    options.visible = false;
    ASSERT_TRUE(g_app->create_window(options));
    ASSERT_TRUE(page_finished("foreign", "about:blank"));
    const int before = g_seen.counted_calls.load();
    // Straight to the message handler, and through a bridge should one be there.
    const std::string attempt = R"JS(
        const seen = { ipc: typeof window.__QUILLMORNE_IPC__, direct: 'no handler', bridge: 'no bridge' };
        const handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.invoke;
        if (handler) {
          try {
            await handler.postMessage(JSON.stringify({ token: 'x'.repeat(64), cmd: 'count', args: {} }));
            seen.direct = 'answered';
          } catch (e) { seen.direct = String(e && e.message || e); }
        }
        if (window.__QUILLMORNE_IPC__) {
          try { await window.__QUILLMORNE_IPC__.invoke('count'); seen.bridge = 'answered'; }
          catch (e) { seen.bridge = String(e); }
        }
        return seen;)JS";
    Json seen = eval("foreign", attempt);
    EXPECT_EQ(seen["ipc"], "undefined");
    // Either a missing handler or an error is fine here; only an answered call fails the test.
    EXPECT_NE(seen["direct"], "answered");
    EXPECT_NE(seen["bridge"], "answered");

    // The same with a page that claims an https origin.
    auto window = g_app->get_window("foreign");
    ASSERT_TRUE(window);
    // The callback gets the native WebKit view. Loading text with a base address gives the page
    // that address and its origin without any network access, and the load is reported under that
    // address.
    ASSERT_TRUE(window->with_webview([](void* view) {
        webkit_web_view_load_html(WEBKIT_WEB_VIEW(view), "<html><body>elsewhere</body></html>",
                                  "https://evil.example/");
    }));
    ASSERT_TRUE(page_finished("foreign", "https://evil.example/"));
    seen = eval("foreign", attempt);
    EXPECT_EQ(seen["ipc"], "undefined");
    EXPECT_NE(seen["direct"], "answered");
    EXPECT_NE(seen["bridge"], "answered");
    // The count was taken before the first attempt, so this one comparison covers the blank page
    // and the https page.
    EXPECT_EQ(g_seen.counted_calls.load(), before);

    // Events never reach it either, even with a dispatcher of its own. Scripts
    // reach a page in the order they were sent, so a leaked event would be
    // there before the check runs.
    eval("foreign",
         "window.__QUILLMORNE_IPC_DISPATCH__ = (m) => { window.__stolen = m; }; return true;");
    // Sent to all windows, not to one label, so the foreign page is left out only if the shell
    // itself checks the page's origin.
    ASSERT_TRUE(g_app->emit("open-about", Json("secret")));
    EXPECT_EQ(eval("foreign", "return window.__stolen === undefined;"), true);
    ASSERT_TRUE(window->destroy());
}

TEST_F(GtkShell, EmittedEventsReachListeningPagesOnly) {
    // Both listeners are awaited until ready before the test emits anything. An event sent earlier
    // could pass before the page was registered for it.
    ASSERT_EQ(eval("main", R"JS(
        window.__got = [];
        window.__marks = 0;
        const ipc = window.__QUILLMORNE_IPC__;
        window.__unlisten = ipc.listen('test-event', (e) => window.__got.push(e));
        const mark = ipc.listen('mark', () => { window.__marks += 1; });
        await window.__unlisten.ready;
        await mark.ready;
        return true;)JS"),
              true);
    const Json payload = {{"text", "a\u2028b </script> \"q\""}, {"n", 7}};
    // Sent to the other window first: if it leaked, it would stand in front of the real event in
    // the list compared below.
    ASSERT_TRUE(g_app->emit_to("popup", "test-event", Json("to the popup")));
    ASSERT_TRUE(g_app->emit_to("main", "test-event", payload));
    // The mark goes out last and events arrive in the order they were sent. Once the page has
    // counted it, everything before it has arrived or never will, so the list can be compared
    // without a further pause.
    ASSERT_TRUE(g_app->emit("mark", Json()));
    const Json got = eval_until("main", "return { got: window.__got, marks: window.__marks };",
                                [](const Json& v) { return v["marks"] == 1; });
    EXPECT_EQ(got["got"], Json::array({{{"event", "test-event"}, {"payload", payload}}}));

    // After unlisten nothing more arrives for that event.
    eval("main", "window.__unlisten(); return true;");
    // The absence of this event is shown the same way: the second mark follows it, and the list
    // must still hold one entry when that mark is counted.
    ASSERT_TRUE(g_app->emit("test-event", Json("late")));
    ASSERT_TRUE(g_app->emit("mark", Json()));
    const Json after =
        eval_until("main", "return { got: window.__got.length, marks: window.__marks };",
                   [](const Json& v) { return v["marks"] == 2; });
    EXPECT_EQ(after["got"], 1);

    // Names are checked when emitting: one with a blank and an empty one are both refused with an
    // error.
    EXPECT_FALSE(g_app->emit("bad name", Json()));
    EXPECT_FALSE(g_app->emit("", Json()));
}

TEST_F(GtkShell, PagesEmitToOtherPagesThroughTheShell) {
    ASSERT_EQ(eval("popup", R"JS(
        window.__fromMain = [];
        await window.__QUILLMORNE_IPC__.listen('hello', (e) => window.__fromMain.push(e.payload)).ready;
        return true;)JS"),
              true);
    eval("main",
         "await window.__QUILLMORNE_IPC__.invoke('event:emit-to', "
         "{ target: 'popup', event: 'hello', payload: { from: 'main' } }); return true;");
    // The call in the main page is answered to the main page and says nothing about when the popup
    // runs its listener, so the popup is polled.
    EXPECT_EQ(eval_until("popup", "return window.__fromMain;",
                         [](const Json& v) { return v.size() == 1; }),
              Json::array({{{"from", "main"}}}));
}

TEST_F(GtkShell, ChannelMessagesReachTheCallingPage) {
    const Json answer = eval("main", R"JS(
        window.__chan = [];
        const ref = window.__QUILLMORNE_IPC__.channel((m) => window.__chan.push(m));
        return await window.__QUILLMORNE_IPC__.invoke('stream', { onEvent: ref });)JS");
    EXPECT_EQ(answer, "done");
    // Waiting for exactly two messages and then comparing the list checks their order as well as
    // their number.
    EXPECT_EQ(
        eval_until("main", "return window.__chan;", [](const Json& v) { return v.size() == 2; }),
        Json::array({{{"n", 1}}, {{"n", 2}}}));
}

TEST_F(GtkShell, PreventedCloseKeepsTheWindow) {
    WindowOptions options;
    options.label = "closable";
    options.url = "popup.html";
    options.visible = true;
    options.width = 300;
    options.height = 200;
    auto created = g_app->create_window(options);
    ASSERT_TRUE(created) << created.error();
    auto window = *created;
    std::atomic<int> requests{0};
    std::atomic<bool> destroyed{false};
    // The listener holds references to the two local atomics, so the window has to be gone before
    // they are. The second close below takes care of that. Only the first request is prevented,
    // because requests++ gives 0 just once.
    window->on_event([&](WindowEvent& event) {
        if (event.kind == WindowEventKind::CloseRequested && requests++ == 0) event.prevent_close();
        if (event.kind == WindowEventKind::Destroyed) destroyed = true;
    });

    ASSERT_TRUE(window->close());
    // There is no wait before this check: it relies on close() returning only after the GTK thread
    // has run the listener.
    EXPECT_EQ(requests.load(), 1);
    EXPECT_EQ(g_app->get_window("closable"), window);
    EXPECT_EQ(window->is_visible().value_or(false), true);

    ASSERT_TRUE(window->close());
    EXPECT_EQ(requests.load(), 2);
    EXPECT_TRUE(destroyed.load());
    EXPECT_EQ(g_app->get_window("closable"), nullptr);
    // Tests that the call fails, not that the window is hidden: the result holds an error once the
    // window is destroyed. The check before the second close unwraps the value instead.
    EXPECT_FALSE(window->is_visible());
    std::lock_guard lock(g_seen.mutex);
    EXPECT_NE(std::find(g_seen.window_events.begin(), g_seen.window_events.end(),
                        std::make_pair(std::string("closable"), WindowEventKind::Destroyed)),
              g_seen.window_events.end());
}

TEST_F(GtkShell, FixedSizePopupKeepsItsSize) {
    auto popup = g_app->get_window("popup");
    ASSERT_TRUE(popup);
    // The fallback 0 makes a failed call miss the limit of 1 below. In the same way value_or(true)
    // in the visibility checks makes an error count as the wrong answer.
    const double scale = popup->scale_factor().value_or(0);
    ASSERT_GE(scale, 1.0);
    EXPECT_EQ(popup->is_visible().value_or(true), false);
    ASSERT_TRUE(popup->show());
    auto size = popup->inner_size();
    ASSERT_TRUE(size);
    // inner_size answers in physical pixels while the options are in logical ones: at a scale of 2
    // the popup is 464 by 178.
    EXPECT_EQ(size->width, 232 * scale);
    EXPECT_EQ(size->height, 89 * scale);
    ASSERT_TRUE(popup->set_position_logical({40, 30}));
    ASSERT_TRUE(popup->set_ignore_cursor_events(true));
    ASSERT_TRUE(popup->set_ignore_cursor_events(false));
    ASSERT_TRUE(popup->hide());
    EXPECT_EQ(popup->is_visible().value_or(true), false);
}

TEST_F(GtkShell, MinimumSizeHolds) {
    auto main = g_app->get_window("main");
    ASSERT_TRUE(main);
    // Asking for less than the minimum is not an error. The call succeeds, and the window stops at
    // 400 by 300.
    ASSERT_TRUE(main->set_size_logical({100, 100}));
    auto size = main->inner_size();
    ASSERT_TRUE(size);
    const double scale = main->scale_factor().value_or(1);
    EXPECT_EQ(size->width, 400 * scale);
    EXPECT_EQ(size->height, 300 * scale);
    // Puts the configured size back for the tests that read it.
    ASSERT_TRUE(main->set_size_logical({640, 480}));
}

TEST_F(GtkShell, SnapshotOfTheShownWindowIsWritten) {
    auto main = g_app->get_window("main");
    ASSERT_TRUE(main);
    ASSERT_TRUE(main->show());
    ASSERT_TRUE(main->set_focus());
    const std::string path = std::string(QM_TEST_OUTPUT_DIR) + "/shell_gtk_main.png";
    // Without this, the picture of an earlier run could satisfy the checks below. A file that does
    // not exist is no error here.
    std::filesystem::remove(path);
    // The first frame may still be on its way after mapping.
    Status written = util::make_error("not tried");
    // Starts from an error so that the loop runs at least once, then tries up to 50 times with 50
    // ms between tries, about 2.5 seconds of pauses at most, on top of the time the snapshots
    // take.
    for (int attempt = 0; attempt < 50 && !written; ++attempt) {
        written = g_app->snapshot_png("main", path, kWait);
        if (!written) std::this_thread::sleep_for(50ms);
    }
    ASSERT_TRUE(written) << written.error();
    std::ifstream file(path, std::ios::binary);
    std::string head(8, '\0');
    file.read(head.data(), 8);
    // The first eight bytes are the PNG signature, so this tells a real picture from an empty or
    // half-started file.
    EXPECT_EQ(head, std::string("\x89PNG\r\n\x1a\n", 8));
    EXPECT_GT(std::filesystem::file_size(path), 200u);
    ASSERT_TRUE(main->hide());
}

TEST_F(GtkShell, TrayMenuAndPolicyAreKeptAndDelivered) {
    Menu menu;
    menu.submenus.push_back(
        Submenu{"quillmorne",
                true,
                {MenuItem{std::nullopt, "macos-about", "About quillmorne", true, std::nullopt},
                 MenuItem{PredefinedItem::Quit, "", "", true, std::nullopt}}});
    ASSERT_TRUE(g_app->set_menu(menu, [](App&, const std::string& id) {
        g_seen.note_thread();
        std::lock_guard lock(g_seen.mutex);
        g_seen.menu_ids.push_back(id);
    }));
    TrayOptions tray;
    tray.png = kTinyPng;
    tray.icon_is_template = true;
    tray.tooltip = "quillmorne";
    ASSERT_TRUE(g_app->create_tray(tray, [](App&, const TrayEvent& event) {
        g_seen.note_thread();
        std::lock_guard lock(g_seen.mutex);
        g_seen.tray_events.push_back(event);
    }));
    TrayEvent click{TrayEventKind::Click, MouseButton::Right, ButtonState::Up, 1234.5, 6.25, {}};
    // The simulated events are checked below without a wait, which relies on both calls returning
    // only after the handlers have run on the GTK thread.
    ASSERT_TRUE(g_app->simulate_tray_event(click));
    ASSERT_TRUE(g_app->simulate_menu_event("macos-about"));
    ASSERT_TRUE(g_app->set_activation_policy(ActivationPolicy::Accessory));
    {
        // The lock ends with this block, before the next calls into the app. Holding it across a
        // call that waits for the GTK thread would hang both sides if a handler there wanted the
        // mutex.
        std::lock_guard lock(g_seen.mutex);
        ASSERT_EQ(g_seen.tray_events.size(), 1u);
        EXPECT_EQ(g_seen.tray_events[0].button, MouseButton::Right);
        EXPECT_EQ(g_seen.tray_events[0].x, 1234.5);
        EXPECT_EQ(g_seen.tray_events[0].y, 6.25);
        EXPECT_EQ(g_seen.menu_ids, std::vector<std::string>{"macos-about"});
    }
    EXPECT_EQ(g_app->activation_policy(), ActivationPolicy::Accessory);
    ASSERT_TRUE(g_app->tray());
    EXPECT_EQ(g_app->tray()->tooltip, "quillmorne");
    ASSERT_TRUE(g_app->menu());
    EXPECT_TRUE(g_seen.handlers_on_main.load());
}

TEST_F(GtkShell, ClipboardMonitorsAndCursor) {
    // The three escaped bytes are one check mark in UTF-8, so the text read back shows that more
    // than ASCII survives the clipboard.
    ASSERT_TRUE(g_app->clipboard_write_text("quillmorne \xE2\x9C\x93 clip"));
    auto text = g_app->clipboard_read_text();
    ASSERT_TRUE(text) << text.error();
    EXPECT_EQ(*text, "quillmorne \xE2\x9C\x93 clip");

    auto monitors = g_app->monitors();
    ASSERT_TRUE(monitors);
    ASSERT_FALSE(monitors->empty());
    EXPECT_GT(monitors->front().size.width, 0);
    auto primary = g_app->primary_monitor();
    ASSERT_TRUE(primary);
    EXPECT_GE(primary->scale_factor, 1.0);
    EXPECT_TRUE(g_app->cursor_position());
    auto main = g_app->get_window("main");
    ASSERT_TRUE(main);
    EXPECT_TRUE(main->current_monitor());
}

TEST_F(GtkShell, DriverCallsUseTheSameRoutes) {
    // Hands the app an invocation built by hand, with no page involved, so the caller's window and
    // the origin flag can be chosen freely. The recording responder catches the answer, and take
    // waits for it up to kWait.
    auto ask = [](std::string window, std::string command, Json args, bool local) {
        auto capture = std::make_shared<quillmorne::testing::RecordingResponder>();
        Invocation call;
        call.command = std::move(command);
        call.args = std::move(args);
        call.window_label = std::move(window);
        call.local_origin = local;
        call.responder = capture;
        g_app->deliver(std::move(call));
        auto reply = capture->take(kWait);
        return reply ? std::make_pair(reply->ok, std::move(reply->value))
                     : std::make_pair(false, Json("no answer"));
    };
    EXPECT_EQ(ask("main", "count", Json::object(), true).first, true);
    // The same command from the same window as the line before; only the origin flag differs, and
    // that alone turns it into a refusal.
    EXPECT_EQ(ask("main", "count", Json::object(), false),
              std::make_pair(false, Json("count not allowed")));
    EXPECT_EQ(ask("popup", "window:show", Json::object(), true),
              std::make_pair(false, Json("window:show not allowed")));
    // The grant is looked up for the calling window, while the label argument names the window to
    // act on. So this call passes the access check and fails only because its target does not
    // exist.
    EXPECT_EQ(ask("main", "window:inner-size", Json{{"label", "nowhere"}}, true),
              std::make_pair(false, Json("no window nowhere")));
}

TEST_F(GtkShell, AWindowHandleIsKeptPastTheApp) {
    g_kept_window = g_app->get_window("popup");
    ASSERT_TRUE(g_kept_window);
    // Only asks that the call succeeds while the app is alive; the popup may well be hidden.
    // main() makes such calls again after the app is gone and then expects errors. If this test is
    // filtered out, the handle stays null and main() leaves that part out.
    EXPECT_TRUE(g_kept_window->is_visible());
}

// The cases the headless shell runs too: one behaviour for both backends.
TEST_F(GtkShell, EveryOperationCaseAnswersAsOnEveryBackend) { conformance::run_cases(*g_app); }

}  // namespace
}  // namespace quillmorne::shell

int main(int argc, char** argv) {
    using namespace quillmorne;
    ::testing::InitGoogleTest(&argc, argv);

    // WebKit and GTK write caches under HOME: keep them in a folder of our own.
    const quillmorne::testing::TempHome home;
    // These variables would take precedence over HOME and lead the caches past the temporary
    // folder.
    for (const char* name :
         {"XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_CONFIG_HOME", "XDG_STATE_HOME"})
        unsetenv(name);
    // The last argument 0 keeps a value that is already set, so both switches can be overridden
    // from outside. All of this happens before the app is built and before the test thread exists,
    // since changing the environment is not thread-safe.
    setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", 0);
    setenv("NO_AT_BRIDGE", "1", 0);
    // No session bus here: fail fast instead of starting one.
    if (!getenv("DBUS_SESSION_BUS_ADDRESS")) setenv("DBUS_SESSION_BUS_ADDRESS", "disabled:", 1);

    int result = 0;
    // Without a display the tests run right here on the main thread. g_app is still null, so each
    // GtkShell test skips itself and no loop is needed.
    if (!shell::gtk::display_available()) {
        result = RUN_ALL_TESTS();
    } else {
        auto builder = shell::make_builder();
        std::thread tests;
        // The test thread starts from the setup handler, so the app it gets already exists. It
        // holds references to result and app; both stay alive until it is joined below.
        builder.handlers().setup = [&](shell::App& app) -> shell::Status {
            tests = std::thread([&result, &app] {
                result = RUN_ALL_TESTS();
                // Called after result is stored, and it ends run() on the main thread. The 7 is
                // unrelated to the test result: run() must hand back the same number, which is
                // checked at the end.
                app.exit(7);
            });
            return {};
        };
        auto app = shell::gtk::build(std::move(builder), shell::make_context(), {"shell_gtk_test"});
        shell::g_app = app.get();
        // Blocks the main thread in the GTK loop until the test thread calls exit.
        const int code = app->run();
        // The thread is not joinable if setup never ran. The join also makes the value written to
        // result visible to this thread, so result must not be read before it.
        if (tests.joinable()) tests.join();
        shell::g_app = nullptr;
        app.reset();
        // The handle outlived its app: every call answers an error (and,
        // under AddressSanitizer, touches nothing that is gone).
        if (auto& kept = shell::g_kept_window) {
            // The chain stops at the first call that succeeds; when all of them fail, as expected,
            // each one has been tried against the vanished app. The label is the exception: the
            // handle must still know its own.
            const bool answered = kept->show() || kept->is_visible() ||
                                  kept->set_size_logical({100, 100}) ||
                                  kept->with_webview([](void*) {}) || kept->current_monitor();
            if (answered || kept->label() != "popup") {
                std::fprintf(stderr, "a window handle still acted after its app was gone\n");
                // A failure found out here sets the exit code only if the tests passed, so their
                // own result is not overwritten.
                if (result == 0) result = 1;
            }
            kept.reset();
        }
        // Comes after the app is gone, so no further echo command can hand it new work.
        shell::test_runtime().shutdown();
        // The loop ended through exit(7): ExitRequested, then Exit.
        std::vector<shell::RunEventKind> expected = {shell::RunEventKind::Ready,
                                                     shell::RunEventKind::ExitRequested,
                                                     shell::RunEventKind::Exit};
        // Compares the entire sequence, so a missing, doubled or misplaced event fails as surely
        // as a wrong exit code.
        if (code != 7 || shell::g_seen.run_events != expected) {
            std::fprintf(stderr, "exit path: code %d, %zu run events\n", code,
                         shell::g_seen.run_events.size());
            if (result == 0) result = 1;
        }
    }
    return result;
}
