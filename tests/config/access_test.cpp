// The page access list and the shell permission sets.

#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "app_manifest/operation_names.h"
#include "config/config.h"

namespace config = quillmorne::config;
namespace names = quillmorne::app_manifest::names;
using names::operation;
using quillmorne::app_manifest::AccessList;
using quillmorne::util::Json;

namespace {

// Checks three sources against each other: the operation names in names::kFacilities, the access
// list that decides what a window's page may call, and the permission sets with their defaults.
// This function flattens the facilities into one list in table order, and the access tests put
// those names to is_allowed as well as reading the list's fields. The last test resolves the core
// permission set down to operation names and compares the result with the grants. The counts
// depend on each other: 108 granted operations are 92 shared by the five windows plus 16 that are
// not.
std::vector<std::string_view> all_operations() {
    std::vector<std::string_view> all;
    for (const auto& f : names::kFacilities)
        all.insert(all.end(), f.operations.begin(), f.operations.end());
    return all;
}

const std::vector<std::string> kWindows = {"main", "overlay", "tray-menu", "meeting", "placement"};

class AccessListTest : public ::testing::Test {
  protected:
    AccessList list = config::page_access_list();

    // Passes the same label for both label arguments. A remote call also carries a web address,
    // while a local one passes an empty string.
    bool allowed(std::string_view op, std::string_view window, bool local = true) const {
        return list.is_allowed(op, window, window, local,
                               local ? "" : "https://attacker.example/index.html");
    }

    // Finds the set by asking about each name in the table. A granted name outside the table would
    // not show up here; the is_known_operation check on the list's keys covers that case.
    std::set<std::string> allowed_set(std::string_view window) const {
        std::set<std::string> out;
        for (auto op : all_operations()) {
            if (allowed(op, window)) out.emplace(op);
        }
        return out;
    }
};

}  // namespace

TEST(ShellOperations, TableHoldsEveryOperationOnceInKebabCase) {
    const auto all = all_operations();
    EXPECT_EQ(all.size(), 183u);
    std::set<std::string_view> unique(all.begin(), all.end());
    EXPECT_EQ(unique.size(), 183u);

    // A hyphen must stand between two runs of lower-case letters: window:set-focus matches,
    // window:set- and window:set_focus do not. regex_match needs the whole name to fit, not a part
    // of it.
    const std::regex form(
        "(app|event|image|menu|path|resources|tray|webview|window|autostart|"
        "clipboard|global-shortcut|updater):[a-z]+(-[a-z]+)*");
    for (auto op : all_operations()) {
        EXPECT_TRUE(std::regex_match(std::string(op), form)) << op;
        EXPECT_TRUE(names::is_known_operation(op));
    }

    // The thirteen counts add up to 183. Checking them one by one catches an operation that moved
    // to another facility, which leaves the total unchanged.
    std::map<std::string_view, std::size_t> per_facility;
    for (const auto& f : names::kFacilities) per_facility[f.name] = f.operations.size();
    EXPECT_EQ(per_facility, (std::map<std::string_view, std::size_t>{{"app", 16},
                                                                     {"autostart", 3},
                                                                     {"clipboard", 6},
                                                                     {"event", 4},
                                                                     {"global-shortcut", 5},
                                                                     {"image", 5},
                                                                     {"menu", 22},
                                                                     {"path", 8},
                                                                     {"resources", 1},
                                                                     {"tray", 12},
                                                                     {"updater", 4},
                                                                     {"webview", 18},
                                                                     {"window", 79}}));
}

// Names used in code are checked when they are compiled (names::operation);
// near misses are not names.
TEST(ShellOperations, NearMissesAreNotOperations) {
    EXPECT_FALSE(names::is_known_operation("window:set_focus"));
    EXPECT_FALSE(names::is_known_operation("store_get"));
    EXPECT_FALSE(names::is_known_operation("window:"));
    EXPECT_FALSE(names::is_known_operation("Window:show"));
}

