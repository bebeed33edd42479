#pragma once
// The main queue the system services hand main-thread work to (panels,
// icons). Set by the composition root once the shell exists.
// Transitional: the services become objects that receive it at construction.

#include <functional>

#include "runtime/runtime.h"

namespace quillmorne::macos {

void set_main_queue(runtime::MainQueue* queue);
// Runs at once on the main thread (or without a queue), otherwise queued
// without waiting.
void on_main(std::function<void()> work);
// Runs on the main thread and waits for the result (inline without a queue).
template <class F>
auto run_on_main(F&& fn) -> std::invoke_result_t<F&>;

runtime::MainQueue* main_queue();

template <class F>
auto run_on_main(F&& fn) -> std::invoke_result_t<F&> {
    if (auto* queue = main_queue()) return queue->run_sync(std::forward<F>(fn));
    return fn();
}

}  // namespace quillmorne::macos
