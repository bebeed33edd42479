/*
 * Connects the managed SystemServices and Storage: the login item service decides, reading and
 * writing settings through the adapter.
 */
#include "macos/login_item.h"

#include "macos/system_services.h"
#include "storage/storage.h"

namespace quillmorne::macos {

util::Status sync_login_item_at_start(shell::App& app) {
    return app.state<SystemServices>().login_item().sync_login_item_at_start(
        app, auto_launch_settings(app.state<storage::Storage>()));
}

}  // namespace quillmorne::macos
