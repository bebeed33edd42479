#pragma once
// Calendar feeds: meeting_calendar_fetch fetches an iCalendar subscription
// (https, or webcal/webcals read as https) with a small strict client of its
// own and hands the page the feed's text. Parsing the calendar is the page's.
//
// Every failure is "quillmorne_error:calendar:{code}" with the codes
// invalid_url, unavailable, timeout, insecure, offline, denied, not_found,
// http, too_large and not_calendar. The address is never logged.
//
// Threads: blocks for the whole fetch (network): a task of the async
// runtime, never the main thread. Calls are independent.

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "net/http.h"
#include "util/result.h"

namespace quillmorne::meeting::calendar {

inline constexpr const char* kCalendarTarget = "quillmorne::meeting::calendar";
inline constexpr std::size_t kFeedLimit = 5'242'880;
inline constexpr int kMaxRequested = 5;  // addresses per fetch, the first included

struct FetchOptions {
    std::chrono::milliseconds connect_timeout{8000};
    // Connecting, every redirect and the body together.
    std::chrono::milliseconds total_timeout{15000};
    std::size_t body_limit = kFeedLimit;
};

// Trimmed of Unicode white space; "webcal://" and "webcals://" (any letter
// case) become "https://", the rest unchanged.
std::string normalize_feed_url(std::string_view url);

// Empty when the redirect may be followed; otherwise the refusal's message.
// `requested`: the addresses already asked for in this fetch, the first one
// included.
util::Status calendar_redirect_policy(std::string_view next,
                                      const std::vector<std::string>& requested);

// After byte-order marks and white space, "BEGIN:VCALENDAR" in any case.
bool is_calendar_text(std::string_view text);

// The feed's text (UTF-8, invalid sequences replaced), or the error text.
// `clients` carries the trust the build gives every HTTPS client.
util::Result<std::string> fetch_calendar(const net::ClientFactory& clients, std::string_view url,
                                         const FetchOptions& options = {});

}  // namespace quillmorne::meeting::calendar
