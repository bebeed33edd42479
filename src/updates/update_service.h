#pragma once
// The update service's bookkeeping as the start-up uses it: the update attempt
// record and its reading rules, its evaluation after a restart, the managed
// state UpdateService with its starting values, and the scheduler's start.

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "shell/shell.h"
#include "storage/storage.h"
#include "util/json.h"

namespace quillmorne::updates {

inline constexpr std::string_view kAttemptKey = "device:updates.attempt";
inline constexpr std::string_view kUpdatedFromKey = "device:updates.updatedFrom";
inline constexpr std::string_view kRelaunchKey = "device:updates.relaunch";
inline constexpr std::uint32_t kFailuresBeforePause = 3;

// One installation attempt, stored under "device:updates.attempt".
struct Attempt {
    std::string from_version;
    std::string target_version;
    std::uint32_t failures = 0;
    std::optional<std::uint64_t> exhausted_at_ms;
    bool pending = false;

    bool operator==(const Attempt&) const = default;
};

// A stored value reads as a record only when it is an object with string
// fromVersion/targetVersion, an integer failures in the u32 range, a boolean
// pending and an optional (missing or null) u64 exhaustedAtMs; other members
// are ignored. Anything else is no record.
std::optional<Attempt> read_attempt(const util::Json& value);
// Members in the order fromVersion, targetVersion, failures, exhaustedAtMs, pending.
util::Json attempt_to_json(const Attempt& attempt);

enum class AttemptOutcome { Nothing, UpdatedFrom, DidNotTake };

struct AttemptDecision {
    std::optional<Attempt> store_back;  // none: the key is deleted
    AttemptOutcome outcome = AttemptOutcome::Nothing;
};

// The evaluation at start: what to store back and what happened. Versions are
// compared byte for byte; the failure count saturates instead of wrapping.
AttemptDecision evaluate_attempt(const std::optional<Attempt>& stored,
                                 std::string_view current_version, std::int64_t now_ms);

// Writes the record, or deletes the key for none. A failure is logged (target
// quillmorne::updates) and not reported.
void store_update_attempt(storage::Storage& storage, const std::optional<Attempt>& attempt);

// A uniform number in [0, 1) from the calling thread's generator.
double random_unit();
// minimum + (maximum - minimum) * x, with x first clamped to [0, 0.999999].
std::chrono::nanoseconds random_duration_between(std::chrono::nanoseconds minimum,
                                                 std::chrono::nanoseconds maximum, double x);

struct UpdateServiceStart {
    std::string current_version;
    std::optional<Attempt> attempt;
    std::optional<std::string> updated_from;
    std::optional<std::string> error;  // "install_failed" after an install that did not take
    std::int64_t next_check_ms = 0;    // Unix ms of the first check
    bool enabled = false;
};

// The managed state of the update service. Threads: any; one lock inside.
class UpdateService {
  public:
    explicit UpdateService(UpdateServiceStart start);
    UpdateService(const UpdateService&) = delete;
    UpdateService& operator=(const UpdateService&) = delete;

    // "disabled", "idle", "checking", "downloading", "ready" or "installing".
    std::string phase() const;
    void set_phase(std::string phase);
    std::string current_version() const;
    std::optional<Attempt> attempt() const;
    std::optional<std::string> updated_from() const;
    std::optional<std::string> error() const;
    std::int64_t next_check_ms() const;
    bool enabled() const;

  private:
    mutable std::mutex mutex_;
    UpdateServiceStart values_;
    std::string phase_;
};

// What the scheduler asks before it installs: whether the person is dictating
// (the overlay shown, active within 10 minutes), and whether an installation
// that is not required waits (overlay activity within 20 minutes). Read from
// the app's WindowState without locks; false without one.
bool dictation_in_progress(shell::App& app, std::int64_t now_ms);
bool install_held_back_by_dictation(shell::App& app, std::int64_t now_ms);

// Starts the update scheduler on the async runtime without waiting for it.
// The scheduler itself is not built yet: this does nothing for now.
void spawn_update_scheduler(shell::App& app);

}  // namespace quillmorne::updates
