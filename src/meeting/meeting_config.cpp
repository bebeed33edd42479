#include "meeting/meeting_config.h"

#include <system_error>

#include "meeting/call_detection.h"
#include "meeting/mac_detect.h"
#include "meeting/meeting_window.h"
#include "meeting/unicode_text.h"

namespace quillmorne::meeting {

bool meeting_mode_supported(const platform::OsVersion& v) {
    return v.major > 14 || (v.major == 14 && v.minor >= 2);
}

char32_t window_letter(const std::optional<std::string>& open_key) {
    const std::string text = trim_unicode_space(open_key.value_or(""));
    if (text.size() != 1) return U'M';
    const char c = text[0];
    if (c < 'A' || c > 'Z' || c == 'A' || c == 'E' || c == 'K' || c == 'Q') return U'M';
    return static_cast<char32_t>(c);
}

void apply_meeting_config(shell::App& app, MeetingState& state, bool enabled, bool detect,
                          bool hotkey, const std::optional<std::string>& open_key, bool protect) {
    auto& machine = *state.ports().machine_info;
    const bool supported = enabled && meeting_mode_supported(machine.os_version());
    state.set_settings(MeetingSettings{supported, detect});
    state.set_content_protected(protect);

    const char32_t letter = window_letter(open_key);
    const bool changed = state.exchange_open_key(letter);

    if (detect && supported && meeting_mode_supported(machine.os_version()) &&
        state.claim_detection()) {
        try {
            state.set_detection_thread(state.start_thread(
                "meeting-detect",
                [&app, &state](std::stop_token stop) { run_call_detection(app, state, stop); }));
        } catch (const std::system_error& e) {
            // Left set, the flag would keep every later configuration from
            // starting detection.
            state.release_detection();
            state.log(logging::Level::Warn, kTarget,
                      std::string("[meeting] call detection could not be started: ") + e.what());
        }
    }

    if (supported && !app.get_window(kMeetingLabel))
        if (auto built = create_meeting_window(app, state); !built)
            state.log(logging::Level::Warn, kTarget,
                      "[meeting] meeting window could not be prepared: " + built.error());

    const std::uint32_t code = *ansi_key_code(letter);
    (void)post_main(app, [&app, &state, code, supported, hotkey, changed] {
        register_meeting_hotkeys(app, state, code, supported, hotkey, changed);
    });
}

}  // namespace quillmorne::meeting
