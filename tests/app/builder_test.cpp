#include "app/builder.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <stdexcept>

#include "app/support.h"
#include "commands/commands.h"
#include "util/thread_name.h"

using namespace quillmorne;
using namespace quillmorne::testing;

namespace {

TEST(Builder, UpdaterEndpointDropsTrailingSlashesOnly) {
    EXPECT_EQ(app::updater_endpoint("https://u.example//", "beta"),
              "https://u.example/desktop-updates/beta/latest-macos.json");
    EXPECT_EQ(app::updater_endpoint("https://u.example/base", "stable"),
              "https://u.example/base/desktop-updates/stable/latest-macos.json");
    EXPECT_EQ(app::updater_endpoint("https://u.example/ ", "stable"),
              "https://u.example/ /desktop-updates/stable/latest-macos.json");
    EXPECT_EQ(app::updater_endpoint("///", "x"), "/desktop-updates/x/latest-macos.json");
}

TEST(Builder, ProfileOverridesReplaceOrRemoveTheUpdater) {
    shell::AppConfig config;
    config.identifier = "old.id";
    config.product_name = "old";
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
    EXPECT_EQ(
        config.plugins["updater"].dump(),
        R"({"pubkey":"KEY","endpoints":["https://updates.example/desktop-updates/beta/latest-macos.json"],)"
        R"("requireSignedVersion":true,"windows":{"installMode":"quiet"}})");
    EXPECT_EQ(config.plugins["other"], 1);

    profile.updatesEnabled = false;
    app::apply_profile_overrides(config, profile);
    EXPECT_FALSE(config.plugins.contains("updater"));
    EXPECT_EQ(config.plugins["other"], 1);
}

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
    auto failure =
        app::run_on_thread_with_stack("generate-app-context", app::kConfigThreadStack, [&] {
            pthread_attr_t attr;
            ASSERT_EQ(pthread_getattr_np(pthread_self(), &attr), 0);
            pthread_attr_getstacksize(&attr, &stack);
            pthread_attr_destroy(&attr);
            name = util::current_thread_name();
        });
    EXPECT_FALSE(failure);
    EXPECT_GE(stack, app::kConfigThreadStack);
    EXPECT_EQ(name, "generate-app-context");
}

TEST(ConfigThread, AFailureInsideIsReportedNotThrown) {
    auto failure = app::run_on_thread_with_stack("generate-app-context", app::kConfigThreadStack,
                                                 [] { throw std::logic_error("bad constant"); });
    ASSERT_TRUE(failure);
    EXPECT_FALSE(failure->not_created);
    EXPECT_EQ(failure->message, "bad constant");
}

TEST(ConfigThread, AnImpossibleStackIsACreationFailure) {
    auto failure = app::run_on_thread_with_stack("x", 1, [] {});
    ASSERT_TRUE(failure);
    EXPECT_TRUE(failure->not_created);
    EXPECT_FALSE(failure->message.empty());
}

TEST(ConfigThread, BuildsTheApplicationContext) {
    auto context = app::build_app_context();
    ASSERT_TRUE(context.ok()) << context.error();
    EXPECT_EQ(context->package.version, "0.9.0");
    ASSERT_FALSE(context->config.windows.empty());
    EXPECT_EQ(context->config.windows[0].label, "main");
}

TEST(AssembleBuilder, PluginsStatesAndHandlers) {
    TempHome home;
    auto sim = install_sim();
    util::mark_main_thread();
    app::BuilderInputs inputs;
    inputs.storage =
        storage::Storage::open(environment::data_dir() / "quillmorne.db", sim.clock).value();
    inputs.profile_text = "{\"a\":1}";
    inputs.commands = std::make_shared<commands::CommandTable>(commands::build_command_table());
    inputs.runtime = std::make_shared<runtime::AsyncRuntime>(1, 1);
    auto builder = app::assemble_builder(inputs);

    std::vector<std::string> names;
    for (const auto& p : builder.plugins()) names.push_back(p.name);
    EXPECT_EQ(names,
              (std::vector<std::string>{"single-instance", "environment", "distribution",
                                        "clipboard-manager", "global-shortcut", "autostart"}));
    EXPECT_EQ(builder.plugins()[1].init_script, app::environment_init_script("{\"a\":1}"));
    EXPECT_FALSE(builder.plugins()[2].init_script);
    EXPECT_EQ(builder.plugins()[5].settings["args"], util::Json::array({"--minimized"}));

    shell::StateRegistry registry;
    builder.apply_states(registry);
    EXPECT_EQ(registry.try_state<storage::Storage>(), inputs.storage);
    EXPECT_TRUE(registry.try_state<auth::AuthState>());
    EXPECT_EQ(registry.try_state<auth::AuthState>()->generation(), 0u);
    EXPECT_FALSE(registry.try_state<auth::AuthState>()->session());
    EXPECT_TRUE(registry.try_state<window::WindowState>());
    EXPECT_FALSE(registry.try_state<keyboard::KeyboardHookManager>()->running());
    EXPECT_FALSE(registry.try_state<context::ContextDetector>()->snapshot());
    auto meeting = registry.try_state<meeting::MeetingState>();
    ASSERT_TRUE(meeting);
    EXPECT_EQ(meeting->db_path(), environment::data_dir() / "meetings.db");
    EXPECT_EQ(meeting->settings().open_key, 'M');
    EXPECT_TRUE(meeting->settings().protect);
    EXPECT_FALSE(meeting->settings().enabled);
    EXPECT_FALSE(meeting->window_open.load());

    const auto& h = builder.handlers();
    EXPECT_TRUE(h.setup && h.page_load && h.invoke && h.window_event && h.run_event &&
                h.second_instance);

    // The dispatcher answers known names and leaves unknown ones to the shell.
    auto app = shell::headless::build(std::move(builder), small_context(), {"quillmorne"});
    shell::Invocation unknown;
    unknown.command = "no_such_command";
    EXPECT_FALSE(app::assemble_builder(inputs).handlers().invoke(*app, unknown));
}

}  // namespace

namespace {

TEST(AssembleBuilder, AFailedSetupLeavesThePanicLineInTheLog) {
    TempHome home;
    auto sim = install_sim();
    util::mark_main_thread();
    logging::init_facade_with("info");
    logging::install_panic_hook();
    app::BuilderInputs inputs;
    inputs.storage =
        storage::Storage::open(environment::data_dir() / "quillmorne.db", sim.clock).value();
    inputs.commands = std::make_shared<commands::CommandTable>();
    auto builder = app::assemble_builder(inputs);
    auto setup = builder.handlers().setup;
    auto context = small_context();
    context.config.windows[0].additional_browser_args = "--x";
    auto app = shell::headless::build(std::move(builder), context, {"quillmorne"});
    auto status = setup(*app);
    ASSERT_FALSE(status.ok());
    EXPECT_NE(log_text().find("[PANIC] thread=main at="), std::string::npos);
}

}  // namespace
