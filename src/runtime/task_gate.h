#pragma once
// A gate for the delayed tasks of one owner: the owner's tasks go onto the
// app's shared DelayedTasks wrapped by guard(), and close() makes sure none
// of them runs (or is still running) once the owner goes away. Tasks left in
// the queue after close() end as no-ops when their time comes.
//
// Threads: any thread. close() from inside one of the gate's own tasks does
// not wait for itself.

#include <algorithm>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "util/thread_annotations.h"

namespace quillmorne::runtime {

class TaskGate {
  public:
    TaskGate() : state_(std::make_shared<State>()) {}
    ~TaskGate() { close(); }
    TaskGate(const TaskGate&) = delete;
    TaskGate& operator=(const TaskGate&) = delete;

    // `fn`, run only while the gate is open.
    std::function<void()> guard(std::function<void()> fn) const {
        return [state = state_, fn = std::move(fn)] {
            {
                util::MutexLock lock(state->mutex);
                if (!state->open) return;
                state->runners.push_back(std::this_thread::get_id());
            }
            struct Leave {
                State& s;
                ~Leave() {
                    util::MutexLock lock(s.mutex);
                    auto it =
                        std::find(s.runners.begin(), s.runners.end(), std::this_thread::get_id());
                    if (it != s.runners.end()) s.runners.erase(it);
                    s.cv.notify_all();
                }
            } leave{*state};
            fn();
        };
    }

    // Refuses every later run and waits for the running ones.
    void close() {
        util::UniqueLock lock(state_->mutex);
        state_->open = false;
        const auto self = std::this_thread::get_id();
        state_->cv.wait(lock.native(), [&]() QM_REQUIRES(state_->mutex) {
            return std::all_of(state_->runners.begin(), state_->runners.end(),
                               [&](std::thread::id id) { return id == self; });
        });
    }

    bool open() const {
        util::MutexLock lock(state_->mutex);
        return state_->open;
    }

  private:
    struct State {
        util::Mutex mutex;
        std::condition_variable cv;
        bool open QM_GUARDED_BY(mutex) = true;
        std::vector<std::thread::id> runners QM_GUARDED_BY(mutex);
    };
    std::shared_ptr<State> state_;
};

}  // namespace quillmorne::runtime
