#include <gtest/gtest.h>

#include "util/thread_name.h"

namespace {

// The test thread is the main thread of these tests.
class MainThreadEnvironment : public ::testing::Environment {
  public:
    void SetUp() override { quillmorne::util::mark_main_thread(); }
};
const auto* g_env = ::testing::AddGlobalTestEnvironment(new MainThreadEnvironment);

}  // namespace
