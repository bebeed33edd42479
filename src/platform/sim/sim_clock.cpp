/*
 * Computes its time readings as a stored value plus the host time passed since live mode began,
 * and blocks sleeping threads until uptime reaches their deadline. sleep_for() files a stack-held
 * record in a map sorted by deadline; advance() moves the stored values, notes the due sleepers in
 * the settle book and wakes them. A thread leaves the book when it sleeps on the clock again,
 * calls idle() or ends, and settle() waits until the book is empty and no hold is left. The
 * readings and the map sit under mutex_, the book under its own mutex; where both are needed,
 * mutex_ is taken first.
 */
#include "platform/sim/sim_clock.h"

#include <algorithm>
#include <cmath>
#include <ctime>
#include <limits>
#include <set>
#include <stop_token>
#include <vector>

#include "util/thread_annotations.h"

namespace quillmorne::platform::sim {

namespace {
// Scripted times may sit at the ends of their ranges: readings and deadlines
// stop there instead of wrapping.
std::uint64_t sat_add(std::uint64_t a, std::uint64_t b) {
    return b > std::numeric_limits<std::uint64_t>::max() - a
               ? std::numeric_limits<std::uint64_t>::max()
               : a + b;
}
std::int64_t sat_add(std::int64_t a, std::int64_t b) {
    std::int64_t out;
    // Two numbers can only overflow when they have the same sign, so the sign of b alone tells
    // which end was passed.
    if (__builtin_add_overflow(a, b, &out))
        return b > 0 ? std::numeric_limits<std::int64_t>::max()
                     : std::numeric_limits<std::int64_t>::min();
    return out;
}
}  // namespace

std::uint64_t SimClock::live_elapsed_ns() const {
    if (!live_) return 0;
    // The steady clock never steps back, so the cast to unsigned cannot meet a negative span.
    auto elapsed = std::chrono::steady_clock::now() - live_origin_;
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count());
}

void SimClock::set_live() {
    util::MutexLock lock(mutex_);
    // A second call must not move the origin, or the host time counted so far would drop out of
    // every reading.
    if (live_) return;
    live_ = true;
    live_origin_ = std::chrono::steady_clock::now();
    unix_ms_ = std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::system_clock::now().time_since_epoch())
                   .count();
    timespec boot{};
    // If the host cannot tell its boot time, the scripted system uptime stays as the base.
    if (clock_gettime(CLOCK_BOOTTIME, &boot) == 0) {
        system_uptime_ = static_cast<double>(boot.tv_sec) + static_cast<double>(boot.tv_nsec) / 1e9;
    }
}

std::uint64_t SimClock::uptime_raw_ns() {
    util::MutexLock lock(mutex_);
    return sat_add(uptime_ns_, live_elapsed_ns());
}

double SimClock::system_uptime_seconds() {
    util::MutexLock lock(mutex_);
    // A NaN base stays NaN through this sum and through advance().
    return system_uptime_ + static_cast<double>(live_elapsed_ns()) / 1e9;
}

std::int64_t SimClock::unix_ms() {
    util::MutexLock lock(mutex_);
    return sat_add(unix_ms_, static_cast<std::int64_t>(live_elapsed_ns() / 1'000'000));
}

// While scripted, the fixed offset is returned whatever moment is asked for. In live mode the
// host's time zone rules are applied to that moment, so summer and winter can give different
// offsets.
std::int64_t SimClock::local_utc_offset_seconds(std::int64_t unix_seconds) {
    util::MutexLock lock(mutex_);
    if (!live_) return utc_offset_;
    time_t t = static_cast<time_t>(unix_seconds);
    tm local{};
    // A moment whose year does not fit into tm makes the conversion fail; it is then reported as
    // UTC.
    if (localtime_r(&t, &local) == nullptr) return 0;
    return local.tm_gmtoff;
}

// The threads an advance woke that have not gone back to sleep on the clock
// nor ended. Shared with the threads' exit hooks, which may outlive the clock.
struct SimClock::SettleBook {
    util::Mutex mutex;
    std::condition_variable cv;
    // The same thread can be in here more than once, for instance when two advances pass its
    // deadline before it gets to run. remove() erases all its entries together, so going back to
    // sleep once settles them all.
    std::multiset<std::thread::id> woken QM_GUARDED_BY(mutex);
    std::size_t holds QM_GUARDED_BY(mutex) = 0;  // work queued for threads not known yet

    void add(std::thread::id id) {
        util::MutexLock lock(mutex);
        woken.insert(id);
    }
    void remove(std::thread::id id) {
        util::MutexLock lock(mutex);
        if (woken.erase(id) > 0) cv.notify_all();
    }
};

