/*
 * Checks the stored JSON strictly into an Attempt, settles it at start against the running
 * version, and writes the outcome back or deletes it. Success is told by version alone: a pending
 * record whose from_version still runs did not take, while one from another version did.
 * Settlement, pause and back-off work only from the arguments passed in, so the caller must hand
 * the settled record to store_update_attempt itself.
 */
#include "updates/attempt.h"

#include <algorithm>
#include <limits>

#include "logging/log.h"

namespace quillmorne::updates {
namespace {

constexpr std::int64_t kPauseMs = 86'400'000;

}  // namespace

std::optional<Attempt> read_attempt(const util::Json& value) {
    if (!value.is_object()) return std::nullopt;
    // The pointer leads into value, so value must stay unchanged while it is used; a missing
    // member gives null.
    auto member = [&](const char* name) -> const util::Json* {
        auto it = value.find(name);
        return it == value.end() ? nullptr : &*it;
    };
    const auto* from = member("fromVersion");
    const auto* target = member("targetVersion");
    const auto* failures = member("failures");
    const auto* pending = member("pending");
    const auto* exhausted = member("exhaustedAtMs");
    if (!from || !from->is_string() || !target || !target->is_string()) return std::nullopt;
    if (!pending || !pending->is_boolean() || !failures) return std::nullopt;
    auto count = util::as_uint64(*failures);
    // Checked before the narrowing cast: 4294967296 would otherwise become 0 failures.
    if (!count || *count > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
    Attempt attempt;
    attempt.from_version = from->get<std::string>();
    attempt.target_version = target->get<std::string>();
    attempt.failures = static_cast<std::uint32_t>(*count);
    attempt.pending = pending->get<bool>();
    if (exhausted && !exhausted->is_null()) {
        auto at = util::as_uint64(*exhausted);
        // A present but unreadable time rejects the whole record instead of passing as no time at
        // all.
        if (!at) return std::nullopt;
        attempt.exhausted_at_ms = *at;
    }
    return attempt;
}

util::Json attempt_to_json(const Attempt& attempt) {
    util::Json json = util::Json::object();
    json["fromVersion"] = attempt.from_version;
    json["targetVersion"] = attempt.target_version;
    json["failures"] = attempt.failures;
    json["exhaustedAtMs"] =
        attempt.exhausted_at_ms ? util::Json(*attempt.exhausted_at_ms) : util::Json(nullptr);
    json["pending"] = attempt.pending;
    return json;
}

AttemptDecision evaluate_attempt(const std::optional<Attempt>& stored,
                                 std::string_view current_version, std::int64_t now_ms) {
    if (!stored) return {};
    const bool same_version = stored->from_version == current_version;
    if (stored->pending) {
        if (!same_version) return {std::nullopt, AttemptOutcome::UpdatedFrom};
        Attempt next = *stored;
        if (next.failures < std::numeric_limits<std::uint32_t>::max()) ++next.failures;
        // Settled once: with pending cleared, the next start does not count the same failure
        // again.
        next.pending = false;
        // With 2 failures stored, this one makes 3 and stamps the time. Each later failure stamps
        // it anew, so the pause starts over.
        if (next.failures >= kFailuresBeforePause)
            next.exhausted_at_ms = static_cast<std::uint64_t>(std::max<std::int64_t>(now_ms, 0));
        return {next, AttemptOutcome::DidNotTake};
    }
    // Keeps the count for further tries from this version; a settled record from another version
    // is dropped below.
    if (same_version) return {stored, AttemptOutcome::Nothing};
    return {};
}

void store_update_attempt(storage::Storage& storage, const std::optional<Attempt>& attempt) {
    auto status =
        attempt ? storage.set(kAttemptKey, attempt_to_json(*attempt)) : storage.remove(kAttemptKey);
    if (!status)
        logging::log(logging::Level::Error, "quillmorne::updates",
                     "[updates] could not store the update attempt: " + status.error());
}

bool attempt_paused(const std::optional<Attempt>& attempt, std::string_view current_version,
                    std::int64_t now_ms) {
    if (!attempt || attempt->from_version != current_version || !attempt->exhausted_at_ms ||
        attempt->failures < kFailuresBeforePause)
        return false;
    const auto at = *attempt->exhausted_at_ms;
    // Such a time does not fit the signed subtraction below, so it counts as paused whatever the
    // clock says.
    if (at > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return true;
    // Stamped at 1000, the pause still holds at 86400999 and is over at 86401000. A clock set back
    // behind the stamp gives a negative difference and stays paused.
    return now_ms - static_cast<std::int64_t>(at) < kPauseMs;
}

std::chrono::milliseconds install_backoff(std::uint32_t failures) {
    // Doubles from 20 minutes: 1 failure gives 40, 2 give 80, and 4 or more stay at 320. The cap
    // also keeps the shift small for a saturated count.
    return std::chrono::milliseconds(std::int64_t{1'200'000}
                                     << std::min<std::uint32_t>(failures, 4));
}

}  // namespace quillmorne::updates
