/*
 * Keeps one process-wide queue pointer in an atomic and runs work inline when the queue is absent,
 * refuses it or is unneeded.
 */
#include "macos/main_thread.h"

#include <atomic>

namespace quillmorne::macos {
namespace {
std::atomic<runtime::MainQueue*> g_queue{nullptr};
}

void set_main_queue(runtime::MainQueue* queue) { g_queue.store(queue); }

runtime::MainQueue* main_queue() { return g_queue.load(); }

void on_main(std::function<void()> work) {
    auto* queue = main_queue();
    if (queue == nullptr || util::is_main_thread() || !queue->post(work)) work();
}

}  // namespace quillmorne::macos
