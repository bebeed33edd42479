/*
 * Turns a JSON report into one line of log text and hands it to append_log_line. The report's kind
 * picks the layout: fixed layouts fill their places through token and count, while a runtime event
 * also appends extra fields. Such a field is written only if its key is listed for the type of its
 * value. Strings are cut down to a small ASCII set on the way, so a value cannot bring spaces or
 * line breaks into the line. Missing or mistyped members become fallbacks or zeros, or are left
 * out, and no state is kept between calls.
 */
#include "logging/debug_log.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string_view>
#include <vector>

#include "logging/log.h"

namespace quillmorne::logging {
namespace {

// Counts kept characters, not characters read; as only ASCII is kept, it is also the limit in
// bytes.
constexpr std::size_t kMaxTokenChars = 48;

// The extra values a runtime event may carry, by the type of the value.
// clang-format off
constexpr std::string_view kStringKeys[] = {
    "to",       "from",       "mode",         "code",         "state",   "stage",
    "reason",   "source",     "verdict",      "process",      "outcome", "strategy",
    "presetId", "reasonCode", "ignoreReason", "recorderState"};
// A key may stand in more than one list: "code" is here and among the string keys, so both "code":
// 17 and "code": "E17" are logged.
constexpr std::string_view kNumberKeys[] = {
    "code",          "runId",          "token",           "asrMs",
    "llmMs",         "probeId",        "attempt",         "delayMs",
    "attempts",      "lateByMs",       "audioSec",        "sequence",
    "elapsedMs",     "timeoutMs",      "pttHoldMs",       "readyState",
    "probeAgeMs",    "pasteExecMs",    "durationSec",     "prevReadyState",
    "probeDurationMs", "lateFinalGraceMs", "finalToDecisionMs", "finalToPasteDoneMs"};
constexpr std::string_view kBoolKeys[] = {
    "asr",      "llm",       "locked",      "hasText",
    "editable", "hadSocket", "isHandsFree", "handsFreeMode",
    "keepInClipboard", "usedCapturedProbe", "isCurrentAppProcess", "textInsertionInFlight"};
// clang-format on

template <std::size_t N>
bool listed(const std::string_view (&keys)[N], std::string_view key) {
    return std::find(std::begin(keys), std::end(keys), key) != std::end(keys);
}

// Answers a pointer into the report, or null when the report is absent, is no object or lacks the
// key. Callers can pass that null straight on, and the pointer is good only while the report lives
// unchanged.
const util::Json* member(const util::Json* report, const char* key) {
    if (report == nullptr || !report->is_object()) return nullptr;
    auto it = report->find(key);
    return it == report->end() ? nullptr : &*it;
}

const util::Json* member(const util::Json& report, const char* key) { return member(&report, key); }

std::string token(const util::Json& report, const char* key, const std::string& fallback) {
    return sanitize_log_token(member(report, key), fallback);
}

// A non-negative JSON integer written as such; everything else counts as 0.
std::string count(const util::Json& report, const char* key) {
    const util::Json* v = member(report, key);
    std::optional<std::uint64_t> n = v != nullptr ? util::as_uint64(*v) : std::nullopt;
    return std::to_string(n.value_or(0));
}

// Three decimals, halves away from zero; whole values as integers, others in
// their shortest round-trip form without exponent.
std::string number_text(const util::Json& value) {
    double x = 0;
    if (value.is_number_float()) {
        x = value.get<double>();
    } else if (value.is_number_unsigned()) {
        x = static_cast<double>(value.get<std::uint64_t>());
    } else {
        x = static_cast<double>(value.get<std::int64_t>());
    }
    // 0.0625 becomes 62.5, rounds to 63 and gives 0.063; -0.0625 gives -0.063. A huge value can
    // overflow to infinity in the multiplication, which the whole-number branch below absorbs.
    const double r = std::round(x * 1000.0) / 1000.0;
    // Has to come first: NaN equals nothing, so it would miss the whole-number branch and be
    // printed as text.
    if (std::isnan(r)) return "0";
    if (std::isinf(r) || r == std::trunc(r)) {
        constexpr double kTop = 9223372036854775808.0;  // 2^63
        std::int64_t whole;
        // Converting a double outside the int64 range is undefined, so such values are clamped.
        // The top test is >= because 2^63 itself no longer fits, while the bottom one is < because
        // -2^63 still does.
        if (r >= kTop) {
            whole = std::numeric_limits<std::int64_t>::max();
        } else if (r < -kTop) {
            whole = std::numeric_limits<std::int64_t>::min();
        } else {
            whole = static_cast<std::int64_t>(r);  // -0.0 becomes 0
        }
        return std::to_string(whole);
    }
    // Only values with a fraction get here, and a double has none left from 2^52 up, so 64
    // characters are ample for the fixed form.
    char buf[64];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, r, std::chars_format::fixed);
    if (ec != std::errc()) return "0";
    return std::string(buf, end);
}

// The value's type selects the key list, and the empty string tells log_runtime_event to leave the
// field out. Null, arrays and objects match no branch and end that way too.
std::string extra_value(std::string_view key, const util::Json& value) {
    if (value.is_string()) {
        if (!listed(kStringKeys, key)) return {};
        return sanitize_log_token(&value, "");
    }
    if (value.is_number()) {
        if (!listed(kNumberKeys, key)) return {};
        return number_text(value);
    }
    if (value.is_boolean()) {
        if (!listed(kBoolKeys, key)) return {};
        return value.get<bool>() ? "true" : "false";
    }
    return {};
}

}  // namespace

