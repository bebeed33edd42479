#pragma once
// The application's login item (ServiceManagement's main-application
// service).
//
// Threads: any thread.

#include <cstdint>
#include <optional>
#include <string>

namespace quillmorne::platform {

struct LoginItemCall {
    bool ok = false;
    bool has_error = false;                            // an error object came back
    std::optional<std::string> localized_description;  // UTF-8 bytes of it
};

class LoginItem {
  public:
    virtual ~LoginItem() = default;
    virtual bool service_class_present() = 0;     // SMAppService exists
    virtual bool main_app_service_present() = 0;  // mainAppService gave an object
    // status: 0 not registered, 1 enabled, 2 requires approval, 3 not found.
    virtual std::int64_t status() = 0;
    virtual LoginItemCall register_service() = 0;
    virtual LoginItemCall unregister_service() = 0;
};

}  // namespace quillmorne::platform
