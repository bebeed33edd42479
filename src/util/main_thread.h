#pragma once
// QM_ASSERT_MAIN_THREAD(): code that AppKit would only allow on the main
// thread says so, and the sanitized and debug builds stop at once when it runs
// anywhere else (release builds compile it away). A process that never marked
// its main thread (a test without an event loop) is not checked.

#include <cstdio>
#include <cstdlib>
#include <thread>

#include "util/thread_name.h"

namespace quillmorne::util {

// The marked thread (a default id when none is), and putting a mark back:
// the test programs keep one test's mark from reaching the next.
std::thread::id marked_main_thread();
void set_marked_main_thread(std::thread::id id);

inline void check_main_thread(const char* file, int line) {
    if (!main_thread_known() || is_main_thread()) return;
    std::fprintf(stderr, "%s:%d: main-thread-only code ran on thread '%s'\n", file, line,
                 current_thread_name().c_str());
    std::abort();
}

}  // namespace quillmorne::util

#if defined(QM_SANITIZE) || !defined(NDEBUG)
#define QM_ASSERT_MAIN_THREAD() ::quillmorne::util::check_main_thread(__FILE__, __LINE__)
#else
#define QM_ASSERT_MAIN_THREAD() ((void)0)
#endif
