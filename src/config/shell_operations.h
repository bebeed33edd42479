/*
 * Holds the names of the shell's operations as compile-time tables and answers whether a given
 * name is one of them. Each facility namespace defines its strings once and lists them in two
 * arrays; kShellFacilities points at those arrays, kShellOperations copies them into one flat
 * list, and is_shell_operation searches that list. Counts, prefixes and order are checked while
 * compiling, so a slip there stops the build of a source that includes the header. To add an
 * operation, define its constant, put it in byte order into operations, and raise both that
 * array's size and kShellOperationCount.
 */
#pragma once
// Identifiers of the desktop shell's own operations, "<facility>:<operation>",
// shared by the page access list and the shell backends that implement them.
// Header only, no link dependency: a backend may include it without linking
// the config library. The program's own commands never contain a ':'.
//
// Per facility: one constant per operation, `operations` (byte order of the
// identifier) and `default_set` (the facility's default permission set in its
// stored order). kShellFacilities gathers the 13 facilities that own
// operations (183 in all); the permission sets add a 14th entry, "core".

#include <array>
#include <cstddef>
#include <span>
#include <string_view>

namespace quillmorne::config::ops {

// Application (16).
namespace app {
// The constants view string literals, so they stay valid for the whole run and can be copied
// freely. The C++ name uses underscores where the identifier has hyphens; lookups and checks
// compare the identifier's text, never the C++ name.
inline constexpr std::string_view bundle_type{"app:bundle-type"};
inline constexpr std::string_view default_window_icon{"app:default-window-icon"};
// Being inside the namespace app keeps this name apart from the C library's exit function; code
// that pulls in the whole namespace with a using directive could make the plain name ambiguous.
inline constexpr std::string_view exit{"app:exit"};
inline constexpr std::string_view fetch_data_store_identifiers{"app:fetch-data-store-identifiers"};
inline constexpr std::string_view hide_app{"app:hide-app"};
inline constexpr std::string_view identifier{"app:identifier"};
inline constexpr std::string_view name{"app:name"};
inline constexpr std::string_view register_listener{"app:register-listener"};
inline constexpr std::string_view remove_data_store{"app:remove-data-store"};
inline constexpr std::string_view remove_listener{"app:remove-listener"};
inline constexpr std::string_view set_app_theme{"app:set-app-theme"};
inline constexpr std::string_view set_dock_visibility{"app:set-dock-visibility"};
inline constexpr std::string_view shell_version{"app:shell-version"};
inline constexpr std::string_view show_app{"app:show-app"};
inline constexpr std::string_view supports_multiple_windows{"app:supports-multiple-windows"};
inline constexpr std::string_view version{"app:version"};
// The size is written out and works as a check. A seventeenth entry would not compile, and one too
// few would leave an empty view at the end, which facility_tables_consistent refuses because it is
// too short to hold the prefix app and a colon. The same holds for the operations arrays of the
// other facilities.
inline constexpr std::array<std::string_view, 16> operations{bundle_type,
                                                             default_window_icon,
                                                             exit,
                                                             fetch_data_store_identifiers,
                                                             hide_app,
                                                             identifier,
                                                             name,
                                                             register_listener,
                                                             remove_data_store,
                                                             remove_listener,
                                                             set_app_theme,
                                                             set_dock_visibility,
                                                             shell_version,
                                                             show_app,
                                                             supports_multiple_windows,
                                                             version};
// Half of the sixteen operations. exit, hide_app, show_app, the theme and dock setters, the
// default icon and the two data store operations are left out, so this set does not grant them.
// One entry too few would leave an empty view here, which matches no operation and fails the
// build.
inline constexpr std::array<std::string_view, 8> default_set{
    version,         name,
    shell_version,   identifier,
    bundle_type,     register_listener,
    remove_listener, supports_multiple_windows};
}  // namespace app

// Events (4).
namespace event {
// A name that is the beginning of another sorts first, so emit stands before emit-to.
inline constexpr std::string_view emit{"event:emit"};
inline constexpr std::string_view emit_to{"event:emit-to"};
inline constexpr std::string_view listen{"event:listen"};
inline constexpr std::string_view unlisten{"event:unlisten"};
inline constexpr std::array<std::string_view, 4> operations{emit, emit_to, listen, unlisten};
// Holds the same four names as operations, in another order. The build check only asks that each
// default member exists in operations, so this array is free of the byte-order rule and can be
// kept as stored.
inline constexpr std::array<std::string_view, 4> default_set{listen, unlisten, emit, emit_to};
}  // namespace event

// Images (5).
namespace image {
inline constexpr std::string_view from_bytes{"image:from-bytes"};
inline constexpr std::string_view from_path{"image:from-path"};
// new is a C++ keyword, so the constant has a trailing underscore; the identifier keeps the plain
// word.
inline constexpr std::string_view new_{"image:new"};
inline constexpr std::string_view rgba{"image:rgba"};
inline constexpr std::string_view size{"image:size"};
inline constexpr std::array<std::string_view, 5> operations{from_bytes, from_path, new_, rgba,
                                                            size};
// All five operations are in the default set, with new first. Adding a sixth operation does not
// extend this set by itself: it has to be listed here as well, and the size raised to 6.
inline constexpr std::array<std::string_view, 5> default_set{new_, from_bytes, from_path, rgba,
                                                             size};
}  // namespace image

// Menus (22).
namespace menu {
inline constexpr std::string_view append{"menu:append"};
inline constexpr std::string_view create_default{"menu:create-default"};
inline constexpr std::string_view get{"menu:get"};
inline constexpr std::string_view insert{"menu:insert"};
inline constexpr std::string_view is_checked{"menu:is-checked"};
inline constexpr std::string_view is_enabled{"menu:is-enabled"};
inline constexpr std::string_view items{"menu:items"};
// Spelled the same as the constants in image and tray; the namespace tells them apart in C++ and
// the prefix does so in the identifier, menu:new against image:new.
inline constexpr std::string_view new_{"menu:new"};
inline constexpr std::string_view popup{"menu:popup"};
inline constexpr std::string_view prepend{"menu:prepend"};
// As with exit in app, the namespace keeps this from clashing with the C library's remove. It
// sorts directly before remove-at, which begins with the same word.
inline constexpr std::string_view remove{"menu:remove"};
inline constexpr std::string_view remove_at{"menu:remove-at"};
inline constexpr std::string_view set_accelerator{"menu:set-accelerator"};
// The four set-as names sort by their first differing letter: app-help, app-menu, app-window, then
// window. The operations array below has to keep this order, even where another would read better.
inline constexpr std::string_view set_as_app_help_menu{"menu:set-as-app-help-menu"};
inline constexpr std::string_view set_as_app_menu{"menu:set-as-app-menu"};
inline constexpr std::string_view set_as_app_window_menu{"menu:set-as-app-window-menu"};
inline constexpr std::string_view set_as_window_menu{"menu:set-as-window-menu"};
inline constexpr std::string_view set_checked{"menu:set-checked"};
inline constexpr std::string_view set_enabled{"menu:set-enabled"};
inline constexpr std::string_view set_icon{"menu:set-icon"};
inline constexpr std::string_view set_text{"menu:set-text"};
inline constexpr std::string_view text{"menu:text"};
inline constexpr std::array<std::string_view, 22> operations{append,
                                                             create_default,
                                                             get,
                                                             insert,
                                                             is_checked,
                                                             is_enabled,
                                                             items,
                                                             new_,
                                                             popup,
                                                             prepend,
                                                             remove,
                                                             remove_at,
                                                             set_accelerator,
                                                             set_as_app_help_menu,
                                                             set_as_app_menu,
                                                             set_as_app_window_menu,
                                                             set_as_window_menu,
                                                             set_checked,
                                                             set_enabled,
                                                             set_icon,
                                                             set_text,
                                                             text};
// The same 22 names as operations, but not the same sequence: set_as_app_menu comes before
// set_as_app_help_menu, and set_as_window_menu before set_as_app_window_menu. Code that walks a
// default set sees this order, so the two arrays cannot stand in for each other where order
// counts.
inline constexpr std::array<std::string_view, 22> default_set{append,
                                                              create_default,
                                                              get,
                                                              insert,
                                                              is_checked,
                                                              is_enabled,
                                                              items,
                                                              new_,
                                                              popup,
                                                              prepend,
                                                              remove,
                                                              remove_at,
                                                              set_accelerator,
                                                              set_as_app_menu,
                                                              set_as_app_help_menu,
                                                              set_as_window_menu,
                                                              set_as_app_window_menu,
                                                              set_checked,
                                                              set_enabled,
                                                              set_icon,
                                                              set_text,
                                                              text};
}  // namespace menu

// Paths (8).
namespace path {
inline constexpr std::string_view basename{"path:basename"};
inline constexpr std::string_view dirname{"path:dirname"};
inline constexpr std::string_view extname{"path:extname"};
inline constexpr std::string_view is_absolute{"path:is-absolute"};
inline constexpr std::string_view join{"path:join"};
inline constexpr std::string_view normalize{"path:normalize"};
// Also the opening of resolve-directory, so a search has to compare whole identifiers and not
// prefixes, as is_shell_operation does.
inline constexpr std::string_view resolve{"path:resolve"};
inline constexpr std::string_view resolve_directory{"path:resolve-directory"};
// Both arrays of this facility have equal content. They remain two objects, so a new operation
// enters the default set only when it is added to the second one too.
inline constexpr std::array<std::string_view, 8> operations{
    basename, dirname, extname, is_absolute, join, normalize, resolve, resolve_directory};
inline constexpr std::array<std::string_view, 8> default_set{
    basename, dirname, extname, is_absolute, join, normalize, resolve, resolve_directory};
}  // namespace path

// Resources (1).
namespace resources {
// close also exists in window. Inside each namespace the plain name means its own constant, so
// this one is resources:close and the other window:close.
inline constexpr std::string_view close{"resources:close"};
inline constexpr std::array<std::string_view, 1> operations{close};
inline constexpr std::array<std::string_view, 1> default_set{close};
}  // namespace resources

// Tray (12).
namespace tray {
inline constexpr std::string_view get_by_id{"tray:get-by-id"};
inline constexpr std::string_view new_{"tray:new"};
inline constexpr std::string_view remove_by_id{"tray:remove-by-id"};
// The three set-icon names share a beginning. The shortest sorts first, then the letter after the
// common hyphen decides, a before w.
inline constexpr std::string_view set_icon{"tray:set-icon"};
inline constexpr std::string_view set_icon_as_template{"tray:set-icon-as-template"};
inline constexpr std::string_view set_icon_with_template_flag{"tray:set-icon-with-template-flag"};
inline constexpr std::string_view set_menu{"tray:set-menu"};
inline constexpr std::string_view set_show_menu_on_left_click{"tray:set-show-menu-on-left-click"};
inline constexpr std::string_view set_temporary_directory_path{"tray:set-temporary-directory-path"};
inline constexpr std::string_view set_title{"tray:set-title"};
inline constexpr std::string_view set_tooltip{"tray:set-tooltip"};
inline constexpr std::string_view set_visible{"tray:set-visible"};
inline constexpr std::array<std::string_view, 12> operations{get_by_id,
                                                             new_,
                                                             remove_by_id,
                                                             set_icon,
                                                             set_icon_as_template,
                                                             set_icon_with_template_flag,
                                                             set_menu,
                                                             set_show_menu_on_left_click,
                                                             set_temporary_directory_path,
                                                             set_title,
                                                             set_tooltip,
                                                             set_visible};
// Here the stored order is also the byte order, unlike in menu or image. The set covers all twelve
// operations, so nothing in this facility is held back from the defaults.
inline constexpr std::array<std::string_view, 12> default_set{get_by_id,
                                                              new_,
                                                              remove_by_id,
                                                              set_icon,
                                                              set_icon_as_template,
                                                              set_icon_with_template_flag,
                                                              set_menu,
                                                              set_show_menu_on_left_click,
                                                              set_temporary_directory_path,
                                                              set_title,
                                                              set_tooltip,
                                                              set_visible};
}  // namespace tray

// Web views (18).
namespace webview {
inline constexpr std::string_view clear_all_browsing_data{"webview:clear-all-browsing-data"};
inline constexpr std::string_view close_webview{"webview:close-webview"};
inline constexpr std::string_view create_webview{"webview:create-webview"};
// Not part of the default set below. page_access_list names webview:create-webview-window on its
// own to grant it to the main, overlay and tray menu windows.
inline constexpr std::string_view create_webview_window{"webview:create-webview-window"};
inline constexpr std::string_view get_all_webviews{"webview:get-all-webviews"};
inline constexpr std::string_view hide_webview{"webview:hide-webview"};
// Sorts under i, between hide-webview and print. It is listed in the default set, so a page
// granted that set may call it without a grant of its own.
inline constexpr std::string_view internal_toggle_developer_tools{
    "webview:internal-toggle-developer-tools"};
inline constexpr std::string_view print{"webview:print"};
inline constexpr std::string_view reparent{"webview:reparent"};
inline constexpr std::string_view set_webview_auto_resize{"webview:set-webview-auto-resize"};
inline constexpr std::string_view set_webview_background_color{
    "webview:set-webview-background-color"};
inline constexpr std::string_view set_webview_focus{"webview:set-webview-focus"};
inline constexpr std::string_view set_webview_position{"webview:set-webview-position"};
inline constexpr std::string_view set_webview_size{"webview:set-webview-size"};
inline constexpr std::string_view set_webview_zoom{"webview:set-webview-zoom"};
inline constexpr std::string_view show_webview{"webview:show-webview"};
inline constexpr std::string_view webview_position{"webview:webview-position"};
// Reading and setting are separate identifiers: webview-size is in the default set, while
// set-webview-size is outside it.
inline constexpr std::string_view webview_size{"webview:webview-size"};
inline constexpr std::array<std::string_view, 18> operations{clear_all_browsing_data,
                                                             close_webview,
                                                             create_webview,
                                                             create_webview_window,
                                                             get_all_webviews,
                                                             hide_webview,
                                                             internal_toggle_developer_tools,
                                                             print,
                                                             reparent,
                                                             set_webview_auto_resize,
                                                             set_webview_background_color,
                                                             set_webview_focus,
                                                             set_webview_position,
                                                             set_webview_size,
                                                             set_webview_zoom,
                                                             show_webview,
                                                             webview_position,
                                                             webview_size};
// Only 4 of the 18 are defaults. The create, close, show and hide operations and every set- name
// are left out and depend on explicit grants.
inline constexpr std::array<std::string_view, 4> default_set{
    get_all_webviews, webview_position, webview_size, internal_toggle_developer_tools};
}  // namespace webview

// Windows (79).
namespace window {
// This is the largest facility, with 79 of the 183 operations. The constants run in the same byte
// order as the operations array below, so a new one has a single matching place in both.
inline constexpr std::string_view activity_name{"window:activity-name"};
inline constexpr std::string_view available_monitors{"window:available-monitors"};
inline constexpr std::string_view center{"window:center"};
// Outside the default set. page_access_list grants window:close to the main, overlay, tray menu
// and placement windows, and leaves the meeting window out.
inline constexpr std::string_view close{"window:close"};
inline constexpr std::string_view create{"window:create"};
inline constexpr std::string_view current_monitor{"window:current-monitor"};
inline constexpr std::string_view cursor_position{"window:cursor-position"};
inline constexpr std::string_view destroy{"window:destroy"};
inline constexpr std::string_view get_all_windows{"window:get-all-windows"};
inline constexpr std::string_view hide{"window:hide"};
inline constexpr std::string_view inner_position{"window:inner-position"};
inline constexpr std::string_view inner_size{"window:inner-size"};
// A different operation from toggle-maximize further down: this one is in the default set and the
// other is not, so granting the defaults allows only the internal form.
inline constexpr std::string_view internal_toggle_maximize{"window:internal-toggle-maximize"};
inline constexpr std::string_view is_always_on_top{"window:is-always-on-top"};
inline constexpr std::string_view is_closable{"window:is-closable"};
inline constexpr std::string_view is_decorated{"window:is-decorated"};
inline constexpr std::string_view is_enabled{"window:is-enabled"};
inline constexpr std::string_view is_focused{"window:is-focused"};
inline constexpr std::string_view is_fullscreen{"window:is-fullscreen"};
inline constexpr std::string_view is_maximizable{"window:is-maximizable"};
inline constexpr std::string_view is_maximized{"window:is-maximized"};
inline constexpr std::string_view is_minimizable{"window:is-minimizable"};
inline constexpr std::string_view is_minimized{"window:is-minimized"};
inline constexpr std::string_view is_resizable{"window:is-resizable"};
// The last of the twelve is- names, all of which are in the default set; a new one has to be added
// there by hand.
inline constexpr std::string_view is_visible{"window:is-visible"};
inline constexpr std::string_view maximize{"window:maximize"};
inline constexpr std::string_view minimize{"window:minimize"};
inline constexpr std::string_view monitor_from_point{"window:monitor-from-point"};
inline constexpr std::string_view outer_position{"window:outer-position"};
inline constexpr std::string_view outer_size{"window:outer-size"};
inline constexpr std::string_view primary_monitor{"window:primary-monitor"};
inline constexpr std::string_view request_user_attention{"window:request-user-attention"};
inline constexpr std::string_view scale_factor{"window:scale-factor"};
inline constexpr std::string_view scene_identifier{"window:scene-identifier"};
inline constexpr std::string_view set_always_on_bottom{"window:set-always-on-bottom"};
inline constexpr std::string_view set_always_on_top{"window:set-always-on-top"};
inline constexpr std::string_view set_background_color{"window:set-background-color"};
inline constexpr std::string_view set_badge_count{"window:set-badge-count"};
inline constexpr std::string_view set_badge_label{"window:set-badge-label"};
inline constexpr std::string_view set_closable{"window:set-closable"};
inline constexpr std::string_view set_content_protected{"window:set-content-protected"};
inline constexpr std::string_view set_cursor_grab{"window:set-cursor-grab"};
inline constexpr std::string_view set_cursor_icon{"window:set-cursor-icon"};
inline constexpr std::string_view set_cursor_position{"window:set-cursor-position"};
inline constexpr std::string_view set_cursor_visible{"window:set-cursor-visible"};
inline constexpr std::string_view set_decorations{"window:set-decorations"};
inline constexpr std::string_view set_effects{"window:set-effects"};
inline constexpr std::string_view set_enabled{"window:set-enabled"};
// set-focus begins set-focusable, so the shorter name comes first. It is not a default either:
// page_access_list grants it by name, to the meeting window among others.
inline constexpr std::string_view set_focus{"window:set-focus"};
inline constexpr std::string_view set_focusable{"window:set-focusable"};
inline constexpr std::string_view set_fullscreen{"window:set-fullscreen"};
inline constexpr std::string_view set_fullscreen_on_monitor{"window:set-fullscreen-on-monitor"};
inline constexpr std::string_view set_icon{"window:set-icon"};
inline constexpr std::string_view set_ignore_cursor_events{"window:set-ignore-cursor-events"};
// The hyphen has a lower byte value than any letter, so set-max-size sorts before set-maximizable:
// 45 for the hyphen against 105 for i. The same rule puts set-min-size before set-minimizable.
inline constexpr std::string_view set_max_size{"window:set-max-size"};
inline constexpr std::string_view set_maximizable{"window:set-maximizable"};
inline constexpr std::string_view set_min_size{"window:set-min-size"};
inline constexpr std::string_view set_minimizable{"window:set-minimizable"};
inline constexpr std::string_view set_overlay_icon{"window:set-overlay-icon"};
inline constexpr std::string_view set_position{"window:set-position"};
inline constexpr std::string_view set_progress_bar{"window:set-progress-bar"};
inline constexpr std::string_view set_resizable{"window:set-resizable"};
inline constexpr std::string_view set_shadow{"window:set-shadow"};
inline constexpr std::string_view set_simple_fullscreen{"window:set-simple-fullscreen"};
inline constexpr std::string_view set_size{"window:set-size"};
inline constexpr std::string_view set_size_constraints{"window:set-size-constraints"};
inline constexpr std::string_view set_skip_taskbar{"window:set-skip-taskbar"};
inline constexpr std::string_view set_theme{"window:set-theme"};
inline constexpr std::string_view set_title{"window:set-title"};
inline constexpr std::string_view set_title_bar_style{"window:set-title-bar-style"};
inline constexpr std::string_view set_visible_on_all_workspaces{
    "window:set-visible-on-all-workspaces"};
inline constexpr std::string_view show{"window:show"};
inline constexpr std::string_view start_dragging{"window:start-dragging"};
inline constexpr std::string_view start_resize_dragging{"window:start-resize-dragging"};
inline constexpr std::string_view theme{"window:theme"};
inline constexpr std::string_view title{"window:title"};
inline constexpr std::string_view toggle_maximize{"window:toggle-maximize"};
inline constexpr std::string_view unmaximize{"window:unmaximize"};
inline constexpr std::string_view unminimize{"window:unminimize"};
// A constant defined above but left out of this list causes no build error; is_shell_operation
// then returns false for it. The checks see only what the arrays hold.
inline constexpr std::array<std::string_view, 79> operations{activity_name,
                                                             available_monitors,
                                                             center,
                                                             close,
                                                             create,
                                                             current_monitor,
                                                             cursor_position,
                                                             destroy,
                                                             get_all_windows,
                                                             hide,
                                                             inner_position,
                                                             inner_size,
                                                             internal_toggle_maximize,
                                                             is_always_on_top,
                                                             is_closable,
                                                             is_decorated,
                                                             is_enabled,
                                                             is_focused,
                                                             is_fullscreen,
                                                             is_maximizable,
                                                             is_maximized,
                                                             is_minimizable,
                                                             is_minimized,
                                                             is_resizable,
                                                             is_visible,
                                                             maximize,
                                                             minimize,
                                                             monitor_from_point,
                                                             outer_position,
                                                             outer_size,
                                                             primary_monitor,
                                                             request_user_attention,
                                                             scale_factor,
                                                             scene_identifier,
                                                             set_always_on_bottom,
                                                             set_always_on_top,
                                                             set_background_color,
                                                             set_badge_count,
                                                             set_badge_label,
                                                             set_closable,
                                                             set_content_protected,
                                                             set_cursor_grab,
                                                             set_cursor_icon,
                                                             set_cursor_position,
                                                             set_cursor_visible,
                                                             set_decorations,
                                                             set_effects,
                                                             set_enabled,
                                                             set_focus,
                                                             set_focusable,
                                                             set_fullscreen,
                                                             set_fullscreen_on_monitor,
                                                             set_icon,
                                                             set_ignore_cursor_events,
                                                             set_max_size,
                                                             set_maximizable,
                                                             set_min_size,
                                                             set_minimizable,
                                                             set_overlay_icon,
                                                             set_position,
                                                             set_progress_bar,
                                                             set_resizable,
                                                             set_shadow,
                                                             set_simple_fullscreen,
                                                             set_size,
                                                             set_size_constraints,
                                                             set_skip_taskbar,
                                                             set_theme,
                                                             set_title,
                                                             set_title_bar_style,
                                                             set_visible_on_all_workspaces,
                                                             show,
                                                             start_dragging,
                                                             start_resize_dragging,
                                                             theme,
                                                             title,
                                                             toggle_maximize,
                                                             unmaximize,
                                                             unminimize};
// Holds 28 of the 79. No name that starts with set- is among them, nor are show, hide, close,
// create or destroy, so a page with only this set cannot call those. They need explicit grants,
// such as the ones page_access_list gives for window:show and window:set-position.
inline constexpr std::array<std::string_view, 28> default_set{
    get_all_windows,    scale_factor,
    inner_position,     outer_position,
    inner_size,         outer_size,
    is_fullscreen,      is_minimized,
    is_maximized,       is_focused,
    is_decorated,       is_resizable,
    is_maximizable,     is_minimizable,
    is_closable,        is_visible,
    is_enabled,         title,
    current_monitor,    primary_monitor,
    monitor_from_point, available_monitors,
    cursor_position,    theme,
    is_always_on_top,   activity_name,
    scene_identifier,   internal_toggle_maximize};
}  // namespace window

// Start at login (3).
namespace autostart {
inline constexpr std::string_view disable{"autostart:disable"};
inline constexpr std::string_view enable{"autostart:enable"};
// window has an is_enabled too, with the text window:is-enabled. Code that opens both namespaces
// must qualify the name.
inline constexpr std::string_view is_enabled{"autostart:is-enabled"};
inline constexpr std::array<std::string_view, 3> operations{disable, enable, is_enabled};
// The full set of three, with enable first. This facility stands behind the nine core ones in
// kShellFacilities, so its defaults are not part of the core default set.
inline constexpr std::array<std::string_view, 3> default_set{enable, disable, is_enabled};
}  // namespace autostart

// Clipboard (6).
namespace clipboard {
inline constexpr std::string_view clear{"clipboard:clear"};
inline constexpr std::string_view read_image{"clipboard:read-image"};
inline constexpr std::string_view read_text{"clipboard:read-text"};
inline constexpr std::string_view write_html{"clipboard:write-html"};
inline constexpr std::string_view write_image{"clipboard:write-image"};
inline constexpr std::string_view write_text{"clipboard:write-text"};
inline constexpr std::array<std::string_view, 6> operations{clear,      read_image,  read_text,
                                                            write_html, write_image, write_text};
// An empty default set: nothing here is granted unless it is named. The type has to carry the size
// 0, as there is no entry to count, and a loop over it does not run, so the build check passes.
inline constexpr std::array<std::string_view, 0> default_set{};
}  // namespace clipboard

// Global shortcuts (5).
namespace global_shortcut {
inline constexpr std::string_view is_registered{"global-shortcut:is-registered"};
// register is a reserved word in C++, so the constant carries an underscore; the identifier does
// not. The facility's namespace has an underscore as well, while the prefix is spelled
// global-shortcut.
inline constexpr std::string_view register_{"global-shortcut:register"};
inline constexpr std::string_view register_all{"global-shortcut:register-all"};
inline constexpr std::string_view unregister{"global-shortcut:unregister"};
inline constexpr std::string_view unregister_all{"global-shortcut:unregister-all"};
inline constexpr std::array<std::string_view, 5> operations{is_registered, register_, register_all,
                                                            unregister, unregister_all};
// Empty like the clipboard's: all five operations need a grant by name. The facility still has its
// row in kShellFacilities, so they count among the known operations.
inline constexpr std::array<std::string_view, 0> default_set{};
}  // namespace global_shortcut

// Update (4).
namespace updater {
inline constexpr std::string_view check{"updater:check"};
inline constexpr std::string_view download{"updater:download"};
// An identifier of its own next to download and install; the tables draw no link between the
// three, so each is listed separately.
inline constexpr std::string_view download_and_install{"updater:download-and-install"};
inline constexpr std::string_view install{"updater:install"};
inline constexpr std::array<std::string_view, 4> operations{check, download, download_and_install,
                                                            install};
inline constexpr std::array<std::string_view, 4> default_set{check, download, install,
                                                             download_and_install};
}  // namespace updater
}  // namespace quillmorne::config::ops

