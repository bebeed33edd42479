#pragma once
// Facts about the machine, the user and the running process.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace quillmorne::platform {

// The Apple event that launched the process, as far as the launch checks need it.
struct LaunchEvent {
    std::uint32_t event_id = 0;                    // four-character code, e.g. 'oapp'
    std::optional<std::uint32_t> prop_data_enum;   // 'prdt' parameter's enum code
};

class SystemInfo {
public:
    virtual ~SystemInfo() = default;
    // The home folder recorded for the current user in the user database.
    virtual std::optional<std::string> user_db_home() = 0;
    // NSLocale preferredLanguages, in order.
    virtual std::vector<std::string> preferred_languages() = 0;
    // The running executable's path, when the system can tell.
    virtual std::optional<std::filesystem::path> executable_path() = 0;
    // The current Apple event, when there is one.
    virtual std::optional<LaunchEvent> current_launch_event() = 0;
    virtual std::int64_t process_id() = 0;
};

}  // namespace quillmorne::platform
