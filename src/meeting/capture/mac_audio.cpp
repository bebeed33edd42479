/*
 * Captures the microphone and the system audio, each in its own run of run_capture_track, and
 * sends mono chunks and state messages through a CaptureSender. An attempt waits for permission,
 * sets up the device or the process tap, then stays in pump_track_audio, which drains the lane,
 * mixes, resamples, sends and watches the device's health. Every attempt ends in a TrackEnd that
 * tells the outer loop to stop, start over or report a failure first. TrackFlags outlives the
 * attempts and keeps messages and silence restarts from repeating; TrackLoop is new for each one.
 */
#include "meeting/capture/mac_audio.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <optional>

#include "logging/log.h"
#include "meeting/capture/resample.h"

namespace quillmorne::meeting::capture {

using platform::AudioObjectId;
using platform::four_cc;

namespace {

const std::uint32_t kGlob = four_cc("glob");
const std::uint32_t kInpt = four_cc("inpt");

// Reads in the machine's own byte order. Bytes beyond the end give 0, so callers that must tell a
// short answer from a real 0 check the size themselves.
std::uint32_t u32_at(const std::vector<std::uint8_t>& b, std::size_t at) {
    std::uint32_t v = 0;
    if (at + 4 <= b.size()) std::memcpy(&v, b.data() + at, 4);
    return v;
}

// Unlike u32_at, this keeps a failed or short read apart from a value of 0.
std::optional<std::uint32_t> read_u32(platform::AudioHardware& audio, AudioObjectId object,
                                      std::uint32_t selector) {
    auto d = audio.get_property_data(object, {selector, kGlob, 0}, 4);
    if (d.status != 0 || d.bytes.size() < 4) return std::nullopt;
    return u32_at(d.bytes, 0);
}

void log_at(logging::Level level, const std::string& text) {
    logging::log(level, kMacAudioTarget, text);
}

std::string hex(std::uint32_t v) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%x", v);
    return buf;
}

}  // namespace

// Without system info own_pid is 0. That matches no listed process, since audio_process_objects
// skips pids of 0 and below.
CaptureDevices make_capture_devices(const platform::Ports& ports,
                                    std::shared_ptr<macos::LateBound> late_bound,
                                    std::shared_ptr<macos::Permissions> permissions) {
    CaptureDevices d;
    d.clock = ports.clock;
    d.audio = ports.audio_hardware;
    d.late_bound = std::move(late_bound);
    d.permissions = std::move(permissions);
    d.own_pid = ports.system_info ? static_cast<std::int32_t>(ports.system_info->process_id()) : 0;
    return d;
}

std::string plain_number(double value) {
    char buf[64];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
    if (ec != std::errc()) return "0";
    std::string text(buf, end);
    // Large whole numbers without an exponent, as a decimal writer prints them.
    if (text.find('e') != std::string::npos && std::isfinite(value) && value == std::floor(value) &&
        std::fabs(value) < 1e21) {
        std::snprintf(buf, sizeof buf, "%.0f", value);
        return buf;
    }
    return text;
}

// A status of 0 is not enough: the system can answer with object 0 when there is no such device,
// and a short answer also reads as 0. Both become an error, so callers never get id 0.
util::Result<AudioObjectId> default_device(platform::AudioHardware& audio, std::uint32_t selector) {
    auto d = audio.get_property_data(platform::kAudioSystemObject, {selector, kGlob, 0}, 4);
    if (auto e = check_os_status(d.status, "default device")) return util::make_error(*e);
    const AudioObjectId id = u32_at(d.bytes, 0);
    if (id == 0) return util::make_error("no default device");
    return id;
}

// Picks fields out of the raw 40-byte stream description: the rate as a double at 0, then the
// format id at 8, flags at 12, channels at 28 and bits at 32. A short answer is no error here; the
// missing integers read as 0, which check_capture_format then refuses for the format id and bits.
util::Result<StreamFormat> read_stream_format(platform::AudioHardware& audio, AudioObjectId object,
                                              const platform::AudioPropertyAddress& address,
                                              const std::string& context) {
    auto d = audio.get_property_data(object, address, 40);
    if (auto e = check_os_status(d.status, context)) return util::make_error(*e);
    StreamFormat f;
    if (d.bytes.size() >= 8) std::memcpy(&f.rate, d.bytes.data(), 8);
    f.format_id = u32_at(d.bytes, 8);
    f.flags = u32_at(d.bytes, 12);
    f.channels = u32_at(d.bytes, 28);
    f.bits = u32_at(d.bytes, 32);
    return f;
}

// The lane reads device buffers as 32-bit floats, so anything but linear PCM with the float flag
// (bit 0) and 32 bits has to be refused before an IO proc starts. The channel count is not checked
// here.
std::optional<std::string> check_capture_format(const StreamFormat& f, const std::string& context) {
    if (f.format_id != four_cc("lpcm") || (f.flags & 1u) == 0 || f.bits != 32)
        return context + ": unsupported format (" + std::to_string(f.bits) + " bit, flags " +
               hex(f.flags) + ")";
    // Written as a negated comparison so that NaN is refused too; `f.rate < 8000.0` would let it
    // through.
    if (!(f.rate >= 8000.0)) return context + ": sample rate " + plain_number(f.rate);
    return std::nullopt;
}

