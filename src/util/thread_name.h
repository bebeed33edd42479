#pragma once
// Thread names as the log and the panic line show them.

#include <string>

namespace quillmorne::util {

// Remembers the name for this thread (any length) and gives the OS the first
// 15 bytes of it.
void set_current_thread_name(const std::string& name);
// The name given with set_current_thread_name, or empty.
std::string current_thread_name();
// Marks the calling thread as the process's main thread (call once, first).
// Process-wide by nature: a process has one main thread, the one the event
// loop of the shell runs on.
void mark_main_thread();
bool is_main_thread();
// True once some thread was marked (tests that drive no main thread mark none).
bool main_thread_known();

}  // namespace quillmorne::util
