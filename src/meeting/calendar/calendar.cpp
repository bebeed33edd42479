/*
 * Downloads a calendar feed over https and returns its text, or an error carrying a short code.
 * fetch_calendar normalises the address, then sends one GET per hop and follows redirects itself,
 * so each new address passes calendar_redirect_policy before it is contacted. A single deadline
 * covers the whole chain. The final answer is judged by status, then by body errors, then by
 * whether it starts like a calendar.
 */
#include "meeting/calendar/calendar.h"

#include <algorithm>
#include <optional>

#include "config/config.h"
#include "logging/log.h"
#include "util/text.h"
#include "util/url.h"

namespace quillmorne::meeting::calendar {
namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kArea = "quillmorne_error:calendar:";
constexpr const char* kAccept = "text/calendar, text/plain;q=0.8, */*;q=0.5";

// The code follows the area directly, so "timeout" becomes "quillmorne_error:calendar:timeout".
util::Error failure(std::string_view code) { return util::make_error(kArea + std::string(code)); }

bool starts_with_ascii_nocase(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() &&
           util::ascii_lower(text.substr(0, prefix.size())) == util::ascii_lower(prefix);
}

// Unicode White_Space.
bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
           c == 0x205F || c == 0x3000;
}

bool is_redirect(int status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// The address a Location header names, read against the address that
// answered. nullopt when it does not make an address.
std::optional<util::Url> resolve_location(const util::Url& base, std::string_view location) {
    location = util::trim_ascii_space(location);
    if (location.empty()) return std::nullopt;
    // A complete address is used as it is; the forms below borrow the missing parts from the base.
    if (auto absolute = util::parse_url(location)) return absolute;
    std::string text;
    // Must come before the single slash test, which would otherwise take the host for a path.
    if (util::starts_with(location, "//")) {
        text = base.scheme + ":" + std::string(location);
    } else if (location.front() == '/') {
        text = base.origin() + std::string(location);
    } else if (location.front() == '?') {
        text = base.origin() + base.path + std::string(location);
    } else {
        // Replaces what follows the last slash: "new.ics" against the path "/team/feed.ics" gives
        // "/team/new.ics". Without a slash, rfind returns npos, npos + 1 wraps to 0 and the base
        // contributes no path.
        const auto slash = base.path.rfind('/');
        text = base.origin() + base.path.substr(0, slash + 1) + std::string(location);
    }
    return util::parse_url(text);
}

void log_info(const std::string& text) {
    logging::log(logging::Level::Info, kCalendarTarget, text);
}

std::chrono::milliseconds remaining(Clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    // At least 1 ms, even after the deadline, so no request is given a zero or negative timeout.
    // Callers therefore have to test for expiry separately.
    return std::max(left, std::chrono::milliseconds(1));
}

}  // namespace

std::string normalize_feed_url(std::string_view url) {
    std::string trimmed = util::trim_unicode_whitespace(url);
    // 9 and 10 are the lengths of the two prefixes. Other schemes pass through unchanged, and
    // fetch_calendar then refuses whatever is not https.
    if (starts_with_ascii_nocase(trimmed, "webcal://")) return "https://" + trimmed.substr(9);
    if (starts_with_ascii_nocase(trimmed, "webcals://")) return "https://" + trimmed.substr(10);
    return trimmed;
}

util::Status calendar_redirect_policy(std::string_view next,
                                      const std::vector<std::string>& requested) {
    // The list already holds the first address, so the limit counts requests, not redirects: a
    // limit of 3 would allow two redirects.
    if (requested.size() >= static_cast<std::size_t>(kMaxRequested))
        return util::make_error("too many redirects");
    auto url = util::parse_url(next);
    if (!url || url->scheme != "https") return util::make_error("redirect to an insecure address");
    // The fetch sends no credentials, also not those a redirect would add.
    if (!url->username.empty() || !url->password.empty())
        return util::make_error("redirect to an address with credentials");
    return {};
}

