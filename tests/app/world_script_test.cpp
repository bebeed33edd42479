/*
 * Runs scripts of JSON lines against a simulated world and checks both the world's state
 * afterwards and the status returned. Each line names an operation and its arguments, and the
 * lines take effect one by one until the first bad one, whose number and reason form the error.
 * The script comes either from a stream or from a file named by an environment variable, in which
 * case the file's path leads the error.
 */
#include "app/world_script.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>
#include <sstream>

#include "support/sim_clock.h"
#include "support/temp_home.h"

using namespace quillmorne;
using namespace quillmorne::testing;

namespace {

util::Status run(platform::sim::World& world, const std::string& text) {
    std::istringstream in(text);
    return app::apply_world_script(world, in);
}

// Blank lines are skipped, an "id" member is accepted, and the last line runs without a closing
// newline.
TEST(WorldScript, AppliesEveryStepInOrder) {
    auto sim = make_sim();
    const auto status =
        run(*sim.world,
            "{\"sim\":\"system.set_languages\",\"args\":{\"languages\":[\"fr-FR\"]}}\n"
            "\n"
            "  \n"
            "{\"sim\":\"system.set_languages\",\"args\":{\"languages\":[\"de-DE\"]},"
            "\"id\":3}\n"
            "{\"sim\":\"clock.advance\",\"args\":{\"ms\":250}}");
    ASSERT_TRUE(status.ok()) << status.error();
    // Both language steps set the same value, so the second one remaining proves the order.
    EXPECT_EQ(sim.system_info->preferred_languages(), std::vector<std::string>{"de-DE"});
    EXPECT_EQ(sim.clock->uptime_raw_ns(), platform::sim::SimClock::kStartUptimeNs + 250'000'000u);
}

TEST(WorldScript, TheFirstBadLineStopsWithItsNumberAndWhy) {
    const struct {
        const char* line;
        const char* why;
    } cases[] = {
        {"{\"sim\":\"system.set_languages\"", "line 2: "},
        {"[1,2]", "line 2: a step is a JSON object"},
        {"{\"args\":{}}", "line 2: \"sim\" must name an operation"},
        {"{\"sim\":7}", "line 2: \"sim\" must name an operation"},
        {"{\"sim\":\"clock.advance\",\"args\":[1]}", "line 2: \"args\" must be an object"},
        {"{\"window\":\"main\",\"sim\":\"clock.advance\"}", "line 2: unknown member \"window\""},
        {"{\"sim\":\"no.such.operation\",\"args\":{}}", "line 2: "},
        {"{\"sim\":\"clock.advance\",\"args\":{\"ms\":\"soon\"}}", "line 2: "},
    };
    for (const auto& c : cases) {
        // A fresh world for each case, so a language left by an earlier case cannot satisfy the
        // check.
        auto sim = make_sim();
        const auto status = run(
            *sim.world, "{\"sim\":\"system.set_languages\",\"args\":{\"languages\":[\"it\"]}}\n" +
                            std::string(c.line) + "\n" +
                            "{\"sim\":\"system.set_languages\",\"args\":{\"languages\":[\"es\"]}}");
        ASSERT_FALSE(status.ok()) << c.line;
        // rfind with position 0 matches only at the start, so this is a prefix test.
        EXPECT_EQ(status.error().rfind(c.why, 0), 0u) << status.error();
        EXPECT_NE(status.error(), "line 2: ");  // with the reason
        // Steps before the bad line stay applied; none after it runs.
        EXPECT_EQ(sim.system_info->preferred_languages(), std::vector<std::string>{"it"});
    }
}

TEST(WorldScript, NamedByTheVariable) {
    TempHome home;
    auto sim = make_sim();
    ::unsetenv(app::kWorldScriptVariable);
    // An unset variable means there is no script, which is a success.
    EXPECT_TRUE(app::apply_world_script_from_environment(*sim.world).ok());

    const auto path = home.path() / "world.jsonl";
    std::ofstream(path) << "{\"sim\":\"system.set_languages\",\"args\":{\"languages\":[\"es\"]}}\n"
                           "{\"sim\":\"nope\"}\n";
    ::setenv(app::kWorldScriptVariable, path.c_str(), 1);
    auto status = app::apply_world_script_from_environment(*sim.world);
    ASSERT_FALSE(status.ok());
    EXPECT_EQ(status.error().rfind(path.string() + ": line 2: ", 0), 0u) << status.error();

    ::setenv(app::kWorldScriptVariable, (home.path() / "missing.jsonl").c_str(), 1);
    // A variable naming a file that cannot be opened is an error, unlike an unset one.
    status = app::apply_world_script_from_environment(*sim.world);
    ASSERT_FALSE(status.ok());
    EXPECT_NE(status.error().find("missing.jsonl: the file cannot be opened"), std::string::npos);
    ::unsetenv(app::kWorldScriptVariable);
}

}  // namespace
