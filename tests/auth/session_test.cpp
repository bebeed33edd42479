// The session: restore, refresh, expiry, rejected tokens, commits and
// sign-out, against the service stand-in.

#include <future>
#include <thread>

#include "auth/service_fixture.h"

namespace quillmorne::auth {
namespace {

using namespace std::chrono_literals;
using Session = testing::ServiceFixture;
const std::string kSubject = standin::Server::default_account().subject;

TEST_F(Session, RestoresFromTheStoredSignInAndRotatesIt) {
    auto seeded = tokens_for(kSubject);
    store_token(seeded.refresh_token);
    auto status = auth->get_session();
    EXPECT_TRUE(status.authenticated);
    EXPECT_EQ(status.subject, kSubject);
    EXPECT_EQ(status.username, "Test Person");
    auto stored = stored_token();
    ASSERT_TRUE(stored);
    EXPECT_NE(*stored, seeded.refresh_token);
    EXPECT_TRUE(server.refresh_token_live(*stored));
    EXPECT_FALSE(server.refresh_token_live(seeded.refresh_token));
    auto requests = server.requests_to("/api/auth/oauth2/token");
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].form(), (standin::Pairs{{"grant_type", "refresh_token"},
                                                  {"client_id", kAccount},
                                                  {"refresh_token", seeded.refresh_token}}));
    EXPECT_TRUE(requests[0].header("x-quillmorne-device-name"));
    EXPECT_FALSE(requests[0].header("authorization"));
    EXPECT_EQ(status.to_json().dump(),
              R"({"authenticated":true,"username":"Test Person","subject":")" + kSubject + "\"}");
}

TEST_F(Session, WithoutAnySignInEveryEntryAnswersItsText) {
    EXPECT_EQ(auth->ensure_session().error(), "quillmorne_error:sign_in_required:required");
    EXPECT_EQ(auth->current_access_token().error(), "quillmorne_error:sign_in_required:required");
    EXPECT_EQ(expired_events(), 0);
    EXPECT_EQ(auth->require_access_token(app).error(), "quillmorne_error:sign_in_required:expired");
    EXPECT_EQ(expired_events(), 1);
    EXPECT_EQ(auth->get_session().to_json().dump(),
              R"({"authenticated":false,"username":null,"subject":null})");
}

TEST_F(Session, RefreshesOnlyInTheLastMinute) {
    auto tokens = sign_in();
    // The stand-in's tokens run 3600 s and the account ends with them: the
    // session ends 5 s early, at about 3595 s.
    sim.clock->advance(3520s);
    EXPECT_EQ(*auth->current_access_token(), tokens.access_token);
    EXPECT_TRUE(server.requests_to("/api/auth/oauth2/token").empty());
    sim.clock->advance(20s);
    auto fresh = auth->current_access_token();
    ASSERT_TRUE(fresh) << fresh.error();
    EXPECT_NE(*fresh, tokens.access_token);
    EXPECT_EQ(server.requests_to("/api/auth/oauth2/token").size(), 1u);
}

// A machine that slept for hours comes back with a token the service let
// expire: it is refreshed before use, never sent stale, so no 401 ends the
// sign-in. The uptime clock stood still all that time.
TEST_F(Session, AWakeAfterHoursRefreshesInsteadOfSendingAStaleToken) {
    // The stand-in keeps real time; its account's access is fixed to end
    // after the simulated sleep.
    auto account = standin::Server::default_account();
    account.expires_at = static_cast<std::uint64_t>(sim.clock->unix_ms() / 1000) + 5 * 3600 + 1800;
    server.add_account(account);
    auto tokens = sign_in();
    const auto uptime = sim.clock->uptime_raw_ns();
    sim.clock->machine_sleep(5h);
    EXPECT_EQ(sim.clock->uptime_raw_ns(), uptime);
    auto token = auth->current_access_token();
    ASSERT_TRUE(token) << token.error();
    EXPECT_NE(*token, tokens.access_token);
    EXPECT_TRUE(server.access_token_live(*token));
    EXPECT_TRUE(stored_token());
    EXPECT_EQ(expired_events(), 0);
    // A wall clock that jumped past the expiry counts the same way.
    auto second = *token;
    sim.clock->set_unix_ms(sim.clock->unix_ms() + 2 * 3600 * 1000);
    auto third = auth->current_access_token();
    ASSERT_FALSE(third) << "the account's end lies in the past by the wall clock";
    EXPECT_EQ(third.error(), "Account identity verification failed");
    EXPECT_EQ(server.requests_to("/api/auth/oauth2/token").size(), 2u);
}

