/*
 * Keeps one process-wide set of ports, swapped and read atomically; install_ports must come before
 * ports().
 */
#include "platform/ports.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>

namespace quillmorne::platform {
namespace {
std::shared_ptr<Ports> g_ports;
}

void install_ports(std::shared_ptr<Ports> ports) { std::atomic_store(&g_ports, std::move(ports)); }

Ports& ports() {
    auto p = std::atomic_load(&g_ports);
    if (!p) {
        std::fputs("platform ports used before they were installed\n", stderr);
        std::abort();
    }
    // The reference lives only as long as some shared_ptr holds the set.
    return *p;
}

bool ports_installed() { return std::atomic_load(&g_ports) != nullptr; }

}  // namespace quillmorne::platform
