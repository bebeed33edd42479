#pragma once
// The tests' fake shell, with a wait for what the hook's dispatcher emits:
// a test blocks on a condition variable until the events it expects are
// there, instead of sleeping and looking again.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>

#include "support/fake_app.h"

namespace quillmorne::keyboard::test {

class WatchedApp : public quillmorne::testing::FakeApp {
  public:
    shell::Status emit(const std::string& event, const shell::Json& payload) override {
        auto status = FakeApp::emit(event, payload);
        {
            std::lock_guard lock(mutex_);
            ++emitted_;
        }
        emitted_cv_.notify_all();
        return status;
    }
    // Blocks until `ok` holds (it is asked again after every event); false
    // when `patience` passed first, which only a broken hook lets happen.
    bool wait_until(const std::function<bool()>& ok,
                    std::chrono::milliseconds patience = std::chrono::seconds(20)) {
        std::unique_lock lock(mutex_);
        return emitted_cv_.wait_for(lock, patience, ok);
    }
    // Blocks until at least `count` events in all have been emitted.
    bool wait_for_events(std::size_t count,
                         std::chrono::milliseconds patience = std::chrono::seconds(20)) {
        std::unique_lock lock(mutex_);
        return emitted_cv_.wait_for(lock, patience, [&] { return emitted_ >= count; });
    }

  private:
    std::mutex mutex_;
    std::condition_variable emitted_cv_;
    std::size_t emitted_ = 0;
};

}  // namespace quillmorne::keyboard::test