namespace {

// Clears a thread from the settle books it slept on when the thread ends.
struct ThreadExitHook {
    // Taken when the hook is first used on a thread, so it names that thread and is still at hand
    // in the destructor.
    std::thread::id id = std::this_thread::get_id();
    std::vector<std::weak_ptr<SimClock::SettleBook>> books;
    ~ThreadExitHook() {
        for (auto& weak : books)
            if (auto book = weak.lock()) book->remove(id);
    }
    void watch(const std::shared_ptr<SimClock::SettleBook>& book) {
        // Neither owner coming before the other means both point to the same book. This compares
        // without locking, and keeps a thread that sleeps many times on one clock to a single
        // entry.
        for (auto& weak : books)
            if (!weak.owner_before(book) && !book.owner_before(weak)) return;
        // A long-lived thread may sleep on many clocks in turn; books of destroyed clocks are
        // dropped here so the list does not grow.
        std::erase_if(books, [](const auto& weak) { return weak.expired(); });
        books.push_back(book);
    }
};
thread_local ThreadExitHook t_exit_hook;

}  // namespace

SimClock::SimClock() : settle_book_(std::make_shared<SettleBook>()) {}
SimClock::~SimClock() = default;

// Returns true when the deadline was reached and false when the stop came first; if both hold at
// the check, the deadline wins. On return a woken thread is still in the settle book, because its
// work is only starting.
bool SimClock::sleep_for(std::chrono::nanoseconds duration, std::stop_token stop) {
    util::UniqueLock lock(mutex_);
    // The stop is looked at before the duration, so a stopped thread gets false even for a zero
    // sleep. Neither early return touches the settle book: the thread has not slept, so it still
    // counts as woken.
    if (stop.stop_requested()) return false;
    if (duration.count() <= 0) return true;
    // Deadlines are absolute uptimes. At the starting uptime of 1,000 s a 5 s sleep is filed under
    // 1,005,000,000,000.
    const std::uint64_t deadline = sat_add(sat_add(uptime_ns_, live_elapsed_ns()),
                                           static_cast<std::uint64_t>(duration.count()));
    Sleeper self;
    self.thread = std::this_thread::get_id();
    // The exit hook has to know the book before advance() can enter this thread, or a thread that
    // ended after waking would keep settle() waiting.
    t_exit_hook.watch(settle_book_);
    // mutex_ stays held from here until the wait releases it. A caller that sees settle() return
    // and then asks for sleepers() therefore finds this thread in the map.
    const auto slot = sleeping_.emplace(deadline, &self);
    // Asleep again: whatever woke this thread before has settled.
    settle_book_->remove(self.thread);
    changed_.notify_all();  // wait_for_sleepers
    // Woken by its stop token, it may count as woken as by an advance (see
    // follow_stop_wakeups). That is noted before the wait ends (the wait
    // follows `stopped`, not `stop`), so a settle() right after the stop
    // waits for this thread.
    std::stop_source stopped;
    // If the stop was requested after the check above, this runs at once on the sleeping thread
    // with mutex_ held; otherwise it runs on the stopping thread. It must not take mutex_, since
    // leaving sleep_for() waits for a running callback while holding it.
    std::stop_callback on_stop(stop, [this, &stopped, id = self.thread] {
        if (follow_stops_.load()) settle_book_->add(id);
        stopped.request_stop();
    });
    const std::stop_token wait_stop = stopped.get_token();
    bool reached;
    if (!live_) {
        reached = self.wake.wait(lock, wait_stop,
                                 [&]() QM_REQUIRES(mutex_) { return uptime_ns_ >= deadline; });
    } else {
        // Wake at the host deadline, or earlier when advance() moves time on.
        for (;;) {
            const std::uint64_t now = sat_add(uptime_ns_, live_elapsed_ns());
            if (now >= deadline) {
                reached = true;
                break;
            }
            if (wait_stop.stop_requested()) {
                reached = false;
                break;
            }
            // In slices: a far deadline must not overflow the host's clock.
            const std::uint64_t slice =
                std::min<std::uint64_t>(deadline - now, 3'600'000'000'000ULL);
            // A sleep of 2.5 hours takes three rounds: one hour, one hour and half an hour. Each
            // round measures the time left afresh, so time added by advance() is taken off too.
            auto host_deadline = std::chrono::steady_clock::now() +
                                 std::chrono::nanoseconds(static_cast<std::int64_t>(slice));
            // Woken early only when advance() moved time past the deadline.
            self.wake.wait_until(lock, wait_stop, host_deadline, [&]() QM_REQUIRES(mutex_) {
                return sat_add(uptime_ns_, live_elapsed_ns()) >= deadline;
            });
        }
    }
    // The map points at `self` on this stack, so the entry must go before the function returns.
    // advance() follows these pointers only under mutex_, which the wait has taken again.
    sleeping_.erase(slot);
    changed_.notify_all();
    return reached;
}

