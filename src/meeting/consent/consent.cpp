/*
 * Posts one text into a running call's chat by driving that application from outside. post_consent
 * checks the text, the call and the accessibility right, then hands over to a Poster that lives
 * for a single attempt. The Poster alternates posted keys with fixed pauses and asks
 * focused_field_check about the focus before the text goes in and again before Return. A failed
 * step ends the sequence with an error, apart from a Zoom window that could not be raised and a
 * first chat shortcut that gave no field. Whatever the outcome, post_consent then turns back to
 * the application that was in front before.
 */
#include "meeting/consent/consent.h"

#include <array>

#include "meeting/unicode_text.h"
#include "util/text.h"

namespace quillmorne::meeting::consent {
namespace {

using namespace std::chrono_literals;
using platform::AxElement;

constexpr float kAxTimeout = 0.5f;
constexpr std::size_t kMaxWindows = 40;
constexpr std::uint16_t kKeyEscape = 53;
constexpr std::uint16_t kKeyReturn = 36;
constexpr auto kActivationWait = 1500ms;
// With 1500 ms to wait and 50 ms between looks, the wait makes about 30 looks before the last one
// that decides.
constexpr auto kActivationPoll = 50ms;
constexpr std::array<const char*, 3> kEditableRoles{"AXTextField", "AXTextArea", "AXComboBox"};

struct CallKind {
    bool meet = false;
    // Searched for in a lower-cased title, so it must be lower case itself.
    const char* title_word = "";
    std::uint16_t chat_key = 0;
    std::uint64_t chat_flags = 0;
};

// The label must match exactly; any other application ends in "unsupported".
std::optional<CallKind> kind_of(const std::string& app) {
    if (app == "Google Meet") return CallKind{true, "meet", 8, 0x140000};
    if (app == "Zoom") return CallKind{false, "meeting", 4, 0x120000};
    return std::nullopt;
}

util::Error failed(std::string_view code) {
    return util::make_error("failed:" + std::string(code));
}

// Counts code points, not bytes, so the message limit treats scripts alike: "aé" is three bytes
// but counts as 2. The loop ends only because decode_utf8 moves `i` forward.
std::size_t scalar_count(std::string_view text) {
    std::size_t n = 0, i = 0;
    while (i < text.size()) {
        (void)util::decode_utf8(text, i);
        ++n;
    }
    return n;
}

class Poster {
  public:
    // Keeps references only, so the three arguments must outlive the Poster; in post_consent they
    // do, being its parameter and its locals.
    Poster(const ConsentDeps& deps, const DetectedCall& call, const CallKind& kind)
        : d_(deps), call_(call), kind_(kind) {}

    // Steps from the raising of the window to Return.
    util::Status run(const std::string& message) {
        const bool raised = raise_window();
        // For Meet a matching title is the only sign that the browser shows the call, so nothing
        // is typed without it. Zoom goes on with whichever of its windows is focused.
        if (kind_.meet && !raised) return util::make_error("no_call");
        if (!d_.inserter->activate_app(call_.pid)) return failed("activate");
        if (!wait_until_frontmost()) return failed("activate");
        sleep(900ms);
        if (auto s = post(kKeyEscape, 0); !s) return s;
        sleep(300ms);
        if (auto s = post(kind_.chat_key, kind_.chat_flags); !s) return s;
        sleep(1500ms);
        // The shortcut gets one more press if no editable field has the focus. Where it toggles
        // the panel, this reopens a chat that the first press closed.
        if (!focused_field_check(d_, call_.pid, kind_.meet)) {
            if (auto s = post(kind_.chat_key, kind_.chat_flags); !s) return s;
            sleep(1500ms);
            if (!focused_field_check(d_, call_.pid, kind_.meet)) return failed("field");
        }
        const auto outcome = d_.inserter->deliver_text(message, call_.pid, true, d_.main);
        if (!outcome.ok) return failed(outcome.reason.value_or(inject::paste_label()));
        sleep(200ms);
        // The focus can move while the text is delivered. Return is then withheld, so it cannot
        // trigger something else in the call.
        if (!focused_field_check(d_, call_.pid, kind_.meet)) return failed("field");
        if (auto s = post(kKeyReturn, 0); !s) return s;
        sleep(300ms);
        return {};
    }

  private:
    void sleep(std::chrono::milliseconds duration) { (void)d_.clock->sleep_for(duration); }

    bool call_frontmost() {
        auto front = d_.runtime->frontmost_pid();
        return front && *front == call_.pid;
    }

