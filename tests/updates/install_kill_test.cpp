// An installation killed at any point between its file steps, as a crash or a
// forced quit would end it: the bundle's path always holds a whole
// application, and the next start clears what the install left beside it.
// Each kill runs in a forked child that SIGKILLs itself from the simulated
// file system's hook, so the parent sees exactly what a real kill leaves.

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>

#include "platform/sim/sim_platform.h"
#include "standin/updates_area.h"
#include "support/sim_clock.h"
#include "updates/updater.h"

using namespace quillmorne;
namespace fs = std::filesystem;
using platform::sim::SimFileSystem;

namespace {

const fs::path kAppBundle = "/Applications/quillmorne.app";
const fs::path kIncomingDir = "/Applications/.quillmorne.app.incoming";
const fs::path kPreviousDir = "/Applications/.quillmorne.app.previous";

class InterruptedInstall : public ::testing::Test {
  protected:
    platform::sim::SimPlatform sim_ = quillmorne::testing::make_sim();
    SimFileSystem& files() { return *sim_.services.files; }
    standin::SigningKey key_ = standin::make_signing_key();

    updates::Updater updater() {
        updates::UpdaterConfig config;
        config.public_key = standin::public_key_base64(key_);
        updates::InstallTarget target;
        target.files = sim_.services.files;
        target.bundle_path = [] { return std::optional<fs::path>(kAppBundle); };
        return updates::Updater(config, std::make_shared<net::ClientFactory>(), target);
    }
    updates::Release release(const standin::OfferedRelease& offered) {
        updates::Release r;
        r.version = offered.version;
        r.signature = offered.signature;
        return r;
    }
    std::optional<std::string> version_at(const fs::path& bundle) {
        return updates::bundle_short_version(files().host_path(bundle));
    }
    bool whole(const fs::path& bundle) {
        return fs::exists(files().host_path(bundle / "Contents/MacOS/quillmorne"));
    }
    bool present(const fs::path& path) { return fs::exists(files().host_path(path)); }

    // Runs the install in a child that kills itself just before its
    // `kill_at`-th file step (1-based). Answers whether the kill happened
    // (false: the child got through every step and installed).
    bool install_killed_at(int kill_at) {
        const auto offered = standin::signed_release(key_, "0.9.1");
        auto u = updater();
        const auto r = release(offered);
        const pid_t child = ::fork();
        if (child == 0) {
            int step = 0;
            files().set_before_op([&](SimFileSystem::Op, const fs::path&) {
                if (++step == kill_at) ::raise(SIGKILL);
            });
            const bool ok = static_cast<bool>(u.install(r, offered.archive));
            ::_exit(ok ? 0 : 1);
        }
        int status = 0;
        EXPECT_EQ(::waitpid(child, &status, 0), child);
        if (WIFSIGNALED(status)) {
            EXPECT_EQ(WTERMSIG(status), SIGKILL);
            return true;
        }
        EXPECT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 0) << "the install failed without a kill";
        return false;
    }
};

TEST_F(InterruptedInstall, AKillAtAnyStepLeavesAWholeApplication) {
    ASSERT_TRUE(whole(kAppBundle));
    int kill_at = 1;
    for (; kill_at < 20; ++kill_at) {
        SCOPED_TRACE("killed before file step " + std::to_string(kill_at));
        // Each round starts from the installed old version.
        fs::remove_all(files().host_path(kIncomingDir));
        fs::remove_all(files().host_path(kPreviousDir));
        const bool killed = install_killed_at(kill_at);
        // Right after the kill, before any repair: the bundle is whole, the
        // old version or the new one.
        ASSERT_TRUE(whole(kAppBundle));
        const auto after_kill = version_at(kAppBundle);
        EXPECT_TRUE(after_kill == std::nullopt || after_kill == "0.9.1");
        // The next start leaves nothing beside the bundle but the previous one.
        updates::recover_interrupted_install(files(), kAppBundle);
        EXPECT_TRUE(whole(kAppBundle));
        EXPECT_EQ(version_at(kAppBundle), after_kill);
        EXPECT_FALSE(present(kIncomingDir));
        if (!killed) {
            EXPECT_EQ(after_kill, "0.9.1");
            EXPECT_TRUE(whole(kPreviousDir));
            EXPECT_EQ(version_at(kPreviousDir), std::nullopt);  // the old one, kept
            break;
        }
        // The new version back to the old one for the next round.
        if (after_kill == "0.9.1") {
            fs::remove_all(files().host_path(kAppBundle));
            if (whole(kPreviousDir)) {
                fs::rename(files().host_path(kPreviousDir), files().host_path(kAppBundle));
            } else {
                // The old one was only in the incoming folder, which the
                // repair removed: made again.
                ASSERT_TRUE(files().create(kAppBundle / "Contents/MacOS/quillmorne", false));
            }
        }
    }
    EXPECT_LT(kill_at, 20) << "the install never got through";
    EXPECT_GE(kill_at, 3);  // it has several steps to be killed between
}

// What an older install (two renames) or a failed exchange left: the start
// puts the bundle back and removes the unpacked archive; a present bundle
// is never replaced by the previous version.
TEST_F(InterruptedInstall, TheStartRepairsWhatAnInterruptedInstallLeft) {
    struct Case {
        const char* name;
        bool bundle;
        bool previous;
        bool incoming;
        std::size_t lines;
        bool bundle_is_previous;
    } cases[] = {
        {"nothing left", true, false, false, 0, false},
        {"bundle moved aside", false, true, false, 1, true},
        {"bundle moved aside, archive unpacked", false, true, true, 2, true},
        {"unpacked archive left", true, false, true, 1, false},
        {"installed, previous kept", true, true, false, 0, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (const auto& p : {kAppBundle, kPreviousDir, kIncomingDir})
            fs::remove_all(files().host_path(p));
        if (c.bundle) {
            ASSERT_TRUE(files().create(kAppBundle / "Contents/MacOS/quillmorne", false));
        }
        if (c.previous) {
            ASSERT_TRUE(files().create(kPreviousDir / "Contents/MacOS/quillmorne", false));
            ASSERT_TRUE(files().create(kPreviousDir / "Contents/previous-marker", false));
        }
        if (c.incoming) {
            ASSERT_TRUE(
                files().create(kIncomingDir / "quillmorne.app/Contents/MacOS/quillmorne", false));
        }
        const auto lines = updates::recover_interrupted_install(files(), kAppBundle);
        EXPECT_EQ(lines.size(), c.lines);
        EXPECT_TRUE(whole(kAppBundle));
        EXPECT_EQ(present(kAppBundle / "Contents/previous-marker"), c.bundle_is_previous);
        EXPECT_FALSE(present(kIncomingDir));
    }
}

}  // namespace
