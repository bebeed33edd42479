#pragma once
// Output mute and media pause while the person dictates: pauses another
// application's media (play/pause key, verified through the media bridge),
// mutes the default output device or zeroes its channel volumes, and gives
// both back on restore. A mute request that arrives after its dictation was
// restored does nothing.
//
// Threads: any thread. Mute and restore block for seconds (bridge queries,
// 400 ms waits): the commands run them on the blocking pool. Lock order:
// request lock, then media lock, then saved-output lock.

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
#include "platform/audio_hardware.h"
#include "util/result.h"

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

// Typed reads: the status (0 success) and the value.
struct U32Read {
    std::int32_t status = 0;
    std::uint32_t value = 0;
};
U32Read read_u32(platform::AudioObjectId object, platform::AudioPropertyAddress address);
std::optional<float> read_f32(platform::AudioObjectId object,
                              platform::AudioPropertyAddress address);
std::int32_t write_u32(platform::AudioObjectId object, platform::AudioPropertyAddress address,
                       std::uint32_t v);
std::int32_t write_f32(platform::AudioObjectId object, platform::AudioPropertyAddress address,
                       float v);
// The default device of that selector on the system object (0 when none).
U32Read default_device(std::uint32_t selector);
}  // namespace audio

struct ChannelRange {
    std::uint32_t first = 1;
    std::uint32_t last = 8;
    bool operator==(const ChannelRange&) const = default;
};

// The device's mute control in that scope: "device has no mute control" or
// "get mute failed (status {})" on failure.
util::Result<bool> get_device_mute(platform::AudioObjectId device, std::uint32_t scope);
// Channels 1..N from the stream configuration; 1..8 when it cannot be read.
ChannelRange device_volume_channels(platform::AudioObjectId device, std::uint32_t scope);

// What a restore writes back for one device.
struct SavedOutputState {
    platform::AudioObjectId device = 0;
    bool is_mute = true;
    bool previous_mute = false;                            // mute entry
    std::vector<std::pair<std::uint32_t, float>> volumes;  // volume entry: element, previous scalar
};

class OutputMute {
  public:
    using NowPlayingQuery = std::function<std::optional<NowPlayingState>()>;

    // `query` asks the media bridge (the process-wide bridge by default).
    explicit OutputMute(NowPlayingQuery query = {});
    // Stops waiting re-apply threads and joins them.
    ~OutputMute();
    OutputMute(const OutputMute&) = delete;
    OutputMute& operator=(const OutputMute&) = delete;

    // The mute command's body: true when the output is muted now.
    util::Result<bool> mute_system_output();
    // true when saved values were written back, false when nothing was saved.
    util::Result<bool> restore_output_and_media();

    // Introspection for tests and diagnostics.
    std::optional<std::int32_t> paused_media_pid() const;
    std::vector<SavedOutputState> saved_output() const;
    std::uint64_t mute_requests_made() const { return mute_request_counter_.load(); }
    std::uint64_t mute_requests_ended_through() const {
        return mute_requests_ended_through_.load();
    }
    // Blocks until every re-apply thread started so far has finished.
    void wait_for_reapply_threads();

  private:
    struct ReapplyThread {
        std::jthread thread;
        std::shared_ptr<std::atomic<bool>> done;
    };
    int pause_now_playing_media();
    util::Result<bool> mute_default_output();  // saved-output lock held
    void start_reapply();

    NowPlayingQuery query_;
    mutable std::mutex saved_lock_;
    std::vector<SavedOutputState> saved_output_;
    std::uint64_t restore_epoch_ = 0;  // saved-output lock
    std::atomic<std::uint64_t> mute_request_counter_{0};
    std::atomic<std::uint64_t> mute_requests_ended_through_{0};
    std::mutex request_lock_;
    mutable std::mutex media_lock_;
    std::optional<std::int32_t> paused_media_pid_;
    std::mutex threads_lock_;
    std::vector<ReapplyThread> reapply_threads_;
};

// Posts the system play/pause media key (down, then up, 20 ms after each).
void post_media_play_pause_key();

// The process-wide instance and the operations other modules call.
OutputMute& output_mute();
util::Result<bool> restore_output_and_media();

// Commands (run their bodies on the blocking pool and wait for them).
util::Result<bool> mute_system_output_command();
util::Result<bool> restore_system_output_command();

}  // namespace quillmorne::macos
