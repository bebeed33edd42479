// The GTK backend's page rules that need no display: origin, asset paths,
// policy header, page messages, dispatcher scripts.

#include "shell/gtk/bridge.h"

#include <gtest/gtest.h>

namespace quillmorne::shell::gtk {
namespace {

using util::Json;

// The script-src directive sits in the middle and several other directives also contain 'self', so
// an insertion at the wrong place shows up in the comparison. The pieces are joined by the
// compiler, so each one has to bring its own separating space.
constexpr const char* kPolicy =
    "default-src 'self'; img-src 'self' asset: data: blob:; media-src 'self' blob:; style-src "
    "'self' "
    "'unsafe-inline'; font-src 'self' data:; connect-src 'self' ipc: http://ipc.localhost https: "
    "wss: "
    "http://127.0.0.1:8000 ws://127.0.0.1:8000; script-src 'self'; object-src 'none'; base-uri "
    "'none'; "
    "frame-ancestors 'none'";

// The host must end right after "localhost": only the end of the text, a slash, a question mark or
// a hash may follow. A longer host name, a port or a user part makes it another origin, even with
// our scheme.
TEST(AppOrigin, OnlyOurSchemeAndHostExactly) {
    const struct {
        const char* uri;
        bool ours;
    } cases[] = {
        {"quillmorne://localhost", true},
        {"quillmorne://localhost/index.html", true},
        {"quillmorne://localhost?x=1", true},
        {"quillmorne://localhost#top", true},
        {"quillmorne://localhost.evil.example/index.html", false},
        {"quillmorne://localhostx/", false},
        {"quillmorne://localhost:8080/index.html", false},
        {"quillmorne://user@localhost/index.html", false},
        {"quillmorne://evil/index.html", false},
        {"https://localhost/index.html", false},
        {"about:blank", false},
        {"data:text/html,hi", false},
        {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_app_uri(c.uri), c.ours) << c.uri;
}

// A configured page without a scheme is put below the app's origin with exactly one slash between,
// whether or not it starts with one; its query is kept. Anything with a scheme comes back
// unchanged.
TEST(AppOrigin, PageUrisForConfiguredPages) {
    EXPECT_EQ(page_uri("index.html"), "quillmorne://localhost/index.html");
    EXPECT_EQ(page_uri("/tray-menu.html"), "quillmorne://localhost/tray-menu.html");
    EXPECT_EQ(page_uri("pages/a.html?x=1"), "quillmorne://localhost/pages/a.html?x=1");
    EXPECT_EQ(page_uri("https://example.com/a"), "https://example.com/a");
    EXPECT_EQ(page_uri("about:blank"), "about:blank");
    // Ties the two functions together: what page_uri builds for a local page must pass the origin
    // check.
    EXPECT_TRUE(is_app_uri(page_uri("overlay.html")));
}

// Percent codes are decoded, so %49 becomes the letter I, and a bare slash stands for the index
// page. A zero byte, a code that is not hex or is cut off, and a path without a leading slash give
// no path at all.
TEST(AssetPaths, DecodedOrRefused) {
    const struct {
        const char* request;
        std::optional<std::string> path;
    } cases[] = {
        {"/", "/index.html"},
        {"/index.html", "/index.html"},
        {"/assets/a%20b.js", "/assets/a b.js"},
        {"/fonts/%49nter.ttf", "/fonts/Inter.ttf"},
        {"/x%00y", std::nullopt},
        {"/bad%zz", std::nullopt},
        {"/cut%2", std::nullopt},
        {"index.html", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(asset_path_for(c.request), c.path) << c.request;
}

TEST(ContentSecurityPolicy, HashesJoinScriptSrcOnly) {
    const std::string out = content_security_policy(kPolicy, {"'sha256-AAA='", "'sha256-BBB='"});
    std::string expected = kPolicy;
    const std::string directive = "script-src 'self'";
    // The expected text is made by editing the input policy, so every other directive has to come
    // back byte for byte.
    expected.replace(expected.find(directive), directive.size(),
                     "script-src 'self' 'sha256-AAA=' 'sha256-BBB='");
    EXPECT_EQ(out, expected);
    EXPECT_EQ(content_security_policy(kPolicy, {}), kPolicy);
}

TEST(ContentSecurityPolicy, WithoutScriptSrcTheDefaultSourcesStay) {
    // A script-src replaces default-src for scripts instead of adding to it, so the new directive
    // has to repeat the default sources or the app's own script files would be blocked.
    EXPECT_EQ(content_security_policy("default-src 'self'; img-src data:", {"'sha256-X='"}),
              "default-src 'self'; img-src data:; script-src 'self' 'sha256-X='");
    // Directive names are matched without regard to case, and the trailing semicolon must not lead
    // to an empty directive.
    EXPECT_EQ(content_security_policy("DEFAULT-SRC 'self';", {"'sha256-X='"}),
              "DEFAULT-SRC 'self'; script-src 'self' 'sha256-X='");
    // Nothing restricts scripts: hashes would only narrow the policy.
    EXPECT_EQ(content_security_policy("img-src data:", {"'sha256-X='"}), "img-src data:");
    // The existing directive is found in spite of its capitals and keeps its spelling; the space
    // before the semicolon is dropped.
    EXPECT_EQ(content_security_policy("Script-Src 'self' ; img-src data:", {"'sha256-X='"}),
              "Script-Src 'self' 'sha256-X='; img-src data:");
}

TEST(BridgeScript, CarriesTheTokenOnceAsTheLiteralOfItsJsonText) {
    const std::string token = "0123abcd";
    const std::string script = bridge_script(token);
    EXPECT_EQ(script.find("@TOKEN"), std::string::npos);
    // The token is encoded twice: first as JSON text with its quotes, then as a script string
    // literal around that text, which escapes those quotes.
    const std::string literal = R"("\"0123abcd\"")";
    const auto at = script.find(literal);
    ASSERT_NE(at, std::string::npos);
    // Searching on from the end of the literal finds any second copy of the token further down in
    // the script.
    EXPECT_EQ(script.find(token, at + literal.size()), std::string::npos);
    EXPECT_NE(script.find("__QUILLMORNE_IPC__"), std::string::npos);
}

// A call must be an object with exactly token, cmd and args.
TEST(PageCalls, AcceptedOnlyWithTheTokenAndShape) {
    const std::string token = "secret-token";
    auto ok =
        parse_page_call(R"({"token":"secret-token","cmd":"store_get","args":{"key":"x"}})", token);
    ASSERT_TRUE(ok) << ok.error();
    EXPECT_EQ(ok->command, "store_get");
    EXPECT_EQ(ok->args, Json::parse(R"({"key":"x"})"));

    // The first four have a token that differs in one letter's case, only begins with the right
    // one, is empty or is absent. The others break the shape: an empty or numeric command, no
    // args, an extra key, a repeated key, an array, and text that is no JSON.
    const char* refused[] = {
        R"({"token":"secret-tokeN","cmd":"store_get","args":{}})",
        R"({"token":"secret-token-longer","cmd":"store_get","args":{}})",
        R"({"token":"","cmd":"store_get","args":{}})",
        R"({"cmd":"store_get","args":{}})",
        R"({"token":"secret-token","cmd":"","args":{}})",
        R"({"token":"secret-token","cmd":7,"args":{}})",
        R"({"token":"secret-token","cmd":"x"})",
        R"({"token":"secret-token","cmd":"x","args":{},"extra":1})",
        R"({"token":"secret-token","token":"secret-token","cmd":"x","args":{}})",
        R"(["secret-token","x",{}])",
        "not json",
        "",
    };
    for (const char* text : refused) EXPECT_FALSE(parse_page_call(text, token)) << text;
    // A process without a token accepts nothing.
    EXPECT_FALSE(parse_page_call(R"({"token":"","cmd":"x","args":{}})", ""));
}

TEST(DispatchScript, PayloadTravelsAsAnEscapedJsonLiteral) {
    // U+2028 and U+2029 may stand in JSON strings, but older JavaScript treats them as line ends,
    // which would break a string literal in a script. The quotes and the backslash test ordinary
    // escaping.
    const Json payload = {
        {"text", "a\u2028b\u2029c</script>\"'\\"}, {"n", 1.5}, {"list", {1, nullptr, true}}};
    const std::string script = dispatch_script(event_message("open-about", payload));
    // These three bytes are U+2028 in UTF-8, and the next line looks for U+2029; neither may
    // appear raw.
    EXPECT_EQ(script.find("\xE2\x80\xA8"), std::string::npos);
    EXPECT_EQ(script.find("\xE2\x80\xA9"), std::string::npos);
    const std::string head = "window.__QUILLMORNE_IPC_DISPATCH__(";
    // With a start position of 0, rfind can only match at the very beginning, so this is a "starts
    // with" test.
    ASSERT_EQ(script.rfind(head, 0), 0u);
    ASSERT_EQ(script.substr(script.size() - 2), ");");
    // Cutting off the head and the closing ");" leaves just the argument of the call, which must
    // parse back to the original message.
    const std::string literal = script.substr(head.size(), script.size() - head.size() - 2);
    auto parsed = util::parse_strict(literal);
    ASSERT_TRUE(parsed) << parsed.error();
    EXPECT_EQ(*parsed, event_message("open-about", payload));
}

TEST(DispatchScript, InvalidUtf8NeverBreaksTheScript) {
    // The byte 0xFF never occurs in valid UTF-8. The script must still hold parseable JSON with
    // the channel number intact; what the bad byte turns into is left open here.
    const std::string script =
        dispatch_script(channel_message(3, Json(std::string("bad \xFF byte"))));
    const std::string head = "window.__QUILLMORNE_IPC_DISPATCH__(";
    auto parsed = util::parse_strict(script.substr(head.size(), script.size() - head.size() - 2));
    ASSERT_TRUE(parsed) << parsed.error();
    EXPECT_EQ((*parsed)["channel"], 3);
}

TEST(AnswerEnvelope, BinaryAnswersTravelAsBase64NotAsByteLists) {
    // Six bytes make eight base64 characters without padding. The zero byte shows that the data is
    // not cut there, and the last three bytes, 43 00 FF, become "QwD/".
    const Json binary = Json::binary({0x66, 0x4C, 0x61, 0x43, 0x00, 0xFF});
    const Json envelope = answer_envelope(true, binary);
    // The key is "binary" in place of "value", which is how a receiver can tell encoded bytes from
    // an ordinary string.
    EXPECT_EQ(envelope, (Json{{"ok", true}, {"binary", "ZkxhQwD/"}}));
    // Every other answer keeps its value as it is.
    EXPECT_EQ(answer_envelope(false, "meeting:no_recording"),
              (Json{{"ok", false}, {"value", "meeting:no_recording"}}));
}

// An answer that already exists as JSON text can skip parsing, but it must give the same envelope
// as the parsed value would.
TEST(AnswerEnvelope, AValueGivenAsTextIsTheEnvelopeOfItsValue) {
    for (const char* text :
         {R"({"a":[1,-0,1.5],"s":"\u00fc\ud83d\ude00\/"})", "null", "[]", R"("x")"}) {
        auto checked = util::compact_strict(text);
        ASSERT_TRUE(checked) << text;
        EXPECT_EQ(answer_envelope_text(*checked),
                  util::dump_compact(answer_envelope(true, *util::parse_strict(text))))
            << text;
    }
}

TEST(AnswerEnvelope, AFailureTextCarriesItsCodeBeside) {
    // The third argument is the code; it adds its own key and leaves the text under "value"
    // untouched.
    EXPECT_EQ(answer_envelope(false, "nothing_staged", "quillmorne_error:updates:nothing_staged"),
              (Json{{"ok", false},
                    {"value", "nothing_staged"},
                    {"code", "quillmorne_error:updates:nothing_staged"}}));
    // Only a failure text carries one.
    EXPECT_EQ(answer_envelope(true, "nothing_staged", "quillmorne_error:updates:nothing_staged"),
              (Json{{"ok", true}, {"value", "nothing_staged"}}));
    // The value is an object here, so the code is left out although the answer is a failure.
    EXPECT_EQ(answer_envelope(false, Json{{"a", 1}}, "quillmorne_error:x:y"),
              (Json{{"ok", false}, {"value", {{"a", 1}}}}));
}

}  // namespace
}  // namespace quillmorne::shell::gtk
