// The system-service rows through the dispatcher: argument decoding and the
// rows' own error texts, on the simulated Mac.

#include <gtest/gtest.h>

#include "store_fixture.h"

namespace quillmorne::commands {
namespace {

using SystemRows = testing::StoreFixture;

TEST_F(SystemRows, BadArgumentsGetTheirErrorAndChangeNothing) {
    struct Case {
        const char* command;
        Json args;
        std::string error;
    } cases[] = {
        {"request_macos_permission", Json{{"kind", "camera"}}, "unknown permission: camera"},
        {"request_macos_permission", Json::object(),
         "command request_macos_permission missing required key kind"},
        {"open_system_settings", Json{{"pane", "bluetooth"}}, "unknown settings pane: bluetooth"},
        {"open_system_settings", Json{{"pane", "accessibility"}, {"guide", Json{{"title", 7}}}},
         "invalid args `guide` for command `open_system_settings`: invalid type: integer `7`, "
         "expected a string"},
        {"copy_text", Json{{"text", nullptr}},
         "invalid args `text` for command `copy_text`: invalid type: null, expected a string"},
    };
    const auto before = snapshot();
    for (const auto& c : cases) {
        auto r = call(c.command, c.args);
        EXPECT_TRUE(r.handled) << c.command;
        EXPECT_FALSE(r.ok) << c.command;
        EXPECT_EQ(r.value, Json(c.error)) << c.command;
    }
    EXPECT_EQ(snapshot(), before);
}

TEST_F(SystemRows, ScoringRefusesMalformedBuffersAndScoresGoodOnes) {
    auto score = [&](Json candidates) {
        auto responder = std::make_shared<testing::RecordingResponder>();
        EXPECT_TRUE(invoke_handler(
            app_, table_, testing::test_runtime(),
            testing::make_call("score_microphones", Json{{"candidates", std::move(candidates)}},
                               responder)));
        return responder->take();
    };
    for (Json bad : {Json("x"), Json::array({Json("x")}), Json::array({Json::array({40000})})}) {
        auto r = score(bad);
        ASSERT_TRUE(r.has_value());
        EXPECT_FALSE(r->ok) << bad.dump();
        EXPECT_EQ(r->value.get<std::string>().rfind(
                      "invalid args `candidates` for command `score_microphones`: ", 0),
                  0u)
            << r->value.dump();
    }
    auto good = score(Json::array({Json::array({0, 1, -1}), Json::array()}));
    ASSERT_TRUE(good.has_value());
    ASSERT_TRUE(good->ok) << good->value.dump();
    ASSERT_EQ(good->value.size(), 2u);
    EXPECT_TRUE(good->value[0].contains("voicedFrames"));
}

TEST_F(SystemRows, LanguageAndPermissionsAnswerRecords) {
    auto lang = call("get_system_ui_language");
    ASSERT_TRUE(lang.ok);
    EXPECT_TRUE(lang.value.is_string());
    auto permissions = call("get_macos_permissions");
    ASSERT_TRUE(permissions.ok);
    EXPECT_EQ(permissions.value.begin().key(), "applicable");
}

}  // namespace
}  // namespace quillmorne::commands
