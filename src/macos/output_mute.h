#pragma once
// Output mute and media pause while the person dictates: pauses another
// application's media (play/pause key, verified through the media bridge),
// mutes the default output device or zeroes its channel volumes, and gives
// both back on restore. A mute request that arrives after its dictation was
// restored does nothing.
//
// Saved values are kept per device, per kind (the mute control, each volume
// element): a value stays saved until a restore writes it back, and a mute
// saves every value it changes that is not saved yet. A value whose write
// fails at restore is kept for the next restore; one of a device (or
// control) that is gone is dropped, as there is nothing left to give back.
//
// Threads: any thread. Mute and restore block for seconds (bridge queries,
// 400 ms waits): they run on the blocking pool. Lock order: request lock,
// then media lock, then saved-output lock. The re-apply 600 ms after a mute
// is a delayed task on the app's DelayedTasks; stop() (or the destructor)
// makes sure none runs afterwards.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "macos/media_bridge.h"
#include "macos/native_log.h"
#include "platform/ports.h"
#include "runtime/delayed_tasks.h"
#include "runtime/task_gate.h"
#include "util/result.h"
#include "util/thread_annotations.h"

namespace quillmorne::macos {

namespace audio {
using platform::four_cc;
inline constexpr std::uint32_t kScopeGlobal = four_cc("glob");
inline constexpr std::uint32_t kScopeOutput = four_cc("outp");
inline constexpr std::uint32_t kScopeInput = four_cc("inpt");
inline constexpr std::uint32_t kElementMain = 0;
inline constexpr std::uint32_t kDefaultOutputDevice = four_cc("dOut");
inline constexpr std::uint32_t kDefaultInputDevice = four_cc("dIn ");
inline constexpr std::uint32_t kMute = four_cc("mute");
inline constexpr std::uint32_t kVolumeScalar = four_cc("volm");
inline constexpr std::uint32_t kStreamConfiguration = four_cc("slay");
inline constexpr std::uint32_t kTransportType = four_cc("tran");
inline constexpr std::uint32_t kTransportBuiltIn = four_cc("bltn");
inline constexpr std::uint32_t kProcessObjectList = four_cc("prs#");
inline constexpr std::uint32_t kProcessIsRunningInput = four_cc("piri");
inline constexpr std::uint32_t kProcessPid = four_cc("ppid");

using platform::AudioHardware;
using platform::AudioObjectId;
using platform::AudioPropertyAddress;

// Typed reads: the status (0 success) and the value.
struct U32Read {
    std::int32_t status = 0;
    std::uint32_t value = 0;
};
U32Read read_u32(AudioHardware& hw, AudioObjectId object, AudioPropertyAddress address);
std::optional<float> read_f32(AudioHardware& hw, AudioObjectId object,
                              AudioPropertyAddress address);
std::int32_t write_u32(AudioHardware& hw, AudioObjectId object, AudioPropertyAddress address,
                       std::uint32_t v);
std::int32_t write_f32(AudioHardware& hw, AudioObjectId object, AudioPropertyAddress address,
                       float v);
// The default device of that selector on the system object (0 when none).
U32Read default_device(AudioHardware& hw, std::uint32_t selector);
}  // namespace audio

struct ChannelRange {
    std::uint32_t first = 1;
    std::uint32_t last = 8;
    bool operator==(const ChannelRange&) const = default;
};

// The device's mute control in that scope: "device has no mute control" or
// "get mute failed (status {})" on failure.
util::Result<bool> get_device_mute(platform::AudioHardware& hw, platform::AudioObjectId device,
                                   std::uint32_t scope);
// Channels 1..N from the stream configuration; 1..8 when it cannot be read.
ChannelRange device_volume_channels(platform::AudioHardware& hw, platform::AudioObjectId device,
                                    std::uint32_t scope);

// What a restore writes back for one device.
struct SavedOutputState {
    platform::AudioObjectId device = 0;
    std::optional<bool> previous_mute;                     // the mute control's earlier value
    std::vector<std::pair<std::uint32_t, float>> volumes;  // element, earlier scalar; in set order
    bool operator==(const SavedOutputState&) const = default;
};

class OutputMute {
  public:
    using NowPlayingQuery = std::function<std::optional<NowPlayingState>()>;

    // `query` asks the media bridge (one of its own over the ports when
    // empty); `log` takes the log lines (the log file when empty).
    // `tasks` runs the re-apply (null: a timer of its own).
    explicit OutputMute(const platform::Ports& ports, NowPlayingQuery query = {}, LogSink log = {},
                        std::shared_ptr<runtime::DelayedTasks> tasks = nullptr);
    ~OutputMute();
    OutputMute(const OutputMute&) = delete;
    OutputMute& operator=(const OutputMute&) = delete;

    // The mute command's body: true when the output is muted now.
    util::Result<bool> mute_system_output();
    // true when saved values were written back, false when nothing was saved.
    util::Result<bool> restore_output_and_media();
    // No re-apply runs after this (a running one is waited for); later mutes
    // schedule none.
    void stop();

    // Introspection for tests and diagnostics.
    std::optional<std::int32_t> paused_media_pid() const;
    std::vector<SavedOutputState> saved_output() const;
    std::uint64_t mute_requests_made() const { return mute_request_counter_.load(); }
    std::uint64_t mute_requests_ended_through() const {
        return mute_requests_ended_through_.load();
    }
    // Block until the counts above reach `n` (tests line requests up).
    void wait_mute_requests_made(std::uint64_t n) const;
    void wait_mute_requests_ended_through(std::uint64_t n) const;

  private:
    int pause_now_playing_media();
    util::Result<bool> mute_default_output() QM_REQUIRES(saved_lock_);
    SavedOutputState& saved_entry(platform::AudioObjectId device) QM_REQUIRES(saved_lock_);
    void start_reapply();
    void post_media_play_pause_key();

    std::shared_ptr<platform::AudioHardware> hw_;
    std::shared_ptr<platform::InputSynth> synth_;
    std::shared_ptr<platform::Clock> clock_;
    std::shared_ptr<MediaBridge> bridge_;
    NowPlayingQuery query_;
    LogSink log_;
    mutable util::Mutex saved_lock_;
    std::vector<SavedOutputState> saved_output_ QM_GUARDED_BY(saved_lock_);
    std::uint64_t restore_epoch_ QM_GUARDED_BY(saved_lock_) = 0;
    std::atomic<std::uint64_t> mute_request_counter_{0};
    std::atomic<std::uint64_t> mute_requests_ended_through_{0};
    // Spans waits on purpose: held by a mute or a restore from its first step
    // to its last, across the media queries, the key and the 400 ms waits
    // (about 13 s at worst), so that a restore waits for a slow mute to
    // finish and then undoes it. Only ever taken on the blocking pool.
    util::Mutex request_lock_ QM_ACQUIRED_BEFORE(media_lock_);
    mutable util::Mutex media_lock_ QM_ACQUIRED_BEFORE(saved_lock_);
    std::optional<std::int32_t> paused_media_pid_ QM_GUARDED_BY(media_lock_);
    std::shared_ptr<runtime::DelayedTasks> own_tasks_;  // only without the app's
    std::shared_ptr<runtime::DelayedTasks> tasks_;
    runtime::TaskGate gate_;
};

// Posts the system play/pause media key (down, then up, 20 ms after each).
void post_media_play_pause_key(platform::InputSynth& synth, platform::Clock& clock);

}  // namespace quillmorne::macos
