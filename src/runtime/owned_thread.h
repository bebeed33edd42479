#pragma once
// A long-lived named worker that its owner stops and joins: the few threads
// that are not timed work (a hook loop, a capture track, a detector poll).
//
// Threads: spawn, stop and live may be called from any thread but the
// worker's own (stop from the worker would wait for itself: it only asks).

#include <atomic>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <thread>

namespace quillmorne::runtime {

class OwnedThread {
  public:
    OwnedThread() = default;
    // Starts `body` on a thread with the given name (the log's and the OS's);
    // throws std::system_error when no thread can be made.
    static OwnedThread spawn(std::string name, std::function<void(std::stop_token)> body);
    // stop().
    ~OwnedThread();
    OwnedThread(OwnedThread&&) noexcept = default;
    OwnedThread& operator=(OwnedThread&& other) noexcept;

    // Asks the body to end (its stop token) without waiting.
    void request_stop();
    // Asks and joins. Idempotent; from the worker itself it only asks.
    void stop();
    // True from spawn until the body has returned.
    bool live() const;
    bool joinable() const { return thread_.joinable(); }
    const std::string& name() const { return name_; }

  private:
    std::string name_;
    std::shared_ptr<std::atomic<bool>> running_;
    std::jthread thread_;
};

}  // namespace quillmorne::runtime
