#pragma once
// Simulated applications with one text field each. While the application is
// frontmost and its field has the focus, a posted Command-V (V down with the
// Command flag; V is the key the layout types "v" with, else key code 9)
// makes it read the pasteboard's plain text after its pick-up delay on the
// simulated clock and append it to the field. Its Accessibility elements
// are the application element (pid + 1000), the field and the field's
// window; setting AXFocused on the field gives it the focus back.
//
// Operations (World): "apps.add_text_app" {pid, name?, bundleId?, role?,
// subrole?, enabled?, valueSettable?, hasCaret?, picksUp?, pickUpDelayMs?,
// focused?, refusesFocus?}, "apps.field_text" {pid} -> text,
// "apps.set_field_focused" {pid, focused}, "apps.quit" {pid}.
//
// What a person sees of each application (its name and its field's text) is
// reported to one observer as it changes, for a window that shows it.
//
// Threads: any thread. A delayed pick-up runs on a thread of this object,
// stopped and joined when it goes away. The observer is called outside the
// object's lock, on the thread that made the change.

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/sim/sim_accessibility.h"
#include "platform/sim/sim_clock.h"
#include "platform/sim/sim_input_synth.h"
#include "platform/sim/sim_pasteboard.h"
#include "platform/sim/sim_workspace.h"
#include "platform/sim/world.h"
#include "util/thread_annotations.h"

namespace quillmorne::platform::sim {

struct TextAppSetup {
    std::int32_t pid = 0;
    std::string name = "Notes";
    std::optional<std::string> bundle_id = "com.example.notes";
    std::string role = "AXTextField";
    std::optional<std::string> subrole = std::nullopt;
    bool enabled = true;
    bool value_settable = true;
    bool has_caret = true;
    bool picks_up = true;
    std::chrono::milliseconds pick_up_delay{0};
    bool focused = true;
    bool refuses_focus = false;
};

// One application as a person sees it; `present` false once it quit.
struct TextAppView {
    std::int32_t pid = 0;
    std::string name;
    std::string text;
    bool present = true;
    bool secure = false;  // a password field (subrole AXSecureTextField)
};

class SimTextApps : public std::enable_shared_from_this<SimTextApps> {
  public:
    SimTextApps(std::shared_ptr<SimClock> clock, std::shared_ptr<SimWorkspace> workspace,
                std::shared_ptr<SimAccessibility> accessibility,
                std::shared_ptr<SimInputSynth> input, std::shared_ptr<SimPasteboard> pasteboard);
    ~SimTextApps();
    SimTextApps(const SimTextApps&) = delete;
    SimTextApps& operator=(const SimTextApps&) = delete;

    // Listens to the posted keys from now on.
    void attach();

    static AxElement application_element(std::int32_t pid) {
        return static_cast<AxElement>(pid) + 1000;
    }
    static AxElement field_element(std::int32_t pid) {
        return (AxElement{1} << 40) + static_cast<std::uint32_t>(pid);
    }
    static AxElement window_element(std::int32_t pid) {
        return (AxElement{2} << 40) + static_cast<std::uint32_t>(pid);
    }

    void add(const TextAppSetup& setup);
    std::optional<std::string> field_text(std::int32_t pid) const;
    void set_field_focused(std::int32_t pid, bool focused);
    // Empties the field (its text and AXValue).
    void clear_field(std::int32_t pid);
    void quit(std::int32_t pid);
    // The applications there are now, by pid.
    std::vector<TextAppView> views() const;
    // Called with an application's view after it was added, its text changed
    // or it quit; null stops the reports. A report being made when the
    // observer is replaced may still reach the old one.
    void set_observer(std::function<void(const TextAppView&)> observer);
    // Delayed pick-ups that have not ended yet.
    int pending_pickups() const;
    // Command-V presses the applications received (read or not).
    int pastes_seen() const;

    static void register_operations(const std::shared_ptr<SimTextApps>& self, World& world);

  private:
    struct AppState {
        TextAppSetup setup;
        std::string text;
    };
    void on_key(const KeyEvent& event);
    void pick_up(std::int32_t pid);
    void report(const TextAppView& view);
    static TextAppView view_of(std::int32_t pid, const AppState& app, bool present);

    std::shared_ptr<SimClock> clock_;
    std::shared_ptr<SimWorkspace> workspace_;
    std::shared_ptr<SimAccessibility> accessibility_;
    std::shared_ptr<SimInputSynth> input_;
    std::shared_ptr<SimPasteboard> pasteboard_;
    mutable util::Mutex mutex_;
    std::map<std::int32_t, AppState> apps_ QM_GUARDED_BY(mutex_);
    std::vector<std::jthread> pickups_ QM_GUARDED_BY(mutex_);
    int pastes_seen_ QM_GUARDED_BY(mutex_) = 0;
    std::shared_ptr<const std::function<void(const TextAppView&)>> observer_ QM_GUARDED_BY(mutex_);
    std::atomic<int> pending_pickups_{0};
};

}  // namespace quillmorne::platform::sim
