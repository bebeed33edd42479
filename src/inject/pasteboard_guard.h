#pragma once
// The pasteboard guard: text insertion borrows the general pasteboard, and
// this keeps the borrowing harmless. It saves what was there, writes the
// text through a lazy provider that notices when a reader takes it, and puts
// the saved contents back later unless a newer delivery or another
// application changed the pasteboard meanwhile.
//
// Threads: any thread. The pending-restore slot and the current-provider
// slot each have their own mutex, never held together. Delayed restores are
// tasks on the app's DelayedTasks (or the guard's own when none is given);
// the guard's destruction makes sure none of them runs afterwards.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "platform/clock.h"
#include "platform/pasteboard.h"
#include "runtime/delayed_tasks.h"
#include "runtime/task_gate.h"
#include "util/thread_annotations.h"

namespace quillmorne::inject {

using LogSink = std::function<void(std::string_view line)>;

inline constexpr const char* kTransientType = "org.nspasteboard.TransientType";
inline constexpr const char* kConcealedType = "org.nspasteboard.ConcealedType";
inline constexpr std::string_view kMarkerPrefix = "org.nspasteboard.";

inline constexpr auto kRestoreDelay = std::chrono::milliseconds(500);
inline constexpr auto kPickupTimeout = std::chrono::milliseconds(1500);
inline constexpr auto kPickupPoll = std::chrono::milliseconds(15);
// After a missed pick-up the posted Command-V may still be consumed late:
// the text stays this long before the saved contents come back.
inline constexpr auto kMissedPickupGrace = std::chrono::seconds(5);
// Above this many bytes of saved data the delivery runs with restore off.
inline constexpr std::size_t kSnapshotCapBytes = std::size_t{64} * 1024 * 1024;

// The saved contents: items in pasteboard order, each a list of (type,
// bytes) in the item's type order. Marker types are not kept, except the
// concealed marker of an item that carried it (a password): such an item is
// kept in memory only and written back concealed, so clipboard managers and
// the log never see it.
struct PasteboardSnapshot {
    std::vector<std::vector<std::pair<std::string, platform::PasteboardBytes>>> items;
};

class PasteboardGuard {
  public:
    struct Options {
        std::size_t snapshot_cap = kSnapshotCapBytes;
        std::chrono::nanoseconds missed_pickup_grace = kMissedPickupGrace;
        // The app's timer; null: the guard keeps one of its own.
        std::shared_ptr<runtime::DelayedTasks> tasks;
    };
    PasteboardGuard(std::shared_ptr<platform::Pasteboard> pasteboard,
                    std::shared_ptr<platform::Clock> clock, LogSink log, Options options);
    PasteboardGuard(std::shared_ptr<platform::Pasteboard> pasteboard,
                    std::shared_ptr<platform::Clock> clock, LogSink log)
        : PasteboardGuard(std::move(pasteboard), std::move(clock), std::move(log), Options{}) {}
    ~PasteboardGuard();
    PasteboardGuard(const PasteboardGuard&) = delete;
    PasteboardGuard& operator=(const PasteboardGuard&) = delete;

    // A copy of the pasteboard; nullopt when its kept data exceeds the cap.
    std::optional<PasteboardSnapshot> snapshot_pasteboard();
    // The saving step of a restore-on delivery: the snapshot a pending
    // restore still holds when the pasteboard still carries its delivery's
    // text, else a fresh one. nullopt: over the cap (logged): restore off.
    std::optional<PasteboardSnapshot> save();
    // Plain write without provider or markers.
    bool write_text(const std::string& text);
    // Provider-backed write with the transient and concealed markers; the
    // flag turns true when a reader takes the text.
    struct ProviderWrite {
        bool ok = false;
        std::shared_ptr<std::atomic<bool>> picked_up;
    };
    ProviderWrite write_with_provider(const std::string& text);
    // Replaces the pasteboard contents with the saved ones (each item with
    // the transient marker).
    void restore_pasteboard(const PasteboardSnapshot& snapshot);
    // After a successful write: moves the generation on and, with contents
    // saved, keeps them with the written change count for a later restore.
    // Answers the delivery's generation.
    std::uint64_t commit_write(const std::optional<PasteboardSnapshot>& saved,
                               std::int64_t written_count);
    // True when the flag turned true within 1.5 s (polling every 15 ms).
    bool wait_for_paste_pickup(const std::atomic<bool>& flag);
    // Restores the saved contents after `delay` while the generation and the
    // change count are still the delivery's; a delayed task.
    void restore_later(PasteboardSnapshot snapshot, std::uint64_t generation,
                       std::int64_t written_count, std::chrono::nanoseconds delay);
    // A missed pick-up: the text stays (a late Command-V still finds it) and
    // the saved contents come back after the grace period, on the same terms.
    void missed_pickup(PasteboardSnapshot snapshot, std::uint64_t generation,
                       std::int64_t written_count);

    std::uint64_t generation() const { return generation_.load(); }
    bool restore_pending() const;
    // The person put something on the pasteboard on purpose (the bubble's
    // Copy): no restore still waiting may put the saved contents back over
    // it. Moves the generation on, forgets the saved contents and drops the
    // restores not run yet.
    void keep_current_contents();
    // The way out: every restore still waiting for its time runs now, on
    // this thread, on its usual terms (generation and change count).
    void restore_now();
    // Delayed restores that have not run yet.
    std::size_t active_restores();
    // No restore runs after this (a running one is waited for). Idempotent.
    void stop();

  private:
    struct Pending {
        PasteboardSnapshot snapshot;
        std::int64_t written_count = 0;
    };
    void restore_if_current(const PasteboardSnapshot& snapshot, std::uint64_t generation,
                            std::int64_t written_count);
    void set_current_provider(std::shared_ptr<platform::PasteboardDataProvider> provider);

    std::shared_ptr<platform::Pasteboard> pasteboard_;
    std::shared_ptr<platform::Clock> clock_;
    LogSink log_;
    Options options_;
    std::atomic<std::uint64_t> generation_{0};
    mutable util::Mutex pending_mutex_;
    std::optional<Pending> pending_ QM_GUARDED_BY(pending_mutex_);
    util::Mutex provider_mutex_;
    std::shared_ptr<platform::PasteboardDataProvider> current_provider_
        QM_GUARDED_BY(provider_mutex_);
    // Set at construction.
    std::shared_ptr<runtime::DelayedTasks> own_tasks_;  // only without the app's
    std::shared_ptr<runtime::DelayedTasks> tasks_;
    runtime::TaskGate gate_;
    util::Mutex handles_mutex_;
    std::vector<runtime::DelayedTasks::Handle> handles_
        QM_GUARDED_BY(handles_mutex_);  // restores not run yet
};

}  // namespace quillmorne::inject