void SimClock::advance(std::chrono::nanoseconds by) {
    if (by.count() <= 0) return;
    util::MutexLock lock(mutex_);
    uptime_ns_ = sat_add(uptime_ns_, static_cast<std::uint64_t>(by.count()));
    // Sub-millisecond steps add up instead of being lost.
    wall_remainder_ns_ += by.count() % 1'000'000;
    unix_ms_ = sat_add(unix_ms_, by.count() / 1'000'000 + wall_remainder_ns_ / 1'000'000);
    wall_remainder_ns_ %= 1'000'000;
    system_uptime_ += static_cast<double>(by.count()) / 1e9;
    // Only the sleepers that are due: the others sleep on undisturbed.
    const std::uint64_t now = sat_add(uptime_ns_, live_elapsed_ns());
    // A due sleeper stays in the map until it runs and erases itself, so sleepers_due() can still
    // count it.
    for (auto it = sleeping_.begin(); it != sleeping_.end() && it->first <= now; ++it) {
        // Entered before the wake-up and under mutex_, so a settle() right after advance() cannot
        // find the book empty too early.
        settle_book_->add(it->second->thread);
        it->second->wake.notify_all();
    }
}

bool SimClock::advance_and_settle(std::chrono::nanoseconds by, std::chrono::milliseconds patience) {
    // The wait covers the whole book, so threads woken earlier and open holds also delay the
    // result.
    advance(by);
    return settle(patience);
}

bool SimClock::settle(std::chrono::milliseconds patience) {
    // Only the book is locked: woken threads need mutex_ to get back to sleep. A caller that is in
    // the book itself would wait for itself until `patience` runs out.
    util::UniqueLock lock(settle_book_->mutex);
    return settle_book_->cv.wait_for(
        lock.native(), patience, [&]() QM_REQUIRES(settle_book_->mutex) {
            return settle_book_->woken.empty() && settle_book_->holds == 0;
        });
}

void SimClock::follow_stop_wakeups() { follow_stops_.store(true); }

void SimClock::hold() {
    util::MutexLock lock(settle_book_->mutex);
    ++settle_book_->holds;
}

void SimClock::hold_taken() {
    t_exit_hook.watch(settle_book_);
    util::MutexLock lock(settle_book_->mutex);
    // The hold turns into a woken entry under one lock, so settle() never sees a gap between them.
    // No notification is needed, as the new entry keeps the book busy. The check keeps an
    // unmatched call from wrapping the count.
    if (settle_book_->holds > 0) --settle_book_->holds;
    settle_book_->woken.insert(std::this_thread::get_id());
}

void SimClock::idle() { settle_book_->remove(std::this_thread::get_id()); }

std::uint64_t SimClock::continuous_ns() {
    util::MutexLock lock(mutex_);
    return sat_add(sat_add(uptime_ns_, live_elapsed_ns()), asleep_ns_);
}

// No sleeper is woken, because deadlines are uptimes and uptime does not move. After 2 s of
// machine sleep from the start, uptime still reads 1,000 s and continuous_ns() 1,002 s.
void SimClock::machine_sleep(std::chrono::nanoseconds duration) {
    if (duration.count() <= 0) return;
    util::MutexLock lock(mutex_);
    asleep_ns_ = sat_add(asleep_ns_, static_cast<std::uint64_t>(duration.count()));
    // The remainder is shared with advance(): 0.6 ms of each moves the wall clock by 1 ms and
    // leaves 200,000 ns.
    wall_remainder_ns_ += duration.count() % 1'000'000;
    unix_ms_ = sat_add(unix_ms_, duration.count() / 1'000'000 + wall_remainder_ns_ / 1'000'000);
    wall_remainder_ns_ %= 1'000'000;
}

// Sleepers are unaffected, since deadlines are measured in uptime and not in wall time.
void SimClock::set_unix_ms(std::int64_t ms) {
    util::MutexLock lock(mutex_);
    unix_ms_ = ms;
}

void SimClock::set_system_uptime_seconds(double seconds) {
    util::MutexLock lock(mutex_);
    system_uptime_ = seconds;
}

void SimClock::set_local_utc_offset_seconds(std::int64_t offset) {
    util::MutexLock lock(mutex_);
    utc_offset_ = offset;
}

