/*
 * Connects the focus detector and the text inserter to the overlay through two small adapters. The
 * adapters hold no overlay; they look it up in the app's managed states on each call and do
 * nothing when it is absent, so the detector and inserter can be built independently of it.
 */
#include "app/dictation_wiring.h"

#include "macos/native_log.h"
#include "window/overlay.h"

namespace quillmorne::app {

namespace {

// Shares its name with the interface it implements, so the base must stay qualified with its
// namespace.
class OverlayTopmost : public context::OverlayTopmost {
  public:
    bool presentation_current(shell::App& app) override {
        auto overlay = app.try_state<window::Overlay>();
        // A show id of zero counts as no current presentation, as does a missing overlay.
        return overlay && overlay->state().show_id.load() != 0;
    }
    void reassert(shell::App& app) override {
        if (auto overlay = app.try_state<window::Overlay>()) overlay->reassert_overlay_window(app);
    }
};

// The text a target could not take is shown in the bubble's fallback layout.
class OverlayFallback : public inject::OverlayBridge {
  public:
    void show_fallback(shell::App& app, const util::Json& state) override {
        if (auto overlay = app.try_state<window::Overlay>())
            overlay->apply_overlay_state(app, state);
    }
};

}  // namespace

std::shared_ptr<context::ContextDetector> make_context_detector(const platform::Ports& ports) {
    return std::make_shared<context::ContextDetector>(ports, std::make_shared<OverlayTopmost>());
}

std::shared_ptr<inject::TextInserter> make_text_inserter(
    const platform::Ports& ports, const context::ContextDetector& detector,
    std::shared_ptr<runtime::DelayedTasks> tasks) {
    inject::PasteboardGuard::Options options;
    // May be null, which is the default in the declaration.
    options.tasks = std::move(tasks);
    return std::make_shared<inject::TextInserter>(ports, detector.focus_capture(),
                                                  macos::log_file_sink(),
                                                  std::make_shared<OverlayFallback>(), options);
}

}  // namespace quillmorne::app
