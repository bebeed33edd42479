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
// "audio.set_process" {object, pid?, runningInput?, runningOutput?, bundleId?: text|null}
// (adds or changes a process object), "audio.remove_process" {object}.
//
// Meeting capture: devices play scripted sample buffers at their own rate
// and channel layout on the simulated real-time thread "sim-audio-io" (paced
// by the Clock given to set_clock). "audio.set_input_signal" {device, rate,
// buffers: [channels per input buffer], samples: [number | "nan" | "inf" |
// "-inf"] (interleaved over all channels, played in a loop unless loop:
// false), bits?: 32, float?: true, nominalRate?: rate, framesPerCallback?:
// 512} (also a change while the device runs), "audio.set_system_audio" {the
// same without device}: what process taps hear, "audio.set_delivering"
// {device (0: the taps), delivering}, "audio.burst" {device, ms} (that much
// audio at once), "audio.refuse_tap_only" {refuse}, "audio.set_tap_class"
// {present}, "audio.add_audio_process" {object, pid, bundleId?, runningInput,
// runningOutput}, "audio.capture_state" -> {ioProcs, aggregates, taps}.
//
// Threads: any thread.

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "platform/audio_hardware.h"
#include "platform/clock.h"
#include "platform/sim/world.h"
#include "util/thread_annotations.h"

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

    // ---- process objects, for call detection ----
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
    Property& entry(AudioObjectId object, const AudioPropertyAddress& address) QM_REQUIRES(mutex_);

    mutable util::Mutex mutex_;
    std::map<Key, Property> properties_ QM_GUARDED_BY(mutex_);
    std::vector<AudioObjectId> process_objects_ QM_GUARDED_BY(mutex_);
    std::vector<Write> writes_ QM_GUARDED_BY(mutex_);
    AudioObjectId next_tap_ QM_GUARDED_BY(mutex_) = 900;

    // ---- meeting capture: scripted devices, IO procs, aggregates ----
  public:
    std::int32_t create_io_proc(AudioObjectId device, AudioIoProc proc, void* client,
                                AudioIoProcId& id) override;
    std::int32_t destroy_io_proc(AudioObjectId device, AudioIoProcId id) override;
    std::int32_t start_device(AudioObjectId device, AudioIoProcId id) override;
    std::int32_t stop_device(AudioObjectId device, AudioIoProcId id) override;
    bool tap_description_class_present() override;
    std::int32_t create_aggregate_device(const AggregateDeviceDescription& description,
                                         AudioObjectId& device) override;
    std::int32_t destroy_aggregate_device(AudioObjectId device) override;
    std::int32_t set_aggregate_tap_list(AudioObjectId device,
                                        const std::vector<std::string>& tap_uids) override;
    AudioString get_string_property(AudioObjectId object,
                                    const AudioPropertyAddress& address) override;

    struct Signal {
        double rate = 48000.0;
        std::vector<std::uint32_t> buffers{1};  // channels per input buffer
        std::vector<float> samples;             // interleaved over all channels
        bool loop = true;
        std::uint32_t bits = 32;
        bool is_float = true;
        std::optional<double> nominal_rate;  // default: rate
        std::uint32_t frames_per_callback = 512;
        // A fault: every buffer carries a data pointer but a byte size of 0.
        bool zero_byte_size = false;
    };
    ~SimAudioHardware() override;
    // The clock that paces the devices (the real-time thread starts with the
    // first running IO proc).
    void set_clock(std::shared_ptr<Clock> clock);
    // The device's input: also writes its stream format, nominal rate and
    // input layout.
    void set_input_signal(AudioObjectId device, Signal signal);
    // What process taps hear; sets the format that new taps report.
    void set_system_audio(Signal signal);
    void set_delivering(AudioObjectId device, bool delivering);  // 0: the taps
    void burst(AudioObjectId device, std::chrono::nanoseconds audio);
    void set_tap_only_refused(bool refused);
    void set_tap_description_class_present(bool present);
    void set_string(AudioObjectId object, AudioPropertyAddress address,
                    std::optional<std::string> value);
    void add_audio_process(AudioObjectId object, std::int32_t pid, const std::string& bundle_id,
                           bool running_input, bool running_output);
    struct CaptureState {
        std::size_t io_procs = 0;  // registered
        std::size_t running = 0;
        std::size_t aggregates = 0;
        std::size_t taps = 0;
    };
    CaptureState capture_state() const;
    static void register_capture_operations(const std::shared_ptr<SimAudioHardware>& self,
                                            World& world);

  private:
    struct IoProcEntry {
        AudioObjectId device = 0;
        AudioIoProc proc = nullptr;
        void* client = nullptr;
        bool running = false;
        std::uint64_t epoch_ns = 0;
        std::uint64_t delivered = 0;  // frames since epoch
        std::uint64_t position = 0;   // frames into the signal
        std::uint64_t extra = 0;      // burst frames owed
        double rate = 0;
    };
    struct Aggregate {
        std::vector<std::uint32_t> leading;  // the sub-device's input buffers
        std::vector<std::string> taps;
    };
    const Signal* signal_for(AudioObjectId device, std::vector<std::uint32_t>& layout,
                             std::size_t& lead_channels) const QM_REQUIRES(capture_mutex_);
    void deliver(std::stop_token stop);
    void deliver_once();
    void on_tap_created(AudioObjectId tap);
    void on_object_removed(AudioObjectId object);

    mutable util::Mutex capture_mutex_;  // held while callbacks run
    std::shared_ptr<Clock> clock_ QM_GUARDED_BY(capture_mutex_);
    std::map<AudioObjectId, Signal> signals_ QM_GUARDED_BY(capture_mutex_);
    std::optional<Signal> system_audio_ QM_GUARDED_BY(capture_mutex_);
    std::map<AudioObjectId, bool> delivering_ QM_GUARDED_BY(capture_mutex_);
    std::map<AudioIoProcId, IoProcEntry> procs_ QM_GUARDED_BY(capture_mutex_);
    std::map<AudioObjectId, Aggregate> aggregates_ QM_GUARDED_BY(capture_mutex_);
    std::map<Key, std::optional<std::string>> strings_ QM_GUARDED_BY(capture_mutex_);
    std::vector<AudioObjectId> taps_ QM_GUARDED_BY(capture_mutex_);
    AudioIoProcId next_proc_ QM_GUARDED_BY(capture_mutex_) = 1;
    AudioObjectId next_aggregate_ QM_GUARDED_BY(capture_mutex_) = 700;
    bool tap_only_refused_ QM_GUARDED_BY(capture_mutex_) = false;
    bool tap_class_present_ QM_GUARDED_BY(capture_mutex_) = true;
    std::jthread io_thread_ QM_GUARDED_BY(capture_mutex_);  // last: stops first
};

}  // namespace quillmorne::platform::sim
