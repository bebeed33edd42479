#pragma once
// A clock that only moves when told to. Uptime and wall time start at fixed
// values; advance() moves both (and the reported system uptime) and wakes every
// sleeper whose deadline it passes.
//
// In live mode (the application's own run) it also follows the host's time:
// readings add the host time elapsed since live mode began, the wall clock
// starts at the host's and local time is the host's; advance() still adds to
// that, so a driver can skip ahead.
//
// Readings and sleep deadlines stop at the ends of their ranges instead of
// wrapping, so any scripted value is safe.
//
// Operations (World): "clock.advance" {ms: 0 .. 2^63/10^6}, "clock.set_unix_ms"
// {ms: any 64-bit integer}, "clock.set_uptime" {seconds: number, or null for NaN},
// "clock.machine_sleep" {ms}.
//
// Threads: every method may be called from any thread.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "platform/clock.h"
#include "platform/sim/world.h"
#include "util/thread_annotations.h"

namespace quillmorne::platform::sim {

class SimClock : public Clock {
  public:
    SimClock();
    ~SimClock() override;
    static constexpr std::uint64_t kStartUptimeNs = 1'000'000'000'000;  // 1,000 s after boot
    static constexpr std::int64_t kStartUnixMs = 1'767'225'600'000;     // 2026-01-01 00:00 UTC

    std::uint64_t uptime_raw_ns() override;
    double system_uptime_seconds() override;
    std::int64_t unix_ms() override;
    std::int64_t local_utc_offset_seconds(std::int64_t unix_seconds) override;
    // Waits until advance() passes the deadline (true) or the stop token fires
    // (false). A duration of zero or less returns at once.
    bool sleep_for(std::chrono::nanoseconds duration, std::stop_token stop = {}) override;

    // Moves time on and wakes only the sleepers whose deadline it passes.
    void advance(std::chrono::nanoseconds by);
    // advance(), then blocks (real time) until every thread that this advance
    // woke is asleep on the clock again or has ended, so a test can look at
    // what those threads did. False when `patience` passed first (a woken
    // thread blocked elsewhere).
    bool advance_and_settle(std::chrono::nanoseconds by,
                            std::chrono::milliseconds patience = std::chrono::seconds(10));
    // Blocks (real time) until every thread woken by earlier advances (or by
    // its stop token, see follow_stop_wakeups) is asleep again or has ended;
    // false after `patience`.
    bool settle(std::chrono::milliseconds patience = std::chrono::seconds(10));
    // From now on a sleeper woken by its stop token (a stop, new work handed
    // to it) counts as woken too, until it sleeps again or ends. Not by
    // default: a thread that sleeps on the clock only as a time-out while it
    // waits for some report goes on elsewhere once woken.
    void follow_stop_wakeups();
    // Work that settle() waits for though no advance woke it, such as a task
    // queued for a thread pool: hold() as it is queued; hold_taken() on the
    // thread that then runs it, which counts as woken until it sleeps on the
    // clock; idle() on that thread once it is done and waits for other work.
    void hold();
    void hold_taken();
    void idle();
    // Follows the host clock from now on (see above).
    void set_live();
    void set_unix_ms(std::int64_t ms);
    // NaN is allowed: callers of system_uptime_seconds must cope with it.
    void set_system_uptime_seconds(double seconds);
    void set_local_utc_offset_seconds(std::int64_t offset);
    // Threads blocked in sleep_for right now (lets tests advance only once a
    // sleeper is waiting).
    int sleepers() const;
    // Sleepers whose deadline has come but who have not woken yet.
    int sleepers_due() const;
    // Blocks (real time) until at least `count` threads sleep; false after `patience`.
    bool wait_for_sleepers(int count,
                           std::chrono::milliseconds patience = std::chrono::seconds(10)) const;
    // Blocks (real time) until `thread` sleeps on the clock (true), or `stop`
    // fires or `patience` passes (false).
    bool wait_until_asleep(std::thread::id thread, std::stop_token stop,
                           std::chrono::milliseconds patience = std::chrono::seconds(10)) const;
    // Blocks (real time) until a sleeper waits for exactly `from_now` from the
    // present reading; false after `patience`. Picks out one thread among others
    // that also sleep on the clock (not meant for live mode).
    bool wait_for_deadline(std::chrono::nanoseconds from_now,
                           std::chrono::milliseconds patience = std::chrono::seconds(30)) const;

    // Account: counts uptime plus the time spent in machine_sleep.
    std::uint64_t continuous_ns() override;
    // The machine sleeps for the duration: the wall clock and continuous_ns
    // move on, uptime stands still. Operation "clock.machine_sleep" {ms}.
    void machine_sleep(std::chrono::nanoseconds duration);

    // The world keeps the port alive as long as it holds the operations.
    static void register_operations(const std::shared_ptr<SimClock>& self, World& world);

    struct SettleBook;  // threads woken by an advance and not asleep again

  private:
    struct Sleeper {
        std::thread::id thread;
        std::condition_variable_any wake;
    };
    mutable util::Mutex mutex_;
    // Sleepers coming and going (wait_for_sleepers, wait_for_deadline).
    mutable std::condition_variable_any changed_;
    std::multimap<std::uint64_t, Sleeper*> sleeping_ QM_GUARDED_BY(mutex_);  // by deadline
    std::shared_ptr<SettleBook> settle_book_;
    std::uint64_t uptime_ns_ QM_GUARDED_BY(mutex_) = kStartUptimeNs;
    std::int64_t unix_ms_ QM_GUARDED_BY(mutex_) = kStartUnixMs;
    std::int64_t wall_remainder_ns_ QM_GUARDED_BY(mutex_) = 0;
    double system_uptime_ QM_GUARDED_BY(mutex_) = static_cast<double>(kStartUptimeNs) / 1e9;
    std::int64_t utc_offset_ QM_GUARDED_BY(mutex_) = 0;
    std::uint64_t asleep_ns_ QM_GUARDED_BY(mutex_) = 0;
    bool live_ QM_GUARDED_BY(mutex_) = false;
    std::atomic<bool> follow_stops_{false};
    std::chrono::steady_clock::time_point live_origin_ QM_GUARDED_BY(mutex_){};

    // Host nanoseconds since live mode began (0 when not live).
    std::uint64_t live_elapsed_ns() const QM_REQUIRES(mutex_);
};

}  // namespace quillmorne::platform::sim
