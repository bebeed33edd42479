#pragma once
// The overlay's idle prewarm on its own "overlay-prewarm" thread.
//
// Threads: start and stop may be called from any thread, never from the
// prewarm thread itself. The thread holds the App: whoever owns the prewarm
// stops it before the App goes away.

#include <chrono>
#include <memory>
#include <mutex>
#include <thread>

#include "platform/clock.h"
#include "shell/shell.h"

namespace quillmorne::window {

inline constexpr auto kOverlayPrewarmDelay = std::chrono::milliseconds(1500);

class OverlayPrewarm {
  public:
    explicit OverlayPrewarm(std::shared_ptr<platform::Clock> clock);
    ~OverlayPrewarm();  // stops
    OverlayPrewarm(const OverlayPrewarm&) = delete;
    OverlayPrewarm& operator=(const OverlayPrewarm&) = delete;

    // Starts the thread once: it sleeps 1.5 s on the platform clock, then
    // has the managed Overlay create the hidden overlay window when no
    // presentation has begun and none exists. False when the thread could
    // not be started (the overlay is then created at its first show).
    bool start(shell::App& app);
    // Ends the sleep at once and joins the thread; later starts do nothing.
    void stop();
    // True once the thread has done its work.
    bool done() const;

  private:
    std::shared_ptr<platform::Clock> clock_;
    mutable std::mutex mutex_;
    std::jthread thread_;
    bool stopped_ = false;
    std::shared_ptr<std::atomic<bool>> done_ = std::make_shared<std::atomic<bool>>(false);
};

}  // namespace quillmorne::window