TEST_F(Session, ARefusedRefreshEndsTheSessionAndForgetsTheStoredSignIn) {
    sign_in();
    server.script("/api/auth/oauth2/token",
                  standin::Fault::fail(400, R"({"error":"invalid_grant"})"));
    sim.clock->advance(3600s);
    EXPECT_EQ(auth->current_access_token().error(),
              "quillmorne_error:sign_in_required:Sign-in is no longer valid");
    EXPECT_FALSE(auth->status().authenticated);
    EXPECT_FALSE(stored_token());
    EXPECT_FALSE(auth->subject());
}

TEST_F(Session, AFailedRefreshKeepsEverything) {
    auto tokens = sign_in();
    const auto stored = stored_token();
    struct Case {
        const char* name;
        standin::Fault fault;
        const char* error;
    };
    const Case cases[] = {
        {"503", standin::Fault::fail(503), "Sign-in service unavailable"},
        {"302", standin::Fault::redirect("https://evil.example/"), "Sign-in service unavailable"},
        {"403", standin::Fault::fail(403), "Sign-in service unavailable"},
        {"oversize", standin::Fault::answer(standin::pad_json("{}", 16385)),
         "Authentication response too large"},
        {"not json", standin::Fault::answer("<html>", 200, "text/html"),
         "Invalid authentication response"},
        {"short token",
         standin::Fault::answer(
             R"({"access_token":"a","refresh_token":"bbbbbbbbbbbbbbbbbbbbbbbbb","token_type":"bearer","expires_in":60})"),
         "Invalid sign-in response"},
    };
    sim.clock->advance(3600s - 30s);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        server.clear_faults();
        server.script("/api/auth/oauth2/token", c.fault);
        EXPECT_EQ(auth->current_access_token().error(), c.error);
        EXPECT_EQ(auth->subject(), kSubject);
        EXPECT_EQ(stored_token(), stored);
        EXPECT_EQ(auth->status().authenticated, true);
    }
    EXPECT_TRUE(server.refresh_token_live(tokens.refresh_token));
}

TEST_F(Session, AFourOhOneEndsTheSessionOnlyForItsCurrentToken) {
    auto tokens = sign_in();
    auth->handle_unauthorized(app, "some-older-token-value");
    EXPECT_EQ(expired_events(), 0);
    EXPECT_TRUE(auth->status().authenticated);
    auth->handle_unauthorized(app, tokens.access_token);
    EXPECT_EQ(expired_events(), 1);
    EXPECT_FALSE(auth->status().authenticated);
    EXPECT_FALSE(stored_token());
}

// The expiry's observer runs inline with the emit (as the shell's does) and
// calls back into the session: no lock of the session is held by then, so
// the call answers while the observer still runs. Both ways an expiry is
// said: a required token that is gone, and a 401 for the current token.
TEST_F(Session, AnObserverOfTheExpiryMayCallBackIntoTheSession) {
    struct ObservedApp : testing::FakeApp {
        std::function<void()> observer;
        util::Status emit(const std::string& event, const util::Json& payload) override {
            auto sent = testing::FakeApp::emit(event, payload);
            if (observer) observer();
            return sent;
        }
    };
    ObservedApp observed;
    int answered = 0;
    std::vector<std::jthread> callers;  // joined once the emit has returned
    observed.observer = [&] {
        // Another thread makes the call, so that a lock still held shows as
        // a call that does not answer rather than as a hang of this thread.
        auto done = std::make_shared<std::promise<void>>();
        auto answer = done->get_future();
        callers.emplace_back([&, done] {
            auth->handle_unauthorized(observed, "not-the-current-token");
            (void)auth->status();
            done->set_value();
        });
        if (answer.wait_for(quillmorne::testing::kServicePatience) == std::future_status::ready) ++answered;
    };
    const std::vector<std::pair<const char*, std::function<void()>>> ways = {
        {"a required token is gone", [&] { (void)auth->require_access_token(observed); }},
        {"a 401 for the current token",
         [&] { auth->handle_unauthorized(observed, sign_in().access_token); }},
    };
    for (const auto& [name, expire] : ways) {
        SCOPED_TRACE(name);
        const int before = answered;
        expire();
        callers.clear();
        EXPECT_EQ(answered, before + 1);
        EXPECT_FALSE(auth->status().authenticated);
    }
    int expired = 0;
    for (const auto& [event, payload] : observed.events())
        if (event == "auth-session-expired") ++expired;
    EXPECT_EQ(expired, 2);
}

