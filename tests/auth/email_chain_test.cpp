// The e-mail sign-in's chain of web-app redirects against the stand-in, with
// the consent page and the final redirect altered on their way back (the
// state is random, so only a client between flow and stand-in can alter
// them): every check of the two targets, as a table.

#include "auth/password.h"
#include "auth/service_fixture.h"
#include "util/text.h"
#include "util/url.h"

namespace quillmorne::auth {
namespace {

using Hook = std::function<void(const net::Request&, net::Response&)>;

// Hands every answer to the hook before the flow sees it.
class HookedClient final : public net::Client {
  public:
    HookedClient(std::unique_ptr<net::Client> inner, Hook hook)
        : inner_(std::move(inner)), hook_(std::move(hook)) {}
    // The hook may change the response in place, and the flow sees only the changed one. A failed
    // send has no response to alter and is passed on as it is.
    net::Outcome send(const net::Request& request) override {
        auto outcome = inner_->send(request);
        if (outcome.ok()) hook_(request, outcome.response());
        return outcome;
    }

  private:
    std::unique_ptr<net::Client> inner_;
    Hook hook_;
};

// Wrapping at the factory means that every client built from these deps goes through the hook,
// however many the flow asks for.
class HookedFactory final : public net::ClientFactory {
  public:
    HookedFactory(net::ClientOptions options, Hook hook)
        : net::ClientFactory(std::move(options)), hook_(std::move(hook)) {}
    util::Result<std::unique_ptr<net::Client>> build() const override {
        // The qualified call reaches the base class; a plain build() would call this override
        // again without end.
        auto client = net::ClientFactory::build();
        if (!client) return client;
        // The hook is copied into each client, so the factory can build more of them and need not
        // outlive them for the hook's sake.
        return std::unique_ptr<net::Client>(
            std::make_unique<HookedClient>(std::move(*client), hook_));
    }

