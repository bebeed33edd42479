// The library and knowledge rows of the real program, driven over its
// standard input like the pages' calls, against the service stand-in: the
// same tables as the in-process row tests, signed in by e-mail.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "e2e/process.h"
#include "library/command_table.h"
#include "standin/library_area.h"
#include "support/temp_home.h"

namespace quillmorne::testing {
namespace {

namespace fs = std::filesystem;
using util::Json;

constexpr auto kPatience = std::chrono::seconds(20);

class Program : public ::testing::Test, public Driver {
  protected:
    void SetUp() override {
        area.install(server);
        server.serve_one_origin();  // the program's development profile names one host
        try {
            server.start(QM_SERVICE_PORT);
        } catch (const std::exception& e) {
            FAIL() << "the stand-in cannot serve port " << QM_SERVICE_PORT << ": " << e.what();
        }
        // The program trusts the certificate written here (its build says so).
        std::ofstream(QM_SERVICE_CA_FILE) << server.authority().ca_pem;
        fs::create_directories(home_ / "run");
        fs::permissions(home_ / "run", fs::perms::owner_all);
        child = std::make_unique<Child>(
            QM_SERVICE_BINARY, std::vector<std::string>{},
            std::vector<std::pair<std::string, std::string>>{
                {"HOME", home_.string()},
                {"XDG_RUNTIME_DIR", (home_ / "run").string()},
                {"QUILLMORNE_SHELL", "headless"},
                {"QUILLMORNE_LOG", "warn"},
                // No desktop key store: the sign-in is kept for the run only.
                {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (home_ / "no-bus").string()}});
        ASSERT_TRUE(child->started());
    }
    void TearDown() override {
        if (child) {
            child->close_input();
            child->wait_exit(kPatience);
        }
    }

    // ---- the driver ----
    standin::Server& service() override { return server; }
    std::string sign_in() override {
        if (signed_in()) return "";  // a sign-in costs the e-mail road's requests
        const auto account = standin::Server::default_account();
        const Json credentials{{"email", account.email}, {"password", account.password}};
        // The e-mail road is the account's own business; on a busy machine a
        // step of it may run out of time, so it gets a second try.
        auto r = call("auth_sign_in_email", credentials, false);
        if (!r.ok) r = call("auth_sign_in_email", credentials, false);
        EXPECT_TRUE(r.ok) << r.value << "; stderr: " << child->error_output();
        EXPECT_TRUE(signed_in());
        return "";  // the program keeps its token to itself
    }
    void sign_out() override { EXPECT_TRUE(call("auth_clear_session", Json::object(), false).ok); }
    bool signed_in() override {
        auto r = call("auth_get_session", Json::object(), false);
        return r.ok && r.value.value("authenticated", false);
    }
    std::optional<std::string> selected_organization() override { return std::nullopt; }
    int expired_events() override {
        int n = 0;
        for (const auto& e : events) n += e["event"] == "auth-session-expired";
        return n;
    }
    bool has_short_timeouts() const override { return false; }

    Driver::Reply call(const std::string& command, const Json& args, bool) override {
        const int id = ++next_id;
        child->send(Json{{"window", "main"}, {"cmd", command}, {"args", args}, {"id", id}}.dump());
        while (auto line = child->next_line(kPatience)) {
            auto parsed = util::parse_strict(*line);
            if (!parsed.ok()) continue;
            if (parsed->contains("event")) {
                events.push_back(*parsed);
                continue;
            }
            if (parsed->value("id", -1) == id)
                return Driver::Reply{parsed->value("ok", false), (*parsed)["value"]};
        }
        ADD_FAILURE() << "no answer to " << command << "; stderr: " << child->error_output();
        return {};
    }

    TempDir home_dir_{"qm-e2e-library"};
    fs::path home_ = home_dir_.path();
    standin::Server server{standin::make_test_authority()};
    standin::LibraryArea area;
    std::unique_ptr<Child> child;
    std::vector<Json> events;
    int next_id = 0;
};

TEST_F(Program, EveryLibraryAndKnowledgeRowAnswersAsTheTablesSay) {
    for (const auto& table : all_command_cases()) {
        SCOPED_TRACE(table.shape.name);
        run_command_table(*this, table);
        if (HasFatalFailure()) return;
    }
    // And the stand-in's own state through the program: an entry added is read back.
    sign_in();
    server.clear_faults();
    auto added = call("library_add_term", Json{{"term", "Quillmorne"}}, false);
    ASSERT_TRUE(added.ok) << added.value;
    auto library = call("library_get", Json::object(), false);
    ASSERT_TRUE(library.ok) << library.value;
    EXPECT_EQ(library.value["dictionary"][0]["term"], "Quillmorne");
    EXPECT_EQ(call("brain_access", Json::object(), false).value, true);
}

}  // namespace
}  // namespace quillmorne::testing
