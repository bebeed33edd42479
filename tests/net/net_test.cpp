// The clean-origin check, and the HTTP client against the service stand-in
// over HTTPS with its test authority.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <thread>

#include "net/http.h"
#include "net/origin.h"
#include "standin/standin.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace quillmorne::net {
namespace {

// Each row goes through validate_backend_origin on its own and has one of three results: accepted
// with the text returned unchanged, or refused with one of two exact messages. Text with no scheme
// or no host gets the "Invalid" message; text that names a host but is not in its plain canonical
// spelling gets the "clean" one.
TEST(Origin, OnlyCleanHttpsOriginsPass) {
    const char* clean = "Backend must be a clean HTTPS origin";
    const char* invalid = "Invalid backend origin";
    struct Case {
        const char* text;
        const char* error;  // nullptr: accepted unchanged
    };
    const Case cases[] = {
        {"https://api.example.com", nullptr},
        {"https://api.example.com:8443", nullptr},
        {"https://127.0.0.1:47813", nullptr},
        {"https://[::1]", nullptr},
        {"https://xn--bcher-kva.example", nullptr},
        {"https://api.example.com/", clean},
        {"https://api.example.com/v1", clean},
        {"https://api.example.com?x", clean},
        {"https://api.example.com#x", clean},
        {"https://user@api.example.com", clean},
        {"https://API.example.com", clean},
        {"HTTPS://api.example.com", clean},
        {"https://api.example.com:443", clean},
        {"http://127.0.0.1", clean},
        {" https://api.example.com", clean},
        {"https://api.example.com ", clean},
        {"https://[0:0:0:0:0:0:0:1]", clean},
        {"https://b\xC3\xBC"
         "cher.example",
         clean},
        {"https://127.1", clean},
        {"", invalid},
        {"api.example.com", invalid},
        {"https://", invalid},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto r = validate_backend_origin(c.text);
        if (c.error == nullptr) {
            ASSERT_TRUE(r) << r.error();
            EXPECT_EQ(*r, c.text);
        } else {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error(), c.error);
        }
    }
}

// GoogleTest builds a new fixture object for each test, so scripted faults and recorded requests
// never carry over from one test to the next. Inside this class the bare name Client means the
// fixture, so the type under test is written net::Client.
class Client : public ::testing::Test {
  protected:
    void SetUp() override { server.start(); }
    std::unique_ptr<net::Client> client(
        std::chrono::milliseconds total = std::chrono::seconds(10)) {
        ClientOptions options;
        options.extra_trust_pem = server.authority().ca_pem;
        options.total_timeout = total;
        auto c = ClientFactory(options).build();
        EXPECT_TRUE(c);
        return std::move(*c);
    }
    standin::Server server{standin::make_test_authority()};
};

TEST_F(Client, TrustsTheTestAuthorityOnlyWhenHandedIt) {
    Request r;
    r.url = server.origin() + "/healthz";
    auto untrusted = ClientFactory().build();
    ASSERT_TRUE(untrusted);
    auto refused = (*untrusted)->send(r);
    ASSERT_FALSE(refused.ok());
    // The tls flag separates a refused certificate from a server that could not be reached, which
    // would also fail the request.
    EXPECT_TRUE(refused.error().tls) << refused.error().description;
    // One factory, clients one after another: the later ones take the handle,
    // and the trust store, the first one left.
    ClientOptions options;
    options.extra_trust_pem = server.authority().ca_pem;
    ClientFactory trusted(options);
    // Each client is destroyed at the end of its pass, so the next build can take over what it
    // left behind.
    for (int i = 0; i < 3; ++i) {
        auto c = trusted.build();
        ASSERT_TRUE(c);
        auto answered = (*c)->send(r);
        ASSERT_TRUE(answered.ok()) << answered.error().description;
        EXPECT_EQ(answered.response().status, 200);
    }
    // Another factory's clients, made afterwards, do not inherit the anchor.
    ClientFactory plain;
    for (int i = 0; i < 2; ++i) {
        auto c = plain.build();
        ASSERT_TRUE(c);
        auto refused_later = (*c)->send(r);
        ASSERT_FALSE(refused_later.ok());
        EXPECT_TRUE(refused_later.error().tls) << refused_later.error().description;
    }
    // Only the three passes of the trusted loop are counted. The one refusal before it and the two
    // after it failed in the handshake, before any HTTP request was sent.
    EXPECT_EQ(server.requests().size(), 3u);
}

