#pragma once
// The lane: a lock-free ring of interleaved float samples between a device's
// real-time IO proc (one producer) and its track loop (one consumer).
//
// Threads: capture_io_proc on the device's real-time thread; drain and the
// other reads on the track thread. Nothing here blocks or allocates on the
// producer's side.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/audio_hardware.h"
#include "util/result.h"

namespace quillmorne::meeting::capture {

inline constexpr std::uint32_t kMaxChannels = 64;
inline constexpr double kMaxLaneRate = 768'000.0;  // sizes the ring at most

class Lane {
  public:
    Lane(double rate, std::uint32_t channels, std::uint32_t channel_offset);
    static std::uint64_t capacity_for(double rate, std::uint32_t channels);

    // Producer: one IO proc call.
    void store(const platform::AudioBufferView* buffers, std::uint32_t count);

    // Consumer: appends what is available to `into` (at most capacity) and
    // answers the channel count (0: nothing usable yet, nothing drained).
    std::uint32_t drain(std::vector<float>& into);
    std::uint64_t take_dropped() { return dropped_.exchange(0); }
    std::uint64_t callbacks() const { return callbacks_.load(std::memory_order_acquire); }
    bool layout_changed() const { return layout_changed_.load(std::memory_order_acquire); }
    std::uint64_t capacity() const { return capacity_; }
    std::uint32_t channels() const { return channels_.load(std::memory_order_acquire); }

  private:
    std::unique_ptr<float[]> samples_;
    std::uint64_t capacity_;
    std::atomic<std::uint64_t> written_{0};
    std::atomic<std::uint64_t> read_{0};
    std::atomic<std::uint64_t> dropped_{0};
    std::atomic<std::uint64_t> callbacks_{0};
    std::uint32_t channel_offset_;
    std::atomic<std::uint32_t> channels_{0};
    std::atomic<bool> layout_changed_{false};
};

// The IO proc registered with the device; client is the Lane.
void capture_io_proc(const platform::AudioBufferView* buffers, std::uint32_t count, void* client);

// "{context}: OSStatus {status}", or nothing for status 0.
std::optional<std::string> check_os_status(std::int32_t status, const std::string& context);

// A registered and started IO proc. Releasing it stops the device for the
// proc and destroys the proc before the lane goes, so the callback never
// sees a lane that is gone.
class IoProc {
  public:
    IoProc(std::shared_ptr<platform::AudioHardware> audio, std::shared_ptr<Lane> lane,
           platform::AudioIoProcId id, platform::AudioObjectId device);
    IoProc(const IoProc&) = delete;
    IoProc& operator=(const IoProc&) = delete;
    ~IoProc();
    Lane& lane() { return *lane_; }

  private:
    std::shared_ptr<platform::AudioHardware> audio_;
    std::shared_ptr<Lane> lane_;
    platform::AudioIoProcId id_;
    platform::AudioObjectId device_;
};

// Errors: "io proc: OSStatus {}", "device start: OSStatus {}".
util::Result<std::unique_ptr<IoProc>> start_device_io_proc(
    const std::shared_ptr<platform::AudioHardware>& audio, platform::AudioObjectId device,
    std::uint32_t channel_offset, std::uint32_t channels, double rate);

}  // namespace quillmorne::meeting::capture
