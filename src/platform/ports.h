#pragma once
// The set of platform ports. The composition root builds it (the simulated Mac
// here, a macOS backend elsewhere) and installs it once; the system's logic
// reaches the ports only through this interface.

#include <memory>

#include "platform/clock.h"
#include "platform/system_info.h"

namespace quillmorne::platform {

struct Ports {
    std::shared_ptr<Clock> clock;
    std::shared_ptr<SystemInfo> system_info;
};

// Installed by the composition root (or a test) before anything asks.
void install_ports(std::shared_ptr<Ports> ports);
// The installed set; aborts when none was installed (an internal invariant).
Ports& ports();
bool ports_installed();

}  // namespace quillmorne::platform
