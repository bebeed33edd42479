/*
 * Builds the shell's operation vocabulary at compile time: a string array per facility, a default
 * set beside it, and kFacilities, which ties both to the facility's prefix. Lookups go through
 * kFacilities alone, so an array not listed there is unknown to is_known_operation and skipped by
 * the consistency check. A static_assert runs tables_consistent over the finished table, and
 * operation() turns a misspelt name into a build error. The views and spans point at constants
 * with static storage, so they can be copied and kept without locking. A new operation goes into
 * its array at its sorted place.
 */
#pragma once
// The names of the desktop shell's own operations, "<facility>:<operation>",
// as one table: the shell's operation dispatcher, the page access list and
// the permission sets all take their names from here, so a name that is not
// in this table cannot be granted or dispatched (see `operation`). The
// program's own commands never contain a ':'.
//
// Per facility: its operations in byte order and its default permission set
// in the order the set is stored.

#include <array>
#include <cstddef>
#include <span>
#include <string_view>

namespace quillmorne::app_manifest::names {

// Paths (8).
inline constexpr std::string_view kPath[] = {
    "path:basename", "path:dirname",   "path:extname", "path:is-absolute",
    "path:join",     "path:normalize", "path:resolve", "path:resolve-directory"};
// A span over the operations array itself, not a second list: an operation added to kPath joins
// the default set with no further edit. Give this its own array if a path operation must ever stay
// out of the defaults.
inline constexpr std::span<const std::string_view> kPathDefault = kPath;

// Events (4).
inline constexpr std::string_view kEvent[] = {"event:emit", "event:emit-to", "event:listen",
                                              "event:unlisten"};
// The same four names as kEvent in another order, so this needs its own array; a span over kEvent
// would yield emit before listen. A new event operation has to be added here by hand to become a
// default.
inline constexpr std::string_view kEventDefault[] = {"event:listen", "event:unlisten", "event:emit",
                                                     "event:emit-to"};

// Windows (79).
inline constexpr std::string_view kWindow[] = {"window:activity-name",
                                               "window:available-monitors",
                                               "window:center",
                                               "window:close",
                                               "window:create",
                                               "window:current-monitor",
                                               "window:cursor-position",
                                               "window:destroy",
                                               "window:get-all-windows",
                                               "window:hide",
                                               "window:inner-position",
                                               "window:inner-size",
                                               "window:internal-toggle-maximize",
                                               "window:is-always-on-top",
                                               "window:is-closable",
                                               "window:is-decorated",
                                               "window:is-enabled",
                                               "window:is-focused",
                                               "window:is-fullscreen",
                                               "window:is-maximizable",
                                               "window:is-maximized",
                                               "window:is-minimizable",
                                               "window:is-minimized",
                                               "window:is-resizable",
                                               "window:is-visible",
                                               "window:maximize",
                                               "window:minimize",
                                               "window:monitor-from-point",
                                               "window:outer-position",
                                               "window:outer-size",
                                               "window:primary-monitor",
                                               "window:request-user-attention",
                                               "window:scale-factor",
                                               "window:scene-identifier",
                                               "window:set-always-on-bottom",
                                               "window:set-always-on-top",
                                               "window:set-background-color",
                                               "window:set-badge-count",
                                               "window:set-badge-label",
                                               "window:set-closable",
                                               "window:set-content-protected",
                                               "window:set-cursor-grab",
                                               "window:set-cursor-icon",
                                               "window:set-cursor-position",
                                               "window:set-cursor-visible",
                                               "window:set-decorations",
                                               "window:set-effects",
                                               "window:set-enabled",
                                               "window:set-focus",
                                               "window:set-focusable",
                                               "window:set-fullscreen",
                                               "window:set-fullscreen-on-monitor",
                                               "window:set-icon",
                                               "window:set-ignore-cursor-events",
                                               "window:set-max-size",
                                               "window:set-maximizable",
                                               "window:set-min-size",
                                               "window:set-minimizable",
                                               "window:set-overlay-icon",
                                               "window:set-position",
                                               "window:set-progress-bar",
                                               "window:set-resizable",
                                               "window:set-shadow",
                                               "window:set-simple-fullscreen",
                                               "window:set-size",
                                               "window:set-size-constraints",
                                               "window:set-skip-taskbar",
                                               "window:set-theme",
                                               "window:set-title",
                                               "window:set-title-bar-style",
                                               "window:set-visible-on-all-workspaces",
                                               "window:show",
                                               "window:start-dragging",
                                               "window:start-resize-dragging",
                                               "window:theme",
                                               "window:title",
                                               "window:toggle-maximize",
                                               "window:unmaximize",
                                               "window:unminimize"};
// Nearly all of these only read state: sizes, positions, flags, monitors, title and theme. The
// exception is window:internal-toggle-maximize, which changes the window. Operations such as
// create, close, show, hide and the set-* group are in kWindow but not here, so a page needs a
// separate grant for them. Keep that split in mind when adding a window operation: leaving it out
// of this list keeps it dispatchable by name without making it a default.
inline constexpr std::string_view kWindowDefault[] = {
    "window:get-all-windows",    "window:scale-factor",
    "window:inner-position",     "window:outer-position",
    "window:inner-size",         "window:outer-size",
    "window:is-fullscreen",      "window:is-minimized",
    "window:is-maximized",       "window:is-focused",
    "window:is-decorated",       "window:is-resizable",
    "window:is-maximizable",     "window:is-minimizable",
    "window:is-closable",        "window:is-visible",
    "window:is-enabled",         "window:title",
    "window:current-monitor",    "window:primary-monitor",
    "window:monitor-from-point", "window:available-monitors",
    "window:cursor-position",    "window:theme",
    "window:is-always-on-top",   "window:activity-name",
    "window:scene-identifier",   "window:internal-toggle-maximize"};

// Web views (18).
inline constexpr std::string_view kWebview[] = {"webview:clear-all-browsing-data",
                                                "webview:close-webview",
                                                "webview:create-webview",
                                                "webview:create-webview-window",
                                                "webview:get-all-webviews",
                                                "webview:hide-webview",
                                                "webview:internal-toggle-developer-tools",
                                                "webview:print",
                                                "webview:reparent",
                                                "webview:set-webview-auto-resize",
                                                "webview:set-webview-background-color",
                                                "webview:set-webview-focus",
                                                "webview:set-webview-position",
                                                "webview:set-webview-size",
                                                "webview:set-webview-zoom",
                                                "webview:show-webview",
                                                "webview:webview-position",
                                                "webview:webview-size"};
// Four of the eighteen web view operations: three queries and the developer tools toggle.
// Creating, closing, moving, resizing and clearing browsing data stay outside the defaults, so
// adding one of them here widens what the default set gives a page.
inline constexpr std::string_view kWebviewDefault[] = {
    "webview:get-all-webviews", "webview:webview-position", "webview:webview-size",
    "webview:internal-toggle-developer-tools"};

// Application (16).
inline constexpr std::string_view kApp[] = {"app:bundle-type",
                                            "app:default-window-icon",
                                            "app:exit",
                                            "app:fetch-data-store-identifiers",
                                            "app:hide-app",
                                            "app:identifier",
                                            "app:name",
                                            "app:register-listener",
                                            "app:remove-data-store",
                                            "app:remove-listener",
                                            "app:set-app-theme",
                                            "app:set-dock-visibility",
                                            "app:shell-version",
                                            "app:show-app",
                                            "app:supports-multiple-windows",
                                            "app:version"};
// Half of the application operations: identity and version queries plus registering and removing
// listeners. The other eight, among them app:exit, app:remove-data-store and
// app:set-dock-visibility, must be named outside this set to be granted. Even the read-only
// app:default-window-icon is left out.
inline constexpr std::string_view kAppDefault[] = {
    "app:version",         "app:name",
    "app:shell-version",   "app:identifier",
    "app:bundle-type",     "app:register-listener",
    "app:remove-listener", "app:supports-multiple-windows"};

// Images (5).
inline constexpr std::string_view kImage[] = {"image:from-bytes", "image:from-path", "image:new",
                                              "image:rgba", "image:size"};
// Holds the same five names as kImage, but starts with image:new, which byte order would place
// third. The stored order matters here, so do not sort this list.
inline constexpr std::string_view kImageDefault[] = {"image:new", "image:from-bytes",
                                                     "image:from-path", "image:rgba", "image:size"};

// Resources (1).
inline constexpr std::string_view kResources[] = {"resources:close"};
// Shares the one-element array, so the default set is resources:close and grows by itself if
// kResources does.
inline constexpr std::span<const std::string_view> kResourcesDefault = kResources;

// Menus (22).
inline constexpr std::string_view kMenu[] = {"menu:append",
                                             "menu:create-default",
                                             "menu:get",
                                             "menu:insert",
                                             "menu:is-checked",
                                             "menu:is-enabled",
                                             "menu:items",
                                             "menu:new",
                                             "menu:popup",
                                             "menu:prepend",
                                             "menu:remove",
                                             "menu:remove-at",
                                             "menu:set-accelerator",
                                             "menu:set-as-app-help-menu",
                                             "menu:set-as-app-menu",
                                             "menu:set-as-app-window-menu",
                                             "menu:set-as-window-menu",
                                             "menu:set-checked",
                                             "menu:set-enabled",
                                             "menu:set-icon",
                                             "menu:set-text",
                                             "menu:text"};
// Contains the same 22 names as kMenu and differs only in the four set-as-* entries. Here
// set-as-app-menu comes before set-as-app-help-menu, and set-as-window-menu before
// set-as-app-window-menu, while byte order reverses both pairs. That difference is why the set is
// written out instead of being a span over kMenu. A new menu operation must be added to both lists
// to be a default.
inline constexpr std::string_view kMenuDefault[] = {"menu:append",
                                                    "menu:create-default",
                                                    "menu:get",
                                                    "menu:insert",
                                                    "menu:is-checked",
                                                    "menu:is-enabled",
                                                    "menu:items",
                                                    "menu:new",
                                                    "menu:popup",
                                                    "menu:prepend",
                                                    "menu:remove",
                                                    "menu:remove-at",
                                                    "menu:set-accelerator",
                                                    "menu:set-as-app-menu",
                                                    "menu:set-as-app-help-menu",
                                                    "menu:set-as-window-menu",
                                                    "menu:set-as-app-window-menu",
                                                    "menu:set-checked",
                                                    "menu:set-enabled",
                                                    "menu:set-icon",
                                                    "menu:set-text",
                                                    "menu:text"};

// Tray (12).
inline constexpr std::string_view kTray[] = {"tray:get-by-id",
                                             "tray:new",
                                             "tray:remove-by-id",
                                             "tray:set-icon",
                                             "tray:set-icon-as-template",
                                             "tray:set-icon-with-template-flag",
                                             "tray:set-menu",
                                             "tray:set-show-menu-on-left-click",
                                             "tray:set-temporary-directory-path",
                                             "tray:set-title",
                                             "tray:set-tooltip",
                                             "tray:set-visible"};
// The tray set is the operations array itself, in byte order, so each tray operation is also a
// default one.
inline constexpr std::span<const std::string_view> kTrayDefault = kTray;

// Start at login (3).
inline constexpr std::string_view kAutostart[] = {"autostart:disable", "autostart:enable",
                                                  "autostart:is-enabled"};
// The same three names as kAutostart with enable ahead of disable, which byte order would swap.
inline constexpr std::string_view kAutostartDefault[] = {"autostart:enable", "autostart:disable",
                                                         "autostart:is-enabled"};

// Clipboard (6).
inline constexpr std::string_view kClipboard[] = {"clipboard:clear",       "clipboard:read-image",
                                                  "clipboard:read-text",   "clipboard:write-html",
                                                  "clipboard:write-image", "clipboard:write-text"};
// An empty span, so the default set grants no clipboard operation: reading or writing the
// clipboard takes a grant that names the operation. The six names above are still known to
// is_known_operation, because that looks at operations and not at default sets.
inline constexpr std::span<const std::string_view> kClipboardDefault{};

// Global shortcuts (5).
inline constexpr std::string_view kGlobalShortcut[] = {
    "global-shortcut:is-registered", "global-shortcut:register", "global-shortcut:register-all",
    "global-shortcut:unregister", "global-shortcut:unregister-all"};
// Empty like the clipboard set: registering or querying a shortcut has to be granted by name. An
// empty set passes tables_consistent, since there is no member to look up.
inline constexpr std::span<const std::string_view> kGlobalShortcutDefault{};

// Update (4).
inline constexpr std::string_view kUpdater[] = {"updater:check", "updater:download",
                                                "updater:download-and-install", "updater:install"};
// The same four names as kUpdater. Byte order puts updater:download-and-install before
// updater:install; this set puts it last, after the two single steps it combines.
inline constexpr std::string_view kUpdaterDefault[] = {
    "updater:check", "updater:download", "updater:install", "updater:download-and-install"};

// One row of the table. It owns no text: the three members view constants defined above, so a row
// is cheap to copy. Rows are filled by position, which means that swapping the two spans would
// still compile; tables_consistent catches the swap only where the sets differ in order or
// content.
struct Facility {
    // Stored without the colon, e.g. "global-shortcut". Each name in operations must be this text,
    // one ':' and at least one more character.
    std::string_view name;  // the identifier prefix before ':'
    // Strictly ascending in byte order, which also rules out duplicates.
    std::span<const std::string_view> operations;
    // A subset of operations in its own stored order, possibly empty. Its order is not checked, so
    // a reordering goes through the build silently.
    std::span<const std::string_view> default_set;
};

// The core facilities first (the members of the core default set, in its
// order), then the four plugins.
inline constexpr std::array<Facility, 13> kFacilities{{
    {"path", kPath, kPathDefault},
    {"event", kEvent, kEventDefault},
    {"window", kWindow, kWindowDefault},
    {"webview", kWebview, kWebviewDefault},
    {"app", kApp, kAppDefault},
    {"image", kImage, kImageDefault},
    {"resources", kResources, kResourcesDefault},
    {"menu", kMenu, kMenuDefault},
    {"tray", kTray, kTrayDefault},
    {"autostart", kAutostart, kAutostartDefault},
    {"clipboard", kClipboard, kClipboardDefault},
    {"global-shortcut", kGlobalShortcut, kGlobalShortcutDefault},
    {"updater", kUpdater, kUpdaterDefault},
}};
// Counts the leading rows of kFacilities that are core: path at index 0 to tray at index 8, with
// autostart at index 9 as the first plugin. The number is kept by hand and tables_consistent does
// not look at it, so a core facility has to be inserted before autostart and this constant and the
// array size raised together.
inline constexpr std::size_t kCoreFacilityCount = 9;

// Plain linear search over the operations of each facility, usable both at compile time and with
// text that arrives at run time. The match is exact and case-sensitive: "path:join" is found,
// while "path:Join", "join" and the bare prefix "path:" are not. Being known says nothing about
// being granted; that is a separate decision.
constexpr bool is_known_operation(std::string_view identifier) {
    for (const auto& facility : kFacilities) {
        for (auto op : facility.operations) {
            if (op == identifier) return true;
        }
    }
    // Empty text ends here too, because no table entry is empty.
    return false;
}

// A name used in code: one that is not in the table fails the build.
consteval std::string_view operation(std::string_view identifier) {
    // The throw never runs. A consteval call has to be a constant expression, and reaching a throw
    // makes it none, so operation("path:joined") stops the compiler at the call while
    // operation("path:join") yields the name. For the same reason the argument must be a constant;
    // check run-time text with is_known_operation instead.
    if (!is_known_operation(identifier)) throw "not a shell operation";
    return identifier;
}

namespace detail {
// Prefixes, byte order and default-set members, checked when the table is built.
constexpr bool tables_consistent() {
    // Stops at the first violation and reports only false, so a failed build does not say which
    // name is at fault; look at the row edited last.
    for (const auto& facility : kFacilities) {
        // Declared inside the loop so that the order check starts afresh for each facility.
        // Carried over, the last path name would be compared with "event:emit", which sorts before
        // it, and a correct table would fail.
        std::string_view previous;
        for (auto op : facility.operations) {
            // Demands at least one character after the colon: for "app" the limit is 4, so "app:"
            // is rejected and "app:name" passes. It has to come first, because it also guarantees
            // that the colon index below lies inside the text.
            if (op.size() <= facility.name.size() + 1) return false;
            if (op.substr(0, facility.name.size()) != facility.name) return false;
            // The prefix match alone would accept a longer word that merely begins with the
            // facility's name: "apple:name" starts with "app", but its character at index 3 is
            // 'l'.
            if (op[facility.name.size()] != ':') return false;
            // Strictly less, so a repeated name fails as well as a misplaced one. An empty
            // previous marks the first entry, which has nothing to be compared with. A shorter
            // name sorts before its own extension: "window:set-size" must precede
            // "window:set-size-constraints".
            if (!previous.empty() && !(previous < op)) return false;
            previous = op;
        }
        // A default set may only name operations of its own facility. A typing error here would
        // otherwise create a grant for a name that no dispatch could match.
        for (auto member : facility.default_set) {
            bool found = false;
            // Searches the whole array instead of relying on the sort order; this runs in the
            // compiler, so the extra comparisons cost nothing at start-up.
            for (auto op : facility.operations) found = found || op == member;
            if (!found) return false;
        }
    }
    return true;
}
// Placed after kFacilities because it needs the finished table. Including this header anywhere
// evaluates it, so an inconsistent edit breaks the build.
static_assert(tables_consistent());
}  // namespace detail

}  // namespace quillmorne::app_manifest::names
