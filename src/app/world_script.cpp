/*
 * Reads a script line by line and hands each step to the simulated world, stopping at the first
 * failure. Errors gain context on the way out: the step gives the reason, the reader adds the line
 * number and the environment entry point adds the path. Nothing is rolled back, so a failed script
 * leaves the world partly changed.
 */
#include "app/world_script.h"

#include <cstdlib>
#include <fstream>
#include <string>

#include "util/json.h"

namespace quillmorne::app {
namespace {

util::Status apply_line(platform::sim::World& world, std::string_view line) {
    auto parsed = util::parse_strict(line);
    if (!parsed) return util::make_error(parsed.error());
    const auto& step = *parsed;
    if (!step.is_object()) return util::make_error("a step is a JSON object");
    // Checked before the operation runs, so a misspelt "arg" is reported instead of being run
    // without its arguments.
    for (const auto& [key, value] : step.items()) {
        if (key != "sim" && key != "args" && key != "id")
            return util::make_error("unknown member \"" + key +
                                    "\" (a step has \"sim\" and \"args\")");
    }
    auto op = step.find("sim");
    if (op == step.end() || !op->is_string())
        return util::make_error("\"sim\" must name an operation");
    util::Json args = util::Json::object();
    if (auto it = step.find("args"); it != step.end()) {
        if (!it->is_object()) return util::make_error("\"args\" must be an object");
        args = *it;
    }
    auto done = world.handle(op->get<std::string>(), args);
    if (!done) return util::make_error(done.error());
    return {};
}

}  // namespace

util::Status apply_world_script(platform::sim::World& world, std::istream& script) {
    std::string line;
    for (int number = 1; std::getline(script, line); ++number) {
        if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
        if (auto applied = apply_line(world, line); !applied)
            return util::make_error("line " + std::to_string(number) + ": " + applied.error());
    }
    // The loop ends alike at the end of the file and on a read error; only bad() tells them apart.
    if (script.bad()) return util::make_error("the script could not be read");
    return {};
}

util::Status apply_world_script_from_environment(platform::sim::World& world) {
    const char* path = std::getenv(kWorldScriptVariable);
    if (path == nullptr) return {};
    std::ifstream in(path);
    if (!in) return util::make_error(std::string(path) + ": the file cannot be opened");
    if (auto applied = apply_world_script(world, in); !applied)
        return util::make_error(std::string(path) + ": " + applied.error());
    return {};
}

}  // namespace quillmorne::app
