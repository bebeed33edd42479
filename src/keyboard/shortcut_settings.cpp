#include "keyboard/shortcut_settings.h"

#include "keyboard/hook_manager.h"

namespace quillmorne::keyboard {
namespace {
constexpr std::string_view kFlowKey = "studio.shortcut.flow";
constexpr std::string_view kTrueKey = "studio.shortcut.true";
// The flow shortcut's former default, moved to the current one when found.
constexpr std::string_view kRetiredFlowDefault = "MetaLeft+ShiftLeft+Space";

// The stored texts come from the pages: a control character in a log line
// would let them forge lines of their own.
void append_log_safe(std::string& out, std::string_view text) {
    for (char c : text) {
        const auto u = static_cast<unsigned char>(c);
        out += (u < 0x20 || u == 0x7f) ? '?' : c;
    }
}
}  // namespace

DictationShortcuts load_studio_bindings(storage::Storage& storage) {
    if (storage.get_string_or_default(kFlowKey) == kRetiredFlowDefault) {
        auto current = storage::shortcut_setting_default(kFlowKey).value_or("Fn");
        (void)storage.set(kFlowKey, util::Json(current));  // a failed write is ignored
    }
    return {{"flow", storage.get_string_or_default(kFlowKey)},
            {"true", storage.get_string_or_default(kTrueKey)}};
}

std::string format_dictation_shortcuts(const DictationShortcuts& bindings) {
    std::string text;
    for (const auto& [mode, shortcut] : bindings) {
        if (!text.empty()) text += ' ';
        text += "studio_";
        append_log_safe(text, mode);
        text += '=';
        append_log_safe(text, shortcut);
    }
    return text;
}

void apply_shortcut_settings(shell::App& app, storage::Storage& storage,
                             KeyboardHookManager& manager, bool force) {
    auto bindings = load_studio_bindings(storage);
    bool restart = force || !manager.running();
    if (!restart) {
        auto recorded = manager.last_bindings();
        restart = !recorded || *recorded != bindings;
    }
    if (restart) manager.reconfigure(app, bindings);
    clear_global_shortcuts(app);
}

void clear_global_shortcuts(shell::App& app) { (void)app.global_shortcuts().unregister_all(); }

}  // namespace quillmorne::keyboard
