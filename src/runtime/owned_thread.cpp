/*
 * Runs a body on a named thread with a stop token and a flag that tells whether it is still
 * running. Stopping, destroying or assigning over the owner asks the body to end and, from another
 * thread, joins it.
 */
#include "runtime/owned_thread.h"

#include <utility>

#include "util/thread_name.h"

namespace quillmorne::runtime {

OwnedThread OwnedThread::spawn(std::string name, std::function<void(std::stop_token)> body) {
    OwnedThread owned;
    owned.name_ = std::move(name);
    // Shared with the worker, so the flag it clears stays the same one when the OwnedThread is
    // moved.
    owned.running_ = std::make_shared<std::atomic<bool>>(true);
    owned.thread_ = std::jthread([name = owned.name_, running = owned.running_,
                                  body = std::move(body)](std::stop_token stop) {
        util::set_current_thread_name(name);
        struct Done {
            std::atomic<bool>& flag;
            ~Done() { flag.store(false); }
        } done{*running};
        body(stop);
    });
    return owned;
}

OwnedThread::~OwnedThread() { stop(); }

OwnedThread& OwnedThread::operator=(OwnedThread&& other) noexcept {
    if (this != &other) {
        // The old worker has to end before its thread, name and flag are replaced.
        stop();
        name_ = std::move(other.name_);
        running_ = std::move(other.running_);
        thread_ = std::move(other.thread_);
    }
    return *this;
}

void OwnedThread::request_stop() { thread_.request_stop(); }

void OwnedThread::stop() {
    if (!thread_.joinable()) return;
    thread_.request_stop();
    if (thread_.get_id() == std::this_thread::get_id()) return;
    thread_.join();
}

bool OwnedThread::live() const { return running_ && running_->load(); }

}  // namespace quillmorne::runtime
