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
    // Built in place, members appended in their final order: the sets are
    // made at every start, and a keyed insert into an ordered object looks
    // through all the keys before it.
    auto object = [] { return util::Json(util::Json::value_t::object); };
    auto append = [](util::Json& into, std::string key, util::Json value) {
        into.get_ref<util::Json::object_t&>().emplace_back(std::move(key), std::move(value));
    };
    auto one = [](std::string id) {
        util::Json list(util::Json::value_t::array);
        list.push_back(std::move(id));
        return list;
    };
    auto default_set = [&](util::Json members) {
        util::Json set = object();
        append(set, "name", "default");
        append(set, "description", "");
        append(set, "permissions", std::move(members));
        return set;
    };
    auto entry = [&](util::Json members, util::Json permissions) {
        util::Json e = object();
        append(e, "default", default_set(std::move(members)));
        append(e, "permissions", std::move(permissions));
        return e;
    };

    std::map<std::string, util::Json> entries;
    util::Json core_members(util::Json::value_t::array);
    for (std::size_t i = 0; i < kFacilities.size(); ++i) {
        const auto& facility = kFacilities[i];
        if (i < kCoreFacilityCount) core_members.push_back(std::string(facility.name) + ":default");

        util::Json members(util::Json::value_t::array);
        for (auto op : facility.default_set) members.push_back("allow-" + operation_name(op));

        std::map<std::string, util::Json> permissions;
        for (auto op : facility.operations) {
            const std::string name = operation_name(op);
            util::Json allow = object();
            append(allow, "allow", one(std::string(op)));
            append(allow, "deny", util::Json(util::Json::value_t::array));
            util::Json deny = object();
            append(deny, "allow", util::Json(util::Json::value_t::array));
            append(deny, "deny", one(std::string(op)));
            permissions.insert_or_assign("allow-" + name, std::move(allow));
            permissions.insert_or_assign("deny-" + name, std::move(deny));
        }
        util::Json perms = object();
        for (auto& [name, value] : permissions) append(perms, name, std::move(value));
        entries.insert_or_assign(std::string(facility.name),
                                 entry(std::move(members), std::move(perms)));
    }
    entries.insert_or_assign("core", entry(std::move(core_members), object()));

    util::Json sets = object();
    for (auto& [name, value] : entries) append(sets, name, std::move(value));
    return sets;
}

}  // namespace quillmorne::config
