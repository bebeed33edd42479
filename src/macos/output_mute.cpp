/*
 * Silences the default output for a recording and later gives back the earlier state. A mute
 * request pauses playing media, saves the device's values, mutes it and schedules one repeat; a
 * restore resumes the media and writes the saved values back. request_lock_ lets one of the two
 * run at a time, while media_lock_ guards the paused pid and saved_lock_ the saved values. Two
 * counters let a restore cancel mutes that still wait for the request lock, and restore_epoch_
 * cancels a scheduled repeat.
 */
#include "macos/output_mute.h"

#include <algorithm>
#include <chrono>
#include <cstring>

#include "util/thread_annotations.h"

namespace quillmorne::macos {

using namespace std::chrono_literals;
using platform::AudioObjectId;
using platform::AudioPropertyAddress;

namespace audio {

U32Read read_u32(AudioHardware& hw, AudioObjectId object, AudioPropertyAddress address) {
    auto data = hw.get_property_data(object, address, 4);
    U32Read out;
    out.status = data.status;
    if (data.status == 0 && data.bytes.size() >= 4) std::memcpy(&out.value, data.bytes.data(), 4);
    return out;
}

std::optional<float> read_f32(AudioHardware& hw, AudioObjectId object,
                              AudioPropertyAddress address) {
    auto data = hw.get_property_data(object, address, 4);
    if (data.status != 0 || data.bytes.size() < 4) return std::nullopt;
    float value;
    std::memcpy(&value, data.bytes.data(), 4);
    return value;
}

std::int32_t write_u32(AudioHardware& hw, AudioObjectId object, AudioPropertyAddress address,
                       std::uint32_t v) {
    std::vector<std::uint8_t> bytes(4);
    std::memcpy(bytes.data(), &v, 4);
    return hw.set_property_data(object, address, bytes);
}

std::int32_t write_f32(AudioHardware& hw, AudioObjectId object, AudioPropertyAddress address,
                       float v) {
    std::vector<std::uint8_t> bytes(4);
    std::memcpy(bytes.data(), &v, 4);
    return hw.set_property_data(object, address, bytes);
}

U32Read default_device(AudioHardware& hw, std::uint32_t selector) {
    return read_u32(hw, platform::kAudioSystemObject, {selector, kScopeGlobal, kElementMain});
}

}  // namespace audio

namespace {

std::string status_text(const char* what, std::int32_t status) {
    return std::string(what) + " (status " + std::to_string(status) + ")";
}

bool volume_settable(platform::AudioHardware& hw, AudioObjectId device,
                     AudioPropertyAddress address) {
    auto s = hw.is_property_settable(device, address);
    return s.status == 0 && s.settable;
}

constexpr AudioPropertyAddress mute_address() {
    return {audio::kMute, audio::kScopeOutput, audio::kElementMain};
}
constexpr AudioPropertyAddress volume_address(std::uint32_t element) {
    return {audio::kVolumeScalar, audio::kScopeOutput, element};
}

}  // namespace

util::Result<bool> get_device_mute(platform::AudioHardware& hw, AudioObjectId device,
                                   std::uint32_t scope) {
    AudioPropertyAddress address{audio::kMute, scope, audio::kElementMain};
    // A missing control and a failed read are both errors here, and mute_default_output falls back
    // to the volumes for either.
    if (!hw.has_property(device, address)) return util::make_error("device has no mute control");
    auto read = audio::read_u32(hw, device, address);
    if (read.status != 0) return util::make_error(status_text("get mute failed", read.status));
    return read.value != 0;
}

ChannelRange device_volume_channels(platform::AudioHardware& hw, AudioObjectId device,
                                    std::uint32_t scope) {
    AudioPropertyAddress address{audio::kStreamConfiguration, scope, audio::kElementMain};
    // Used when the configuration cannot be read or names no channel: channels 1 to 8 are then
    // probed, and callers skip those that do not answer.
    const ChannelRange fallback{1, 8};
    auto size = hw.get_property_data_size(device, address);
    if (size.status != 0 || size.size < 4) return fallback;
    auto data = hw.get_property_data(device, address, size.size);
    if (data.status != 0 || data.bytes.size() < 4) return fallback;
    std::uint32_t buffers;
    std::memcpy(&buffers, data.bytes.data(), 4);
    if (buffers == 0) return fallback;
    // Sums the channels over the buffers: two stereo buffers take 40 bytes, with counts at bytes 8
    // and 24, and give the range 1..4.
    std::uint64_t channels = 0;
    for (std::uint64_t i = 0; i < buffers; ++i) {
        // Buffer i's channel count sits at bytes 8 + 16i .. 12 + 16i.
        std::uint64_t end = 12 + 16 * i;
        if (end > data.bytes.size()) break;
        std::uint32_t count;
        std::memcpy(&count, data.bytes.data() + end - 4, 4);
        channels += count;
    }
    if (channels == 0) return fallback;
    if (channels > 0xFFFFFFFFull) channels = 0xFFFFFFFFull;
    return ChannelRange{1, static_cast<std::uint32_t>(channels)};
}

void post_media_play_pause_key(platform::InputSynth& synth, platform::Clock& clock) {
    if (!synth.event_class_present()) return;
    struct KeyEvent {
        std::uint64_t flags;
        std::int64_t data1;
    };
    // Media key 16 (play) in bits 16..31, key state in bits 8..15.
    constexpr KeyEvent events[] = {{0xa00, 0x100a00}, {0xb00, 0x100b00}};
    // The two events form one key press: in 0x100a00 the 0x10 is key 16 and 0x0a its down state,
    // and the 0x0b of the second is the release. The sleep follows only an event that was posted.
    for (const auto& e : events) {
        platform::SystemDefinedEvent event;
        event.type = 14;
        event.modifier_flags = e.flags;
        event.subtype = 8;
        event.data1 = e.data1;
        event.data2 = -1;
        if (synth.post_system_defined(event)) clock.sleep_for(20ms);
    }
}

OutputMute::OutputMute(const platform::Ports& ports, NowPlayingQuery query, LogSink log,
                       std::shared_ptr<runtime::DelayedTasks> tasks)
    : hw_(ports.audio_hardware),
      synth_(ports.input_synth),
      clock_(ports.clock),
      query_(std::move(query)),
      log_(std::move(log)),
      tasks_(std::move(tasks)) {
    // own_tasks_ is set only for a queue created here, which lets stop() leave a queue passed in
    // by the caller running.
    if (!tasks_) {
        own_tasks_ = std::make_shared<runtime::DelayedTasks>(clock_, "output-reapply");
        tasks_ = own_tasks_;
    }
    if (!query_) {
        bridge_ = std::make_shared<MediaBridge>(ports);
        query_ = [bridge = bridge_] { return bridge->query(); };
    }
    if (!log_) log_ = log_file_sink();
}

OutputMute::~OutputMute() { stop(); }

void OutputMute::stop() {
    // The gate is closed as well because a queue from the caller keeps running and may still hold
    // a scheduled repeat.
    gate_.close();
    if (own_tasks_) own_tasks_->stop();
}

void OutputMute::post_media_play_pause_key() { macos::post_media_play_pause_key(*synth_, *clock_); }

std::optional<std::int32_t> OutputMute::paused_media_pid() const {
    util::MutexLock lock(media_lock_);
    return paused_media_pid_;
}

std::vector<SavedOutputState> OutputMute::saved_output() const {
    util::MutexLock lock(saved_lock_);
    return saved_output_;
}

int OutputMute::pause_now_playing_media() {
    util::MutexLock lock(media_lock_);
    // A pid still recorded from an earlier pause is kept for the restore. The key is not pressed
    // again, since it toggles and could start playback.
    if (paused_media_pid_) return 0;
    auto first = query_();
    if (!first || !first->playing || first->pid <= 0) return 0;
    post_media_play_pause_key();
    std::optional<NowPlayingState> after;
    // Repeats only while the query gives no answer; an answer that says still playing is final.
    // The waits and queries run with media_lock_ held, so paused_media_pid() blocks meanwhile.
    for (int attempt = 0; attempt < 3 && !after; ++attempt) {
        clock_->sleep_for(400ms);
        after = query_();
    }
    if (!after) {
        log_("[media] pause not verifiable; nothing will be resumed");
        return 0;
    }
    // The pause is credited to this key press only if the same process has stopped playing;
    // otherwise no pid is recorded and the restore will not press the key.
    if (after->pid == first->pid && !after->playing) {
        paused_media_pid_ = first->pid;
        return 1;
    }
    return 0;
}

// Finds the device's entry or appends an empty one. The caller holds saved_lock_, and the
// reference is good only until saved_output_ next grows or is swapped.
SavedOutputState& OutputMute::saved_entry(AudioObjectId device) {
    for (auto& s : saved_output_)
        if (s.device == device) return s;
    saved_output_.push_back(SavedOutputState{device, std::nullopt, {}});
    return saved_output_.back();
}

// Runs with saved_lock_ held. True means the output is silenced, false that the device offers
// neither a readable mute control nor a usable volume. An error may leave some volumes at zero,
// with their old values saved.
util::Result<bool> OutputMute::mute_default_output() {
    auto& hw = *hw_;
    auto device = audio::default_device(hw, audio::kDefaultOutputDevice);
    if (device.status != 0 || device.value == 0)
        return util::make_error(status_text("default audio device unavailable", device.status));
    const AudioObjectId id = device.value;

    auto mute = get_device_mute(hw, id, audio::kScopeOutput);
    if (mute) {
        // A value saved earlier (by a mute not restored yet, or kept by a
        // failed restore) is the one to give back; it is never replaced.
        auto& entry = saved_entry(id);
        if (!entry.previous_mute) entry.previous_mute = mute.value();
        // A device that was muted already is saved as muted and not written, so the restore leaves
        // it muted.
        if (!mute.value()) {
            auto status = audio::write_u32(hw, id, mute_address(), 1);
            if (status != 0) return util::make_error(status_text("set mute failed", status));
        }
        return true;
    }

    std::vector<std::pair<std::uint32_t, float>> volumes;
    std::optional<float> main_value;
    if (volume_settable(hw, id, volume_address(audio::kElementMain)))
        main_value = audio::read_f32(hw, id, volume_address(audio::kElementMain));
    if (main_value) {
        volumes.emplace_back(audio::kElementMain, *main_value);
    } else {
        auto range = device_volume_channels(hw, id, audio::kScopeOutput);
        for (std::uint64_t ch = range.first; ch <= range.last; ++ch) {
            const auto element = static_cast<std::uint32_t>(ch);
            if (!volume_settable(hw, id, volume_address(element))) continue;
            if (auto v = audio::read_f32(hw, id, volume_address(element)))
                volumes.emplace_back(element, *v);
        }
    }
    // Returns before an entry is made, so an unsupported device leaves nothing to restore.
    if (volumes.empty()) return false;
    // Every element this mute zeroes is saved unless it is saved already, so
    // a restore gives each one back (also those after a failing write).
    auto& entry = saved_entry(id);
    // A repeat reads the zeros written by the first mute, so saved values must win: after 0.6 was
    // saved, a later reading of 0.0 is ignored.
    for (const auto& [element, value] : volumes) {
        const bool saved = std::any_of(entry.volumes.begin(), entry.volumes.end(),
                                       [e = element](const auto& v) { return v.first == e; });
        if (!saved) entry.volumes.emplace_back(element, value);
    }
    for (const auto& [element, previous] : volumes) {
        (void)previous;
        auto status = audio::write_f32(hw, id, volume_address(element), 0.0f);
        if (status != 0) return util::make_error(status_text("set volume failed", status));
    }
    return true;
}

// Mutes once more after 600 ms. The default device is looked up again then, so one that became the
// default in between is silenced and saved too. The epoch ties the repeat to this mute.
void OutputMute::start_reapply() {
    std::uint64_t epoch;
    {
        util::MutexLock lock(saved_lock_);
        epoch = restore_epoch_;
    }
    (void)tasks_->schedule(600ms, gate_.guard([this, epoch] {
        util::MutexLock saved(saved_lock_);
        // Only while no restore happened since this mute: values a failed
        // restore kept must not trigger a new mute.
        if (restore_epoch_ == epoch && !saved_output_.empty()) (void)mute_default_output();
    }));
}

namespace {
// wait() returns once the value differs from seen, which may still be below n, so the loop loads
// and compares again. It relies on the notify_all after each update.
void wait_at_least(const std::atomic<std::uint64_t>& count, std::uint64_t n) {
    for (std::uint64_t seen = count.load(); seen < n; seen = count.load()) count.wait(seen);
}
}  // namespace

void OutputMute::wait_mute_requests_made(std::uint64_t n) const {
    wait_at_least(mute_request_counter_, n);
}

void OutputMute::wait_mute_requests_ended_through(std::uint64_t n) const {
    wait_at_least(mute_requests_ended_through_, n);
}

util::Result<bool> OutputMute::mute_system_output() {
    // The number is drawn before the request lock is taken, so a restore can count this request
    // while it still waits there.
    const std::uint64_t n = mute_request_counter_.fetch_add(1) + 1;
    mute_request_counter_.notify_all();
    util::MutexLock request(request_lock_);
    // A restore has already covered this number, so muting now would leave the output silent after
    // the recording.
    if (mute_requests_ended_through_.load() >= n) {
        log_(native_line("[audio_mute] mute skipped: the recording already ended"));
        return false;
    }
    int paused = pause_now_playing_media();
    if (paused > 0)
        log_(native_line("[audio_mute] paused " + std::to_string(paused) + " media session(s)"));
    util::Result<bool> applied = false;
    {
        util::MutexLock saved(saved_lock_);
        applied = mute_default_output();
    }
    // On an error a paused pid stays recorded, so the next restore can still resume the media.
    if (!applied) return applied;
    if (applied.value()) start_reapply();
    log_(native_line(std::string("[audio_mute] macOS mute output applied=") +
                     (applied.value() ? "true" : "false")));
    return applied;
}

util::Result<bool> OutputMute::restore_output_and_media() {
    // Done before waiting for the lock, so queued mutes see it: with five requests made, a waiting
    // number 4 or 5 is skipped and a later number 6 runs.
    mute_requests_ended_through_.store(mute_request_counter_.load());
    mute_requests_ended_through_.notify_all();
    util::MutexLock request(request_lock_);
    {
        util::MutexLock media(media_lock_);
        if (paused_media_pid_) {
            const std::int32_t pid = *paused_media_pid_;
            // Without an answer the pid stays for the next restore; with one it is cleared whether
            // or not the key is pressed.
            if (auto now = query_()) {
                paused_media_pid_.reset();
                // If the media plays again or another process took over, the toggling key could
                // pause it, so it is not pressed.
                if (now->pid == pid && !now->playing) post_media_play_pause_key();
            }
        }
    }
    util::MutexLock saved(saved_lock_);
    // Raised even when nothing is saved, which voids a repeat scheduled earlier.
    ++restore_epoch_;
    std::vector<SavedOutputState> entries;
    // The swap empties the list, so values that fail again can be added back while the entries are
    // walked.
    entries.swap(saved_output_);
    if (entries.empty()) return false;
    auto& hw = *hw_;
    std::optional<std::string> first_error;
    for (auto& entry : entries) {
        // What cannot be written now stays saved for the next restore (the
        // one at exit included); a control that is gone has nothing to take.
        SavedOutputState kept{entry.device, std::nullopt, {}};
        if (entry.previous_mute && hw.has_property(entry.device, mute_address())) {
            auto status =
                audio::write_u32(hw, entry.device, mute_address(), *entry.previous_mute ? 1 : 0);
            if (status != 0) {
                // A failure does not stop the loop: the remaining values are still written, and
                // the first error is returned at the end.
                if (!first_error) first_error = status_text("set mute failed", status);
                kept.previous_mute = entry.previous_mute;
            }
        }
        for (const auto& [element, previous] : entry.volumes) {
            if (!hw.has_property(entry.device, volume_address(element))) continue;
            auto status = audio::write_f32(hw, entry.device, volume_address(element), previous);
            if (status != 0) {
                if (!first_error) first_error = status_text("set volume failed", status);
                kept.volumes.emplace_back(element, previous);
            }
        }
        if (kept.previous_mute || !kept.volumes.empty()) saved_output_.push_back(std::move(kept));
    }
    if (first_error) return util::make_error(*first_error);
    return true;
}

}  // namespace quillmorne::macos