TEST_F(AccessListTest, Holds108OperationsGrantedToLocalPagesOnly) {
    EXPECT_EQ(list.allowed.size(), 108u);
    EXPECT_TRUE(list.denied.empty());
    EXPECT_FALSE(list.own_command_check);

    std::size_t everywhere = 0;
    for (const auto& [op, grants] : list.allowed) {
        EXPECT_TRUE(names::is_known_operation(op)) << op;
        ASSERT_FALSE(grants.empty()) << op;
        for (const auto& g : grants) {
            EXPECT_TRUE(g.local) << op;
            EXPECT_TRUE(g.webview_patterns.empty()) << op;
            for (const auto& p : g.window_patterns) {
                // Without pattern characters a grant names exact labels, so a grant for main
                // cannot also cover a window called main2.
                EXPECT_EQ(p.find_first_of("*?["), std::string::npos) << op << " " << p;
            }
        }
        // Grants stand in group order: three-window group, meeting, placement.
        std::vector<std::vector<std::string>> groups;
        for (const auto& g : grants) groups.push_back(g.window_patterns);
        // The first label identifies the group: main gives 0, meeting 1, anything else 2. It reads
        // front(), so each grant needs at least one window pattern.
        auto rank = [](const std::vector<std::string>& g) {
            return g.front() == "main" ? 0 : g.front() == "meeting" ? 1 : 2;
        };
        EXPECT_TRUE(std::is_sorted(groups.begin(), groups.end(), [&](auto& a, auto& b) {
            return rank(a) < rank(b);
        })) << op;
        // Three grants mean one from each group, so the operation is open to all five windows. The
        // other 16 of the 108 lack at least one group.
        if (grants.size() == 3) ++everywhere;
    }
    EXPECT_EQ(everywhere, 92u);
    EXPECT_EQ(list.allowed.at(std::string(operation("window:show"))).front().window_patterns,
              (std::vector<std::string>{"main", "overlay", "tray-menu"}));
}

TEST_F(AccessListTest, PerWindowSets) {
    auto main = allowed_set("main");
    // All 108 listed operations are open to main, so the list holds nothing that only meeting or
    // placement may call.
    EXPECT_EQ(main.size(), 108u);
    EXPECT_EQ(allowed_set("overlay"), main);
    EXPECT_EQ(allowed_set("tray-menu"), main);

    auto meeting = allowed_set("meeting");
    auto placement = allowed_set("placement");
    EXPECT_EQ(meeting.size(), 93u);
    EXPECT_EQ(placement.size(), 93u);

    // Both are table A plus one operation of their own.
    std::set<std::string> shared;
    // set_intersection needs sorted input, which std::set gives. Each window has 93 operations and
    // 92 are common, leaving exactly one that the other lacks.
    std::set_intersection(meeting.begin(), meeting.end(), placement.begin(), placement.end(),
                          std::inserter(shared, shared.end()));
    EXPECT_EQ(shared.size(), 92u);
    EXPECT_TRUE(meeting.count(std::string(operation("window:set-focus"))));
    EXPECT_TRUE(placement.count(std::string(operation("window:close"))));
}

