// The account check against the service stand-in: the request it sends and
// what it makes of every form of answer (shapes, sizes, statuses, clocks).

#include "auth/service_fixture.h"

namespace quillmorne::auth {
namespace {

using namespace std::chrono_literals;
using AccountCheck = testing::ServiceFixture;

// The extra text goes in just before the closing brace, so it must begin with a comma. The blanks
// around the name are deliberate: the check must hand them on unchanged.
std::string account_text(const std::string& issuer, std::uint64_t expires_at,
                         const std::string& extra = "") {
    return R"({"subject":"sub-1","email":"a@b.example","username":" Ann ","issuer":")" + issuer +
           R"(","expires_at":)" + std::to_string(expires_at) + extra + "}";
}

TEST_F(AccountCheck, EveryFormOfAnswer) {
    // The account's expiry is in Unix seconds, so the simulated wall clock is brought from
    // milliseconds to the same unit.
    const auto u = static_cast<std::uint64_t>(sim.clock->unix_ms() / 1000);
    const std::string issuer = profile.authIssuer;
    const std::string good = account_text(issuer, u + 600);
    const std::string invalid = "Invalid authentication response";
    using D = standin::Fault::Delivery;
    // Takes the fault by value, so only the copy gets the other delivery.
    auto delivered = [](standin::Fault f, D d) {
        f.delivery = d;
        return f;
    };
    struct Case {
        const char* name;
        standin::Fault fault;
        std::string error;  // empty: accepted
    };
    // The size limit is inclusive: 16384 bytes pass and 16385 fail, also when sent in chunks,
    // where no total length is announced. Wrong types, a repeated key and bytes after the object
    // all count as invalid. An account ending at u + 5 is too short and one at u + 28801 is a
    // second over eight hours. The issuer must match exactly, so a trailing slash is refused.
    const Case cases[] = {
        {"plain", standin::Fault::answer(good), ""},
        {"extra key", standin::Fault::answer(account_text(issuer, u + 600, R"(,"plan":"pro")")),
         ""},
        {"blanks around", standin::Fault::answer(" \n" + good + "\r\n\t"), ""},
        {"exactly 16384 bytes", standin::Fault::answer(standin::pad_json(good, 16384)), ""},
        {"16385 bytes", standin::Fault::answer(standin::pad_json(good, 16385)),
         "Authentication response too large"},
        {"16385 bytes chunked",
         delivered(standin::Fault::answer(standin::pad_json(good, 16385)), D::Chunked),
         "Authentication response too large"},
        {"cut short",
         delivered(standin::Fault::answer(standin::pad_json(good, 4000)), D::Truncated),
         "Incomplete authentication response"},
        {"trailing bytes", standin::Fault::answer(good + " x"), invalid},
        {"duplicate key",
         standin::Fault::answer(account_text(issuer, u + 600, R"(,"subject":"sub-2")")), invalid},
        {"missing email",
         standin::Fault::answer(R"({"subject":"s","username":"A","issuer":")" + issuer +
                                R"(","expires_at":)" + std::to_string(u + 600) + "}"),
         invalid},
        {"expires_at negative",
         standin::Fault::answer(R"({"subject":"s","email":"a@b","username":"A","issuer":")" +
                                issuer + R"(","expires_at":-1})"),
         invalid},
        {"expires_at fraction",
         standin::Fault::answer(R"({"subject":"s","email":"a@b","username":"A","issuer":")" +
                                issuer + R"(","expires_at":)" + std::to_string(u + 600) + ".5}"),
         invalid},
        {"expires_at string",
         standin::Fault::answer(R"({"subject":"s","email":"a@b","username":"A","issuer":")" +
                                issuer + R"(","expires_at":")" + std::to_string(u + 600) + "\"}"),
         invalid},
        {"subject a number",
         standin::Fault::answer(R"({"subject":1,"email":"a@b","username":"A","issuer":")" + issuer +
                                R"(","expires_at":)" + std::to_string(u + 600) + "}"),
         invalid},
        {"an array", standin::Fault::answer("[" + good + "]"), invalid},
        {"not JSON", standin::Fault::answer("<html></html>", 200, "text/html"), invalid},
        {"ends within 5 s", standin::Fault::answer(account_text(issuer, u + 5)),
         "Account identity verification failed"},
        {"ends after 8 hours", standin::Fault::answer(account_text(issuer, u + 28801)),
         "Account identity verification failed"},
        {"other issuer", standin::Fault::answer(account_text(issuer + "/", u + 600)),
         "Account identity verification failed"},
        {"401", standin::Fault::fail(401), "Account verification failed"},
        {"500", standin::Fault::fail(500), "Account verification failed"},
        {"302", standin::Fault::redirect(server.origin() + "/api/v1/account"),
         "Account verification failed"},
    };
    const BrowserTokens tokens{std::string(30, 'a'), std::string(30, 'r'), "bearer", 3600};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The server is shared by all cases, so old faults and requests are cleared first; the
        // count below then belongs to this case alone.
        server.clear_faults();
        server.clear_requests();
        server.script("/api/v1/account", c.fault);
        auto session = fetch_account_identity(auth->deps(), tokens, profile);
        if (c.error.empty()) {
            ASSERT_TRUE(session) << session.error();
            EXPECT_EQ(session->subject, "sub-1");
            // The name arrives with its blanks, so it is not trimmed on the way.
            EXPECT_EQ(session->username, " Ann ");
        } else {
            ASSERT_FALSE(session);
            EXPECT_EQ(session.error(), c.error);
        }
        auto requests = server.requests_to("/api/v1/account");
        // Exactly one request in every case means that failures are not retried. The redirect
        // points back to this same path, so following it would have made a second request.
        ASSERT_EQ(requests.size(), 1u);
        EXPECT_EQ(requests[0].method, "GET");
        EXPECT_EQ(requests[0].header("authorization"), "Bearer " + tokens.access_token);
    }
}

