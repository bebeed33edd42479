#pragma once
// Time, always taken from here so that tests can drive it.

#include <chrono>
#include <cstdint>
#include <stop_token>

namespace quillmorne::platform {

class Clock {
public:
    virtual ~Clock() = default;
    // Monotonic nanoseconds that do not advance while the machine sleeps.
    virtual std::uint64_t uptime_raw_ns() = 0;
    // The system's uptime in seconds as the system reports it (may be NaN in
    // tests: callers must cope with any double).
    virtual double system_uptime_seconds() = 0;
    // Wall clock: milliseconds since 1970-01-01 00:00 UTC.
    virtual std::int64_t unix_ms() = 0;
    // Offset of local time from UTC in seconds at the given instant.
    virtual std::int64_t local_utc_offset_seconds(std::int64_t unix_seconds) = 0;
    // Sleeps for the duration on this clock. Returns false when the stop token
    // fired first.
    virtual bool sleep_for(std::chrono::nanoseconds duration, std::stop_token stop = {}) = 0;

    // Account: monotonic nanoseconds that keep counting while the machine
    // sleeps (token lifetimes run on the service's side during a sleep too).
    virtual std::uint64_t continuous_ns() = 0;
};

}  // namespace quillmorne::platform