TEST_F(Client, SendsOnlyItsOwnDefaultsAndFollowsNoRedirect) {
    // The redirect points back at the same server, so a client that followed it would leave a
    // recorded request for /elsewhere.
    server.script("/healthz", standin::Fault::redirect(server.origin() + "/elsewhere", 302));
    server.script("/healthz", standin::Fault::answer("{}", 200).always());
    server.script("/x", standin::Fault::answer("{}", 200).always());
    Request r;
    r.url = server.origin() + "/healthz";
    auto first = client()->send(r);
    ASSERT_TRUE(first.ok());
    // The 302 itself comes back as a successful outcome; acting on it is left to the caller.
    EXPECT_EQ(first.response().status, 302);
    EXPECT_TRUE(server.requests_to("/elsewhere").empty());
    Request post;
    post.method = "POST";
    post.url = server.origin() + "/x";
    auto second = client()->send(post);
    ASSERT_TRUE(second.ok());
    auto recorded = server.requests_to("/x");
    ASSERT_EQ(recorded.size(), 1u);
    // The POST sets no headers, so whatever the server recorded was added below the caller.
    // libcurl can add a form Content-Type or an Expect header to a POST by itself, which is why
    // their absence is checked along with the rest.
    EXPECT_EQ(recorded[0].header("accept"), "*/*");
    EXPECT_FALSE(recorded[0].header("user-agent"));
    EXPECT_FALSE(recorded[0].header("accept-encoding"));
    EXPECT_FALSE(recorded[0].header("cookie"));
    EXPECT_FALSE(recorded[0].header("content-type"));
    EXPECT_FALSE(recorded[0].header("expect"));
}

// The requests here leave body_limit alone, so the limit under test is the default of 16384 bytes.
TEST_F(Client, ReadsBodiesUpToTheirLimit) {
    struct Case {
        const char* name;
        standin::Fault fault;
        BodyError expected;
    };
    using D = standin::Fault::Delivery;
    auto delivered = [](standin::Fault f, D d) {
        f.delivery = d;
        return f;
    };
    // The limit is inclusive: 16384 bytes pass and 16385 do not. The oversized body is sent twice
    // because a chunked answer announces no total length, so the excess shows only while the bytes
    // are counted.
    const Case cases[] = {
        {"exactly the limit", standin::Fault::answer(standin::pad_json("{}", 16384)),
         BodyError::None},
        {"one byte over, announced", standin::Fault::answer(standin::pad_json("{}", 16385)),
         BodyError::TooLarge},
        {"one byte over, chunked",
         delivered(standin::Fault::answer(standin::pad_json("{}", 16385)), D::Chunked),
         BodyError::TooLarge},
        {"cut short",
         delivered(standin::Fault::answer(standin::pad_json("{}", 2000)), D::Truncated),
         BodyError::Incomplete},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        server.clear_faults();
        server.script("/healthz", c.fault);
        Request r;
        r.url = server.origin() + "/healthz";
        auto o = client()->send(r);
        // Once a head has arrived the outcome is ok even if the body fails; the failure is told in
        // body_error, so callers have to check both.
        ASSERT_TRUE(o.ok()) << o.error().description;
        EXPECT_EQ(o.response().body_error, c.expected);
        if (c.expected == BodyError::None) {
            EXPECT_EQ(o.response().body.size(), 16384u);
        }
    }
}

TEST_F(Client, ATotalTimeOutEndsAStalledAnswer) {
    // The stall lasts ten times the client's 300 ms total, so the time-out is reached long before
    // the server would go on.
    server.script("/healthz", standin::Fault::stalled(std::chrono::milliseconds(3000)));
    Request r;
    r.url = server.origin() + "/healthz";
    auto o = client(std::chrono::milliseconds(300))->send(r);
    ASSERT_FALSE(o.ok());
    EXPECT_TRUE(o.error().timeout);
}