    // Keys go only to the call application: when another one came to the
    // front meanwhile, the poster stops rather than type into it.
    util::Status post(std::uint16_t key, std::uint64_t flags) {
        if (!call_frontmost()) return failed("activate");
        d_.inserter->post_key_with_flags(key, flags);
        return {};
    }

    bool wait_until_frontmost() {
        const auto deadline =
            d_.clock->uptime_raw_ns() +
            static_cast<std::uint64_t>(std::chrono::nanoseconds(kActivationWait).count());
        while (d_.clock->uptime_raw_ns() < deadline) {
            if (call_frontmost()) return true;
            sleep(kActivationPoll);
        }
        // One last look catches an application that came to the front during the final sleep.
        return call_frontmost();
    }

    // Raises the first window, among the first 40, whose title holds the kind's word. True means
    // that a title matched; the results of the two raising calls are not looked at.
    bool raise_window() {
        auto& ax = *d_.accessibility;
        auto app = ax.create_application_element(call_.pid);
        if (!app) return false;
        ax.set_messaging_timeout(*app, kAxTimeout);
        bool raised = false;
        if (auto windows = ax.copy_element_list(*app, "AXWindows")) {
            for (std::size_t i = 0; i < windows->size(); ++i) {
                const AxElement w = (*windows)[i];
                if (!raised && i < kMaxWindows) {
                    const std::string title =
                        unicode_lower(d_.runtime->ax_string_attribute(w, "AXTitle").value_or(""));
                    if (title.find(kind_.title_word) != std::string::npos) {
                        (void)ax.set_bool_attribute(w, "AXMain", true);
                        (void)ax.perform_action(w, "AXRaise");
                        raised = true;
                    }
                }
                // Each element of the list has to be released here, so the loop runs on after a
                // match and past the 40th window instead of breaking off.
                ax.release(w);
            }
        }
        ax.release(*app);
        return raised;
    }

    const ConsentDeps& d_;
    const DetectedCall& call_;
    const CallKind& kind_;
};

}  // namespace

bool focused_field_check(const ConsentDeps& deps, std::int32_t pid, bool meet) {
    auto front = deps.runtime->frontmost_pid();
    // Tested first, so a process in the background costs no accessibility calls.
    if (!front || *front != pid) return false;
    auto& ax = *deps.accessibility;
    auto app = ax.create_application_element(pid);
    if (!app) return false;
    ax.set_messaging_timeout(*app, kAxTimeout);
    bool window_ok = false;
    auto window = ax.copy_element_attribute(*app, "AXFocusedWindow");
    if (window.error == 0 && window.element) {
        if (auto title = deps.runtime->ax_string_attribute(*window.element, "AXTitle"))
            window_ok = !meet || unicode_lower(*title).find("meet") != std::string::npos;
        ax.release(*window.element);
    }
    bool editable = false;
    auto focused = ax.copy_element_attribute(*app, "AXFocusedUIElement");
    if (focused.error == 0 && focused.element) {
        if (auto role = deps.runtime->ax_string_attribute(*focused.element, "AXRole"))
            for (const char* r : kEditableRoles) editable = editable || *role == r;
        ax.release(*focused.element);
    }
    ax.release(*app);
    return window_ok && editable;
}

util::Result<std::string> post_consent(const ConsentDeps& deps, std::string_view message) {
    const std::string text = util::trim_unicode_whitespace(message);
    // Measured after trimming: text of whitespace alone is refused, 500 code points pass and 501
    // do not.
    if (text.empty() || scalar_count(text) > kMaxMessageChars) return failed("message");
    // An unset callback counts as no call.
    const auto call = deps.current_call ? deps.current_call() : std::nullopt;
    if (!call) return util::make_error("no_call");
    const auto kind = kind_of(call->app);
    if (!kind) return util::make_error("unsupported");
    if (!deps.accessibility->is_process_trusted()) return failed("accessibility");

    // Read before the Poster runs, since afterwards the call itself would be the frontmost
    // application.
    const auto previous = deps.runtime->frontmost_pid();
    Poster poster(deps, *call, *kind);
    const util::Status outcome = poster.run(text);
    // Every outcome from here on gives the focus back.
    if (previous && *previous != call->pid) (void)deps.inserter->activate_app(*previous);
    if (!outcome) return util::make_error(outcome.error());
    return call->app;
}

}  // namespace quillmorne::meeting::consent
