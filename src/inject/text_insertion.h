#pragma once
// Text insertion: the finished text goes into the field that had the
// keyboard focus when the recording started, by pasteboard and Command-V,
// with the pasteboard guard around it. When the target cannot take it, the
// text stays on the pasteboard and shows in the overlay.
//
// Also the front door for other modules that type into an application (the
// meeting consent poster): deliver_text, post_key_with_flags, activate_app
// and paste_label.
//
// Threads: deliver_text and paste_entry block their thread for the whole
// delivery (activation, focus, pick-up waits on the platform clock); call
// them from a blocking worker, never the main thread in normal use.
// Deliveries are serialised in the order they arrive: one text is written,
// pasted and picked up before the next one touches the pasteboard.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "context/focus_capture.h"
#include "inject/pasteboard_guard.h"
#include "platform/ports.h"
#include "runtime/runtime.h"
#include "shell/shell.h"
#include "util/json.h"
#include "util/thread_annotations.h"

namespace quillmorne::inject {

// Every key event of a delivery carries platform::kOwnEventMarker, so the
// keyboard hook lets the program's own Command-V pass.
using platform::kOwnEventMarker;

inline constexpr auto kActivationDeadline = std::chrono::milliseconds(400);
inline constexpr auto kActivationPoll = std::chrono::milliseconds(20);
inline constexpr auto kActivationSettle = std::chrono::milliseconds(60);
inline constexpr auto kFocusRestoreSettle = std::chrono::milliseconds(60);
inline constexpr auto kKeyEventPause = std::chrono::milliseconds(8);
inline constexpr float kInsertionAxTimeout = 0.15f;
inline constexpr std::uint16_t kKeyCommand = 55;
inline constexpr std::uint16_t kKeyVFallback = 9;

// The result of one delivery.
struct PasteOutcome {
    bool ok = false;
    std::optional<std::string> strategy;
    std::optional<std::string> reason;
    std::optional<std::string> detail;
    bool uncertain = false;
};
// {"ok","strategy","reason","detail","uncertain"}; absent values as null.
util::Json to_json(const PasteOutcome& outcome);

// What text insertion needs of the overlay: showing the text that could not
// be delivered.
class OverlayBridge {
  public:
    virtual ~OverlayBridge() = default;
    // Stores the state object {"state":"fallback","text":...,"reason":...}
    // and shows it in the overlay.
    virtual void show_fallback(shell::App& app, const util::Json& state) = 0;
};

// "paste": the failure code of a failed delivery that names no reason.
std::string paste_label();

// The target the page probed when the recording started. The page sends
// process ids as decimal text ("hwnd", "focusHwnd"); they are read once, at
// the command's edge.
struct ProbedTarget {
    // The application to deliver to; none when "hwnd" names no process.
    std::optional<std::int32_t> pid;
    // Both texts as read (0 for a text that is no number, or an absent
    // focus), for the log line.
    std::int64_t app_number = 0;
    std::int64_t focus_number = 0;
};
// None when `app` is absent, empty or exactly "0": the page probed nothing
// and the delivery takes a fresh capture.
std::optional<ProbedTarget> read_probed_target(const std::optional<std::string>& app,
                                               const std::optional<std::string>& focus);
// A signed 64-bit decimal (one optional sign); any other text, a lone sign
// or an overflow gives 0.
std::int64_t parse_probed_number(std::string_view text);
// The process id a probed number names: none unless it is in 1..2^31-1.
std::optional<std::int32_t> probed_pid(std::int64_t number);

class TextInserter {
  public:
    TextInserter(const platform::Ports& ports, std::shared_ptr<context::FocusCapture> capture,
                 LogSink log, std::shared_ptr<OverlayBridge> overlay,
                 PasteboardGuard::Options guard_options = {});
    TextInserter(const TextInserter&) = delete;
    TextInserter& operator=(const TextInserter&) = delete;

    // How the caller's thread may spend a delivery: a blocking row waits for
    // the target's pick-up; a caller that must not block (a synchronous row
    // on the main thread) does not, and its success stays uncertain.
    enum class Wait { ForPickup, NoWait };

    // The delivery. `main` runs the key-layout lookup on the main thread
    // (null: on this thread). pid <= 0 sends Command-V to whatever
    // application has the focus.
    PasteOutcome deliver_text(const std::string& text, std::int32_t pid, bool restore,
                              runtime::MainQueue* main = nullptr, Wait wait = Wait::ForPickup);
    // paste_text: the page's pre-probed target or a fresh capture, then the
    // delivery, then the overlay fallback for a refusal.
    PasteOutcome paste_entry(const std::string& text, const std::optional<ProbedTarget>& probed,
                             std::optional<bool> restore_clipboard,
                             std::optional<std::int32_t> target_pid, shell::App& app,
                             Wait wait = Wait::ForPickup);

    // The key that types "v" with Command under the current layout.
    std::optional<std::uint16_t> key_code_for_v();
    // One key press (down, then up) with the flags; no marker, no pause.
    void post_key_with_flags(std::uint16_t key_code, std::uint64_t flags);
    // Brings a running application to the front, ignoring other applications.
    bool activate_app(std::int32_t pid);

    PasteboardGuard& pasteboard_guard() { return guard_; }

  private:
    // First come, first served: a plain mutex lets a later delivery overtake.
    class DeliveryTurn {
      public:
        explicit DeliveryTurn(TextInserter& owner);
        ~DeliveryTurn();

      private:
        TextInserter& owner_;
    };
    PasteOutcome deliver_in_turn(const std::string& text, std::int32_t pid, bool restore,
                                 runtime::MainQueue* main, Wait wait);
    std::optional<PasteOutcome> activate_target(std::int32_t pid);
    std::optional<PasteOutcome> restore_focus(std::int32_t pid);
    void post_command_v(std::uint16_t v_code);
    void log(const std::string& message);

    std::shared_ptr<platform::Clock> clock_;
    std::shared_ptr<platform::Workspace> workspace_;
    std::shared_ptr<platform::Accessibility> accessibility_;
    std::shared_ptr<platform::InputSynth> input_;
    std::shared_ptr<platform::Pasteboard> pasteboard_;
    std::shared_ptr<context::FocusCapture> capture_;
    LogSink log_;
    std::shared_ptr<OverlayBridge> overlay_;
    PasteboardGuard guard_;
    util::Mutex turn_mutex_;
    std::condition_variable turn_cv_;
    std::uint64_t next_ticket_ QM_GUARDED_BY(turn_mutex_) = 0;
    std::uint64_t serving_ QM_GUARDED_BY(turn_mutex_) = 0;
};

}  // namespace quillmorne::inject
