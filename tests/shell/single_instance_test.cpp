/*
 * Runs the single-instance hand-over on real Unix sockets below a temporary folder. The first
 * acquire gets an object that listens on instance.sock; a later one connects, passes its arguments
 * and working directory over, and gets a null pointer with handed_off set. Launches come in on the
 * listener's thread, so the tests wait on an Inbox before they read them. The fixture's places_
 * decides where the socket goes and is copied into each request, so a test has to change it before
 * it calls acquire. The last two tests check only how the folder is chosen and open no socket.
 */
#include "shell/single_instance.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>

#include "support/scoped_env.h"
#include "support/temp_dir.h"

using namespace quillmorne::shell;
namespace fs = std::filesystem;

namespace {

// Collects hand-overs, which arrive on the listener thread.
struct Inbox {
    // Guards launches, which the listener thread fills while the test thread waits or reads.
    std::mutex lock;
    std::condition_variable arrived;
    std::vector<std::pair<std::vector<std::string>, std::string>> launches;

    SingleInstance::OnSecondLaunch callback() {
        // The callback keeps a pointer to this Inbox, so the Inbox must outlive the instance that
        // holds the callback. The tests declare the inbox before the instance, which makes the
        // instance go first at scope end.
        return [this](std::vector<std::string> args, std::string cwd) {
            {
                std::lock_guard g(lock);
                launches.emplace_back(std::move(args), std::move(cwd));
            }
            // Notified after the inner block has released the lock, so the woken waiter does not
            // run straight into a held mutex.
            arrived.notify_all();
        };
    }
    bool wait_for(std::size_t n) {
        std::unique_lock g(lock);
        // The predicate is checked before sleeping, so a launch that arrived earlier is not
        // missed, and a spurious wake-up goes back to waiting. After 10 seconds the result is
        // false unless n launches are there by then.
        return arrived.wait_for(g, std::chrono::seconds(10), [&] { return launches.size() >= n; });
    }
};

// Gives each test its own runtime folder, so with the app id used here the socket is at
// root_/qm-test/instance.sock unless a test changes places_.
class SingleInstanceTest : public ::testing::Test {
  protected:
    void SetUp() override { places_.runtime_dir = root_.string(); }

    // Stands for one program launch. handed_off is written by the call; several tests preset it to
    // true and expect false, which shows that becoming the instance clears it.
    quillmorne::util::Result<std::unique_ptr<SingleInstance>> acquire(
        const std::vector<std::string>& args, Inbox* inbox, bool& handed_off,
        std::function<std::optional<unsigned>(int)> peer_uid = nullptr) {
        SingleInstance::Request request;
        request.app_id = "qm-test";
        request.args = args;
        request.cwd = "/work/here";
        // A null inbox leaves the callback empty, which suits launches that are expected to hand
        // over or to be refused.
        request.on_second_launch = inbox ? inbox->callback() : nullptr;
        request.places = places_;
        // Normally empty; a test passes a function here to decide which user id the listener sees
        // for a connection.
        request.peer_uid = std::move(peer_uid);
        return SingleInstance::acquire(std::move(request), handed_off);
    }

    // A client that connects and then says nothing.
    static int idle_connection(const fs::path& socket) {
        int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        // strcpy checks no length, so the path with its terminating zero must fit into sun_path,
        // which holds 108 bytes on Linux.
        std::strcpy(addr.sun_path, socket.c_str());
        if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
            ::close(fd);
            return -1;
        }
        // The caller owns the returned descriptor and has to close it; -1 means the connection
        // failed.
        return fd;
    }

    // Must stay above root_, because members are initialised in declaration order and root_ is
    // read from dir_.
    quillmorne::testing::TempDir dir_{"qm-si"};
    fs::path root_ = dir_.path();
    SingleInstance::Places places_;
};

}  // namespace

