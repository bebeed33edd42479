#pragma once
// CoreAudio's object properties, raw: the system's result codes and bytes.
// Typed reading (device ids, volumes, buffer lists) is the caller's.
//
// Threads: any thread.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/cf_value.h"
#include "util/four_cc.h"

namespace quillmorne::platform {

using AudioObjectId = std::uint32_t;
inline constexpr AudioObjectId kAudioSystemObject = 1;

// Selectors, scopes and values are four-character codes.
using util::four_cc;

struct AudioPropertyAddress {
    std::uint32_t selector = 0;
    std::uint32_t scope = 0;
    std::uint32_t element = 0;
    bool operator==(const AudioPropertyAddress&) const = default;
};

struct AudioSettable {
    std::int32_t status = 0;
    bool settable = false;
};
struct AudioDataSize {
    std::int32_t status = 0;
    std::uint32_t size = 0;
};
struct AudioData {
    std::int32_t status = 0;
    std::vector<std::uint8_t> bytes;  // at most the asked capacity
};

// A stereo global tap that leaves out the listed process objects
// (CATapDescription initStereoGlobalTapButExcludeProcesses:).
struct ProcessTapDescription {
    std::vector<AudioObjectId> excluded_processes;
    bool private_tap = true;
    int mute_behavior = 0;  // 0: the tapped audio keeps playing
    std::string name;
};

class AudioHardware {
  public:
    virtual ~AudioHardware() = default;
    virtual bool has_property(AudioObjectId object, const AudioPropertyAddress& address) = 0;
    virtual AudioSettable is_property_settable(AudioObjectId object,
                                               const AudioPropertyAddress& address) = 0;
    virtual AudioDataSize get_property_data_size(AudioObjectId object,
                                                 const AudioPropertyAddress& address) = 0;
    virtual AudioData get_property_data(AudioObjectId object, const AudioPropertyAddress& address,
                                        std::uint32_t capacity) = 0;
    virtual std::int32_t set_property_data(AudioObjectId object,
                                           const AudioPropertyAddress& address,
                                           const std::vector<std::uint8_t>& bytes) = 0;
    // Process taps through the late-bound creation and destruction functions;
    // callers use these only when those functions were found.
    virtual std::int32_t create_process_tap(const ProcessTapDescription& description,
                                            AudioObjectId& tap) = 0;
    virtual std::int32_t destroy_process_tap(AudioObjectId tap) = 0;

    // ---- string properties (a process object's bundle identifier) ----
    struct StringProperty {
        std::int32_t status = 0;
        std::optional<CfValue> value;  // nullopt: the property gave null
    };
    virtual StringProperty get_string_property(AudioObjectId object,
                                               const AudioPropertyAddress& address) = 0;
};

}  // namespace quillmorne::platform
