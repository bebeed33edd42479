/*
 * Applies one configuration to every part of meeting mode. The settings are stored first, then
 * content protection and the open-key letter; after that detection is started if it is wanted and
 * unclaimed, the window is built if it does not exist yet, and hot-key registration goes to the
 * main thread. A failure to start detection or to build the window is logged, and the later steps
 * still run.
 */
#include "meeting/meeting_config.h"

#include <system_error>

#include "meeting/unicode_text.h"

namespace quillmorne::meeting {

char32_t window_letter(const std::optional<std::string>& open_key) {
    const std::string text = trim_unicode_space(open_key.value_or(""));
    if (text.size() != 1) return U'M';
    const char c = text[0];
    // A and Q are the fixed letters of hot keys 2 and 3, so the window key cannot have them. " R "
    // gives R, while "r", "RS" and no value give M.
    if (c < 'A' || c > 'Z' || c == 'A' || c == 'E' || c == 'K' || c == 'Q') return U'M';
    return static_cast<char32_t>(c);
}

void apply_meeting_config(shell::App& app, const MeetingMode& mode, bool enabled, bool detect,
                          bool hotkey, const std::optional<std::string>& open_key, bool protect) {
    auto& core = mode.core;
    const bool supported = enabled && core.mode_supported();
    core.set_settings(MeetingSettings{supported, detect});
    mode.window.set_content_protected(protect);

    const char32_t letter = window_letter(open_key);
    const bool changed = mode.hot_keys.exchange_open_key(letter);

    auto& calls = mode.calls;
    if (detect && supported && core.mode_supported() && calls.claim_detection()) {
        try {
            calls.set_detection_thread(core.start_thread(
                "meeting-detect",
                [&app, &calls](std::stop_token stop) { run_call_detection(app, calls, stop); }));
        } catch (const std::system_error& e) {
            // Left set, the flag would keep every later configuration from
            // starting detection.
            calls.release_detection();
            core.log(logging::Level::Warn, kTarget,
                     std::string("[meeting] call detection could not be started: ") + e.what());
        }
    }

    if (supported && !app.get_window(kMeetingLabel))
        if (auto built = create_meeting_window(app, mode.window); !built)
            core.log(logging::Level::Warn, kTarget,
                     "[meeting] meeting window could not be prepared: " + built.error());

    // Never empty here: window_letter answers capital letters only, so the fallback M gives 46.
    const std::uint32_t code = *ansi_key_code(letter);
    (void)post_main(app, [&app, &hot_keys = mode.hot_keys, code, supported, hotkey, changed] {
        register_meeting_hotkeys(app, hot_keys, code, supported, hotkey, changed);
    });
}

}  // namespace quillmorne::meeting