TEST_F(SingleInstanceTest, SecondLaunchHandsItsArgumentsOver) {
    Inbox inbox;
    bool handed_off = true;
    auto first = acquire({"quillmorne"}, &inbox, handed_off);
    ASSERT_TRUE(first.ok()) << first.error();
    // A successful result can also hold a null pointer, the answer for a launch that handed over,
    // so ok() alone does not prove that this launch became the instance.
    ASSERT_NE(*first, nullptr);
    EXPECT_FALSE(handed_off);

    struct stat st {};
    ASSERT_EQ(::stat((root_ / "qm-test").c_str(), &st), 0);
    // The mask drops the file type bits that st_mode also carries and leaves the permissions:
    // access for the owner only.
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    // Quotes and non-ASCII letters must survive the JSON message that carries the arguments to the
    // first instance.
    auto second =
        acquire({"quillmorne", "--open-about", "with \"quotes\" and ünïcode"}, nullptr, handed_off);
    ASSERT_TRUE(second.ok()) << second.error();
    EXPECT_TRUE(handed_off);
    EXPECT_EQ(*second, nullptr);
    ASSERT_TRUE(inbox.wait_for(1));
    EXPECT_EQ(inbox.launches[0].first, (std::vector<std::string>{"quillmorne", "--open-about",
                                                                 "with \"quotes\" and ünïcode"}));
    EXPECT_EQ(inbox.launches[0].second, "/work/here");

    // Once the first instance is gone, the next launch becomes the instance.
    first->reset();
    // The reset destroyed the instance inside the result, so nobody answers on the socket any more
    // and this launch has to take the role itself.
    auto third = acquire({"quillmorne"}, &inbox, handed_off);
    ASSERT_TRUE(third.ok()) << third.error();
    EXPECT_FALSE(handed_off);
    EXPECT_NE(*third, nullptr);
}

TEST_F(SingleInstanceTest, StaleSocketIsTakenOver) {
    const fs::path dir = root_ / "qm-test";
    fs::create_directory(dir);
    // The folder gets the permissions acquire wants, so the leftover socket is the only thing
    // unusual about it.
    fs::permissions(dir, fs::perms::owner_all);
    // A socket file whose listener is gone: connecting is refused.
    {
        int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strcpy(addr.sun_path, (dir / "instance.sock").c_str());
        // bind creates the socket file, and closing the descriptor does not remove it, which
        // leaves the same trace as a process that died.
        ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        ::close(fd);
    }
    Inbox inbox;
    bool handed_off = true;
    auto first = acquire({"a"}, &inbox, handed_off);
    ASSERT_TRUE(first.ok()) << first.error();
    EXPECT_FALSE(handed_off);
    // Shows that the takeover ends in a working listener and not just in a removed file.
    auto second = acquire({"b"}, nullptr, handed_off);
    ASSERT_TRUE(second.ok()) << second.error();
    EXPECT_TRUE(handed_off);
    ASSERT_TRUE(inbox.wait_for(1));
}

TEST_F(SingleInstanceTest, RefusesASymlinkedFolder) {
    fs::create_directory(root_ / "elsewhere");
    // The target folder is private and our own, so the link itself is the only reason left for a
    // refusal.
    fs::permissions(root_ / "elsewhere", fs::perms::owner_all);
    fs::create_directory_symlink(root_ / "elsewhere", root_ / "qm-test");
    bool handed_off = false;
    auto r = acquire({"a"}, nullptr, handed_off);
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().find("symbolic link"), std::string::npos) << r.error();
    // The refusal must come before anything is created through the link.
    EXPECT_FALSE(fs::exists(root_ / "elsewhere" / "instance.sock"));
}

TEST_F(SingleInstanceTest, RefusesAFolderOfAnotherUser) {
    fs::create_directory(root_ / "qm-test");
    // Giving a folder to another user normally needs root rights, so an ordinary test run ends in
    // the skip.
    if (::chown((root_ / "qm-test").c_str(), ::geteuid() + 4242, ::getegid()) != 0) {
        GTEST_SKIP() << "needs the right to give a folder away";
    }
    bool handed_off = false;
    auto r = acquire({"a"}, nullptr, handed_off);
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().find("another user"), std::string::npos) << r.error();
}

