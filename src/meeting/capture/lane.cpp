/*
 * Moves float samples from a device's real-time callback to a slower reader without locks.
 * capture_io_proc hands each call to Lane::store, which picks the lane's channels out of the
 * device buffers and writes them interleaved into a ring; drain copies them out on the reader's
 * thread. The two sides share only atomics: written_ belongs to the producer and read_ to the
 * consumer, and both count samples without wrapping to the ring size. start_device_io_proc builds
 * the lane before registering the proc, and IoProc keeps it alive until the proc is destroyed.
 */
#include "meeting/capture/lane.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>

namespace quillmorne::meeting::capture {

// A NaN rate is replaced by hand because std::max would pass it through, and converting NaN to an
// integer is undefined. Example: 48000 Hz with 2 channels gives 96000 frames, so 192000 samples.
std::uint64_t Lane::capacity_for(double rate, std::uint32_t channels) {
    const std::uint64_t c = channels == 0 ? 1 : std::min(channels, kMaxChannels);
    const double r = std::isnan(rate) ? 8000.0 : std::max(rate, 8000.0);
    // Two seconds at the fastest rate a device offers: a rate a device
    // reports by mistake must not ask for gigabytes.
    const double frames = std::min(r, kMaxLaneRate) * 2.0;
    const std::uint64_t capacity = static_cast<std::uint64_t>(frames) * c;
    return capacity == 0 ? 1 : capacity;
}

Lane::Lane(double rate, std::uint32_t channels, std::uint32_t channel_offset)
    : capacity_(capacity_for(rate, channels)), channel_offset_(channel_offset) {
    samples_ = std::make_unique<float[]>(capacity_);  // zero-filled
}

void Lane::store(const platform::AudioBufferView* buffers, std::uint32_t count) {
    // Counted before any early return, so a device that calls back without usable data still shows
    // up as alive in callbacks().
    callbacks_.fetch_add(1, std::memory_order_acq_rel);
    if (count == 0) return;
    struct Entry {
        const float* data;
        std::uint32_t width;
        std::uint32_t index;
    };
    std::array<Entry, kMaxChannels> map;
    std::uint32_t mapped = 0;
    std::uint64_t frames = 0;
    bool have_frames = false;
    std::uint32_t device_channel = 0;
    for (std::uint32_t b = 0; b < count; ++b) {
        const auto& buf = buffers[b];
        const std::uint32_t width = buf.channels == 0 ? 1 : buf.channels;
        // A data pointer with no bytes behind it is no data.
        const bool has_data = buf.data != nullptr && buf.byte_size > 0;
        // Buffers may differ in length, so the shortest one with data sets the frame count.
        // Example: 4096 bytes at width 2 are 512 frames.
        if (has_data) {
            const std::uint64_t f = buf.byte_size / 4 / width;
            frames = have_frames ? std::min(frames, f) : f;
            have_frames = true;
        }
        // device_channel runs on across buffers, so the offset counts device channels, not
        // buffers: with two stereo buffers and offset 2, lane channel 0 is the first channel of
        // the second buffer. A buffer without data keeps its places and is written as silence.
        for (std::uint32_t c = 0; c < width; ++c, ++device_channel)
            if (device_channel >= channel_offset_ && mapped < kMaxChannels)
                map[mapped++] = Entry{has_data ? buf.data : nullptr, width, c};
    }
    if (mapped == 0 || !have_frames || frames == 0) return;
    // The first usable call fixes the channel count for the lane's life. A different count later
    // would break the interleaving of what is already in the ring, so nothing is stored and the
    // flag stays set.
    const std::uint32_t fixed = channels_.load(std::memory_order_relaxed);
    if (fixed == 0) {
        channels_.store(mapped, std::memory_order_release);
    } else if (fixed != mapped) {
        layout_changed_.store(true, std::memory_order_release);
        return;
    }
    const std::uint64_t total = frames * mapped;
    const std::uint64_t written = written_.load(std::memory_order_relaxed);
    const std::uint64_t read = read_.load(std::memory_order_acquire);
    // The right side is the free space: capacity 8, written 10 and read 6 leave 4 samples. A call
    // that does not fit is dropped whole, which keeps frames complete in the ring.
    if (total > read + capacity_ - written) {
        dropped_.fetch_add(total, std::memory_order_acq_rel);
        return;
    }
    // No division per sample: this runs on the real-time thread.
    std::uint64_t at = written % capacity_;
    const Entry& first = map[0];
    bool whole_buffer = first.data != nullptr && first.index == 0 && first.width == mapped;
    for (std::uint32_t c = 1; c < mapped && whole_buffer; ++c)
        whole_buffer = map[c].data == first.data && map[c].index == c;
    if (whole_buffer) {
        // The usual case: one buffer holding exactly the lane's channels.
        const std::uint64_t head = std::min(total, capacity_ - at);
        std::memcpy(samples_.get() + at, first.data, head * sizeof(float));
        std::memcpy(samples_.get(), first.data + head, (total - head) * sizeof(float));
    } else {
        float* const ring = samples_.get();
        for (std::uint64_t f = 0; f < frames; ++f)
            for (std::uint32_t c = 0; c < mapped; ++c) {
                const Entry& e = map[c];
                ring[at] = e.data ? e.data[f * e.width + e.index] : 0.0f;
                if (++at == capacity_) at = 0;
            }
    }
    // Published only after the samples are in place; drain's acquire load of written_ then sees
    // them.
    written_.store(written + total, std::memory_order_release);
}

std::uint32_t Lane::drain(std::vector<float>& into) {
    const std::uint32_t channels = channels_.load(std::memory_order_acquire);
    if (channels == 0) return 0;
    const std::uint64_t written = written_.load(std::memory_order_acquire);
    const std::uint64_t read = read_.load(std::memory_order_relaxed);
    const std::uint64_t n = std::min(written - read, capacity_);
    const std::uint64_t at = read % capacity_;
    const std::uint64_t head = std::min(n, capacity_ - at);
    const float* const ring = samples_.get();
    into.insert(into.end(), ring + at, ring + at + head);
    into.insert(into.end(), ring, ring + (n - head));
    // Advanced only after the copy, because this hands the space back to the producer.
    read_.store(read + n, std::memory_order_release);
    return channels;
}

void capture_io_proc(const platform::AudioBufferView* buffers, std::uint32_t count, void* client) {
    if (buffers == nullptr || client == nullptr) return;
    static_cast<Lane*>(client)->store(buffers, count);
}

std::optional<std::string> check_os_status(std::int32_t status, const std::string& context) {
    if (status == 0) return std::nullopt;
    return context + ": OSStatus " + std::to_string(status);
}

IoProc::IoProc(std::shared_ptr<platform::AudioHardware> audio, std::shared_ptr<Lane> lane,
               platform::AudioIoProcId id, platform::AudioObjectId device)
    : audio_(std::move(audio)), lane_(std::move(lane)), id_(id), device_(device) {}

IoProc::~IoProc() {
    (void)audio_->stop_device(device_, id_);
    (void)audio_->destroy_io_proc(device_, id_);
    lane_.reset();
}

util::Result<std::unique_ptr<IoProc>> start_device_io_proc(
    const std::shared_ptr<platform::AudioHardware>& audio, platform::AudioObjectId device,
    std::uint32_t channel_offset, std::uint32_t channels, double rate) {
    auto lane = std::make_shared<Lane>(rate, channels, channel_offset);
    platform::AudioIoProcId id = 0;
    if (auto e = check_os_status(audio->create_io_proc(device, capture_io_proc, lane.get(), id),
                                 "io proc"))
        return util::make_error(*e);
    // The registered proc holds a raw pointer to the lane, which dies with this function's return,
    // so the proc has to go first.
    if (auto e = check_os_status(audio->start_device(device, id), "device start")) {
        (void)audio->destroy_io_proc(device, id);
        return util::make_error(*e);
    }
    return std::make_unique<IoProc>(audio, std::move(lane), id, device);
}

}  // namespace quillmorne::meeting::capture
