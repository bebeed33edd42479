#pragma once
// The dictation shortcuts ("studio bindings") and the keyboard hook's manager.

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "shell/shell.h"
#include "storage/storage.h"

namespace quillmorne::keyboard {

// The dictation shortcuts as stored: (mode name, shortcut text), always
// "flow" then "true".
using DictationShortcuts = std::vector<std::pair<std::string, std::string>>;

DictationShortcuts load_studio_bindings(storage::Storage& storage);
// "studio_flow=Fn studio_true=ControlLeft+MetaLeft", for the log lines; control
// characters of the texts show as '?'.
std::string format_dictation_shortcuts(const DictationShortcuts& bindings);

class KeyboardHookManager;  // keyboard/hook_manager.h

// Re-reads the bindings, restarts the hook when forced or when they changed,
// then clears the shell's global shortcuts.
void apply_shortcut_settings(shell::App& app, storage::Storage& storage,
                             KeyboardHookManager& manager, bool force);
// Unregisters every shortcut of the shell's global-shortcut facility.
void clear_global_shortcuts(shell::App& app);

}  // namespace quillmorne::keyboard
