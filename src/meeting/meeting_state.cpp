#include "meeting/meeting_state.h"

#include <chrono>
#include <memory>

#include "runtime/runtime.h"
#include "util/thread_name.h"

namespace quillmorne::meeting {

MeetingState::MeetingState(std::filesystem::path db_path) : db_path_(std::move(db_path)) {}

MeetingSettings MeetingState::settings() const {
    std::lock_guard lock(settings_mutex_);
    return settings_;
}

void MeetingState::set_settings(const MeetingSettings& settings) {
    std::lock_guard lock(settings_mutex_);
    settings_ = settings;
}

std::optional<util::Json> MeetingState::pending_offer() const {
    std::lock_guard lock(offer_mutex_);
    return offer_;
}

void MeetingState::set_pending_offer(std::optional<util::Json> offer) {
    std::lock_guard lock(offer_mutex_);
    offer_ = std::move(offer);
}

void MeetingState::add_capture_worker(std::thread worker) {
    std::lock_guard lock(workers_mutex_);
    workers_.push_back(std::move(worker));
}

std::vector<std::thread> MeetingState::take_capture_workers() {
    std::lock_guard lock(workers_mutex_);
    return std::exchange(workers_, {});
}

void join_meeting_workers(MeetingState& state, shell::App& app) {
    auto workers = state.take_capture_workers();
    if (workers.empty()) return;
    auto& queue = app.main_queue();
    if (!util::is_main_thread() || queue.closed()) {
        for (auto& w : workers)
            if (w.joinable()) w.join();
        return;
    }
    // Join on a helper thread while the main thread keeps serving its queue.
    auto done = std::make_shared<std::atomic<bool>>(false);
    std::jthread joiner([workers = std::move(workers), done, &queue]() mutable {
        for (auto& w : workers)
            if (w.joinable()) w.join();
        done->store(true);
        queue.post([] {});  // wakes the serving loop
    });
    queue.serve_until([&] { return done->load(); });
}

}  // namespace quillmorne::meeting
