// Logs of the storage tests go to a temporary HOME; warnings also reach
// standard error, where the tests read them.

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>

#include "logging/log.h"
#include "support.h"

namespace {

class LogEnvironment : public ::testing::Environment {
  public:
    void SetUp() override {
        home_ = std::make_unique<storage_test::TempDir>();
        ::setenv("HOME", home_->path().c_str(), 1);
        quillmorne::logging::init_facade_with("warn", "never");
    }
    void TearDown() override { home_.reset(); }

  private:
    std::unique_ptr<storage_test::TempDir> home_;
};

const auto* const g_log_environment = ::testing::AddGlobalTestEnvironment(new LogEnvironment);

}  // namespace
