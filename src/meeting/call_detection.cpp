/*
 * Recognises a running call from the processes that record input and turns it into an offer.
 * call_app_audio_pids maps those processes to applications, classify_call picks the first that is
 * a meeting application or a browser with a telling window title, and meeting_title draws a
 * readable name from window titles. run_call_detection repeats the first two steps on a thread and
 * hands a new call to deliver_offer; meeting_current_call does the same recognition once, on
 * request. Text is lower-cased before it meets the tables, so their keys must be lower-case.
 */
#include "meeting/call_detection.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <utility>

#include "macos/runtime_info.h"
#include "meeting/capture/mac_audio.h"
#include "meeting/unicode_text.h"
#include "util/base64.h"

namespace quillmorne::meeting {

MeetingCalls::MeetingCalls(std::shared_ptr<MeetingCore> core, std::shared_ptr<MeetingWindow> window,
                           std::shared_ptr<OfferBook> offers, CallPorts ports, Parts parts)
    : core_(std::move(core)),
      window_(std::move(window)),
      offers_(std::move(offers)),
      ports_(std::move(ports)),
      parts_(std::move(parts)) {}

MeetingCalls::~MeetingCalls() {
    // Endings still under way may refer to this owner.
    core_->join_endings(true);
    // Declared outside the lock so that the thread is joined after the mutex is free; a join under
    // it would block the other thread methods.
    runtime::OwnedThread left;
    {
        util::MutexLock lock(thread_mutex_);
        left = std::move(detection_);
    }
    left.request_stop();
}

void MeetingCalls::set_detection_thread(runtime::OwnedThread thread) {
    runtime::OwnedThread old;
    {
        util::MutexLock lock(thread_mutex_);
        old = std::exchange(detection_, std::move(thread));
    }
    // The old thread released detection as its last step: it has ended or
    // is about to, and never waits for the main thread.
    old.stop();
}

runtime::OwnedThread MeetingCalls::take_detection_thread() {
    util::MutexLock lock(thread_mutex_);
    return std::move(detection_);
}

namespace {

// These identifiers do not extend their application's, so cutting off a helper component would not
// lead to it.
constexpr std::array<std::pair<const char*, const char*>, 3> kHelperApps{{
    {"com.apple.avconferenced", "com.apple.facetime"},
    {"us.zoom.cpthost", "us.zoom.xos"},
    {"us.zoom.caphost", "us.zoom.xos"},
}};

// Matched against whole dot-separated components: "helper" is found in com.google.chrome.helper,
// not in com.example.helpers.
constexpr std::array<const char*, 6> kHelperComponents{"gpu",     "helper",   "plugin",
                                                       "utility", "renderer", "modulehost"};

// Matched whole, so each variant needs a row: com.microsoft.teams does not cover
// com.microsoft.teams2.
constexpr std::array<std::pair<const char*, const char*>, 26> kMeetingApps{{
    {"us.zoom.xos", "Zoom"},
    {"com.microsoft.teams2", "Teams"},
    {"com.microsoft.teams", "Teams"},
    {"com.cisco.webexmeetingsapp", "Webex"},
    {"com.webex.meetingmanager", "Webex"},
    {"cisco-systems.spark", "Webex"},
    {"com.tinyspeck.slackmacgap", "Slack"},
    {"com.skype.skype", "Skype"},
    {"com.logmein.gotomeeting", "GoTo"},
    {"com.logmein.goto", "GoTo"},
    {"com.hnc.discord", "Discord"},
    {"com.apple.facetime", "FaceTime"},
    {"ms-teams", "Teams"},
    {"msteams", "Teams"},
    {"teams", "Teams"},
    {"zoom", "Zoom"},
    {"cpthost", "Zoom"},
    {"webex", "Webex"},
    {"ciscocollabhost", "Webex"},
    {"webexhost", "Webex"},
    {"slack", "Slack"},
    {"skype", "Skype"},
    {"g2mcomm", "GoTo"},
    {"gotomeeting", "GoTo"},
    {"goto", "GoTo"},
    {"discord", "Discord"},
}};

constexpr std::array<std::pair<const char*, const char*>, 15> kBrowsers{{
    {"com.google.chrome", "Chrome"},
    {"com.microsoft.edgemac", "Edge"},
    {"org.mozilla.firefox", "Firefox"},
    {"com.brave.browser", "Brave"},
    {"com.operasoftware.opera", "Opera"},
    {"com.vivaldi.vivaldi", "Vivaldi"},
    {"company.thebrowser.browser", "Arc"},
    {"com.apple.safari", "Safari"},
    {"chrome", "Chrome"},
    {"msedge", "Edge"},
    {"firefox", "Firefox"},
    {"brave", "Brave"},
    {"opera", "Opera"},
    {"vivaldi", "Vivaldi"},
    {"arc", "Arc"},
}};

constexpr std::array<std::pair<const char*, const char*>, 9> kTitleKeywords{{
    {"google meet", "Google Meet"},
    {kGoogleMeetHost, "Google Meet"},
    {"microsoft teams", "Teams"},
    {"| microsoft teams", "Teams"},
    {"zoom meeting", "Zoom"},
    {"zoom workplace", "Zoom"},
    {"webex", "Webex"},
    {"jitsi meet", "Jitsi"},
    {"whereby", "Whereby"},
}};

// Dropped when they are the whole token: "Zoom" is no title, "Zoom rollout" is one.
constexpr std::array<const char*, 26> kTitleStopWords{"arc",
                                                      "zoom",
                                                      "meet",
                                                      "work",
                                                      "brave",
                                                      "opera",
                                                      "teams",
                                                      "webex",
                                                      "slack",
                                                      "skype",
                                                      "safari",
                                                      "arbeit",
                                                      "firefox",
                                                      "vivaldi",
                                                      "discord",
                                                      "facetime",
                                                      "personal",
                                                      "google meet",
                                                      "cisco webex",
                                                      "persönlich",
                                                      "zoom meeting",
                                                      "google chrome",
                                                      "microsoft edge",
                                                      "zoom workplace",
                                                      "mozilla firefox",
                                                      "microsoft teams"};

template <std::size_t N>
const char* lookup(const std::array<std::pair<const char*, const char*>, N>& table,
                   const std::string& key) {
    for (const auto& [k, v] : table)
        if (key == k) return v;
    return nullptr;
}

bool starts_with(const std::string& s, std::string_view prefix) {
    return s.compare(0, prefix.size(), prefix) == 0;
}

// Keeps empty pieces: "a..b" gives three, and an empty string gives one. call_title_tokens needs
// them to tell "abc--def" from a meeting code.
std::vector<std::string> split(const std::string& s, char sep) {
    std::vector<std::string> out;
    std::size_t start = 0;
    for (;;) {
        auto at = s.find(sep, start);
        out.push_back(s.substr(start, at == std::string::npos ? std::string::npos : at - start));
        if (at == std::string::npos) return out;
        start = at + 1;
    }
}

// `sep` must not be empty: the search would match at `start` without moving it, and the loop would
// not end.
std::vector<std::string> split_text(const std::string& s, std::string_view sep) {
    std::vector<std::string> out;
    std::size_t start = 0;
    for (;;) {
        auto at = s.find(sep, start);
        if (at == std::string::npos) {
            out.push_back(s.substr(start));
            return out;
        }
        out.push_back(s.substr(start, at - start));
        start = at + sep.size();
    }
}

std::optional<std::string> lower_bundle_of_pid(MeetingCalls& calls, std::int32_t pid) {
    auto id = calls.ports().workspace->bundle_id_of_pid(pid);
    if (!id) return std::nullopt;
    return unicode_lower(*id);
}

std::optional<std::int32_t> pids_of_bundle(MeetingCalls& calls, const std::string& bundle_id) {
    auto apps = calls.ports().workspace->running_applications_with_bundle_id(bundle_id);
    if (apps.empty() || apps.front().pid <= 0) return std::nullopt;
    return apps.front().pid;
}

// The parent walk of a WebKit process or one without an identifier.
std::optional<CallCandidate> walk_parents(MeetingCalls& calls, std::int32_t p) {
    // Looks at six processes at most, `p` included, so a long chain of parents ends without a
    // result.
    for (int step = 0; step < 6; ++step) {
        if (auto lower = lower_bundle_of_pid(calls, p)) {
            if (starts_with(*lower, "com.apple.webkit")) {
                // A WebKit identifier does not name the application it works for; the process is
                // credited to Safari if that runs and dropped otherwise.
                if (auto safari = pids_of_bundle(calls, "com.apple.Safari"))
                    return CallCandidate{*safari, "com.apple.safari"};
                return std::nullopt;
            }
            // A helper is passed over in favour of its parent: com.example.app.helper leads on,
            // com.example.app is returned.
            const bool helper = lower->find(".helper") != std::string::npos ||
                                (lower->size() >= 6 && lower->ends_with("helper")) ||
                                lower->find(".framework.") != std::string::npos;
            if (!helper) return CallCandidate{p, *lower};
        }
        auto info = calls.ports().workspace->proc_bsd_info(p);
        if (info.bytes < 20) return std::nullopt;
        // Pid 1 is launchd, so the chain has run out without reaching an application.
        if (info.parent_pid <= 1) return std::nullopt;
        p = info.parent_pid;
    }
    return std::nullopt;
}

}  // namespace

// Turns recording processes into applications, by identifier where there is a usable one and by
// the parent walk otherwise. The order of the process list is kept, because classify_call takes
// the first match.
std::vector<CallCandidate> call_app_audio_pids(MeetingCalls& calls) {
    std::vector<CallCandidate> out;
    const auto own = static_cast<std::int32_t>(calls.ports().system_info->process_id());
    for (const auto& process : capture::audio_process_objects(*calls.ports().audio_hardware)) {
        if (!process.running_input) continue;
        // An empty identifier counts as none.
        const bool has_bundle = process.bundle_id && !process.bundle_id->empty();
        const auto resp = calls.late_bound().responsible_pid(process.pid);
        // Checking the responsible process as well keeps a recording made on this program's behalf
        // by another process from looking like a call.
        if (process.pid == own || (resp && *resp == own)) continue;
        std::optional<CallCandidate> entry;
        const std::string lower = has_bundle ? unicode_lower(*process.bundle_id) : "";
        if (has_bundle && !starts_with(lower, "com.apple.webkit")) {
            std::string id;
            if (const char* app = lookup(kHelperApps, lower)) {
                id = app;
            } else {
                auto parts = split(lower, '.');
                id = lower;
                // The identifier is cut before its first helper component:
                // com.google.chrome.helper.renderer has "helper" at index 3, so com.google.chrome
                // remains.
                for (std::size_t i = 0; i < parts.size(); ++i) {
                    const bool helper = std::find_if(kHelperComponents.begin(),
                                                     kHelperComponents.end(), [&](const char* c) {
                                                         return parts[i] == c;
                                                     }) != kHelperComponents.end();
                    if (!helper) continue;
                    // With fewer than two components in front, the cut would leave something like
                    // "com", so the identifier stays whole.
                    if (i >= 2) {
                        id.clear();
                        for (std::size_t k = 0; k < i; ++k) id += (k ? "." : "") + parts[k];
                    }
                    break;
                }
            }
            // Windows and icons are looked up by pid, so the application's own pid is wanted. For
            // a helper that is the responsible process if its identifier agrees, else a running
            // instance, and as a last resort the helper's pid.
            if (id == lower) {
                entry = CallCandidate{process.pid, id};
            } else if (resp && lower_bundle_of_pid(calls, *resp) == id) {
                entry = CallCandidate{*resp, id};
            } else if (auto pid = pids_of_bundle(calls, id)) {
                entry = CallCandidate{*pid, id};
            } else {
                entry = CallCandidate{process.pid, id};
            }
        } else {
            // A WebKit process starts the walk at its responsible process when that is known,
            // which can be the browser itself.
            const std::int32_t p = has_bundle && resp ? *resp : process.pid;
            entry = walk_parents(calls, p);
        }
        if (!entry) continue;
        const bool seen = std::any_of(out.begin(), out.end(),
                                      [&](const CallCandidate& c) { return c.pid == entry->pid; });
        if (!seen) out.push_back(std::move(*entry));
    }
    return out;
}

// The list is empty without Accessibility permission, so browser calls then go unrecognised, while
// meeting applications are still found by identifier.
std::vector<std::string> app_window_titles(MeetingCalls& calls, std::int32_t pid) {
    std::vector<std::string> titles;
    auto& ax = *calls.ports().accessibility;
    if (!ax.is_process_trusted()) return titles;
    auto app = ax.create_application_element(pid);
    if (!app) return titles;
    if (auto windows = ax.copy_element_list(*app, "AXWindows")) {
        std::size_t n = 0;
        for (auto w : *windows) {
            // Windows past the fortieth are not read but are still released below, or their
            // elements would leak.
            if (n++ < 40) {
                auto value = ax.copy_attribute(w, "AXTitle");
                if (value.error == 0)
                    if (auto title = macos::cfstring_to_string(value.value);
                        title && !title->empty())
                        titles.push_back(std::move(*title));
            }
            ax.release(w);
        }
    }
    ax.release(*app);
    return titles;
}

// A meeting application counts at once, without a look at its titles. A browser without a keyword
// is passed over and the next candidate is tried. "Standup - Google Meet" in Chrome gives the app
// Google Meet, the browser Chrome and Chrome's pid.
std::optional<DetectedCall> classify_call(MeetingCalls& calls,
                                          const std::vector<CallCandidate>& candidates) {
    for (const auto& c : candidates) {
        const std::string id = unicode_lower(c.app_id);
        if (const char* label = lookup(kMeetingApps, id))
            return DetectedCall{label, std::nullopt, c.pid};
        const char* browser = lookup(kBrowsers, id);
        if (!browser) continue;
        for (const auto& title : app_window_titles(calls, c.pid)) {
            const std::string lower = unicode_lower(title);
            for (const auto& [keyword, label] : kTitleKeywords)
                if (lower.find(keyword) != std::string::npos)
                    return DetectedCall{label, std::string(browser), c.pid};
        }
    }
    return std::nullopt;
}

// Returns the first token that could name a meeting, trimmed but in its own letter case;
// application names, profile names, short tokens, meeting codes and meeting addresses are skipped.
std::optional<std::string> call_title_tokens(const std::vector<std::string>& tokens) {
    for (const auto& token : tokens) {
        const std::string trimmed = trim_unicode_space(token);
        if (char_count(trimmed) < 3) continue;
        const std::string lower = unicode_lower(trimmed);
        if (std::find_if(kTitleStopWords.begin(), kTitleStopWords.end(),
                         [&](const char* w) { return lower == w; }) != kTitleStopWords.end())
            continue;
        // Three hyphenated groups of a to z count as a meeting code, as in "abc-defg-hij". The
        // original letter case is tested, so "Q3-plan-v2" remains a title.
        auto parts = split(trimmed, '-');
        const bool code =
            parts.size() == 3 && std::all_of(parts.begin(), parts.end(), [](const std::string& p) {
                return !p.empty() && std::all_of(p.begin(), p.end(),
                                                 [](char ch) { return ch >= 'a' && ch <= 'z'; });
            });
        if (code) continue;
        if (starts_with(lower, kGoogleMeetHost)) continue;
        return trimmed;
    }
    return std::nullopt;
}

// The first title with a usable token wins, cut to 120 characters. "Weekly Sync | Microsoft Teams"
// gives "Weekly Sync"; "Meet - abc-defg-hij - Google Chrome" gives nothing, and the next title is
// tried.
std::optional<std::string> meeting_title(const std::vector<std::string>& titles) {
    for (const auto& raw : titles) {
        std::string title;
        for (std::size_t i = 0; i < raw.size();) {
            // Zero-width spaces go first, because one left inside a name would keep it from
            // matching a stop word. The character is three bytes long in UTF-8.
            if (raw.compare(i, 3, "\u200B") == 0) {
                i += 3;
                continue;
            }
            title += raw[i++];
        }
        // Pieces at '|', en dash and em dash; tokens at " - ".
        std::vector<std::string> pieces{""};
        for (std::size_t i = 0; i < title.size();) {
            if (title[i] == '|') {
                pieces.emplace_back();
                ++i;
            } else if (title.compare(i, 3, "\u2013") == 0 || title.compare(i, 3, "\u2014") == 0) {
                pieces.emplace_back();
                i += 3;
            } else {
                pieces.back() += title[i++];
            }
        }
        // A hyphen splits only with a space on both sides, so a meeting code stays in one piece
        // for call_title_tokens to recognise.
        std::vector<std::string> tokens;
        for (const auto& piece : pieces)
            for (auto& token : split_text(piece, " - ")) tokens.push_back(std::move(token));
        if (auto token = call_title_tokens(tokens)) return first_chars(*token, 120);
    }
    return std::nullopt;
}

// Ignores what was offered or declined. The titles are read again because DetectedCall carries the
// pid but not the title that matched.
util::Json meeting_current_call(MeetingCalls& calls) {
    auto call = classify_call(calls, call_app_audio_pids(calls));
    if (!call) return nullptr;
    auto title = meeting_title(app_window_titles(calls, call->pid));
    util::Json j = util::Json::object();
    j["app"] = call->app;
    j["title"] = title ? util::Json(*title) : util::Json(nullptr);
    return j;
}

void deliver_offer(shell::App& app, MeetingCalls& calls, const DetectedCall& call, IconCache& icons,
                   const std::stop_token& stop) {
    // The identifier is the preferred cache key because it outlives a restart of the application.
    // The pid serves when the application has stopped recording since it was classified.
    std::string key = std::to_string(call.pid);
    for (const auto& c : call_app_audio_pids(calls))
        if (c.pid == call.pid) {
            key = c.app_id;
            break;
        }
    std::optional<std::string> icon;
    if (auto hit = icons.find(key); hit != icons.end()) {
        icon = hit->second;
    } else {
        auto asked = ask_main(
            app, [&calls, pid = call.pid] { return calls.installed_apps().icon_rgba_for_pid(pid); },
            stop);
        // Leaving before the cache is written keeps an interrupted read from being remembered as a
        // missing icon.
        if (!asked) return;
        auto& rgba = *asked;
        if (rgba)
            icon = util::base64_encode(
                std::string_view(reinterpret_cast<const char*>(rgba->data()), rgba->size()));
        icons[key] = icon;
    }
    MeetingOffer offer{call.app, call.browser, icon, 64};
    if (app.get_window(kMeetingLabel) && calls.window().window_open()) {
        (void)app.emit("meeting://detected", offer_json(offer));
        return;
    }
    // Stored before the window opens, so that the offer is there when meeting_take_pending is
    // called. If opening fails, the offer stays in the slot.
    calls.offers().offer(std::move(offer));
    if (auto opened = open_meeting_window(app, calls.window()); !opened)
        calls.core().log(logging::Level::Warn, kTarget,
                         "[meeting] offer could not open the window: " + opened.error());
}

// Offers go by label. Zoom seen in ten polls running is offered at the first and skipped in the
// other nine; after a poll with no call it can be offered again. A change from Zoom to Google Meet
// is a new offer at once.
void run_call_detection(shell::App& app, MeetingCalls& calls, const std::stop_token& stop) {
    std::optional<std::string> last_offered;
    IconCache icons;
    auto clock = calls.ports().clock;
    for (;;) {
        if (!clock->sleep_for(std::chrono::seconds(4), stop)) break;
        // Read anew at each poll, so switching detection off ends the thread at its next wake-up.
        const auto settings = calls.core().settings();
        if (!settings.enabled || !settings.detect) break;
        auto call = classify_call(calls, call_app_audio_pids(calls));
        if (!call) {
            calls.offers().forget_declined();
            last_offered.reset();
            continue;
        }
        if (last_offered == call->app) continue;
        if (calls.offers().declined(call->app)) continue;
        calls.core().log(logging::Level::Info, kTarget, "[meeting] call detected in " + call->app);
        deliver_offer(app, calls, *call, icons, stop);
        // Set even when the window could not be opened, so a failure is not repeated every 4 s.
        last_offered = call->app;
    }
    // Each way out of the loop leads here. A new thread may claim detection from now on, so no
    // polling may follow.
    calls.release_detection();
}

// With the window closed the slot is left untouched, so the offer can still be taken once it is
// open.
util::Json meeting_take_pending(MeetingCalls& calls) {
    if (!calls.window().window_open()) return pending_json(PendingMeeting{});
    return pending_json(calls.offers().take());
}

// `app_name` has to be the label the offer carried, such as "Zoom", because the poll asks about
// that label.
void meeting_decline_offer(MeetingCalls& calls, const std::string& app_name) {
    calls.offers().decline(app_name);
}

}  // namespace quillmorne::meeting
