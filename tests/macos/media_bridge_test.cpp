// The media bridge: answer parsing, the private bridge folder and files, and
// one query's run with its deadline.
#include "macos/media_bridge.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include "support.h"

namespace quillmorne::macos::test {
namespace {

namespace fs = std::filesystem;

// Follows the media bridge from the text it parses to a whole query: install the script and
// library into a private folder, check them, start perl, wait for its answer up to a deadline, and
// parse it. The folder and files are real ones on the host's disk, so modes, owners and inodes are
// read with system calls. Perl itself is simulated, and the wait runs on the simulated clock,
// except in the last test, which starts the host's perl. Whatever goes wrong on the way, a query
// gives no answer.
TEST(MediaBridgeOutput, ParsesOnlyTheTwoFieldAnswer) {
    struct Case {
        std::string output;
        std::optional<NowPlayingState> expected;
    };
    // The first field must be exactly 0 or 1, so 01, -1 and true are refused. The second is a
    // signed 32-bit number: 2147483647 passes and 2147483648 does not. Words after it are ignored,
    // but a byte that is not valid UTF-8 spoils the answer. The lowest value is written as a
    // subtraction because 2147483648 does not fit an int, and the no-break space literal is split
    // so that the 5 is not read as part of the hex escape.
    const std::vector<Case> cases = {
        {"1 1234\n", NowPlayingState{true, 1234}},
        {"0 1234\n", NowPlayingState{false, 1234}},
        {"1 0\n", NowPlayingState{true, 0}},
        {"1 +12", NowPlayingState{true, 12}},
        {"  0\t-7 extra words\n", NowPlayingState{false, -7}},
        {"1 2147483647", NowPlayingState{true, 2147483647}},
        {"0 -2147483648", NowPlayingState{false, -2147483647 - 1}},
        {"-1 0\n", std::nullopt},
        {"", std::nullopt},
        {"true 12", std::nullopt},
        {"1", std::nullopt},
        {"1 abc", std::nullopt},
        {"1 -", std::nullopt},
        {"1 99999999999", std::nullopt},
        {"1 2147483648", std::nullopt},
        {"01 5", std::nullopt},
        {"1\xC2\xA0"
         "5",
         NowPlayingState{true, 5}},  // a no-break space separates too
        {"1 5\xFF", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(parse_now_playing_output(c.output), c.expected) << c.output;
}

class MediaBridgeTest : public SimMac {
  protected:
    void SetUp() override {
        SimMac::SetUp();
        fs::create_directories(temp_host());
    }
    // The temporary directory as the simulated Mac names it, and where it lives.
    const fs::path mac_temp = "/private/tmp/t";
    fs::path temp_host() { return host(mac_temp); }
    fs::path folder() { return temp_host() / kMediaBridgeFolder; }
    fs::path mac_folder() const { return mac_temp / kMediaBridgeFolder; }
    static std::string read(const fs::path& p) {
        std::ifstream in(p, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    // Uses lstat, so a symlink would be measured itself and not its target. The mask keeps the
    // set-id and sticky bits as well as the permissions.
    static unsigned mode_of(const fs::path& p) {
        struct stat st {};
        EXPECT_EQ(::lstat(p.c_str(), &st), 0);
        return st.st_mode & 07777;
    }
};

TEST_F(MediaBridgeTest, InstallsPrivateFilesAndRunsPerlWithTheArgumentVector) {
    sys_.now_playing->set_state(true, 4242);
    MediaBridge bridge(ports(), mac_temp);
    EXPECT_EQ(drive([&] { return bridge.query(); }), (NowPlayingState{true, 4242}));
    EXPECT_EQ(mode_of(folder()), 0700u);
    EXPECT_EQ(mode_of(folder() / kMediaBridgeScriptName), 0600u);
    EXPECT_EQ(mode_of(folder() / kMediaBridgeLibraryName), 0600u);
    EXPECT_EQ(read(folder() / kMediaBridgeScriptName), media_bridge_script());
    EXPECT_EQ(read(folder() / kMediaBridgeLibraryName), media_bridge_library());
    // The arguments carry the Mac paths, not the host paths the files were read from above.
    auto argv = sys_.now_playing->argvs().at(0);
    EXPECT_EQ(argv, (std::vector<std::string>{
                        "/usr/bin/perl", (mac_folder() / kMediaBridgeScriptName).string(),
                        (mac_folder() / kMediaBridgeLibraryName).string(), "now_playing"}));
    // Nothing but the two files is left behind (the temporary names are renamed).
    EXPECT_EQ(std::distance(fs::directory_iterator(folder()), fs::directory_iterator()), 2);
}

TEST_F(MediaBridgeTest, RewritesADifferentFileAndLeavesAnIdenticalOneAlone) {
    fs::create_directories(folder());
    // The folder already has the mode the bridge wants, so only the files are in question.
    fs::permissions(folder(), fs::perms::owner_all, fs::perm_options::replace);
    {
        // One byte too many makes the script differ, while the library below has both the right
        // content and the right mode.
        std::ofstream(folder() / kMediaBridgeScriptName, std::ios::binary)
            << media_bridge_script() << "x";
        std::ofstream(folder() / kMediaBridgeLibraryName, std::ios::binary)
            << media_bridge_library();
        fs::permissions(folder() / kMediaBridgeLibraryName,
                        fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace);
    }
    struct stat before {};
    ::stat((folder() / kMediaBridgeLibraryName).c_str(), &before);
    MediaBridge bridge(ports(), mac_temp);
    ASSERT_TRUE(bridge.install());
    EXPECT_EQ(read(folder() / kMediaBridgeScriptName), media_bridge_script());
    struct stat after {};
    ::stat((folder() / kMediaBridgeLibraryName).c_str(), &after);
    // A rewritten file is renamed into place and would have a new inode, so the same inode shows
    // that the library was not touched.
    EXPECT_EQ(before.st_ino, after.st_ino);
}

TEST_F(MediaBridgeTest, AFolderThatIsNotPrivatelyOursIsNeverUsed) {
    // A symlink planted where the folder goes.
    fs::create_directories(temp_host() / "elsewhere");
    fs::create_directory_symlink(temp_host() / "elsewhere", folder());
    {
        MediaBridge bridge(ports(), mac_temp);
        EXPECT_FALSE(bridge.query());
    }
    fs::remove(folder());
    // A folder of another user.
    fs::create_directories(folder());
    // Giving a folder to another user needs root, so this test has to run with that right.
    ASSERT_EQ(::chown(folder().c_str(), 65534, 65534), 0);
    {
        MediaBridge bridge(ports(), mac_temp);
        EXPECT_FALSE(bridge.query());
    }
    // In both cases perl was not started, and nothing was written through the link either.
    EXPECT_EQ(sys_.now_playing->runs(), 0);
    EXPECT_TRUE(fs::is_empty(temp_host() / "elsewhere"));
}

TEST_F(MediaBridgeTest, AnOpenFolderOfOursIsTightened) {
    fs::create_directories(folder());
    // Mode 0777 on a folder of our own is corrected, where a link or another user's folder is
    // refused.
    fs::permissions(folder(), fs::perms::all, fs::perm_options::replace);
    MediaBridge bridge(ports(), mac_temp);
    ASSERT_TRUE(bridge.install());
    EXPECT_EQ(mode_of(folder()), 0700u);
}

TEST_F(MediaBridgeTest, MissingTemporaryFoldersAreCreatedPrivate) {
    fs::permissions(temp_host(), fs::perms(0755), fs::perm_options::replace);
    // Under this umask a new folder would normally get 0755, so the 0700 below must come from the
    // bridge. The umask belongs to the whole process, so it is put back before the assertion,
    // which may leave the test early.
    const mode_t old_mask = ::umask(022);
    const fs::path mac_deeper = mac_temp / "a" / "b";
    MediaBridge bridge(ports(), mac_deeper);
    const bool installed = bridge.install().has_value();
    ::umask(old_mask);
    ASSERT_TRUE(installed);
    EXPECT_EQ(mode_of(temp_host() / "a"), 0700u);
    EXPECT_EQ(mode_of(temp_host() / "a" / "b"), 0700u);
    EXPECT_EQ(mode_of(temp_host() / "a" / "b" / kMediaBridgeFolder), 0700u);
    EXPECT_EQ(mode_of(temp_host()), 0755u);  // a folder that was there is left alone
}

TEST_F(MediaBridgeTest, FilesAreCheckedAgainBeforeEveryRun) {
    MediaBridge bridge(ports(), mac_temp);
    // The first query installs the files and runs perl once; the counts below are compared with
    // that run.
    ASSERT_TRUE(drive([&] { return bridge.query(); }));
    std::ofstream(folder() / kMediaBridgeScriptName, std::ios::binary | std::ios::app)
        << "system('evil');\n";
    // A file changed after the install is not written anew: the query gives no answer, and the run
    // count stays at 1.
    EXPECT_FALSE(drive([&] { return bridge.query(); }));
    EXPECT_EQ(sys_.now_playing->runs(), 1);
    fs::remove(folder() / kMediaBridgeLibraryName);
    EXPECT_FALSE(drive([&] { return bridge.query(); }));
    EXPECT_EQ(sys_.now_playing->runs(), 1);
}

TEST_F(MediaBridgeTest, AnUnwritableTemporaryDirectoryGivesNoAnswerWithoutStartingPerl) {
    // A folder cannot be made below a regular file, so the install fails, on the second query as
    // on the first.
    MediaBridge bridge(ports(), mac_temp / "file-not-dir" / "x");
    std::ofstream(temp_host() / "file-not-dir") << "x";
    EXPECT_FALSE(bridge.query());
    EXPECT_FALSE(bridge.query());
    EXPECT_EQ(sys_.now_playing->runs(), 0);
}

TEST_F(MediaBridgeTest, AHangingChildIsKilledAtTheDeadline) {
    sim::SimProgram hang;
    hang.hangs = true;
    sys_.now_playing->script(hang);
    MediaBridge bridge(ports(), mac_temp);
    // Time is read from the simulated clock, so the three seconds do not pass for real.
    const auto start = clock().uptime_raw_ns();
    EXPECT_FALSE(drive([&] { return bridge.query(); }));
    const auto waited = clock().uptime_raw_ns() - start;
    EXPECT_GE(waited, 3'000'000'000ULL);
    // The child gets its full 3 s, and the kill must follow within another 0.1 s.
    EXPECT_LT(waited, 3'100'000'000ULL);
    EXPECT_TRUE(sys_.now_playing->last_child()->killed());
}

TEST_F(MediaBridgeTest, StartFailuresAndBadOutputGiveNoAnswer) {
    MediaBridge bridge(ports(), mac_temp);
    sim::SimProgram cannot;
    cannot.start_error = "No such file or directory (os error 2)";
    sys_.now_playing->script(cannot);
    EXPECT_FALSE(drive([&] { return bridge.query(); }));
    sys_.now_playing->script_output("-1 0\n");
    EXPECT_FALSE(drive([&] { return bridge.query(); }));
    // Neither the failed start nor the refused line sticks: the same bridge answers as soon as
    // perl gives a good line.
    sys_.now_playing->set_state(false, 99);
    EXPECT_EQ(drive([&] { return bridge.query(); }), (NowPlayingState{false, 99}));
}

TEST_F(MediaBridgeTest, TheScriptRefusesOtherCommandsAndMissingLibraries) {
    if (!fs::exists("/usr/bin/perl")) GTEST_SKIP() << "no perl here";
    MediaBridge bridge(ports(), mac_temp);
    auto paths = bridge.install();
    ASSERT_TRUE(paths);
    // perl with an argument vector; its standard output through a pipe.
    auto run = [](std::vector<std::string> args) {
        args.insert(args.begin(), "/usr/bin/perl");
        std::vector<char*> argv;
        // The pointers lead into the strings of args, which must not change from here until the
        // spawn. The closing null marks the end of the vector.
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        int fds[2];
        EXPECT_EQ(::pipe(fds), 0);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // The child writes its output to the pipe and its errors to /dev/null, so only what the
        // script prints on purpose is compared.
        posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addclose(&actions, fds[0]);
        pid_t pid = 0;
        EXPECT_EQ(::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ), 0);
        posix_spawn_file_actions_destroy(&actions);
        ::close(fds[1]);
        std::string out;
        char buf[256];
        // Reading ends when no write end is open any more, which is why this process closes its
        // own first. Waiting for the child before reading could hang if its output filled the
        // pipe.
        for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;)
            out.append(buf, static_cast<std::size_t>(n));
        ::close(fds[0]);
        int status = 0;
        ::waitpid(pid, &status, 0);
        return out;
    };
    // The host's perl knows nothing of the simulated Mac, so it needs the host paths.
    const auto script = host(paths->script).string();
    const auto library = host(paths->library).string();
    // A command other than now_playing prints nothing, even with the script and library in place.
    EXPECT_EQ(run({script, library, "other"}), "");
    EXPECT_EQ(run({script, (temp_host() / "missing.dylib").string(), "now_playing"}), "");
    // The stand-in library cannot load here either: nothing is printed.
    EXPECT_EQ(run({script, library, "now_playing"}), "");
}

}  // namespace
}  // namespace quillmorne::macos::test
