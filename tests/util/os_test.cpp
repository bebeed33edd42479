#include "util/os.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "support/temp_dir.h"

using namespace quillmorne::util;
using quillmorne::testing::TempDir;
namespace fs = std::filesystem;

namespace {

mode_t mode_of(const fs::path& p) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0) return 0;
    return st.st_mode & 07777;
}

TEST(UniqueFd, ClosesOnceAndMovesOwnership) {
    int raw = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(raw, 0);
    {
        UniqueFd a(raw);
        UniqueFd b(std::move(a));
        EXPECT_FALSE(a.valid());
        EXPECT_EQ(b.get(), raw);
        UniqueFd c;
        c = std::move(b);
        EXPECT_EQ(c.get(), raw);
        EXPECT_NE(::fcntl(raw, F_GETFD), -1);
    }
    EXPECT_EQ(::fcntl(raw, F_GETFD), -1);  // closed when the last owner went away
    UniqueFd released(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    const int kept = released.release();
    EXPECT_FALSE(released.valid());
    EXPECT_NE(::fcntl(kept, F_GETFD), -1);
    ::close(kept);
}

TEST(PrivateDir, CreatesOpensOrRefuses) {
    ::umask(022);
    struct Case {
        const char* name;
        std::function<void(const fs::path& root)> prepare;
        const char* target;  // relative to the scratch folder
        DirCreate create;
        bool ok;
        std::vector<std::pair<const char*, mode_t>> modes;  // afterwards
    };
    auto mkdir_mode = [](const fs::path& p, mode_t mode) {
        fs::create_directories(p);
        ::chmod(p.c_str(), mode);
    };
    const std::vector<Case> cases = {
        {"missing with parents: all 0700",
         [](const fs::path&) {},
         "a/b/c",
         DirCreate::WithParents,
         true,
         {{"a", 0700}, {"a/b", 0700}, {"a/b/c", 0700}}},
        {"existing parents keep their mode",
         [&](const fs::path& r) { mkdir_mode(r / "a", 0755); },
         "a/b/c",
         DirCreate::WithParents,
         true,
         {{"a", 0755}, {"a/b", 0700}, {"a/b/c", 0700}}},
        {"folder only needs its parent",
         [](const fs::path&) {},
         "a/b",
         DirCreate::Folder,
         false,
         {}},
        {"folder only",
         [&](const fs::path& r) { mkdir_mode(r / "a", 0755); },
         "a/b",
         DirCreate::Folder,
         true,
         {{"a", 0755}, {"a/b", 0700}}},
        {"nothing created", [](const fs::path&) {}, "a", DirCreate::None, false, {}},
        {"existing and private",
         [&](const fs::path& r) { mkdir_mode(r / "a", 0700); },
         "a",
         DirCreate::None,
         true,
         {{"a", 0700}}},
        {"open folder is tightened",
         [&](const fs::path& r) { mkdir_mode(r / "a", 0755); },
         "a",
         DirCreate::Folder,
         true,
         {{"a", 0700}}},
        {"open folder is refused when nothing may change",
         [&](const fs::path& r) { mkdir_mode(r / "a", 0755); },
         "a",
         DirCreate::None,
         false,
         {{"a", 0755}}},
        {"symbolic link to a folder is not followed",
         [&](const fs::path& r) {
             mkdir_mode(r / "elsewhere", 0755);
             fs::create_directory_symlink(r / "elsewhere", r / "a");
         },
         "a",
         DirCreate::WithParents,
         false,
         {{"elsewhere", 0755}}},
        {"dangling link is not followed",
         [&](const fs::path& r) { fs::create_directory_symlink(r / "nowhere", r / "a"); },
         "a",
         DirCreate::Folder,
         false,
         {}},
        {"a file in the way",
         [](const fs::path& r) { std::ofstream(r / "a") << "x"; },
         "a",
         DirCreate::Folder,
         false,
         {{"a", 0644}}},
        {"a file where a parent should be",
         [](const fs::path& r) { std::ofstream(r / "a") << "x"; },
         "a/b",
         DirCreate::WithParents,
         false,
         {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir scratch;
        c.prepare(scratch.path());
        auto opened = open_private_dir(scratch.path() / c.target, c.create);
        EXPECT_EQ(opened.ok(), c.ok) << (opened.ok() ? "" : opened.error());
        if (opened.ok()) {
            struct stat st {};
            ASSERT_EQ(::fstat(opened->get(), &st), 0);
            EXPECT_TRUE(S_ISDIR(st.st_mode));
            EXPECT_EQ(st.st_mode & 0777, 0700u);
        }
        EXPECT_FALSE(fs::exists(scratch.path() / "nowhere"));
        for (const auto& [rel, mode] : c.modes)
            EXPECT_EQ(mode_of(scratch.path() / rel), mode) << rel;
    }
}

TEST(PrivateDir, FolderOfAnotherUserIsRefused) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to hand a folder to another user";
    TempDir scratch;
    const fs::path dir = scratch.path() / "theirs";
    fs::create_directory(dir);
    ::chmod(dir.c_str(), 0700);
    ASSERT_EQ(::chown(dir.c_str(), 65534, 65534), 0);
    for (DirCreate create : {DirCreate::None, DirCreate::Folder, DirCreate::WithParents}) {
        auto opened = open_private_dir(dir, create);
        ASSERT_FALSE(opened.ok());
        EXPECT_NE(opened.error().find("another user"), std::string::npos) << opened.error();
    }
}

}  // namespace
