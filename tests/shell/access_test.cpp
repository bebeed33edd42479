#include <gtest/gtest.h>

#include "shell/config.h"

using namespace quillmorne::shell;

namespace {

AccessGrant local_grant(std::vector<std::string> windows) {
    AccessGrant g;
    g.local = true;
    g.window_patterns = std::move(windows);
    return g;
}

// A small list shaped like the application's: three window groups, local
// grants only, one operation granted to every window.
AccessList app_like_list() {
    const std::vector<std::string> three{"main", "overlay", "tray-menu"};
    AccessList list;
    for (const char* op : {"window:show", "window:hide", "window:create", "window:start-dragging",
                           "window:set-ignore-cursor-events", "autostart:enable",
                           "autostart:is-enabled", "webview:create-webview-window"}) {
        list.allowed[op] = {local_grant(three)};
    }
    list.allowed["window:set-focus"] = {local_grant(three), local_grant({"meeting"})};
    list.allowed["window:close"] = {local_grant(three), local_grant({"placement"})};
    for (const char* op :
         {"event:listen", "event:unlisten", "event:emit", "event:emit-to", "window:is-visible"}) {
        // Repeated identical grants, as several permissions of one group give them.
        list.allowed[op] = {local_grant(three), local_grant(three), local_grant({"meeting"}),
                            local_grant({"placement"})};
    }
    return list;
}

struct Case {
    const char* operation;
    const char* window;
    bool local;
    bool allowed;
};

}  // namespace

TEST(AccessList, DecidesByCallingWindowAndOrigin) {
    const AccessList list = app_like_list();
    const Case cases[] = {
        // The meeting window may only set the focus among the window changes.
        {"window:hide", "meeting", true, false},
        {"window:show", "meeting", true, false},
        {"window:close", "meeting", true, false},
        {"window:set-focus", "meeting", true, true},
        // The placement window may close, nothing else of that kind.
        {"window:close", "placement", true, true},
        {"window:set-focus", "placement", true, false},
        {"window:create", "placement", true, false},
        {"webview:create-webview-window", "placement", true, false},
        // Tray popup and overlay: start at login, click-through, dragging.
        {"autostart:enable", "tray-menu", true, true},
        {"autostart:is-enabled", "overlay", true, true},
        {"window:set-ignore-cursor-events", "overlay", true, true},
        {"window:start-dragging", "tray-menu", true, true},
        // Events for every window.
        {"event:listen", "placement", true, true},
        {"event:emit-to", "meeting", true, true},
        {"event:unlisten", "main", true, true},
        // Labels that only resemble a known one.
        {"event:listen", "Main", true, false},
        {"event:listen", "main2", true, false},
        {"event:listen", "mai", true, false},
        {"event:listen", "", true, false},
        // Remote pages get nothing, whatever the window.
        {"event:listen", "main", false, false},
        {"window:show", "main", false, false},
        // Operations without a grant, or that do not exist.
        {"window:set-title", "main", true, false},
        {"clipboard:read-text", "main", true, false},
        {"window:shwo", "main", true, false},
        {"nonsense", "main", true, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(list.is_allowed(c.operation, c.window, c.window, c.local), c.allowed)
            << c.operation << " from " << c.window << (c.local ? " (local)" : " (remote)");
    }
}

TEST(AccessList, DenialsWinForTheirKindOfContext) {
    AccessList list = app_like_list();
    list.denied["window:show"] = {local_grant({})};  // window patterns play no part in a denial
    EXPECT_FALSE(list.is_allowed("window:show", "main", "main", true));

    AccessGrant remote_denial;
    remote_denial.local = false;
    remote_denial.remote_url_pattern = "https://*";
    list.denied["window:hide"] = {remote_denial};
    EXPECT_TRUE(list.is_allowed("window:hide", "main", "main",
                                true));  // a remote denial leaves local pages
}

TEST(AccessList, WebviewPatternsAndRemoteGrants) {
    AccessList list;
    AccessGrant by_webview = local_grant({});
    by_webview.webview_patterns = {"panel-*"};
    list.allowed["window:show"] = {by_webview};
    EXPECT_TRUE(list.is_allowed("window:show", "anything", "panel-3", true));
    EXPECT_FALSE(list.is_allowed("window:show", "anything", "other", true));

    AccessGrant remote;
    remote.local = false;
    remote.remote_url_pattern = "https://docs.example.test/*";
    remote.window_patterns = {"main"};
    list.allowed["event:listen"] = {remote};
    EXPECT_TRUE(
        list.is_allowed("event:listen", "main", "main", false, "https://docs.example.test/a"));
    EXPECT_FALSE(
        list.is_allowed("event:listen", "main", "main", false, "https://evil.example.test/a"));
    EXPECT_FALSE(
        list.is_allowed("event:listen", "main", "main", true));  // a remote grant is no local one
}

TEST(Glob, Table) {
    struct G {
        const char* pattern;
        const char* text;
        bool match;
    };
    const G cases[] = {
        {"", "", true},
        {"", "a", false},
        {"*", "", true},
        {"*", "tray-menu", true},
        {"**", "x", true},
        {"main", "main", true},
        {"main", "Main", false},
        {"main", "main ", false},
        {"main", "mai", false},
        {"a?c", "abc", true},
        {"a?c", "ac", false},
        {"a?c", "abbc", false},
        {"?", "\xC3\xA9", true},  // one character of two bytes
        {"??", "\xC3\xA9", false},
        // Damaged text: each byte that starts no valid sequence is a character.
        {"?", "\xC3", true},
        {"?", "\xC3Z", false},
        {"??", "\xC3Z", true},
        {"?Z", "\xC3Z", true},
        {"??", "\xE2\x82", true},  // cut short: two stray bytes
        {"?", "\xC0\xAF", false},  // overlong: two stray bytes
        {"*Z", "\xF0\x9FZ", true},
        {"a*c", "abbbc", true},
        {"a*c", "abbbd", false},
        {"a*b*c", "aXbYc", true},
        {"*.html", "/index.html", true},
        {"*-menu", "tray-menu", true},
        {"https://*/x", "https://a.b/x", true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(glob_match(c.pattern, c.text), c.match)
            << '"' << c.pattern << "\" vs \"" << c.text << '"';
    }
}

TEST(Glob, ManyStarsStayFast) {
    const std::string text(20000, 'a');
    EXPECT_FALSE(glob_match("*a*a*a*a*a*a*a*a*a*a*b", text));
    EXPECT_TRUE(glob_match("*a*a*a*a*a*a*a*a*a*a*", text));
}
