/*
 * Drains the hook's messages one at a time on a single thread and turns each into a page event,
 * with a log line after it for dictation keys and blocked shortcuts. Those lines go to a queue
 * guarded by one mutex, which a lazily started thread empties in batches. Two running counts,
 * lines posted and lines written, let a flush wait for exactly what was queued before it. If the
 * thread cannot be started, the posting or flushing thread empties the queue itself through the
 * same routine.
 */
#include "keyboard/dispatcher.h"

#include <utility>

#include "logging/log.h"
#include "macos/native_log.h"
#include "util/thread_annotations.h"

namespace quillmorne::keyboard {

namespace {

constexpr std::uint64_t kBlockedReportGapNs = 15'000'000'000;

std::string_view escape_mode_name(std::uint32_t code) {
    switch (code) {
        case 1:
            return "cancel_processing";
        case 2:
            return "dismiss_fallback";
        case 3:
            return "cancel_recording";
        default:
            return "off";
    }
}

}  // namespace

LogLane::~LogLane() {
    // The lane's thread writes what is queued before it ends.
    thread_.stop();
    util::UniqueLock lock(mutex_);
    write_queued();  // the thread never started
}

void write_key_line(LogLane* lane, std::string line) {
    if (lane) {
        lane->post(std::move(line));
    } else {
        logging::append_log_line(line);
    }
}

void LogLane::post(std::string line) {
    bool start = false;
    {
        util::MutexLock lock(mutex_);
        queue_.push_back(std::move(line));
        ++posted_;
        // Only the post that flips started_ spawns the thread. The spawn runs after the lock is
        // released because the failure path takes the mutex again.
        start = !std::exchange(started_, true);
    }
    if (start) {
        try {
            thread_ =
                runtime::OwnedThread::spawn("ptt-log", [this](std::stop_token stop) { run(stop); });
        } catch (...) {
            // No thread: the lines are written by whoever posts or flushes.
            util::MutexLock lock(mutex_);
            // Clearing the flag makes the next post try the spawn again.
            started_ = false;
        }
    }
    wake_.notify_one();
    util::UniqueLock lock(mutex_);
    if (!started_) write_queued();
}

void LogLane::flush() {
    util::UniqueLock lock(mutex_);
    if (!started_) write_queued();
    // The target is fixed here, so later posts do not lengthen the wait: with 5 posted and 3
    // written, it ends at 5 even if a sixth line arrives.
    const std::uint64_t target = posted_;
    written_cv_.wait(lock.native(), [&]() QM_REQUIRES(mutex_) { return written_ >= target; });
}

void LogLane::run(std::stop_token stop) {
    util::UniqueLock lock(mutex_);
    for (;;) {
        // A stop request ends this wait even with an empty queue. The queue is written before the
        // stop is checked, so lines still waiting at shutdown are not dropped.
        wake_.wait(lock, stop, [&]() QM_REQUIRES(mutex_) { return !queue_.empty(); });
        write_queued();
        if (stop.stop_requested()) return;
    }
}

// Writes the queue in order with the lock released, then counts it written.
void LogLane::write_queued() {
    // Lines posted during a write land in the emptied queue_ and are picked up by the next pass.
    // The caller must hold the mutex and has it again on return.
    while (!queue_.empty()) {
        std::deque<std::string> batch;
        batch.swap(queue_);
        mutex_.unlock();
        for (const auto& line : batch) logging::append_log_line(line);
        mutex_.lock();
        // Counted only after the writes, since flush takes written_ as proof that the lines were
        // handed to the log.
        written_ += batch.size();
        written_cv_.notify_all();
    }
}

std::optional<std::int32_t> secure_input_holder_pid(platform::Workspace& workspace) {
    auto entry = workspace.session_secure_input_entry();
    if (!entry) return std::nullopt;
    if (entry->value && *entry->value > 0) return *entry->value;
    // Secure Input is on but its holder is unknown; 0 keeps this apart from the empty result,
    // which suppresses the report.
    return 0;
}

void run_hook_event_emitter(MessageReceiver receiver, shell::App& app, DispatcherPorts ports) {
    std::optional<std::uint64_t> last_blocked_ns;
    while (auto message = receiver.receive()) {
        switch (message->kind) {
            case HookMessage::Kind::Studio: {
                // The pages hear of the key first; the log line (a file
                // write) follows, on the lane when there is one.
                (void)app.emit("studio-mode-ptt", util::Json{{"source", kDictationKeySource},
                                                             {"mode", message->mode},
                                                             {"phase", message->phase},
                                                             {"vk", message->vk}});
                std::string line = "[studio] phase=";
                line += message->phase;
                line += " mode=";
                line += message->mode;
                line += " vk=";
                line += std::to_string(message->vk);
                line += " source=";
                line += kDictationKeySource;
                write_key_line(ports.log_lane.get(), macos::native_line(line));
                break;
            }
            case HookMessage::Kind::EscapeAction:
                (void)app.emit("escape-action",
                               util::Json{{"mode", escape_mode_name(message->escape_mode)},
                                          {"token", message->token}});
                break;
            case HookMessage::Kind::ShortcutCaptured:
                (void)app.emit("mouse-shortcut-captured",
                               util::Json{{"setting", message->setting}, {"vk", message->vk}});
                break;
            case HookMessage::Kind::ShortcutBlocked: {
                const auto now = ports.clock->uptime_raw_ns();
                // The gap runs from the last report sent, not from dropped ones: after a report at
                // 100 s, a block at 110 s is dropped and one at 115 s passes.
                if (last_blocked_ns && now - *last_blocked_ns < kBlockedReportGapNs) break;
                auto holder = secure_input_holder_pid(*ports.workspace);
                // Leaving before last_blocked_ns is set means these cases do not use up the 15 s
                // window.
                if (!holder || *holder == ports.own_pid) break;
                last_blocked_ns = now;
                std::optional<std::string> name;
                // A holder of 0 is not looked up, so the pages get a null app name.
                if (*holder >= 1) name = ports.workspace->localized_name_for_pid(*holder);
                (void)app.emit("shortcut-blocked",
                               util::Json{{"app", name ? util::Json(*name) : util::Json(nullptr)}});
                // As with a key's line: the pages first, the file write off the
                // key's path when there is a lane.
                std::string line = "[ptt-lifecycle] shortcut key blocked by Secure Input (holder=" +
                                   std::to_string(*holder) + ")";
                write_key_line(ports.log_lane.get(), std::move(line));
                break;
            }
            case HookMessage::Kind::Stop:
                return;
        }
    }
}

}  // namespace quillmorne::keyboard