std::optional<double> read_f64(platform::AudioHardware& audio, AudioObjectId object,
                               const platform::AudioPropertyAddress& address) {
    auto d = audio.get_property_data(object, address, 8);
    if (d.status != 0 || d.bytes.size() < 8) return std::nullopt;
    double v;
    std::memcpy(&v, d.bytes.data(), 8);
    return v;
}

// Fails both on a bad status and on a good status without a value; `context` opens the error text
// in either case.
util::Result<std::string> device_string_property(platform::AudioHardware& audio,
                                                 AudioObjectId object, std::uint32_t selector,
                                                 const std::string& context) {
    auto s = audio.get_string_property(object, {selector, kGlob, 0});
    if (auto e = check_os_status(s.status, context)) return util::make_error(*e);
    if (!s.value) return util::make_error(context + ": empty");
    return *s.value;
}

// The channel count of each input buffer, in device order, or an empty list when the device can't
// be read. The answer is a buffer list: the count at 0, then 16-byte entries from offset 8 that
// begin with their channel count, so entry 1 is read at 24.
std::vector<std::uint32_t> input_stream_channels(platform::AudioHardware& audio,
                                                 AudioObjectId device) {
    const platform::AudioPropertyAddress a{four_cc("slay"), kInpt, 0};
    auto size = audio.get_property_data_size(device, a);
    if (size.status != 0 || size.size < 8) return {};
    auto d = audio.get_property_data(device, a, size.size);
    if (d.status != 0 || d.bytes.size() < 8) return {};
    // The count comes from the device's answer, so it is capped at 64, and the loop also stops
    // where the bytes end.
    const std::uint32_t n = std::min<std::uint32_t>(u32_at(d.bytes, 0), 64);
    std::vector<std::uint32_t> out;
    for (std::uint32_t i = 0; i < n; ++i) {
        const std::size_t at = 8 + 16 * static_cast<std::size_t>(i);
        if (at + 4 > d.bytes.size()) break;
        out.push_back(u32_at(d.bytes, at));
    }
    return out;
}

// Finds where the tap's channels start, given that they come last. The tap must cover whole
// streams from the end: streams {1, 2} with a 2-channel tap give offset 1 and end 3, while {2, 4}
// gives nothing, because the last stream alone is already wider than the tap.
std::optional<TapPosition> tap_channel_offset(const std::vector<std::uint32_t>& streams,
                                              std::uint32_t tap_channels) {
    std::uint64_t total = 0;
    for (auto c : streams) total += c;
    if (tap_channels < 1 || tap_channels > total) return std::nullopt;
    std::uint64_t sum = 0;
    for (auto it = streams.rbegin(); it != streams.rend(); ++it) {
        sum += *it;
        if (sum == tap_channels)
            return TapPosition{static_cast<std::uint32_t>(total - tap_channels),
                               static_cast<std::uint32_t>(total)};
        if (sum > tap_channels) return std::nullopt;
    }
    return std::nullopt;
}

// Lists the processes the audio system knows, one property query at a time. A process can go away
// between the list and its queries, so one without a readable positive pid is skipped, and an
// unreadable running flag counts as not running. If the list itself can't be read, the result is
// empty.
std::vector<AudioProcess> audio_process_objects(platform::AudioHardware& audio) {
    const platform::AudioPropertyAddress list{four_cc("prs#"), kGlob, 0};
    auto size = audio.get_property_data_size(platform::kAudioSystemObject, list);
    if (size.status != 0) return {};
    auto d = audio.get_property_data(platform::kAudioSystemObject, list, size.size);
    if (d.status != 0) return {};
    std::vector<AudioProcess> out;
    for (std::size_t at = 0; at + 4 <= d.bytes.size(); at += 4) {
        const AudioObjectId object = u32_at(d.bytes, at);
        auto pid = read_u32(audio, object, four_cc("ppid"));
        if (!pid || static_cast<std::int32_t>(*pid) <= 0) continue;
        AudioProcess p;
        p.object = object;
        p.pid = static_cast<std::int32_t>(*pid);
        auto bundle = audio.get_string_property(object, {four_cc("pbid"), kGlob, 0});
        if (bundle.status == 0 && bundle.value && !bundle.value->empty())
            p.bundle_id = bundle.value;
        p.running_input = read_u32(audio, object, four_cc("piri")).value_or(0) != 0;
        p.running_output = read_u32(audio, object, four_cc("piro")).value_or(0) != 0;
        out.push_back(std::move(p));
    }
    return out;
}

// The audio objects of this process and of those it is responsible for, such as helpers. The
// result has to stay sorted: run_system_audio looks objects up in it with a binary search.
std::vector<AudioObjectId> own_process_objects(const CaptureDevices& devices) {
    std::vector<AudioObjectId> out;
    for (const auto& p : audio_process_objects(*devices.audio)) {
        bool own = p.pid == devices.own_pid;
        if (!own && devices.late_bound)
            if (auto responsible = devices.late_bound->responsible_pid(p.pid))
                own = *responsible == devices.own_pid;
        if (own) out.push_back(p.object);
    }
    std::sort(out.begin(), out.end());
    return out;
}