TEST_F(SingleInstanceTest, TightensAnOpenFolderOfOurOwn) {
    // The mode is set with a separate chmod because the umask would take bits away from the mode
    // of a newly created folder.
    fs::create_directory(root_ / "qm-test");
    ::chmod((root_ / "qm-test").c_str(), 0777);
    bool handed_off = false;
    auto r = acquire({"a"}, nullptr, handed_off);
    ASSERT_TRUE(r.ok()) << r.error();
    struct stat st {};
    ASSERT_EQ(::stat((root_ / "qm-test").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(SingleInstanceTest, PeerOfAnotherUserGetsNoHearing) {
    Inbox inbox;
    bool handed_off = false;
    // The replaced lookup reports a different user for every connection, so the second launch is
    // turned away although it really runs as the same user.
    auto first = acquire({"a"}, &inbox, handed_off,
                         [](int) -> std::optional<unsigned> { return ::geteuid() + 1; });
    ASSERT_TRUE(first.ok()) << first.error();
    auto second = acquire({"b"}, nullptr, handed_off);
    // A refused hand-over is an error, not a hand-over and not a new instance, so handed_off has
    // to stay false as well.
    EXPECT_FALSE(second.ok());
    EXPECT_FALSE(handed_off);
    // The first instance is still listening here, so the list is read under the lock.
    std::lock_guard g(inbox.lock);
    EXPECT_TRUE(inbox.launches.empty());
}

TEST_F(SingleInstanceTest, MalformedHandOverIsRefused) {
    Inbox inbox;
    bool handed_off = false;
    auto first = acquire({"a"}, &inbox, handed_off);
    ASSERT_TRUE(first.ok()) << first.error();
    // In order: text that is no JSON, an argument that is a number, the cwd key given twice, and
    // no cwd at all. Each message ends with a newline, as one line per message.
    for (const char* message :
         {"not json\n", "{\"args\":[1],\"cwd\":\"/\"}\n",
          "{\"args\":[],\"cwd\":\"/\",\"cwd\":\"/x\"}\n", "{\"args\":[]}\n"}) {
        int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strcpy(addr.sun_path, (root_ / "qm-test" / "instance.sock").c_str());
        ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        // MSG_NOSIGNAL turns a connection closed by the listener into a failed send; without it
        // SIGPIPE would end the whole test program.
        ASSERT_EQ(::send(fd, message, std::strlen(message), MSG_NOSIGNAL),
                  static_cast<ssize_t>(std::strlen(message)));
        char answer[256] = {};
        // One byte less than the zeroed buffer is read, so the answer always ends in a zero and
        // can be made into a string.
        const ssize_t n = ::recv(fd, answer, sizeof answer - 1, 0);
        ::close(fd);
        EXPECT_GT(n, 0) << message;
        EXPECT_NE(std::string(answer).find("\"ok\":false"), std::string::npos) << message;
    }
    // A proper hand-over still works afterwards.
    auto second = acquire({"b"}, nullptr, handed_off);
    ASSERT_TRUE(second.ok()) << second.error();
    ASSERT_TRUE(inbox.wait_for(1));
    // wait_for(1) is also satisfied by more entries, so the exact count is what shows that none of
    // the four refused messages reached the callback.
    EXPECT_EQ(inbox.launches.size(), 1u);
}

TEST_F(SingleInstanceTest, IdleConnectionsDoNotHoldUpAHandOver) {
    Inbox inbox;
    bool handed_off = false;
    auto first = acquire({"a"}, &inbox, handed_off);
    ASSERT_TRUE(first.ok()) << first.error();
    const fs::path socket = root_ / "qm-test" / "instance.sock";
    // Two quiet clients first, then more than the listener serves at once.
    for (std::size_t round : {2u, 40u}) {
        SCOPED_TRACE(round);
        std::vector<int> idle;
        // The idle clients connect before the launch, so they are ahead of it when the listener
        // accepts connections.
        for (std::size_t i = 0; i < round; ++i) idle.push_back(idle_connection(socket));
        // A failed connection would make the round easier than intended, so all of them are
        // checked before the timing starts.
        ASSERT_TRUE(std::all_of(idle.begin(), idle.end(), [](int fd) { return fd >= 0; }));
        const auto started = std::chrono::steady_clock::now();
        auto second = acquire({"b"}, nullptr, handed_off);
        const auto took = std::chrono::steady_clock::now() - started;
        ASSERT_TRUE(second.ok()) << second.error();
        EXPECT_TRUE(handed_off);
        // Well inside the 5 s an idle client may keep its connection.
        EXPECT_LT(took, std::chrono::seconds(2));
        // Closed at the end of each round so that the second one starts with its own 40 clients
        // only.
        for (int fd : idle) ::close(fd);
    }
    // One hand-over per round makes two in total.
    ASSERT_TRUE(inbox.wait_for(2));
}

TEST_F(SingleInstanceTest, WithoutARuntimeFolderTheCacheFolderServes) {
    // A fresh account: no runtime folder, no cache folder yet.
    places_.runtime_dir.clear();
    // Only the parent "home" is created below, so acquire has to make both .cache and the app's
    // folder inside it.
    places_.cache_dir = (root_ / "home" / ".cache").string();
    fs::create_directories(root_ / "home");
    Inbox inbox;
    bool handed_off = true;
    auto first = acquire({"a"}, &inbox, handed_off);
    ASSERT_TRUE(first.ok()) << first.error();
    EXPECT_FALSE(handed_off);
    for (const fs::path& dir : {root_ / "home" / ".cache", root_ / "home" / ".cache" / "qm-test"}) {
        struct stat st {};
        ASSERT_EQ(::stat(dir.c_str(), &st), 0) << dir;
        EXPECT_EQ(st.st_mode & 0777, 0700u) << dir;
    }
    auto second = acquire({"b"}, nullptr, handed_off);
    ASSERT_TRUE(second.ok()) << second.error();
    EXPECT_TRUE(handed_off);
    ASSERT_TRUE(inbox.wait_for(1));
}

TEST_F(SingleInstanceTest, ARuntimeFolderTooLongForASocketFallsBackToTheCache) {
    // The 100 letters plus "/qm-test/instance.sock", 22 more, already exceed the 108 bytes of a
    // Linux socket address before root_ is counted.
    places_.runtime_dir = (root_ / std::string(100, 'r')).string();
    // The folder really exists, so its length is the only reason to pass it over.
    fs::create_directories(places_.runtime_dir);
    places_.cache_dir = (root_ / "cache").string();
    Inbox inbox;
    bool handed_off = true;
    auto first = acquire({"a"}, &inbox, handed_off);
    ASSERT_TRUE(first.ok()) << first.error();
    EXPECT_TRUE(fs::exists(root_ / "cache" / "qm-test" / "instance.sock"));
    auto second = acquire({"b"}, nullptr, handed_off);
    ASSERT_TRUE(second.ok()) << second.error();
    EXPECT_TRUE(handed_off);
    ASSERT_TRUE(inbox.wait_for(1));
}

TEST(SingleInstanceFolder, RuntimeThenCacheNeverASharedFolder) {
    using Places = SingleInstance::Places;
    // 130 characters, too long for a socket address even before the app id and the socket name are
    // added.
    const std::string long_dir = "/run/user/" + std::string(120, 'x');
    struct Case {
        // The runtime folder is listed first and wins if it is absolute and short enough. An
        // empty, relative or overlong one gives way to the cache folder, and if that does not
        // serve either the result is an error.
        Places places;
        const char* folder;  // nullptr: no folder
    } cases[] = {
        {{"/run/user/1000", "/home/u/.cache"}, "/run/user/1000/com.example.app"},
        {{"", "/home/u/.cache"}, "/home/u/.cache/com.example.app"},
        {{"relative/run", "/home/u/.cache"}, "/home/u/.cache/com.example.app"},
        {{long_dir, "/home/u/.cache"}, "/home/u/.cache/com.example.app"},
        {{long_dir, "/home/" + std::string(120, 'y')}, nullptr},
        {{"", ""}, nullptr},
    };
    for (const auto& c : cases) {
        auto folder = SingleInstance::folder_for("com.example.app", c.places);
        if (c.folder) {
            ASSERT_TRUE(folder.ok()) << c.places.runtime_dir << ": " << folder.error();
            EXPECT_EQ(*folder, c.folder);
        } else {
            EXPECT_FALSE(folder.ok()) << c.places.runtime_dir << " " << c.places.cache_dir;
        }
    }
    // The app id becomes one path component, so an empty id, a dot name or one with a slash would
    // lead to a different folder than the app's own.
    for (const char* bad : {"", ".", "..", "a/b", "../x"})
        EXPECT_FALSE(SingleInstance::folder_for(bad, {"/run/user/1", "/h/.cache"}).ok()) << bad;
}

TEST(SingleInstanceFolder, PlacesComeFromTheEnvironment) {
    using quillmorne::testing::ScopedEnv;
    // With only HOME set, the cache place is derived as HOME plus "/.cache", while the runtime
    // place has no substitute and stays empty.
    ScopedEnv runtime("XDG_RUNTIME_DIR", std::nullopt), cache("XDG_CACHE_HOME", std::nullopt),
        home("HOME", "/home/someone");
    auto places = SingleInstance::places_from_environment();
    EXPECT_EQ(places.runtime_dir, "");
    EXPECT_EQ(places.cache_dir, "/home/someone/.cache");
    ::setenv("XDG_RUNTIME_DIR", "/run/user/7", 1);
    ::setenv("XDG_CACHE_HOME", "/var/cache/someone", 1);
    // The environment is read again on each call, so the new values must show up; XDG_CACHE_HOME
    // is taken as it is, with no ".cache" added.
    places = SingleInstance::places_from_environment();
    EXPECT_EQ(places.runtime_dir, "/run/user/7");
    EXPECT_EQ(places.cache_dir, "/var/cache/someone");
}
