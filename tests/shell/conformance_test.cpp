// The shared operation cases on the headless shell (the GTK tests run the
// same table under a display).

#include <gtest/gtest.h>

#include <thread>

#include "operation_conformance.h"
#include "shell/headless/headless.h"

using namespace quillmorne;
using namespace quillmorne::shell;

TEST(HeadlessConformance, EveryOperationCaseAnswersAsOnEveryBackend) {
    AppContext context;
    context.config.product_name = "quillmorne";
    context.config.version = "0.9.0";
    context.config.identifier = "de.quillmorne.test";
    conformance::prepare(context);

    std::unique_ptr<headless::HeadlessApp> app;
    std::thread cases;
    Builder builder;
    builder.handlers().invoke = [](App& a, Invocation call) {
        return conformance::invoke(a, call);
    };
    builder.handlers().setup = [&](App& a) -> Status {
        // Off the loop's thread: every case waits for the loop to answer it.
        cases = std::thread([&a, &app] {
            conformance::run_cases(*app);
            a.exit(0);
        });
        return {};
    };
    app = headless::build(std::move(builder), std::move(context), {"quillmorne"});
    EXPECT_EQ(app->run(), 0);
    cases.join();
}
