#include "support.h"

#include <atomic>
#include <cstdlib>

#include "util/thread_name.h"

namespace quillmorne::macos::test {

namespace {
class MainThreadEnvironment : public ::testing::Environment {
  public:
    void SetUp() override { util::mark_main_thread(); }
};
const auto* g_env = ::testing::AddGlobalTestEnvironment(new MainThreadEnvironment);

class NoShortcuts : public shell::GlobalShortcuts {
  public:
    shell::Status register_shortcut(const std::string&) override { return {}; }
    shell::Status unregister_all() override { return {}; }
    std::vector<std::string> registered() override { return {}; }
};
}  // namespace

TempDir::TempDir() {
    static std::atomic<int> counter{0};
    path = std::filesystem::temp_directory_path() /
           ("qm-macos-test-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
    std::filesystem::remove_all(path);
    std::filesystem::create_directories(path);
}

TempDir::~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
}

const shell::AppContext& FakeApp::context() const {
    static shell::AppContext context;
    return context;
}

shell::GlobalShortcuts& FakeApp::global_shortcuts() {
    static NoShortcuts shortcuts;
    return shortcuts;
}

}  // namespace quillmorne::macos::test
