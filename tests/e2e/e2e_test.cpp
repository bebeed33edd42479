// Starts the real binary on the headless shell with HOME in a temporary
// folder and works it through the stdio driver.

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "e2e/process.h"
#include "support/damaged_db.h"
#include "support/temp_home.h"
#include "util/json.h"

using namespace quillmorne;
using namespace quillmorne::testing;
namespace fs = std::filesystem;
using util::Json;

namespace {

// Waits for conditions: a margin a loaded machine cannot use up.
constexpr auto kPatience = std::chrono::seconds(120);

class Quillmorne : public ::testing::Test {
  protected:
    void SetUp() override {
        fs::create_directories(home_ / "run");
        fs::permissions(home_ / "run", fs::perms::owner_all);
    }

    fs::path support() const { return home_ / "Library" / "Application Support"; }
    fs::path data() const { return support() / "de.quillmorne.desktop"; }
    std::string log() const { return read_file(data() / "logs" / "quillmorne.log"); }

    std::unique_ptr<Child> launch(std::vector<std::string> args = {},
                                  std::string log_filter = "info",
                                  std::vector<std::pair<std::string, std::string>> extra_env = {},
                                  std::string binary = QM_BINARY) {
        std::vector<std::pair<std::string, std::string>> env{
            {"HOME", home_.string()},
            {"XDG_RUNTIME_DIR", (home_ / "run").string()},
            {"QUILLMORNE_SHELL", "headless"},
            {"QUILLMORNE_LOG", log_filter}};
        for (auto& [name, value] : extra_env) {  // replaces a default of the same name
            std::erase_if(env, [&](const auto& e) { return e.first == name; });
            env.emplace_back(name, value);
        }
        auto child = std::make_unique<Child>(binary, args, env);
        EXPECT_TRUE(child->started());
        return child;
    }

    // A world script in HOME, named for the program by QUILLMORNE_SIM_SCRIPT.
    std::pair<std::string, std::string> world_script(const std::string& text) {
        const auto path = home_ / "world.jsonl";
        std::ofstream(path) << text;
        return {"QUILLMORNE_SIM_SCRIPT", path.string()};
    }

    // The number after "sinceProcessMs=" on the line of a phase.
    long since_process_ms(const std::string& phase) {
        const auto text = log();
        const auto at = text.find("[startup] phase=" + phase + " sinceProcessMs=");
        if (at == std::string::npos) return -1;
        return std::stol(text.substr(text.find('=', text.find("sinceProcessMs", at)) + 1));
    }

    // Sends a page call from "main" and waits for its answer (events on the
    // way are kept).
    Json call(Child& child, const std::string& cmd, Json args = Json::object()) {
        const int id = ++next_id_;
        child.send(
            Json{{"window", "main"}, {"cmd", cmd}, {"args", std::move(args)}, {"id", id}}.dump());
        while (auto line = child.next_line(kPatience)) {
            auto parsed = util::parse_strict(*line);
            if (!parsed.ok()) continue;
            if (parsed->contains("event")) {
                events_.push_back(*parsed);
                continue;
            }
            if (parsed->value("id", -1) == id) return *parsed;
        }
        ADD_FAILURE() << "no answer to " << cmd << "; stderr: " << child.error_output();
        return Json();
    }

