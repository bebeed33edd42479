/*
 * Steers the running keyboard hook by storing atomics in HookControls, which KeyStateMachine loads
 * while it handles key transitions. The capture flag diverts keys from the bindings, while the
 * Escape mode, token and deadline form one armed action whose mode is stored last. Key states flow
 * the other way: names become key ids, which are then looked up in the present key state.
 */
#include "keyboard/shortcut_commands.h"

#include <array>

#include "keyboard/keys.h"
#include "keyboard/shortcut_settings.h"
#include "util/text.h"

namespace quillmorne::keyboard {

namespace {

struct EscapeModeRow {
    std::string_view text;
    std::uint32_t code;
    std::int64_t window_ms;
};

// Codes start at 1 because a stored mode of 0 means disarmed.
constexpr std::array<EscapeModeRow, 3> kEscapeModes{{
    {"cancel_processing", 1, 120'000},
    {"dismiss_fallback", 2, 30'000},
    {"cancel_recording", 3, 660'000},
}};

}  // namespace

void begin_shortcut_capture(shell::App& app, HookControls& controls) {
    controls.shortcut_capture_active.store(true);
    clear_global_shortcuts(app);
}

void end_shortcut_capture(shell::App& app, HookControls& controls) {
    controls.shortcut_capture_active.store(false);
    clear_global_shortcuts(app);
}

std::optional<std::string> set_escape_action_mode(HookControls& controls, platform::Clock& clock,
                                                  std::string_view mode, std::uint64_t token) {
    if (mode == "off") {
        controls.escape_action_mode.store(0);
        controls.escape_action_token.store(0);
        controls.escape_action_deadline_ms.store(0);
        controls.escape_action_mode.store(0);
        return std::nullopt;
    }
    for (const auto& row : kEscapeModes) {
        if (row.text != mode) continue;
        // Disarmed while token and deadline change: the hook reads the mode
        // first and never pairs a new mode with an old token.
        controls.escape_action_mode.store(0);
        controls.escape_action_token.store(token);
        // The hook compares the deadline with the same clock in whole milliseconds: at an uptime
        // of 5,000,000,000 ns, now_ms is 5000 and "dismiss_fallback" gets the deadline 35000.
        const auto now_ms = static_cast<std::int64_t>(clock.uptime_raw_ns() / 1'000'000);
        controls.escape_action_deadline_ms.store(now_ms + row.window_ms);
        controls.escape_action_mode.store(row.code);
        return std::nullopt;
    }
    return "Unknown Escape action mode: " + util::excerpt(mode);
}

std::vector<bool> ptt_physical_key_states(const std::vector<std::string>& names,
                                          platform::InputSynth* input,
                                          const HookControls& controls) {
    std::vector<bool> out;
    out.reserve(names.size());
    for (const auto& name : names) {
        auto id = key_id_for_name(name);
        // The order of the tests matters: both dereferences are reached only when an id and an
        // input port exist.
        out.push_back(id && input && is_key_physically_down(*id, *input, controls));
    }
    return out;
}

}  // namespace quillmorne::keyboard
