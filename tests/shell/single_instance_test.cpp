#include "shell/single_instance.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>

using namespace quillmorne::shell;
namespace fs = std::filesystem;

namespace {

// Collects hand-overs, which arrive on the listener thread.
struct Inbox {
    std::mutex lock;
    std::condition_variable arrived;
    std::vector<std::pair<std::vector<std::string>, std::string>> launches;

    SingleInstance::OnSecondLaunch callback() {
        return [this](std::vector<std::string> args, std::string cwd) {
            {
                std::lock_guard g(lock);
                launches.emplace_back(std::move(args), std::move(cwd));
            }
            arrived.notify_all();
        };
    }
    bool wait_for(std::size_t n) {
        std::unique_lock g(lock);
        return arrived.wait_for(g, std::chrono::seconds(10), [&] { return launches.size() >= n; });
    }
};

class SingleInstanceTest : public ::testing::Test {
  protected:
    void SetUp() override {
        root_ = fs::temp_directory_path() /
                ("qm-si-" + std::to_string(::getpid()) + "-" +
                 ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(root_);
        fs::create_directories(root_);
        const char* old = std::getenv("XDG_RUNTIME_DIR");
        if (old) saved_ = old;
        ::setenv("XDG_RUNTIME_DIR", root_.c_str(), 1);
    }
    void TearDown() override {
        SingleInstance::set_peer_uid_for_testing(std::nullopt);
        if (saved_) {
            ::setenv("XDG_RUNTIME_DIR", saved_->c_str(), 1);
        } else {
            ::unsetenv("XDG_RUNTIME_DIR");
        }
        fs::remove_all(root_);
    }

    quillmorne::util::Result<std::unique_ptr<SingleInstance>> acquire(
        const std::vector<std::string>& args, Inbox* inbox, bool& handed_off) {
        return SingleInstance::acquire("qm-test", args, "/work/here",
                                       inbox ? inbox->callback() : nullptr, handed_off);
    }

    fs::path root_;
    std::optional<std::string> saved_;
};

}  // namespace

TEST_F(SingleInstanceTest, SecondLaunchHandsItsArgumentsOver) {
    Inbox inbox;
    bool handed_off = true;
    auto first = acquire({"quillmorne"}, &inbox, handed_off);
    ASSERT_TRUE(first.ok()) << first.error();
    ASSERT_NE(*first, nullptr);
    EXPECT_FALSE(handed_off);

    struct stat st {};
    ASSERT_EQ(::stat((root_ / "qm-test").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);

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
    auto third = acquire({"quillmorne"}, &inbox, handed_off);
    ASSERT_TRUE(third.ok()) << third.error();
    EXPECT_FALSE(handed_off);
    EXPECT_NE(*third, nullptr);
}

TEST_F(SingleInstanceTest, StaleSocketIsTakenOver) {
    const fs::path dir = root_ / "qm-test";
    fs::create_directory(dir);
    fs::permissions(dir, fs::perms::owner_all);
    // A socket file whose listener is gone: connecting is refused.
    {
        int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strcpy(addr.sun_path, (dir / "instance.sock").c_str());
        ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        ::close(fd);
    }
    Inbox inbox;
    bool handed_off = true;
    auto first = acquire({"a"}, &inbox, handed_off);
    ASSERT_TRUE(first.ok()) << first.error();
    EXPECT_FALSE(handed_off);
    auto second = acquire({"b"}, nullptr, handed_off);
    ASSERT_TRUE(second.ok()) << second.error();
    EXPECT_TRUE(handed_off);
    ASSERT_TRUE(inbox.wait_for(1));
}

TEST_F(SingleInstanceTest, RefusesASymlinkedFolder) {
    fs::create_directory(root_ / "elsewhere");
    fs::permissions(root_ / "elsewhere", fs::perms::owner_all);
    fs::create_directory_symlink(root_ / "elsewhere", root_ / "qm-test");
    bool handed_off = false;
    auto r = acquire({"a"}, nullptr, handed_off);
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().find("symbolic link"), std::string::npos) << r.error();
    EXPECT_FALSE(fs::exists(root_ / "elsewhere" / "instance.sock"));
}

TEST_F(SingleInstanceTest, RefusesAFolderOfAnotherUser) {
    fs::create_directory(root_ / "qm-test");
    if (::chown((root_ / "qm-test").c_str(), ::geteuid() + 4242, ::getegid()) != 0) {
        GTEST_SKIP() << "needs the right to give a folder away";
    }
    bool handed_off = false;
    auto r = acquire({"a"}, nullptr, handed_off);
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().find("another user"), std::string::npos) << r.error();
}

TEST_F(SingleInstanceTest, TightensAnOpenFolderOfOurOwn) {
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
    auto first = acquire({"a"}, &inbox, handed_off);
    ASSERT_TRUE(first.ok()) << first.error();
    SingleInstance::set_peer_uid_for_testing(::geteuid() + 1);
    auto second = acquire({"b"}, nullptr, handed_off);
    EXPECT_FALSE(second.ok());
    EXPECT_FALSE(handed_off);
    SingleInstance::set_peer_uid_for_testing(std::nullopt);
    std::lock_guard g(inbox.lock);
    EXPECT_TRUE(inbox.launches.empty());
}

TEST_F(SingleInstanceTest, MalformedHandOverIsRefused) {
    Inbox inbox;
    bool handed_off = false;
    auto first = acquire({"a"}, &inbox, handed_off);
    ASSERT_TRUE(first.ok()) << first.error();
    for (const char* message :
         {"not json\n", "{\"args\":[1],\"cwd\":\"/\"}\n",
          "{\"args\":[],\"cwd\":\"/\",\"cwd\":\"/x\"}\n", "{\"args\":[]}\n"}) {
        int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strcpy(addr.sun_path, (root_ / "qm-test" / "instance.sock").c_str());
        ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        ASSERT_EQ(::send(fd, message, std::strlen(message), MSG_NOSIGNAL),
                  static_cast<ssize_t>(std::strlen(message)));
        char answer[256] = {};
        const ssize_t n = ::recv(fd, answer, sizeof answer - 1, 0);
        ::close(fd);
        EXPECT_GT(n, 0) << message;
        EXPECT_NE(std::string(answer).find("\"ok\":false"), std::string::npos) << message;
    }
    // A proper hand-over still works afterwards.
    auto second = acquire({"b"}, nullptr, handed_off);
    ASSERT_TRUE(second.ok()) << second.error();
    ASSERT_TRUE(inbox.wait_for(1));
    EXPECT_EQ(inbox.launches.size(), 1u);
}

TEST(SingleInstanceFolder, FallsBackToTmpAndRejectsOddIds) {
    const char* old = std::getenv("XDG_RUNTIME_DIR");
    std::optional<std::string> saved = old ? std::optional<std::string>(old) : std::nullopt;
    ::unsetenv("XDG_RUNTIME_DIR");
    auto folder = SingleInstance::folder_for("com.example.app");
    ASSERT_TRUE(folder.ok());
    EXPECT_EQ(*folder, "/tmp/com.example.app-" + std::to_string(::geteuid()));
    for (const char* bad : {"", ".", "..", "a/b", "../x"})
        EXPECT_FALSE(SingleInstance::folder_for(bad).ok()) << bad;
    if (saved) ::setenv("XDG_RUNTIME_DIR", saved->c_str(), 1);
}
