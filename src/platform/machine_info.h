#pragma once
// Facts about the machine beyond SystemInfo: OS version, locale, processors,
// lid state, preferences and network identity.
//
// Threads: any thread.

#include <cstdint>
#include <optional>
#include <string>

#include "platform/cf_value.h"

namespace quillmorne::platform {

struct OsVersion {
    std::int64_t major = 0, minor = 0, patch = 0;
};

class MachineInfo {
  public:
    virtual ~MachineInfo() = default;
    // NSProcessInfo operatingSystemVersion.
    virtual OsVersion os_version() = 0;
    // localeIdentifier of the current NSLocale.
    virtual std::string current_locale_identifier() = 0;
    // Online processors as the system counts them; <= 0 when it cannot tell.
    virtual std::int64_t online_processors() = 0;
    // IOPMrootDomain's "AppleClamshellState"; nullopt when the service or the
    // property is missing.
    virtual std::optional<CfValue> clamshell_state() = 0;
    // CFPreferencesCopyAppValue(key, application domain).
    virtual std::optional<CfValue> preference_value(const std::string& key,
                                                    const std::string& domain) = 0;
    virtual std::optional<std::string> hostname() = 0;
    virtual std::optional<std::uint64_t> physical_memory_bytes() = 0;
    virtual std::optional<std::string> local_ip() = 0;
};

}  // namespace quillmorne::platform