// A process whose responsible pid is unknown counts as another application, so without the lookup
// a helper of ours that plays also makes this true.
bool other_apps_playing(const CaptureDevices& devices) {
    for (const auto& p : audio_process_objects(*devices.audio)) {
        if (!p.running_output || p.pid == devices.own_pid) continue;
        // responsible_pid answers none when the lookup is missing or gives 0 or less.
        std::optional<std::int32_t> responsible;
        if (devices.late_bound) responsible = devices.late_bound->responsible_pid(p.pid);
        if (!responsible || *responsible != devices.own_pid) return true;
    }
    return false;
}

// ---- tap and aggregate ----

TapAggregate::TapAggregate(const CaptureDevices& devices, std::vector<AudioObjectId> ex,
                           AudioObjectId t)
    : excluded(std::move(ex)), tap(t), devices_(devices) {}

// The aggregate goes first because it refers to the tap. An IO proc on the aggregate must already
// be gone by then; run_system_audio releases it before this object. Either part may be absent when
// set-up ended early.
TapAggregate::~TapAggregate() {
    if (aggregate && *aggregate != 0) (void)devices_.audio->destroy_aggregate_device(*aggregate);
    const auto& taps = devices_.late_bound->process_tap_functions();
    if (tap != 0 && taps.available) (void)taps.destroy(tap);
}

namespace {

// The pid and the wall clock keep uids of different processes and attempts apart. The clock has
// millisecond steps scaled to nanoseconds, so 5 ms becomes 5000000; a clock at or below 0 gives 0.
std::string tap_device_uid(const CaptureDevices& devices) {
    const std::int64_t ms = devices.clock->unix_ms();
    const std::uint64_t ns = ms > 0 ? static_cast<std::uint64_t>(ms) * 1'000'000ULL : 0;
    return "quillmorne-meeting-tap-" + std::to_string(devices.own_pid) + "-" + std::to_string(ns);
}

constexpr const char* kAggregateName = "quillmorne meeting";

// The fallback when an aggregate of the tap alone is refused: the default output device becomes
// the main and only sub-device. Its own inputs may then come before the tap's channels, so the
// caller has to work out the offset. The caller also owns the returned aggregate.
util::Result<AudioObjectId> create_output_backed_aggregate(const CaptureDevices& devices,
                                                           const std::string& tap_uid) {
    auto output = default_device(*devices.audio, four_cc("dOut"));
    if (!output) return util::make_error(output.error());
    auto output_uid =
        device_string_property(*devices.audio, *output, four_cc("uid "), "output uid");
    if (!output_uid) return util::make_error(output_uid.error());
    platform::AggregateDeviceDescription d;
    d.uid = tap_device_uid(devices);
    d.name = kAggregateName;
    d.master_uid = *output_uid;
    d.private_device = true;
    d.stacked = false;
    d.tap_auto_start = true;
    d.sub_device_uids = {*output_uid};
    d.taps = {{tap_uid, true}};
    AudioObjectId id = 0;
    if (auto e = check_os_status(devices.audio->create_aggregate_device(d, id), "aggregate device"))
        return util::make_error(*e);
    return id;
}

std::string list_text(const std::vector<std::uint32_t>& v) {
    std::string out = "[";
    for (std::size_t i = 0; i < v.size(); ++i) out += (i ? ", " : "") + std::to_string(v[i]);
    return out + "]";
}

}  // namespace

// Builds tap, aggregate and IO proc in that order, each needing the one before. Any failure
// returns an error and undoes what was built so far through `holder`.
util::Result<SystemAudio> set_up_system_audio(const CaptureDevices& devices) {
    auto& audio = *devices.audio;
    auto output = default_device(audio, four_cc("dOut"));
    if (!output) return util::make_error(output.error());
    if (!audio.tap_description_class_present())
        return util::make_error("process taps need macOS 14.2");
    // Our own processes are left out so that what this application plays isn't recorded. The list
    // is fixed when the tap is created; the helper_started probe restarts the track when a new
    // process of ours appears.
    auto excluded = own_process_objects(devices);
    const auto& taps = devices.late_bound->process_tap_functions();
    if (!taps.available) return util::make_error("process tap: not available on this macOS");
    platform::ProcessTapDescription description;
    description.excluded_processes = excluded;
    description.private_tap = true;
    description.mute_behavior = 0;
    description.name = kAggregateName;
    AudioObjectId tap_id = 0;
    if (auto e = check_os_status(taps.create(description, tap_id), "process tap"))
        return util::make_error(*e);
    // Takes over the tap at once, so each error return below destroys it.
    auto holder = std::make_unique<TapAggregate>(devices, excluded, tap_id);
    const platform::AudioPropertyAddress tfmt{four_cc("tfmt"), kGlob, 0};
    auto format = read_stream_format(audio, tap_id, tfmt, "tap format");
    if (!format) return util::make_error(format.error());
    const std::uint32_t tap_channels = format->channels;
    auto tap_uid = device_string_property(audio, tap_id, four_cc("tuid"), "tap uid");
    if (!tap_uid) return util::make_error(tap_uid.error());

    // First an aggregate that holds only the tap.
    std::optional<std::string> refused;
    {
        platform::AggregateDeviceDescription d;
        d.uid = tap_device_uid(devices);
        d.name = kAggregateName;
        AudioObjectId id = 0;
        if (auto e = check_os_status(audio.create_aggregate_device(d, id), "aggregate device")) {
            // From here on a refusal is no failure yet: it is kept as text for the log, and the
            // output-backed aggregate is tried instead.
            refused = *e;
        } else if (auto e2 = check_os_status(audio.set_aggregate_tap_list(id, {*tap_uid}),
                                             "aggregate tap list")) {
            (void)audio.destroy_aggregate_device(id);
            // The holder doesn't know this aggregate yet, so it had to be destroyed by hand before
            // falling back.
            refused = *e2;
        } else {
            holder->aggregate = id;
            holder->offset = 0;
        }
    }
    if (refused) {
        log_at(logging::Level::Info, "[meeting] tap-only aggregate refused (" + *refused +
                                         "); using the output device layout");
        auto id = create_output_backed_aggregate(devices, *tap_uid);
        if (!id) return util::make_error(id.error());
        // Handed to the holder before the layout is checked, so the error return below destroys
        // the aggregate as well.
        holder->aggregate = *id;
        const auto streams = input_stream_channels(audio, *id);
        auto position = tap_channel_offset(streams, tap_channels);
        if (!position)
            return util::make_error("aggregate input " + list_text(streams) +
                                    " does not end with the tap");
        holder->offset = position->offset;
    }
    // Read again now that the aggregate exists; the format check, the ring size and the rate given
    // to the resampler all use this second reading.
    auto checked = read_stream_format(audio, tap_id, tfmt, "tap format");
    if (!checked) return util::make_error(checked.error());
    if (auto e = check_capture_format(*checked, "system audio")) return util::make_error(*e);
    auto io = start_device_io_proc(devices.audio, *holder->aggregate, holder->offset, tap_channels,
                                   checked->rate);
    if (!io) return util::make_error(io.error());
    SystemAudio out;
    out.tap = std::move(holder);
    out.io = std::move(*io);
    out.rate = checked->rate;
    out.channels = checked->channels;
    out.output_device = *output;
    return out;
}

