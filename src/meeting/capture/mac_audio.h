#pragma once
// The device side of the two capture tracks: property readers, CoreAudio's
// process objects, the system-audio process tap inside a private aggregate
// device, the track loop (mono mix, resampling, health checks) and the
// track thread with its permission wait, restarts and retries.
//
// Log target "quillmorne::meeting::mac_audio".

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "macos/late_bound.h"
#include "macos/permissions.h"
#include "meeting/capture/channel.h"
#include "meeting/capture/lane.h"
#include "platform/audio_hardware.h"
#include "platform/clock.h"
#include "platform/ports.h"
#include "util/result.h"

namespace quillmorne::meeting::capture {

inline constexpr const char* kMacAudioTarget = "quillmorne::meeting::mac_audio";

// What the track threads work with; the app builds it from its ports.
struct CaptureDevices {
    std::shared_ptr<platform::Clock> clock;
    std::shared_ptr<platform::AudioHardware> audio;
    std::shared_ptr<macos::LateBound> late_bound;
    std::shared_ptr<macos::Permissions> permissions;
    std::int32_t own_pid = 0;
};

// From the app's ports and the system-services objects it already keeps.
CaptureDevices make_capture_devices(const platform::Ports& ports,
                                    std::shared_ptr<macos::LateBound> late_bound,
                                    std::shared_ptr<macos::Permissions> permissions);

// ---- property readers ----
util::Result<platform::AudioObjectId> default_device(platform::AudioHardware& audio,
                                                     std::uint32_t selector);
struct StreamFormat {
    double rate = 0;
    std::uint32_t format_id = 0;
    std::uint32_t flags = 0;
    std::uint32_t channels = 0;
    std::uint32_t bits = 0;
};
util::Result<StreamFormat> read_stream_format(platform::AudioHardware& audio,
                                              platform::AudioObjectId object,
                                              const platform::AudioPropertyAddress& address,
                                              const std::string& context);
// Linear PCM float 32 bit at 8 kHz or more, else the context's error text.
std::optional<std::string> check_capture_format(const StreamFormat& format,
                                                const std::string& context);
std::optional<double> read_f64(platform::AudioHardware& audio, platform::AudioObjectId object,
                               const platform::AudioPropertyAddress& address);
util::Result<std::string> device_string_property(platform::AudioHardware& audio,
                                                 platform::AudioObjectId object,
                                                 std::uint32_t selector,
                                                 const std::string& context);
std::vector<std::uint32_t> input_stream_channels(platform::AudioHardware& audio,
                                                 platform::AudioObjectId device);
struct TapPosition {
    std::uint32_t offset = 0;
    std::uint32_t total = 0;
};
std::optional<TapPosition> tap_channel_offset(const std::vector<std::uint32_t>& streams,
                                              std::uint32_t tap_channels);
// A rate as a plain decimal number: 48000, 44100.5.
std::string plain_number(double value);

// ---- process objects ----
struct AudioProcess {
    std::optional<std::string> bundle_id;
    platform::AudioObjectId object = 0;
    std::int32_t pid = 0;
    bool running_input = false;
    bool running_output = false;
};
std::vector<AudioProcess> audio_process_objects(platform::AudioHardware& audio);
std::vector<platform::AudioObjectId> own_process_objects(const CaptureDevices& devices);
bool other_apps_playing(const CaptureDevices& devices);

// ---- the system-audio tap ----
class TapAggregate {
  public:
    TapAggregate(const CaptureDevices& devices, std::vector<platform::AudioObjectId> excluded,
                 platform::AudioObjectId tap);
    TapAggregate(const TapAggregate&) = delete;
    TapAggregate& operator=(const TapAggregate&) = delete;
    ~TapAggregate();  // aggregate device first, then the tap

    std::vector<platform::AudioObjectId> excluded;
    platform::AudioObjectId tap = 0;
    std::optional<platform::AudioObjectId> aggregate;
    std::uint32_t offset = 0;

  private:
    CaptureDevices devices_;
};

struct SystemAudio {
    std::unique_ptr<TapAggregate> tap;  // declared first: released after the proc
    std::unique_ptr<IoProc> io;
    double rate = 0;
    std::uint32_t channels = 0;
    platform::AudioObjectId output_device = 0;
};
util::Result<SystemAudio> set_up_system_audio(const CaptureDevices& devices);

// ---- track loop ----
struct TrackFlags {
    bool denied_reported = false;
    bool silent_reported = false;
    bool silence_restarted = false;
    bool sound_heard = false;
};

struct TrackEnd {
    enum class Kind { Restart, Fail, Stop };
    Kind kind = Kind::Stop;
    std::string text;
    static TrackEnd restart(std::string reason) { return {Kind::Restart, std::move(reason)}; }
    static TrackEnd fail(std::string message) { return {Kind::Fail, std::move(message)}; }
    static TrackEnd stop() { return {Kind::Stop, {}}; }
};

struct DeviceProbes {
    std::function<bool()> default_changed;
    std::function<std::optional<double>()> current_rate;
    std::function<bool()> helper_started;  // empty for the microphone
};

// Channel c of interleaved frames joins the mono mix (see the track loop).
void mix_to_mono(Track track, const std::vector<float>& interleaved, std::uint32_t channels,
                 std::vector<float>& mono);

TrackEnd pump_track_audio(const CaptureDevices& devices, Track track, Lane& lane,
                          const CaptureSender& sender, const std::atomic<bool>& stop,
                          std::stop_token token, TrackFlags& flags, DeviceProbes& probes,
                          double nominal_rate);

// ---- track thread ----
bool wait_for_track_permission(const CaptureDevices& devices, Track track,
                               const CaptureSender& sender, const std::atomic<bool>& stop,
                               std::stop_token token, TrackFlags& flags);
// Body of "meeting-capture-{track}": ends on the stop flag (or token), when
// the permission wait gives up, or when a failure cannot be reported.
void run_capture_track(const CaptureDevices& devices, CaptureSender sender,
                       std::shared_ptr<const std::atomic<bool>> stop, Track track,
                       std::stop_token token = {});

}  // namespace quillmorne::meeting::capture
