#pragma once
// MeetingState: the meeting-mode state, one managed state per process.
//
// Threads: every member may be used from any thread; the settings, the offer
// and the worker handles sit behind their own locks; the window flag is atomic.

#include <atomic>
#include <filesystem>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "shell/shell.h"
#include "util/json.h"

namespace quillmorne::meeting {

struct MeetingSettings {
    bool enabled = false;  // meeting mode
    bool detect = false;   // call detection
    bool hotkey = false;
    char open_key = 'M';  // the meeting hot-key letter
    bool protect = true;  // content protection of the meeting window
};

class MeetingState {
  public:
    // db_path: "meetings.db" in the data directory.
    explicit MeetingState(std::filesystem::path db_path);
    MeetingState(const MeetingState&) = delete;
    MeetingState& operator=(const MeetingState&) = delete;

    const std::filesystem::path& db_path() const { return db_path_; }

    MeetingSettings settings() const;
    void set_settings(const MeetingSettings& settings);

    std::optional<util::Json> pending_offer() const;
    void set_pending_offer(std::optional<util::Json> offer);

    // Capture workers are handed over here and joined by join_meeting_workers.
    void add_capture_worker(std::thread worker);
    std::vector<std::thread> take_capture_workers();

    std::atomic<bool> window_open{false};

  private:
    std::filesystem::path db_path_;
    mutable std::mutex settings_mutex_;
    MeetingSettings settings_;
    mutable std::mutex offer_mutex_;
    std::optional<util::Json> offer_;
    std::mutex workers_mutex_;
    std::vector<std::thread> workers_;
};

// Takes the pending capture workers and joins them (blocks until they ended).
// On the main thread it keeps running the main queue meanwhile, so a worker
// that waits for the main thread before it ends cannot deadlock the join.
void join_meeting_workers(MeetingState& state, shell::App& app);

}  // namespace quillmorne::meeting
