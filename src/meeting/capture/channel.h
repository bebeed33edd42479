#pragma once
// The one channel from the two track threads to the capture pump: unbounded,
// many senders, one receiver. The receiver waits on the Clock port, so a
// simulated clock drives its time-outs.
//
// Threads: senders and the receiver may live on any threads.

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "meeting/capture/segmenter.h"
#include "platform/clock.h"

namespace quillmorne::meeting::capture {

struct CaptureMessage {
    enum class Kind : std::uint8_t { Chunk = 0, Ready = 1, Failed = 2, Denied = 3, Silent = 4 };
    Kind kind = Kind::Chunk;
    Track track = Track::Me;
    std::vector<std::int16_t> samples;  // Chunk
    std::string message;                // Failed

    static CaptureMessage chunk(Track t, std::vector<std::int16_t> s) {
        return {Kind::Chunk, t, std::move(s), {}};
    }
    static CaptureMessage of(Kind k, Track t, std::string text = {}) {
        return {k, t, {}, std::move(text)};
    }
};

namespace detail {
struct ChannelCore;
}

class CaptureSender {
  public:
    CaptureSender() = default;
    explicit CaptureSender(std::shared_ptr<detail::ChannelCore> core);
    CaptureSender(const CaptureSender& other);
    CaptureSender& operator=(const CaptureSender& other);
    CaptureSender(CaptureSender&& other) noexcept;
    CaptureSender& operator=(CaptureSender&& other) noexcept;
    ~CaptureSender();
    // False when the receiver is gone (the message is dropped).
    bool send(CaptureMessage message) const;
    void reset();

  private:
    std::shared_ptr<detail::ChannelCore> core_;
};

class CaptureReceiver {
  public:
    explicit CaptureReceiver(std::shared_ptr<detail::ChannelCore> core);
    CaptureReceiver(CaptureReceiver&&) noexcept = default;
    CaptureReceiver& operator=(CaptureReceiver&&) noexcept = default;
    ~CaptureReceiver();

    enum class Outcome { Message, Timeout, Disconnected };
    // Waits up to `wait` on the clock for a message; `stop` cuts the wait
    // short (reported as a time-out).
    Outcome receive(platform::Clock& clock, std::chrono::nanoseconds wait, std::stop_token stop,
                    CaptureMessage& out);

  private:
    std::shared_ptr<detail::ChannelCore> core_;
};

struct CaptureChannel {
    CaptureSender sender;
    CaptureReceiver receiver;
};
CaptureChannel make_capture_channel();

}  // namespace quillmorne::meeting::capture
