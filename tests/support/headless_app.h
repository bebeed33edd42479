#pragma once
// A headless shell app for tests that need real window records (positions,
// sizes, visibility) rather than the FakeApp's call lists. The loop is not
// run: the configured windows are created as it would create them.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "shell/headless/headless.h"
#include "util/thread_name.h"

namespace quillmorne::testing {

// An app context with the package identity and, optionally, the main window.
inline shell::AppContext small_context(bool with_main = true) {
    shell::AppContext context;
    context.package.name = "quillmorne";
    context.package.version = "0.9.0";
    context.config.product_name = "quillmorne";
    context.config.version = "0.9.0";
    if (with_main) {
        shell::WindowOptions main;
        main.label = "main";
        main.url = "index.html";
        main.title = "quillmorne";
        main.visible = false;
        context.config.windows.push_back(main);
    }
    return context;
}

inline std::unique_ptr<shell::headless::HeadlessApp> make_headless_app(
    shell::Builder builder = {}, std::vector<std::string> args = {"quillmorne"},
    bool with_main = true) {
    util::mark_main_thread();
    auto context = small_context(with_main);
    auto app = shell::headless::build(std::move(builder), context, std::move(args));
    for (const auto& options : context.config.windows) {
        auto created = app->create_window(options);
        EXPECT_TRUE(created.ok());
    }
    return app;
}

}  // namespace quillmorne::testing
