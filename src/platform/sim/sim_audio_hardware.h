#pragma once
// Simulated CoreAudio: objects with properties (raw bytes), settable flags
// and per-property failure codes. Writes are recorded. Helpers build the
// usual shapes: output/input devices with mute, volumes and stream layouts,
// and process objects.
//
// Operations (World): "audio.add_device" {device, scope: "output"|"input",
// mute: bool|null, volume: number|null, channelVolumes: [number]|null,
// builtIn: bool}, "audio.set_default" {scope, device}, "audio.add_process"
// {object, pid, runningInput}, "audio.fail" {object, selector, scope,
// element?: 0, get?: status, set?: status, settable?: status} (selector and
// scope as four-character codes such as "volm" and "outp"; status 0 stops
// failing), "audio.device" {device, scope} -> {mute: bool|null, volume:
// number|null, channelVolumes: [number|null]} (read-back),
// "audio.remove_device" {device} (the device is gone: every property of it),
// "audio.set_process" {object, pid?, runningInput?, bundleId?: text|null}
// (adds or changes a process object), "audio.remove_process" {object}.
//
// Threads: any thread.

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <tuple>
#include <vector>

#include "platform/audio_hardware.h"
#include "platform/sim/world.h"

namespace quillmorne::platform::sim {

class SimAudioHardware : public AudioHardware {
  public:
    bool has_property(AudioObjectId object, const AudioPropertyAddress& address) override;
    AudioSettable is_property_settable(AudioObjectId object,
                                       const AudioPropertyAddress& address) override;
    AudioDataSize get_property_data_size(AudioObjectId object,
                                         const AudioPropertyAddress& address) override;
    AudioData get_property_data(AudioObjectId object, const AudioPropertyAddress& address,
                                std::uint32_t capacity) override;
    std::int32_t set_property_data(AudioObjectId object, const AudioPropertyAddress& address,
                                   const std::vector<std::uint8_t>& bytes) override;
    std::int32_t create_process_tap(const ProcessTapDescription& description,
                                    AudioObjectId& tap) override;
    std::int32_t destroy_process_tap(AudioObjectId tap) override;

    // ---- scripting ----
    void set_raw(AudioObjectId object, AudioPropertyAddress address,
                 std::vector<std::uint8_t> bytes, bool settable = false);
    void set_u32(AudioObjectId object, AudioPropertyAddress address, std::uint32_t value,
                 bool settable = false);
    void set_f32(AudioObjectId object, AudioPropertyAddress address, float value,
                 bool settable = true);
    void remove(AudioObjectId object, AudioPropertyAddress address);
    // Every property of the object: a device that was unplugged.
    void remove_object(AudioObjectId object);
    void fail_get(AudioObjectId object, AudioPropertyAddress address, std::int32_t status);
    void fail_set(AudioObjectId object, AudioPropertyAddress address, std::int32_t status);
    void fail_settable_query(AudioObjectId object, AudioPropertyAddress address,
                             std::int32_t status);
    // Stream configuration of `scope`: one buffer per entry with that many channels.
    void set_stream_layout(AudioObjectId object, std::uint32_t scope,
                           const std::vector<std::uint32_t>& channels);
    void set_default_device(std::uint32_t selector, AudioObjectId device);
    void add_process_object(AudioObjectId object, std::int32_t pid, bool running_input);

    std::optional<std::uint32_t> u32(AudioObjectId object, AudioPropertyAddress address) const;
    std::optional<float> f32(AudioObjectId object, AudioPropertyAddress address) const;
    struct Write {
        AudioObjectId object;
        AudioPropertyAddress address;
        std::vector<std::uint8_t> bytes;
    };
    std::vector<Write> writes() const;
    void clear_writes();

    static void register_operations(const std::shared_ptr<SimAudioHardware>& self, World& world);

    // ---- string properties ----
    StringProperty get_string_property(AudioObjectId object,
                                       const AudioPropertyAddress& address) override;
    void set_string(AudioObjectId object, AudioPropertyAddress address,
                    std::optional<CfValue> value);
    // A process object with its bundle identifier ('pbid'); none: no value.
    void set_process_bundle_id(AudioObjectId object, std::optional<std::string> bundle_id);
    // The process object leaves the list (its process ended).
    void remove_process_object(AudioObjectId object);
    static void register_process_operations(const std::shared_ptr<SimAudioHardware>& self,
                                            World& world);

  private:
    struct Property {
        std::vector<std::uint8_t> bytes;
        bool settable = false;
        std::int32_t get_status = 0;
        std::int32_t set_status = 0;
        std::int32_t settable_status = 0;
    };
    using Key = std::tuple<AudioObjectId, std::uint32_t, std::uint32_t, std::uint32_t>;
    static Key key(AudioObjectId object, const AudioPropertyAddress& a) {
        return {object, a.selector, a.scope, a.element};
    }
    Property& entry(AudioObjectId object, const AudioPropertyAddress& address);

    mutable std::mutex mutex_;
    std::map<Key, Property> properties_;
    std::vector<AudioObjectId> process_objects_;
    std::vector<Write> writes_;
    AudioObjectId next_tap_ = 900;

    // ---- string properties ----
    std::map<Key, std::optional<CfValue>> strings_;
};

}  // namespace quillmorne::platform::sim
