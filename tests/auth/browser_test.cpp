// The browser sign-in, with the test playing the browser: the stand-in's
// authorisation endpoint and raw TCP to the loopback listener.

#include "auth/browser.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <future>

#include "auth/service_fixture.h"
#include "util/url.h"

namespace quillmorne::auth {
namespace {

using namespace std::chrono_literals;

using testing::ReadyChannel;

std::uint16_t callback_port(const std::string& url) {
    auto parsed = util::parse_url(url);
    for (const auto& [k, v] : util::form_parse(parsed->query.value_or("")))
        if (k == "redirect_uri") return util::parse_url(v)->port.value_or(0);
    return 0;
}

int connect_to(std::uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Reads until the listener closes its side (or 10 s pass).
std::string read_answer(int fd) {
    std::string out;
    char buf[4096];
    for (int i = 0; i < 1000; ++i) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 10) <= 0) continue;
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
}

// One raw request, sent in the given parts, and the answer.
std::string raw_callback(std::uint16_t port, const std::vector<std::string>& parts) {
    int fd = connect_to(port);
    if (fd < 0) return "<no connection>";
    for (const auto& part : parts) {
        (void)::send(fd, part.data(), part.size(), MSG_NOSIGNAL);
        std::this_thread::sleep_for(30ms);
    }
    auto answer = read_answer(fd);
    ::close(fd);
    return answer;
}

class Browser : public testing::ServiceFixture {
  protected:
    std::future<util::Result<AuthStatus>> begin(bool open_browser = false,
                                                std::optional<SignInProvider> provider = {}) {
        return std::async(std::launch::async, [this, open_browser, provider] {
            return begin_browser_sign_in(*auth, provider, open_browser, channel);
        });
    }
    // Whether the flow ended within 10 s; when not, the clock is moved past
    // every time limit so that it ends and the test fails instead of hanging.
    bool ends_promptly(std::future<util::Result<AuthStatus>>& flow) {
        if (flow.wait_for(quillmorne::testing::kServicePatience) == std::future_status::ready) return true;
        sim.clock->advance(std::chrono::hours(1));
        return false;
    }
    ReadyChannel channel;
};

TEST_F(Browser, TheRoadEndToEnd) {
    auto flow = begin(false, SignInProvider::Microsoft);
    auto ready = channel.wait();
    ASSERT_TRUE(ready.is_object());
    EXPECT_EQ(ready.begin().key(), "url");
    EXPECT_EQ(ready["browserOpened"], false);
    const std::string url = ready["url"];
    EXPECT_NE(url.find("&login_hint=quillmorne-microsoft"), std::string::npos);
    auto visit = server.play_browser(url, quillmorne::testing::kServicePatience);
    EXPECT_EQ(visit.callback_answer.substr(0, visit.callback_answer.find("\r\n")),
              "HTTP/1.1 303 See Other");
    EXPECT_NE(
        visit.callback_answer.find("Location: " + server.portal_origin() + "/app-verbunden/\r\n"),
        std::string::npos);
    auto status = flow.get();
    ASSERT_TRUE(status) << status.error();
    EXPECT_TRUE(status->authenticated);
    EXPECT_EQ(status->subject, standin::Server::default_account().subject);
    EXPECT_TRUE(stored_token());
    auto exchange = server.requests_to("/api/auth/oauth2/token");
    ASSERT_EQ(exchange.size(), 1u);
    auto form = exchange[0].form();
    ASSERT_EQ(form.size(), 5u);
    EXPECT_EQ(form[0], (std::pair<std::string, std::string>{"grant_type", "authorization_code"}));
    EXPECT_EQ(form[3].first, "redirect_uri");
    EXPECT_EQ(form[3].second,
              "http://127.0.0.1:" + std::to_string(callback_port(url)) + "/callback");
    EXPECT_EQ(form[4].first, "code_verifier");
}

TEST_F(Browser, OpensTheBrowserThroughAnArgumentVector) {
    platform::sim::SimProgram opener;
    sim.services.process->set_program("/usr/bin/xdg-open", opener);
    auto flow = begin(true);
    auto ready = channel.wait();
    EXPECT_EQ(ready["browserOpened"], true);
    auto runs = sim.services.process->runs();
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0], (std::vector<std::string>{"/usr/bin/xdg-open", ready["url"]}));
    auth->cancel_browser();
    EXPECT_EQ(flow.get().error(), "quillmorne_error:sign_in_cancelled:");
    // An opener that fails is no failure: the page shows the address.
    opener.status.value = 3;
    sim.services.process->set_program("/usr/bin/xdg-open", opener);
    ReadyChannel second;
    auto flow2 = std::async(std::launch::async,
                            [&] { return begin_browser_sign_in(*auth, {}, true, second); });
    EXPECT_EQ(second.wait()["browserOpened"], false);
    auth->cancel_browser();
    EXPECT_EQ(flow2.get().error(), "quillmorne_error:sign_in_cancelled:");
}

