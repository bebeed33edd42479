// The running bundle, running programs and the move into Applications.
#include "macos/app_bundle.h"

#include <signal.h>

#include <fstream>

#include "support.h"

namespace quillmorne::macos::test {
namespace {

namespace fs = std::filesystem;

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
        auto found = bundle_path_of(exe);
        EXPECT_EQ(found ? std::optional<std::string>(found->string()) : std::nullopt, bundle)
            << exe;
    }
}

class AppBundleTest : public SimMac {
  protected:
    void SetUp() override {
        SimMac::SetUp();
        applications = temp.path / "Applications";
        fs::create_directories(applications);
        source = temp.path / "Downloads" / "Quill.app";
        fs::create_directories(source / "Contents" / "MacOS");
        std::ofstream(source / "Contents" / "MacOS" / "quill") << "new build";
        platform_.system_info->set_executable_path(source / "Contents" / "MacOS" / "quill");
        // ditto copies for real, like the system's.
        sim::SimProgram ditto;
        ditto.effect = [](const std::vector<std::string>& argv) {
            fs::copy(argv.at(1), argv.at(2), fs::copy_options::recursive);
        };
        sys_.process->set_program("/usr/bin/ditto", ditto);
        options.applications_dir = applications;
    }
    std::string read(const fs::path& p) {
        std::ifstream in(p);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    TempDir temp;
    fs::path applications, source;
    MoveOptions options;
    FakeApp app;
};

TEST_F(AppBundleTest, RunExpectSuccessTexts) {
    EXPECT_TRUE(run_expect_success({"/usr/bin/xattr", "-dr"}));
    sim::SimProgram failing;
    failing.status = {false, 1};
    sys_.process->set_program("/usr/bin/ditto", failing);
    EXPECT_EQ(run_expect_success({"/usr/bin/ditto", "/a b", "/c\"d"}).error(),
              R"("/usr/bin/ditto" "/a b" "/c\"d" failed with exit status: 1)");
    sim::SimProgram killed;
    killed.status = {true, SIGKILL};
    sys_.process->set_program("/usr/bin/open", killed);
    EXPECT_EQ(run_expect_success({"/usr/bin/open", "-n"}).error(),
              R"("/usr/bin/open" "-n" failed with signal: 9 (SIGKILL))");
    EXPECT_EQ(run_expect_success({"/usr/bin/missing"}).error(),
              "No such file or directory (os error 2)");
}

TEST_F(AppBundleTest, FirstInstallCopiesClearsQuarantineStartsAndExits) {
    ASSERT_TRUE(move_to_applications(app, options));
    EXPECT_EQ(read(applications / "Quill.app" / "Contents" / "MacOS" / "quill"), "new build");
    EXPECT_TRUE(fs::exists(source));  // copied, not moved
    EXPECT_FALSE(fs::exists(applications / ".Quill.app.incoming"));
    auto runs = sys_.process->runs();
    ASSERT_EQ(runs.size(), 3u);
    EXPECT_EQ(runs[0], (std::vector<std::string>{"/usr/bin/ditto", source.string(),
                                                 (applications / ".Quill.app.incoming").string()}));
    EXPECT_EQ(runs[1], (std::vector<std::string>{"/usr/bin/xattr", "-dr", "com.apple.quarantine",
                                                 (applications / ".Quill.app.incoming").string()}));
    EXPECT_EQ(runs[2], (std::vector<std::string>{"/usr/bin/open", "-n",
                                                 (applications / "Quill.app").string()}));
    EXPECT_EQ(app.exit_codes, std::vector<int>{0});
}

TEST_F(AppBundleTest, AnOlderCopyIsReplacedAndRemoved) {
    fs::create_directories(applications / "Quill.app" / "Contents" / "MacOS");
    std::ofstream(applications / "Quill.app" / "Contents" / "MacOS" / "quill") << "old build";
    fs::create_directories(applications / ".Quill.app.incoming" / "leftover");
    ASSERT_TRUE(move_to_applications(app, options));
    EXPECT_EQ(read(applications / "Quill.app" / "Contents" / "MacOS" / "quill"), "new build");
    EXPECT_FALSE(fs::exists(applications / ".Quill.app.previous"));
    EXPECT_FALSE(fs::exists(applications / "Quill.app" / "leftover"));
}

TEST_F(AppBundleTest, AFailedCopyStopsBeforeAnyRename) {
    sim::SimProgram failing;
    failing.status = {false, 1};
    sys_.process->set_program("/usr/bin/ditto", failing);
    auto moved = move_to_applications(app, options);
    ASSERT_FALSE(moved);
    EXPECT_EQ(moved.error(), "\"/usr/bin/ditto\" \"" + source.string() + "\" \"" +
                                 (applications / ".Quill.app.incoming").string() +
                                 "\" failed with exit status: 1");
    EXPECT_TRUE(app.exit_codes.empty());
    EXPECT_EQ(sys_.process->runs().size(), 1u);
}

TEST_F(AppBundleTest, NoBundleNoMove) {
    platform_.system_info->set_executable_path(fs::path("/usr/local/bin/quill"));
    EXPECT_EQ(move_to_applications(app, options).error(), "app bundle not found");
    platform_.system_info->set_executable_path(std::nullopt);
    EXPECT_EQ(move_to_applications(app, options).error(), "app bundle not found");
}

TEST_F(AppBundleTest, FailedRenamesAreReportedAndTheOldCopyPutBack) {
    fs::create_directories(applications / "Quill.app");
    auto files = BundleFileOps::system();
    std::vector<std::pair<fs::path, fs::path>> renames;
    int fail_from = 2;  // the second rename (staging -> target) fails
    bool rollback_fails = false;
    options.files.rename = [&](const fs::path& from, const fs::path& to) -> std::error_code {
        renames.emplace_back(from, to);
        if (static_cast<int>(renames.size()) == fail_from)
            return std::make_error_code(std::errc::permission_denied);
        if (static_cast<int>(renames.size()) == fail_from + 1 && rollback_fails)
            return std::make_error_code(std::errc::no_such_file_or_directory);
        return files.rename(from, to);
    };
    const auto target = (applications / "Quill.app").string();
    auto moved = move_to_applications(app, options);
    EXPECT_EQ(moved.error(), "cannot install " + target + ": Permission denied (os error 13)");
    EXPECT_TRUE(fs::exists(applications / "Quill.app"));  // the previous copy is back
    ASSERT_EQ(renames.size(), 3u);
    EXPECT_EQ(renames[2].first, applications / ".Quill.app.previous");

    renames.clear();
    rollback_fails = true;
    moved = move_to_applications(app, options);
    EXPECT_EQ(moved.error(),
              "cannot install " + target +
                  ": Permission denied (os error 13); cannot restore the previous copy from " +
                  (applications / ".Quill.app.previous").string() +
                  ": No such file or directory (os error 2)");

    renames.clear();
    fail_from = 1;
    rollback_fails = false;
    fs::create_directories(applications / "Quill.app");
    EXPECT_EQ(move_to_applications(app, options).error(),
              "cannot replace " + target + ": Permission denied (os error 13)");
    EXPECT_TRUE(app.exit_codes.empty());
}

}  // namespace
}  // namespace quillmorne::macos::test