std::string sanitize_log_token(const util::Json* value, const std::string& fallback) {
    const bool is_text = value != nullptr && value->is_string();
    // Both choices are existing strings, so the reference copies nothing. A value that is no
    // string is replaced by the fallback, which then runs through the same filter.
    const std::string& input = is_text ? value->get_ref<const std::string&>() : fallback;
    std::string kept;
    for (char c : input) {
        if (kept.size() >= kMaxTokenChars) break;
        const bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                          (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-';
        // Other characters are dropped, not replaced: "paste failed!" becomes pastefailed.
        if (keep) kept += c;
    }
    // The fallback is given back here as it stands, unfiltered and uncut, so callers should pass
    // one that is already a proper token, or empty.
    if (kept.empty()) return fallback;
    return kept;
}

// A null report still yields a full line, "[RUNTIME] level=info source=app event=event", since
// member accepts null and each part has its fallback.
std::string log_runtime_event(const util::Json* report) {
    std::string line = "[RUNTIME] level=" + sanitize_log_token(member(report, "level"), "info") +
                       " source=" + sanitize_log_token(member(report, "source"), "app") +
                       " event=" + sanitize_log_token(member(report, "event"), "event");
    const util::Json* fields = member(report, "fields");
    if (fields == nullptr || !fields->is_object()) return line;
    // Byte order of the keys, whatever order the page sent them in.
    std::vector<std::pair<std::string_view, const util::Json*>> members;
    // Only views of the keys and pointers to the values are collected, so sorting moves no JSON;
    // they rely on the report staying unchanged until the line is built.
    for (auto it = fields->begin(); it != fields->end(); ++it)
        members.emplace_back(it.key(), &it.value());
    std::sort(members.begin(), members.end(),
              [](const auto& a, const auto& b) { return a.first < b.first; });
    for (const auto& [key, value] : members) {
        std::string written = extra_value(key, *value);
        // Skipping before the space is written keeps gaps out of the line. Fields {"runId": 7,
        // "note": "x", "asr": true} add " asr=true runId=7", as note is in no list.
        if (written.empty()) continue;
        line += ' ';
        line += key;
        line += '=';
        line += written;
    }
    return line;
}

std::string debug_log_line(const util::Json& report) {
    // The kind is cleaned before it is compared, so "timing " with a trailing space still selects
    // the timing layout. A report without a usable kind ends as "[EVENT] kind=event".
    const std::string kind = token(report, "kind", "event");
    if (kind == "session_start") return "[SESSION] start";
    if (kind == "session_end") {
        // A missing or negative number shows as 0, so the line has the same members whatever the
        // report lacks.
        return "[SESSION] end duration_ms=" + count(report, "durationMs") +
               " messages=" + count(report, "messageCount");
    }
    if (kind == "timing") {
        return "[TIMING] stage=" + token(report, "stage", "unknown") +
               " elapsed_ms=" + count(report, "elapsedMs") + " asr_ms=" + count(report, "asrMs") +
               " llm_ms=" + count(report, "llmMs") +
               " stop_to_final_ms=" + count(report, "stopToFinalMs") +
               " final_to_paste_ms=" + count(report, "finalToPasteMs") +
               " paste_exec_ms=" + count(report, "pasteExecMs");
    }
    if (kind == "ws_message") {
        return "[WS] direction=" + token(report, "direction", "unknown") +
               " type=" + token(report, "type", "unknown");
    }
    if (kind == "runtime") return log_runtime_event(&report);
    // A kind without a layout of its own leaves only its cleaned name; the report's other members
    // are not logged.
    return "[EVENT] kind=" + kind;
}

void append_debug_log(const util::Json& report) { append_log_line(debug_log_line(report)); }

}  // namespace quillmorne::logging
