// The simulated CoreAudio devices of meeting capture: scripted signals, IO
// procs called from a real-time thread, process taps and aggregate devices.

#include <cmath>
#include <cstring>
#include <limits>

#include "platform/sim/sim_audio_hardware.h"
#include "platform/sim/sim_clock.h"
#include "util/thread_annotations.h"
#include "util/thread_name.h"

namespace quillmorne::platform::sim {

namespace {
// CoreAudio status codes are four ASCII characters packed with the first in the highest byte:
// 0x21, 0x6f, 0x62, 0x6a read as '!', 'o', 'b', 'j'.
constexpr std::int32_t kBadObject = 0x216f626a;   // '!obj'
constexpr std::int32_t kIllegalOp = 0x6e6f7065;   // 'nope'
constexpr std::int32_t kNotRunning = 0x73746f70;  // 'stop'
const std::uint32_t kGlobScope = four_cc("glob");
const std::uint32_t kInputScope = four_cc("inpt");

// Builds the 40 bytes of an AudioStreamBasicDescription for interleaved PCM, in the machine's byte
// order. Two channels of 32-bit float give flags 1 | 8 = 9 and 2 * (32 / 8) = 8 bytes per frame. A
// packet is one frame, so the same 8 is written as bytes per packet at offset 16 and bytes per
// frame at offset 24. The last four bytes are the reserved field and stay zero.
std::vector<std::uint8_t> stream_description(double rate, std::uint32_t channels,
                                             std::uint32_t bits, bool is_float) {
    std::vector<std::uint8_t> b(40, 0);
    const std::uint32_t format = four_cc("lpcm");
    const std::uint32_t flags = (is_float ? 1u : 4u) | 8u;  // float or signed int, packed
    const std::uint32_t bytes_per_frame = channels * (bits / 8);
    const std::uint32_t one = 1;
    std::memcpy(b.data(), &rate, 8);
    std::memcpy(b.data() + 8, &format, 4);
    std::memcpy(b.data() + 12, &flags, 4);
    std::memcpy(b.data() + 16, &bytes_per_frame, 4);
    std::memcpy(b.data() + 20, &one, 4);
    std::memcpy(b.data() + 24, &bytes_per_frame, 4);
    std::memcpy(b.data() + 28, &channels, 4);
    std::memcpy(b.data() + 32, &bits, 4);
    return b;
}

// A buffer of zero channels counts as one, so {2, 0} gives 3. deliver_once widens such a buffer
// the same way, and the two must agree or the samples would be read from the wrong channels.
std::uint32_t total_channels(const std::vector<std::uint32_t>& buffers) {
    std::uint32_t n = 0;
    for (auto c : buffers) n += std::max<std::uint32_t>(c, 1);
    return n;
}

std::vector<std::uint8_t> f64_bytes(double v) {
    std::vector<std::uint8_t> b(8);
    std::memcpy(b.data(), &v, 8);
    return b;
}
}  // namespace

// Stops and joins the delivery thread here, while the members it reads, such as the procs and the
// mutex, still exist.
SimAudioHardware::~SimAudioHardware() {
    if (io_thread_.joinable()) {
        io_thread_.request_stop();
        io_thread_.join();
    }
}

void SimAudioHardware::set_clock(std::shared_ptr<Clock> clock) {
    util::MutexLock lock(capture_mutex_);
    clock_ = std::move(clock);
}

// Publishes the format, nominal rate and stream layout as properties first, then swaps the signal
// that deliver_once plays. Setting a signal is also what makes the device known to create_io_proc.
void SimAudioHardware::set_input_signal(AudioObjectId device, Signal signal) {
    const std::uint32_t channels = total_channels(signal.buffers);
    set_raw(device, {four_cc("sfmt"), kInputScope, 0},
            stream_description(signal.rate, channels, signal.bits, signal.is_float));
    // The nominal rate can be scripted to differ from the rate in the stream format; without one
    // the two are equal.
    set_raw(device, {four_cc("nsrt"), kGlobScope, 0},
            f64_bytes(signal.nominal_rate.value_or(signal.rate)));
    set_stream_layout(device, kInputScope, signal.buffers);
    util::MutexLock lock(capture_mutex_);
    // The delivered count is in frames at the old rate, so a rate change restarts the timeline.
    // Going from 48000 to 16000 Hz after one second would otherwise leave 48000 frames delivered
    // against a target of 16000, and the proc would hear nothing for two more seconds.
    for (auto& [id, p] : procs_)
        if (p.device == device && p.rate != signal.rate && clock_) {
            p.epoch_ns = clock_->uptime_raw_ns();
            p.delivered = 0;
            p.rate = signal.rate;
        }
    signals_[device] = std::move(signal);
}

void SimAudioHardware::set_system_audio(Signal signal) {
    std::vector<AudioObjectId> taps;
    {
        util::MutexLock lock(capture_mutex_);
        system_audio_ = signal;
        // The tap list is copied because on_tap_created takes capture_mutex_ itself; calling it
        // for each tap republishes the format that goes with the new signal.
        taps = taps_;
    }
    for (auto tap : taps) on_tap_created(tap);
}

// Device 0 stands for the system audio and so reaches the procs on aggregate devices; another id
// reaches the procs on that device alone.
void SimAudioHardware::set_delivering(AudioObjectId device, bool delivering) {
    util::MutexLock lock(capture_mutex_);
    delivering_[device] = delivering;
    // Time spent silent must not be made up later. Without this restart, five seconds off at 48000
    // Hz would come due at once as 240000 frames. The position in the signal is kept, so playback
    // goes on from where it stopped.
    if (delivering && clock_)
        for (auto& [id, p] : procs_) {
            const bool tapped = aggregates_.count(p.device) > 0;
            if (p.device == device || (device == 0 && tapped)) {
                p.epoch_ns = clock_->uptime_raw_ns();
                p.delivered = 0;
            }
        }
}

// Queues extra frames on top of what the clock makes due: 500 ms at 48000 Hz adds 24000, handed
// over in the next delivery pass. The count uses the rate set by start_device, so a proc that was
// never started gains nothing.
void SimAudioHardware::burst(AudioObjectId device, std::chrono::nanoseconds audio) {
    util::MutexLock lock(capture_mutex_);
    for (auto& [id, p] : procs_)
        if (p.device == device)
            p.extra +=
                static_cast<std::uint64_t>(p.rate * static_cast<double>(audio.count()) / 1e9);
}

void SimAudioHardware::set_tap_only_refused(bool refused) {
    util::MutexLock lock(capture_mutex_);
    tap_only_refused_ = refused;
}

void SimAudioHardware::set_tap_description_class_present(bool present) {
    util::MutexLock lock(capture_mutex_);
    tap_class_present_ = present;
}

void SimAudioHardware::set_string(AudioObjectId object, AudioPropertyAddress address,
                                  std::optional<std::string> value) {
    util::MutexLock lock(capture_mutex_);
    // A null value is stored too, and get_string_property then answers success with no string.
    strings_[key(object, address)] = std::move(value);
}

void SimAudioHardware::add_audio_process(AudioObjectId object, std::int32_t pid,
                                         const std::string& bundle_id, bool running_input,
                                         bool running_output) {
    add_process_object(object, pid, running_input);
    set_u32(object, {four_cc("piro"), kGlobScope, 0}, running_output ? 1 : 0);
    set_string(object, {four_cc("pbid"), kGlobScope, 0}, bundle_id);
}

// Registers a tap and publishes its UID and format. It also runs again for existing taps when the
// system audio changes, which is why the tap is added only if it is not listed yet. With no system
// audio set, the tap describes a single stereo buffer.
void SimAudioHardware::on_tap_created(AudioObjectId tap) {
    Signal signal;
    {
        util::MutexLock lock(capture_mutex_);
        if (std::find(taps_.begin(), taps_.end(), tap) == taps_.end()) taps_.push_back(tap);
        if (system_audio_)
            signal = *system_audio_;
        else
            signal.buffers = {2};
        strings_[key(tap, {four_cc("tuid"), kGlobScope, 0})] = "sim-tap-" + std::to_string(tap);
    }
    set_raw(tap, {four_cc("tfmt"), kGlobScope, 0},
            stream_description(signal.rate, total_channels(signal.buffers), signal.bits,
                               signal.is_float));
}

// Procs on the removed device stay registered, but signal_for no longer finds a signal for them,
// so their callbacks cease.
void SimAudioHardware::on_object_removed(AudioObjectId object) {
    util::MutexLock lock(capture_mutex_);
    signals_.erase(object);
    std::erase(taps_, object);
}

// Registers the callback for a device that has an input signal or is an aggregate; other ids are
// refused. The id comes from a counter that only goes up, and delivery begins with start_device.
std::int32_t SimAudioHardware::create_io_proc(AudioObjectId device, AudioIoProc proc, void* client,
                                              AudioIoProcId& id) {
    if (!proc) return kIllegalOp;
    util::MutexLock lock(capture_mutex_);
    if (!signals_.count(device) && !aggregates_.count(device)) return kBadObject;
    id = next_proc_++;
    procs_[id] = IoProcEntry{device, proc, client};
    return 0;
}

// The id must belong to the given device. deliver_once holds capture_mutex_ while it calls the
// procs, so when another thread's call returns from here, no callback is still using the client
// pointer.
std::int32_t SimAudioHardware::destroy_io_proc(AudioObjectId device, AudioIoProcId id) {
    util::MutexLock lock(capture_mutex_);
    auto it = procs_.find(id);
    if (it == procs_.end() || it->second.device != device) return kBadObject;
    procs_.erase(it);
    return 0;
}

// Begins a fresh timeline for the proc at the current clock time, so frames are counted from this
// start and not from an earlier one. An aggregate may start before any system audio is set, with
// rate 0; an ordinary device needs its signal.
std::int32_t SimAudioHardware::start_device(AudioObjectId device, AudioIoProcId id) {
    util::MutexLock lock(capture_mutex_);
    auto it = procs_.find(id);
    if (it == procs_.end() || it->second.device != device) return kBadObject;
    if (!clock_) return kNotRunning;
    // A device that has stopped delivering still starts.
    double rate = 0;
    if (auto s = signals_.find(device); s != signals_.end())
        rate = s->second.rate;
    else if (aggregates_.count(device) && system_audio_)
        rate = system_audio_->rate;
    else if (!aggregates_.count(device))
        return kBadObject;
    auto& p = it->second;
    p.running = true;
    p.epoch_ns = clock_->uptime_raw_ns();
    p.delivered = 0;
    p.rate = rate;
    // One thread serves all the procs. It is created at the first start and runs until the
    // destructor, so stopping a device only clears its running flag.
    if (!io_thread_.joinable()) {
        // On the simulated clock, its settle() waits for the new thread until
        // it first sleeps, so a test never moves time before that.
        auto sim = std::dynamic_pointer_cast<SimClock>(clock_);
        // Taken before the thread exists and answered by hold_taken inside it; taking it in the
        // new thread instead would leave a gap in which the simulated time could move.
        if (sim) sim->hold();
        io_thread_ = std::jthread([this, sim](std::stop_token stop) {
            if (sim) sim->hold_taken();
            deliver(stop);
        });
    }
    return 0;
}

// Waits for a delivery pass in progress, because that pass holds the same lock; the proc stays
// registered and can be started again.
std::int32_t SimAudioHardware::stop_device(AudioObjectId device, AudioIoProcId id) {
    util::MutexLock lock(capture_mutex_);
    auto it = procs_.find(id);
    if (it == procs_.end() || it->second.device != device) return kBadObject;
    it->second.running = false;
    return 0;
}

bool SimAudioHardware::tap_description_class_present() {
    util::MutexLock lock(capture_mutex_);
    return tap_class_present_;
}

// Works in three steps: reserve an id, read the sub-devices' stream layouts, then register the
// aggregate and publish its combined layout. The lock is released for the middle step, which goes
// through the public property calls.
std::int32_t SimAudioHardware::create_aggregate_device(
    const AggregateDeviceDescription& description, AudioObjectId& device) {
    Aggregate aggregate;
    std::vector<std::uint32_t> layout;
    {
        util::MutexLock lock(capture_mutex_);
        if (description.sub_device_uids.empty() && tap_only_refused_) return kIllegalOp;
        for (const auto& t : description.taps) aggregate.taps.push_back(t.uid);
        device = next_aggregate_++;
    }
    // The sub-device's inputs come first.
    for (const auto& uid : description.sub_device_uids) {
        const std::string prefix = "sim-device-";
        // Only the UIDs that get_string_property makes up, such as "sim-device-7", can be traced
        // back to an object id; another UID adds no channels.
        if (uid.rfind(prefix, 0) != 0) continue;
        const auto sub = static_cast<AudioObjectId>(std::stoul(uid.substr(prefix.size())));
        auto size = get_property_data_size(sub, {four_cc("slay"), kInputScope, 0});
        auto data = get_property_data(sub, {four_cc("slay"), kInputScope, 0}, size.size);
        if (data.status == 0 && data.bytes.size() >= 8) {
            std::uint32_t n = 0;
            std::memcpy(&n, data.bytes.data(), 4);
            // The bytes are an AudioBufferList: a 4-byte count, 4 bytes of padding, then 16 bytes
            // per buffer beginning with its channel count. Buffer 0 is read at offset 8 and buffer
            // 1 at offset 24. The size test keeps a count larger than the data from reading past
            // the end.
            for (std::uint32_t i = 0; i < n && 8 + 16 * i + 4 <= data.bytes.size(); ++i) {
                std::uint32_t c = 0;
                std::memcpy(&c, data.bytes.data() + 8 + 16 * i, 4);
                aggregate.leading.push_back(c);
            }
        }
    }
    {
        util::MutexLock lock(capture_mutex_);
        aggregates_[device] = aggregate;
        strings_[key(device, {four_cc("uid "), kGlobScope, 0})] = description.uid;
        layout = aggregate.leading;
        // All the taps together add one buffer after the sub-device's. A mono microphone and a
        // stereo system signal publish {1, 2}; the tap part is taken as stereo while no system
        // audio is set.
        if (!aggregate.taps.empty())
            layout.push_back(system_audio_ ? total_channels(system_audio_->buffers) : 2);
    }
    set_stream_layout(device, kInputScope, layout);
    return 0;
}

std::int32_t SimAudioHardware::destroy_aggregate_device(AudioObjectId device) {
    {
        util::MutexLock lock(capture_mutex_);
        if (!aggregates_.erase(device)) return kBadObject;
        // The procs go with their device, so a later stop or destroy call with one of their ids
        // answers kBadObject.
        std::erase_if(procs_, [device](const auto& e) { return e.second.device == device; });
    }
    remove_object(device);
    return 0;
}

// Replaces the taps of an existing aggregate and keeps its leading sub-device buffers. An empty
// list takes the tap buffer out of the layout, and signal_for then delivers nothing for this
// device.
std::int32_t SimAudioHardware::set_aggregate_tap_list(AudioObjectId device,
                                                      const std::vector<std::string>& tap_uids) {
    std::vector<std::uint32_t> layout;
    {
        util::MutexLock lock(capture_mutex_);
        auto it = aggregates_.find(device);
        if (it == aggregates_.end()) return kBadObject;
        it->second.taps = tap_uids;
        layout = it->second.leading;
        if (!tap_uids.empty())
            layout.push_back(system_audio_ ? total_channels(system_audio_->buffers) : 2);
    }
    set_stream_layout(device, kInputScope, layout);
    return 0;
}

AudioString SimAudioHardware::get_string_property(AudioObjectId object,
                                                  const AudioPropertyAddress& address) {
    {
        // Scripted strings win over the made-up UID below. This lock ends with its block, so
        // capture_mutex_ is not held while mutex_ is taken.
        util::MutexLock lock(capture_mutex_);
        auto it = strings_.find(key(object, address));
        if (it != strings_.end()) return {0, it->second};
    }
    // Every device has a UID.
    if (address.selector == four_cc("uid ")) {
        util::MutexLock lock(mutex_);
        // An object counts as existing when it has at least one property; otherwise the call fails
        // with kBadObject.
        for (const auto& [k, v] : properties_)
            if (std::get<0>(k) == object) return {0, "sim-device-" + std::to_string(object)};
    }
    return {kBadObject, std::nullopt};
}

SimAudioHardware::CaptureState SimAudioHardware::capture_state() const {
    util::MutexLock lock(capture_mutex_);
    CaptureState s;
    s.io_procs = procs_.size();
    // A stopped proc still counts in io_procs until it is destroyed, so the two numbers tell a
    // stopped capture from one taken down.
    for (const auto& [id, p] : procs_) s.running += p.running ? 1 : 0;
    s.aggregates = aggregates_.size();
    s.taps = taps_.size();
    return s;
}

// Caller holds capture_mutex_.
const SimAudioHardware::Signal* SimAudioHardware::signal_for(AudioObjectId device,
                                                             std::vector<std::uint32_t>& layout,
                                                             std::size_t& lead_channels) const {
    // Finds what a device plays now, or null when it should get no callbacks. The pointer leads
    // into the members, so it is valid only while the caller keeps the lock. layout receives the
    // buffers to hand over, and lead_channels how many channels come before the signal's own.
    lead_channels = 0;
    if (auto it = signals_.find(device); it != signals_.end()) {
        // A device with no entry here delivers; only an explicit false silences it.
        auto d = delivering_.find(device);
        if (d != delivering_.end() && !d->second) return nullptr;
        layout = it->second.buffers;
        return &it->second;
    }
    if (auto it = aggregates_.find(device); it != aggregates_.end()) {
        // An aggregate plays the system audio when it lists a tap UID and some tap exists.
        if (!system_audio_ || it->second.taps.empty() || taps_.empty()) return nullptr;
        auto d = delivering_.find(0);
        if (d != delivering_.end() && !d->second) return nullptr;
        // The sub-device's channels are placed first and carry silence. With leading {1} and a
        // stereo signal in one buffer, the layout is {1, 2} and lead_channels is 1.
        layout = it->second.leading;
        lead_channels = total_channels(layout);
        layout.insert(layout.end(), system_audio_->buffers.begin(), system_audio_->buffers.end());
        return &*system_audio_;
    }
    return nullptr;
}

void SimAudioHardware::deliver(std::stop_token stop) {
    util::set_current_thread_name("sim-audio-io");
    // The copy lets the thread sleep without holding the lock. On the first run this block also
    // waits for start_device, which still holds the mutex while it creates the thread.
    std::shared_ptr<Clock> clock;
    {
        util::MutexLock lock(capture_mutex_);
        clock = clock_;
    }
    while (!stop.stop_requested()) {
        // A false result ends the thread, so a stop does not have to wait for another pass.
        if (!clock->sleep_for(std::chrono::milliseconds(10), stop)) break;
        deliver_once();
    }
}

// Runs one pass over the started procs: works out the frames due since each one's start, then
// hands them over in callback-sized pieces. The lock is held throughout, so neither the procs nor
// the signal can change between two callbacks.
void SimAudioHardware::deliver_once() {
    util::MutexLock lock(capture_mutex_);
    const std::uint64_t now = clock_->uptime_raw_ns();
    std::vector<std::vector<float>> data;
    std::vector<AudioBufferView> views;
    for (auto& [id, p] : procs_) {
        if (!p.running) continue;
        std::vector<std::uint32_t> layout;
        std::size_t lead = 0;
        const Signal* signal = signal_for(p.device, layout, lead);
        if (!signal || signal->rate <= 0 || !std::isfinite(signal->rate)) continue;
        const double elapsed = static_cast<double>(now > p.epoch_ns ? now - p.epoch_ns : 0) / 1e9;
        // Counted from the start and not per pass, so rounding does not add up. At 22050 Hz, 10 ms
        // makes 220.5 frames: 220 are delivered first, and at 20 ms the target of 441 makes 221
        // due.
        const auto target = static_cast<std::uint64_t>(elapsed * signal->rate);
        std::uint64_t due = (target > p.delivered ? target - p.delivered : 0) + p.extra;
        // A clock that jumps far ahead: the device skips what it could not play.
        due = std::min<std::uint64_t>(due, static_cast<std::uint64_t>(signal->rate * 10));
        p.delivered = std::max(p.delivered, target);
        p.extra = 0;
        const std::uint32_t source_channels = total_channels(signal->buffers);
        // Whole frames only: five samples over two channels make two frames, and the odd sample is
        // not played. An empty signal gives zero frames, which plays as silence.
        const std::size_t source_frames =
            signal->samples.size() / std::max<std::uint32_t>(source_channels, 1);
        while (due > 0) {
            // The last piece may be shorter: 1200 frames due with 512 per callback arrive as 512,
            // 512 and 176.
            const auto n = static_cast<std::uint32_t>(std::min<std::uint64_t>(
                due, std::max<std::uint32_t>(signal->frames_per_callback, 1)));
            data.assign(layout.size(), {});
            views.assign(layout.size(), {});
            // Runs across the buffers, so that channels are numbered through the whole layout and
            // not within one buffer.
            std::size_t channel = 0;
            for (std::size_t b = 0; b < layout.size(); ++b) {
                const std::uint32_t width = std::max<std::uint32_t>(layout[b], 1);
                data[b].assign(static_cast<std::size_t>(n) * width, 0.0f);
                for (std::uint32_t f = 0; f < n; ++f)
                    for (std::uint32_t c = 0; c < width; ++c) {
                        const std::size_t ch = channel + c;
                        // Skipped samples keep the 0.0 they were given above, so the leading
                        // channels and an empty signal are heard as silence.
                        if (ch < lead || source_frames == 0) continue;
                        std::uint64_t frame = p.position + f;
                        // Past its end a looping signal wraps, so frame 1000 of an 800-frame
                        // signal plays frame 200; one that does not loop leaves silence while
                        // callbacks go on.
                        if (frame >= source_frames) {
                            if (!signal->loop) continue;
                            frame %= source_frames;
                        }
                        // Both sides are interleaved. With layout {1, 2} and lead 1, the second
                        // buffer's channels are numbered 1 and 2 and read source channels 0 and 1.
                        data[b][static_cast<std::size_t>(f) * width + c] =
                            signal->samples[frame * source_channels + (ch - lead)];
                    }
                channel += width;
                views[b].data = data[b].data();
                views[b].channels = layout[b];
                // A signal can ask for a reported size of zero; the data pointer and channel count
                // are still filled in, so only the size misleads the callback.
                views[b].byte_size =
                    signal->zero_byte_size ? 0 : static_cast<std::uint32_t>(data[b].size() * 4);
            }
            // The views point into data, which is rebuilt for the next piece, so the callback must
            // copy what it wants to keep.
            p.proc(views.data(), static_cast<std::uint32_t>(views.size()), p.client);
            p.position += n;
            due -= n;
        }
    }
}

namespace {
// Reads a signal from an operation's arguments. The rate, buffers and samples are checked strictly
// and answer an error, while most of the optional settings keep their defaults when the value has
// the wrong type.
util::Result<SimAudioHardware::Signal> signal_of(const Json& a) {
    SimAudioHardware::Signal s;
    if (!a.contains("rate") || !a["rate"].is_number())
        return util::make_error("rate must be a number");
    s.rate = a["rate"].get<double>();
    // Written as a negated range so that a NaN, which fails both comparisons, is refused too.
    if (!(s.rate > 0 && s.rate <= 768000))
        return util::make_error("rate must be above 0 and at most 768000");
    if (a.contains("buffers")) {
        if (!a["buffers"].is_array() || a["buffers"].empty() || a["buffers"].size() > 128)
            return util::make_error("buffers must be a list of channel counts");
        s.buffers.clear();
        for (const auto& b : a["buffers"]) {
            if (!b.is_number_integer() || b.get<std::int64_t>() < 0 || b.get<std::int64_t>() > 256)
                return util::make_error("buffers must be a list of channel counts");
            s.buffers.push_back(b.get<std::uint32_t>());
        }
        // Each callback builds every buffer: keep one callback's audio small.
        if (total_channels(s.buffers) > 256)
            return util::make_error("buffers must hold at most 256 channels in all");
    }
    if (a.contains("samples")) {
        if (!a["samples"].is_array()) return util::make_error("samples must be a list");
        // JSON numbers cannot express NaN or the infinities, so these three are given as text.
        for (const auto& v : a["samples"]) {
            if (v.is_number())
                s.samples.push_back(v.get<float>());
            else if (v == "nan")
                s.samples.push_back(std::numeric_limits<float>::quiet_NaN());
            else if (v == "inf")
                s.samples.push_back(std::numeric_limits<float>::infinity());
            else if (v == "-inf")
                s.samples.push_back(-std::numeric_limits<float>::infinity());
            else
                return util::make_error("samples must be numbers, \"nan\", \"inf\" or \"-inf\"");
        }
    }
    // Unlike the settings below, a "loop" of the wrong type sets the value to false instead of
    // keeping the default.
    if (a.contains("loop")) s.loop = a["loop"].is_boolean() && a["loop"].get<bool>();
    if (a.contains("bits") && a["bits"].is_number_integer() && a["bits"].get<std::int64_t>() >= 0 &&
        a["bits"].get<std::int64_t>() <= 64)
        s.bits = a["bits"].get<std::uint32_t>();
    if (a.contains("float") && a["float"].is_boolean()) s.is_float = a["float"].get<bool>();
    if (a.contains("nominalRate") && a["nominalRate"].is_number())
        s.nominal_rate = a["nominalRate"].get<double>();
    // Out-of-range values are pulled in rather than refused: 0 becomes 1 and 50000 becomes 16384.
    if (a.contains("framesPerCallback") && a["framesPerCallback"].is_number_integer())
        s.frames_per_callback = static_cast<std::uint32_t>(
            std::clamp<std::int64_t>(a["framesPerCallback"].get<std::int64_t>(), 1, 16384));
    return s;
}
// Zero is accepted only where allow_zero is set, for the operation in which it means the system
// audio. The upper bound is the largest 32-bit id, so the cast below loses nothing.
util::Result<AudioObjectId> device_of(const Json& a, bool allow_zero) {
    auto d = args::integer(a, "device");
    if (!d || *d < (allow_zero ? 0 : 1) || *d > 0xFFFFFFFFLL)
        return util::make_error("device must be a positive id");
    return static_cast<AudioObjectId>(*d);
}
}  // namespace

// Each handler checks its arguments before it touches the device, so a refused operation changes
// nothing. The handlers hold a shared pointer to the device and keep it alive for as long as they
// exist.
void SimAudioHardware::register_capture_operations(const std::shared_ptr<SimAudioHardware>& self,
                                                   World& world) {
    (void)world.add_operation("audio.set_input_signal",
                              [self](const Json& a) -> util::Result<Json> {
                                  auto device = device_of(a, false);
                                  if (!device) return util::make_error(device.error());
                                  auto s = signal_of(a);
                                  if (!s) return util::make_error(s.error());
                                  self->set_input_signal(*device, std::move(*s));
                                  return Json(nullptr);
                              });
    (void)world.add_operation("audio.set_system_audio",
                              [self](const Json& a) -> util::Result<Json> {
                                  auto s = signal_of(a);
                                  if (!s) return util::make_error(s.error());
                                  self->set_system_audio(std::move(*s));
                                  return Json(nullptr);
                              });
    (void)world.add_operation("audio.set_delivering", [self](const Json& a) -> util::Result<Json> {
        // The one operation that takes device 0, which set_delivering reads as the system audio.
        auto device = device_of(a, true);
        if (!device) return util::make_error(device.error());
        if (!a.contains("delivering") || !a["delivering"].is_boolean())
            return util::make_error("delivering must be a boolean");
        self->set_delivering(*device, a["delivering"].get<bool>());
        return Json(nullptr);
    });
    (void)world.add_operation("audio.burst", [self](const Json& a) -> util::Result<Json> {
        auto device = device_of(a, false);
        auto ms = args::integer(a, "ms");
        if (!device || !ms || *ms < 0 || *ms > 60'000)
            return util::make_error("device and ms (0 to 60000) are required");
        self->burst(*device, std::chrono::milliseconds(*ms));
        return Json(nullptr);
    });
    (void)world.add_operation("audio.refuse_tap_only", [self](const Json& a) -> util::Result<Json> {
        if (!a.contains("refuse") || !a["refuse"].is_boolean())
            return util::make_error("refuse must be a boolean");
        self->set_tap_only_refused(a["refuse"].get<bool>());
        return Json(nullptr);
    });
    (void)world.add_operation("audio.set_tap_class", [self](const Json& a) -> util::Result<Json> {
        if (!a.contains("present") || !a["present"].is_boolean())
            return util::make_error("present must be a boolean");
        self->set_tap_description_class_present(a["present"].get<bool>());
        return Json(nullptr);
    });
    (void)world.add_operation(
        "audio.add_audio_process", [self](const Json& a) -> util::Result<Json> {
            auto object = args::integer(a, "object");
            auto pid = args::integer(a, "pid");
            if (!object || !pid || *object <= 0 || *object > 0xFFFFFFFFLL)
                return util::make_error("object and pid must be integers");
            // Both flags are required; the error names the first one that is missing or not a
            // boolean.
            for (const char* k : {"runningInput", "runningOutput"})
                if (!a.contains(k) || !a[k].is_boolean())
                    return util::make_error(std::string(k) + " must be a boolean");
            std::string bundle;
            if (a.contains("bundleId") && a["bundleId"].is_string())
                bundle = a["bundleId"].get<std::string>();
            self->add_audio_process(static_cast<AudioObjectId>(*object),
                                    static_cast<std::int32_t>(*pid), bundle,
                                    a["runningInput"].get<bool>(), a["runningOutput"].get<bool>());
            return Json(nullptr);
        });
    (void)world.add_operation("audio.capture_state", [self](const Json&) -> util::Result<Json> {
        auto s = self->capture_state();
        Json out = Json::object();
        out["ioProcs"] = s.io_procs;
        out["running"] = s.running;
        out["aggregates"] = s.aggregates;
        out["taps"] = s.taps;
        return out;
    });
}

}  // namespace quillmorne::platform::sim