namespace quillmorne::config {

// One row of the facility table. It owns nothing: the spans point at the arrays in the ops
// namespaces, which are constants with static lifetime, so copies of a row stay valid. Spans
// without a fixed length let arrays of 0 to 79 entries share one row type.
struct ShellFacility {
    std::string_view name;  // the identifier prefix before ':'
    // Strictly ascending within the facility, with the prefix repeated in each entry;
    // facility_tables_consistent checks both.
    std::span<const std::string_view> operations;
    // A subset of operations, in any order, and possibly empty, as for clipboard and
    // global-shortcut.
    std::span<const std::string_view> default_set;
};

// Facilities with operations of their own, in the order of the core default set
// first (its members), then the four plugins.
inline constexpr std::array<ShellFacility, 13> kShellFacilities{{
    {"path", ops::path::operations, ops::path::default_set},
    {"event", ops::event::operations, ops::event::default_set},
    {"window", ops::window::operations, ops::window::default_set},
    {"webview", ops::webview::operations, ops::webview::default_set},
    {"app", ops::app::operations, ops::app::default_set},
    {"image", ops::image::operations, ops::image::default_set},
    {"resources", ops::resources::operations, ops::resources::default_set},
    {"menu", ops::menu::operations, ops::menu::default_set},
    {"tray", ops::tray::operations, ops::tray::default_set},
    {"autostart", ops::autostart::operations, ops::autostart::default_set},
    {"clipboard", ops::clipboard::operations, ops::clipboard::default_set},
    {"global-shortcut", ops::global_shortcut::operations, ops::global_shortcut::default_set},
    {"updater", ops::updater::operations, ops::updater::default_set},
}};

// The first nine entries make up the core facility; its default set is the
// union of their default sets.
inline constexpr std::size_t kCoreFacilityCount = 9;

// Written by hand as the sum of the thirteen array sizes: 8 + 4 + 79 + 18 + 16 + 5 + 1 + 22 + 12
// for the core nine, which is 165, and 3 + 6 + 5 + 4 for the plugins, 18 more. Raise it with each
// added operation; a wrong number in either direction stops the build in the function below.
inline constexpr std::size_t kShellOperationCount = 183;

// Every shell operation, facility by facility in kShellFacilities order.
inline constexpr std::array<std::string_view, kShellOperationCount> kShellOperations = [] {
    // The array has to be filled whole: an unfilled slot would be an empty view, and
    // is_shell_operation would then accept an empty identifier.
    std::array<std::string_view, kShellOperationCount> all{};
    std::size_t n = 0;
    // The rows are visited in table order, so path:basename is element 0 and event:emit element 8,
    // after the eight path operations. The result is in byte order only within each facility.
    for (const auto& facility : kShellFacilities) {
        for (auto op : facility.operations) all.at(n++) = op;  // at(): overflow fails the build
    }
    // Catches a count that is too high: with 184 declared and 183 entries, n ends at 183 and the
    // throw is reached. A throw cannot be part of a constant expression, so this is a build error
    // and never a run-time one.
    if (n != kShellOperationCount) throw "shell operation count";
    return all;
}();

namespace detail {
// Built-time checks of the tables: prefixes, byte order, default sets.
constexpr bool facility_tables_consistent() {
    // Stops at the first mismatch and returns false without saying which entry caused it, so the
    // table changed last is the place to look.
    for (const auto& facility : kShellFacilities) {
        // Starts empty for each facility, so the order is not compared across facilities; path
        // stands before event in the table even though e sorts before p.
        std::string_view previous;
        for (auto op : facility.operations) {
            // Asks for at least one character after the colon: for app the identifier must be
            // longer than 4, so "app:" alone is refused. It also has to come first because a test
            // below reads the character at index facility.name.size().
            if (op.size() <= facility.name.size() + 1) return false;
            if (op.substr(0, facility.name.size()) != facility.name) return false;
            // The prefix alone is not enough: a name such as "apple:x" begins with app too, but
            // has an l where the colon must be.
            if (op[facility.name.size()] != ':') return false;
            // Strictly smaller, so a name listed twice is refused as well as one out of order. The
            // empty test skips the first entry, which has nothing before it.
            if (!previous.empty() && !(previous < op)) return false;
            previous = op;
        }
        // Compares the strings, so a default member must be, text for text, one of this facility's
        // operations; a constant taken from another facility by mistake is refused. Order is not
        // looked at.
        for (auto member : facility.default_set) {
            bool found = false;
            for (auto op : facility.operations) found = found || op == member;
            if (!found) return false;
        }
    }
    return true;
}
// This call is what makes the function a check: a constexpr function that nothing evaluates would
// not stop a build.
static_assert(facility_tables_consistent());
}  // namespace detail

// True when `identifier` names one of the shell operations above.
constexpr bool is_shell_operation(std::string_view identifier) {
    // A plain search over at most 183 entries, exact in case and length. A binary search would
    // need one order over the whole list, which kShellOperations does not have. "window:show"
    // gives true; "window:Show", "window:" and an empty text give false, and so does a command of
    // the program itself, having no colon.
    for (auto op : kShellOperations) {
        if (op == identifier) return true;
    }
    return false;
}

}  // namespace quillmorne::config
