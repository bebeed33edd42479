#pragma once
// The credential store of the app's own run here: the desktop's Secret
// Service (libsecret) when one answers on the session bus; otherwise the
// secrets are kept in memory for this process only (never in a plain file).
// libsecret is loaded at the first call; a system without it is one without
// a Secret Service (the memory store serves). Wired by the composition root
// alone.
//
// Threads: any thread; calls block on D-Bus (run them on the blocking pool).

#include <memory>

#include "platform/keychain.h"

namespace quillmorne::platform::secret_service {

std::shared_ptr<Keychain> make_system_keychain();

}  // namespace quillmorne::platform::secret_service