  private:
    Hook hook_;
};

using Pairs = util::FormPairs;
using Edit = std::function<void(Pairs&)>;

// Rewrites the query of the answer's Location with `edit`.
void edit_location(net::Response& response, const Edit& edit) {
    for (auto& [name, value] : response.headers) {
        if (util::ascii_lower(name) != "location") continue;
        const auto question = value.find('?');
        if (question == std::string::npos) return;
        Pairs pairs = util::form_parse(value.substr(question + 1));
        edit(pairs);
        value = value.substr(0, question + 1) + util::form_serialize(pairs);
        return;
    }
}

void erase_key(Pairs& pairs, const std::string& key) {
    std::erase_if(pairs, [&](const auto& p) { return p.first == key; });
}
// Changes every pair with this key but adds none, so an absent key leaves the query as it was.
void set_key(Pairs& pairs, const std::string& key, const std::string& value) {
    for (auto& p : pairs)
        if (p.first == key) p.second = value;
}
std::string value_of(const Pairs& pairs, const std::string& key) {
    for (const auto& p : pairs)
        if (p.first == key) return p.second;
    return "";
}

class EmailChain : public testing::ServiceFixture {
  protected:
    // The account code with a client that alters the consent page (the
    // answer to the authorisation request) and the final redirect (the
    // answer to the consent).
    std::unique_ptr<AuthState> hooked(Edit consent, Edit final_target) {
        // A copy, so exchanging its client factory below leaves the fixture's own AuthState with
        // unaltered clients.
        AuthDeps deps = auth->deps();
        net::ClientOptions options = deps.clients->options();  // the fixture's limits too
        // The edits are captured by value because the factory lives on in the returned AuthState
        // after this call has ended.
        deps.clients = std::make_shared<HookedFactory>(
            options, [consent, final_target](const net::Request& request, net::Response& response) {
                if (request.url.find("/api/auth/oauth2/authorize") != std::string::npos)
                    edit_location(response, consent);
                if (request.url.find("/api/auth/oauth2/consent") != std::string::npos)
                    edit_location(response, final_target);
            });
        return std::make_unique<AuthState>(std::move(deps));
    }
};

TEST_F(EmailChain, ConsentPageAndFinalTargetChecks) {
    const standin::Account person = standin::Server::default_account();
    // Without a required consent there would be no consent page to alter and no consent answer to
    // carry the final redirect.
    server.set_consent_required(true);
    // Both redirects have to come as Location headers, since edit_location rewrites nothing else.
    server.set_redirect_styles(standin::RedirectStyle::Location, standin::RedirectStyle::Location);
    const Edit keep = [](Pairs&) {};
    // Every refusal gives this same text, so the two flags of a case are what show how far the
    // flow got: a bad consent page stops it before the consent is posted, a bad final target
    // before the code is exchanged.
    const char* grant = "email_sign_in:grant";
    struct Case {
        const char* name;
        Edit consent;
        Edit final_target;
        const char* error;  // nullptr: signed in
        bool consent_posted;
        // Whether the flow reached the token endpoint (its checks passed).
        bool exchanged;
    };
    // Each case breaks one thing only. The code with a blank is 22 bytes long, within the length
    // limits, so just the blank can refuse it. The lengths 2048 and 2049 lie on either side of the
    // upper limit: the first reaches the token endpoint, the second does not.
    const Case cases[] = {
        {"unchanged", keep, keep, nullptr, true, true},
        {"consent with a further key", [](Pairs& p) { p.emplace_back("prompt", "consent"); }, keep,
         nullptr, true, true},
        {"consent lacks scope", [](Pairs& p) { erase_key(p, "scope"); }, keep, grant, false, false},
        {"consent holds state twice",
         [](Pairs& p) { p.emplace_back("state", value_of(p, "state")); }, keep, grant, false,
         false},
        {"consent alters the challenge", [](Pairs& p) { set_key(p, "code_challenge", "x"); }, keep,
         grant, false, false},
        {"final without iss", keep, [](Pairs& p) { erase_key(p, "iss"); }, nullptr, true, true},
        {"final with another iss", keep,
         [](Pairs& p) {
             // The old value is removed first so that a single iss remains, and the refusal is due
             // to its value and not to a repeated key.
             erase_key(p, "iss");
             p.emplace_back("iss", "https://evil.example/api/auth");
         },
         grant, true, false},
        {"final with an error", keep, [](Pairs& p) { p.emplace_back("error", "x"); }, grant, true,
         false},
        {"final with state twice", keep,
         [](Pairs& p) { p.emplace_back("state", value_of(p, "state")); }, grant, true, false},
        {"final with another state", keep, [](Pairs& p) { set_key(p, "state", "x"); }, grant, true,
         false},
        {"final without code", keep, [](Pairs& p) { erase_key(p, "code"); }, grant, true, false},
        {"code of 19 bytes", keep, [](Pairs& p) { set_key(p, "code", std::string(19, 'c')); },
         grant, true, false},
        {"code of 2049 bytes", keep, [](Pairs& p) { set_key(p, "code", std::string(2049, 'c')); },
         grant, true, false},
        {"code with a blank", keep,
         [](Pairs& p) { set_key(p, "code", std::string(20, 'c').append(" c")); }, grant, true,
         false},
        // Passes the checks; the service then refuses the unknown code.
        {"code of 2048 bytes", keep, [](Pairs& p) { set_key(p, "code", std::string(2048, 'c')); },
         grant, true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The counts at the end of the loop are for one case, so the requests of the case before
        // must be gone.
        server.clear_requests();
        auto state = hooked(c.consent, c.final_target);
        auto status = sign_in_email(*state, person.email, person.password);
        if (c.error == nullptr) {
            ASSERT_TRUE(status) << status.error();
            EXPECT_TRUE(status->authenticated);
        } else {
            ASSERT_FALSE(status);
            EXPECT_EQ(status.error(), c.error);
        }
        EXPECT_EQ(server.requests_to("/api/auth/oauth2/consent").size(),
                  c.consent_posted ? 1u : 0u);
        EXPECT_EQ(server.requests_to("/api/auth/oauth2/token").size(), c.exchanged ? 1u : 0u);
        // The web-app session opened on the way is signed out once in every case, whether the
        // sign-in succeeded or was refused.
        EXPECT_EQ(server.requests_to("/api/auth/sign-out").size(), 1u);
    }
}

// The final target must continue the flow's own redirect URI with "?".
TEST_F(EmailChain, AFinalTargetElsewhereIsRefused) {
    const standin::Account person = standin::Server::default_account();
    server.set_consent_required(true);
    server.set_redirect_styles(standin::RedirectStyle::Location, standin::RedirectStyle::Location);
    AuthDeps deps = auth->deps();
    net::ClientOptions options = deps.clients->options();  // the fixture's limits too
    deps.clients = std::make_shared<HookedFactory>(
        options, [](const net::Request& request, net::Response& response) {
            // Other answers pass unchanged, so the flow gets through the consent page and meets
            // the alteration only at the end.
            if (request.url.find("/api/auth/oauth2/consent") == std::string::npos) return;
            for (auto& [name, value] : response.headers)
                if (util::ascii_lower(name) == "location")
                    value.replace(0, std::string("http://127.0.0.1").size(), "http://localhost");
        });
    AuthState state(std::move(deps));
    auto status = sign_in_email(state, person.email, person.password);
    ASSERT_FALSE(status);
    // Both hosts commonly mean the same machine, yet the target is refused: it must match the
    // redirect URI as written, not merely lead to the same place.
    EXPECT_EQ(status.error(), "email_sign_in:grant");
    EXPECT_TRUE(server.requests_to("/api/auth/oauth2/token").empty());
}

}  // namespace
}  // namespace quillmorne::auth