bool starts_with(const std::string& answer, const std::string& head) {
    return answer.compare(0, head.size(), head) == 0;
}
const std::string kBadRequest = "HTTP/1.1 400 Bad Request\r\n";

std::string junk_callback(std::uint16_t port) {
    return raw_callback(port,
                        {"GET /callback?state=x&code=" + std::string(30, 'c') +
                         " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n"});
}

// The service's code redirect for the flow's authorisation URL, fetched as a
// browser would (no cookies): the callback target.
std::string callback_target(auth::AuthState& auth, const std::string& url) {
    auto client = auth.deps().clients->build();
    if (!client) return "";
    net::Request get;
    get.url = url;
    auto authorize = (*client)->send(get);
    if (!authorize.ok()) return "";
    auto location = util::parse_url(authorize.response().header("location").value_or(""));
    if (!location) return "";
    return location->path + "?" + location->query.value_or("");
}

// Broken connections below the limit are answered (or dropped) and the flow
// keeps waiting: the real callback still signs in.
TEST_F(Browser, InvalidCallbacksBelowTheLimitDoNotEndThePendingSignIn) {
    auto flow = begin();
    const std::string url = channel.wait()["url"];
    const std::uint16_t port = callback_port(url);
    const std::string host = "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
    for (int i = 0; i < 6; ++i) EXPECT_TRUE(starts_with(junk_callback(port), kBadRequest));
    EXPECT_TRUE(starts_with(
        raw_callback(port, {"GET /callback HTTP/1.1\r\nHost: localhost\r\n\r\n"}), kBadRequest));
    EXPECT_TRUE(starts_with(raw_callback(port, {"GET /callback HTTP/1.1\r\n" + host +
                                                "X-Pad: " + std::string(5000, 'p') + "\r\n\r\n"}),
                            kBadRequest));
    // Silent: dropped without an answer once its read time is over, and not
    // counted. It connects before the ninth invalid callback (closed without
    // a byte), so once that one is answered the silent one has been taken
    // too: connections are taken in the order they came.
    int silent = connect_to(port);
    ASSERT_GE(silent, 0);
    int closed = connect_to(port);
    ::shutdown(closed, SHUT_WR);
    EXPECT_TRUE(starts_with(read_answer(closed), kBadRequest));
    ::close(closed);
    sim.clock->advance(4s);
    EXPECT_EQ(read_answer(silent), "");
    ::close(silent);
    EXPECT_EQ(flow.wait_for(0ms), std::future_status::timeout);
    EXPECT_TRUE(server.requests_to("/api/auth/oauth2/token").empty());
    // The real callback, split across packets, still signs in.
    const std::string target = callback_target(*auth, url);
    ASSERT_FALSE(target.empty());
    auto answer = raw_callback(
        port, {"GET " + target.substr(0, 20), target.substr(20) + " HTTP/1.1\r\n", host, "\r\n"});
    EXPECT_TRUE(starts_with(answer, "HTTP/1.1 303 See Other\r\n")) << answer;
    auto status = flow.get();
    ASSERT_TRUE(status) << status.error();
    EXPECT_TRUE(status->authenticated);
}

TEST_F(Browser, TheTenthInvalidCallbackEndsTheFlow) {
    auto flow = begin();
    const std::string url = channel.wait()["url"];
    const std::uint16_t port = callback_port(url);
    for (int i = 0; i < 9; ++i) EXPECT_TRUE(starts_with(junk_callback(port), kBadRequest));
    EXPECT_EQ(flow.wait_for(50ms), std::future_status::timeout);
    // The tenth is still answered with the invalid page, then the flow ends.
    EXPECT_TRUE(starts_with(junk_callback(port), kBadRequest));
    ASSERT_TRUE(ends_promptly(flow));
    EXPECT_EQ(flow.get().error(), "Too many invalid browser callbacks");
    EXPECT_TRUE(server.requests_to("/api/auth/oauth2/token").empty());
    EXPECT_FALSE(auth->status().authenticated);
    // The listener is gone with the flow.
    EXPECT_EQ(connect_to(port), -1);
}

