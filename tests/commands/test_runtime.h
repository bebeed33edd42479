#pragma once
// The async runtime the dispatch tests run their async and blocking rows on.

#include "runtime/runtime.h"
#include "support/fake_app.h"

namespace quillmorne::testing {

// One for the test program: its workers end with it.
inline runtime::AsyncRuntime& test_runtime() {
    static runtime::AsyncRuntime rt(runtime::AsyncRuntime::kCommandWorkers,
                                    runtime::AsyncRuntime::kBlockingThreads);
    return rt;
}

}  // namespace quillmorne::testing