    // Waits (polling the file, no fixed sleep) for a text in the log.
    bool log_has(const std::string& text) {
        const auto deadline = std::chrono::steady_clock::now() + kPatience;
        while (std::chrono::steady_clock::now() < deadline) {
            if (log().find(text) != std::string::npos) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }

    std::size_t events_named(const std::string& name) const {
        std::size_t n = 0;
        for (const auto& e : events_) n += e["event"] == name;
        return n;
    }

    TempDir home_dir_{"qm-e2e"};
    fs::path home_ = home_dir_.path();
    int next_id_ = 0;
    std::vector<Json> events_;
};

// The stand-in's port lies outside the range the kernel hands out to
// outgoing connections, which could hold it at any moment on a busy machine.
TEST(StandinPort, LiesOutsideTheEphemeralRange) {
    const int port = std::atoi(QM_E2E_STANDIN_PORT);
    EXPECT_GE(port, 1024);
    EXPECT_LT(port, 32768);
    int low = 0, high = 0;
    if (std::ifstream("/proc/sys/net/ipv4/ip_local_port_range") >> low >> high) {
        EXPECT_TRUE(port < low || port > high) << port << " in " << low << "-" << high;
    }
}

TEST_F(Quillmorne, StartsLogsInOrderAndServesThePages) {
    auto app = launch();
    ASSERT_EQ(call(*app, "store_set", {{"key", "e2e.key"}, {"value", {{"a", 1}}}})["ok"], true);
    const auto got = call(*app, "store_get", {{"key", "e2e.key"}});
    EXPECT_EQ(got["ok"], true);
    EXPECT_EQ(got["value"], (Json{{"a", 1}}));
    EXPECT_EQ(call(*app, "append_debug_log", {{"payload", {{"kind", "session_start"}}}})["ok"],
              true);
    const auto unknown = call(*app, "no_such_command");
    EXPECT_EQ(unknown["ok"], false);
    EXPECT_NE(unknown["value"].dump().find("no_such_command"), std::string::npos);
    ASSERT_TRUE(log_has("phase=window"));

    const auto text = log();
    std::size_t at = 0;
    for (const char* expected :
         {"quillmorne starting version=0.9.0 profile=release pid=", "Log file:",
          "WebView2 environment", "[environment] environment=production source=compiled",
          "[startup] phase=hook", "[startup] phase=setup", "[startup] phase=window"}) {
        const auto found = text.find(expected, at);
        ASSERT_NE(found, std::string::npos) << expected << "\n" << text;
        at = found;
    }
    for (const char* phase : {"phase=hook", "phase=setup", "phase=window"})
        EXPECT_EQ(count_of(text, phase), 1u);
    EXPECT_NE(text.find("[SESSION] start"), std::string::npos);

    struct stat st {};
    ASSERT_EQ(::stat(data().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    app->close_input();  // end of input ends the program
    EXPECT_EQ(app->wait_exit(kPatience), 0);
}

// A browser sign-in waits minutes for its callback; the end of input still
// ends the program through its normal exit.
TEST_F(Quillmorne, EndOfInputEndsAWaitingBrowserSignIn) {
    auto app = launch();
    app->send(Json{
        {"window", "main"},
        {"cmd", "auth_begin_browser"},
        {"args", {{"openBrowser", false}, {"onReady", "__CHANNEL__:7"}}},
        {"id", 1}}.dump());
    std::optional<Json> ready;
    while (auto line = app->next_line(kPatience)) {
        auto parsed = util::parse_strict(*line);
        if (parsed.ok() && parsed->value("channel", 0) == 7) {
            ready = *parsed;
            break;
        }
    }
    ASSERT_TRUE(ready) << app->error_output();
    EXPECT_EQ((*ready)["message"]["browserOpened"], false);
    const auto closed = std::chrono::steady_clock::now();
    app->close_input();
    // No one is left to finish the sign-in: it ends at once, not after the
    // drain patience.
    EXPECT_EQ(app->wait_exit(std::chrono::seconds(25)), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - closed, std::chrono::seconds(3));
}

TEST_F(Quillmorne, ClosingTheMainWindowHidesIt) {
    auto app = launch();
    app->send(R"({"shell":"close-window","args":{"label":"main"},"id":100})");
    std::optional<Json> answer;
    while (auto line = app->next_line(kPatience)) {
        auto parsed = util::parse_strict(*line);
        if (parsed.ok() && parsed->value("id", -1) == 100) {
            answer = *parsed;
            break;
        }
    }
    ASSERT_TRUE(answer);
    EXPECT_EQ((*answer)["ok"], true);
    EXPECT_EQ((*answer)["value"]["closed"], false);
    // The window still exists: its page can still call.
    EXPECT_EQ(call(*app, "store_get", {{"key", "x"}})["ok"], true);
    EXPECT_EQ(call(*app, "quit_from_tray")["value"], Json());
    EXPECT_EQ(app->wait_exit(kPatience), 0);
}

TEST_F(Quillmorne, ASecondLaunchHandsOffAndTheFirstOpensAbout) {
    auto first = launch();
    ASSERT_EQ(call(*first, "store_get", {{"key", "x"}})["ok"], true);  // running and set up

    auto second = launch({"--open-about"});
    EXPECT_EQ(second->wait_exit(kPatience), 0) << second->error_output();

    // The event reaches the first instance's pages; a later answer flushes it.
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    while (events_named("open-about") == 0 && std::chrono::steady_clock::now() < deadline)
        call(*first, "store_get", {{"key", "x"}});
    EXPECT_EQ(events_named("open-about"), 1u);
    EXPECT_EQ(count_of(log(), "quillmorne starting version=0.9.0"),
              2u);  // both starts share the log

    const auto quit = call(*first, "quit_from_tray");
    EXPECT_EQ(quit["ok"], true);
    EXPECT_TRUE(quit["value"].is_null());
    EXPECT_EQ(first->wait_exit(kPatience), 0);
}

TEST_F(Quillmorne, BothProfileFoldersStopTheStart) {
    fs::create_directories(support() / "de.qvd.orvel");
    fs::create_directories(data());
    auto app = launch();
    EXPECT_EQ(app->wait_exit(kPatience), 101);
    EXPECT_NE(app->error_output().find(
                  "Could not migrate the previous desktop profile: Both old and new app "
                  "profiles exist; automatic data migration is unsafe"),
              std::string::npos)
        << app->error_output();
    EXPECT_FALSE(fs::exists(data() / "quillmorne.db"));
}

TEST_F(Quillmorne, AStoreThatCannotOpenStopsTheStart) {
    fs::create_directories(data() / "quillmorne.db");  // a folder where the database belongs
    auto app = launch();
    EXPECT_EQ(app->wait_exit(kPatience), 101);
    EXPECT_NE(app->error_output().find("failed to initialize SQLite storage: "), std::string::npos)
        << app->error_output();
    EXPECT_NE(log().find("[PANIC] thread=main at="), std::string::npos);
}

// A settings file with a bad sector stops nothing: the program starts with
// the settings that can still be read, keeps the damaged file aside, logs it,
// and leaves the notice for Home.
TEST_F(Quillmorne, ADamagedSettingsFileIsSetAsideAndTheStartGoesOn) {
    fs::create_directories(data());
    const fs::path db_path = data() / "quillmorne.db";
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(db_path.c_str(), &db), SQLITE_OK);
    std::string sql =
        "CREATE TABLE app_settings (key TEXT PRIMARY KEY, value_json TEXT NOT NULL, updated_at "
        "INTEGER NOT NULL);"
        "INSERT INTO app_settings VALUES ('e2e.kept', '\"first\"', 1);";
    for (int n = 0; n < 60; ++n)
        sql += "INSERT INTO app_settings VALUES ('e2e.row" + std::to_string(n) + "', '\"" +
               std::string(200, 'x') + "\"', 1);";
    ASSERT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(db);
    const auto leaves = leaf_pages(db_path, "app_settings");
    ASSERT_GE(leaves.size(), 3u);
    damage_page(db_path, leaves.back());
    const std::string damaged = file_bytes(db_path);

    auto app = launch();
    EXPECT_EQ(call(*app, "store_get", {{"key", "e2e.kept"}})["value"], "first");
    const auto notice = call(*app, "store_get", {{"key", "device:settingsRecovered"}})["value"];
    EXPECT_EQ(notice["code"], "quillmorne_error:settings:recovered") << notice;
    const auto kept = kept_files(db_path);
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(notice["kept"], kept[0].filename().string());
    EXPECT_GT(notice["carried"].get<int>(), 1);
    EXPECT_LT(notice["carried"].get<int>(), 61);
    EXPECT_TRUE(log_has("quillmorne.db was damaged: set aside as " + kept[0].filename().string()));
    app->close_input();
    EXPECT_EQ(app->wait_exit(kPatience), 0);
    EXPECT_EQ(file_bytes(kept[0]), damaged);
}

TEST_F(Quillmorne, AWarnFilterKeepsTheInfoLinesOut) {
    auto app = launch({}, "warn");
    ASSERT_EQ(call(*app, "store_get", {{"key", "x"}})["ok"], true);
    app->close_input();
    EXPECT_EQ(app->wait_exit(kPatience), 0);
    const auto text = log();
    EXPECT_EQ(text.find("[startup]"), std::string::npos);
    EXPECT_EQ(text.find("quillmorne starting"), std::string::npos);
    EXPECT_EQ(text.find("[environment]"), std::string::npos);
}

TEST_F(Quillmorne, ALegacyDatabaseIsMovedIntoPlace) {
    fs::create_directories(data());
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open((data() / "velno.db").c_str(), &db), SQLITE_OK);
    ASSERT_EQ(
        sqlite3_exec(db, "CREATE TABLE legacy_marker(x); INSERT INTO legacy_marker VALUES (42);",
                     nullptr, nullptr, nullptr),
        SQLITE_OK);
    sqlite3_close(db);

    auto app = launch();
    ASSERT_EQ(call(*app, "store_get", {{"key", "x"}})["ok"], true);
    EXPECT_FALSE(fs::exists(data() / "velno.db"));
    ASSERT_TRUE(fs::exists(data() / "quillmorne.db"));
    ASSERT_EQ(
        sqlite3_open_v2((data() / "quillmorne.db").c_str(), &db, SQLITE_OPEN_READONLY, nullptr),
        SQLITE_OK);
    int value = 0;
    sqlite3_exec(
        db, "SELECT x FROM legacy_marker",
        [](void* out, int, char** values, char**) {
            *static_cast<int*>(out) = std::atoi(values[0]);
            return 0;
        },
        &value, nullptr);
    sqlite3_close(db);
    EXPECT_EQ(value, 42);
    app->close_input();
    EXPECT_EQ(app->wait_exit(kPatience), 0);
}

// The headless program maps no desktop toolkit library: it links none, and
// hands over to its sibling only when the desktop shell is wanted.
TEST_F(Quillmorne, TheHeadlessRunLoadsNoToolkitLibrary) {
    auto app = launch();
    ASSERT_EQ(call(*app, "store_get", {{"key", "x"}})["ok"], true);
    const std::string maps = read_file("/proc/" + std::to_string(app->pid()) + "/maps");
    ASSERT_FALSE(maps.empty());
    for (const char* library : {"libgtk-3", "libgdk-3", "libwebkit2gtk", "libjavascriptcoregtk"})
        EXPECT_EQ(maps.find(library), std::string::npos) << library;
    // Nor the HTTP client's, the credential store's, the signature checks',
    // the update unpacker's, the meeting recording's encoders and the meeting
    // text's Unicode library (with what they bring): they load at first use.
    for (const char* library :
         {"libcurl", "libsecret-1", "libgnutls", "libkrb5", "libssl", "libcrypto", "libsodium",
          "libarchive", "libxml2", "libnettle", "liblzma", "libzstd", "libFLAC", "libogg",
          "libturbojpeg", "libicuuc", "libicudata"})
        EXPECT_EQ(maps.find(library), std::string::npos) << library;
    app->close_input();
    EXPECT_EQ(app->wait_exit(kPatience), 0);
}

// Without a choice the headless program hands over to the desktop program,
// which (no display here) runs the headless shell itself and says so.
TEST_F(Quillmorne, WithoutAChoiceTheDesktopProgramTakesOver) {
    auto app =
        launch({}, "info", {{"QUILLMORNE_SHELL", ""}, {"DISPLAY", ""}, {"WAYLAND_DISPLAY", ""}});
    ASSERT_EQ(call(*app, "store_get", {{"key", "x"}})["ok"], true);
    app->close_input();
    EXPECT_EQ(app->wait_exit(kPatience), 0);
    const auto error = app->error_output();
    if (fs::exists(fs::path(QM_BINARY).parent_path() / "quillmorne-gtk")) {
        EXPECT_NE(error.find("no display can be opened: running the headless shell"),
                  std::string::npos)
            << error;
    } else {
        EXPECT_NE(error.find("this build has no GTK shell: running the headless shell"),
                  std::string::npos)
            << error;
    }
}

// The simulated Mac starts as the script says: a German system, launched as
// a login item. The menu is built from the same language the pages are
// given; the launch stays hidden, and only the lines after the decision say
// login=true.
TEST_F(Quillmorne, AWorldScriptPreparesTheMachineBeforeTheStart) {
    auto app = launch(
        {}, "info",
        {world_script(
            R"({"sim":"system.set_languages","args":{"languages":["de-DE","en-US"]}})"
            "\n"
            R"({"sim":"system.set_launch_event","args":{"eventId":"oapp","propData":"lgit"}})"
            "\n")});
    const auto language = call(*app, "get_system_ui_language");
    EXPECT_EQ(language["ok"], true);
    EXPECT_EQ(language["value"], "de");
    ASSERT_TRUE(log_has("[startup] phase=setup"));
    const auto text = log();
    EXPECT_NE(text.find("Launched with --minimized, staying hidden in tray"), std::string::npos);
    EXPECT_NE(text.find("login=false", text.find("phase=hook")), std::string::npos);
    EXPECT_LT(text.find("login=false", text.find("phase=hook")), text.find("phase=setup"));
    EXPECT_NE(text.find("login=true", text.find("phase=setup")), std::string::npos);
    EXPECT_EQ(text.find("Main window shown"), std::string::npos);
    app->close_input();
    EXPECT_EQ(app->wait_exit(kPatience), 0);
}

// A login-item service that is missing from the first instruction on: the
// start goes on, says why, and leaves the first-start marker for next time.
TEST_F(Quillmorne, AFailedLoginItemSyncAtStartIsLoggedAndTheStartGoesOn) {
    auto app = launch(
        {}, "info",
        {world_script(R"({"sim":"login_item.set","args":{"status":0,"servicePresent":false}})")});
    EXPECT_EQ(call(*app, "store_get", {{"key", "autoLaunchInitialized"}})["value"], Json());
    ASSERT_TRUE(log_has("[startup] phase=setup"));
    EXPECT_NE(log().find("Could not inspect auto-launch: SMAppService.mainAppService unavailable"),
              std::string::npos);
    app->close_input();
    EXPECT_EQ(app->wait_exit(kPatience), 0);
}

TEST_F(Quillmorne, ABadWorldScriptStopsTheStartWithItsLine) {
    auto app = launch({}, "info",
                      {world_script(R"({"sim":"system.set_languages","args":{"languages":["de"]}})"
                                    "\n"
                                    R"({"sim":"no.such.operation","args":{}})"
                                    "\n")});
    EXPECT_EQ(app->wait_exit(kPatience), 101);
    const auto error = app->error_output();
    EXPECT_NE(error.find("the initial world script failed: " + (home_ / "world.jsonl").string() +
                         ": line 2: "),
              std::string::npos)
        << error;
    EXPECT_FALSE(fs::exists(data()));  // stopped before anything was written
}

// sinceProcessMs counts from the first step of the program's own start, not
// from the creation of the process: a program that ran in the same process
// before ours (here a shell that waits, then execs us) does not count.
TEST_F(Quillmorne, SinceProcessCountsFromTheProgramsFirstStep) {
    auto app = launch({"-c", "sleep 2; exec \"$0\"", QM_BINARY}, "info", {}, "/bin/sh");
    ASSERT_EQ(call(*app, "store_get", {{"key", "x"}})["ok"], true);
    ASSERT_TRUE(log_has("[startup] phase=setup"));
    EXPECT_LT(since_process_ms("hook"), 2000);
    EXPECT_GE(since_process_ms("setup"), since_process_ms("hook"));
    app->close_input();
    EXPECT_EQ(app->wait_exit(kPatience), 0);
}

// The restart replaces the process with a new start of the program, which
// takes the single-instance socket over and keeps serving the same driver.
TEST_F(Quillmorne, ARestartStartsTheProgramAgain) {
    auto app = launch();
    ASSERT_EQ(call(*app, "store_set", {{"key", "kept"}, {"value", 7}})["ok"], true);
    app->send(R"({"window":"main","cmd":"restart_app","args":{},"id":900})");
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    while (count_of(log(), "[startup] phase=setup") < 2 &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(count_of(log(), "[startup] phase=setup"), 2u) << app->error_output();
    EXPECT_EQ(call(*app, "store_get", {{"key", "kept"}})["value"], 7);
    EXPECT_EQ(call(*app, "quit_from_tray")["ok"], true);
    EXPECT_EQ(app->wait_exit(kPatience), 0);
}

// An install killed between setting the bundle aside and putting the new
// one in place: the next start puts the previous version back (the
// simulated Mac makes no bundle of its own there) and runs it.
TEST_F(Quillmorne, TheStartPutsBackABundleAnInterruptedUpdateSetAside) {
    const fs::path apps = home_ / ".cache" / "quillmorne-sim" / "Applications";
    const fs::path previous = apps / ".quillmorne.app.previous";
    fs::create_directories(previous / "Contents" / "MacOS");
    std::ofstream(previous / "Contents" / "MacOS" / "quillmorne") << "program";
    std::ofstream(previous / "Contents" / "Info.plist")
        << "<plist><dict><key>CFBundleShortVersionString</key><string>0.8.7</string>"
           "</dict></plist>";
    fs::create_directories(apps / ".quillmorne.app.incoming" / "quillmorne.app");

    auto app = launch({}, "info", {{"XDG_CACHE_HOME", (home_ / ".cache").string()}});
    const auto info = call(*app, "get_client_runtime_info");
    ASSERT_EQ(info["ok"], true) << info.dump();
    EXPECT_NE(info["value"].dump().find("0.8.7"), std::string::npos) << info.dump();
    EXPECT_TRUE(fs::exists(apps / "quillmorne.app" / "Contents" / "MacOS" / "quillmorne"));
    EXPECT_NE(read_file(apps / "quillmorne.app" / "Contents" / "Info.plist").find("0.8.7"),
              std::string::npos);
    EXPECT_FALSE(fs::exists(previous));
    EXPECT_FALSE(fs::exists(apps / ".quillmorne.app.incoming"));
    const auto text = log();
    EXPECT_NE(text.find("that an interrupted update left aside"), std::string::npos) << text;
    EXPECT_NE(text.find("quillmorne starting version=0.8.7"), std::string::npos) << text;
    app->close_input();
    EXPECT_EQ(app->wait_exit(kPatience), 0);
}

// The update road on the simulated Mac: the development program checks the
// stand-in's feed, downloads and verifies the release the stand-in signed,
// installs it over its bundle and relaunches into it; the new start settles
// the attempt and says where it came from.
TEST_F(Quillmorne, AnUpdateIsInstalledAndTheRelaunchRunsTheNewVersion) {
    const fs::path standin_dir = QM_E2E_STANDIN_DIR;
    fs::create_directories(standin_dir);
    fs::remove(standin_dir / "ca.pem");
    fs::remove(standin_dir / "update-key.pub");
    Child standin(QM_STANDIN_PROGRAM,
                  {"--port", QM_E2E_STANDIN_PORT, "--ca-file", (standin_dir / "ca.pem").string(),
                   "--update-key-file", (standin_dir / "update-key.pub").string(),
                   "--update-version", "0.9.1"},
                  {});
    const auto origin = standin.next_line(kPatience);
    ASSERT_TRUE(origin) << standin.error_output();
    ASSERT_EQ(*origin, std::string("https://127.0.0.1:") + QM_E2E_STANDIN_PORT);

    // The program in a bundle-like folder whose channel file picks the
    // development profile.
    const fs::path contents = home_ / "build" / "Contents";
    fs::create_directories(contents / "MacOS");
    fs::create_directories(contents / "Resources" / "channel");
    std::ofstream(contents / "Resources" / "channel" / "channel.json")
        << R"({"environment": "development"})";
    const fs::path program = contents / "MacOS" / "quillmorne";
    std::error_code ec;
    fs::create_hard_link(QM_E2E_DEV_BINARY, program, ec);
    if (ec) fs::copy_file(QM_E2E_DEV_BINARY, program);
    const fs::path dev_data = support() / "de.quillmorne.desktop.dev";
    const fs::path world = home_ / ".cache" / "quillmorne-sim";
    const auto dev_log = [&] { return read_file(dev_data / "logs" / "quillmorne.log"); };

    auto app =
        launch({}, "info", {{"XDG_CACHE_HOME", (home_ / ".cache").string()}}, program.string());
    const auto checked = call(*app, "updates_check_now");
    ASSERT_EQ(checked["ok"], true) << checked.dump() << "\n" << dev_log();
    EXPECT_EQ(checked["value"]["phase"], "ready") << checked.dump() << "\n" << dev_log();
    EXPECT_EQ(checked["value"]["version"], "0.9.1");
    EXPECT_EQ(checked["value"]["currentVersion"], "0.9.0");

    app->send(R"({"window":"main","cmd":"updates_install_now","args":{},"id":950})");
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    while (count_of(dev_log(), "[startup] phase=setup") < 2 &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(count_of(dev_log(), "[startup] phase=setup"), 2u) << app->error_output() << dev_log();

    const auto text = dev_log();
    std::size_t at = 0;
    for (const char* expected :
         {"[updates] downloading 0.9.1", "[updates] 0.9.1 is ready",
          "[updates] installing 0.9.1 (manual=true)", "[updates] 0.9.1 installed; restarting",
          "[updates] updated from 0.9.0 to 0.9.1"}) {
        const auto found = text.find(expected, at);
        ASSERT_NE(found, std::string::npos) << expected << "\n" << text;
        at = found;
    }
    // The new start runs the installed bundle's version and settled the attempt.
    const auto now = call(*app, "updates_status")["value"];
    EXPECT_EQ(now["currentVersion"], "0.9.1") << now.dump();
    EXPECT_EQ(now["updatedFrom"], "0.9.0");
    EXPECT_EQ(now["error"], nullptr);
    EXPECT_EQ(call(*app, "store_get", {{"key", "device:updates.attempt"}})["value"], Json());
    EXPECT_EQ(call(*app, "store_get", {{"key", "device:updates.relaunch"}})["value"], Json());
    EXPECT_EQ(call(*app, "store_get", {{"key", "device:updates.updatedFrom"}})["value"], "0.9.0");
    EXPECT_NE(read_file(world / "Applications/quillmorne.app/Contents/Info.plist").find("0.9.1"),
              std::string::npos);
    EXPECT_TRUE(fs::exists(world / "Applications/.quillmorne.app.previous"));
    // The person started it: the new start shows the about view.
    const auto about_deadline = std::chrono::steady_clock::now() + kPatience;
    while (events_named("open-about") == 0 && std::chrono::steady_clock::now() < about_deadline)
        call(*app, "updates_status");
    EXPECT_EQ(events_named("open-about"), 1u);
    EXPECT_EQ(call(*app, "updates_dismiss_notice")["ok"], true);
    EXPECT_EQ(call(*app, "updates_status")["value"]["updatedFrom"], nullptr);
    EXPECT_EQ(call(*app, "quit_from_tray")["ok"], true);
    EXPECT_EQ(app->wait_exit(kPatience), 0);
}

// A dictation key pressed on the simulated keyboard reaches the pages, and a
// settings change restarts the hook with the stored shortcut.
TEST_F(Quillmorne, AFnPressReachesThePagesAndAChangedShortcutRestartsTheHook) {
    auto app = launch();
    ASSERT_TRUE(log_has("[ptt-lifecycle] macOS event tap installed")) << app->error_output();
    auto studio = [&] {
        std::vector<std::string> out;
        for (const auto& e : events_)
            if (e["event"] == "studio-mode-ptt")
                out.push_back(e["payload"]["mode"].get<std::string>() + " " +
                              e["payload"]["phase"].get<std::string>() + " " +
                              std::to_string(e["payload"]["vk"].get<int>()));
        return out;
    };
    auto key = [&](const char* op, int code) {
        app->send(Json{{"sim", op}, {"args", {{"code", code}}}, {"id", ++next_id_}}.dump());
    };
    // Answers flush the events sent before them.
    auto until = [&](const std::vector<std::string>& expect) {
        const auto deadline = std::chrono::steady_clock::now() + kPatience;
        while (studio() != expect && std::chrono::steady_clock::now() < deadline) {
            call(*app, "get_system_ui_language");
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return studio() == expect;
    };
    key("keys.press", 63);
    key("keys.release", 63);
    EXPECT_TRUE(until({"flow down 256", "flow up 256", "flow released 256"}));
    for (const auto& e : events_)
        if (e["event"] == "studio-mode-ptt") {
            EXPECT_EQ(e["payload"]["source"], "macos_tap");
        }
    EXPECT_TRUE(log_has("[native] [studio] phase=down mode=flow vk=256 source=macos_tap"));

    EXPECT_EQ(call(*app, "store_set", {{"key", "studio.shortcut.flow"}, {"value", "F5"}})["ok"],
              true);
    EXPECT_EQ(call(*app, "shortcuts_changed")["ok"], true);
    EXPECT_TRUE(
        log_has("[ptt-lifecycle] start() called ptt_setting= hf_setting= studio_flow=F5 "
                "studio_true=ControlLeft+MetaLeft"));
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    while (count_of(log(), "[ptt-lifecycle] macOS event tap installed") < 2 &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(count_of(log(), "[ptt-lifecycle] macOS event tap installed"), 2u);
    key("keys.press", 96);  // F5
    key("keys.release", 96);
    EXPECT_TRUE(until({"flow down 256", "flow up 256", "flow released 256", "flow down 116",
                       "flow up 116", "flow released 116"}));
    EXPECT_EQ(call(*app, "quit_from_tray")["ok"], true);
    EXPECT_EQ(app->wait_exit(kPatience), 0);
}

// A Zoom call the world script starts: with meeting mode on, the detector's
// first poll finds it, offers it and opens the meeting window; a meeting hot
// key then reaches the pages.
TEST_F(Quillmorne, AScriptedZoomCallIsDetectedOfferedAndOpened) {
    auto app = launch(
        {}, "info",
        {world_script(
            R"({"sim":"workspace.add_app","args":{"pid":501,"bundleId":"us.zoom.xos"}})"
            "\n"
            R"({"sim":"audio.set_process","args":{"object":1001,"pid":501,"runningInput":true,"bundleId":"us.zoom.xos"}})"
            "\n")});
    ASSERT_EQ(
        call(*app, "meeting_configure",
             {{"enabled", true}, {"detect", true}, {"hotkey", true}, {"protected", true}})["ok"],
        true);
    // Skip ahead to the first poll (again, should the detector not sleep yet).
    bool detected = false;
    for (int i = 0; i < 40 && !detected; ++i) {
        ASSERT_EQ(call(*app, "meeting_hotkeys_taken")["ok"], true);
        app->send(R"({"sim":"clock.advance","args":{"ms":4000}})");
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        detected = log().find("[meeting] call detected in Zoom") != std::string::npos;
    }
    ASSERT_TRUE(log_has("[meeting] call detected in Zoom")) << log();
    Json pending;
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    while (std::chrono::steady_clock::now() < deadline) {
        pending = call(*app, "meeting_take_pending")["value"];
        if (pending.is_object() && pending["offer"].is_object()) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_TRUE(pending["offer"].is_object()) << pending.dump();
    EXPECT_EQ(pending["offer"]["app"], "Zoom");
    EXPECT_EQ(pending["offer"]["icon"].get<std::string>().size(), 21848u);
    // Control+Option+A with the window open: "assist" reaches the pages.
    app->send(R"({"sim":"hotkeys.press","args":{"keyCode":0}})");
    while (events_named("meeting://hotkey") == 0 && std::chrono::steady_clock::now() < deadline)
        (void)call(*app, "meeting_hotkeys_taken");
    EXPECT_EQ(events_named("meeting://hotkey"), 1u);
    app->close_input();
    EXPECT_EQ(app->wait_exit(kPatience), 0);
}

}  // namespace

// One dictation as the page plays it, on the simulated Mac: the shortcut
// goes down in Notes, the page takes the recording context and shows the
// overlay, and at the end the text lands in Notes' field while the person's
// own pasteboard comes back once the restore is due. Then a password field:
// the text is refused, stays on the pasteboard and shows in the overlay.
TEST_F(Quillmorne, ADictationRoadInsertsTheTextAndGivesThePasteboardBack) {
    auto app = launch(
        {}, "info",
        {world_script(
            R"({"sim":"apps.add_text_app","args":{"pid":501,"name":"Notes","bundleId":"com.example.notes"}})"
            "\n"
            R"({"sim":"apps.add_text_app","args":{"pid":502,"name":"Vault","bundleId":"com.example.vault","subrole":"AXSecureTextField"}})"
            "\n"
            R"({"sim":"workspace.set_frontmost","args":{"pid":501}})"
            "\n"
            R"({"sim":"pasteboard.set_items","args":{"items":[{"public.utf8-plain-text":"the person's own words","public.html":"<b>own</b>"}]}})"
            "\n")});
    ASSERT_TRUE(log_has("[ptt-lifecycle] macOS event tap installed")) << app->error_output();
    auto sim = [&](const char* op, Json args = Json::object()) {
        const int id = ++next_id_;
        app->send(Json{{"sim", op}, {"args", std::move(args)}, {"id", id}}.dump());
        while (auto line = app->next_line(kPatience)) {
            auto parsed = util::parse_strict(*line);
            if (!parsed.ok()) continue;
            if (parsed->contains("event")) {
                events_.push_back(*parsed);
                continue;
            }
            if (parsed->value("id", -1) == id) {
                EXPECT_EQ((*parsed)["ok"], true) << op << ": " << parsed->dump();
                return (*parsed)["value"];
            }
        }
        ADD_FAILURE() << "no answer to " << op;
        return Json();
    };
    auto fallback_states = [&] {
        std::vector<Json> out;
        for (const auto& e : events_)
            if (e["event"] == "overlay-state" && e["payload"].value("state", "") == "fallback")
                out.push_back(e["payload"]);
        return out;
    };

    // Shortcut down: the page hears of it.
    sim("keys.press", {{"code", 63}});
    auto deadline = std::chrono::steady_clock::now() + kPatience;
    while (events_named("studio-mode-ptt") == 0 && std::chrono::steady_clock::now() < deadline)
        (void)call(*app, "get_system_ui_language");
    ASSERT_EQ(events_named("studio-mode-ptt"), 1u);

    const auto start = call(*app, "get_recording_context");
    ASSERT_EQ(start["ok"], true) << start.dump();
    const Json context = start["value"]["appContext"];
    EXPECT_EQ(context["reason"], "recording_start");
    EXPECT_EQ(context["hwnd"], "501");
    EXPECT_EQ(context["processName"], "Notes");
    EXPECT_EQ(start["value"]["probe"]["verdict"], "editable");
    ASSERT_EQ(call(*app, "present_overlay", {{"data", {{"state", "listening"}}}})["ok"], true);
    sim("keys.release", {{"code", 63}});

    const auto pasted = call(*app, "paste_text",
                             {{"text", "Dear team, the build is green."},
                              {"hwnd", context["hwnd"]},
                              {"focusHwnd", context["focusHwnd"]},
                              {"restoreClipboard", true},
                              {"targetPid", context["pid"]}});
    ASSERT_EQ(pasted["ok"], true) << pasted.dump();
    EXPECT_EQ(pasted["value"], Json({{"ok", true},
                                     {"strategy", "clipboard_cmd_v"},
                                     {"reason", nullptr},
                                     {"detail", "pid=501"},
                                     {"uncertain", false}}));
    EXPECT_EQ(sim("apps.field_text", {{"pid", 501}}), "Dear team, the build is green.");
    EXPECT_TRUE(log_has("[paste] pre-probed hwnd target=501 focus=501"));

    // The restore is due 500 ms after the delivery: skip ahead to it.
    const Json restored = Json::array({{{"public.utf8-plain-text", "the person's own words"},
                                        {"public.html", "<b>own</b>"},
                                        {"org.nspasteboard.TransientType", ""}}});
    sim("clock.advance", {{"ms", 600}});
    deadline = std::chrono::steady_clock::now() + kPatience;
    while (sim("pasteboard.items") != restored && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(sim("pasteboard.items"), restored);
    EXPECT_TRUE(fallback_states().empty());

    // A password field: refused at delivery, the text stays for the person.
    // The foreground watcher tells the pages about the switch first.
    sim("workspace.set_frontmost", {{"pid", 502}});
    auto vault_contexts = [&] {
        std::vector<Json> out;
        for (const auto& e : events_)
            if (e["event"] == "active-app-context" && e["payload"].is_object() &&
                e["payload"].value("pid", 0) == 502)
                out.push_back(e["payload"]);
        return out;
    };
    deadline = std::chrono::steady_clock::now() + kPatience;
    while (vault_contexts().empty() && std::chrono::steady_clock::now() < deadline) {
        sim("clock.advance", {{"ms", 400}});
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_EQ(vault_contexts().size(), 1u);
    EXPECT_EQ(vault_contexts()[0]["reason"], "foreground_change");
    EXPECT_EQ(vault_contexts()[0]["processName"], "Vault");
    EXPECT_EQ(vault_contexts()[0]["isPassword"], true);
    const auto secure = call(*app, "get_recording_context");
    EXPECT_EQ(secure["value"]["probe"]["verdict"], "not_editable");
    EXPECT_EQ(secure["value"]["appContext"]["isPassword"], true);
    const auto refused = call(*app, "paste_text",
                              {{"text", "hunter2 is not a password"},
                               {"hwnd", "502"},
                               {"focusHwnd", "502"},
                               {"restoreClipboard", true},
                               {"targetPid", 502}});
    ASSERT_EQ(refused["ok"], true) << refused.dump();
    EXPECT_EQ(refused["value"], Json({{"ok", false},
                                      {"strategy", "overlay_fallback"},
                                      {"reason", "not_editable"},
                                      {"detail", "target_not_editable_at_delivery"},
                                      {"uncertain", false}}));
    EXPECT_EQ(sim("apps.field_text", {{"pid", 502}}), "");
    sim("clock.advance", {{"ms", 600}});
    EXPECT_EQ(sim("pasteboard.items"),
              Json::array({{{"public.utf8-plain-text", "hunter2 is not a password"}}}));
    deadline = std::chrono::steady_clock::now() + kPatience;
    while (fallback_states().empty() && std::chrono::steady_clock::now() < deadline)
        (void)call(*app, "get_system_ui_language");
    // The overlay's health checks may send the stored state again: each one
    // carries the text.
    const auto states = fallback_states();
    ASSERT_FALSE(states.empty());
    for (const auto& state : states) {
        EXPECT_EQ(state["text"], "hunter2 is not a password");
        EXPECT_EQ(state["reason"], "not_editable");
    }

    EXPECT_EQ(call(*app, "quit_from_tray")["ok"], true);
    EXPECT_EQ(app->wait_exit(kPatience), 0);
}
