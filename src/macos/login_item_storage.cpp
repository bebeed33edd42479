// The settings store behind the login item (kept apart so the rest of the
// module does not need the store's library).
#include "macos/login_item_service.h"
#include "storage/storage.h"

namespace quillmorne::macos {

AutoLaunchSettings auto_launch_settings(storage::Storage& storage) {
    AutoLaunchSettings settings;
    settings.get = [&storage](std::string_view key) { return storage.get(key); };
    settings.set = [&storage](std::string_view key, const util::Json& value) {
        return storage.set(key, value);
    };
    return settings;
}

}  // namespace quillmorne::macos
