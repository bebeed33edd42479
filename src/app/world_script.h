#pragma once
// The initial world script: steps applied to the simulated Mac before the
// start-up reads anything from it, so that a run can begin localised, as a
// login-item launch, with another scale factor or a failing service.
//
// The script is a text file named by QUILLMORNE_SIM_SCRIPT: one JSON object a
// line, {"sim":"<operation>","args":{...}} as the stdio driver's sim lines
// ("id" is allowed and ignored); blank lines are skipped.

#include <istream>
#include <string_view>

#include "platform/sim/world.h"
#include "util/result.h"

namespace quillmorne::app {

inline constexpr const char* kWorldScriptVariable = "QUILLMORNE_SIM_SCRIPT";

// Applies every step in order. The first bad line (not a JSON object of that
// form, or an operation that fails) stops it: "line {n}: {why}". Steps before
// it have been applied.
util::Status apply_world_script(platform::sim::World& world, std::istream& script);

// The script named by the variable, when it is set: "{path}: {why}" when the
// file cannot be read or a line fails. Nothing to do when it is unset.
util::Status apply_world_script_from_environment(platform::sim::World& world);

}  // namespace quillmorne::app