// A cancel (or a newer sign-in) while a refresh waits for the service: the
// old refresh token is already spent there, so the session and the stored
// sign-in keep the rotated one, alive, and the next refresh works.
TEST_F(Session, ACancelDuringARefreshNeverLeavesADeadRefreshToken) {
    auto account = standin::Server::default_account();
    account.expires_at = static_cast<std::uint64_t>(sim.clock->unix_ms() / 1000) + 7 * 3600;
    server.add_account(account);
    sign_in();
    for (const char* path : {"/api/auth/oauth2/token", "/api/v1/account"}) {
        SCOPED_TRACE(path);
        server.clear_requests();
        sim.clock->advance(3600s);  // the current token is due
        const std::size_t before = server.requests_to(path).size();
        // Held until the cancel is done, however slow the machine.
        server.script(path, standin::Fault::held());
        auto refresh = std::async(std::launch::async, [&] { return auth->current_access_token(); });
        ASSERT_TRUE(wait_for_requests(path, before + 1));
        auth->cancel_browser();
        server.release(path);
        auto result = refresh.get();
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error(), "quillmorne_error:sign_in_cancelled:");
        auto stored = stored_token();
        ASSERT_TRUE(stored);
        EXPECT_TRUE(server.refresh_token_live(*stored));
        EXPECT_TRUE(server.revoked_refresh_tokens().empty());
        auto next = auth->current_access_token();
        ASSERT_TRUE(next) << next.error();
    }
}

TEST_F(Session, CommitRevokesTokensNobodyWillUse) {
    // Generation moved before the commit.
    auto stale = tokens_for(kSubject);
    const auto generation = auth->begin_sign_in();
    auth->cancel_browser();
    EXPECT_EQ(auth->commit_sign_in(profile, stale, generation).error(),
              "quillmorne_error:sign_in_cancelled:");
    EXPECT_FALSE(server.refresh_token_live(stale.refresh_token));
    EXPECT_FALSE(stored_token());
    // The account check fails: the new refresh token goes back too.
    auto unchecked = tokens_for(kSubject);
    server.script("/api/v1/account", standin::Fault::fail(401));
    EXPECT_EQ(auth->commit_sign_in(profile, unchecked, auth->begin_sign_in()).error(),
              "Account verification failed");
    EXPECT_FALSE(server.refresh_token_live(unchecked.refresh_token));
    EXPECT_FALSE(auth->status().authenticated);
    // The credential store refuses the write.
    auto unstored = tokens_for(kSubject);
    sim.keychain->fail(platform::sim::SimKeychain::Op::Write, platform::KeychainStatus::Failed);
    EXPECT_EQ(auth->commit_sign_in(profile, unstored, auth->begin_sign_in()).error(),
              "Could not store sign-in in the system credential store");
    EXPECT_FALSE(server.refresh_token_live(unstored.refresh_token));
    sim.keychain->fail(platform::sim::SimKeychain::Op::Write, std::nullopt);
    // A second account replaces the first, whose refresh token is revoked;
    // the organisation choice stays but applies to its own subject only.
    auto first = sign_in();
    ASSERT_TRUE(
        auth->select_organization(first.access_token, "0123abcd-abcd-4ef0-89ab-0123456789ab"));
    standin::Account other = standin::Server::default_account();
    other.subject = "standin-subject-0002";
    other.email = "other@example.test";
    server.add_account(other);
    auto second = sign_in(other.subject);
    EXPECT_FALSE(server.refresh_token_live(first.refresh_token));
    EXPECT_EQ(auth->subject(), other.subject);
    auto ref = auth->access_token_for_account(second.access_token);
    ASSERT_TRUE(ref);
    EXPECT_FALSE(ref->organization_id);
    EXPECT_EQ(stored_token(), second.refresh_token);
}