// ---- track loop ----

namespace {

// A channel's energy against the loudest one's (microphone only).
bool channel_active(double energy, double loudest, std::size_t frames) {
    // A channel counts when it has at least a thousandth of the loudest one's energy (30 dB below)
    // and its mean square is above 1e-10. With a loudest energy of 50 the first limit is 0.05, so
    // a channel at 0.04 is left out. A NaN energy fails both comparisons.
    return energy >= loudest * 0.001 &&
           energy / static_cast<double>(std::max<std::size_t>(frames, 1)) > 1e-10;
}

// Stereo, nearly every device: the general mix below with the channel count
// known, so the loops vectorise; the same sums in the same order.
void mix_stereo(Track track, const float* in, std::size_t frames, std::vector<float>& mono) {
    // Only the microphone may lose a channel: a device with one dead side would otherwise come out
    // at half level. With a left sample of 0.4 and a silent right channel the result is 0.4, not
    // 0.2. System audio is averaged over both.
    bool left = true, right = true;
    if (track == Track::Me) {
        double e0 = 0, e1 = 0;
        for (std::size_t f = 0; f < frames; ++f) {
            const double l = in[2 * f], r = in[2 * f + 1];
            e0 += l * l;
            e1 += r * r;
        }
        double loudest = 0;
        if (!std::isnan(e0)) loudest = std::max(loudest, e0);
        if (!std::isnan(e1)) loudest = std::max(loudest, e1);
        // With no measurable energy, or only NaN, both channels stay in, so NaN input reaches the
        // output instead of turning into silence.
        if (loudest != 0) {
            left = channel_active(e0, loudest, frames);
            right = channel_active(e1, loudest, frames);
        }
    }
    mono.resize(frames);
    float* out = mono.data();
    // The sum starts at 0 as in the general mix (0 + -0 is +0).
    if (left && right) {
        for (std::size_t f = 0; f < frames; ++f) out[f] = (0.0f + in[2 * f] + in[2 * f + 1]) * 0.5f;
    } else if (left || right) {
        const float* from = in + (left ? 0 : 1);
        for (std::size_t f = 0; f < frames; ++f) out[f] = 0.0f + from[2 * f];
    } else {
        // Reached when the loudest channel has some energy but even that lies under the absolute
        // floor.
        std::fill(out, out + frames, 0.0f);
    }
}

}  // namespace

// Turns interleaved samples into one channel, replacing what `mono` held. Samples that don't fill
// a whole frame at the end are left out, and a single channel is copied unchanged.
void mix_to_mono(Track track, const std::vector<float>& in, std::uint32_t channels,
                 std::vector<float>& mono) {
    mono.clear();
    if (channels == 0) return;
    const std::size_t frames = in.size() / channels;
    if (channels == 1) {
        mono.assign(in.begin(), in.begin() + static_cast<std::ptrdiff_t>(frames));
        return;
    }
    if (channels == 2) return mix_stereo(track, in.data(), frames, mono);
    // Only the first 64 channels are mixed, which bounds the arrays, but the step from frame to
    // frame below must stay the full `channels`.
    const std::uint32_t used = std::min(channels, kMaxChannels);
    std::array<bool, kMaxChannels> active{};
    std::uint32_t active_count = used;
    active.fill(true);
    if (track == Track::Me) {
        std::array<double, kMaxChannels> energy{};
        for (std::size_t f = 0; f < frames; ++f)
            for (std::uint32_t c = 0; c < used; ++c) {
                const double v = in[f * channels + c];
                energy[c] += v * v;
            }
        double loudest = 0;
        for (std::uint32_t c = 0; c < used; ++c)
            if (!std::isnan(energy[c])) loudest = std::max(loudest, energy[c]);
        // Energy of 0 everywhere leaves all channels active, as in mix_stereo.
        if (loudest != 0) {
            active_count = 0;
            for (std::uint32_t c = 0; c < used; ++c) {
                active[c] = channel_active(energy[c], loudest, frames);
                active_count += active[c] ? 1 : 0;
            }
        }
    }
    // Averages over the channels that count: 2 active out of 4 give a scale of 0.5. With none
    // active the sum stays 0, and the minimum of 1 only avoids a division by zero.
    const float scale = 1.0f / static_cast<float>(std::max<std::uint32_t>(active_count, 1));
    mono.resize(frames);
    for (std::size_t f = 0; f < frames; ++f) {
        float sum = 0;
        for (std::uint32_t c = 0; c < used; ++c)
            if (active[c]) sum += in[f * channels + c];
        mono[f] = sum * scale;
    }
}