TEST_F(AccountCheck, ExpiryIsTheEarlierOfTokenAndAccount) {
    const auto u = static_cast<std::uint64_t>(sim.clock->unix_ms() / 1000);
    const BrowserTokens tokens{std::string(30, 'a'), std::string(30, 'r'), "bearer", 3600};
    // The session's expiry is kept on the continuous clock, not the wall clock, so the starting
    // point is read from there before the call.
    const std::uint64_t start = sim.clock->continuous_ns();
    server.script("/api/v1/account",
                  standin::Fault::answer(account_text(profile.authIssuer, u + 600)));
    auto session = fetch_account_identity(auth->deps(), tokens, profile);
    ASSERT_TRUE(session) << session.error();
    // The account's 600 s end before the token's 3600 s. Five seconds are held back as a margin,
    // which leaves 595 s, or 595'000'000'000 ns.
    EXPECT_EQ(session->access_expiry_ns - start, 595'000'000'000ULL);

    // One second left by the account: accepted, and over a second later.
    server.script("/api/v1/account",
                  standin::Fault::answer(account_text(profile.authIssuer, u + 6)));
    auto short_lived = fetch_account_identity(auth->deps(), tokens, profile);
    ASSERT_TRUE(short_lived) << short_lived.error();
    // Six seconds less the margin of five leave one. The comparison is unsigned, so an expiry
    // already in the past would wrap to a huge number and fail.
    EXPECT_LE(short_lived->access_expiry_ns - sim.clock->continuous_ns(), 1'000'000'000ULL);

    // A wall clock before 1970.
    server.script("/api/v1/account", standin::Fault::answer(account_text(profile.authIssuer, 600)));
    // Set only after the answer is scripted. The expiry of 600 lies ahead of this clock, and the
    // error names the clock itself, not the account's identity.
    sim.clock->set_unix_ms(-1000);
    auto before_1970 = fetch_account_identity(auth->deps(), tokens, profile);
    ASSERT_FALSE(before_1970);
    EXPECT_EQ(before_1970.error(), "Invalid system clock");
}

}  // namespace
}  // namespace quillmorne::auth
