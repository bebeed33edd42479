#pragma once
// The library and knowledge rows against the service stand-in with its
// library area: a signed-in session (the organisation kSelectedOrg selected),
// the command table with the product's time-outs and one with short ones
// for the time-out cases, and the calls as the pages make them.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "auth/auth_state.h"
#include "commands/commands.h"
#include "library/command_table.h"
#include "library/library.h"
#include "runtime/runtime.h"
#include "standin/library_area.h"
#include "standin/profile.h"
#include "standin/standin.h"
#include "support/fake_app.h"
#include "support/sim_clock.h"
#include "support/temp_home.h"

namespace quillmorne::testing {

class LibraryFixture : public ::testing::Test {
  protected:
    struct Reply {
        bool ok = false;
        util::Json value;
    };

    LibraryFixture() {
        area.install(server);
        server.start();
        sim.clock->set_unix_ms(std::chrono::duration_cast<std::chrono::milliseconds>(
                                   std::chrono::system_clock::now().time_since_epoch())
                                   .count());
        profile = standin::profile_for(server);
        auth::AuthDeps deps;
        deps.clock = sim.clock;
        deps.keychain = sim.keychain;
        deps.clients = std::make_shared<net::ClientFactory>(standin::client_options_for(server));
        // Reads the member at the time of each call, so a test that changes profile after the
        // set-up changes where later requests go. It captures this and must not be used after the
        // fixture is gone.
        deps.profile = [this] { return profile; };
        deps.process = sim.services.process;
        deps.browser_opener = {"/usr/bin/xdg-open"};
        auth = std::make_shared<auth::AuthState>(std::move(deps));
        app.manage(auth);

        auto account = standin::Server::default_account();
        // The account belongs to both organisations: one becomes the selection of the session, the
        // other is for commands that name their organisation.
        account.organizations = {kSelectedOrg, kTeamOrg};
        server.add_account(account);
        subject = account.subject;

        commands::register_library_commands(table);
        library::Timing short_timing;
        short_timing.library_total = std::chrono::milliseconds(1500);
        short_timing.knowledge_total = std::chrono::milliseconds(1500);
        short_timing.access_total = std::chrono::milliseconds(1500);
        commands::register_library_commands(short_table, short_timing);
        library::Timing long_timing;
        // Only these two totals are raised; access_total keeps the default of library::Timing.
        long_timing.library_total = long_timing.knowledge_total = std::chrono::seconds(120);
        commands::register_library_commands(long_table, long_timing);
    }

    // Signs the account in (a fresh token) and selects kSelectedOrg.
    std::string sign_in() {
        auto t = server.issue_tokens(subject);
        auth::BrowserTokens tokens{t.access_token, t.refresh_token, "Bearer", t.expires_in};
        // The value from begin_sign_in goes straight into the commit, so each call is a complete
        // sign-in of its own.
        auto status = auth->commit_sign_in(profile, tokens, auth->begin_sign_in());
        EXPECT_TRUE(status) << status.error();
        EXPECT_TRUE(auth->select_organization(t.access_token, kSelectedOrg));
        return t.access_token;
    }

    // Returns without waiting for the answer, which lets a test act while the request is under
    // way. The responder also gives access to the answer's text, which Reply leaves out.
    std::shared_ptr<RecordingResponder> start(const std::string& command, util::Json args,
                                              bool short_timeouts = false) {
        auto responder = std::make_shared<RecordingResponder>();
        auto inv = make_call(command, std::move(args), responder);
        EXPECT_TRUE(commands::invoke_handler(app, short_timeouts ? short_table : table, runtime,
                                             std::move(inv)))
            << command;
        return responder;
    }
    // Waits for the answer. If none comes, the test is marked as failed and a default Reply with
    // ok false is returned, so the caller can go on.
    Reply call(const std::string& command, util::Json args = util::Json::object(),
               bool short_timeouts = false) {
        auto reply = start(command, std::move(args), short_timeouts)->take();
        EXPECT_TRUE(reply) << command << " gave no answer";
        return reply ? Reply{reply->ok, reply->value} : Reply{};
    }

    // With two-minute time-outs: for 16 MiB answers on a busy machine.
    Reply call_unhurried(const std::string& command) {
        auto responder = std::make_shared<RecordingResponder>();
        EXPECT_TRUE(commands::invoke_handler(app, long_table, runtime,
                                             make_call(command, util::Json::object(), responder)));
        // The wait of 150 seconds outlasts the 120 seconds of the long table, so a request that
        // times out still delivers its own error here.
        auto reply = responder->take(std::chrono::seconds(150));
        EXPECT_TRUE(reply) << command << " gave no answer";
        return reply ? Reply{reply->ok, std::move(reply->value)} : Reply{};
    }

    // A member of an answer (null when the answer is no object, e.g. an error text).
    static util::Json field(const Reply& reply, const std::string& key) {
        // A missing member gives null as well, so a comparison with null does not tell an absent
        // member from one that is null.
        if (!reply.value.is_object() || !reply.value.contains(key)) return nullptr;
        return reply.value[key];
    }

    int expired_events() const {
        int n = 0;
        // The comparison yields 0 or 1, which makes the sum the number of matching events since
        // the fixture was built.
        for (const auto& [name, payload] : app.events()) n += name == "auth-session-expired";
        return n;
    }

    TempHome home;
    standin::Server server{standin::make_test_authority()};
    standin::LibraryArea area;
    platform::sim::SimPlatform sim = make_sim();
    FakeApp app;
    environment::PublicEnvironment profile;
    std::shared_ptr<auth::AuthState> auth;
    std::string subject;
    commands::CommandTable table;
    commands::CommandTable short_table;
    commands::CommandTable long_table;
    // Declared last and so destroyed first, before the tables, the auth state and the server that
    // its calls use. The first number is the two command workers that the stalled-service test
    // fills.
    runtime::AsyncRuntime runtime{2, 4};
};

}  // namespace quillmorne::testing
