// Logs of a test program go to a temporary HOME; warnings also reach
// standard error, where the tests read them. A program that wants this adds
// this file to its sources.

#include <gtest/gtest.h>

#include <memory>

#include "logging/log.h"
#include "support/temp_home.h"

namespace {

class LogEnvironment : public ::testing::Environment {
  public:
    void SetUp() override {
        home_ = std::make_unique<quillmorne::testing::TempHome>();
        quillmorne::logging::init_facade_with("warn", "never");
    }
    void TearDown() override { home_.reset(); }

  private:
    std::unique_ptr<quillmorne::testing::TempHome> home_;
};

const auto* const g_log_environment = ::testing::AddGlobalTestEnvironment(new LogEnvironment);

}  // namespace
