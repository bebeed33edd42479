/*
 * Keeps a name per thread and one process-wide main-thread id, which later queries compare with
 * the calling thread.
 */
#include "util/thread_name.h"

#include <pthread.h>

#include <atomic>
#include <thread>

#include "util/main_thread.h"

namespace quillmorne::util {
namespace {
thread_local std::string t_name;
// The default id belongs to no running thread, so it stands for "none marked".
std::atomic<std::thread::id> g_main_thread{};
}  // namespace

void set_current_thread_name(const std::string& name) {
    t_name = name;
    // Linux refuses names above 15 bytes instead of cutting them.
    pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
}

std::string current_thread_name() { return t_name; }

void mark_main_thread() { g_main_thread.store(std::this_thread::get_id()); }

bool is_main_thread() { return g_main_thread.load() == std::this_thread::get_id(); }

bool main_thread_known() { return g_main_thread.load() != std::thread::id(); }

std::thread::id marked_main_thread() { return g_main_thread.load(); }

void set_marked_main_thread(std::thread::id id) { g_main_thread.store(id); }

}  // namespace quillmorne::util
