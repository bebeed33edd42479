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

// One input buffer handed to an IO proc: interleaved 32-bit floats.
struct AudioBufferView {
    const float* data = nullptr;  // may be null
    std::uint32_t channels = 0;
    std::uint32_t byte_size = 0;
};
// An IO proc as the device's real-time thread calls it: the input buffers
// (null for no input buffer list) and the client data. It must not block.
using AudioIoProc = void (*)(const AudioBufferView* buffers, std::uint32_t count, void* client);
using AudioIoProcId = std::uint64_t;

// A private aggregate device (AudioHardwareCreateAggregateDevice). Without a
// master and sub-devices it is the tap-only form; taps are added afterwards
// through set_aggregate_tap_list.
struct AggregateDeviceDescription {
    std::string uid;
    std::string name;
    std::optional<std::string> master_uid;
    bool private_device = true;
    bool stacked = false;
    std::optional<bool> tap_auto_start;
    std::vector<std::string> sub_device_uids;
    struct Tap {
        std::string uid;
        bool drift = true;
    };
    std::vector<Tap> taps;
};

struct AudioString {
    std::int32_t status = 0;
    std::optional<std::string> value;  // none: a null string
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

    // ---- meeting capture: IO procs, aggregate devices, string properties ----
    virtual std::int32_t create_io_proc(AudioObjectId device, AudioIoProc proc, void* client,
                                        AudioIoProcId& id) = 0;
    // Once this returns the proc is never called again.
    virtual std::int32_t destroy_io_proc(AudioObjectId device, AudioIoProcId id) = 0;
    virtual std::int32_t start_device(AudioObjectId device, AudioIoProcId id) = 0;
    virtual std::int32_t stop_device(AudioObjectId device, AudioIoProcId id) = 0;
    // Whether CATapDescription exists (macOS 14.2 and later).
    virtual bool tap_description_class_present() = 0;
    virtual std::int32_t create_aggregate_device(const AggregateDeviceDescription& description,
                                                 AudioObjectId& device) = 0;
    virtual std::int32_t destroy_aggregate_device(AudioObjectId device) = 0;
    virtual std::int32_t set_aggregate_tap_list(AudioObjectId device,
                                                const std::vector<std::string>& tap_uids) = 0;
    // A CFString property (device UID, tap UID) as UTF-8.
    virtual AudioString get_string_property(AudioObjectId object,
                                            const AudioPropertyAddress& address) = 0;
};

}  // namespace quillmorne::platform
