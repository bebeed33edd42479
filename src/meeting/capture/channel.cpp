/*
 * Carries messages through a mutex-guarded queue shared by the sender and receiver handles. Live
 * senders are counted, and the last one to go disconnects the channel; the receiver still drains
 * what is queued before it hears of that. A waiting receiver sleeps on the clock and is woken
 * through a stop source that it registers in the shared core.
 */
#include "meeting/capture/channel.h"

#include "util/thread_annotations.h"

namespace quillmorne::meeting::capture {

namespace detail {
struct ChannelCore {
    util::Mutex mutex;
    std::deque<CaptureMessage> queue QM_GUARDED_BY(mutex);
    int senders QM_GUARDED_BY(mutex) = 0;
    bool receiver_alive QM_GUARDED_BY(mutex) = true;
    std::stop_source* waiter QM_GUARDED_BY(mutex) = nullptr;  // the receiver's current wait

    // Does nothing when nobody waits, since the next receive() looks at the queue first.
    void wake() QM_REQUIRES(mutex) {
        if (waiter) waiter->request_stop();
    }
};
}  // namespace detail

CaptureSender::CaptureSender(std::shared_ptr<detail::ChannelCore> core) : core_(std::move(core)) {
    if (core_) {
        util::MutexLock lock(core_->mutex);
        ++core_->senders;
    }
}
CaptureSender::CaptureSender(const CaptureSender& other) : CaptureSender(other.core_) {}
CaptureSender& CaptureSender::operator=(const CaptureSender& other) {
    if (this != &other) {
        // With a shared core `other` still counts, so this drop cannot bring the count to zero and
        // signal a false disconnect.
        reset();
        *this = CaptureSender(other.core_);
    }
    return *this;
}
// The count moves along with the pointer; the moved-from sender is empty and its reset() does
// nothing.
CaptureSender::CaptureSender(CaptureSender&& other) noexcept : core_(std::move(other.core_)) {}
CaptureSender& CaptureSender::operator=(CaptureSender&& other) noexcept {
    if (this != &other) {
        reset();
        core_ = std::move(other.core_);
    }
    return *this;
}
CaptureSender::~CaptureSender() { reset(); }

void CaptureSender::reset() {
    if (!core_) return;
    {
        util::MutexLock lock(core_->mutex);
        if (--core_->senders == 0) core_->wake();
    }
    // Outside the lock, because this may free the core and the mutex with it.
    core_.reset();
}

bool CaptureSender::send(CaptureMessage message) const {
    if (!core_) return false;
    util::MutexLock lock(core_->mutex);
    if (!core_->receiver_alive) return false;
    core_->queue.push_back(std::move(message));
    core_->wake();
    return true;
}

CaptureReceiver::CaptureReceiver(std::shared_ptr<detail::ChannelCore> core)
    : core_(std::move(core)) {}

CaptureReceiver::~CaptureReceiver() {
    if (!core_) return;
    util::MutexLock lock(core_->mutex);
    core_->receiver_alive = false;
    core_->queue.clear();
}

CaptureReceiver::Outcome CaptureReceiver::receive(platform::Clock& clock,
                                                  std::chrono::nanoseconds wait,
                                                  std::stop_token stop, CaptureMessage& out) {
    std::stop_source wake;
    {
        util::MutexLock lock(core_->mutex);
        if (!core_->queue.empty()) {
            out = std::move(core_->queue.front());
            core_->queue.pop_front();
            return Outcome::Message;
        }
        if (core_->senders == 0) return Outcome::Disconnected;
        // Registered under the same lock that found the queue empty, so a send in between cannot
        // be missed.
        core_->waiter = &wake;
    }
    {
        std::stop_callback forward(stop, [&wake] { wake.request_stop(); });
        clock.sleep_for(wait, wake.get_token());
    }
    util::MutexLock lock(core_->mutex);
    // `wake` is about to leave the stack; clearing the pointer under the lock keeps senders from
    // touching it afterwards.
    core_->waiter = nullptr;
    if (!core_->queue.empty()) {
        out = std::move(core_->queue.front());
        core_->queue.pop_front();
        return Outcome::Message;
    }
    if (core_->senders == 0) return Outcome::Disconnected;
    return Outcome::Timeout;
}

CaptureChannel make_capture_channel() {
    auto core = std::make_shared<detail::ChannelCore>();
    return CaptureChannel{CaptureSender(core), CaptureReceiver(core)};
}

}  // namespace quillmorne::meeting::capture
