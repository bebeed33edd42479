#include "app/dictation_wiring.h"

#include "macos/native_log.h"
#include "window/window_state.h"

namespace quillmorne::app {

namespace {

class OverlayTopmost : public context::OverlayTopmost {
  public:
    bool presentation_current(shell::App& app) override {
        auto state = app.try_state<window::WindowState>();
        return state && state->current_show_id.load() != 0;
    }
    void reassert(shell::App&) override {
        // The overlay window's own re-assertion (ordering it in front again)
        // belongs to the overlay window; until it offers one, nothing to do.
    }
};

class OverlayFallback : public inject::OverlayBridge {
  public:
    void show_fallback(shell::App& app, const util::Json& state) override {
        // Stored as the overlay's latest state; sending it to the overlay page
        // and switching to the fallback layout is the overlay presentation's.
        if (auto window_state = app.try_state<window::WindowState>())
            window_state->set_last_state(state);
    }
};

}  // namespace

std::shared_ptr<context::ContextDetector> make_context_detector(const platform::Ports& ports) {
    return std::make_shared<context::ContextDetector>(ports, std::make_shared<OverlayTopmost>());
}

std::shared_ptr<inject::TextInserter> make_text_inserter(const platform::Ports& ports,
                                                         const context::ContextDetector& detector) {
    return std::make_shared<inject::TextInserter>(ports, detector.focus_capture(),
                                                  macos::log_file_sink(),
                                                  std::make_shared<OverlayFallback>());
}

}  // namespace quillmorne::app
