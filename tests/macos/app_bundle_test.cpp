// The running bundle, running programs and the move into Applications.
#include "macos/app_bundle.h"

#include <signal.h>

#include <fstream>

#include "macos/runtime_info.h"
#include "support.h"

namespace quillmorne::macos::test {
namespace {

namespace fs = std::filesystem;

// The search goes from the executable upward and stops at the first folder whose name ends in
// .app, so an app nested in Outer.app yields Inner.app. The path itself may be the bundle, as
// /opt/Tool.app shows. A folder named just .app has no name before the suffix and does not count,
// nor does x.apps.
TEST(BundlePath, NearestAncestorWithAnAppName) {
    const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
        {"/Users/a/Downloads/Quill.app/Contents/MacOS/quill", "/Users/a/Downloads/Quill.app"},
        {"/Applications/Outer.app/Contents/Inner.app/Contents/MacOS/x",
         "/Applications/Outer.app/Contents/Inner.app"},
        {"/private/var/folders/x/AppTranslocation/ABC/d/Q.app/Contents/MacOS/q",
         "/private/var/folders/x/AppTranslocation/ABC/d/Q.app"},
        {"/usr/local/bin/quill", std::nullopt},
        {"/opt/.app/bin/q", std::nullopt},
        {"/opt/x.apps/bin/q", std::nullopt},
        {"/opt/Tool.app", "/opt/Tool.app"},
    };
    for (const auto& [exe, bundle] : cases) {
        // The path is turned into a string before comparing, so one check covers both a wrong
        // bundle and a bundle found where none is expected.
        auto found = bundle_path_of(exe);
        EXPECT_EQ(found ? std::optional<std::string>(found->string()) : std::nullopt, bundle)
            << exe;
    }
}

// Real-time signals are named by their distance from an end of the range: three above the start is
// SIGRTMIN+3, two below the end is SIGRTMAX-2. Zero, negative numbers and the number just past
// SIGRTMAX get the fixed text instead.
TEST(SignalNames, EverySignalHasItsName) {
    const std::vector<std::pair<int, std::string>> cases = {
        {SIGHUP, "SIGHUP"},
        {SIGKILL, "SIGKILL"},
        {SIGSEGV, "SIGSEGV"},
        {SIGTERM, "SIGTERM"},
        {SIGCHLD, "SIGCHLD"},
        {SIGCONT, "SIGCONT"},
        {SIGSTOP, "SIGSTOP"},
        {SIGTSTP, "SIGTSTP"},
        {SIGURG, "SIGURG"},
        {SIGXCPU, "SIGXCPU"},
        {25, "SIGXFSZ"},
        {SIGVTALRM, "SIGVTALRM"},
        {SIGPROF, "SIGPROF"},
        {SIGWINCH, "SIGWINCH"},
        {SIGSYS, "SIGSYS"},
        {SIGRTMIN, "SIGRTMIN"},
        {SIGRTMIN + 3, "SIGRTMIN+3"},
        {SIGRTMAX - 2, "SIGRTMAX-2"},
        {SIGRTMAX, "SIGRTMAX"},
        {0, "unknown signal"},
        {-4, "unknown signal"},
        {SIGRTMAX + 1, "unknown signal"},
    };
    for (const auto& [sig, name] : cases) EXPECT_EQ(signal_name(sig), name) << sig;
    // Every number up to the last real-time signal is named.
    for (int sig = 1; sig <= SIGRTMAX; ++sig) {
        // The loop also crosses any numbers between the last classic signal and SIGRTMIN. The
        // rfind with position 0 is a prefix test: "unknown signal" would give npos, not 0.
        auto name = signal_name(sig);
        EXPECT_EQ(name.rfind("SIG", 0), 0u) << sig << " " << name;
    }
}

class AppBundleTest : public SimMac {
  protected:
    AppBundle bundle() { return AppBundle(ports()); }
    FakeApp app;
};

TEST_F(AppBundleTest, RunExpectSuccessTexts) {
    // The bundle is made before the programs are set up below, so it has to look them up in the
    // simulated system at each run.
    auto b = bundle();
    EXPECT_TRUE(b.run_expect_success({"/usr/bin/xattr", "-dr"}));
    // The first status field tells whether a signal ended the program, and the second is then the
    // signal number or otherwise the exit code: {false, 1} reads "exit status: 1", {true, 25}
    // reads "signal: 25 (SIGXFSZ)".
    sim::SimProgram failing;
    failing.status = {false, 1};
    sys_.process->set_program("/usr/bin/ditto", failing);
    // Each argument is quoted on its own and an inner quote is escaped, so "/a b" is still seen as
    // one argument in the message.
    EXPECT_EQ(b.run_expect_success({"/usr/bin/ditto", "/a b", "/c\"d"}).error(),
              R"("/usr/bin/ditto" "/a b" "/c\"d" failed with exit status: 1)");
    for (auto [sig, name] : {std::pair{SIGKILL, "SIGKILL"}, std::pair{25, "SIGXFSZ"}}) {
        sim::SimProgram killed;
        killed.status = {true, sig};
        sys_.process->set_program("/usr/bin/open", killed);
        EXPECT_EQ(b.run_expect_success({"/usr/bin/open", "-n"}).error(),
                  "\"/usr/bin/open\" \"-n\" failed with signal: " + std::to_string(sig) + " (" +
                      name + ")");
    }
    // A program that cannot be started has no status to report, so the error is the bare system
    // text without the command line.
    EXPECT_EQ(b.run_expect_success({"/usr/bin/missing"}).error(),
              "No such file or directory (os error 2)");
}

// A file that cannot be opened reads as an empty string, so callers that must tell missing from
// empty have to check for existence themselves.
std::string read(const fs::path& p) {
    std::ifstream in(p);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Every outcome of the move, driven through the simulated world's operations
// on a fresh world each: nothing outside the world's root is touched.
TEST(MoveToApplications, EveryOutcomeThroughTheWorld) {
    using util::Json;
    const std::string downloads = "/Users/a/Downloads/Quill.app";
    const std::string target = "/Applications/Quill.app";
    // The staging and previous copies sit beside the target, so installing, setting aside and
    // restoring are all renames within one folder.
    const std::string staging = "/Applications/.Quill.app.incoming";
    const std::string previous = "/Applications/.Quill.app.previous";
    const std::string ditto_failed =
        "\"/usr/bin/ditto\" \"" + downloads + "\" \"" + staging + "\" failed with exit status: 1";
    // The path is the one being renamed from, which selects the step that fails: staging is the
    // install, target is moving the old copy aside, previous is putting it back. The error is an
    // errno value, such as 13 for "Permission denied".
    auto fail_rename = [](const std::string& path, int error) {
        return std::pair<std::string, Json>{"files.fail",
                                            {{"op", "rename"}, {"path", path}, {"error", error}}};
    };
    struct Case {
        const char* name;
        std::string executable;
        bool old_copy;
        std::vector<std::pair<std::string, Json>> script;
        std::optional<std::string> error;  // none: success, the app exits with 0
        std::string target_holds;          // "new", "old" or "" (no target)
        // True where the copy was finished but a rename then failed. When ditto itself fails,
        // nothing may remain in staging.
        bool staging_left = false;
        bool bundle_on_disk = true;
    };
    // Starting from Applications still runs the full copy and swap, with the bundle as its own
    // source, so the target holds "old" afterwards.
    const std::vector<Case> cases = {
        {"first install", downloads, false, {}, std::nullopt, "new"},
        {"an older copy is replaced", downloads, true, {}, std::nullopt, "new"},
        {"started from the Applications folder itself", target, true, {}, std::nullopt, "old"},
        {"xattr failing is ignored",
         downloads,
         false,
         {{"process.set_program", {{"path", "/usr/bin/xattr"}, {"exitCode", 1}}}},
         std::nullopt,
         "new"},
        {"no bundle", "/usr/local/bin/quill", false, {}, "app bundle not found", ""},
        {"ditto fails",
         downloads,
         true,
         {{"process.set_program", {{"path", "/usr/bin/ditto"}, {"exitCode", 1}}}},
         ditto_failed,
         "old"},
        {"the bundle is missing on disk", downloads, false, {}, ditto_failed, "", false, false},
        {"the install rename fails",
         downloads,
         false,
         {fail_rename(staging, 13)},
         "cannot install " + target + ": Permission denied (os error 13)",
         "",
         true},
        {"the old copy cannot move aside",
         downloads,
         true,
         {fail_rename(target, 16)},
         "cannot replace " + target + ": Device or resource busy (os error 16)",
         "old",
         true},
        {"the new copy cannot move in: the old one is put back",
         downloads,
         true,
         {fail_rename(staging, 13)},
         "cannot install " + target + ": Permission denied (os error 13)",
         "old",
         true},
        {"neither the new nor the old copy moves in",
         downloads,
         true,
         {fail_rename(staging, 13), fail_rename(previous, 2)},
         "cannot install " + target +
             ": Permission denied (os error 13); cannot restore the previous copy from " +
             previous + ": No such file or directory (os error 2)",
         "",
         true},
        {"open fails after the copy is in place",
         downloads,
         false,
         {{"process.set_program",
           {{"path", "/usr/bin/open"}, {"startError", "Exec format error"}}}},
         "Exec format error",
         "new"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new world for each case keeps the failures set by one script from reaching the next.
        auto sim = quillmorne::testing::make_sim();
        auto& world = *sim.world;
        auto host = [&](const std::string& p) { return sim.services.files->host_path(p); };
        // For the "no bundle" case this gives /usr/local/bin/quill/Contents/MacOS/quill, which has
        // no .app folder above it.
        ASSERT_TRUE(world.handle("system.set_executable_path",
                                 {{"path", c.executable + "/Contents/MacOS/quill"}}));
        if (c.executable == downloads)
            std::ofstream(host(downloads + "/Contents/MacOS/quill")) << "new";
        if (c.old_copy) {
            ASSERT_TRUE(world.handle("files.create", {{"path", target + "/Contents/MacOS/quill"}}));
            std::ofstream(host(target + "/Contents/MacOS/quill")) << "old";
            // A stale staging folder has to be cleared before copying, because ditto merges into
            // an existing folder and the leftover would be installed along with the app.
            ASSERT_TRUE(world.handle("files.create", {{"path", staging + "/leftover"}}));
        }
        // This has to follow the write of the executable above, so that the path is still known to
        // the world but ditto finds no source.
        if (!c.bundle_on_disk) fs::remove_all(host("/Users"));
        for (const auto& [op, args] : c.script) ASSERT_TRUE(world.handle(op, args)) << op;

        FakeApp app;
        AppBundle bundle(*sim.ports);
        auto moved = bundle.move_to_applications(app);
        if (c.error) {
            ASSERT_FALSE(moved);
            EXPECT_EQ(moved.error(), *c.error);
            // After a failed move the app must keep running, so no exit may have been requested.
            EXPECT_TRUE(app.exit_codes().empty());
        } else {
            ASSERT_TRUE(moved) << moved.error();
            EXPECT_EQ(app.exit_codes(), std::vector<int>{0});
            auto runs = sim.services.process->runs();
            // The three runs are the copy, the quarantine removal and the launch. An xattr run
            // that fails still counts as one of them.
            ASSERT_EQ(runs.size(), 3u);
            // The quarantine mark is removed while the copy is still in staging, before it takes
            // the target's place.
            EXPECT_EQ(runs[1], (std::vector<std::string>{"/usr/bin/xattr", "-dr",
                                                         "com.apple.quarantine", staging}));
            EXPECT_EQ(runs[2], (std::vector<std::string>{"/usr/bin/open", "-n", target}));
        }
        const auto exe = host(target + "/Contents/MacOS/quill");
        EXPECT_EQ(fs::exists(exe) ? read(exe) : std::string(), c.target_holds);
        EXPECT_FALSE(fs::exists(host(target + "/leftover")));
        // Checked on success too, where the rename to the target must have used staging up.
        EXPECT_EQ(fs::exists(host(staging)), c.staging_left);
        // Only checked on success: when the restore fails as well, the old copy stays under this
        // name and the error text points to it.
        if (!c.error) {
            EXPECT_FALSE(fs::exists(host(previous)));
        }
        if (c.executable == downloads && c.bundle_on_disk) {
            EXPECT_EQ(read(host(downloads + "/Contents/MacOS/quill")), "new");  // copied, not moved
        }
        // The world's root holds everything.
        EXPECT_EQ(host(target).string().rfind(sim.services.files->root().string(), 0), 0u);
    }
}

// The version shown and sent is the running bundle's (an update replaced the
// bundle, the program restarted in it); without a readable one the program's
// own. The runtime record answers the same version.
TEST(RunningVersion, TheRunningBundleDeclaresIt) {
    const std::string bundle = "/Applications/Quill.app";
    // The value part lands right after the version key, so each case varies only what follows that
    // key.
    auto plist = [](const std::string& value_part) {
        return "<?xml version=\"1.0\"?>\n<plist version=\"1.0\">\n<dict>\n"
               "  <key>CFBundleShortVersionString</key>\n  " +
               value_part + "\n</dict>\n</plist>\n";
    };
    // The version has to be a plain string directly after its key: with another key in between,
    // 9.9.9 is not picked up. 65 characters are too many. The updated case proves something only
    // while kClientVersion differs from 0.9.1.
    struct Case {
        const char* name;
        std::optional<std::string> info;  // none: no Info.plist
        std::string expected;
    } cases[] = {
        {"updated bundle", plist("<string>0.9.1</string>"), "0.9.1"},
        {"no Info.plist", std::nullopt, kClientVersion},
        {"another key in between", plist("<key>X</key><string>9.9.9</string>"), kClientVersion},
        {"empty value", plist("<string></string>"), kClientVersion},
        {"markup in the value", plist("<string>1.0<b>x</b></string>"), kClientVersion},
        {"over-long value", plist("<string>" + std::string(65, '1') + "</string>"), kClientVersion},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto sim = quillmorne::testing::make_sim();
        ASSERT_TRUE(sim.world->handle("system.set_executable_path",
                                      {{"path", bundle + "/Contents/MacOS/quill"}}));
        // This also provides the Contents folder for the Info.plist written next, since an
        // ofstream creates no folders.
        ASSERT_TRUE(
            sim.world->handle("files.create", {{"path", bundle + "/Contents/MacOS/quill"}}));
        if (c.info)
            std::ofstream(sim.services.files->host_path(bundle + "/Contents/Info.plist"))
                << *c.info;
        EXPECT_EQ(running_version(*sim.ports), c.expected);
        EXPECT_EQ(RuntimeInfo(*sim.ports).get_client_runtime_info()["clientVersion"], c.expected);
    }
    // Not in a bundle at all, or no ports: the program's own version.
    auto sim = quillmorne::testing::make_sim();
    ASSERT_TRUE(sim.world->handle("system.set_executable_path", {{"path", "/usr/local/bin/q"}}));
    EXPECT_EQ(running_version(*sim.ports), kClientVersion);
    // With default ports there is nothing to ask for the executable path or the file, and the call
    // must still answer.
    EXPECT_EQ(running_version(platform::Ports{}), kClientVersion);
}

}  // namespace
}  // namespace quillmorne::macos::test
