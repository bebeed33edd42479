#pragma once
// The record of an installation attempt kept across the restart it causes
// ("device:updates.attempt"), its reading rules, its settlement at the next
// start, and the back-off and pause that failed attempts earn.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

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

// The pause after three failed installs from the running version: 24 hours
// from exhaustedAtMs.
bool attempt_paused(const std::optional<Attempt>& attempt, std::string_view current_version,
                    std::int64_t now_ms);
// The back-off before the next automatic install after `failures` failed ones.
std::chrono::milliseconds install_backoff(std::uint32_t failures);

}  // namespace quillmorne::updates
