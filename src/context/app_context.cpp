/*
 * Turns a captured snapshot of the frontmost app and its focused control into JSON, and decides
 * whether that control can take text. The decision is a chain of refusals over the snapshot's
 * fields, ending in one of three answers: editable, unknown or not editable. The plain serializer
 * writes the fields without judging them, while the probe serializer runs the decision first and
 * adds its result, timing and a check for the caller's own process. Nothing here queries the
 * system or keeps state, so a result is only as fresh as the snapshot passed in.
 */
#include "context/app_context.h"

#include <array>

namespace quillmorne::context {

namespace {

// "hwnd" and "focusHwnd" on the wire: the pid in decimal, empty without one.
std::string pid_text(std::optional<std::int32_t> pid) {
    // Only an absent pid gives the empty string; a present 0 would be written as "0", although the
    // editability check refuses it.
    return pid ? std::to_string(*pid) : std::string();
}

}  // namespace

util::Json to_json(const AppContext& c) {
    util::Json j = util::Json::object();
    j["reason"] = c.reason;
    j["timestamp"] = c.timestamp;
    j["hwnd"] = pid_text(c.frontmost_pid);
    j["pid"] = c.pid;
    j["tid"] = c.tid;
    j["processName"] = c.process_name;
    j["exePath"] = c.exe_path;
    j["windowTitle"] = c.window_title;
    j["windowClass"] = c.window_class;
    j["focusHwnd"] = pid_text(c.focus_pid);
    j["focusClass"] = c.focus_class;
    j["hasCaret"] = c.has_caret;
    j["controlType"] = c.control_type;
    j["automationId"] = c.automation_id;
    j["isValuePatternAvailable"] = c.is_value_pattern_available;
    j["isTextPatternAvailable"] = c.is_text_pattern_available;
    j["isTextPattern2Available"] = c.is_text_pattern2_available;
    j["isKeyboardFocusable"] = c.is_keyboard_focusable;
    j["isEnabled"] = c.is_enabled;
    // Three states reach the reader: true, false, and null when the read-only state was not
    // determined.
    j["isReadOnly"] = c.is_read_only ? util::Json(*c.is_read_only) : util::Json(nullptr);
    j["isPassword"] = c.is_password;
    return j;
}

std::string_view editability_name(Editability e) {
    switch (e) {
        case Editability::Editable:
            return "editable";
        case Editability::Unknown:
            return "unknown";
        // NotEditable leaves the switch to share the final return, which also covers a value
        // outside the enumerators.
        case Editability::NotEditable:
            break;
    }
    return "not_editable";
}

namespace {

// Roles refused even when a value or text pattern is available. The size must match the entries: a
// larger count would leave empty strings at the end, and those would match a control with an empty
// role.
constexpr std::array<std::string_view, 23> kNeverTextRoles = {"AXRow",
                                                              "AXMenu",
                                                              "AXLink",
                                                              "AXList",
                                                              "AXCell",
                                                              "AXImage",
                                                              "AXTable",
                                                              "AXButton",
                                                              "AXSlider",
                                                              "AXMenuBar",
                                                              "AXOutline",
                                                              "AXBrowser",
                                                              "AXToolbar",
                                                              "AXMenuItem",
                                                              "AXCheckBox",
                                                              "AXTabGroup",
                                                              "AXScrollBar",
                                                              "AXStaticText",
                                                              "AXMenuBarItem",
                                                              "AXRadioButton",
                                                              "AXPopUpButton",
                                                              "AXProgressIndicator",
                                                              "AXDisclosureTriangle"};
// Roles expected to take text, which still need a pattern before they count as editable.
constexpr std::array<std::string_view, 4> kTextRoles = {"AXTextField", "AXTextArea", "AXComboBox",
                                                        "AXSearchField"};

template <std::size_t N>
bool one_of(const std::array<std::string_view, N>& list, const std::string& role) {
    // Exact, case-sensitive comparison; an empty role matches neither list.
    for (auto r : list)
        if (r == role) return true;
    return false;
}

}  // namespace

// The first matching refusal wins, so the order matters only between refusals and the final line.
// For example, AXCell with a value pattern is NotEditable, AXTextArea with one is Editable,
// AXTextArea without one is NotEditable, and AXGroup without one is Unknown.
Editability is_focused_element_editable(const AppContext& c) {
    // Either pattern is enough; the TextPattern2 flag plays no part in the decision.
    const bool patterns = c.is_value_pattern_available || c.is_text_pattern_available;
    if (!c.frontmost_pid || *c.frontmost_pid < 1) return Editability::NotEditable;
    if (c.focus_class == kAccessibilityPermissionRequired) return Editability::NotEditable;
    if (c.is_password) return Editability::NotEditable;
    // An undetermined read-only state does not block; only a definite true does.
    if (c.is_read_only.value_or(false)) return Editability::NotEditable;
    // The disabled flag counts only while the control has keyboard focus; otherwise it is ignored
    // and the later checks decide.
    if (c.has_keyboard_focus && !c.is_enabled) return Editability::NotEditable;
    if (one_of(kNeverTextRoles, c.control_type)) return Editability::NotEditable;
    if (one_of(kTextRoles, c.control_type) && !patterns) return Editability::NotEditable;
    return patterns ? Editability::Editable : Editability::Unknown;
}

util::Json probe_focused_target(const AppContext& s, std::int64_t start_ms, std::int64_t end_ms,
                                std::int64_t own_pid) {
    const auto verdict = is_focused_element_editable(s);
    // Widened to 64 bits so that own_pid is compared without being narrowed.
    const bool self = static_cast<std::int64_t>(s.pid) == own_pid;
    util::Json j = util::Json::object();
    // Unknown gives false here, so a reader needs the verdict field to tell it from a firm
    // refusal.
    j["editable"] = verdict == Editability::Editable;
    // Only the missing permission is named as a reason. A password or read-only field leaves this
    // null although editable is false.
    j["insertionBlockReason"] = s.focus_class == kAccessibilityPermissionRequired
                                    ? util::Json(std::string(kAccessibilityPermissionRequired))
                                    : util::Json(nullptr);
    j["hwnd"] = pid_text(s.frontmost_pid);
    j["focusHwnd"] = pid_text(s.focus_pid);
    j["pid"] = s.pid;
    j["tid"] = s.tid;
    j["process"] = s.process_name;
    j["detail"] = "class=" + s.window_class + " focusClass=" + s.focus_class +
                  " hasCaret=" + (s.has_caret ? "true" : "false");
    j["hasCaret"] = s.has_caret;
    j["windowClass"] = s.window_class;
    j["focusClass"] = s.focus_class;
    j["controlType"] = s.control_type;
    j["automationId"] = s.automation_id;
    j["isValuePatternAvailable"] = s.is_value_pattern_available;
    j["isTextPatternAvailable"] = s.is_text_pattern_available;
    j["isTextPattern2Available"] = s.is_text_pattern2_available;
    j["isKeyboardFocusable"] = s.is_keyboard_focusable;
    j["isEnabled"] = s.is_enabled;
    j["isReadOnly"] = s.is_read_only ? util::Json(*s.is_read_only) : util::Json(nullptr);
    // The caller's own process replaces the verdict text but not the editable flag: an editable
    // field in it gives editable true with verdict "self_process".
    j["verdict"] = self ? std::string("self_process") : std::string(editability_name(verdict));
    // The start time doubles as the probe's id.
    j["probeId"] = start_ms;
    j["startedAt"] = start_ms;
    j["completedAt"] = end_ms;
    j["isCurrentAppProcess"] = self;
    return j;
}

}  // namespace quillmorne::context