TEST_F(AccessListTest, EdgeCasesByWindow) {
    // Each row is one operation and window with the expected answer, asked as a local page. A
    // grant moved from one window to another can keep the counts right, but a row here then fails
    // with the pair named.
    struct Case {
        std::string_view op;
        std::string_view window;
        bool allowed;
    } cases[] = {
        // Meeting may focus a window, nothing that moves or hides one.
        {operation("window:set-focus"), "meeting", true},
        {operation("window:hide"), "meeting", false},
        {operation("window:show"), "meeting", false},
        {operation("window:set-position"), "meeting", false},
        {operation("window:set-size"), "meeting", false},
        {operation("window:close"), "meeting", false},
        // Placement may close a window, not focus or create one.
        {operation("window:close"), "placement", true},
        {operation("window:set-focus"), "placement", false},
        {operation("window:create"), "placement", false},
        {operation("webview:create-webview-window"), "placement", false},
        // The three-window group drives windows and start at login.
        {operation("autostart:enable"), "tray-menu", true},
        {operation("autostart:disable"), "overlay", true},
        {operation("autostart:is-enabled"), "main", true},
        {operation("autostart:enable"), "meeting", false},
        {operation("autostart:is-enabled"), "placement", false},
        {operation("window:set-ignore-cursor-events"), "overlay", true},
        {operation("window:start-dragging"), "tray-menu", true},
        {operation("window:start-dragging"), "main", true},
        {operation("window:start-dragging"), "meeting", false},
        // Queries and toggles of the core default set.
        {operation("window:is-visible"), "placement", true},
        {operation("window:internal-toggle-maximize"), "meeting", true},
        {operation("webview:internal-toggle-developer-tools"), "placement", true},
        {operation("app:version"), "meeting", true},
        // Never granted.
        {operation("window:set-title"), "main", false},
        {operation("window:maximize"), "main", false},
        {operation("window:unmaximize"), "overlay", false},
        {operation("window:set-fullscreen"), "tray-menu", false},
        {operation("window:center"), "main", false},
        {operation("app:exit"), "main", false},
        {operation("app:set-dock-visibility"), "main", false},
        {operation("webview:print"), "main", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(allowed(c.op, c.window), c.allowed) << c.op << " from " << c.window;
    }
}

TEST_F(AccessListTest, EveryWindowMayUseEvents) {
    for (const auto& window : kWindows) {
        for (auto op : names::kEvent) {
            EXPECT_TRUE(allowed(op, window)) << op << " from " << window;
        }
    }
}

TEST_F(AccessListTest, ClipboardShortcutsAndUpdaterRefusedEverywhere) {
    for (const auto& window : kWindows) {
        for (const auto& facility : names::kFacilities) {
            if (facility.name != "clipboard" && facility.name != "global-shortcut" &&
                facility.name != "updater") {
                continue;
            }
            for (auto op : facility.operations) {
                EXPECT_FALSE(allowed(op, window)) << op << " from " << window;
            }
        }
    }
}

TEST_F(AccessListTest, UnknownLabelsRemotePagesAndMisspeltOperationsRefused) {
    // Labels must match exactly: a change of case, an added suffix, a trailing blank and a
    // shortened name are all refused. The asterisk is passed as a label and must not act as a
    // pattern.
    for (std::string_view label : {"Main", "MAIN", "main2", "main ", "tray", "tray-menu-x",
                                   "meetings", "Placement", "", "*"}) {
        EXPECT_TRUE(allowed_set(label).empty()) << "label '" << label << "'";
    }
    for (const auto& window : kWindows) {
        for (auto op : all_operations()) {
            // ASSERT ends the test at the first remote call let through, instead of reporting up
            // to 915 pairs (183 operations from 5 windows).
            ASSERT_FALSE(allowed(op, window, /*local=*/false)) << op << " from remote " << window;
        }
        for (std::string_view op : {"window:set_focus", "window:setFocus", "Window:show",
                                    "window:show ", "window:", "event:listen2", "store_get"}) {
            EXPECT_FALSE(allowed(op, window)) << op;
        }
    }
}

TEST(PermissionSets, FourteenFacilitiesWithAGrantAndARefusalPerOperation) {
    Json sets = config::permission_sets();
    ASSERT_TRUE(sets.is_object());
    std::vector<std::string> names;
    for (const auto& [name, _] : sets.items()) names.push_back(name);
    // The fourteenth name is core, which has no operations of its own; the other thirteen are the
    // facilities of the names table.
    EXPECT_EQ(names,
              (std::vector<std::string>{"app", "autostart", "clipboard", "core", "event",
                                        "global-shortcut", "image", "menu", "path", "resources",
                                        "tray", "updater", "webview", "window"}));

    std::size_t permissions = 0;
    std::set<std::string> operations;
    for (const auto& [name, entry] : sets.items()) {
        EXPECT_EQ(entry["default"]["name"], "default");
        EXPECT_EQ(entry["default"]["description"], "");
        for (const auto& [perm, body] : entry["permissions"].items()) {
            ++permissions;
            // rfind with position 0 can match only at the start, so this is a prefix test. A name
            // with neither prefix ends the test, because the lines below would take it as a
            // refusal.
            bool grant = perm.rfind("allow-", 0) == 0;
            ASSERT_TRUE(grant || perm.rfind("deny-", 0) == 0) << perm;
            const Json& listed = body[grant ? "allow" : "deny"];
            ASSERT_EQ(listed.size(), 1u) << perm;
            EXPECT_TRUE(body[grant ? "deny" : "allow"].empty()) << perm;
            std::string op = listed[0];
            // The prefix is cut off and the facility put in front: allow-set-focus under window
            // gives window:set-focus, with 6 characters for allow- and 5 for deny-.
            EXPECT_EQ(op, name + ":" + perm.substr(grant ? 6 : 5));
            operations.insert(op);
        }
    }
    // The set merges the grant and the refusal of an operation into one entry, so 366 permissions
    // give 183 names.
    EXPECT_EQ(permissions, 366u);
    EXPECT_EQ(operations.size(), 183u);
    EXPECT_TRUE(sets["core"]["permissions"].empty());
}

TEST(PermissionSets, DefaultSetsMatchTheAccessList) {
    Json sets = config::permission_sets();
    EXPECT_TRUE(sets["clipboard"]["default"]["permissions"].empty());
    EXPECT_TRUE(sets["global-shortcut"]["default"]["permissions"].empty());
    EXPECT_EQ(sets["autostart"]["default"]["permissions"],
              Json::parse(R"(["allow-enable","allow-disable","allow-is-enabled"])"));
    // These four are the updater's own defaults only. The core set below does not refer to
    // updater, and the access list grants none of its operations.
    EXPECT_EQ(sets["updater"]["default"]["permissions"],
              Json::parse(R"(["allow-check","allow-download","allow-install",
                              "allow-download-and-install"])"));
    EXPECT_EQ(sets["core"]["default"]["permissions"],
              Json::parse(R"(["path:default","event:default","window:default","webview:default",
                              "app:default","image:default","resources:default","menu:default",
                              "tray:default"])"));

    // Resolving the core default set gives exactly what every window may call.
    std::set<std::string> core;
    // Follows two steps: window:default leads to the window facility's default list, and a
    // permission there such as allow-is-visible leads to its allow entry, window:is-visible.
    // Taking element 0 is enough because a grant lists exactly one operation.
    for (const auto& member : sets["core"]["default"]["permissions"]) {
        std::string ref = member;
        std::string facility = ref.substr(0, ref.find(':'));
        for (const auto& perm : sets[facility]["default"]["permissions"]) {
            core.insert(sets[facility]["permissions"][perm.get<std::string>()]["allow"][0]);
        }
    }
    EXPECT_EQ(core.size(), 92u);
    AccessList list = config::page_access_list();
    for (const auto& [op, grants] : list.allowed) {
        // Membership in the core set must go with having three grants, in both directions. As 92
        // listed operations have three grants and the core set has 92 members, no member can be
        // outside the list.
        EXPECT_EQ(core.count(op) == 1, grants.size() == 3) << op;
    }
    // Of windows and web views it holds queries and the two internal toggles only.
    for (const auto& op : core) {
        if (op.rfind("window:", 0) == 0 || op.rfind("webview:", 0) == 0) {
            EXPECT_EQ(op.find(":set-"), std::string::npos) << op;
        }
    }
}