TEST_F(Session, SignOutRevokesAndForgets) {
    auto tokens = sign_in();
    EXPECT_TRUE(auth->sign_out());
    EXPECT_FALSE(auth->status().authenticated);
    EXPECT_FALSE(stored_token());
    EXPECT_FALSE(server.refresh_token_live(tokens.refresh_token));
    // Only a stored sign-in (a restore that failed offline): it is revoked too.
    auto stored = tokens_for(kSubject);
    store_token(stored.refresh_token);
    EXPECT_TRUE(auth->sign_out());
    EXPECT_FALSE(server.refresh_token_live(stored.refresh_token));
    // Nothing at all: null, nothing revoked.
    const auto revoked = server.revoked_refresh_tokens().size();
    EXPECT_TRUE(auth->sign_out());
    EXPECT_EQ(server.revoked_refresh_tokens().size(), revoked);
    // A deletion that fails is the answer; the session is gone anyway.
    sign_in();
    sim.keychain->fail(platform::sim::SimKeychain::Op::Remove, platform::KeychainStatus::Failed);
    EXPECT_EQ(auth->sign_out().error(),
              "Could not remove sign-in from the system credential store");
    EXPECT_FALSE(auth->status().authenticated);
}

TEST_F(Session, StoredSignInFailuresAreReported) {
    sim.keychain->set_item(kKeychainService, kAccount, "{\"version\":2,\"refresh_token\":\"x\"}");
    EXPECT_EQ(auth->ensure_session().error(), "Stored sign-in is invalid");
    EXPECT_TRUE(sim.keychain->item(kKeychainService, kAccount));  // left in place
    sim.keychain->fail(platform::sim::SimKeychain::Op::Read, platform::KeychainStatus::Failed);
    EXPECT_EQ(auth->ensure_session().error(), "Could not read the system credential store");
    sim.keychain->fail(platform::sim::SimKeychain::Op::Read, platform::KeychainStatus::Unavailable);
    EXPECT_EQ(auth->ensure_session().error(), "Could not access the system credential store");
    // Another profile's item is not this one's.
    sim.keychain->fail(platform::sim::SimKeychain::Op::Read, std::nullopt);
    sim.keychain->set_item(kKeychainService, kAccount, std::nullopt);
    sim.keychain->set_item(kKeychainService, "quillmorne-desktop-production",
                           saved_grant_text(std::string(30, 'p')));
    EXPECT_EQ(auth->ensure_session().error(), "quillmorne_error:sign_in_required:required");
}

TEST_F(Session, TheSignInSettingsMustFit) {
    const char* incomplete = "Authentication environment is incomplete";
    struct Case {
        const char* name;
        std::function<void(environment::PublicEnvironment&)> change;
        const char* error;
    };
    const Case cases[] = {
        {"trailing slash", [](auto& p) { p.authApiUrl += "/"; }, incomplete},
        {"issuer", [](auto& p) { p.authIssuer = p.portalUrl + "/api"; }, incomplete},
        {"client id case", [](auto& p) { p.authClientId = "Quillmorne-desktop-development"; },
         incomplete},
        {"backend path", [](auto& p) { p.backendUrl += "/"; },
         "Backend must be a clean HTTPS origin"},
        {"portal", [](auto& p) { p.portalUrl = "portal"; }, "Invalid backend origin"},
    };
    const auto good = profile;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        profile = good;
        c.change(profile);
        EXPECT_EQ(auth->ensure_session().error(), c.error);
    }
}

}  // namespace
}  // namespace quillmorne::auth

