#include "platform/sim/sim_platform.h"

namespace quillmorne::platform::sim {

SimPlatform make_sim_platform() {
    SimPlatform sim;
    sim.world = std::make_shared<World>();
    sim.clock = std::make_shared<SimClock>();
    sim.system_info = std::make_shared<SimSystemInfo>();
    SimClock::register_operations(sim.clock, *sim.world);
    SimSystemInfo::register_operations(sim.system_info, *sim.world);

    sim.ports = std::make_shared<Ports>();
    sim.ports->clock = sim.clock;
    sim.ports->system_info = sim.system_info;
    sim.services = make_system_services(*sim.ports, *sim.world);
    return sim;
}

}  // namespace quillmorne::platform::sim
