#pragma once
// The simulated Mac as one set of ports plus the World that scripts it. Later
// ports add a member here and register their operations in make_sim_platform.

#include <memory>

#include "platform/ports.h"
#include "platform/sim/sim_clock.h"
#include "platform/sim/sim_system_info.h"
#include "platform/sim/sim_system_services.h"
#include "platform/sim/world.h"

namespace quillmorne::platform::sim {

struct SimPlatform {
    std::shared_ptr<Ports> ports;  // what install_ports takes
    std::shared_ptr<World> world;
    // The same objects as in `ports`, with their simulation controls.
    std::shared_ptr<SimClock> clock;
    std::shared_ptr<SimSystemInfo> system_info;
    SimSystemServices services;
};

// A fresh world: every port in its starting state, every operation registered.
SimPlatform make_sim_platform();

}  // namespace quillmorne::platform::sim
