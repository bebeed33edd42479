// The clean-origin check, and the HTTP client against the service stand-in
// over HTTPS with its test authority.

#include <gtest/gtest.h>

#include "net/http.h"
#include "net/origin.h"
#include "standin/standin.h"

namespace quillmorne::net {
namespace {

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
    EXPECT_TRUE(refused.error().tls) << refused.error().description;
    auto answered = client()->send(r);
    ASSERT_TRUE(answered.ok()) << answered.error().description;
    EXPECT_EQ(answered.response().status, 200);
}

TEST_F(Client, SendsOnlyItsOwnDefaultsAndFollowsNoRedirect) {
    server.script("/healthz", standin::Fault::redirect(server.origin() + "/elsewhere", 302));
    server.script("/healthz", standin::Fault::answer("{}", 200).always());
    server.script("/x", standin::Fault::answer("{}", 200).always());
    Request r;
    r.url = server.origin() + "/healthz";
    auto first = client()->send(r);
    ASSERT_TRUE(first.ok());
    EXPECT_EQ(first.response().status, 302);
    EXPECT_TRUE(server.requests_to("/elsewhere").empty());
    Request post;
    post.method = "POST";
    post.url = server.origin() + "/x";
    auto second = client()->send(post);
    ASSERT_TRUE(second.ok());
    auto recorded = server.requests_to("/x");
    ASSERT_EQ(recorded.size(), 1u);
    EXPECT_EQ(recorded[0].header("accept"), "*/*");
    EXPECT_FALSE(recorded[0].header("user-agent"));
    EXPECT_FALSE(recorded[0].header("accept-encoding"));
    EXPECT_FALSE(recorded[0].header("cookie"));
    EXPECT_FALSE(recorded[0].header("content-type"));
    EXPECT_FALSE(recorded[0].header("expect"));
}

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
        ASSERT_TRUE(o.ok()) << o.error().description;
        EXPECT_EQ(o.response().body_error, c.expected);
        if (c.expected == BodyError::None) {
            EXPECT_EQ(o.response().body.size(), 16384u);
        }
    }
}

TEST_F(Client, ATotalTimeOutEndsAStalledAnswer) {
    server.script("/healthz", standin::Fault::stalled(std::chrono::milliseconds(3000)));
    Request r;
    r.url = server.origin() + "/healthz";
    auto o = client(std::chrono::milliseconds(300))->send(r);
    ASSERT_FALSE(o.ok());
    EXPECT_TRUE(o.error().timeout);
}

TEST_F(Client, RefusesHeaderValuesWithControlBytes) {
    EXPECT_TRUE(is_valid_header_value("a\tb\xC3\xA4"));
    EXPECT_FALSE(is_valid_header_value("a\nb"));
    EXPECT_FALSE(is_valid_header_value(std::string("a\0b", 3)));
    EXPECT_FALSE(is_valid_header_value("a\x7f"));
    Request r;
    r.url = server.origin() + "/healthz";
    r.headers = {{"X-Quillmorne-Organization", "a\r\nX-Evil: 1"}};
    auto o = client()->send(r);
    EXPECT_FALSE(o.ok());
    EXPECT_TRUE(server.requests().empty());
}

}  // namespace
}  // namespace quillmorne::net