// A server that stops sending, before its head or in the middle of the body,
// ends the request after the stall window; a cancel ends it at once. Either
// well before the total time-out.
TEST_F(Client, AStallOrACancelEndsTheRequestEarly) {
    auto stalled_body = [] {
        auto f = standin::Fault::delivered(standin::Fault::Delivery::StalledMidBody);
        f.pad_to = 64 * 1024;
        return f;
    };
    struct Case {
        const char* name;
        standin::Fault fault;
        bool cancel;
        bool head;  // a head arrives before the server stops
    };
    // Two ways to end a request, a stall window or a cancel, each tried before the head and in the
    // middle of the body.
    const Case cases[] = {
        {"stalled before the head", standin::Fault::held(), false, false},
        {"stalled in the body", stalled_body(), false, true},
        {"cancelled before the head", standin::Fault::held(), true, false},
        {"cancelled in the body", stalled_body(), true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        server.clear_faults();
        server.clear_requests();
        server.script("/healthz", c.fault);
        Request r;
        r.url = server.origin() + "/healthz";
        // One MiB leaves room for the 64 KiB body. Under the default limit of 16384 bytes the body
        // would count as too large, and the row could not show a stall or a cancel.
        r.body_limit = 1 << 20;
        // Set by the chunk callback and read by the cancel callback; being atomic, it holds up
        // even if the two run on different threads.
        std::atomic<bool> some_body{false};
        r.on_chunk = [&](std::size_t, std::optional<std::uint64_t>) { some_body = true; };
        if (c.cancel) {
            // Cancelled once the server has the request (and sent part of the body).
            r.cancelled = [&] {
                // The body row also waits for a first chunk. A cancel as soon as the request was
                // recorded could come before the head, and the outcome would then be an error
                // instead of a response with a cut body.
                return !server.requests_to("/healthz").empty() && (!c.head || some_body.load());
            };
        } else {
            // Only the stall rows set a window, so a cancel row cannot pass by way of a stall.
            r.stall_timeout = std::chrono::milliseconds(300);
        }
        const auto start = std::chrono::steady_clock::now();
        auto o = client(std::chrono::seconds(20))->send(r);
        const auto took = std::chrono::steady_clock::now() - start;
        // The server holds the request it has (or is about to record) until released.
        EXPECT_TRUE(server.wait_for_requests("/healthz", 1));
        server.release("/healthz");
        // The total time-out is 20 seconds, so ending in under 5 shows that the stall window or
        // the cancel ended the request.
        EXPECT_LT(took, std::chrono::seconds(5));
        // The same cause is reported in two places: on the response once a head has arrived, on
        // the error otherwise. A stall also counts as a timeout, while a cancel sets neither of
        // those two flags.
        if (c.head) {
            ASSERT_TRUE(o.ok()) << o.error().description;
            EXPECT_EQ(o.response().body_error, BodyError::Incomplete);
            EXPECT_EQ(o.response().body_cancelled, c.cancel);
            EXPECT_EQ(o.response().body_stalled, !c.cancel);
            EXPECT_EQ(o.response().body_timeout, !c.cancel);
        } else {
            ASSERT_FALSE(o.ok());
            EXPECT_EQ(o.error().cancelled, c.cancel);
            EXPECT_EQ(o.error().stalled, !c.cancel);
            EXPECT_EQ(o.error().timeout, !c.cancel);
            if (!c.cancel) {
                EXPECT_EQ(o.error().description, "no data arrived for 300 ms");
            }
        }
    }
    // Bytes that keep coming are no stall.
    server.clear_faults();
    Request r;
    r.url = server.origin() + "/healthz";
    r.stall_timeout = std::chrono::milliseconds(300);
    // A cancel callback that keeps answering false must leave the request to finish normally.
    r.cancelled = [] { return false; };
    auto o = client()->send(r);
    ASSERT_TRUE(o.ok()) << o.error().description;
    EXPECT_EQ(o.response().status, 200);
    EXPECT_EQ(o.response().body_error, BodyError::None);
}

// Tabs and bytes above 0x7F are allowed in a header value; line breaks, NUL and DEL are not.
TEST_F(Client, RefusesHeaderValuesWithControlBytes) {
    EXPECT_TRUE(is_valid_header_value("a\tb\xC3\xA4"));
    EXPECT_FALSE(is_valid_header_value("a\nb"));
    // The length is given because a string built from the bare literal would end at the NUL and
    // hold only "a", which is a valid value.
    EXPECT_FALSE(is_valid_header_value(std::string("a\0b", 3)));
    EXPECT_FALSE(is_valid_header_value("a\x7f"));
    Request r;
    r.url = server.origin() + "/healthz";
    // Sent as it stands, this value would end its own header line and start a second header,
    // X-Evil. The empty request list below shows that send refuses before anything reaches the
    // server.
    r.headers = {{"X-Quillmorne-Organization", "a\r\nX-Evil: 1"}};
    auto o = client()->send(r);
    EXPECT_FALSE(o.ok());
    EXPECT_TRUE(server.requests().empty());
}

// OpenSSL's own variables for its default paths must not add anchors: the
// client takes the system's store as libcurl was built to find it, and only
// an explicit test anchor widens it.
TEST_F(Client, NoEnvironmentVariableWidensTrust) {
    testing::TempDir dir("qm-net-trust");
    const auto ca_file = dir.path() / "ca.pem";
    // The temporary stream closes at the end of the statement, so the file is complete before a
    // client could read it.
    std::ofstream(ca_file) << server.authority().ca_pem;
    // The same anchor under its subject-hash name, as a hashed folder holds it.
    BIO* bio = BIO_new_mem_buf(server.authority().ca_pem.data(),
                               static_cast<int>(server.authority().ca_pem.size()));
    X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
    ASSERT_NE(cert, nullptr);
    char hashed[32];
    // OpenSSL looks in a hashed folder for the subject hash as eight hex digits, then a dot and a
    // counter starting at 0. A hash of 0x1a2b, for example, gives 00001a2b.0.
    std::snprintf(hashed, sizeof hashed, "%08lx.0", X509_subject_name_hash(cert));
    X509_free(cert);
    BIO_free(bio);
    std::ofstream(dir.path() / hashed) << server.authority().ca_pem;

    // The variables are set before the factory and its client exist, so reading them at build time
    // or at send time would both be caught.
    testing::ScopedEnv file("SSL_CERT_FILE", ca_file.string());
    testing::ScopedEnv folder("SSL_CERT_DIR", dir.path().string());
    testing::ScopedEnv bundle("CURL_CA_BUNDLE", ca_file.string());
    Request r;
    r.url = server.origin() + "/healthz";
    auto untrusted = ClientFactory().build();
    ASSERT_TRUE(untrusted);
    auto refused = (*untrusted)->send(r);
    ASSERT_FALSE(refused.ok());
    EXPECT_TRUE(refused.error().tls) << refused.error().description;
    EXPECT_TRUE(server.requests().empty());
}

// A proxy's answer to CONNECT is not the service's answer: when the tunnel
// then fails, no response head has arrived.
TEST_F(Client, AProxyTunnelAnswerIsNotTheServicesAnswer) {
    int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(listener, 0);
    // The port stays zero, so the kernel picks a free one at bind; getsockname then writes it back
    // into address for the proxy URL.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(listener, 4), 0);
    ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
    // Serves a single connection. The socket is already listening when the thread starts, so a
    // client that connects before accept is reached waits in the backlog.
    std::jthread proxy([listener] {
        int c = ::accept(listener, nullptr, nullptr);
        if (c < 0) return;
        std::string head;
        char buffer[1024];
        // One recv may return only part of the CONNECT head, so reading goes on to the blank line
        // that ends it, or until the peer closes or an error occurs.
        while (head.find("\r\n\r\n") == std::string::npos) {
            const ssize_t n = ::recv(c, buffer, sizeof buffer, 0);
            if (n <= 0) break;
            head.append(buffer, static_cast<std::size_t>(n));
        }
        const std::string answer = "HTTP/1.1 200 Connection established\r\n\r\n";
        (void)::send(c, answer.data(), answer.size(), MSG_NOSIGNAL);
        ::close(c);  // the tunnel dies before TLS
    });
    const std::string proxy_url = "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port));
    testing::ScopedEnv lower("https_proxy", proxy_url);
    testing::ScopedEnv upper("HTTPS_PROXY", proxy_url);
    // Both spellings are unset, because an inherited entry matching the server's host would send
    // the request around the proxy, and the join below waits for a connection to it.
    testing::ScopedEnv no_lower("no_proxy", std::nullopt);
    testing::ScopedEnv no_upper("NO_PROXY", std::nullopt);
    Request r;
    r.url = server.origin() + "/healthz";
    auto o = client()->send(r);
    proxy.join();
    ::close(listener);
    // The proxy's 200 must not surface as the response status; with no head from the service
    // itself, the outcome is an error.
    EXPECT_FALSE(o.ok()) << "status " << o.response().status;
}

// libcurl is loaded at the first client; a system without a usable one gets
// an error naming what is missing, never a crash.
TEST(HttpLibrary, LoadsOnlyALibraryWithEveryFunctionTheClientUses) {
    // This needs a real libcurl under that name on the machine that runs the tests.
    EXPECT_TRUE(detail::check_http_library("libcurl.so.4").ok());

    auto missing = detail::check_http_library("libquillmorne-absent.so.0");
    ASSERT_FALSE(missing.ok());
    EXPECT_NE(missing.error().find("libquillmorne-absent.so.0"), std::string::npos)
        << missing.error();

    // A library that loads but is not libcurl.
    auto other = detail::check_http_library("libz.so.1");
    ASSERT_FALSE(other.ok());
    // zlib loads without trouble, so the failure comes from looking up the functions, and the
    // message names the missing one instead of the library.
    EXPECT_NE(other.error().find("curl_global_init"), std::string::npos) << other.error();

    EXPECT_FALSE(detail::check_http_library("").ok());
}

}  // namespace
}  // namespace quillmorne::net
