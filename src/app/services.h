#pragma once
// What the composition root hands to the handlers besides the App: the
// platform ports, the start-up timing, and the threads the set-up step starts.
//
// Owned by the composition root and shared with the handlers it attaches;
// stop() ends those threads while the App still exists, because they hold it.

#include <memory>

#include "app/startup.h"
#include "platform/ports.h"
#include "runtime/delayed_tasks.h"
#include "shell/shell.h"
#include "window/overlay_prewarm.h"

namespace quillmorne::app {

class AppServices {
  public:
    AppServices(std::shared_ptr<platform::Ports> ports, std::shared_ptr<StartupPhases> phases);
    AppServices(const AppServices&) = delete;
    AppServices& operator=(const AppServices&) = delete;

    const platform::Ports& ports() const { return *ports_; }
    StartupPhases& phases() { return *phases_; }
    window::OverlayPrewarm& prewarm() { return prewarm_; }
    // The app's one timer: every delayed task of the managed states.
    const std::shared_ptr<runtime::DelayedTasks>& delayed_tasks() const { return tasks_; }

    // Ends the threads the set-up step started on the app (the overlay prewarm,
    // the keyboard hook and the foreground watcher) and waits for them; runs
    // the pasteboard restores still waiting for their time, then stops the
    // timer. Any thread but theirs.
    void stop(shell::App& app);

  private:
    std::shared_ptr<platform::Ports> ports_;
    std::shared_ptr<StartupPhases> phases_;
    std::shared_ptr<runtime::DelayedTasks> tasks_;
    window::OverlayPrewarm prewarm_;
};

}  // namespace quillmorne::app
