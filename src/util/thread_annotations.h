#pragma once
// Which mutex guards which member, said in a form Clang's -Wthread-safety
// checks (scripts/check-thread-safety runs it in CI). Under g++ the
// attributes are empty and the types below cost what std::mutex costs.

#include <condition_variable>
#include <mutex>

#if defined(__clang__)
#define QM_TSA(x) __attribute__((x))
#else
#define QM_TSA(x)
#endif

// A type that is a lock (util::Mutex).
#define QM_CAPABILITY(name) QM_TSA(capability(name))
// A type whose object holds a lock for its lifetime (util::MutexLock).
#define QM_SCOPED_CAPABILITY QM_TSA(scoped_lockable)
// The member is read and written only with the mutex held.
#define QM_GUARDED_BY(m) QM_TSA(guarded_by(m))
// What the pointer points at is read and written only with the mutex held.
#define QM_PT_GUARDED_BY(m) QM_TSA(pt_guarded_by(m))
// The caller holds the mutex(es).
#define QM_REQUIRES(...) QM_TSA(requires_capability(__VA_ARGS__))
// The caller does not hold the mutex(es): the function takes them itself.
#define QM_EXCLUDES(...) QM_TSA(locks_excluded(__VA_ARGS__))
#define QM_ACQUIRE(...) QM_TSA(acquire_capability(__VA_ARGS__))
#define QM_RELEASE(...) QM_TSA(release_capability(__VA_ARGS__))
#define QM_TRY_ACQUIRE(...) QM_TSA(try_acquire_capability(__VA_ARGS__))
#define QM_ASSERT_CAPABILITY(m) QM_TSA(assert_capability(m))
#define QM_RETURN_CAPABILITY(m) QM_TSA(lock_returned(m))
// Mutexes taken in this order only.
#define QM_ACQUIRED_BEFORE(...) QM_TSA(acquired_before(__VA_ARGS__))
#define QM_ACQUIRED_AFTER(...) QM_TSA(acquired_after(__VA_ARGS__))
// The analysis cannot follow this function; say why next to each use.
#define QM_NO_THREAD_SAFETY_ANALYSIS QM_TSA(no_thread_safety_analysis)

namespace quillmorne::util {

// std::mutex with the capability attribute, so members can name it.
class QM_CAPABILITY("mutex") Mutex {
  public:
    Mutex() = default;
    Mutex(const Mutex&) = delete;
    Mutex& operator=(const Mutex&) = delete;

    void lock() QM_ACQUIRE() { mutex_.lock(); }
    void unlock() QM_RELEASE() { mutex_.unlock(); }
    bool try_lock() QM_TRY_ACQUIRE(true) { return mutex_.try_lock(); }

    // Tells the analysis the caller holds this mutex, where it cannot see it
    // (a condition variable's predicate runs under the waiter's lock).
    void assert_held() const QM_ASSERT_CAPABILITY(this) {}

    // For std::unique_lock, which std::condition_variable needs.
    std::mutex& native() QM_RETURN_CAPABILITY(this) { return mutex_; }

  private:
    std::mutex mutex_;
};

// Holds a Mutex for the scope (std::lock_guard, which the analysis sees).
class QM_SCOPED_CAPABILITY MutexLock {
  public:
    explicit MutexLock(Mutex& mutex) QM_ACQUIRE(mutex) : mutex_(mutex) { mutex_.lock(); }
    ~MutexLock() QM_RELEASE() { mutex_.unlock(); }
    MutexLock(const MutexLock&) = delete;
    MutexLock& operator=(const MutexLock&) = delete;

  private:
    Mutex& mutex_;
};

// Holds two Mutexes for the scope without deadlock (std::scoped_lock).
class QM_SCOPED_CAPABILITY MutexLock2 {
  public:
    MutexLock2(Mutex& a, Mutex& b) QM_ACQUIRE(a, b) : a_(a), b_(b) { std::lock(a_, b_); }
    ~MutexLock2() QM_RELEASE() {
        a_.unlock();
        b_.unlock();
    }
    MutexLock2(const MutexLock2&) = delete;
    MutexLock2& operator=(const MutexLock2&) = delete;

  private:
    Mutex& a_;
    Mutex& b_;
};

// A Mutex held with std::unique_lock's freedoms: unlock and lock again inside
// the scope, and wait on a std::condition_variable (through native()). A
// predicate that reads guarded members calls the mutex's assert_held() first.
class QM_SCOPED_CAPABILITY UniqueLock {
  public:
    explicit UniqueLock(Mutex& mutex) QM_ACQUIRE(mutex) : lock_(mutex.native()) {}
    // Not taken yet (std::defer_lock): lock() takes it.
    UniqueLock(Mutex& mutex, std::defer_lock_t) QM_EXCLUDES(mutex)
        : lock_(mutex.native(), std::defer_lock) {}
    ~UniqueLock() QM_RELEASE() {}
    UniqueLock(const UniqueLock&) = delete;
    UniqueLock& operator=(const UniqueLock&) = delete;

    void lock() QM_ACQUIRE() { lock_.lock(); }
    void unlock() QM_RELEASE() { lock_.unlock(); }
    bool owns_lock() const { return lock_.owns_lock(); }

    std::unique_lock<std::mutex>& native() { return lock_; }
    // Moves the held lock into an object that outlives this scope (a locked
    // handle returned to the caller). The analysis stops following it here.
    std::unique_lock<std::mutex> hand_over() { return std::move(lock_); }

  private:
    std::unique_lock<std::mutex> lock_;
};

}  // namespace quillmorne::util
