#pragma once
// The focused-application snapshot (AppContext), the editability verdict on
// it and the probe object the pages read. Pure values and functions.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "util/json.h"

namespace quillmorne::context {

// One snapshot of the frontmost application and its focused element. Some
// keys keep names that are not native here (hwnd, tid, windowClass,
// controlType, the pattern flags): the pages read them as they stand. Inside,
// "hwnd" and "focusHwnd" are process ids; to_json writes them as the
// decimal text the pages expect.
struct AppContext {
    std::string reason;
    std::int64_t timestamp = 0;  // Unix ms at the start of the capture
    std::optional<std::int32_t> frontmost_pid;  // "hwnd"; none without an application
    std::uint32_t pid = 0;
    std::uint32_t tid = 0;
    std::string process_name;
    std::string exe_path;
    std::string window_title;
    std::string window_class;  // bundle identifier
    std::optional<std::int32_t> focus_pid;  // "focusHwnd": the same as "hwnd"
    std::string focus_class;  // AXSubrole, or the missing-permission marker
    bool has_caret = false;
    std::string control_type;  // AXRole
    std::string automation_id;
    bool is_value_pattern_available = false;
    bool is_text_pattern_available = false;
    bool is_text_pattern2_available = false;
    bool is_keyboard_focusable = false;
    bool is_enabled = false;
    std::optional<bool> is_read_only;
    bool is_password = false;
    // Never serialised: a focused element was read.
    bool has_keyboard_focus = false;
};

inline constexpr std::string_view kAccessibilityPermissionRequired =
    "accessibility_permission_required";

// Keys in declaration order; isReadOnly null when empty.
util::Json to_json(const AppContext& context);

enum class Editability { Editable, Unknown, NotEditable };
std::string_view editability_name(Editability e);  // "editable", "unknown", "not_editable"
Editability is_focused_element_editable(const AppContext& context);

// The FocusProbe object for a snapshot taken between start_ms and end_ms.
util::Json probe_focused_target(const AppContext& snapshot, std::int64_t start_ms,
                                std::int64_t end_ms, std::int64_t own_pid);

}  // namespace quillmorne::context
