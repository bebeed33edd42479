// URL parsing, origins and form encoding, as tables.

#include "util/url.h"

#include <gtest/gtest.h>

namespace quillmorne::util {
namespace {

TEST(Url, ParsesAndSerialisesSpecialUrls) {
    struct Case {
        const char* input;
        const char* serialized;  // nullptr: parse fails
        const char* origin;
    };
    const Case cases[] = {
        {"https://example.com", "https://example.com/", "https://example.com"},
        {"HTTPS://EXAMPLE.com:443/a", "https://example.com/a", "https://example.com"},
        {"https://example.com:8443/", "https://example.com:8443/", "https://example.com:8443"},
        {"https://u:p@example.com/x?y#z", "https://u:p@example.com/x?y#z", "https://example.com"},
        {"https://example.com/a/./b/../c", "https://example.com/a/c", "https://example.com"},
        {"https://example.com/%2e%2E/x", "https://example.com/x", "https://example.com"},
        {"https:\\\\example.com\\a", "https://example.com/a", "https://example.com"},
        {"http://127.1/", "http://127.0.0.1/", "http://127.0.0.1"},
        {"http://0x7f.0.0.1/", "http://127.0.0.1/", "http://127.0.0.1"},
        {"http://[0:0:0:0:0:0:0:1]:8080/", "http://[::1]:8080/", "http://[::1]:8080"},
        {"https://[2001:db8:0:0:1:0:0:1]", "https://[2001:db8::1:0:0:1]/",
         "https://[2001:db8::1:0:0:1]"},
        {"https://[::ffff:192.168.0.1]/", "https://[::ffff:c0a8:1]/", "https://[::ffff:c0a8:1]"},
        {"  https://example.com/a b\t ", "https://example.com/a%20b", "https://example.com"},
        {"https://example.com/?q=a b'\"", "https://example.com/?q=a%20b%27%22",
         "https://example.com"},
        {"http://127.0.0.1:5000@evil.example/callback",
         "http://127.0.0.1:5000@evil.example/callback", "http://evil.example"},
        {"https://ex%61mple.com/", "https://example.com/", "https://example.com"},
        {"example.com", nullptr, nullptr},
        {"", nullptr, nullptr},
        {"https://", nullptr, nullptr},
        {"https://exa mple.com", nullptr, nullptr},
        {"https://example.com:65536", nullptr, nullptr},
        {"https://example.com:8x", nullptr, nullptr},
        {"https://256.0.0.1.5", nullptr, nullptr},
        {"https://1.2.3.256", nullptr, nullptr},
        {"https://[::1", nullptr, nullptr},
        {"https://[1:2:3:4:5:6:7:8:9]", nullptr, nullptr},
        {"https://user@", nullptr, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        auto url = parse_url(c.input);
        if (c.serialized == nullptr) {
            EXPECT_FALSE(url.has_value());
            continue;
        }
        ASSERT_TRUE(url.has_value());
        EXPECT_EQ(url->serialize(), c.serialized);
        EXPECT_EQ(url->origin(), c.origin);
    }
}

TEST(Url, OtherSchemesHaveAnOpaqueOrigin) {
    auto mail = parse_url("mailto:a@b.example");
    ASSERT_TRUE(mail);
    EXPECT_EQ(mail->scheme, "mailto");
    EXPECT_EQ(mail->origin(), "null");
    auto idn = parse_url(
        "https://b\xC3\xBC"
        "cher.example");
    ASSERT_TRUE(idn);
    EXPECT_TRUE(idn->host_needs_idna);
}

TEST(Url, FormEncodingRoundTrips) {
    EXPECT_EQ(form_encode("a b*-._~:/?&=+%\xC3\xA4"), "a+b*-._%7E%3A%2F%3F%26%3D%2B%25%C3%A4");
    EXPECT_EQ(form_serialize(
                  {{"redirect_uri", "http://127.0.0.1:5/callback"}, {"scope", "openid profile"}}),
              "redirect_uri=http%3A%2F%2F127.0.0.1%3A5%2Fcallback&scope=openid+profile");
    struct Case {
        const char* query;
        FormPairs pairs;
    };
    const Case cases[] = {
        {"a=1&&b=x+y%41&lone", {{"a", "1"}, {"b", "x yA"}, {"lone", ""}}},
        {"k=1=2&k=3", {{"k", "1=2"}, {"k", "3"}}},
        {"%zz=%4", {{"%zz", "%4"}}},
        {"bad=%FF", {{"bad", "\xEF\xBF\xBD"}}},
        {"=v", {{"", "v"}}},
        {"", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.query);
        EXPECT_EQ(form_parse(c.query), c.pairs);
    }
}

}  // namespace
}  // namespace quillmorne::util