namespace quillmorne::auth {
namespace {

TEST_F(Session, StatusShowsTheHeldSessionWhenARefreshCannotRun) {
    auto account = standin::Server::default_account();
    account.expires_at = static_cast<std::uint64_t>(sim.clock->unix_ms() / 1000) + 7200;
    server.add_account(account);
    sign_in();
    sim.clock->advance(3600s - 30s);  // due, not yet over
    server.script("/api/auth/oauth2/token", standin::Fault::fail(503));
    auto status = auth->get_session();
    EXPECT_TRUE(status.authenticated);
    EXPECT_EQ(status.subject, account.subject);
    // Without network and with only a stored sign-in: signed out, kept.
    auto other = tokens_for(account.subject);
    ASSERT_TRUE(auth->sign_out());
    store_token(other.refresh_token);
    server.script("/api/auth/oauth2/token", standin::Fault::fail(503));
    EXPECT_FALSE(auth->get_session().authenticated);
    EXPECT_EQ(stored_token(), other.refresh_token);
}

}  // namespace
}  // namespace quillmorne::auth

namespace quillmorne::auth {
namespace {

// A credential store that lasts for this run only (no Secret Service): the
// session says so while signed in, and only then.
class RunOnlyKeychain : public platform::Keychain {
  public:
    explicit RunOnlyKeychain(std::shared_ptr<platform::Keychain> inner)
        : inner_(std::move(inner)) {}
    platform::KeychainRead read(const std::string& s, const std::string& a) override {
        return inner_->read(s, a);
    }
    platform::KeychainStatus write(const std::string& s, const std::string& a,
                                   const std::string& secret) override {
        return inner_->write(s, a, secret);
    }
    platform::KeychainStatus remove(const std::string& s, const std::string& a) override {
        return inner_->remove(s, a);
    }
    bool lasting() const override { return false; }

  private:
    std::shared_ptr<platform::Keychain> inner_;
};

TEST_F(Session, ASignInKeptForThisRunOnlySaysSo) {
    auto deps = auth->deps();
    deps.keychain = std::make_shared<RunOnlyKeychain>(sim.keychain);
    auth = std::make_shared<AuthState>(std::move(deps));
    EXPECT_EQ(auth->get_session().to_json(),
              util::Json::parse(R"({"authenticated":false,"username":null,"subject":null})"));
    sign_in();
    const auto status = auth->get_session().to_json();
    EXPECT_EQ(status["authenticated"], true);
    EXPECT_EQ(status.value("keptForRunOnly", false), true) << status;
    ASSERT_TRUE(auth->sign_out());
    EXPECT_FALSE(auth->get_session().to_json().contains("keptForRunOnly"));
}

// At the app's exit a sign-in kept for this run only is ended at the service
// (no later run can use it, and its desktop would stay listed); one in a
// lasting store is left for the next run.
TEST_F(Session, TheExitEndsOnlyASignInKeptForThisRun) {
    const auto base = auth->deps();
    for (const bool lasting : {false, true}) {
        SCOPED_TRACE(lasting ? "lasting store" : "kept for this run");
        auto deps = base;
        if (!lasting) deps.keychain = std::make_shared<RunOnlyKeychain>(sim.keychain);
        auth = std::make_shared<AuthState>(std::move(deps));
        const auto tokens = sign_in();
        const auto subject = auth->subject();
        ASSERT_TRUE(subject);
        const auto desktops = server.devices(*subject).size();
        auth->close();
        auth->end_run_only_sign_in(2s);
        EXPECT_EQ(server.refresh_token_live(tokens.refresh_token), lasting);
        EXPECT_EQ(server.devices(*subject).size(), lasting ? desktops : desktops - 1);
        ASSERT_TRUE(auth->sign_out());
    }
}

// A revocation that gets no answer holds the exit only for its bound.
TEST_F(Session, TheExitsRevocationIsBounded) {
    auto deps = auth->deps();
    deps.keychain = std::make_shared<RunOnlyKeychain>(sim.keychain);
    auth = std::make_shared<AuthState>(std::move(deps));
    sign_in();
    server.script("/api/auth/oauth2/revoke", standin::Fault::held());
    const auto started = std::chrono::steady_clock::now();
    auth->end_run_only_sign_in(300ms);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
    EXPECT_TRUE(server.wait_for_requests("/api/auth/oauth2/revoke", 1));
    server.release("/api/auth/oauth2/revoke");
}

}  // namespace
}  // namespace quillmorne::auth