bool is_calendar_text(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size()) {  // byte-order marks first
        // Decoding works on a copy of the position, so i moves on only past characters that are
        // accepted and stays put at the first other one.
        std::size_t at = i;
        auto c = util::decode_utf8(text, at);
        if (!c || *c != 0xFEFF) break;
        i = at;
    }
    while (i < text.size()) {
        std::size_t at = i;
        auto c = util::decode_utf8(text, at);
        if (!c || !is_white_space(*c)) break;
        i = at;
    }
    return starts_with_ascii_nocase(text.substr(i), "BEGIN:VCALENDAR");
}

util::Result<std::string> fetch_calendar(const net::ClientFactory& clients, std::string_view url,
                                         const FetchOptions& options) {
    const std::string address = normalize_feed_url(url);
    auto parsed = util::parse_url(address);
    if (!parsed || parsed->scheme != "https" || parsed->host.empty() || !parsed->username.empty() ||
        !parsed->password.empty())
        return failure("invalid_url");

    auto client = clients.build();
    if (!client) return failure("unavailable");

    // Fixed once, before the loop. With 30 seconds in total and 12 spent on a first hop, the next
    // request gets 18, and its connect timeout is cut to that as well.
    const auto deadline = Clock::now() + options.total_timeout;
    std::vector<std::string> requested{address};
    util::Url current = *parsed;
    std::string target = address;
    auto send_failed = [](std::string_view code) {
        log_info("[meeting-calendar] fetch failed: " + std::string(code));
        return failure(code);
    };
    for (;;) {
        net::Request request;
        request.method = "GET";
        request.url = target;
        request.headers = {
            {"User-Agent", std::string(config::kProductName) + "/" + std::string(config::kVersion)},
            {"Accept", kAccept}};
        request.body_limit = options.body_limit;
        const auto left = remaining(deadline);
        request.total_timeout = left;
        request.connect_timeout = std::min(options.connect_timeout, left);
        // Needed because remaining() still reports 1 ms once the time is up; without this test an
        // expired fetch would send another request.
        if (Clock::now() >= deadline) return send_failed("timeout");
        auto outcome = (*client)->send(request);
        if (!outcome.ok()) return send_failed(outcome.error().timeout ? "timeout" : "offline");
        auto& response = outcome.response();

        // A redirect status without a Location header drops through to the status check below and
        // ends as "http".
        if (is_redirect(response.status)) {
            if (auto location = response.header("Location")) {
                auto next = resolve_location(current, *location);
                const std::string next_text = next ? next->serialize() : std::string(*location);
                // Each refusal by the policy, including too many redirects, is reported as
                // "insecure"; its own message is dropped.
                if (!calendar_redirect_policy(next_text, requested)) return send_failed("insecure");
                requested.push_back(next_text);
                // The next relative Location is read against this address, not the one the fetch
                // began with.
                current = *next;
                target = next_text;
                continue;
            }
        }
        const int status = response.status;
        // The status is judged before the body, so a 404 whose body was cut off still reports
        // "not_found".
        if (status < 200 || status > 299) {
            log_info("[meeting-calendar] feed answered " + std::to_string(status));
            if (status == 401 || status == 403) return failure("denied");
            if (status == 404 || status == 410) return failure("not_found");
            return failure("http");
        }
        switch (response.body_error) {
            case net::BodyError::TooLarge:
                return failure("too_large");
            case net::BodyError::Incomplete:
                return failure(response.body_timeout ? "timeout" : "offline");
            case net::BodyError::None:
                break;
        }
        // Invalid bytes are replaced rather than refused, so a feed in another encoding can still
        // pass. The check then catches pages sent with a success status, such as an HTML sign-in
        // form, and the caller receives the converted text.
        std::string text = util::utf8_lossy(response.body);
        if (!is_calendar_text(text)) return failure("not_calendar");
        return text;
    }
}

}  // namespace quillmorne::meeting::calendar
