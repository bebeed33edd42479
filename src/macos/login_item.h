#pragma once
// Start at login, as the set-up step applies it once per start.

#include "shell/shell.h"
#include "util/result.h"

namespace quillmorne::macos {

// Applies the stored choice to the login item ("autoLaunchEnabled" when it is
// a JSON boolean; otherwise, once "autoLaunchInitialized" is set, the system's
// current state; otherwise enabled) and stores it. Needs the managed Storage
// and SystemServices.
util::Status sync_login_item_at_start(shell::App& app);

}  // namespace quillmorne::macos