namespace {

// What one track's loop carries from one turn to the next.
struct TrackLoop {
    // Keeps references to most arguments, so they must outlive the loop. The reserve matches the
    // most one drain can append, so `drained` needn't grow later. All three timers start at the
    // same moment, and whether others play is asked right away instead of after the first 3 s.
    TrackLoop(const CaptureDevices& devices, Track track, Lane& lane, const CaptureSender& sender,
              TrackFlags& flags, DeviceProbes& probes, double nominal)
        : devices(devices),
          track(track),
          lane(lane),
          sender(sender),
          flags(flags),
          probes(probes),
          nominal(nominal),
          resampler(nominal) {
        drained.reserve(static_cast<std::size_t>(lane.capacity()));
        others_playing = track == Track::Them && other_apps_playing(devices);
        last_callback_ns = devices.clock->uptime_raw_ns();
        last_rate_ns = last_slow_ns = last_callback_ns;
    }

    const CaptureDevices& devices;
    Track track;
    Lane& lane;
    const CaptureSender& sender;
    TrackFlags& flags;
    DeviceProbes& probes;
    double nominal;
    Resampler resampler;
    std::vector<float> drained;
    std::vector<float> mono;
    std::vector<std::int16_t> output;
    // Refreshed by check_devices every 3 s and only for system audio; between refreshes the
    // silence watch works with the last answer.
    bool others_playing = false;
    std::uint64_t last_callback_ns = 0, last_rate_ns = 0, last_slow_ns = 0;
    // The lane's callback count at the last change; last_callback_ns is when that change was
    // noticed.
    std::uint64_t seen_callbacks = 0;
    // `carried` collects frames between two rate checks, `window_frames` those of the current 3 s
    // window.
    std::uint64_t carried = 0, window_frames = 0;
    double window_s = 0, warm_up_s = 0;
    // Set when the last full window was too far off the nominal rate; a good window clears it.
    bool strike = false;
    // Silent frames in a row, counted only while other applications play.
    std::uint64_t zero_run = 0;
    // The current silence has passed the limit and been dealt with; only sound clears it, so one
    // silence acts once per loop.
    bool reached = false;
};

// System audio that stays silent while other applications play: restarted
// once, then reported once (unless the permission is known to be granted).
std::optional<TrackEnd> watch_system_silence(TrackLoop& t) {
    // A single sample other than zero counts as sound. A tap without permission can deliver plain
    // zeros, which is why silence is worth watching at all.
    const bool sound =
        std::any_of(t.mono.begin(), t.mono.end(), [](float v) { return v != 0.0f; });  // NaN counts
    if (sound) {
        t.flags.sound_heard = true;
        // silence_restarted is cleared only if this loop's silence had reached the limit or had
        // been reported. Sound soon after a restart therefore leaves it set, and a later long
        // silence doesn't restart the track again.
        if (t.reached || t.flags.silent_reported) {
            const bool was_silent = t.flags.silent_reported;
            t.flags.silent_reported = false;
            t.flags.silence_restarted = false;
            if (was_silent)
                (void)t.sender.send(CaptureMessage::of(CaptureMessage::Kind::Ready, t.track));
        }
        t.zero_run = 0;
        t.reached = false;
        return std::nullopt;
    }
    // While nobody else plays, silence is expected: the count pauses here but isn't reset.
    if (!t.others_playing || t.nominal <= 0) return std::nullopt;
    t.zero_run += t.mono.size();
    // Eight seconds of frames at the nominal rate, for example 384000 at 48000 Hz.
    if (t.reached || static_cast<double>(t.zero_run) < t.nominal * 8) return std::nullopt;
    t.reached = true;
    // The flag lives in TrackFlags and so survives the restart it causes; the next attempt's long
    // silence falls through to the report below.
    if (!t.flags.silence_restarted) {
        t.flags.silence_restarted = true;
        return TrackEnd::restart("system audio stays silent while other apps play");
    }
    const auto& tcc = t.devices.late_bound->tcc_functions();
    // A missing permission lookup counts as not confirmed. Sound heard at any time since the track
    // thread started also rules out the report, since it shows that the tap can deliver.
    const bool confirmed = tcc.available && tcc.preflight(macos::kAudioCaptureService) == 0;
    if (!t.flags.sound_heard && !t.flags.silent_reported && !confirmed) {
        t.flags.silent_reported = true;
        log_at(logging::Level::Warn, "[meeting] system audio stays silent while other apps play");
        (void)t.sender.send(CaptureMessage::of(CaptureMessage::Kind::Silent, t.track));
    }
    return std::nullopt;
}

// One turn's audio: drained from the lane (or a 10 ms wait when there is
// none), mixed to mono, resampled and sent to the pump. `frames`: the mono
// frames taken.
std::optional<TrackEnd> forward_audio(TrackLoop& t, std::stop_token token, std::uint64_t& frames) {
    frames = 0;
    t.drained.clear();
    const std::uint32_t channels = t.lane.drain(t.drained);
    // The lane answers its channel count even when it is empty, so both are tested. The short
    // sleep keeps the loop from spinning.
    if (channels == 0 || t.drained.empty()) {
        t.devices.clock->sleep_for(std::chrono::milliseconds(10), token);
        return std::nullopt;
    }
    mix_to_mono(t.track, t.drained, channels, t.mono);
    // Set before the silence check and the resampler, because check_rate measures what the device
    // delivered, not what was sent.
    frames = t.mono.size();
    if (t.track == Track::Them)
        if (auto end = watch_system_silence(t)) return end;
    t.resampler.process(t.mono, t.output);
    if (!t.output.empty()) {
        // A refused send means the receiver is gone, so the attempt ends; run_capture_track then
        // fails to send its own message as well and leaves the thread.
        if (!t.sender.send(CaptureMessage::chunk(t.track, t.output)))
            return TrackEnd::fail("capture closed");
        t.output.clear();
    }
    return std::nullopt;
}

// Health: the channel layout stays, and the device keeps calling back.
std::optional<TrackEnd> check_delivery(TrackLoop& t, std::uint64_t now) {
    // The flag never clears within a lane, and the lane stores nothing in the new layout, so only
    // a restart with a fresh lane helps.
    if (t.lane.layout_changed()) return TrackEnd::restart("the device's channel layout changed");
    const std::uint64_t callbacks = t.lane.callbacks();
    // Any callback counts, even one without samples; only 5 s with no call at all is a failure.
    // Testing `now` against the last time first keeps the unsigned subtraction from wrapping.
    if (callbacks != t.seen_callbacks) {
        t.seen_callbacks = callbacks;
        t.last_callback_ns = now;
    } else if (now > t.last_callback_ns && now - t.last_callback_ns > 5'000'000'000ULL) {
        return TrackEnd::fail("device stopped delivering audio");
    }
    return std::nullopt;
}

// After a second of warm-up, the frames of every 3 s window against the
// nominal rate: two windows in a row more than 25 % off restart the track.
std::optional<TrackEnd> check_rate_window(TrackLoop& t, double dt, std::uint64_t counted) {
    // Frames that arrive during the warm-up are left out of every window, since a starting device
    // may deliver unevenly.
    if (t.warm_up_s < 1.0) {
        t.warm_up_s += dt;
        return std::nullopt;
    }
    t.window_frames += counted;
    t.window_s += dt;
    if (t.window_s < 3.0) return std::nullopt;
    if (t.nominal > 0) {
        // Example: 96000 frames in 3 s are 32000 per second; at a nominal 48000 that is 33 % off,
        // so the first such window sets the strike and the next one restarts the track.
        const double measured = static_cast<double>(t.window_frames) / t.window_s;
        const double deviation = std::fabs(measured - t.nominal) / t.nominal;
        if (deviation > 0.25) {
            if (t.strike) {
                char buf[64];
                std::snprintf(buf, sizeof buf, "%.0f", measured);
                return TrackEnd::restart(std::string("delivers about ") + buf +
                                         " frames per second at " + plain_number(t.nominal) +
                                         " Hz");
            }
            t.strike = true;
        } else {
            t.strike = false;
        }
    } else {
        t.strike = false;
    }
    t.window_frames = 0;
    t.window_s = 0;
    return std::nullopt;
}

// Every 500 ms: the device's current rate, the delivery window and the
// samples the lane dropped.
std::optional<TrackEnd> check_rate(TrackLoop& t, std::uint64_t now, std::uint64_t frames) {
    // Frames of turns between two checks are carried over, not lost; otherwise the measured rate
    // would come out far too low. The first test guards the unsigned subtraction.
    if (now < t.last_rate_ns || now - t.last_rate_ns < 500'000'000ULL) {
        t.carried += frames;
        return std::nullopt;
    }
    const double dt = static_cast<double>(now - t.last_rate_ns) / 1e9;
    t.last_rate_ns = now;
    const std::uint64_t counted = t.carried + frames;
    // A rate that can't be read is ignored here, and differences up to 1 Hz are tolerated. A real
    // change needs a restart because the resampler was built for the nominal rate.
    if (t.probes.current_rate)
        if (auto r = t.probes.current_rate(); r && std::fabs(*r - t.nominal) > 1.0)
            return TrackEnd::restart("sample rate changed from " + plain_number(t.nominal) +
                                     " to " + plain_number(*r) + " Hz");
    if (auto end = check_rate_window(t, dt, counted)) return end;
    // Taking the count also sets it back to 0, so each line reports only drops since the last
    // check. These are samples over all channels, not frames.
    if (auto dropped = t.lane.take_dropped(); dropped != 0)
        log_at(logging::Level::Debug, std::string("[meeting] capture track ") +
                                          track_name(t.track) + " dropped " +
                                          std::to_string(dropped) + " samples");
    t.carried = 0;
    return std::nullopt;
}

// Every 3 s: the default device, other applications playing (system audio)
// and a helper of ours that started playing.
std::optional<TrackEnd> check_devices(TrackLoop& t, std::uint64_t now) {
    // Kept apart from the 500 ms checks because these go through the device and process queries,
    // one or more per known process.
    if (now < t.last_slow_ns || now - t.last_slow_ns < 3'000'000'000ULL) return std::nullopt;
    t.last_slow_ns = now;
    if (t.probes.default_changed && t.probes.default_changed())
        return TrackEnd::restart("default device changed");
    if (t.track == Track::Them) t.others_playing = other_apps_playing(t.devices);
    if (t.probes.helper_started && t.probes.helper_started())
        return TrackEnd::restart("a helper of quillmorne started playing");
    return std::nullopt;
}

}  // namespace

// Runs one attempt until something ends it; there is no other way out of the loop. Audio is
// forwarded first in each turn, and the checks follow from the cheap ones to the costly ones, the
// first that answers deciding the end. The caller keeps lane, probes and flags alive and tears the
// device down afterwards.
TrackEnd pump_track_audio(const CaptureDevices& devices, Track track, Lane& lane,
                          const CaptureSender& sender, const std::atomic<bool>& stop,
                          std::stop_token token, TrackFlags& flags, DeviceProbes& probes,
                          double nominal) {
    TrackLoop t(devices, track, lane, sender, flags, probes, nominal);
    if (stop.load() || token.stop_requested()) return TrackEnd::stop();
    for (;;) {
        std::uint64_t frames = 0;
        if (auto end = forward_audio(t, token, frames)) return *end;
        // Read after the audio step, which may have slept, so that the checks work with the
        // current time.
        const std::uint64_t now = devices.clock->uptime_raw_ns();
        if (auto end = check_delivery(t, now)) return *end;
        if (auto end = check_rate(t, now, frames)) return *end;
        if (auto end = check_devices(t, now)) return *end;
        if (stop.load() || token.stop_requested()) return TrackEnd::stop();
    }
}

// ---- track thread ----

namespace {

// Sleeps `steps` × 100 ms, checking the stop flag before each step; false
// when stopped.
bool wait_steps(const CaptureDevices& devices, int steps, const std::atomic<bool>& stop,
                std::stop_token token) {
    for (int i = 0; i < steps; ++i) {
        // Tested before each step only: a stop during the last sleep still gives true, so callers
        // test the flag again.
        if (stop.load() || token.stop_requested()) return false;
        devices.clock->sleep_for(std::chrono::milliseconds(100), token);
    }
    return true;
}

struct Attempt {
    TrackEnd end;
};

// One microphone attempt from device lookup to teardown. Ready goes out only once the IO proc
// runs, and each earlier problem comes back as a failure with its text.
TrackEnd run_microphone(const CaptureDevices& devices, const CaptureSender& sender,
                        const std::atomic<bool>& stop, std::stop_token token, TrackFlags& flags) {
    auto& audio = *devices.audio;
    auto device = default_device(audio, four_cc("dIn "));
    if (!device) return TrackEnd::fail(device.error());
    auto format = read_stream_format(audio, *device, {four_cc("sfmt"), kInpt, 0}, "input format");
    if (!format) return TrackEnd::fail(format.error());
    if (auto e = check_capture_format(*format, "microphone")) return TrackEnd::fail(*e);
    // A nominal rate that no device can run at (not a number, below 8 kHz)
    // counts as unreadable: the resampler would multiply every input sample
    // thousands of times over.
    double nominal = format->rate;
    if (auto r = read_f64(audio, *device, {four_cc("nsrt"), kGlob, 0}); r && *r >= 8000.0)
        nominal = *r;
    auto io = start_device_io_proc(devices.audio, *device, 0, format->channels, nominal);
    if (!io) return TrackEnd::fail(io.error());
    (void)sender.send(CaptureMessage::of(CaptureMessage::Kind::Ready, Track::Me));
    log_at(logging::Level::Info, "[meeting] microphone at " + plain_number(nominal) + " Hz, " +
                                     std::to_string(format->channels) + " channels");
    const AudioObjectId id = *device;
    DeviceProbes probes;
    // Failing to find a default device counts as a change too. The track then starts over, and the
    // new attempt reports the missing device as a failure.
    probes.default_changed = [&audio, id] {
        auto now = default_device(audio, four_cc("dIn "));
        return !now || *now != id;
    };
    probes.current_rate = [&audio, id] { return read_f64(audio, id, {four_cc("nsrt"), kGlob, 0}); };
    TrackEnd end = pump_track_audio(devices, Track::Me, (*io)->lane(), sender, stop, token, flags,
                                    probes, nominal);
    probes = {};
    // Stops the device and destroys the proc before the next attempt may open the same device
    // again.
    io->reset();
    return end;
}

// One system audio attempt, parallel to run_microphone but on the tap and its aggregate.
TrackEnd run_system_audio(const CaptureDevices& devices, const CaptureSender& sender,
                          const std::atomic<bool>& stop, std::stop_token token, TrackFlags& flags) {
    auto set_up = set_up_system_audio(devices);
    if (!set_up) return TrackEnd::fail(set_up.error());
    SystemAudio sys = std::move(*set_up);
    // After a silence report, a working set-up proves nothing yet. Ready is then held back until
    // watch_system_silence hears sound and sends it.
    if (!flags.silent_reported)
        (void)sender.send(CaptureMessage::of(CaptureMessage::Kind::Ready, Track::Them));
    log_at(logging::Level::Info,
           "[meeting] system audio tap at " + plain_number(sys.rate) + " Hz, " +
               std::to_string(sys.channels) + " channels" +
               (sys.tap->offset != 0 ? " (behind the output device's inputs)" : "") + ", " +
               std::to_string(sys.tap->excluded.size()) + " own processes left out");
    auto& audio = *devices.audio;
    const AudioObjectId output = sys.output_device;
    // Copied out of `sys` because the probes capture these values and are cleared only after the
    // tap object is released.
    const AudioObjectId tap = sys.tap->tap;
    const auto excluded = sys.tap->excluded;
    DeviceProbes probes;
    probes.default_changed = [&audio, output] {
        auto now = default_device(audio, four_cc("dOut"));
        return !now || *now != output;
    };
    // The tap has its own format, so its rate is read from there and not from a device's nominal
    // rate.
    probes.current_rate = [&audio, tap]() -> std::optional<double> {
        auto f = read_stream_format(audio, tap, {four_cc("tfmt"), kGlob, 0}, "tap format");
        if (!f) return std::nullopt;
        return f->rate;
    };
    // True as soon as one of our processes is missing from the list the tap was made with. That
    // process would be recorded, and only a new tap can leave it out.
    probes.helper_started = [&devices, excluded] {
        for (auto object : own_process_objects(devices))
            if (!std::binary_search(excluded.begin(), excluded.end(), object)) return true;
        return false;
    };
    TrackEnd end = pump_track_audio(devices, Track::Them, sys.io->lane(), sender, stop, token,
                                    flags, probes, sys.rate);
    // The IO proc runs on the aggregate that the tap object destroys, so it has to be released
    // first.
    sys.io.reset();
    sys.tap.reset();
    probes = {};
    return end;
}

}  // namespace

// Asks until recording may begin; false means stopped or the receiver gone, which the caller
// treats as the end of the track. Unknown lets the attempt go ahead like Granted. Any other answer
// is asked again after 20 steps, about 2 s.
bool wait_for_track_permission(const CaptureDevices& devices, Track track,
                               const CaptureSender& sender, const std::atomic<bool>& stop,
                               std::stop_token token, TrackFlags& flags) {
    for (;;) {
        auto cancel = [&stop, &token] { return stop.load() || token.stop_requested(); };
        const auto outcome = track == Track::Me
                                 ? devices.permissions->ensure_microphone_permission(cancel)
                                 : devices.permissions->ensure_audio_capture_permission(cancel);
        if (outcome == macos::PermissionState::Granted ||
            outcome == macos::PermissionState::Unknown) {
            flags.denied_reported = false;
            return true;
        }
        if (!flags.denied_reported) {
            log_at(logging::Level::Warn, std::string("[meeting] capture track ") +
                                             track_name(track) + ": permission " +
                                             macos::permission_state_name(outcome));
            // Set before sending, so Denied goes out once per refusal however often the question
            // is repeated; a later grant clears the flag for the next time.
            flags.denied_reported = true;
            if (!sender.send(CaptureMessage::of(CaptureMessage::Kind::Denied, track))) return false;
        }
        if (!wait_steps(devices, 20, stop, token)) return false;
    }
}

// The body of a track's thread: attempts follow one another until a stop is requested or the
// receiver is gone. `stop_flag` is held by value, which keeps the flag behind the `stop` reference
// alive throughout.
void run_capture_track(const CaptureDevices& devices, CaptureSender sender,
                       std::shared_ptr<const std::atomic<bool>> stop_flag, Track track,
                       std::stop_token token) {
    const std::atomic<bool>& stop = *stop_flag;
    if (stop.load() || token.stop_requested()) return;
    // Declared outside the loop on purpose: what was already reported or tried has to be
    // remembered across attempts.
    TrackFlags flags;
    for (;;) {
        // Stays Stop when the permission wait gives up, which ends the thread below.
        TrackEnd end = TrackEnd::stop();
        if (wait_for_track_permission(devices, track, sender, stop, token, flags))
            end = track == Track::Me ? run_microphone(devices, sender, stop, token, flags)
                                     : run_system_audio(devices, sender, stop, token, flags);
        switch (end.kind) {
            case TrackEnd::Kind::Stop:
                return;
            case TrackEnd::Kind::Restart:
                // A restart is only logged, not sent to the receiver, and waits just 100 ms.
                log_at(logging::Level::Info, std::string("[meeting] capture track ") +
                                                 track_name(track) + " starts over: " + end.text);
                (void)wait_steps(devices, 1, stop, token);
                break;
            case TrackEnd::Kind::Fail:
                // A failure is sent and followed by about 1 s of waiting, so a device that stays
                // broken isn't retried in a tight loop.
                if (!sender.send(CaptureMessage::of(CaptureMessage::Kind::Failed, track, end.text)))
                    return;
                (void)wait_steps(devices, 10, stop, token);
                break;
        }
        // The waits above ignore their result, so a stop that came during them is caught here.
        if (stop.load() || token.stop_requested()) return;
    }
}

}  // namespace quillmorne::meeting::capture
