#pragma once
// The account code against the service stand-in: a simulated Mac (clock,
// credential store, processes), a fake app that records events, and a profile
// whose addresses point at the stand-in's two hosts (backend and web app), trusted through its test
// authority only.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "auth/auth_state.h"
#include "standin/standin.h"
#include "support/fake_app.h"
#include "support/sim_clock.h"
#include "support/temp_home.h"

namespace quillmorne::testing {

// How long a test waits for something that is to happen (a message, a
// request reaching the stand-in, a flow ending): a condition, so a margin
// that a loaded machine cannot use up costs nothing when all goes well.
inline constexpr std::chrono::seconds kServicePatience{120};

// The page's end of an onReady channel: records what the flow sends.
class ReadyChannel : public shell::Channel {
  public:
    shell::Status send(const util::Json& message) override {
        std::lock_guard lock(mutex_);
        messages_.push_back(message);
        cv_.notify_all();
        return {};
    }
    // The first message (waits up to kServicePatience; null when none came).
    util::Json wait() {
        std::unique_lock lock(mutex_);
        cv_.wait_for(lock, kServicePatience, [&] { return !messages_.empty(); });
        return messages_.empty() ? util::Json() : messages_.front();
    }

    bool messages_empty() {
        std::lock_guard lock(mutex_);
        return messages_.empty();
    }

  private:
    std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<util::Json> messages_;
};

class ServiceFixture : public ::testing::Test {
  protected:
    static constexpr const char* kAccount = "quillmorne-desktop-development";

    ServiceFixture() {
        server.start();
        // The stand-in judges expiry on the real wall clock.
        sim.clock->set_unix_ms(std::chrono::duration_cast<std::chrono::milliseconds>(
                                   std::chrono::system_clock::now().time_since_epoch())
                                   .count());
        profile.environment = "development";
        profile.backendUrl = server.origin();
        profile.portalUrl = server.portal_origin();
        profile.authApiUrl = server.origin() + "/api/auth";
        profile.authIssuer = server.portal_origin() + "/api/auth";
        profile.authClientId = kAccount;
        auth::AuthDeps deps;
        deps.clock = sim.clock;
        deps.keychain = sim.keychain;
        net::ClientOptions options;
        options.extra_trust_pem = server.authority().ca_pem;
        // The stand-in shares a loaded machine with the test: its answers
        // may take longer than the product's limits allow the real service.
        // A test about a limit sets the request's own.
        options.connect_timeout = kServicePatience;
        options.least_connect_timeout = kServicePatience;
        options.total_timeout = kServicePatience;
        deps.clients = std::make_shared<net::ClientFactory>(options);
        deps.profile = [this] { return profile; };
        deps.process = sim.services.process;
        deps.browser_opener = {"/usr/bin/xdg-open"};
        auth = std::make_shared<auth::AuthState>(std::move(deps));
    }

    std::optional<std::string> stored_token() {
        auto item = sim.keychain->item(auth::kKeychainService, kAccount);
        if (!item) return std::nullopt;
        auto token = auth::parse_saved_grant(*item);
        return token ? std::optional<std::string>(*token) : std::nullopt;
    }
    void store_token(const std::string& token) {
        sim.keychain->set_item(auth::kKeychainService, kAccount, auth::saved_grant_text(token));
    }
    auth::BrowserTokens tokens_for(const std::string& subject) {
        auto t = server.issue_tokens(subject);
        return {t.access_token, t.refresh_token, "Bearer", t.expires_in};
    }
    // Signs the default account in as a finished sign-in would.
    auth::BrowserTokens sign_in(
        const std::string& subject = standin::Server::default_account().subject) {
        auto tokens = tokens_for(subject);
        auto status = auth->commit_sign_in(profile, tokens, auth->begin_sign_in());
        EXPECT_TRUE(status) << status.error();
        return tokens;
    }
    int expired_events() const {
        int n = 0;
        for (const auto& [name, payload] : app.events())
            if (name == "auth-session-expired" && payload.is_null()) ++n;
        return n;
    }
    // Waits (real time) until the stand-in has seen `count` requests to the path.
    bool wait_for_requests(const std::string& path, std::size_t count) {
        return server.wait_for_requests(path, count, kServicePatience);
    }

    TempHome home;  // the log file and data paths stay in the test's own folder
    standin::Server server{standin::make_test_authority()};
    platform::sim::SimPlatform sim = make_sim();
    FakeApp app;
    environment::PublicEnvironment profile;
    std::shared_ptr<auth::AuthState> auth;
};

}  // namespace quillmorne::testing