int SimClock::sleepers() const {
    util::MutexLock lock(mutex_);
    return static_cast<int>(sleeping_.size());
}

int SimClock::sleepers_due() const {
    util::MutexLock lock(mutex_);
    const std::uint64_t now = sat_add(uptime_ns_, live_elapsed_ns());
    int due = 0;
    for (const auto& entry : sleeping_) {
        // The map is sorted by deadline, so the first entry in the future ends the count.
        if (entry.first > now) break;
        ++due;
    }
    return due;
}

bool SimClock::wait_for_sleepers(int count, std::chrono::milliseconds patience) const {
    util::UniqueLock lock(mutex_);
    return changed_.wait_for(lock, patience, [&]() QM_REQUIRES(mutex_) {
        return static_cast<int>(sleeping_.size()) >= count;
    });
}

bool SimClock::wait_until_asleep(std::thread::id thread, std::stop_token stop,
                                 std::chrono::milliseconds patience) const {
    util::UniqueLock lock(mutex_);
    return changed_.wait_for(lock, stop, patience, [&]() QM_REQUIRES(mutex_) {
        // The map is keyed by deadline, so finding a thread means looking through the entries.
        return std::any_of(sleeping_.begin(), sleeping_.end(),
                           [&](const auto& entry) { return entry.second->thread == thread; });
    });
}

bool SimClock::wait_for_deadline(std::chrono::nanoseconds from_now,
                                 std::chrono::milliseconds patience) const {
    util::UniqueLock lock(mutex_);
    // Fixed once on entry. From 1,000 s, a `from_now` of 5 s looks for 1,005 s; a thread that asks
    // for 5 s after a further 1 s advance sleeps until 1,006 s and does not match.
    const std::uint64_t deadline = sat_add(sat_add(uptime_ns_, live_elapsed_ns()),
                                           static_cast<std::uint64_t>(from_now.count()));
    return changed_.wait_for(lock, patience,
                             [&]() QM_REQUIRES(mutex_) { return sleeping_.count(deadline) > 0; });
}

void SimClock::register_operations(const std::shared_ptr<SimClock>& self, World& world) {
    (void)world.add_operation("clock.advance", [self](const Json& a) -> util::Result<Json> {
        if (auto ok = args::only_keys(a, {"ms"}); !ok) return util::make_error(ok.error());
        auto ms = args::integer(a, "ms");
        if (!ms) return util::make_error(ms.error());
        if (*ms < 0) return util::make_error("argument ms must not be negative");
        // The limit keeps the conversion to signed nanoseconds from overflowing: 9,223,372,036,854
        // ms is the largest value accepted.
        if (*ms > std::numeric_limits<std::int64_t>::max() / 1'000'000) {
            return util::make_error("argument ms is too large");
        }
        // Answers without settling, so the woken threads may still be at work when the caller gets
        // the result.
        self->advance(std::chrono::milliseconds(*ms));
        return Json(nullptr);
    });
    (void)world.add_operation("clock.machine_sleep", [self](const Json& a) -> util::Result<Json> {
        if (auto ok = args::only_keys(a, {"ms"}); !ok) return util::make_error(ok.error());
        auto ms = args::integer(a, "ms");
        if (!ms) return util::make_error(ms.error());
        if (*ms < 0 || *ms > std::numeric_limits<std::int64_t>::max() / 1'000'000)
            return util::make_error("argument ms is out of range");
        self->machine_sleep(std::chrono::milliseconds(*ms));
        return Json(nullptr);
    });
    (void)world.add_operation("clock.set_unix_ms", [self](const Json& a) -> util::Result<Json> {
        if (auto ok = args::only_keys(a, {"ms"}); !ok) return util::make_error(ok.error());
        auto ms = args::integer(a, "ms");
        if (!ms) return util::make_error(ms.error());
        self->set_unix_ms(*ms);
        return Json(nullptr);
    });
    (void)world.add_operation("clock.set_uptime", [self](const Json& a) -> util::Result<Json> {
        if (auto ok = args::only_keys(a, {"seconds"}); !ok) return util::make_error(ok.error());
        if (!a.contains("seconds")) return util::make_error("missing argument seconds");
        const Json& s = a.at("seconds");
        if (s.is_null()) {
            self->set_system_uptime_seconds(std::numeric_limits<double>::quiet_NaN());
        } else if (s.is_number()) {
            self->set_system_uptime_seconds(s.get<double>());
        } else {
            return util::make_error("argument seconds must be a number or null");
        }
        return Json(nullptr);
    });
}

}  // namespace quillmorne::platform::sim
