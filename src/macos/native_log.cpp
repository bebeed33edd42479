#include "macos/native_log.h"

#include <mutex>

#include "logging/log.h"

namespace quillmorne::macos {
namespace {
std::mutex g_hook_mutex;
std::function<void(const std::string&)> g_hook;
}  // namespace

void log_line(std::string_view message) {
    logging::append_log_line(message);
    std::function<void(const std::string&)> hook;
    {
        std::lock_guard lock(g_hook_mutex);
        hook = g_hook;
    }
    if (hook) hook(std::string(message));
}

void log_native(std::string_view message) {
    std::string line(kNativeTag);
    line += ' ';
    line += message;
    log_line(line);
}

void set_log_hook(std::function<void(const std::string&)> hook) {
    std::lock_guard lock(g_hook_mutex);
    g_hook = std::move(hook);
}

}  // namespace quillmorne::macos
