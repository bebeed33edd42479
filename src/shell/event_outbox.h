#pragma once
// Events a state decides while it holds its own lock, sent after that lock
// is let go, in the order they were decided. An emit's observer runs inline
// and may call back into the state, so no lock of the state is held across
// an emit: the decision queues the event under the state's lock, and the
// caller sends the outbox once it holds none.
//
// Threads: any thread. queue() may be called with other locks held (the
// outbox's own is innermost); send() must be called with none of the
// state's locks held. One thread sends at a time: events queued while it
// sends (by an observer, or by another thread) go out behind, from the same
// loop, so every target sees them in decision order.

#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "shell/shell.h"
#include "util/json.h"
#include "util/thread_annotations.h"

namespace quillmorne::shell {

class EventOutbox {
  public:
    struct Event {
        std::optional<std::string> target;  // a window's label; none: every window
        std::string name;
        util::Json payload;
        // Told the shell's error when the event could not be sent (no lock held).
        std::function<void(const std::string& error)> on_failure = {};
    };

    // Queues `event`; true when the caller is to send the outbox (no other
    // thread is sending it).
    [[nodiscard]] bool queue(Event event) {
        util::MutexLock lock(mutex_);
        events_.push_back(std::move(event));
        return !std::exchange(sending_, true);
    }

    // Sends what is queued, in order, holding no lock while it emits.
    void send(App& app) {
        for (;;) {
            Event next;
            {
                util::MutexLock lock(mutex_);
                if (events_.empty()) {
                    sending_ = false;
                    return;
                }
                next = std::move(events_.front());
                events_.pop_front();
            }
            auto sent = next.target ? app.emit_to(*next.target, next.name, next.payload)
                                    : app.emit(next.name, next.payload);
            if (!sent && next.on_failure) next.on_failure(sent.error());
        }
    }

  private:
    util::Mutex mutex_;
    std::deque<Event> events_ QM_GUARDED_BY(mutex_);
    bool sending_ QM_GUARDED_BY(mutex_) = false;
};

}  // namespace quillmorne::shell
