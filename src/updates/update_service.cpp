#include "updates/update_service.h"

#include <algorithm>
#include <limits>
#include <random>

#include "logging/log.h"
#include "window/window_state.h"

namespace quillmorne::updates {

std::optional<Attempt> read_attempt(const util::Json& value) {
    if (!value.is_object()) return std::nullopt;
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
    if (!count || *count > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
    Attempt attempt;
    attempt.from_version = from->get<std::string>();
    attempt.target_version = target->get<std::string>();
    attempt.failures = static_cast<std::uint32_t>(*count);
    attempt.pending = pending->get<bool>();
    if (exhausted && !exhausted->is_null()) {
        auto at = util::as_uint64(*exhausted);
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
        next.pending = false;
        if (next.failures >= kFailuresBeforePause)
            next.exhausted_at_ms = static_cast<std::uint64_t>(std::max<std::int64_t>(now_ms, 0));
        return {next, AttemptOutcome::DidNotTake};
    }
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

double random_unit() {
    thread_local std::mt19937_64 generator{std::random_device{}()};
    return std::uniform_real_distribution<double>(0.0, 1.0)(generator);
}

std::chrono::nanoseconds random_duration_between(std::chrono::nanoseconds minimum,
                                                 std::chrono::nanoseconds maximum, double x) {
    if (!(x >= 0.0)) x = 0.0;  // NaN too
    x = std::min(x, 0.999999);
    const double span = static_cast<double>((maximum - minimum).count());
    return minimum + std::chrono::nanoseconds(static_cast<std::int64_t>(span * x));
}

UpdateService::UpdateService(UpdateServiceStart start)
    : values_(std::move(start)), phase_(values_.enabled ? "idle" : "disabled") {}

std::string UpdateService::phase() const {
    std::lock_guard lock(mutex_);
    return phase_;
}

void UpdateService::set_phase(std::string phase) {
    std::lock_guard lock(mutex_);
    phase_ = std::move(phase);
}

std::string UpdateService::current_version() const {
    std::lock_guard lock(mutex_);
    return values_.current_version;
}

std::optional<Attempt> UpdateService::attempt() const {
    std::lock_guard lock(mutex_);
    return values_.attempt;
}

std::optional<std::string> UpdateService::updated_from() const {
    std::lock_guard lock(mutex_);
    return values_.updated_from;
}

std::optional<std::string> UpdateService::error() const {
    std::lock_guard lock(mutex_);
    return values_.error;
}

std::int64_t UpdateService::next_check_ms() const {
    std::lock_guard lock(mutex_);
    return values_.next_check_ms;
}

bool UpdateService::enabled() const {
    std::lock_guard lock(mutex_);
    return values_.enabled;
}

bool dictation_in_progress(shell::App& app, std::int64_t now_ms) {
    auto state = app.try_state<window::WindowState>();
    return state && window::dictation_running(state->overlay_activity(), now_ms);
}

bool install_held_back_by_dictation(shell::App& app, std::int64_t now_ms) {
    auto state = app.try_state<window::WindowState>();
    return state && window::install_held_back(state->overlay_activity(), now_ms);
}

void spawn_update_scheduler(shell::App&) {}

}  // namespace quillmorne::updates