// Connections are read side by side: clients that connect and say nothing
// hold up neither each other nor the browser. The simulated clock stands
// still here, so any wait for their read time would never end.
TEST_F(Browser, SilentConnectionsDoNotDelayTheRealCallback) {
    auto flow = begin();
    const std::string url = channel.wait()["url"];
    const std::uint16_t port = callback_port(url);
    std::vector<int> silent;
    for (int i = 0; i < 40; ++i) {
        const int fd = connect_to(port);
        ASSERT_GE(fd, 0);
        silent.push_back(fd);
    }
    auto visit = server.play_browser(url, quillmorne::testing::kServicePatience);
    EXPECT_TRUE(starts_with(visit.callback_answer, "HTTP/1.1 303 See Other\r\n"))
        << visit.callback_answer;
    ASSERT_TRUE(ends_promptly(flow));
    auto status = flow.get();
    ASSERT_TRUE(status) << status.error();
    EXPECT_TRUE(status->authenticated);
    for (int fd : silent) {
        EXPECT_EQ(read_answer(fd), "");  // closed with the flow, never answered
        ::close(fd);
    }
}

// The app's exit ends a sign-in that waits for the browser at once, and no
// new one starts after it.
TEST_F(Browser, TheExitEndsAWaitingSignIn) {
    auto flow = begin();
    const std::uint16_t port = callback_port(channel.wait()["url"]);
    auth->close();
    ASSERT_TRUE(ends_promptly(flow));
    EXPECT_EQ(flow.get().error(), "quillmorne_error:sign_in_cancelled:");
    EXPECT_EQ(connect_to(port), -1);
    ReadyChannel late;
    EXPECT_EQ(begin_browser_sign_in(*auth, {}, false, late).error(),
              "quillmorne_error:sign_in_cancelled:");
    EXPECT_TRUE(late.messages_empty());
}

TEST_F(Browser, TheDeadlineEndsAFlowWithoutACallback) {
    auto flow = begin();
    channel.wait();
    sim.clock->advance(299s);
    EXPECT_EQ(flow.wait_for(100ms), std::future_status::timeout);
    sim.clock->advance(2s);
    EXPECT_EQ(flow.get().error(), "Browser sign-in timed out");
}

// A sign-in superseded before its callback never exchanges the code, and a
// browser is told "success" only once the session is committed.
TEST_F(Browser, OnlyACommittedSignInTellsTheBrowserSuccess) {
    // A newer sign-in supersedes the first: it ends without an exchange.
    auto first = begin();
    const std::string first_url = channel.wait()["url"];
    (void)auth->begin_sign_in();
    EXPECT_EQ(first.get().error(), "quillmorne_error:sign_in_cancelled:");
    auto late = server.play_browser(first_url, 1s);
    EXPECT_EQ(late.callback_answer, "");
    EXPECT_TRUE(server.requests_to("/api/auth/oauth2/token").empty());

    // The account check after the exchange fails: the browser gets the
    // invalid page, the new refresh token goes back to the service.
    ReadyChannel second_channel;
    auto second = std::async(std::launch::async, [&] {
        return begin_browser_sign_in(*auth, {}, false, second_channel);
    });
    const std::string url = second_channel.wait()["url"];
    server.script("/api/v1/account", standin::Fault::fail(401));
    auto visit = server.play_browser(url, quillmorne::testing::kServicePatience);
    EXPECT_EQ(visit.callback_answer.substr(0, 24), "HTTP/1.1 400 Bad Request");
    EXPECT_EQ(second.get().error(), "Account verification failed");
    ASSERT_EQ(server.revoked_refresh_tokens().size(), 1u);
    EXPECT_FALSE(stored_token());
}

TEST_F(Browser, DeclinedAndRefusedCallbacks) {
    server.set_decline(true);
    auto declined = begin();
    auto visit = server.play_browser(channel.wait()["url"], quillmorne::testing::kServicePatience);
    EXPECT_NE(visit.callback_answer.find("Location: " + server.portal_origin() +
                                         "/app-verbunden/?abgebrochen=1\r\n"),
              std::string::npos);
    EXPECT_EQ(declined.get().error(), "Sign-in was declined");
    server.set_decline(false);

    ReadyChannel again;
    auto refused = std::async(std::launch::async,
                              [&] { return begin_browser_sign_in(*auth, {}, false, again); });
    server.script("/api/auth/oauth2/token",
                  standin::Fault::fail(400, R"({"error":"invalid_grant"})"));
    auto visit2 = server.play_browser(again.wait()["url"], quillmorne::testing::kServicePatience);
    EXPECT_EQ(visit2.callback_answer.substr(0, 24), "HTTP/1.1 400 Bad Request");
    EXPECT_EQ(refused.get().error(),
              "quillmorne_error:sign_in_required:Sign-in is no longer valid");
    EXPECT_FALSE(auth->status().authenticated);
}

}  // namespace
}  // namespace quillmorne::auth
