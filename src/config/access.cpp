// The page access list and the shell permission sets.

#include <map>
#include <string>
#include <vector>

#include "app_manifest/operation_names.h"
#include "config/config.h"

namespace quillmorne::config {
namespace {

using app_manifest::names::kCoreFacilityCount;
using app_manifest::names::kFacilities;
using app_manifest::names::operation;

app_manifest::AccessGrant local_grant(std::vector<std::string> windows) {
    app_manifest::AccessGrant grant;
    grant.local = true;
    grant.window_patterns = std::move(windows);
    return grant;
}

// Only "main", "overlay" and "tray-menu" may call these, besides the core default set.
constexpr std::string_view kThreeWindowOnly[] = {
    operation("webview:create-webview-window"),
    operation("window:create"),
    operation("window:hide"),
    operation("window:minimize"),
    operation("window:set-always-on-top"),
    operation("window:set-ignore-cursor-events"),
    operation("window:set-position"),
    operation("window:set-size"),
    operation("window:show"),
    operation("window:start-dragging"),
    operation("window:toggle-maximize"),
};

std::string operation_name(std::string_view identifier) {
    return std::string(identifier.substr(identifier.find(':') + 1));
}

}  // namespace

app_manifest::AccessList page_access_list() {
    const auto three = local_grant(
        {std::string(kMainWindow), std::string(kOverlayWindow), std::string(kTrayMenuWindow)});
    const auto meeting = local_grant({std::string(kMeetingWindow)});
    const auto placement = local_grant({std::string(kPlacementWindow)});

    app_manifest::AccessList list;
    // Every window: the core default set (queries, events, menus, tray, paths, images).
    for (std::size_t i = 0; i < kCoreFacilityCount; ++i) {
        for (auto op : kFacilities[i].default_set) {
            list.allowed[std::string(op)] = {three, meeting, placement};
        }
    }
    // The three-window group also drives windows and start at login.
    for (auto op : app_manifest::names::kAutostartDefault) list.allowed[std::string(op)] = {three};
    for (auto op : kThreeWindowOnly) list.allowed[std::string(op)] = {three};
    // The meeting window may focus a window; the placement screen may close one.
    list.allowed[std::string(operation("window:set-focus"))] = {three, meeting};
    list.allowed[std::string(operation("window:close"))] = {three, placement};
    list.own_command_check = false;
    return list;
}

// Shape, per facility (keys in byte order):
//   {"default": {"name": "default", "description": "", "permissions": [names...]},
//    "permissions": {"allow-<op>": {"allow": ["<id>"], "deny": []},
//                    "deny-<op>": {"allow": [], "deny": ["<id>"]}, ...}}
// The core entry has no permissions of its own; its default set names the
// default sets of the nine core facilities as "<facility>:default".
util::Json permission_sets() {
    std::map<std::string, util::Json> entries;
    auto default_set = [](util::Json members) {
        return util::Json{{"name", "default"}, {"description", ""}, {"permissions", members}};
    };

    util::Json core_members = util::Json::array();
    for (std::size_t i = 0; i < kFacilities.size(); ++i) {
        const auto& facility = kFacilities[i];
        if (i < kCoreFacilityCount) core_members.push_back(std::string(facility.name) + ":default");

        util::Json members = util::Json::array();
        for (auto op : facility.default_set) members.push_back("allow-" + operation_name(op));

        std::map<std::string, util::Json> permissions;
        for (auto op : facility.operations) {
            std::string id(op);
            permissions["allow-" + operation_name(op)] =
                util::Json{{"allow", util::Json::array({id})}, {"deny", util::Json::array()}};
            permissions["deny-" + operation_name(op)] =
                util::Json{{"allow", util::Json::array()}, {"deny", util::Json::array({id})}};
        }
        util::Json perms = util::Json::object();
        for (auto& [name, value] : permissions) perms[name] = std::move(value);

        entries[std::string(facility.name)] =
            util::Json{{"default", default_set(std::move(members))}, {"permissions", perms}};
    }
    entries["core"] = util::Json{{"default", default_set(std::move(core_members))},
                                 {"permissions", util::Json::object()}};

    util::Json sets = util::Json::object();
    for (auto& [name, entry] : entries) sets[name] = std::move(entry);
    return sets;
}

}  // namespace quillmorne::config
