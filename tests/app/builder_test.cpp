/*
 * Checks the start-up pieces one at a time and then assembled. The first tests call the updater,
 * profile, script and thread helpers directly with literal inputs; the AssembleBuilder tests feed
 * BuilderInputs to assemble_builder, build a headless app from the result and call its set-up
 * handler themselves. Those need a temporary home and logging in place before the storage is
 * opened and the builder assembled.
 */
#include "app/builder.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <stdexcept>

#include "app/support.h"
#include "commands/commands.h"
#include "support/fake_app.h"
#include "util/thread_name.h"

using namespace quillmorne;
using namespace quillmorne::testing;

namespace {

TEST(Builder, UpdaterEndpointDropsTrailingSlashesOnly) {
    EXPECT_EQ(app::updater_endpoint("https://u.example//", "beta"),
              "https://u.example/desktop-updates/beta/latest-macos.json");
    EXPECT_EQ(app::updater_endpoint("https://u.example/base", "stable"),
              "https://u.example/base/desktop-updates/stable/latest-macos.json");
    // The space ends the text, so the slash before it is not a trailing one; both stay and the
    // path is appended after them.
    EXPECT_EQ(app::updater_endpoint("https://u.example/ ", "stable"),
              "https://u.example/ /desktop-updates/stable/latest-macos.json");
    // A base of slashes alone shrinks to nothing, leaving just the path, and is not reported as an
    // error.
    EXPECT_EQ(app::updater_endpoint("///", "x"), "/desktop-updates/x/latest-macos.json");
}

TEST(Builder, ProfileOverridesReplaceOrRemoveTheUpdater) {
    shell::AppConfig config;
    config.identifier = "old.id";
    config.product_name = "old";
    // The old updater entry shows whether the override replaces or merges, and "other" shows that
    // unrelated plugins survive both calls.
    config.plugins = util::Json{{"updater", {{"endpoints", {"https://old"}}}}, {"other", 1}};

    environment::PublicEnvironment profile;
    profile.appIdentifier = "de.quillmorne.desktop.dev";
    profile.productName = "quillmorne Dev";
    profile.updatesEnabled = true;
    profile.updateBaseUrl = "https://updates.example//";
    profile.updateChannel = "beta";
    profile.updatePublicKey = "KEY";
    app::apply_profile_overrides(config, profile);
    EXPECT_EQ(config.identifier, "de.quillmorne.desktop.dev");
    EXPECT_EQ(config.product_name, "quillmorne Dev");
    // Comparing the dumped text fixes the key order as well as the values, and rules out any
    // leftover of the old endpoint.
    EXPECT_EQ(
        config.plugins["updater"].dump(),
        R"({"pubkey":"KEY","endpoints":["https://updates.example/desktop-updates/beta/latest-macos.json"],)"
        R"("requireSignedVersion":true,"windows":{"installMode":"quiet"}})");
    EXPECT_EQ(config.plugins["other"], 1);

    // Runs again on the config already changed above. The URL, channel and key are still set in
    // the profile, so the flag alone has to remove the updater.
    profile.updatesEnabled = false;
    app::apply_profile_overrides(config, profile);
    EXPECT_FALSE(config.plugins.contains("updater"));
    EXPECT_EQ(config.plugins["other"], 1);
}

// The text is placed in the script as a JavaScript expression with its line breaks and indentation
// kept, not parsed and written out again.
TEST(Builder, EnvironmentScriptCarriesTheProfileTextUnchanged) {
    const std::string text = "{\n  \"environment\": \"production\"\n}";
    EXPECT_EQ(
        app::environment_init_script(text),
        "Object.defineProperty(window, '__QUILLMORNE_RUNTIME_PROFILE__', { value: Object.freeze(" +
            text + ") });");
}

TEST(ConfigThread, RunsNamedWithAnEightMebibyteStack) {
    std::size_t stack = 0;
    std::string name;
    // The body writes to locals captured by reference, so the call must not return before the
    // thread has finished with them.
    auto failure =
        app::run_on_thread_with_stack("generate-app-context", app::kConfigThreadStack, [&] {
            pthread_attr_t attr;
            // ASSERT leaves only the lambda here. The stack size would then still be 0 and the
            // comparison after the call would fail as well.
            ASSERT_EQ(pthread_getattr_np(pthread_self(), &attr), 0);
            pthread_attr_getstacksize(&attr, &stack);
            pthread_attr_destroy(&attr);
            name = util::current_thread_name();
        });
    EXPECT_FALSE(failure);
    // At least, not equal, because the system may round a requested stack size up.
    EXPECT_GE(stack, app::kConfigThreadStack);
    EXPECT_EQ(name, "generate-app-context");
}

TEST(ConfigThread, AFailureInsideIsReportedNotThrown) {
    auto failure = app::run_on_thread_with_stack("generate-app-context", app::kConfigThreadStack,
                                                 [] { throw std::logic_error("bad constant"); });
    // An exception leaving a thread's function would end the process, so it has to be caught
    // inside and its text handed back. not_created stays false because the thread did start.
    ASSERT_TRUE(failure);
    EXPECT_FALSE(failure->not_created);
    EXPECT_EQ(failure->message, "bad constant");
}

TEST(ConfigThread, AnImpossibleStackIsACreationFailure) {
    // One byte is below the smallest stack POSIX threads accept, so the failure comes from
    // creating the thread and not from the empty body.
    auto failure = app::run_on_thread_with_stack("x", 1, [] {});
    ASSERT_TRUE(failure);
    EXPECT_TRUE(failure->not_created);
    EXPECT_FALSE(failure->message.empty());
}

TEST(ConfigThread, BuildsTheApplicationContext) {
    auto context = app::build_app_context();
    ASSERT_TRUE(context.ok()) << context.error();
    EXPECT_EQ(context->package.version, "0.9.0");
    // Stops the test before the index below would read from an empty vector.
    ASSERT_FALSE(context->config.windows.empty());
    EXPECT_EQ(context->config.windows[0].label, "main");
}

// The builder as the start-up uses it: an app built from it with the real
// configuration completes its set-up (every state the step needs is there)
// and answers page calls; the start-at-login entry it registers launches the
// way the set-up step treats as a hidden login launch.
TEST(AssembleBuilder, TheAssembledAppSetsUpAndAnswersPageCalls) {
    TempHome home;
    auto sim = make_sim();
    util::mark_main_thread();
    logging::init_facade_with("info");
    app::BuilderInputs inputs;
    inputs.storage =
        storage::Storage::open(environment::data_dir() / "quillmorne.db", sim.clock).value();
    inputs.profile_text = "{\"a\":1}";
    inputs.setup = {keyboard::load_studio_bindings(*inputs.storage), environment::app_support_dir(),
                    false};
    inputs.commands = std::make_shared<commands::CommandTable>(commands::build_command_table());
    inputs.runtime = std::make_shared<runtime::AsyncRuntime>(1, 1);
    inputs.services = make_services(sim);
    auto builder = app::assemble_builder(inputs);

    // The command line is rebuilt from the arguments the autostart plugin registers instead of
    // being typed here, so a change to them that decide_launch_mode does not recognise fails this
    // test.
    std::vector<std::string> launch = {"quillmorne"};
    for (const auto& plugin : builder.plugins()) {
        if (plugin.name == "environment") {
            EXPECT_EQ(plugin.init_script, app::environment_init_script("{\"a\":1}"));
        }
        if (plugin.name != "autostart") continue;
        for (const auto& arg : plugin.settings["args"]) launch.push_back(arg.get<std::string>());
    }
    const auto mode = app::decide_launch_mode(launch, nullptr, std::nullopt);
    EXPECT_TRUE(mode.hidden && mode.login_launch);

    // Taken before the builder is moved into the headless app, because a moved-from builder cannot
    // be relied on to give them afterwards.
    auto handlers = builder.handlers();
    auto context = app::build_app_context();
    ASSERT_TRUE(context.ok()) << context.error();
    auto app = shell::headless::build(std::move(builder), std::move(*context), {"quillmorne"});
    // The options are read through the app since the local context was moved into it. The windows
    // are made before setup runs.
    for (const auto& options : app->context().config.windows)
        ASSERT_TRUE(app->create_window(options).ok());
    ASSERT_TRUE(handlers.setup(*app).ok());
    EXPECT_NE(log_text().find("[startup] phase=setup"), std::string::npos);

    auto responder = std::make_shared<RecordingResponder>();
    // The return value says whether the call was taken, and the answer arrives through the
    // responder. This test never writes "x", so a key without a value must still answer ok.
    EXPECT_TRUE(handlers.invoke(*app, make_call("store_get", {{"key", "x"}}, responder)));
    auto reply = responder->take();
    ASSERT_TRUE(reply);
    EXPECT_TRUE(reply->ok);
    EXPECT_FALSE(handlers.invoke(*app, make_call("no_such_command")));  // left to the shell
    // Stopped by hand while the app exists: it is declared after inputs and therefore destroyed
    // before them.
    inputs.services->stop(*app);
}

}  // namespace

namespace {

TEST(AssembleBuilder, AFailedSetupLeavesThePanicLineInTheLog) {
    TempHome home;
    auto sim = make_sim();
    util::mark_main_thread();
    logging::init_facade_with("info");
    logging::install_panic_hook();
    app::BuilderInputs inputs;
    inputs.storage =
        storage::Storage::open(environment::data_dir() / "quillmorne.db", sim.clock).value();
    inputs.commands = std::make_shared<commands::CommandTable>();
    inputs.services = make_services(sim);
    auto builder = app::assemble_builder(inputs);
    // Just the set-up handler is kept, again before the builder is moved away.
    auto setup = builder.handlers().setup;
    auto context = small_context();
    context.config.windows[0].additional_browser_args = "--x";
    auto app = shell::headless::build(std::move(builder), context, {"quillmorne"});
    auto status = setup(*app);
    ASSERT_FALSE(status.ok());
    // The failure must show twice, as the returned status and as a log line. The match ends at
    // "at=" so that it does not depend on a source position.
    EXPECT_NE(log_text().find("[PANIC] thread=main at="), std::string::npos);
}

}  // namespace
