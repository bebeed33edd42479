// Linked into every test program: the main-thread mark a test sets (a loop it
// ran on a thread of its own, a fixture's mark) ends with that test, so the
// next one, in whatever order they run, starts as the program had it before.

#include <gtest/gtest.h>

#include <thread>

#include "util/main_thread.h"

namespace {

class MainThreadMarkPerTest : public ::testing::EmptyTestEventListener {
    void OnTestStart(const ::testing::TestInfo&) override {
        before_ = quillmorne::util::marked_main_thread();
    }
    void OnTestEnd(const ::testing::TestInfo&) override {
        quillmorne::util::set_marked_main_thread(before_);
    }
    std::thread::id before_;
};

const bool main_thread_mark_per_test = [] {
    ::testing::UnitTest::GetInstance()->listeners().Append(new MainThreadMarkPerTest);
    return true;
}();

}  // namespace
